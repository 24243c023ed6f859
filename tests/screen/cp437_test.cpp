#include "screen/cp437.h"

#include <gtest/gtest.h>
#include <iconv.h>

#include <set>
#include <string>

namespace melvora::screen {
namespace {

char32_t onlyCodepoint(const char* s) {
  std::string_view v(s);
  auto ch = decodeUtf8(v);
  EXPECT_TRUE(ch.has_value()) << "not UTF-8";
  if (!ch) return 0;
  EXPECT_EQ(ch->len, v.size()) << "more than one character";
  return ch->cp;
}

TEST(Cp437, EveryByteIsOnePrintableGlyphAndComesBack) {
  std::set<char32_t> seen;
  for (int b = 0; b < 256; ++b) {
    SCOPED_TRACE(b);
    char32_t cp = onlyCodepoint(glyph(static_cast<std::uint8_t>(b)));
    // No C0 or C1 control, no DEL: a cell can never steer the terminal.
    EXPECT_FALSE(cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) << std::hex << std::uint32_t(cp);
    if (b == 0) {
      EXPECT_EQ(cp, U' ');
      continue;
    }
    EXPECT_TRUE(seen.insert(cp).second) << "glyph used twice";
    EXPECT_EQ(fromCodepoint(cp), std::optional<std::uint8_t>(b));
  }
}

TEST(Cp437, PrintableBytesAgreeWithTheSystemConverter) {
  iconv_t cd = iconv_open("UTF-8", "IBM437");
  if (cd == reinterpret_cast<iconv_t>(-1)) GTEST_SKIP() << "no IBM437 converter";
  for (int b = 0x20; b <= 0xFE; ++b) {
    if (b == 0x7F) continue;  // the converter passes DEL through; we draw a house
    char in = static_cast<char>(b);
    char out[8] = {};
    char* ip = &in;
    char* op = out;
    std::size_t il = 1, ol = sizeof out - 1;
    ASSERT_NE(iconv(cd, &ip, &il, &op, &ol), static_cast<std::size_t>(-1)) << b;
    EXPECT_STREQ(glyph(static_cast<std::uint8_t>(b)), out) << b;
  }
  iconv_close(cd);
}

TEST(Cp437, KnownGlyphs) {
  EXPECT_STREQ(glyph(0x01), "☺");
  EXPECT_STREQ(glyph(0x0A), "◙");
  EXPECT_STREQ(glyph(0x1B), "←");
  EXPECT_STREQ(glyph(0x7F), "⌂");
  EXPECT_STREQ(glyph(0xC9), "╔");
  EXPECT_STREQ(glyph(0xDB), "█");
  EXPECT_STREQ(glyph(0xFF), "\u00A0");
  EXPECT_EQ(toUtf8(std::string("\xDA\xC4\xBF A\x1A", 6)), "┌─┐ A→");
}

TEST(Cp437, AsciiMapsToItself) {
  for (std::uint32_t c = 0; c < 0x80; ++c)
    EXPECT_EQ(fromCodepoint(c), std::optional<std::uint8_t>(c)) << c;
  EXPECT_EQ(fromCodepoint(U'\u00A0'), std::optional<std::uint8_t>(0xFF));
  EXPECT_EQ(fromCodepoint(U'€'), std::nullopt);
  EXPECT_EQ(fromCodepoint(0x110000), std::nullopt);
}

TEST(Cp437, FromUtf8) {
  struct Case {
    std::string in;
    std::optional<std::string> out;
    std::size_t bad;
  };
  const Case cases[] = {
      {"", std::string(), 0},
      {"Abc 12", std::string("Abc 12"), 0},
      {"╔═╗é½", std::string("\xC9\xCD\xBB\x82\xAB"), 0},
      {"x☺⌂", std::string("x\x01\x7F"), 0},
      {"ab€c", std::nullopt, 2},              // no byte for the euro sign
      {"ab\xFF", std::nullopt, 2},            // not UTF-8
      {"a\xC3", std::nullopt, 1},             // cut short
      {"a\xC3(", std::nullopt, 1},            // bad continuation
      {"\xC0\xAF", std::nullopt, 0},          // overlong slash
      {"\xE0\x80\xAF", std::nullopt, 0},      // overlong, three bytes
      {"é\xED\xA0\x80", std::nullopt, 2},     // surrogate
      {"\xF4\x90\x80\x80", std::nullopt, 0},  // past U+10FFFF
      {"\xF0\x9F\x98\x80", std::nullopt, 0},  // a well-formed emoji with no byte
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    std::size_t bad = 999;
    EXPECT_EQ(fromUtf8(c.in, &bad), c.out);
    if (!c.out) {
      EXPECT_EQ(bad, c.bad);
    }
    EXPECT_EQ(fromUtf8(c.in), c.out);  // no offset wanted
  }
  // Round trip of every byte but the blank 0x00.
  std::string all;
  for (int b = 1; b < 256; ++b) all += static_cast<char>(b);
  EXPECT_EQ(fromUtf8(toUtf8(all)), all);
}

}  // namespace
}  // namespace melvora::screen
