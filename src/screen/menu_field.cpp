// Menu fields: a highlighted item moved by the arrows, Tab, Home/End and first letters.
#include <algorithm>
#include <cctype>

#include "screen/internal.h"

namespace melvora::screen {

namespace {
// Reads a menu by moving a highlight between its items until one is chosen, an alerted key arrives
// or the user backs out. The highlight starts on the item whose text matches the variable, outer
// blanks ignored, or on the first item if none does. Choosing stores the item's text in the
// variable, which lets a later read start from it. After backing out, choice and highlight are
// both 0.
std::string trim(const std::string& s) {
  const auto a = s.find_first_not_of(' ');
  if (a == std::string::npos) return {};
  return s.substr(a, s.find_last_not_of(' ') - a + 1);
}
}  // namespace

ReadResult Screen::Impl::readMenu(Item& it, int n) {
  choice = 0;
  highlight = 0;
  const int N = static_cast<int>(it.menu.size());
  if (N == 0) return {Outcome::Return, K_NONE, 0};
  // The pointer difference is the item's index, so it must be an element of d.items; menuColours
  // is indexed the same way.
  const auto index = static_cast<std::size_t>(&it - d.items.data());
  const auto& colours = menuColours[index];
  const Rect clip = rect();
  int h = 0;
  const std::string want = trim(it.var.get ? it.var.get() : std::string());
  for (int i = 0; i < N; ++i)
    if (trim(it.menu[static_cast<std::size_t>(i)].text) == want) {
      h = i;
      break;
    }
  auto paint = [&](int highlighted) {
    for (int i = 0; i < N; ++i) {
      const MenuItem& mi = it.menu[static_cast<std::size_t>(i)];
      const auto [fg, bg] =
          i == highlighted ? std::pair<int, int>{15, 0} : colours[static_cast<std::size_t>(i)];
      ci.putText(absRow(mi.row), absCol(mi.col), mi.text, fg, bg, clip);
    }
  };
  // Enter, Down on the last item and Select all end here, which keeps choice, the variable and the
  // painted highlight in step.
  auto choose = [&](Key k) {
    choice = h + 1;
    if (it.var.set) it.var.set(it.menu[static_cast<std::size_t>(h)].text);
    paint(h);
    return Result{Outcome::Return, k, 0};
  };
  if (selAll) return choose(K_NONE);
  for (;;) {
    paint(h);
    Key k;
    if (!nextKey(it, k)) {
      // An alerted key chooses nothing: choice stays 0 and the variable is untouched.
      highlight = h + 1;
      return Result{Outcome::Return, k, 0};
    }
    const MenuItem& cur = it.menu[static_cast<std::size_t>(h)];
    switch (k) {
      case K_UP:
        if (h > 0) {
          --h;
          break;
        }
        // Up on the first item goes to the field before, whatever escTo says; from field 1 the
        // target is 0, which ends the read.
        paint(-1);
        return {Outcome::BackTo, k, n - 1};
      case K_DOWN:
        if (h < N - 1) {
          ++h;
          break;
        }
        return choose(k);
      case K_TAB:
        h = (h + 1) % N;
        break;
      case K_SHIFT_TAB:
        // Adding N keeps the remainder from going negative: with N = 4 and h = 0 this gives 3.
        h = (h + N - 1) % N;
        break;
      case K_HOME:
        h = 0;
        break;
      case K_END:
        h = N - 1;
        break;
      case K_LEFT:
      case K_RIGHT: {
        // The nearest item on the same row, on that side.
        int best = -1;
        for (int i = 0; i < N; ++i) {
          const MenuItem& mi = it.menu[static_cast<std::size_t>(i)];
          if (i == h || mi.row != cur.row) continue;
          const bool side = k == K_LEFT ? mi.col < cur.col : mi.col > cur.col;
          if (!side) continue;
          if (best < 0 || std::abs(mi.col - cur.col) <
                              std::abs(it.menu[static_cast<std::size_t>(best)].col - cur.col))
            best = i;
        }
        if (best >= 0) h = best;
        break;
      }
      case K_ENTER:
        return choose(k);
      case K_ESC:
        paint(-1);
        return {Outcome::BackTo, k, backTarget(it, n)};
      default:
        if (isDisplayable(k) && k != ' ') {
          const int want = std::toupper(static_cast<unsigned char>(k));
          // The search starts after the current item and reaches it last, so repeating a letter
          // steps through the items that share it.
          for (int step = 1; step <= N; ++step) {
            const int i = (h + step) % N;
            const std::string t = trim(it.menu[static_cast<std::size_t>(i)].text);
            if (!t.empty() && std::toupper(static_cast<unsigned char>(t[0])) == want) {
              h = i;
              break;
            }
          }
        }
        break;
    }
  }
}

}  // namespace melvora::screen
