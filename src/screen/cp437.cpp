/*
 * Converts text between single-byte code page 437 and UTF-8, with one table of 256 code points
 * behind both directions. Going out, the table is encoded at compile time, so glyph and toUtf8
 * only index the result. Coming in, fromUtf8 has decodeUtf8 turn bytes into a code point and
 * fromCodepoint search a sorted inverse of the same table. That inverse is built on first use and
 * does not change afterwards. Input that cannot be converted gives an empty optional, not a
 * substitute character.
 */
#include "screen/cp437.h"

#include <algorithm>
#include <array>
#include <utility>

namespace melvora::screen {
namespace {

// The glyph of each byte.
constexpr std::array<char32_t, 256> kGlyphs = {
    0x0020, 0x263A, 0x263B, 0x2665, 0x2666, 0x2663, 0x2660, 0x2022,  // 00
    0x25D8, 0x25CB, 0x25D9, 0x2642, 0x2640, 0x266A, 0x266B, 0x263C,  // 08
    0x25BA, 0x25C4, 0x2195, 0x203C, 0x00B6, 0x00A7, 0x25AC, 0x21A8,  // 10
    0x2191, 0x2193, 0x2192, 0x2190, 0x221F, 0x2194, 0x25B2, 0x25BC,  // 18
    0x0020, 0x0021, 0x0022, 0x0023, 0x0024, 0x0025, 0x0026, 0x0027,  // 20
    0x0028, 0x0029, 0x002A, 0x002B, 0x002C, 0x002D, 0x002E, 0x002F,  // 28
    0x0030, 0x0031, 0x0032, 0x0033, 0x0034, 0x0035, 0x0036, 0x0037,  // 30
    0x0038, 0x0039, 0x003A, 0x003B, 0x003C, 0x003D, 0x003E, 0x003F,  // 38
    0x0040, 0x0041, 0x0042, 0x0043, 0x0044, 0x0045, 0x0046, 0x0047,  // 40
    0x0048, 0x0049, 0x004A, 0x004B, 0x004C, 0x004D, 0x004E, 0x004F,  // 48
    0x0050, 0x0051, 0x0052, 0x0053, 0x0054, 0x0055, 0x0056, 0x0057,  // 50
    0x0058, 0x0059, 0x005A, 0x005B, 0x005C, 0x005D, 0x005E, 0x005F,  // 58
    0x0060, 0x0061, 0x0062, 0x0063, 0x0064, 0x0065, 0x0066, 0x0067,  // 60
    0x0068, 0x0069, 0x006A, 0x006B, 0x006C, 0x006D, 0x006E, 0x006F,  // 68
    0x0070, 0x0071, 0x0072, 0x0073, 0x0074, 0x0075, 0x0076, 0x0077,  // 70
    0x0078, 0x0079, 0x007A, 0x007B, 0x007C, 0x007D, 0x007E, 0x2302,  // 78
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7,  // 80
    0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5,  // 88
    0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,  // 90
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192,  // 98
    0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA,  // A0
    0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,  // A8
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556,  // B0
    0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510,  // B8
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,  // C0
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567,  // C8
    0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B,  // D0
    0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,  // D8
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,  // E0
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229,  // E8
    0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,  // F0
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,  // F8
};

// At most three bytes are filled, so the last stays zero and s also serves as a C string.
struct Utf8 {
  char s[4];
};

// Splits the code point into six-bit groups from the low end. For 0x2591 the groups are 0x2, 0x16
// and 0x11, giving E2 96 91.
constexpr Utf8 encode(char32_t c) {
  Utf8 u{};
  if (c < 0x80) {
    u.s[0] = static_cast<char>(c);
  } else if (c < 0x800) {
    u.s[0] = static_cast<char>(0xC0 | (c >> 6));
    u.s[1] = static_cast<char>(0x80 | (c & 0x3F));
  } else {  // every glyph lies in the basic multilingual plane
    u.s[0] = static_cast<char>(0xE0 | (c >> 12));
    u.s[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    u.s[2] = static_cast<char>(0x80 | (c & 0x3F));
  }
  return u;
}

constexpr std::array<Utf8, 256> makeUtf8() {
  std::array<Utf8, 256> t{};
  for (std::size_t i = 0; i < t.size(); ++i) t[i] = encode(kGlyphs[i]);
  return t;
}
constexpr std::array<Utf8, 256> kUtf8 = makeUtf8();

// Look-alikes that keyboards and other programs produce for the same glyph.
constexpr std::pair<char32_t, std::uint8_t> kAlternates[] = {
    {0x03B2, 0xE1},  // Greek beta for the sharp s
    {0x03BC, 0xE6},  // Greek mu for the micro sign
    {0x2126, 0xEA},  // ohm sign for omega
    {0x2205, 0xED},  // empty set for phi
    {0x2208, 0xEE},  // element of for epsilon
};

using Reverse = std::array<std::pair<char32_t, std::uint8_t>, 256>;

Reverse makeReverse() {
  Reverse r{};
  for (std::size_t i = 0; i < 256; ++i) r[i] = {kGlyphs[i], static_cast<std::uint8_t>(i)};
  // 0x00 shares the blank with 0x20; the blank must come back as 0x20.
  std::stable_sort(r.begin(), r.end(), [](const auto& a, const auto& b) {
    // Equal code points sort with the higher byte first, because lower_bound lands on the first of
    // equals.
    return a.first != b.first ? a.first < b.first : a.second > b.second;
  });
  return r;
}

}  // namespace

// The pointer is into a constant table, so it stays valid and the caller frees nothing.
const char* glyph(std::uint8_t b) {
  return kUtf8[b].s;
}

std::string toUtf8(std::string_view cp437) {
  std::string out;
  // Three bytes is the longest encoding of a glyph, so the string need not grow in the loop.
  out.reserve(cp437.size() * 3);
  for (std::size_t i = 0; i < cp437.size(); ++i) {
    // Printable ASCII is its own glyph: whole runs of it are copied at once.
    std::size_t j = i;
    while (j < cp437.size() && cp437[j] >= 0x20 && cp437[j] < 0x7F) ++j;
    // The run may be empty. Bytes from 0x80 up end it whether char is signed (then they are
    // negative) or unsigned.
    out.append(cp437.data() + i, j - i);
    if (j == cp437.size()) break;
    const Utf8& u = kUtf8[static_cast<std::uint8_t>(cp437[j])];
    // The first zero after the lead byte gives the length, since continuation bytes have their top
    // bit set.
    out.append(u.s, u.s[1] == 0 ? 1 : u.s[2] == 0 ? 2 : 3);
    // Byte j is already written; the loop's ++i steps past it.
    i = j;
  }
  return out;
}

std::optional<std::uint8_t> fromCodepoint(char32_t c) {
  // Returning early keeps control characters: 0x0A comes back as 0x0A, although that byte's glyph
  // is 0x25D9.
  if (c < 0x80) return static_cast<std::uint8_t>(c);
  static const Reverse rev = makeReverse();
  auto it = std::lower_bound(rev.begin(), rev.end(), c,
                             [](const auto& e, char32_t v) { return e.first < v; });
  // lower_bound may stop at a larger code point, so equality must be checked.
  if (it != rev.end() && it->first == c) return it->second;
  for (const auto& [alt, b] : kAlternates)
    if (alt == c) return b;
  return std::nullopt;
}

// Looks at the lead byte alone; E0 or F4 can still start an invalid sequence, which decodeUtf8
// rejects by value.
std::size_t utf8Length(unsigned char b) {
  if (b >= 0xC2 && b <= 0xDF) return 2;
  if (b >= 0xE0 && b <= 0xEF) return 3;
  if (b >= 0xF0 && b <= 0xF4) return 4;
  return 0;
}

std::optional<Utf8Char> decodeUtf8(std::string_view s) {
  if (s.empty()) return std::nullopt;
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return Utf8Char{b0, 1};
  const std::size_t len = utf8Length(b0);
  if (len == 0) return std::nullopt;
  // The lead byte's own bits, and the least code point its length may carry (less: overlong).
  static constexpr unsigned char kLeadBits[] = {0, 0, 0x1F, 0x0F, 0x07};
  // Indexed by length; entries 0 and 1 are padding, as those lengths have already returned.
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  char32_t cp = b0 & kLeadBits[len];
  const char32_t min = kMin[len];
  // A character cut off by the end of the text must stop here, before the loop reads past it.
  if (s.size() < len) return std::nullopt;
  for (std::size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return std::nullopt;
    // For E2 96 91, cp goes from 0x2 to 0x96 to 0x2591.
    cp = (cp << 6) | (b & 0x3F);
  }
  // E0 80 80 gives 0, below the minimum 0x800; F4 90 80 80 gives 0x110000, above the limit.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  return Utf8Char{cp, len};
}

std::optional<std::string> fromUtf8(std::string_view utf8, std::size_t* bad) {
  std::string out;
  // Each character takes at least one input byte and yields exactly one, so this is enough.
  out.reserve(utf8.size());
  std::size_t pos = 0;
  while (pos < utf8.size()) {
    // printable ASCII is its own byte: the common case needs no decoding
    if (const auto c = static_cast<unsigned char>(utf8[pos]); c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
      ++pos;
      continue;
    }
    auto ch = decodeUtf8(utf8.substr(pos));
    std::optional<std::uint8_t> b;
    if (ch) b = fromCodepoint(ch->cp);
    // Empty for malformed input and for a character without a byte alike. The output so far is
    // dropped, and *bad is written only here.
    if (!b) {
      if (bad) *bad = pos;
      return std::nullopt;
    }
    out += static_cast<char>(*b);
    pos += ch->len;
  }
  return out;
}

// Empty text is valid. Each decoded length is at least 1, so the loop ends; characters without a
// code page byte also pass.
bool validUtf8(std::string_view s) {
  while (!s.empty()) {
    const auto ch = decodeUtf8(s);
    if (!ch) return false;
    s.remove_prefix(ch->len);
  }
  return true;
}

}  // namespace melvora::screen
