// The program-stop box: an error the procedure cannot handle, shown over whatever is on
// screen until the user quits the program or goes on.
#include <algorithm>

#include "screen/internal.h"

namespace melvora::screen {

void Console::programStop(std::string_view text) {
  Impl& ci = *impl_;
  static constexpr std::string_view PROMPT = "Press Esc to quit program, Enter to continue";
  std::string shown(1, '\'');
  shown.append(text.substr(0, COLS - 8)).push_back('\'');
  for (char& c : shown)
    if (static_cast<unsigned char>(c) < 32 || static_cast<unsigned char>(c) == 255) c = ' ';
  const int inner = static_cast<int>(std::max(shown.size(), PROMPT.size()));
  const int cols = inner + 4, rows = 6;
  const int row = (ROWS - rows) / 2 + 1, col = (COLS - cols) / 2 + 1;
  const Grid saved = ci.grid;
  const bool cursorWas = ci.curVisible;
  const Rect all{};
  constexpr int FG = 15, BG = 4;
  for (int r = 0; r < rows; ++r) ci.putText(row + r, col, std::string(cols, ' '), FG, BG, all);
  drawFrame(ci, row, col, rows, cols, FG, BG, all);
  ci.putText(row + 2, col + (cols - static_cast<int>(shown.size())) / 2, shown, FG, BG, all);
  ci.putText(row + 3, col + (cols - static_cast<int>(PROMPT.size())) / 2, PROMPT, FG, BG, all);
  ci.curVisible = false;
  auto restore = [&] {
    ci.grid = saved;
    ci.curVisible = cursorWas;
  };
  for (;;) {
    Key k;
    try {
      k = ci.take();
    } catch (...) {
      restore();
      throw;
    }
    if (k == K_ESC || k == K_CTRL_ESC) {
      restore();
      throw ProgramExit{1};
    }
    if (k == K_ENTER || k == K_CTRL_ENTER) break;
    ci.be.beep();
  }
  restore();
}

}  // namespace melvora::screen
