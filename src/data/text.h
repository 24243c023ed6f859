// The catalogue's text as the commands and the web view show it: code page 437 as UTF-8 and
// back, trimmed of its padding, fit for a message, and the cells of times and decimals.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace melvora::data {

std::string rtrim(std::string_view s);
// The same, as a view into s.
std::string_view trimmedView(std::string_view s);
// Without leading blanks, nor trailing blanks and NULs.
std::string trim(std::string_view s);
std::string toUtf8(std::string_view cp437);
// The code page 437 bytes of a UTF-8 text; nullopt and the reason when a character has no
// byte or the UTF-8 is broken.
std::optional<std::string> toCp437(std::string_view utf8, std::string* why);
// Text from a file, fit to be shown in a message: broken UTF-8 and control characters
// (which could drive the terminal) as \xNN, cut after `max` characters.
std::string shown(std::string_view text, std::size_t max = 60);
// Folds a-z to A-Z only, as the keys do.
std::string upper(std::string_view s);
inline char upperChar(char c) {
  return (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c;
}

// Lines of a memo of `width`-character lines: trailing blanks and empty lines dropped.
std::vector<std::string> memoLines(std::string_view memo, int width);

// Time value as exported ("1:02:03", "" for none); and back, nullopt when invalid.
std::string timeCell(std::int64_t value);
std::optional<std::int64_t> parseTimeCell(std::string_view text);
// Decimal held scaled by 10^places, as "12.5".
std::string decimalCell(std::int64_t scaled, int places);
std::optional<std::int64_t> parseDecimalCell(std::string_view text, int digits, int places);

}  // namespace melvora::data
