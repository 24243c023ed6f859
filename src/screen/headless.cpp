// The headless twin of the terminal: a scripted keyboard and the grid as last presented.
#include "screen/screen.h"

namespace melvora::screen {

void Headless::push(Key k) {
  script_.push_back(k);
}
void Headless::push(std::initializer_list<Key> keys) {
  script_.insert(script_.end(), keys.begin(), keys.end());
}
void Headless::type(std::string_view cp437) {
  // The cast keeps bytes from 0x80 up positive where char is signed.
  for (char c : cp437) script_.push_back(static_cast<unsigned char>(c));
}
std::size_t Headless::pending() const {
  return script_.size() - next_;
}

void Headless::present(const Grid& grid, int row, int col, bool visible) {
  // A copy, so later drawing does not show here until it is presented.
  shown = grid;
  cursorRow = row, cursorCol = col, cursorVisible = visible;
  ++presents;
}

Key Headless::readKey(int) {
  // The timeout is ignored. An exhausted script throws instead of waiting, which also ends loops
  // such as Console::Impl::take().
  if (next_ >= script_.size()) throw ScriptExhausted{};
  return script_[next_++];
}

Key Headless::peekKey() {
  // Unlike readKey, an empty script gives K_NONE here.
  return next_ < script_.size() ? script_[next_] : K_NONE;
}

std::string Headless::row(int r) const {
  return text(r, 1, COLS);
}

// Columns off the console are left out, not padded: 3 characters from column 0 give only columns 1
// and 2.
std::string Headless::text(int r, int c, int n) const {
  std::string s;
  if (r < 1 || r > ROWS) return s;
  for (int i = 0; i < n && c + i <= COLS; ++i)
    if (c + i >= 1) s += static_cast<char>(shown[r - 1][c + i - 1].ch);
  return s;
}

Cell Headless::cell(int r, int c) const {
  if (r < 1 || r > ROWS || c < 1 || c > COLS) return {};
  return shown[r - 1][c - 1];
}

// The text rows come first, as raw code page 437 bytes, then a line per row with two digits per
// cell: 7 on 1 appears as "71".
std::string Headless::dump() const {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  for (int r = 1; r <= ROWS; ++r) out += row(r) + '\n';
  for (const auto& line : shown) {
    for (const Cell& c : line) out += hex[c.fg & 15], out += hex[c.bg & 7];
    out += '\n';
  }
  return out;
}

}  // namespace melvora::screen
