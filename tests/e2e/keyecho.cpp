// A small screen on the real terminal for the end-to-end tests: a box of code page 437
// characters, every control byte's glyph, and the names of the keys pressed. F10 ends it;
// so does the terminal going away. After the terminal is restored it prints "keyecho: done".
#include <cstdio>
#include <deque>
#include <string>

#include "screen/screen.h"
#include "screen/terminal.h"

using namespace melvora::screen;

namespace {

void put(Grid& g, int row, int col, std::string_view text, std::uint8_t fg = 7,
         std::uint8_t bg = 0) {
  for (std::size_t i = 0; i < text.size() && col + static_cast<int>(i) <= COLS; ++i)
    g[row - 1][col - 1 + i] = Cell{static_cast<std::uint8_t>(text[i]), fg, bg};
}

Grid draw(const std::deque<std::string>& names, int beeps) {
  Grid g{};
  // Double and single frames, as the program's screens use them.
  put(g, 2, 2, "\xC9" + std::string(40, '\xCD') + "\xBB", 14, 1);
  put(g, 3, 2, "\xBA Key check" + std::string(30, ' ') + "\xBA", 14, 1);
  put(g, 4, 2, "\xC8" + std::string(40, '\xCD') + "\xBC", 14, 1);
  put(g, 6, 2, "\xDA\xC4\xC4\xBF \xB0\xB1\xB2\xDB \x82\xAB\xE1", 15, 4);
  std::string controls;
  for (int b = 1; b < 32; ++b) controls += static_cast<char>(b);
  controls += '\x7F';
  put(g, 7, 2, controls);
  put(g, 9, 2, "Last key: " + (names.empty() ? std::string("-") : names.back()));
  std::string all = "Keys:";
  for (const auto& n : names) all += " " + n;
  put(g, 10, 2, all);
  put(g, 11, 2, "Beeps asked: " + std::to_string(beeps));
  put(g, 25, 1, "F10 ends");
  return g;
}

}  // namespace

int main() {
  std::string error;
  auto term = Terminal::open(&error);
  if (!term) {
    std::fprintf(stderr, "keyecho: %s\n", error.c_str());
    return 2;
  }
  std::deque<std::string> names;
  int beeps = 0;
  int status = 0;
  for (;;) {
    term->present(draw(names, beeps), 9, 12, true);
    const Key k = term->readKey(-1);
    if (k == K_RESIZE || k == K_NONE) continue;
    if (k == K_HANGUP) {
      status = 3;
      break;
    }
    if (k == K_F10) break;
    if (k == 'b') {  // the terminal's bell, asked for by name
      term->beep();
      ++beeps;
    }
    names.push_back(keyName(k));
    if (names.size() > 6) names.pop_front();
  }
  term.reset();
  std::printf("keyecho: done %d\n", status);
  return status;
}
