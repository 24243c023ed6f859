// The six menus and the title screen through the headless screen, with recording stand-ins
// for the procedures the menus call.
#include "shell/menu.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "harness.h"
#include "lookup/help_source.h"

namespace melvora::testing {
namespace {

using data::Procedures;
using screen::Key;
using namespace screen;  // key names

using Member = data::Procedure Procedures::*;

struct Named {
  Member member;
  const char* name;
};

// The order here has no effect. A slot missing from this table would keep what wire() put in it,
// and a menu test reaching it would run that procedure instead of recording a name.
const Named ALL_PROCS[] = {
    {&Procedures::AUDIO, "AUDIO"},           {&Procedures::VIDEO, "VIDEO"},
    {&Procedures::REPORTS, "REPORTS"},       {&Procedures::AUD_RPT, "AUD_RPT"},
    {&Procedures::VID_RPT, "VID_RPT"},       {&Procedures::A_C_LKP, "A_C_LKP"},
    {&Procedures::A_T_LKP, "A_T_LKP"},       {&Procedures::A_A_LKP, "A_A_LKP"},
    {&Procedures::A_M_LKP, "A_M_LKP"},       {&Procedures::A_VW_SEL, "A_VW_SEL"},
    {&Procedures::V_C_LKP, "V_C_LKP"},       {&Procedures::V_T_LKP, "V_T_LKP"},
    {&Procedures::V_A_LKP, "V_A_LKP"},       {&Procedures::V_M_LKP, "V_M_LKP"},
    {&Procedures::V_VW_SEL, "V_VW_SEL"},     {&Procedures::A_RPT_COD, "A_RPT_COD"},
    {&Procedures::A_RPT_ART, "A_RPT_ART"},   {&Procedures::A_RPT_TIT, "A_RPT_TIT"},
    {&Procedures::A_RPT_MED, "A_RPT_MED"},   {&Procedures::V_RPT_COD, "V_RPT_COD"},
    {&Procedures::V_RPT_ART, "V_RPT_ART"},   {&Procedures::V_RPT_TIT, "V_RPT_TIT"},
    {&Procedures::V_RPT_DIR, "V_RPT_DIR"},   {&Procedures::V_RPT_ACT, "V_RPT_ACT"},
    {&Procedures::V_RPT_ATRS, "V_RPT_ATRS"}, {&Procedures::V_RPT_MED, "V_RPT_MED"},
};

// `dir` has to stand before `s`: members are constructed in the order declared, so the directory
// exists when the station takes its path, and it is destroyed after the station.
struct MenusTest : ::testing::Test {
  TempDir dir;
  Station s{dir.path};
  std::vector<std::string> calls;

  // Every procedure below the menus becomes a stand-in that records its name; `keep`
  // names the menus that stay real.
  void stubAll(std::initializer_list<const char*> keep = {}) {
    for (const Named& p : ALL_PROCS) {
      if (std::find_if(keep.begin(), keep.end(),
                       [&](const char* k) { return std::string(k) == p.name; }) != keep.end())
        continue;
      std::string name = p.name;
      s.ctx.proc.*p.member = [this, name](data::Context&) { calls.push_back(name); };
    }
  }
  void SetUp() override { stubAll(); }
  void keys(std::initializer_list<Key> ks) { s.keys(ks); }

