// List fields: the bar over the rows of a list, moved over the filled rows; keys that the
// procedure acts on hand the read back.
#include <algorithm>

#include "screen/internal.h"

namespace melvora::screen {

// Moves a bar over the filled rows of a list until a key ends the read. Each pass repaints, takes
// a key through nextKey, then either moves the bar or returns a Result for readField to act on.
// The bar is the procedure's own row number when barRow is given, so its position outlives the
// read.
ReadResult Screen::Impl::readList(Item& it, int n) {
  const int P = it.rows;
  auto filled = [&](int i) { return !it.filled || it.filled(i); };
  int local = 1;
  int& bar = it.barRow ? *it.barRow : local;
  int first = 0;
  for (int i = 1; i <= P && !first; ++i)
    if (filled(i)) first = i;
  // With no filled row the read ends here, which also covers P = 0: the clamp below needs P to be
  // at least 1.
  if (!first) return {Outcome::Return, K_NONE, 0};
  bar = std::clamp(bar, 1, P);
  if (!filled(bar)) bar = first;

  const int fg = colourFg(it), bg = colourBg(it);
  const Rect clip = rect();
  auto paint = [&] {
    for (int r = 1; r <= P; ++r)
      for (int c = 0; c < it.cols; ++c) {
        const int rr = absRow(it.row + r - 1), cc = absCol(it.col + c);
        if (rr < clip.row || rr >= clip.row + clip.rows || cc < clip.col ||
            cc >= clip.col + clip.cols)
          continue;
        Cell& cell = ci.grid[rr - 1][cc - 1];
        const bool onBar = r == bar;
        cell.fg = static_cast<std::uint8_t>(onBar ? bg : fg);
        // Backgrounds run only from 0 to 7, so a bar made from foreground 15 gets background 7.
        cell.bg = static_cast<std::uint8_t>((onBar ? fg : bg) & 7);
      }
  };
  if (selAll) {
    paint();
    return {Outcome::Return, K_NONE, 0};
  }
  for (;;) {
    paint();
    Key k;
    if (!nextKey(it, k)) return {Outcome::Return, k, 0};
    const Key pressed = k;
    // Left shares Shift-Tab's path; pressed keeps the real key for the result.
    if (k == K_LEFT) k = K_SHIFT_TAB;
    int dir = 0;
    switch (k) {
      case K_UP:
      case K_SHIFT_TAB:
        dir = -1;
        break;
      case K_DOWN:
      case K_TAB:
      case K_RIGHT:
        dir = 1;
        break;
      case K_HOME:
        bar = first;
        continue;
      case K_END:
        for (int i = P; i >= 1; --i)
          if (filled(i)) {
            bar = i;
            break;
          }
        continue;
      case K_ESC:
        return {Outcome::BackTo, k, backTarget(it, n)};
      case K_ENTER:
      case K_BACKSPACE:
      case K_PGUP:
      case K_PGDN:
      case K_INS:
      case K_DEL:
      case K_CTRL_PGUP:
      case K_CTRL_PGDN:
        return {Outcome::Return, k, 0};
      default:
        if (k >= 32 && k <= 255) return {Outcome::Return, k, 0};
        ci.be.beep();
        continue;
    }
    // Empty rows are passed over; running off either end is the key's own edge action.
    int i = bar + dir;
    while (i >= 1 && i <= P && !filled(i)) i += dir;
    // With only rows 1 and 4 filled, Down from 1 stops at 4; a second Down runs past P and leaves
    // the bar on 4.
    if (i >= 1 && i <= P) {
      bar = i;
      continue;
    }
    // Shift-Tab or Left off the top goes back a field, while Up there ends the read, as Down does
    // at the bottom.
    if (k == K_SHIFT_TAB) return {Outcome::BackTo, pressed, backTarget(it, n)};
    return {Outcome::Return, pressed, 0};
  }
}

}  // namespace melvora::screen
