// A whole expected screen, painted cell by cell, compared with what was shown. Cells left
// unpainted are "as beneath": they must still hold the background the test painted first.
// Cells marked `any` are not compared (list contents, the banner).
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <string>

#include "screen/screen.h"

namespace melvora::testing {

class ExpectedScreen {
 public:
  // The background a test paints before it opens the screen under test.
  static constexpr screen::Cell BENEATH{'x', 14, 5};

  ExpectedScreen() {
    for (auto& row : want_)
      for (auto& c : row) c = BENEATH;
    for (auto& row : any_) row.fill(false);
  }

  // A text at a screen position, in one colour.
  ExpectedScreen& put(int r, int c, const std::string& s, int fg, int bg) {
    for (std::size_t i = 0; i < s.size(); ++i)
      at(r, c + static_cast<int>(i)) = {static_cast<std::uint8_t>(s[i]),
                                        static_cast<std::uint8_t>(fg),
                                        static_cast<std::uint8_t>(bg)};
    return *this;
  }
  ExpectedScreen& fill(int r, int c, int rows, int cols, std::uint8_t ch, int fg, int bg) {
    for (int i = 0; i < rows; ++i)
      put(r + i, c, std::string(static_cast<std::size_t>(cols), static_cast<char>(ch)), fg, bg);
    return *this;
  }
  // A single-line box with its inside blank.
  ExpectedScreen& box(int r, int c, int rows, int cols, int fg, int bg) {
    fill(r, c, rows, cols, ' ', fg, bg);
    fill(r, c + 1, 1, cols - 2, 0xC4, fg, bg);
    fill(r + rows - 1, c + 1, 1, cols - 2, 0xC4, fg, bg);
    fill(r + 1, c, rows - 2, 1, 0xB3, fg, bg);
    fill(r + 1, c + cols - 1, rows - 2, 1, 0xB3, fg, bg);
    put(r, c, "\xDA", fg, bg);
    put(r, c + cols - 1, "\xBF", fg, bg);
    put(r + rows - 1, c, "\xC0", fg, bg);
    put(r + rows - 1, c + cols - 1, "\xD9", fg, bg);
    return *this;
  }
  ExpectedScreen& any(int r, int c, int rows, int cols) {
    for (int i = r; i < r + rows; ++i)
      for (int j = c; j < c + cols; ++j) any_[idx(i)][idx(j)] = true;
    return *this;
  }

  // Every differing cell, as "row/col: got ... want ...", the first `limit` of them.
  std::string differences(const screen::Grid& g, int limit = 40) const {
    std::string out;
    int n = 0;
    for (int r = 1; r <= screen::ROWS; ++r)
      for (int c = 1; c <= screen::COLS; ++c) {
        if (any_[idx(r)][idx(c)]) continue;
        const screen::Cell got = g[idx(r)][idx(c)], want = want_[idx(r)][idx(c)];
        if (got == want) continue;
        if (++n > limit) continue;
        out += std::to_string(r) + "/" + std::to_string(c) + ": got " + show(got) + " want " +
               show(want) + "\n";
      }
    if (n > limit) out += "... " + std::to_string(n - limit) + " more\n";
    return out;
  }

 private:
  static std::size_t idx(int i) { return static_cast<std::size_t>(i - 1); }
  screen::Cell& at(int r, int c) { return want_[idx(r)][idx(c)]; }
  static std::string show(screen::Cell c) {
    char b[32];
    std::snprintf(b, sizeof b, "%02X(%d on %d)", c.ch, c.fg, c.bg);
    return b;
  }
  std::array<std::array<screen::Cell, screen::COLS>, screen::ROWS> want_;
  std::array<std::array<bool, screen::COLS>, screen::ROWS> any_;
};

// Paints the whole screen with ExpectedScreen::BENEATH and shows it.
inline void paintBeneath(screen::Console& con) {
  con.setColours(ExpectedScreen::BENEATH.fg, ExpectedScreen::BENEATH.bg);
  for (int r = 1; r <= screen::ROWS; ++r) con.showText(r, 1, std::string(screen::COLS, 'x'));
  con.refresh();
}

}  // namespace melvora::testing
