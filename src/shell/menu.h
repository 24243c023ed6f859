// The one menu procedure behind the six menus: a screen declared as data, two invisible
// stops and a menu field whose items call procedures of the table.
#pragma once

#include <string>
#include <vector>

#include "data/data.h"

namespace melvora::shell {

struct MenuEntry {
  screen::MenuItem item;
  // The procedure the item calls; nullptr: the item leaves the menu ("Quit").
  data::Procedure data::Procedures::*call = nullptr;
};

struct MenuDecl {
  screen::ScreenDecl screen;     // the window with its frames, texts and shadows
  int stopRow = 1, stopCol = 1;  // where the stops and the menu field lie
  int itemFg = -1, itemBg = -1;  // the colour of the area the items stand on
  // A free row of the window where the reports it calls leave their note (width 0: none).
  int noteRow = 0, noteCol = 0, noteWidth = 0;
  std::vector<MenuEntry> entries;
};

// Runs a menu until the user leaves it; its screen is closed on return.
void runMenu(data::Context& ctx, const MenuDecl& menu);

// `text` centred in `width` columns, blank padded on both sides (cut if longer).
std::string centred(std::string_view text, int width);

// The screens of the six menus and the title screen, as data.
MenuDecl mainMenu();
MenuDecl audioMenu();
MenuDecl videoMenu();
MenuDecl reportsMenu();
MenuDecl audioReportsMenu();
MenuDecl videoReportsMenu();
screen::ScreenDecl titleScreen();

}  // namespace melvora::shell
