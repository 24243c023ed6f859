// Number pictures: right-aligned, leading zeros blank, optional decimals and thousands commas.
#include <algorithm>
#include <optional>

#include "screen/internal.h"

namespace melvora::screen {

namespace {
// Pictures may be built by hand, so the decimals are kept where the arithmetic is safe.
int places(const Picture& p) {
  return std::clamp(p.decimals, 0, 9);
}

std::int64_t scale(int decimals) {
  std::int64_t s = 1;
  for (int i = 0; i < decimals; ++i) s *= 10;
  return s;
}
}  // namespace

std::string formatNumber(std::int64_t v, const Picture& p) {
  const auto w = static_cast<std::size_t>(std::max(0, p.width));
  const bool neg = v < 0;
  // Unsigned, so that the most negative value does not overflow.
  const std::uint64_t a = neg ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
  const int decimals = places(p);
  const auto s = static_cast<std::uint64_t>(scale(decimals));
  std::string whole = std::to_string(a / s);
  if (p.commas) {
    std::string c;
    for (std::size_t i = 0; i < whole.size(); ++i) {
      if (i > 0 && (whole.size() - i) % 3 == 0) c += ',';
      c += whole[i];
    }
    whole = c;
  }
  std::string out = (neg ? "-" : "") + whole;
  if (decimals > 0) {
    std::string frac = std::to_string(a % s);
    out += '.' + std::string(static_cast<std::size_t>(decimals) - frac.size(), '0') + frac;
  }
  // A value too wide for its field is never shown cut: that would show a different number.
  if (out.size() > w) return std::string(w, '*');
  return std::string(w - out.size(), ' ') + out;
}

std::optional<std::int64_t> parseNumber(const std::string& text, const Picture& p, int* bad) {
  auto fail = [&](std::size_t at) -> std::optional<std::int64_t> {
    if (bad) *bad = static_cast<int>(at);
    return std::nullopt;
  };
  const int decimals = places(p);
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n && text[i] == ' ') ++i;
  if (i == n) return 0;
  bool neg = false;
  if (text[i] == '-') {
    if (!p.negative) return fail(i);
    neg = true, ++i;
  }
  std::uint64_t whole = 0, frac = 0;
  int wholeDigits = 0, fracDigits = 0;
  bool point = false;
  for (; i < n && text[i] != ' '; ++i) {
    const char c = text[i];
    if (c >= '0' && c <= '9') {
      if (point) {
        if (fracDigits >= decimals) return fail(i);
        frac = frac * 10 + static_cast<std::uint64_t>(c - '0');
        ++fracDigits;
      } else {
        if (wholeDigits >= 18 - decimals) return fail(i);
        whole = whole * 10 + static_cast<std::uint64_t>(c - '0');
        ++wholeDigits;
      }
    } else if (c == ',' && !point && p.commas) {
      continue;  // shown by the picture, ignored when read back
    } else if (c == '.' && !point && decimals > 0) {
      point = true;
    } else {
      return fail(i);
    }
  }
  const std::size_t end = i;
  for (; i < n; ++i)
    if (text[i] != ' ') return fail(i);
  if (wholeDigits == 0 && fracDigits == 0) return fail(end == 0 ? 0 : end - 1);
  for (int k = fracDigits; k < decimals; ++k) frac *= 10;
  const std::int64_t s = scale(decimals);
  std::int64_t v = static_cast<std::int64_t>(whole) * s + static_cast<std::int64_t>(frac);
  if (p.max >= 0 && v > p.max) return fail(0);
  if (neg) v = -v;
  // It must show in its field as it will be stored.
  if (formatNumber(v, p).find('*') != std::string::npos) return fail(0);
  return v;
}

}  // namespace melvora::screen
