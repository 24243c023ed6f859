// Time values, the pattern text, and the Vars that bind record fields to screen fields.
#include <cctype>

#include "data/data.h"

namespace melvora::data {

namespace {
constexpr std::int64_t HOUR = 360000, MINUTE = 6000, SECOND = 100;

bool digitOrBlank(char c) {
  return c == ' ' || std::isdigit(static_cast<unsigned char>(c));
}
int digitValue(char c) {
  return c == ' ' ? 0 : c - '0';
}
}  // namespace

// Taking off the one that marks a time as present comes first: 372301 becomes 372300, which is 1
// hour, 2 minutes and 3 seconds, or " 1:02:03". The value 1 is midnight, " 0:00:00". Hundredths
// are dropped.
std::string timeText(std::int64_t value) {
  if (value <= 0) return std::string(8, ' ');
  std::int64_t v = value - 1;
  int h = static_cast<int>(v / HOUR);
  int m = static_cast<int>(v % HOUR / MINUTE);
  int s = static_cast<int>(v % MINUTE / SECOND);
  // The text has two places for hours, so longer times show 99.
  if (h > 99) h = 99;
  // " h:mm:ss" by hand: find and export make one for each of millions of records
  auto digit = [](int d) { return static_cast<char>('0' + d); };
  std::string t(8, ':');
  t[0] = h < 10 ? ' ' : digit(h / 10), t[1] = digit(h % 10);
  t[3] = digit(m / 10), t[4] = digit(m % 10);
  t[6] = digit(s / 10), t[7] = digit(s % 10);
  return t;
}

std::optional<std::int64_t> timeValue(std::string_view t) {
  if (t.size() != 8 || t[2] != ':' || t[5] != ':') {
    // All blanks (or nothing) mean no time.
    if (t.find_first_not_of(' ') == std::string_view::npos) return 0;
    return std::nullopt;
  }
  std::string_view digits[3] = {t.substr(0, 2), t.substr(3, 2), t.substr(6, 2)};
  bool allBlank = true;
  for (auto d : digits)
    for (char c : d) {
      if (!digitOrBlank(c)) return std::nullopt;
      if (c != ' ') allBlank = false;
    }
  // Blanks around the colons also mean no time, which must be told from midnight: "  :  :  " gives
  // 0, but " 0:00:00" gives 1.
  if (allBlank) return 0;
  auto num = [](std::string_view d) { return digitValue(d[0]) * 10 + digitValue(d[1]); };
  int h = num(digits[0]), m = num(digits[1]), s = num(digits[2]);
  if (h > 23 || m > 59 || s > 59) return std::nullopt;
  // " 1:02:03" gives 360000 + 12000 + 300 + 1 = 372301. The highest value is 8639901, for
  // 23:59:59.
  return h * HOUR + m * MINUTE + s * SECOND + 1;
}

bool validTimeText(std::string_view text) {
  return timeValue(text).has_value();
}

screen::Picture timePicture() {
  return screen::Picture::masked("##:##:##", [](const std::string& s) { return validTimeText(s); });
}

screen::Var timeVar(Field f) {
  screen::Var v;
  v.get = [f] { return timeText(f.num()); };
  v.set = [f](const std::string& s) {
    // Text that is no valid time leaves the field as it was, while blanks store 0.
    if (auto t = timeValue(s)) f.setNum(*t);
  };
  return v;
}

bool validPatternText(std::string_view t) {
  // Text of another shape passes only if it is empty or all blank.
  if (t.size() != 10 || t[5] != '-') return t.find_first_not_of(' ') == std::string_view::npos;
  for (int i = 0; i < 10; ++i)
    if (i != 5 && !digitOrBlank(t[i])) return false;
  return true;
}

// The lambdas hold a copy of f, which refers to the file and not to a value, so each call works on
// the record then in the buffer.
screen::Var var(Field f) {
  screen::Var v;
  v.get = [f] { return f.get(); };
  v.set = [f](const std::string& s) { f.set(s); };
  v.getNum = [f] { return f.num(); };
  v.setNum = [f](std::int64_t n) { f.setNum(n); };
  return v;
}

screen::Var var(Memo m) {
  screen::Var v;
  v.get = [m] { return m.get(); };
  v.set = [m](const std::string& s) { m.set(s); };
  return v;
}

}  // namespace melvora::data