  // Runs a procedure that must return by itself, every key taken.
  void runs(const data::Procedure& p) {
    // Two checks are needed: a script that is too short ends in ScriptExhausted, which makes
    // runsOut return true, while one that is too long lets the procedure return with keys still
    // pending. Together they prove that the script fits exactly.
    EXPECT_FALSE(runsOut([&] { p(s.ctx); })) << "still waiting for a key";
    EXPECT_EQ(s.term.head.pending(), 0u);
  }
  // Shows a procedure's screen: it waits for a key that never comes.
  const Grid& shown(const data::Procedure& p) {
    // Keys pushed beforehand are taken first, so this can also show a screen further on. The
    // returned reference is to the recorder's own atLastRead, which the next read overwrites; look
    // at it before running anything else.
    EXPECT_TRUE(runsOut([&] { p(s.ctx); }));
    return s.term.atLastRead;
  }
  // A background of 'x' in yellow on magenta, so that covered and uncovered cells tell.
  void paintBackground() {
    // These colours and the letter are the ones the BG entries expect, so a change here needs the
    // same change in the tables.
    s.con.setColours(14, 5);
    for (int r = 1; r <= ROWS; ++r) s.con.showText(r, 1, std::string(COLS, 'x'));
    s.con.refresh();
  }
};

// ---- what each screen shows ----

struct Expect {
  // Positions are 1-based, as on the screen. One entry has one colour pair for its whole text, so
  // a run that changes colour, such as a frame next to its shadow, takes several entries.
  int row, col;
  std::string text;
  int fg, bg;
};
// Narrows to char just as rowOf does, so that codes above 127 compare equal on both sides whether
// or not char is signed.
std::string ch(int c) {
  return std::string(1, static_cast<char>(c));
}
const std::string BG = "x";  // the painted background, 14 on 5

// Compares the text as a whole and then the colours cell by cell: "View library by title" at 11/31
// covers columns 31 to 51. A text must end by column 80, because the colour loop goes on for its
// full length even after the text has failed to match.
void checkCells(const Grid& g, const std::vector<Expect>& cells) {
  for (const Expect& e : cells) {
    SCOPED_TRACE("at " + std::to_string(e.row) + "/" + std::to_string(e.col));
    EXPECT_EQ(textOf(g, e.row, e.col, static_cast<int>(e.text.size())), e.text);
    for (int i = 0; i < static_cast<int>(e.text.size()); ++i) {
      const Cell c = cellOf(g, e.row, e.col + i);
      EXPECT_EQ(int{c.fg}, e.fg) << "column " << e.col + i;
      EXPECT_EQ(int{c.bg}, e.bg) << "column " << e.col + i;
    }
  }
}

struct MenuScreen {
  const char* name;
  void (*proc)(data::Context&);
  std::vector<Expect> cells;
};

// The tables sample corners, titles and items rather than whole windows. The first item is
// expected in 15 on 0 because a freshly opened menu has its highlight there.
const std::vector<MenuScreen>& menuScreens() {
  // Frames and shadows follow from the corners. The REPORTS frame spans columns 16 to 65 and rows
  // 6 to 14; its shadow fills column 66 from row 7, and row 15 from column 18 for 49 cells, that
  // is to column 66. Cells 6/66 and 15/16 must therefore still show the background. AUDIO and
  // VIDEO have no shadow, so for AUDIO the background is expected directly at 20/55 and 6/56.
  static const std::vector<MenuScreen> screens = {
      {"AUDIO",
       shell::AUDIO,
       {{6, 27, ch(0xDA) + ch(0xC4), 1, 7},
        {6, 29, " Audio Library Selection ", 1, 7},
        {6, 54, ch(0xC4) + ch(0xBF), 1, 7},
        {7, 27, ch(0xB3) + "   ", 1, 7},
        {19, 27, ch(0xC0) + ch(0xC4), 1, 7},
        {19, 54, ch(0xC4) + ch(0xD9), 1, 7},
        {9, 31, "View library by codes", 15, 0},
        {11, 31, "View library by title", 1, 7},
        {13, 31, "View library by artist", 1, 7},
        {15, 31, "View library by media", 1, 7},
        {17, 31, "View all selections", 1, 7},
        {5, 27, BG, 14, 5},
        {20, 55, BG, 14, 5},
        {6, 56, BG, 14, 5}}},
      {"VIDEO",
       shell::VIDEO,
       {{6, 27, ch(0xDA) + ch(0xC4), 1, 7},
        {6, 29, " Video Library Selection ", 1, 7},
        {6, 54, ch(0xC4) + ch(0xBF), 1, 7},
        {19, 55, ch(0xD9), 1, 7},
        {9, 31, "View library by code", 15, 0},
        {11, 31, "View library by title", 1, 7},
        {13, 31, "View library by artist", 1, 7},
        {15, 31, "View library by media", 1, 7},
        {17, 31, "View all selections", 1, 7}}},
      {"REPORTS",
       shell::REPORTS,
       {{6, 16, ch(0xDA), 15, 3},
        {6, 31, ch(0xC4) + " Melvora Reports  " + ch(0xC4), 15, 3},
        {6, 65, ch(0xBF), 15, 3},
        {14, 16, ch(0xC0), 15, 3},
        {14, 65, ch(0xD9), 15, 3},
        {9, 31, "Audio Library Reports", 15, 0},
        {11, 31, "Video Library Reports", 15, 3},
        {7, 66, ch(0xDB), 0, 0},
        {14, 66, ch(0xDB), 0, 0},
        {15, 18, std::string(49, static_cast<char>(0xDB)), 0, 0},
        {6, 66, BG, 14, 5},
        {15, 16, BG + BG, 14, 5},
        {16, 18, BG, 14, 5}}},
      {"AUD_RPT",
       shell::AUD_RPT,
       {{6, 16, ch(0xDA), 15, 6},
        {6, 28, ch(0xC4) + " Melvora Audio Reports  " + ch(0xC4), 15, 6},
        {6, 65, ch(0xBF), 15, 6},
        {20, 16, ch(0xC0), 15, 6},
        {20, 65, ch(0xD9), 15, 6},
        {10, 32, "Report by Code", 15, 0},
        {12, 32, "Report by Artist", 15, 6},
        {14, 32, "Report by Title", 15, 6},
        {16, 32, "Report by Media", 15, 6},
        {7, 66, ch(0xDB), 0, 0},
        {20, 66, ch(0xDB), 0, 0},
        {21, 18, std::string(49, static_cast<char>(0xDB)), 0, 0},
        {6, 66, BG, 14, 5},
        {21, 16, BG + BG, 14, 5}}},
      {"VID_RPT",
       shell::VID_RPT,
       {{6, 16, ch(0xDA), 15, 6},
        {6, 29, ch(0xC4) + " Melvora Video Reports  " + ch(0xC4), 15, 6},
        {6, 67, ch(0xBF), 15, 6},
        {22, 16, ch(0xC0), 15, 6},
        {22, 67, ch(0xD9), 15, 6},
        {8, 32, "Report by Code", 15, 0},
        {10, 32, "Report by Artist", 15, 6},
        {12, 32, "Report by Title", 15, 6},
        {14, 32, "Report by Director", 15, 6},
        {16, 32, "Report by Actor", 15, 6},
        {18, 32, "Report by Actress", 15, 6},
        {20, 32, "Report by Media", 15, 6},
        {7, 68, ch(0xDB), 0, 0},
        {22, 68, ch(0xDB), 0, 0},
        {23, 18, std::string(51, static_cast<char>(0xDB)), 0, 0},
        {6, 68, BG, 14, 5},
        {23, 16, BG + BG, 14, 5}}},
  };
  return screens;
}

// Each menu is run twice: once until the keys run out, which leaves it by an exception, and once
// to a normal return with Esc. Cells left behind by either exit would make the final grid differ
// from `before`.
TEST_F(MenusTest, EachWindowShowsItsCellsAndGivesBackWhatItCovered) {
  for (const MenuScreen& m : menuScreens()) {
    SCOPED_TRACE(m.name);
    paintBackground();
    // A copy, because the grid of the console changes as soon as the menu opens.
    const Grid before = s.con.grid();
    checkCells(shown(m.proc), m.cells);
    EXPECT_FALSE(s.term.cursorVisibleAtLastRead);
    // Leaving with Esc brings back exactly what the window covered.
    keys({K_ESC});
    runs(m.proc);
    EXPECT_EQ(s.con.grid(), before);
  }
}

// The second item is used because a menu that ignored the highlight and took its first item would
// otherwise pass.
TEST_F(MenusTest, CtrlEscLeavesAndCtrlEnterCallsTheHighlightedItemInEachMenu) {
  struct Case {
    void (*proc)(data::Context&);
    const char* second;  // the procedure of the second item
  };
  for (const Case& c : {Case{shell::AUDIO, "A_T_LKP"}, Case{shell::VIDEO, "V_T_LKP"},
                        Case{shell::REPORTS, "VID_RPT"}, Case{shell::AUD_RPT, "A_RPT_ART"},
                        Case{shell::VID_RPT, "V_RPT_ART"}}) {
    SCOPED_TRACE(c.second);
    calls.clear();
    keys({K_DOWN, K_CTRL_ESC});
    runs(c.proc);
    EXPECT_TRUE(calls.empty());
    // Ctrl-Enter does not end the menu: it calls the item and waits again, so the closing Ctrl-Esc
    // is needed for the menu to return.
    keys({K_DOWN, K_CTRL_ENTER, K_CTRL_ESC});
    runs(c.proc);
    EXPECT_EQ(calls, std::vector<std::string>{c.second});
  }
}

// ---- every key of the menu field, in the audio library menu ----

struct KeyCase {
  // Shared by the audio menu and main menu tables. Only the audio test appends the Esc; the main
  // menu cases carry their own way out in `keys`.
  const char* what;
  std::vector<Key> keys;  // then Esc leaves the menu
  std::vector<std::string> calls;
};

// The items run codes, title, artist, media, all selections. All of them begin with "View", so 'v'
// moves one item on from wherever the highlight is: once from the first gives the title item, and
// from the last it wraps to the first. Down on the last item is a choice in itself, which is why
// that case has one call and no Enter.
TEST_F(MenusTest, KeysOfTheMenuField) {
  const KeyCase cases[] = {
      {"Enter chooses the first item", {K_ENTER}, {"A_C_LKP"}},
      {"Down", {K_DOWN, K_ENTER}, {"A_T_LKP"}},
      {"Up goes back one", {K_DOWN, K_DOWN, K_UP, K_ENTER}, {"A_T_LKP"}},
      {"Down on the last item chooses it", {K_END, K_DOWN}, {"A_VW_SEL"}},
      {"Up on the first item comes back to it", {K_UP, K_ENTER}, {"A_C_LKP"}},
      {"Tab", {K_TAB, K_TAB, K_ENTER}, {"A_A_LKP"}},
      {"Tab from the last goes to the first", {K_END, K_TAB, K_ENTER}, {"A_C_LKP"}},
      {"Shift-Tab from the first goes to the last", {K_SHIFT_TAB, K_ENTER}, {"A_VW_SEL"}},
      {"Shift-Tab", {K_END, K_SHIFT_TAB, K_ENTER}, {"A_M_LKP"}},
      {"Home", {K_END, K_HOME, K_ENTER}, {"A_C_LKP"}},
      {"End", {K_END, K_ENTER}, {"A_VW_SEL"}},
      {"Left and Right have no item beside", {K_DOWN, K_LEFT, K_RIGHT, K_ENTER}, {"A_T_LKP"}},
      {"a letter steps to the next item beginning with it", {'v', K_ENTER}, {"A_T_LKP"}},
      {"in either case", {'V', 'V', K_ENTER}, {"A_A_LKP"}},
      {"going on from the last to the first", {K_END, 'v', K_ENTER}, {"A_C_LKP"}},
      {"a letter no item begins with", {K_DOWN, 'x', K_ENTER}, {"A_T_LKP"}},
      {"other keys change nothing",
       {K_DOWN, K_PGDN, K_INS, K_DEL, K_F2, ' ', K_ENTER},
       {"A_T_LKP"}},
      {"Ctrl-Enter chooses the highlighted item", {K_DOWN, K_DOWN, K_CTRL_ENTER}, {"A_A_LKP"}},
      {"Esc alone leaves", {}, {}},
      {"after a call the highlight stays on the item",
       {K_DOWN, K_DOWN, K_ENTER, K_ENTER},
       {"A_A_LKP", "A_A_LKP"}},
      {"and Up on the first comes back to the last choice",
       {K_DOWN, K_DOWN, K_ENTER, K_HOME, K_UP, K_ENTER},
       {"A_A_LKP", "A_A_LKP"}},
      {"after Ctrl-Enter the menu waits again",
       {K_END, K_CTRL_ENTER, K_HOME, K_ENTER},
       {"A_VW_SEL", "A_C_LKP"}},
  };
  for (const KeyCase& c : cases) {
    SCOPED_TRACE(c.what);
    // The cases share one fixture, so calls of the previous case must go before the next is
    // compared.
    calls.clear();
    for (Key k : c.keys) s.term.head.push(k);
    s.term.head.push(K_ESC);
    runs(shell::AUDIO);
    EXPECT_EQ(calls, c.calls);
  }
}

// A key that leaked through would show in the counts: an Esc taken twice would close the menu
// after the first call and leave keys pending, and an Enter taken twice would call the item too
// early and upset the rest of the script.
TEST_F(MenusTest, KeyThatEndedTheCalledProcedureDoesNotActOnTheMenu) {
  for (Key ending : std::initializer_list<Key>{K_ESC, K_CTRL_ESC, K_ENTER, K_CTRL_ENTER, 'q'}) {
    SCOPED_TRACE(keyName(ending));
    calls.clear();
    s.ctx.proc.V_T_LKP = [&](data::Context& ctx) {
      calls.push_back("V_T_LKP");
      ctx.con.waitForKey();
    };
    // The stand-in takes `ending`, the next Enter chooses the same item again (its stand-in
    // takes the first Esc) and the second Esc leaves the menu.
    keys({K_DOWN, K_ENTER, ending, K_ENTER, K_ESC, K_ESC});
    runs(shell::VIDEO);
    EXPECT_EQ(calls, (std::vector<std::string>{"V_T_LKP", "V_T_LKP"}));
  }
}

// End and Up reach the media item and Enter opens the called screen, which takes the first Esc.
// Tab is there to have the menu read a key again, so that it is recorded after the call and before
// the highlight moves.
TEST_F(MenusTest, CalledScreenClosesAndTheMenuShowsAgainAsItWas) {
  s.ctx.proc.A_M_LKP = [&](data::Context& ctx) {
    calls.push_back("A_M_LKP");
    ScreenDecl d;
    // The window covers rows 3 to 12 and columns 10 to 49, partly over the audio menu at rows 6 to
    // 19 and columns 27 to 55, so the menu has cells to get back.
    d.window = true;
    d.row = 3;
    d.col = 10;
    d.rows = 10;
    d.cols = 40;
    d.fg = 14;
    d.bg = 4;
    d.items = {frame(1, 1, 10, 40), pause(5, 5, "a table")};
    auto scr = ctx.con.open(std::move(d));
    scr->readField();
  };
  paintBackground();
  keys({K_END, K_UP, K_ENTER, K_ESC, K_TAB, K_ESC});
  runs(shell::AUDIO);
  EXPECT_EQ(calls, std::vector<std::string>{"A_M_LKP"});
  // Stops the test here if the count is off, because the indexes below would otherwise run past
  // the end.
  ASSERT_EQ(s.term.atKey.size(), 6u);
  // atKey[2]: the menu before Enter; [3]: the called screen; [4]: the menu again.
  EXPECT_NE(s.term.atKey[3], s.term.atKey[2]);
  // Each record is taken before its key acts, so [4] is the menu as Tab found it, with the
  // highlight still on the media item.
  EXPECT_EQ(s.term.atKey[4], s.term.atKey[2]);
  checkCells(s.term.atKey[4], {{15, 31, "View library by media", 15, 0}});
}

// ---- help ----

TEST_F(MenusTest, EveryTopicTheScreensNameHasAHelpText) {
  // The path is built from the source directory, so the test does not depend on the directory it
  // is started from.
  std::ifstream in(std::string(MELVORA_SOURCE_DIR) + "/help/shell.hlp");
  ASSERT_TRUE(in) << "help/shell.hlp";
  std::set<std::string> topics;
  for (std::string line; std::getline(in, line);)
    if (auto name = melvora::testing::helpTopicName(line); !name.empty()) topics.insert(name);
  // The check goes one way: each topic named by a screen must be in the file, but further topics
  // in the file are accepted.
  for (const std::string& topic :
       {shell::titleScreen().help, shell::mainMenu().screen.help, shell::audioMenu().screen.help,
        shell::videoMenu().screen.help, shell::reportsMenu().screen.help,
        shell::audioReportsMenu().screen.help, shell::videoReportsMenu().screen.help}) {
    EXPECT_FALSE(topic.empty());
    EXPECT_LE(topic.size(), 8u) << topic;
    EXPECT_TRUE(topics.count(topic)) << "no help for " << topic;
  }
}

// Esc is read inside the help window and closes only that. The Enter after it must still call
// V_T_LKP, which shows that the highlight set by Down survived the help.
TEST_F(MenusTest, F1ShowsTheMenusHelpAndTheMenuGoesOn) {
  s.con.helpFile(std::string(MELVORA_SOURCE_DIR) + "/help/shell.hlp");
  keys({K_DOWN, K_F1, K_ESC, K_ENTER, K_ESC});
  runs(shell::VIDEO);
  EXPECT_EQ(calls, std::vector<std::string>{"V_T_LKP"});
  // Index 2 is the screen on which Esc was read, after Down and F1, and so the one with the help
  // window.
  ASSERT_GE(s.term.atKey.size(), 3u);
  bool shown = false;
  for (int r = 1; r <= ROWS; ++r)
    shown = shown || rowOf(s.term.atKey[2], r).find("The video library menu") != std::string::npos;
  EXPECT_TRUE(shown) << "help window of V_SEL";
}

// ---- the report menus ----

TEST_F(MenusTest, LeavingTheAudioReportsComesBackToTheReportsMenu) {
  // The two report menus have to be real here, since the test goes down through them; the reports
  // below them stay recorders.
  stubAll({"AUD_RPT", "VID_RPT"});
  s.ctx.proc.AUD_RPT = shell::AUD_RPT;
  s.ctx.proc.VID_RPT = shell::VID_RPT;
  // The first Enter opens the audio reports, Down and two Enters call the artist report twice, and
  // the two Escs leave one menu each.
  keys({K_ENTER, K_DOWN, K_ENTER, K_ENTER, K_ESC, K_ESC});
  runs(shell::REPORTS);
  EXPECT_EQ(calls, (std::vector<std::string>{"A_RPT_ART", "A_RPT_ART"}));
  ASSERT_EQ(s.term.atKey.size(), 6u);
  // After the report the same menu, the same item; after Esc the reports menu as it was.
  EXPECT_EQ(s.term.atKey[3], s.term.atKey[2]);
  checkCells(s.term.atKey[3], {{12, 32, "Report by Artist", 15, 0}});
  EXPECT_EQ(s.term.atKey[5], s.term.atKey[0]);
  checkCells(s.term.atKey[5], {{9, 31, "Audio Library Reports", 15, 0}});

  calls.clear();
  // End and Enter call the media report. The highlight stays on that last item, so two Ups pass
  // Actress and stop on Actor, which gives V_RPT_ACT.
  keys({K_DOWN, K_ENTER, K_END, K_ENTER, K_UP, K_UP, K_ENTER, K_ESC, K_ESC});
  runs(shell::REPORTS);
  EXPECT_EQ(calls, (std::vector<std::string>{"V_RPT_MED", "V_RPT_ACT"}));
}

// The items are listed in screen order, and the script walks down them once. For REPORTS it is
// Enter, Down, Enter, Down, Esc, which gives AUD_RPT, VID_RPT and VID_RPT again.
TEST_F(MenusTest, EveryItemCallsItsProcedure) {
  struct Case {
    void (*proc)(data::Context&);
    std::vector<std::string> items;
  };
  const Case cases[] = {
      {shell::AUDIO, {"A_C_LKP", "A_T_LKP", "A_A_LKP", "A_M_LKP", "A_VW_SEL"}},
      {shell::VIDEO, {"V_C_LKP", "V_T_LKP", "V_A_LKP", "V_M_LKP", "V_VW_SEL"}},
      {shell::REPORTS, {"AUD_RPT", "VID_RPT"}},
      {shell::AUD_RPT, {"A_RPT_COD", "A_RPT_ART", "A_RPT_TIT", "A_RPT_MED"}},
      {shell::VID_RPT,
       {"V_RPT_COD", "V_RPT_ART", "V_RPT_TIT", "V_RPT_DIR", "V_RPT_ACT", "V_RPT_ATRS",
        "V_RPT_MED"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.items[0]);
    calls.clear();
    for (std::size_t i = 0; i < c.items.size(); ++i) s.term.head.push({K_ENTER, K_DOWN});
    s.term.head.push(K_ESC);
    // Enter, Down, Enter, Down...: the last Down is on the last item and chooses it again.
    runs(c.proc);
    // The final Down repeats the last choice, so one more call than there are items is expected.
    std::vector<std::string> want = c.items;
    want.push_back(c.items.back());
    EXPECT_EQ(calls, want);
  }
}

// ---- the main menu and the title screen ----

struct MainMenuTest : MenusTest {
  // The override hides the base version, so it is called explicitly; without it the main menu
  // would call the wired procedures instead of the recorders.
  void SetUp() override {
    MenusTest::SetUp();
    shell::G_OPENFILES(s.ctx);
  }
};

TEST_F(MainMenuTest, TitleScreen) {
  // No key is pushed, so START stops at its first wait, which is the title screen.
  const Grid& g = shown(shell::START);
  // The red-coloured block is 47 cells wide from column 18 and so ends at column 64; the blanks at
  // 17 and 65 show that it does not spill over. Cell 23/41 has equal foreground and background,
  // which is what keeps typed text out of sight.
  checkCells(
      g, {
             {1, 1, ch(0xDA) + ch(0xC4), 15, 2},
             {1, 79, ch(0xC4) + ch(0xBF), 15, 2},
             {25, 1, ch(0xC0), 15, 2},
             {25, 80, ch(0xD9), 15, 2},
             {2, 3, ch(0xB2), 15, 2},
             {12, 59, "presents...", 15, 2},
             {14, 18, std::string(47, ' '), 15, 4},
             {15, 18, "  MELVORA - THE Complete Audio/Video Library   ", 15, 4},
             {16, 18, std::string(47, ' '), 15, 4},
             {14, 17, " ", 15, 2},
             {14, 65, " ", 15, 2},
             {22, 19, std::string(12, ' ') + "Press ENTER to begin" + std::string(13, ' '), 15, 2},
             {23, 41, " ", 2, 2},
             {24, 33, "Press F1 for help", 1, 7},
         });
  // The banner is drawn in the shade block only, on rows 2 to 12, within the frame.
  int blocks = 0;
  for (int r = 1; r <= ROWS; ++r)
    for (int c = 1; c <= COLS; ++c)
      if (cellOf(g, r, c).ch == 0xB2) {
        ++blocks;
        EXPECT_TRUE(r >= 2 && r <= 12 && c >= 3 && c < 80) << r << "/" << c;
      }
  // A lower bound only: it catches a missing banner without fixing its exact shape.
  EXPECT_GT(blocks, 100);
  EXPECT_FALSE(s.term.cursorVisibleAtLastRead);
}

// Only Enter gets past the title. Records 1 to 3 are taken after 'a', Esc and Tab and must still
// show it; record 4 is the main menu, where the last Esc ends START.
TEST_F(MainMenuTest, TitleScreenWaitsForEnterAndHidesWhatIsTyped) {
  keys({'a', K_ESC, K_TAB, K_ENTER, K_ESC});
  runs(shell::START);
  ASSERT_EQ(s.term.atKey.size(), 5u);
  for (int i = 1; i <= 3; ++i) {
    EXPECT_NE(rowOf(s.term.atKey[i], 22).find("Press ENTER to begin"), std::string::npos) << i;
    const Cell c = cellOf(s.term.atKey[i], 23, 41);
    EXPECT_EQ(c.fg, c.bg) << "typed text shows";
  }
  // The main menu's heading starts at column 33 with four blanks, which puts the name at column
  // 37.
  EXPECT_EQ(textOf(s.term.atKey[4], 3, 37, 7), "MELVORA");
}

// The one Enter passes the title, and the keys then run out in the main menu.
TEST_F(MainMenuTest, MainMenuScreen) {
  keys({K_ENTER});
  const Grid& g = shown(shell::START);
  const std::string half = ch(0xDF);
  // The heading panel covers columns 33 to 48 and rows 2 to 4. Its shadow is column 49 from row 3,
  // and row 5 from column 35 for 15 cells, to column 49 again. The item panel follows the same
  // pattern: columns 32 to 50, shadow in column 51 from row 8 and in row 16 from column 34.
  checkCells(g, {
                    {1, 1, ch(0xDA) + ch(0xC4), 15, 1},
                    {1, 80, ch(0xBF), 15, 1},
                    {25, 1, ch(0xC0), 15, 1},
                    {25, 80, ch(0xD9), 15, 1},
                    {2, 80, ch(0xB3), 15, 1},
                    {2, 33, std::string(16, ' '), 15, 4},
                    {3, 33, "    MELVORA     ", 15, 4},
                    {4, 33, std::string(16, ' '), 15, 4},
                    {2, 49, " ", 15, 1},
                    {3, 49, half, 0, 0},
                    {4, 49, half, 0, 0},
                    {5, 34, " ", 15, 1},
                    {5, 35, std::string(15, static_cast<char>(0xDF)), 0, 0},
                    {7, 32, std::string(19, ' '), 0, 3},
                    {7, 51, " ", 15, 1},
                    {8, 51, half, 0, 0},
                    {15, 51, half, 0, 0},
                    {16, 33, " ", 15, 1},
                    {16, 34, std::string(18, static_cast<char>(0xDF)), 0, 0},
                    {8, 32, "   ", 0, 3},
                    {8, 35, " Audio media ", 15, 0},
                    {10, 35, " Video media ", 0, 3},
                    {12, 35, " Reports     ", 0, 3},
                    {14, 36, "Quit", 0, 3},
                    {15, 32, std::string(19, ' '), 0, 3},
                    {19, 33, "Press F1 for help", 1, 7},
                    {23, 56, " ", 15, 1},
                });
  EXPECT_FALSE(s.term.cursorVisibleAtLastRead);
}

// Choosing Quit makes START return, so those cases have no Esc; an extra one would stay pending
// and fail in runs().
TEST_F(MainMenuTest, ChoicesAndWaysOut) {
  const KeyCase cases[] = {
      {"Q highlights Quit without choosing it; Enter then quits", {'q', K_ENTER}, {}},
      {"a letter then Enter", {'r', K_ENTER, K_ESC}, {"REPORTS"}},
      {"Esc ends", {K_ESC}, {}},
      {"Ctrl-Esc ends", {K_DOWN, K_CTRL_ESC}, {}},
      {"Ctrl-Enter calls the highlighted item", {K_DOWN, K_CTRL_ENTER, K_ESC}, {"VIDEO"}},
      {"Down on Quit chooses it", {K_END, K_DOWN}, {}},
      {"Enter on each item",
       {K_ENTER, K_DOWN, K_ENTER, K_DOWN, K_ENTER, K_DOWN, K_ENTER},
       {"AUDIO", "VIDEO", "REPORTS"}},
  };
  for (const KeyCase& c : cases) {
    SCOPED_TRACE(c.what);
    calls.clear();
    s.term.head.push(K_ENTER);  // past the title screen
    for (Key k : c.keys) s.term.head.push(k);
    runs(shell::START);
    EXPECT_EQ(calls, c.calls);
  }
  // After 'q' the highlight was on "Quit" and nothing had been called.
  s.term.atKey.clear();
  // Three keys give three records: the title, the main menu on entry, and the menu after 'Q',
  // where the highlight has left the first item.
  keys({K_ENTER, 'Q', K_ESC});
  runs(shell::START);
  ASSERT_EQ(s.term.atKey.size(), 3u);
  checkCells(s.term.atKey[2], {{14, 36, "Quit", 15, 0}, {8, 35, " Audio media ", 0, 3}});
}

TEST_F(MainMenuTest, EscChainFromTheAudioMenuBackToTheMainMenuAndOut) {
  // Only AUDIO is real; its items remain recorders, so A_T_LKP returns at once without reading a
  // key.
  stubAll({"AUDIO"});
  s.ctx.proc.AUDIO = shell::AUDIO;
  keys({K_ENTER, K_ENTER, K_DOWN, K_ENTER, K_ESC, K_ESC});
  runs(shell::START);
  EXPECT_EQ(calls, std::vector<std::string>{"A_T_LKP"});
  ASSERT_EQ(s.term.atKey.size(), 6u);
  // These references point into atKey and hold only while no further key is read, since a new
  // record may move the vector's storage.
  const Grid& mainBefore = s.term.atKey[1];
  const Grid& inAudio = s.term.atKey[4];
  checkCells(inAudio, {{11, 31, "View library by title", 15, 0}, {3, 37, "MELVORA", 15, 4}});
  // The audio window lies over the main menu's panel; the rest of the main menu shows.
  for (int r = 1; r <= ROWS; ++r)
    for (int c = 1; c <= COLS; ++c)
      if (r < 6 || r > 19 || c < 27 || c > 55) {
        // The bounds are those of the audio window, rows 6 to 19 and columns 27 to 55. ASSERT ends
        // the test at the first differing cell instead of reporting hundreds.
        ASSERT_EQ(cellOf(inAudio, r, c), cellOf(mainBefore, r, c)) << r << "/" << c;
      }
  // Holds for the highlight too: it was on the audio item when the menu was left and must be there
  // again on return.
  EXPECT_EQ(s.term.atKey[5], mainBefore);
}

}  // namespace
}  // namespace melvora::testing
