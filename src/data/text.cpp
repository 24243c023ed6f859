/*
 * Turns the catalogue's padded code page 437 text, memos, times and decimals into display form and
 * back. trimmedView() does the trimming that rtrim(), trim() and memoLines() build on, and both
 * cell parsers start from trim(). To them a blank cell is 0, while nullopt means the text was
 * refused. toCp437() words its reason with shown(), which keeps control characters out of
 * messages.
 */
#include "data/text.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "data/data.h"
#include "screen/cp437.h"

namespace melvora::data {

// Memos are mostly blank: eight bytes are tested at once (a byte is 0x20 or 0x00 exactly
// when it has no bit but 0x20).
std::string_view trimmedView(std::string_view s) {
  std::size_t n = s.size();
  for (std::uint64_t w; n >= 8; n -= 8) {
    std::memcpy(&w, s.data() + n - 8, 8);
    // With "AB" and 14 blanks, the last eight bytes are skipped, the first eight stop here, and
    // the byte loop goes back from 8 to 2.
    if (w & ~0x2020202020202020ull) break;
  }
  while (n > 0 && (s[n - 1] == ' ' || s[n - 1] == '\0')) --n;
  return s.substr(0, n);
}

std::string rtrim(std::string_view s) {
  return std::string(trimmedView(s));
}

std::string trim(std::string_view s) {
  std::string t = rtrim(s);
  t.erase(0, std::min(t.size(), t.find_first_not_of(' ')));
  return t;
}

std::string toUtf8(std::string_view cp437) {
  return screen::toUtf8(cp437);
}

std::optional<std::string> toCp437(std::string_view utf8, std::string* why) {
  std::size_t bad = 0;
  auto r = screen::fromUtf8(utf8, &bad);
  if (r) return r;
  if (why) {
    // Decoding again at the failing place tells broken UTF-8 from a sound character that has no
    // byte.
    auto ch = screen::decodeUtf8(utf8.substr(bad));
    if (!ch) {
      *why = "text that is not UTF-8";
    } else {
      char buf[32];
      std::snprintf(buf, sizeof buf, "U+%04X", static_cast<unsigned>(ch->cp));
      *why = "a character with no code page 437 byte (" + std::string(buf) + " \"" +
             shown(utf8.substr(bad, ch->len)) + "\")";
    }
  }
  return std::nullopt;
}

// n counts characters and i bytes; an escape such as \x9B counts as one, so the result can be
// longer than max.
std::string shown(std::string_view s, std::size_t max) {
  std::string out;
  std::size_t i = 0, n = 0;
  auto hex = [&](unsigned v) {
    char b[8];
    std::snprintf(b, sizeof b, "\\x%02X", v & 0xFF);
    out += b;
  };
  for (; i < s.size() && n < max; ++n) {
    auto ch = screen::decodeUtf8(s.substr(i));
    if (!ch) {
      hex(static_cast<unsigned char>(s[i]));
      ++i;
      continue;
    }
    if (ch->cp < 0x20 || ch->cp == 0x7F || (ch->cp >= 0x80 && ch->cp < 0xA0))
      hex(static_cast<unsigned>(ch->cp));
    else
      out.append(s.substr(i, ch->len));
    i += ch->len;
  }
  if (i < s.size()) out += "...";
  return out;
}

std::string upper(std::string_view s) {
  std::string r(s);
  for (char& c : r) c = upperChar(c);
  return r;
}

std::vector<std::string> memoLines(std::string_view memo, int width) {
  std::vector<std::string> lines;
  const std::size_t used = trimmedView(memo).size();  // the blank lines after it would go anyway
  // width must be above 0, or at would never advance. With 130 bytes used and width 60, lines
  // start at 0, 60 and 120.
  for (std::size_t at = 0; at < used; at += static_cast<std::size_t>(width))
    lines.push_back(rtrim(memo.substr(at, static_cast<std::size_t>(width))));
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

std::string timeCell(std::int64_t value) {
  return trim(timeText(value));
}

std::optional<std::int64_t> parseTimeCell(std::string_view text) {
  std::string t = trim(text);
  if (t.empty()) return 0;
  // "1:02:03" and "01:02:03" both mean the picture " 1:02:03"
  if (t.size() == 7) t = " " + t;
  if (t.size() != 8 || t[2] != ':' || t[5] != ':') return std::nullopt;
  // timeValue() takes blanks as 0, so "1: 2:03" has to be refused here; only the first place may
  // be blank.
  for (int i : {1, 3, 4, 6, 7})
    if (t[static_cast<std::size_t>(i)] < '0' || t[static_cast<std::size_t>(i)] > '9')
      return std::nullopt;
  if (t[0] != ' ' && (t[0] < '0' || t[0] > '9')) return std::nullopt;
  auto v = timeValue(t);
  if (!v || *v == 0) {
    // "0:00:00" is a real time (value 1), not "none"
    if (v && t == " 0:00:00") return 1;
    return std::nullopt;
  }
  return v;
}

// -5 with 2 places gives "-0.05": the sign is written apart, since 5 / 100 is 0 and would lose it,
// and frac keeps its leading zero.
std::string decimalCell(std::int64_t scaled, int places) {
  if (places <= 0) return std::to_string(scaled);
  std::int64_t div = 1;
  for (int i = 0; i < places; ++i) div *= 10;
  std::int64_t a = scaled < 0 ? -scaled : scaled;
  std::string frac(static_cast<std::size_t>(places), '0');
  std::int64_t f = a % div;
  for (std::size_t i = frac.size(); i-- > 0; f /= 10) frac[i] = static_cast<char>('0' + f % 10);
  std::string r = scaled < 0 ? "-" : "";
  r += std::to_string(a / div);
  r += '.';
  r += frac;
  return r;
}

// digits counts those after the point too. "-12.5" with digits 5 and places 2: whole is 12, frac 5
// is padded to 50, and 12 * 100 + 50 = 1250 is returned as -1250.
std::optional<std::int64_t> parseDecimalCell(std::string_view text, int digits, int places) {
  std::string t = trim(text);
  if (t.empty()) return 0;
  bool neg = false;
  std::size_t i = 0;
  if (t[0] == '-' || t[0] == '+') neg = t[0] == '-', i = 1;
  std::int64_t whole = 0, frac = 0;
  int wholeDigits = 0, fracDigits = 0;
  for (; i < t.size() && t[i] >= '0' && t[i] <= '9'; ++i) {
    if (++wholeDigits > digits) return std::nullopt;
    whole = whole * 10 + (t[i] - '0');
  }
  if (i < t.size() && t[i] == '.') {
    for (++i; i < t.size() && t[i] >= '0' && t[i] <= '9'; ++i) {
      // Too many decimals are refused, not rounded: "1.500" fails with places 2.
      if (++fracDigits > places) return std::nullopt;
      frac = frac * 10 + (t[i] - '0');
    }
  }
  // Leftover text fails, and so does a lone sign or point; "5." and, with places 1, ".5" pass.
  if (i != t.size() || wholeDigits + fracDigits == 0) return std::nullopt;
  if (wholeDigits > digits - places) return std::nullopt;
  for (int k = fracDigits; k < places; ++k) frac *= 10;
  std::int64_t scale = 1;
  for (int k = 0; k < places; ++k) scale *= 10;
  std::int64_t v = whole * scale + frac;
  return neg ? -v : v;
}

}  // namespace melvora::data
