// Menu, list, text and pause fields through their keys.
#include <gtest/gtest.h>

#include "fixture.h"

namespace melvora::screen::test {
namespace {

// The menu is bound to `choice` by address, so a test sets the starting item by assigning it
// before the read and finds the chosen text there afterwards. The stop in front is field 1 and
// gives the backward keys somewhere to go.
struct MenuTest : ScreenTest {
  std::string choice;
  // Stop, then a menu of two rows: " Audio " and " Video " side by side, "Quit" below.
  ScreenDecl decl() {
    ScreenDecl d;
    d.fg = 7, d.bg = 1;
    d.items = {
        stop(1, 1),
        menuField(2, 2, Var::text(&choice),
                  {{2, 2, " Audio "}, {2, 12, " Video "}, {3, 2, " Reports "}, {4, 2, "Quit"}})};
    return d;
  }
};

TEST_F(MenuTest, KeysMoveTheHighlightAndEnterChooses) {
  // `field` is what readField returns: 2 when the menu itself ends the read, 1 when a key leads
  // back to the stop. `chosen` counts items from 1, with 0 for no choice.
  struct Case {
    const char* name;
    std::string start;
    std::vector<Key> keys;
    int field;
    Key last;
    int chosen;
  };
  const Case cases[] = {
      {"Enter on item 1", "", {K_ENTER}, 2, K_ENTER, 1},
      {"starts on the var's item", "Reports", {K_ENTER}, 2, K_ENTER, 3},
      {"Down then Enter", "", {K_DOWN, K_ENTER}, 2, K_ENTER, 2},
      {"Down on the last chooses", "Quit", {K_DOWN}, 2, K_DOWN, 4},
      {"Tab wraps", "Quit", {K_TAB, K_ENTER}, 2, K_ENTER, 1},
      {"Shift-Tab wraps", "", {K_SHIFT_TAB, K_ENTER}, 2, K_ENTER, 4},
      {"End, Home", "", {K_END, K_HOME, K_ENTER}, 2, K_ENTER, 1},
      {"Right on the same row", "", {K_RIGHT, K_ENTER}, 2, K_ENTER, 2},
      {"Left with none beside stays", "Reports", {K_LEFT, K_ENTER}, 2, K_ENTER, 3},
      {"letter moves without choosing", "", {'q', K_ENTER}, 2, K_ENTER, 4},
      {"letter in either case", "", {'R', K_ENTER}, 2, K_ENTER, 3},
      {"Up on the first goes back", "", {K_UP}, 1, K_UP, 0},
      {"Esc goes back", "Video", {K_ESC}, 1, K_ESC, 0},
      {"other keys do nothing", "", {K_PGDN, K_F2, K_ENTER}, 2, K_ENTER, 1},
  };
  // Same order as the items in decl(), because the chosen number less one indexes this array.
  const char* texts[] = {" Audio ", " Video ", " Reports ", "Quit"};
  for (const Case& t : cases) {
    SCOPED_TRACE(t.name);
    // Set before the menu is read, since the highlight starts on the item that matches the
    // variable. "Reports" finds " Reports ", so the blanks around an item do not count in the
    // match.
    choice = t.start;
    auto s = con.open(decl());
    s->selectField(2);
    for (Key k : t.keys) term.push(k);
    EXPECT_EQ(s->readField(), t.field);
    EXPECT_EQ(s->lastKey(), t.last);
    EXPECT_EQ(s->menuChoice(), t.chosen);
    if (t.chosen) {
      // The variable receives the item's text with its blanks, so starting from "Reports" and
      // pressing Enter leaves " Reports ".
      EXPECT_EQ(choice, texts[t.chosen - 1]);
    }
    // A key left over would mean the read ended too early, for instance at a letter that should
    // only move the highlight.
    EXPECT_EQ(term.pending(), 0u);
  }
}

TEST_F(MenuTest, HighlightIsWhiteOnBlackOthersKeepTheirCells) {
  choice = "Video";
  auto s = con.open(decl());
  s->selectField(2);
  term.push(K_ENTER);
  s->readField();
  EXPECT_EQ(term.text(2, 12, 7), " Video ");
  EXPECT_EQ(term.cell(2, 12).fg, 15);
  EXPECT_EQ(term.cell(2, 12).bg, 0);
  EXPECT_EQ(term.cell(2, 2).fg, 7);
  EXPECT_EQ(term.cell(2, 2).bg, 1);
}

TEST_F(MenuTest, SelectAllChoosesTheHighlightedItem) {
  choice = "Reports";
  auto s = con.open(decl());
  s->selectField(2);
  // No key is scripted here, so the read has to finish without asking for one. That is why the
  // last key is K_NONE while the choice is still item 3.
  s->selectAll();
  EXPECT_EQ(s->readField(), 2);
  EXPECT_EQ(s->lastKey(), K_NONE);
  EXPECT_EQ(s->menuChoice(), 3);
}

// `bar` and `rows` are read while the list runs: the first through its address, the second through
// a callback that maps list row i to rows[i - 1]. Changing them after the screen is open therefore
// takes effect on the next read.
struct ListTest : ScreenTest {
  int bar = 1;
  std::vector<bool> rows = {true, true, true, true, true};  // rows 1..5
  std::string cells;
  ScreenDecl decl() {
    ScreenDecl d;
    d.fg = 14, d.bg = 1;
    d.items = {stop(1, 1), list(3, 2, 5, 10, &bar, [this](int i) { return bool(rows[i - 1]); }),
               stop(1, 2)};
    return d;
  }
};

TEST_F(ListTest, BarMovesOverFilledRowsAndHandsKeysBack) {
  struct Case {
    const char* name;
    std::vector<bool> filled;
    int start;
    std::vector<Key> keys;
    int field;
    Key last;
    int bar;
  };
  // With `gaps` just rows 1 and 3 are filled, so Down from 1 must land on 3, and Down from 3 finds
  // nothing further and hands the key back.
  const std::vector<bool> all(5, true), gaps = {true, false, true, false, false};
  const Case cases[] = {
      {"Down twice, Enter", all, 1, {K_DOWN, K_DOWN, K_ENTER}, 2, K_ENTER, 3},
      {"Up on row 1 hands back", all, 1, {K_UP}, 2, K_UP, 1},
      {"Down on the last row hands back", all, 5, {K_DOWN}, 2, K_DOWN, 5},
      {"Tab on the last row hands back", all, 5, {K_TAB}, 2, K_TAB, 5},
      {"Right is Tab", all, 5, {K_RIGHT}, 2, K_RIGHT, 5},
      {"Shift-Tab on row 1 goes to the escape target", all, 1, {K_SHIFT_TAB}, 1, K_SHIFT_TAB, 1},
      {"Left is Shift-Tab", all, 1, {K_LEFT}, 1, K_LEFT, 1},
      {"Esc to the escape target", all, 3, {K_ESC}, 1, K_ESC, 3},
      {"Home and End", all, 3, {K_END, K_PGUP}, 2, K_PGUP, 5},
      {"empty rows passed over", gaps, 1, {K_DOWN, K_DEL}, 2, K_DEL, 3},
      {"off the end past empties", gaps, 3, {K_DOWN}, 2, K_DOWN, 3},
      {"End searches up from the last row", gaps, 1, {K_END, 'a'}, 2, 'a', 3},
      {"empty bar row: first filled", gaps, 2, {K_INS}, 2, K_INS, 1},
      {"other keys beep", all, 2, {K_F2, K_BACKSPACE}, 2, K_BACKSPACE, 2},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(t.name);
    rows = t.filled;
    bar = t.start;
    auto s = con.open(decl());
    s->selectField(2);
    // The terminal's count runs on through all the cases, so each one compares the difference from
    // its own start.
    const int beeps = term.beeps;
    for (Key k : t.keys) term.push(k);
    EXPECT_EQ(s->readField(), t.field);
    EXPECT_EQ(s->lastKey(), t.last);
    EXPECT_EQ(bar, t.bar);
    // F2 is the one key in the table that the list refuses; the Backspace after it ends the read
    // without a beep.
    EXPECT_EQ(term.beeps - beeps, t.keys[0] == K_F2 ? 1 : 0);
    EXPECT_EQ(term.pending(), 0u);
  }
}

TEST_F(ListTest, EmptyListReturnsAtOnceAndBarIsReversed) {
  // With no row to stand on, the read returns at once with K_NONE and needs no scripted key.
  rows.assign(5, false);
  auto s = con.open(decl());
  s->selectField(2);
  EXPECT_EQ(s->readField(), 2);
  EXPECT_EQ(s->lastKey(), K_NONE);

  rows.assign(5, true);
  bar = 2;
  // The list starts at screen row 3, so its second row is row 4, where the bar is about to stand.
  con.showText(4, 2, "entry two");
  s->selectField(2);
  term.push(K_ENTER);
  s->readField();
  EXPECT_EQ(term.text(4, 2, 9), "entry two") << "the bar changes colours only";
  EXPECT_EQ(term.cell(4, 2).fg, 1);
  // A background has room for 0 to 7, so foreground 14 becomes 14 - 8 = 6 when the colours change
  // places.
  EXPECT_EQ(term.cell(4, 2).bg, 6) << "14 on 1 reversed: background cut to 0-7";
  // The list is 10 columns wide from column 2, so column 11 is the last one under the bar.
  EXPECT_EQ(term.cell(4, 11).bg, 6);
  EXPECT_EQ(term.cell(4, 12).bg, 1) << "outside the bar's columns";
  EXPECT_EQ(term.cell(3, 2).fg, 14);
}

using MemoTest = ScreenTest;

TEST_F(MemoTest, EditingAtTheEdgesOfItsLines) {
  struct Case {
    const char* name;
    std::vector<Key> keys;
    std::string stored;
    Key last;
  };
  // 3 lines of 4.
  const Case cases[] = {
      {"typing runs on to the next line", {'a', 'b', 'c', 'd', 'e', K_TAB}, "abcde       ", K_TAB},
      {"Enter goes to the next line start",
       {'a', K_ENTER, 'b', K_ENTER, 'c', K_ENTER},
       "a   b   c   ",
       K_ENTER},
      {"Right at a line end wraps",
       {K_END, K_RIGHT, K_RIGHT, K_RIGHT, K_RIGHT, 'x', K_DOWN, K_DOWN},
       "    x       ",
       K_DOWN},
      {"Left at a line start goes up",
       {K_DOWN, K_LEFT, 'y', K_ENTER, K_ENTER},
       "   y        ",
       K_ENTER},
      {"Backspace at column 1 joins nothing",
       {K_DOWN, K_BACKSPACE, 'z', K_DOWN, K_DOWN},
       "    z       ",
       K_DOWN},
      {"last line full stays put",
       {K_DOWN, K_DOWN, 'a', 'b', 'c', 'd', 'e', K_ENTER},
       "        abce",
       K_ENTER},
      {"Tab completes the field from any line", {'a', K_TAB}, "a           ", K_TAB},
      {"Del closes up within the line",
       {'a', 'b', 'c', K_HOME, K_DEL, K_TAB},
       "bc          ",
       K_TAB},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(t.name);
    std::string v;
    std::string a = "x";
    ScreenDecl d;
    d.items = {entry(1, 1, Var::text(&a), Picture::text(1)), memo(2, 1, 3, 4, Var::text(&v))};
    auto s = con.open(d);
    s->selectField(2);
    for (Key k : t.keys) term.push(k);
    EXPECT_EQ(s->readField(), 2);
    EXPECT_EQ(s->lastKey(), t.last);
    EXPECT_EQ(v, t.stored);
    EXPECT_EQ(term.pending(), 0u);
  }
}

TEST_F(MemoTest, UpOnTheFirstLineMovesBackAndDisplayShowsLines) {
  std::string v = "one two three", a = "x";
  ScreenDecl d;
  d.items = {entry(1, 1, Var::text(&a), Picture::text(1)), memo(2, 1, 3, 4, Var::text(&v))};
  auto s = con.open(d);
  s->displayFields();
  EXPECT_EQ(at(2, 1, 4), "one ");
  EXPECT_EQ(at(3, 1, 4), "two ");
  EXPECT_EQ(at(4, 1, 4), "thre");
  s->selectField(2);
  // Down and the first Up stay inside the memo; the second Up is pressed on the first line and
  // moves back to field 1.
  term.push({K_DOWN, K_UP, K_UP, K_ENTER});
  EXPECT_EQ(s->readField(), 1);
  // The text has 13 characters and the memo holds 12. Storing on the way out would lose the final
  // "e", so an unchanged value shows that nothing was written.
  EXPECT_EQ(v, "one two three") << "leaving backwards stores nothing";
}

TEST(PauseTest, WaitsForOneKeyAndEscGoesBack) {
  Headless term;
  Console con(term);
  ScreenDecl d;
  d.items = {stop(1, 1), pause(2, 1, "Delete? Enter")};
  auto s = con.open(d);
  EXPECT_EQ(term.pending(), 0u);
  // The grid counts from 0, so [1][0] is row 2, column 1: the prompt is drawn when the screen
  // opens, before any read.
  EXPECT_EQ(con.grid()[1][0].ch, 'D');
  for (Key k : {Key('y'), Key(K_ENTER), Key(K_F5)}) {
    // Puts the read back on the pause for each key, so that one round does not depend on where the
    // previous one ended.
    s->selectField(2);
    term.push(k);
    EXPECT_EQ(s->readField(), 2);
    EXPECT_EQ(s->lastKey(), k);
  }
  s->selectField(2);
  term.push(K_ESC);
  EXPECT_EQ(s->readField(), 1);
  EXPECT_EQ(s->lastKey(), K_ESC);
}

}  // namespace
}  // namespace melvora::screen::test
