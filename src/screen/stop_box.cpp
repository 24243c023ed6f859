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
  blankUndisplayable(shown);
  const int inner = static_cast<int>(std::max(shown.size(), PROMPT.size()));
  const int cols = inner + 4, rows = 6;
  const int row = (ROWS - rows) / 2 + 1, col = (COLS - cols) / 2 + 1;
  const Rect all{};
  constexpr int FG = 15, BG = 4;
  const Overlay overlay(ci);
  drawBox(ci, row, col, rows, cols, FG, BG);
  ci.putText(row + 2, col + (cols - static_cast<int>(shown.size())) / 2, shown, FG, BG, all);
  ci.putText(row + 3, col + (cols - static_cast<int>(PROMPT.size())) / 2, PROMPT, FG, BG, all);
  for (;;) {
    const Key k = ci.take();
    if (k == K_ESC || k == K_CTRL_ESC) throw ProgramExit{1};
    if (k == K_ENTER || k == K_CTRL_ENTER) return;
    ci.be.beep();
  }
}

}  // namespace melvora::screen
