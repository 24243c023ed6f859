/*
 * Checks the text handling between a web request and the page sent back: escaping output,
 * splitting request targets, packing a list position into a token and back, and deciding on access
 * keys. Parsers return something testable as false on bad input, and parseTarget also puts its
 * reason in a string the caller supplies. The tests share no state, so they can run in any order.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "web/web.h"

namespace melvora::web {
namespace {

TEST(Escape, NoByteOfAFileIsMarkupOrAControlCharacter) {
  for (int b = 0; b < 256; ++b) {
    const std::string out = html(std::string(1, char(b)));
    ASSERT_FALSE(out.empty()) << b;
    for (std::size_t i = 0; i < out.size(); ++i) {
      // Where char is signed, UTF-8 bytes from 0x80 up would be negative and fail the >= 0x20 test
      // without this cast.
      const unsigned char c = static_cast<unsigned char>(out[i]);
      EXPECT_TRUE(c >= 0x20 && c != 0x7F) << "byte " << b << " gives " << int(c);
      EXPECT_TRUE(c != '<' && c != '>' && c != '"' && c != '\'') << "byte " << b;
      if (c == '&') {
        EXPECT_NE(out.find(';', i), std::string::npos) << "byte " << b;
      }
    }
  }
  EXPECT_EQ(html("<b>Tom & \"Jerry's\"</b>"),
            "&lt;b&gt;Tom &amp; &quot;Jerry&#39;s&quot;&lt;/b&gt;");
  EXPECT_EQ(html("\x01\x1B[2J\x7F"), "\xE2\x98\xBA\xE2\x86\x90[2J\xE2\x8C\x82");  // ☺←[2J⌂
  // Text from a request is escaped the same way: "/sea\x01ch" echoed on a 404 page.
  EXPECT_EQ(escape("a\x01\n<\xC3\xA9"), "a\xE2\x98\xBA\xE2\x97\x99&lt;\xC3\xA9");
  // html() reads code page 437, so the single byte 0x82 becomes é, while escape() above takes
  // UTF-8 and leaves C3 A9 as it is.
  EXPECT_EQ(html("Caf\x82 \xC4\xC4"), "Caf\xC3\xA9 \xE2\x94\x80\xE2\x94\x80");    // Café ──
}

TEST(Targets, SplitAndDecodeOrSayWhy) {
  std::string why;
  auto t = parseTarget("/search?q=caf%C3%A9+au+lait&in=all&&empty=", &why);
  ASSERT_TRUE(t) << why;
  EXPECT_EQ(t->path, "/search");
  ASSERT_TRUE(t->param("q"));
  EXPECT_EQ(*t->param("q"), "caf\xC3\xA9 au lait");
  EXPECT_EQ(*t->param("empty"), "");
  // A null pointer means the name was absent; "empty=" above gives a pointer to an empty string
  // instead.
  EXPECT_EQ(t->param("nothing"), nullptr);
  t = parseTarget("/a%20b+c", &why);  // '+' is a blank only in the query
  ASSERT_TRUE(t);
  EXPECT_EQ(t->path, "/a b+c");

  // %ED%A0%80 would decode to the surrogate U+D800, which UTF-8 forbids. The last target is
  // MAX_TARGET + 1 bytes long, just over the limit.
  const struct {
    std::string target;
    const char* why;
  } bad[] = {
      {"/search?q=%", "a % not followed"},       {"/search?q=%4", "a % not followed"},
      {"/search?q=%zz", "a % not followed"},     {"/x%g1", "a % not followed"},
      {"/search?q=a%00b", "a NUL"},              {"/search?q=%C3", "not UTF-8"},
      {"/search?q=%ED%A0%80", "not UTF-8"},      {"/search?q=a&q=b", "given twice"},
      {"search", "does not start with /"},       {"", "does not start with /"},
      {"/" + std::string(MAX_TARGET, 'a'), "longer than"},
  };
  for (const auto& b : bad) {
    // Cleared so that a reason left by the previous row cannot satisfy this one.
    why.clear();
    EXPECT_FALSE(parseTarget(b.target, &why)) << b.target;
    EXPECT_THAT(why, ::testing::HasSubstr(b.why)) << b.target;
  }
}

TEST(Positions, RoundTripAndRefuseWhatIsNotOne) {
  // The first part contains a dot, which is also the token's separator, so parts must be encoded:
  // "A" travels as hex 41.
  const Position p{{"AB\x01.~", "-12", ""}, 123456};
  const std::string token = positionToken(p);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef."), std::string::npos) << token;
  auto back = parsePosition(token, 3);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->parts, p.parts);
  EXPECT_EQ(back->rec, p.rec);
  EXPECT_FALSE(parsePosition(token, 2));  // one part too many for that key
  // 2147483648 is one more than a signed 32-bit integer holds.
  for (const char* bad : {"", "41", "41.", "4.1", "zz.1", "41.-1", "41.1x", "41.99999999999",
                          "41.2147483648", "41..1"})
    EXPECT_FALSE(parsePosition(bad, 1)) << bad;
  EXPECT_TRUE(parsePosition(".0", 1));  // a blank value, record 0
}

TEST(AccessKey, MadeRandomlyCheckedAndComparedWhole) {
  const std::string a = makeKey(), b = makeKey();
  EXPECT_EQ(a.size(), 32u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a, b);
  // An empty result means the key is accepted; other text means it is refused.
  EXPECT_EQ(checkKey(a), "");
  EXPECT_NE(checkKey("short"), "");
  EXPECT_NE(checkKey("sixteen chars ok"), "");  // a blank
  EXPECT_NE(checkKey(std::string(129, 'k')), "");
  EXPECT_TRUE(sameKey(a, a));
  EXPECT_FALSE(sameKey(a, b));
  // Prefixes are tried in both orders, since comparing only up to the shorter length would accept
  // them.
  EXPECT_FALSE(sameKey(a, a.substr(0, 31)));
  EXPECT_FALSE(sameKey(a.substr(0, 31), a));
  EXPECT_FALSE(sameKey(a + "x", a));
  EXPECT_FALSE(sameKey("", a));
  EXPECT_FALSE(sameKey(a, ""));
}

TEST(AccessKey, LoopbackAddressesNeedNone) {
  for (const char* yes : {"127.0.0.1", "127.1.2.3", "localhost", "::1", "::ffff:127.0.0.1"})
    EXPECT_TRUE(isLoopback(yes)) << yes;
  for (const char* no : {"0.0.0.0", "::", "192.168.1.10", "10.0.0.1", "128.0.0.1", "::2",
                         "example", "127.0.0.1.5", ""})
    EXPECT_FALSE(isLoopback(no)) << no;
}

}  // namespace
}  // namespace melvora::web
