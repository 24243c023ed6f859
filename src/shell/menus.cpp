// The six menus and the title screen, declared as data.
#include "shell/menu.h"
#include "shell/shell.h"

namespace melvora::shell {

using data::Procedures;
using screen::fill;
using screen::frame;
using screen::ScreenDecl;
using screen::text;

namespace {

constexpr std::uint8_t HALF_BLOCK = 0xDF;  // upper half block
constexpr std::uint8_t FULL_BLOCK = 0xDB;
constexpr std::uint8_t SHADE = 0xB2;  // dark shade, the banner's brush

// A library window: 14 x 29 over the main menu's panel.
MenuDecl libraryMenu(const char* title, const char* help, std::vector<MenuEntry> entries) {
  MenuDecl m;
  m.screen.window = true;
  // With 14 rows and 29 columns from here, the window spans screen rows 6 to 19 and columns 27 to
  // 55. That hides the main menu's panel with its shadow (rows 7 to 16, columns 32 to 51) and the
  // help line on row 19.
  m.screen.row = 6;
  m.screen.col = 27;
  m.screen.rows = 14;
  m.screen.cols = 29;
  m.screen.fg = 1;
  m.screen.bg = 7;
  m.screen.help = help;
  // Positions count from the window's own corner, not the screen's, so the frame at 1, 1 with the
  // window's full size runs along its edge.
  m.screen.items = {
      frame(1, 1, 14, 29),
      // The title sits in a gap of the top line, columns 3 to 27.
      text(1, 3, " " + std::string(title) + " "),
  };
  // The stops and the menu field share this cell, the blank that ends the title. Both titles in
  // use have 23 characters, 25 with their blanks, and so fill columns 3 to 27 exactly.
  m.stopRow = 1;
  m.stopCol = 27;
  m.entries = std::move(entries);
  return m;
}

// Callers fill this by position, and its neighbours are mostly plain ints: a swapped pair still
// compiles, so keep the field order and the braces below in step.
struct ReportWindow {
  int rows, cols;  // the window, shadow included
  int fg, bg;
  const char* title;
  int gapFrom, gapTo;  // the title's gap in the top line
  const char* help;
  int stopCol;
};

// A report window: a box one row and one column smaller than the window, with a full-block
// shadow to the right and below; the shadow's top and left corner cells keep what is beneath.
MenuDecl reportMenu(const ReportWindow& w, std::vector<MenuEntry> entries) {
  MenuDecl m;
  m.screen.window = true;
  m.screen.row = 6;
  m.screen.col = 16;
  m.screen.rows = w.rows;
  m.screen.cols = w.cols;
  m.screen.fg = w.fg;
  m.screen.bg = w.bg;
  m.screen.fillRows = w.rows - 1;
  m.screen.fillCols = w.cols - 1;
  m.screen.help = w.help;
  const int gap = w.gapTo - w.gapFrom + 1;
  std::string title = " " + std::string(w.title);
  title.resize(static_cast<std::size_t>(gap), ' ');
  m.screen.items = {
      frame(1, 1, w.rows - 1, w.cols - 1),
      text(1, w.gapFrom, title),
      fill(2, w.cols, w.rows - 2, 1, FULL_BLOCK, 0, 0),
      fill(w.rows, 3, 1, w.cols - 2, FULL_BLOCK, 0, 0),
  };
  m.stopRow = 1;
  m.stopCol = w.stopCol;
  // The last row inside the box lies below every item: a report chosen here says on it that
  // it prints and where it went.
  m.noteRow = w.rows - 2;
  m.noteCol = 3;
  m.noteWidth = w.cols - 5;
  m.entries = std::move(entries);
  return m;
}

}  // namespace

MenuDecl mainMenu() {
  MenuDecl m;
  m.screen.fg = 15;
  m.screen.bg = 1;
  m.screen.help = "START_HL";
  // Each box has its shadow one cell right and one row down. The panel covers rows 7 to 15 and
  // columns 32 to 50, so its shadow takes column 51 from row 8 and row 16 from column 34. Move a
  // box and its two fills together.
  m.screen.items = {
      frame(1, 1, 25, 80),
      fill(2, 33, 3, 16, ' ', 15, 4),
      text(3, 37, "MELVORA", 15, 4),
      fill(3, 49, 2, 1, HALF_BLOCK, 0, 0),
      fill(5, 35, 1, 15, HALF_BLOCK, 0, 0),
      fill(7, 32, 9, 19, ' ', 0, 3),
      fill(8, 51, 8, 1, HALF_BLOCK, 0, 0),
      fill(16, 34, 1, 18, HALF_BLOCK, 0, 0),
      text(19, 33, "Press F1 for help", 1, 7),
  };
  m.stopRow = 23;
  m.stopCol = 56;
  // These repeat the panel's 0 on 3, since the items stand on the panel and not on the screen's
  // own 15 on 1.
  m.itemFg = 0;
  m.itemBg = 3;
  // runMenu turns the choice number into an index into this list, so the order here is the items'
  // numbering. The null call makes runMenu return, which also ends START.
  m.entries = {
      {{8, 35, " Audio media "}, &Procedures::AUDIO},
      {{10, 35, " Video media "}, &Procedures::VIDEO},
      {{12, 35, " Reports     "}, &Procedures::REPORTS},
      {{14, 36, "Quit"}, nullptr},
  };
  return m;
}

// No entry has a null call, so the user leaves by Esc through the two stops or by Ctrl-Esc, and
// runMenu returns to the menu that called it.
MenuDecl audioMenu() {
  return libraryMenu("Audio Library Selection", "A_SEL_MN",
                     {
                         {{4, 5, "View library by codes"}, &Procedures::A_C_LKP},
                         {{6, 5, "View library by title"}, &Procedures::A_T_LKP},
                         {{8, 5, "View library by artist"}, &Procedures::A_A_LKP},
                         {{10, 5, "View library by media"}, &Procedures::A_M_LKP},
                         {{12, 5, "View all selections"}, &Procedures::A_VW_SEL},
                     });
}

MenuDecl videoMenu() {
  return libraryMenu("Video Library Selection", "V_SEL",
                     {
                         {{4, 5, "View library by code"}, &Procedures::V_C_LKP},
                         {{6, 5, "View library by title"}, &Procedures::V_T_LKP},
                         {{8, 5, "View library by artist"}, &Procedures::V_A_LKP},
                         {{10, 5, "View library by media"}, &Procedures::V_M_LKP},
                         {{12, 5, "View all selections"}, &Procedures::V_VW_SEL},
                     });
}

MenuDecl reportsMenu() {
  return reportMenu({10, 51, 15, 3, "Melvora Reports", 17, 34, "REPORTS", 34},
                    {
                        {{4, 16, "Audio Library Reports"}, &Procedures::AUD_RPT},
                        {{6, 16, "Video Library Reports"}, &Procedures::VID_RPT},
                    });
}

MenuDecl audioReportsMenu() {
  return reportMenu({16, 51, 15, 6, "Melvora Audio Reports", 14, 37, "AUD_RPT", 37},
                    {
                        {{5, 17, "Report by Code"}, &Procedures::A_RPT_COD},
                        {{7, 17, "Report by Artist"}, &Procedures::A_RPT_ART},
                        {{9, 17, "Report by Title"}, &Procedures::A_RPT_TIT},
                        {{11, 17, "Report by Media"}, &Procedures::A_RPT_MED},
                    });
}

MenuDecl videoReportsMenu() {
  // The box is 17 rows high, one less than the window. Seven items on every other row from 3 end
  // at row 15; an eighth at row 17 would land on the bottom line.
  return reportMenu({18, 53, 15, 6, "Melvora Video Reports", 15, 38, "VID_RPT", 38},
                    {
                        {{3, 17, "Report by Code"}, &Procedures::V_RPT_COD},
                        {{5, 17, "Report by Artist"}, &Procedures::V_RPT_ART},
                        {{7, 17, "Report by Title"}, &Procedures::V_RPT_TIT},
                        {{9, 17, "Report by Director"}, &Procedures::V_RPT_DIR},
                        {{11, 17, "Report by Actor"}, &Procedures::V_RPT_ACT},
                        {{13, 17, "Report by Actress"}, &Procedures::V_RPT_ATRS},
                        {{15, 17, "Report by Media"}, &Procedures::V_RPT_MED},
                    });
}

ScreenDecl titleScreen() {
  // The banner, '#' standing for the shade block: nine rows of letters, a rule below.
  static const char* const banner[] = {
      "##    ## ######## ##       ##    ##  ######  #######    ####   ",
      "###  ### ##       ##       ##    ## ##    ## ##    ##  ##  ##  ",
      "######## ##       ##       ##    ## ##    ## ##    ## ##    ## ",
      "## ## ## ##       ##       ##    ## ##    ## ##    ## ##    ## ",
      "##    ## ######   ##       ##    ## ##    ## #######  ######## ",
      "##    ## ##       ##        ##  ##  ##    ## ## ##    ##    ## ",
      "##    ## ##       ##        ##  ##  ##    ## ##  ##   ##    ## ",
      "##    ## ##       ##         ####   ##    ## ##   ##  ##    ## ",
      "##    ## ######## ########    ##     ######  ##    ## ##    ## ",
      "",
      "######################################################",
  };
  ScreenDecl d;
  d.fg = 15;
  d.bg = 2;
  d.help = "TITLE_SC";
  d.items.push_back(frame(1, 1, 25, 80));
  int row = 2;
  for (const char* line : banner) {
    std::string s(line);
    // The swap is made in a copy because the literals are constant. Only '#' changes, so blanks
    // stay in the text and keep the letters aligned.
    for (char& c : s)
      if (c == '#') c = static_cast<char>(SHADE);
    if (!s.empty()) d.items.push_back(text(row, 3, s));
    // Counted for the empty line too, which adds no item but keeps row 11 clear and puts the rule
    // on row 12, where "presents..." stands to its right.
    ++row;
  }
  d.items.push_back(text(12, 59, "presents..."));
  d.items.push_back(fill(14, 18, 3, 47, ' ', 15, 4));
  // The width matches the 47 columns of the red box filled above. The text has 42 characters, so
  // centred puts two blanks before it and three after.
  d.items.push_back(text(15, 18, centred("MELVORA - THE Complete Audio/Video Library", 47), 15, 4));
  d.items.push_back(text(22, 19, centred("Press ENTER to begin", 45)));
  // The one field only waits: typing there must not show, and the cursor stays hidden.
  screen::Item wait = screen::pause(23, 41, " ");
  // Both colours repeat d.bg; if the background changes, these must change with it or the field
  // becomes visible.
  wait.fg = 2;
  wait.bg = 2;
  d.items.push_back(std::move(wait));
  d.items.push_back(text(24, 33, "Press F1 for help", 1, 7));
  return d;
}

void START(data::Context& ctx) {
  // The owner's name heads every report; without a record it stays blank.
  ctx.USER.GET(std::int64_t{1});
  // Any result but E_OK counts as no record, so a failed read also leaves the name blank and the
  // program goes on.
  if (ctx.store.ERRORCODE() != store::E_OK) ctx.USER.CLEAR();

  {
    // The block ends the title screen's handle before runMenu opens the main menu, so the two are
    // not held at once.
    auto scr = ctx.con.open(titleScreen());
    ctx.con.cursorHide();
    scr->alertKey(screen::K_ENTER);
    // The field can end on other keys as well; they only start another read.
    do {
      scr->readField();
    } while (scr->lastKey() != screen::K_ENTER);
  }
  runMenu(ctx, mainMenu());
}

// The main menu reaches this through its Procedures pointer, so this runMenu is nested in the
// caller's, which goes back to its own menu field afterwards.
void AUDIO(data::Context& ctx) {
  runMenu(ctx, audioMenu());
}
void VIDEO(data::Context& ctx) {
  runMenu(ctx, videoMenu());
}
void REPORTS(data::Context& ctx) {
  runMenu(ctx, reportsMenu());
}
// Called from the reports menu, one level deeper: leaving it returns there, not to the main menu.
void AUD_RPT(data::Context& ctx) {
  runMenu(ctx, audioReportsMenu());
}
void VID_RPT(data::Context& ctx) {
  runMenu(ctx, videoReportsMenu());
}

}  // namespace melvora::shell
