// A console over the headless backend, and helpers to build small screens.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "screen/screen.h"

namespace melvora::screen::test {

struct ScreenTest : ::testing::Test {
  Headless term;
  Console con{term};

  // The text of the grid as the console holds it now (not only as last presented).
  std::string at(int r, int c, int n) const {
    std::string s;
    for (int i = 0; i < n; ++i) s += static_cast<char>(con.grid()[r - 1][c - 1 + i].ch);
    return s;
  }
  Cell cellAt(int r, int c) const { return con.grid()[r - 1][c - 1]; }
};

}  // namespace melvora::screen::test
