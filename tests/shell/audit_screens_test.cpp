// Every cell of the title screen and of the six menus, as they first show.
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "harness.h"
#include "lookup/help_source.h"
#include "lookup/screen_table.h"
#include "shell/menu.h"

namespace melvora::testing {
namespace {

using namespace screen;

struct Item {
  int row, col;  // within the window
  std::string text;
};

struct WindowCase {
  const char* name;
  void (*menu)(data::Context&);
  int row, col, boxRows, boxCols, fg, bg;
  int titleCol, gapFrom, gapTo;
  std::string title;
  std::uint8_t shadow;  // 0: the window has no shadow
  std::vector<Item> items;
};

struct MenuScreensTest : ::testing::Test {
  TempDir dir;
  Station s{dir.path};
  const Grid& shown(void (*p)(data::Context&)) {
    EXPECT_TRUE(runsOut([&] { p(s.ctx); }));
    return s.term.atLastRead;
  }
};

TEST_F(MenuScreensTest, WindowsCellByCell) {
  const std::vector<WindowCase> windows = {
      {"AUDIO",
       shell::AUDIO,
       6,
       27,
       14,
       29,
       1,
       7,
       4,
       3,
       27,
       "Audio Library Selection",
       0,
       {{4, 5, "View library by codes"},
        {6, 5, "View library by title"},
        {8, 5, "View library by artist"},
        {10, 5, "View library by media"},
        {12, 5, "View all selections"}}},
      {"VIDEO",
       shell::VIDEO,
       6,
       27,
       14,
       29,
       1,
       7,
       4,
       3,
       27,
       "Video Library Selection",
       0,
       {{4, 5, "View library by code"},
        {6, 5, "View library by title"},
        {8, 5, "View library by artist"},
        {10, 5, "View library by media"},
        {12, 5, "View all selections"}}},
      {"REPORTS",
       shell::REPORTS,
       6,
       16,
       9,
       50,
       15,
       3,
       18,
       17,
       34,
       "Melvora Reports",
       0xDB,
       {{4, 16, "Audio Library Reports"}, {6, 16, "Video Library Reports"}}},
      {"AUD_RPT",
       shell::AUD_RPT,
       6,
       16,
       15,
       50,
       15,
       6,
       15,
       14,
       37,
       "Melvora Audio Reports",
       0xDB,
       {{5, 17, "Report by Code"},
        {7, 17, "Report by Artist"},
        {9, 17, "Report by Title"},
        {11, 17, "Report by Media"}}},
      {"VID_RPT",
       shell::VID_RPT,
       6,
       16,
       17,
       52,
       15,
       6,
       16,
       15,
       38,
       "Melvora Video Reports",
       0xDB,
       {{3, 17, "Report by Code"},
        {5, 17, "Report by Artist"},
        {7, 17, "Report by Title"},
        {9, 17, "Report by Director"},
        {11, 17, "Report by Actor"},
        {13, 17, "Report by Actress"},
        {15, 17, "Report by Media"}}},
  };
  for (const WindowCase& w : windows) {
    SCOPED_TRACE(w.name);
    ExpectedScreen e;
    auto put = [&](int r, int c, const std::string& t, int fg, int bg) {
      e.put(w.row + r - 1, w.col + c - 1, t, fg, bg);
    };
    e.box(w.row, w.col, w.boxRows, w.boxCols, w.fg, w.bg);
    put(1, w.gapFrom, std::string(static_cast<std::size_t>(w.gapTo - w.gapFrom + 1), ' '), w.fg,
        w.bg);
    put(1, w.titleCol, w.title, w.fg, w.bg);
    if (w.shadow) {
      // One column to the right and one row below; the shadow's top cell and the first two
      // cells of its row keep what is beneath.
      for (int r = 2; r <= w.boxRows + 1; ++r)
        put(r, w.boxCols + 1, std::string(1, static_cast<char>(w.shadow)), 0, 0);
      put(w.boxRows + 1, 3, std::string(static_cast<std::size_t>(w.boxCols - 1), w.shadow), 0, 0);
    }
    for (std::size_t i = 0; i < w.items.size(); ++i)
      put(w.items[i].row, w.items[i].col, w.items[i].text, i == 0 ? 15 : w.fg, i == 0 ? 0 : w.bg);

    paintBeneath(s.con);
    EXPECT_EQ(e.differences(shown(w.menu)), "");
    EXPECT_FALSE(s.term.cursorVisibleAtLastRead);
  }
}

TEST_F(MenuScreensTest, TitleScreenAndMainMenuCellByCell) {
  shell::G_OPENFILES(s.ctx);
  ExpectedScreen title;
  title.box(1, 1, 25, 80, 15, 2);
  title.any(2, 2, 10, 78).any(12, 2, 1, 57);  // the banner
  title.put(12, 59, "presents...", 15, 2);
  title.fill(14, 18, 3, 47, ' ', 15, 4);
  title.put(15, 20, "MELVORA - THE Complete Audio/Video Library", 15, 4);
  title.put(22, 31, "Press ENTER to begin", 15, 2);
  title.put(23, 41, " ", 2, 2);
  title.put(24, 33, "Press F1 for help", 1, 7);
  EXPECT_EQ(title.differences(shown(shell::START)), "");
  EXPECT_FALSE(s.term.cursorVisibleAtLastRead);

  ExpectedScreen menu;
  menu.box(1, 1, 25, 80, 15, 1);
  menu.fill(2, 33, 3, 16, ' ', 15, 4).put(3, 37, "MELVORA", 15, 4);
  menu.fill(3, 49, 2, 1, 0xDF, 0, 0).fill(5, 35, 1, 15, 0xDF, 0, 0);
  menu.fill(7, 32, 9, 19, ' ', 0, 3);
  menu.fill(8, 51, 8, 1, 0xDF, 0, 0).fill(16, 34, 1, 18, 0xDF, 0, 0);
  menu.put(8, 35, " Audio media ", 15, 0);
  menu.put(10, 35, " Video media ", 0, 3);
  menu.put(12, 35, " Reports     ", 0, 3);
  menu.put(14, 36, "Quit", 0, 3);
  menu.put(19, 33, "Press F1 for help", 1, 7);
  s.keys({K_ENTER});
  EXPECT_EQ(menu.differences(shown(shell::START)), "");
  EXPECT_FALSE(s.term.cursorVisibleAtLastRead);
}

// Through the real procedures: a table left with Esc, and a view that ends at once on an
// empty file, both give back their library menu with the same item highlighted.
TEST_F(MenuScreensTest, LibraryMenuComesBackAfterItsTables) {
  shell::G_OPENFILES(s.ctx);
  s.ctx.AUD.FILE->CLEAR();
  s.ctx.AUD.AUDIO_CODE.set("A1");
  s.ctx.AUD.TITLE.set("Tit");
  s.ctx.AUD.FILE->ADD();
  ASSERT_EQ(s.code(), 0) << s.ctx.store.ERROR();
  // Title, " Audio media ", "View library by title", Esc out of the table.
  s.keys({K_ENTER, K_ENTER, K_DOWN, K_ENTER, K_ESC});
  // Then "View all selections" (no selections: the view ends by itself), and out.
  s.keys({K_END, K_ENTER, K_ESC});
  // " Video media ", "View all selections" likewise, and out of both menus.
  s.keys({K_DOWN, K_ENTER, K_END, K_ENTER, K_ESC, K_ESC});
  EXPECT_FALSE(runsOut([&] { shell::START(s.ctx); }));
  ASSERT_EQ(s.term.atKey.size(), 14u);
  // At the Esc that leaves the table: the table's screen.
  EXPECT_EQ(textOf(s.term.atKey[4], 1, 35, 13), "Audio Library");
  EXPECT_EQ(textOf(s.term.atKey[4], 3, 15, 17), "Select by title -");
  const Grid& back = s.term.atKey[5];
  EXPECT_EQ(cellOf(back, 11, 31), (Cell{'V', 15, 0}));  // "View library by title"
  EXPECT_EQ(cellOf(back, 9, 31), (Cell{'V', 1, 7}));
  // After the empty view the menu waits with the highlight on its item.
  const Grid& afterView = s.term.atKey[7];
  EXPECT_EQ(cellOf(afterView, 17, 31), (Cell{'V', 15, 0}));
  EXPECT_EQ(textOf(afterView, 6, 29, 25), " Audio Library Selection ");
  const Grid& afterVideoView = s.term.atKey[12];
  EXPECT_EQ(cellOf(afterVideoView, 17, 31), (Cell{'V', 15, 0}));
  EXPECT_EQ(textOf(afterVideoView, 6, 29, 25), " Video Library Selection ");
  // The main menu again, "Video media" highlighted.
  EXPECT_EQ(cellOf(s.term.atKey[13], 10, 36), (Cell{'V', 15, 0}));
  EXPECT_EQ(textOf(s.term.atKey[13], 6, 27, 3), "   ");
}

// F1 shows the topic of the screen it is pressed in, the title screen's included.
TEST_F(MenuScreensTest, F1InEachScreen) {
  shell::G_OPENFILES(s.ctx);
  s.con.helpFile(std::string(MELVORA_SOURCE_DIR) + "/help/shell.hlp");
  struct Case {
    void (*proc)(data::Context&);
    std::vector<Key> before;  // keys that reach the screen
    std::string topic;
  };
  const Case cases[] = {
      {shell::START, {}, shell::titleScreen().help},
      {shell::START, {K_ENTER}, "START_HL"},
      {shell::AUDIO, {}, "A_SEL_MN"},
      {shell::VIDEO, {}, "V_SEL"},
      {shell::REPORTS, {}, "REPORTS"},
      {shell::AUD_RPT, {}, "AUD_RPT"},
      {shell::VID_RPT, {}, "VID_RPT"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.topic);
    const std::string text = melvora::testing::helpFirstLine("shell.hlp", c.topic);
    ASSERT_FALSE(text.empty());
    for (Key k : c.before) s.term.head.push(k);
    s.keys({K_F1});
    EXPECT_TRUE(runsOut([&] { c.proc(s.ctx); }));
    EXPECT_NE(s.term.head.dump().find(text), std::string::npos) << s.term.head.dump();
  }
}

// A real report prints with its menu left on display as it was but for the row below the
// items, which then tells where the report went; the menu waits with the highlight on the
// report's item.
TEST_F(MenuScreensTest, ReportPrintsUnderItsMenuAndSaysWhereItWent) {
  shell::G_OPENFILES(s.ctx);
  s.ctx.AUD.FILE->CLEAR();
  s.ctx.AUD.AUDIO_CODE.set("A1");
  s.ctx.AUD.TITLE.set("Printed title");
  s.ctx.AUD.FILE->ADD();
  ASSERT_EQ(s.code(), 0) << s.ctx.store.ERROR();
  const std::string paper = (dir.path / "paper.prn").string();
  const char* old = std::getenv("MELVORA_PRINTER");
  const std::string saved = old ? old : "";
  setenv("MELVORA_PRINTER", paper.c_str(), 1);
  // "Audio Library Reports", then "Report by Title"; the report takes no key.
  s.keys({K_ENTER, K_DOWN, K_DOWN, K_ENTER});
  const bool waits = runsOut([&] { shell::REPORTS(s.ctx); });
  if (old)
    setenv("MELVORA_PRINTER", saved.c_str(), 1);
  else
    unsetenv("MELVORA_PRINTER");
  EXPECT_TRUE(waits);
  ASSERT_EQ(s.term.atKey.size(), 4u);
  Grid before = s.term.atKey[3], after = s.term.atLastRead;
  // The last row inside the box (screen row 19, columns 18 to 63), white on brown.
  const std::string note = textOf(after, 19, 18, 46);
  EXPECT_EQ(note.rfind("Printed to ", 0), 0u) << note;
  EXPECT_NE(note.find("paper.prn"), std::string::npos) << note;
  EXPECT_EQ(cellOf(after, 19, 18), (Cell{'P', 15, 6}));
  EXPECT_EQ(textOf(before, 19, 17, 48), std::string(48, ' '));
  for (std::size_t c = 17; c < 17 + 46; ++c) after[18][c] = before[18][c];
  EXPECT_EQ(after, before);
  EXPECT_EQ(cellOf(s.term.atLastRead, 14, 32), (Cell{'R', 15, 0}));  // "Report by Title"
  std::ifstream in(paper, std::ios::binary);
  const std::string printed((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(printed.find("Printed title"), std::string::npos);
}

}  // namespace
}  // namespace melvora::testing
