// Opening and closing stacked screens, drawing items, the console services, the dump.
#include <gtest/gtest.h>

#include "fixture.h"

namespace melvora::screen::test {
namespace {

using ConsoleTest = ScreenTest;

// Three nested blocks each hold a screen, and leaving a block closes its screen. Snapshots taken
// before the outer two open are compared whole once they are gone, so even one cell left behind
// fails the test.
TEST_F(ConsoleTest, ScreensDrawTheirItemsAndRestoreWhatTheyCoveredWhenStacked) {
  con.setColours(2, 0);
  con.showText(1, 1, std::string(80, '.'));
  con.showText(12, 1, std::string(80, '.'));
  const Grid before = con.grid();
  {
    ScreenDecl full;
    full.fg = 14, full.bg = 1;
    // Order counts here: the text comes after the frame and overwrites columns 3 to 9 of its top
    // line, so column 10 is line again. The fill covers rows 5 to 6 and columns 5 to 7, which
    // makes (6, 7) its far corner.
    full.items = {frame(1, 1, 25, 80), text(1, 3, " Title "), fill(5, 5, 2, 3, 0xB1, 8, 0)};
    auto a = con.open(full);
    EXPECT_EQ(cellAt(1, 1).ch, 0xDA);
    EXPECT_EQ(cellAt(1, 2).ch, 0xC4);
    EXPECT_EQ(at(1, 3, 7), " Title ") << "a text over a frame line makes its gap";
    EXPECT_EQ(cellAt(1, 10).ch, 0xC4);
    EXPECT_EQ(cellAt(1, 80).ch, 0xBF);
    EXPECT_EQ(cellAt(25, 1).ch, 0xC0);
    EXPECT_EQ(cellAt(25, 80).ch, 0xD9);
    EXPECT_EQ(cellAt(12, 1).ch, 0xB3);
    EXPECT_EQ(cellAt(12, 2).ch, ' ');
    EXPECT_EQ(cellAt(12, 2).bg, 1);
    EXPECT_EQ(cellAt(6, 7).ch, 0xB1);
    EXPECT_EQ(cellAt(6, 7).fg, 8);
    const Grid underWindow = con.grid();
    {
      ScreenDecl w;
      w.window = true;
      // Item positions count from the window's corner: text at (2, 2) lands on screen row 10 + 2 -
      // 1 = 11 and column 20 + 2 - 1 = 21.
      w.row = 10, w.col = 20, w.rows = 5, w.cols = 30, w.fg = 0, w.bg = 7;
      w.fillRows = 4, w.fillCols = 29;  // the last row and column keep what lies beneath
      w.items = {frame(1, 1, 4, 29), text(2, 2, "Window text")};
      auto b = con.open(w);
      EXPECT_EQ(at(11, 21, 11), "Window text");
      EXPECT_EQ(cellAt(10, 20).ch, 0xDA);
      EXPECT_EQ(cellAt(14, 20), underWindow[13][19]) << "outside the fill area";
      // Console services act in the window and stay inside it.
      con.showText(3, 25, "0123456789");
      // Window column 25 is screen column 44 and the window ends at column 49, so six of the ten
      // characters fit and column 50 keeps what it had.
      EXPECT_EQ(at(12, 44, 6), "012345");
      EXPECT_EQ(cellAt(12, 50), underWindow[11][49]);
      {
        ScreenDecl w2 = w;
        // The new position is in screen coordinates, not relative to the window beneath. The fill
        // reaches columns 25 to 53 of row 12 and so covers the "012345" that must come back when
        // this window closes.
        w2.row = 12, w2.col = 25, w2.items = {text(1, 1, "top")};
        auto c = con.open(w2);
        EXPECT_EQ(at(12, 25, 3), "top");
      }
      EXPECT_EQ(at(11, 21, 11), "Window text");
      EXPECT_EQ(at(12, 44, 6), "012345");
    }
    EXPECT_TRUE(con.grid() == underWindow);
  }
  EXPECT_TRUE(con.grid() == before);
}

TEST_F(ConsoleTest, BlankScrollAndColours) {
  ScreenDecl w;
  w.row = 5, w.col = 10, w.rows = 4, w.cols = 6, w.fg = 7, w.bg = 1;
  auto s = con.open(w);
  for (int r = 1; r <= 4; ++r) con.showText(r, 1, std::string(6, static_cast<char>('0' + r)));
  con.scrollArea(1, 1, 4, 6, 1);
  EXPECT_EQ(at(5, 10, 6), "222222");
  EXPECT_EQ(at(7, 10, 6), "444444");
  EXPECT_EQ(at(8, 10, 6), "      ");
  // A negative count moves the text down. The rows hold 2, 3, 4 and blank by now, so two steps
  // leave blank, blank, 2, 3.
  con.scrollArea(1, 1, 4, 6, -2);
  EXPECT_EQ(at(5, 10, 6), "      ");
  EXPECT_EQ(at(7, 10, 6), "222222");
  con.scrollArea(1, 1, 4, 6, 9);  // more than the area: all blank
  EXPECT_EQ(at(5, 10, 6), "      ");
  EXPECT_EQ(at(7, 10, 6), "      ");

  con.setColours(12, 4);
  con.showText(1, 1, "ab");
  EXPECT_EQ(cellAt(5, 10).fg, 12);
  EXPECT_EQ(cellAt(5, 10).bg, 4);
  con.blankArea(1, 1, 1, 9);  // cut to the window
  EXPECT_EQ(at(5, 10, 2), "  ");
  // Nine columns were asked for but the window ends at screen column 15, so column 16 still has
  // the background of the bare screen.
  EXPECT_EQ(cellAt(5, 16).bg, 0);
  con.screenColours();
  con.blankScreen();
  EXPECT_EQ(cellAt(8, 15).bg, 1);
  EXPECT_EQ(cellAt(5, 10).fg, 7);
  // Positions outside the screen are dropped, never written elsewhere.
  con.showText(0, -5, "xxxxxxxxxx");
  // Window cell (4, 6) is the last one, screen (8, 15), so the "y" fits and the "z" is dropped.
  con.showText(4, 6, "yz");
  EXPECT_EQ(at(8, 15, 1), "y");
  EXPECT_EQ(cellAt(8, 16).ch, ' ');
}

TEST_F(ConsoleTest, CursorAndPresentAndDump) {
  ScreenDecl w;
  w.row = 3, w.col = 4, w.rows = 2, w.cols = 3, w.fg = 10, w.bg = 2;
  auto s = con.open(w);
  con.cursor(2, 3);
  con.refresh();
  EXPECT_TRUE(term.cursorVisible);
  EXPECT_EQ(term.cursorRow, 4);
  EXPECT_EQ(term.cursorCol, 6);
  con.cursorHide();
  con.showText(1, 1, "abc");
  EXPECT_EQ(term.text(3, 4, 3), "   ") << "not presented yet";
  term.push('k');
  con.waitForKey();
  EXPECT_FALSE(term.cursorVisible);
  EXPECT_EQ(term.text(3, 4, 3), "abc");
  const std::string dump = term.dump();
  std::vector<std::string> lines;
  // Splits at newlines and counts a line only when its newline is found, so the size check below
  // also requires the last line to be ended.
  for (std::size_t at = 0, nl; (nl = dump.find('\n', at)) != std::string::npos; at = nl + 1)
    lines.push_back(dump.substr(at, nl - at));
  ASSERT_EQ(lines.size(), 50u);
  EXPECT_EQ(lines[2], "   abc" + std::string(74, ' '));
  // After 25 lines of text come 25 of colours, two hex digits a cell with the foreground first: 7
  // on 0 gives "70", 10 on 2 gives "A2".
  EXPECT_EQ(lines[25 + 2].substr(0, 12), "707070A2A2A2");
  EXPECT_EQ(lines[25 + 2].size(), 160u);
}

TEST_F(ConsoleTest, FieldPositionsAndDisplayById) {
  std::string msg = "hello", e = "x";
  ScreenDecl d;
  d.items = {display("MESSAGE", 2, 3, Var::text(&msg), Picture::text(8)),
             entry(3, 4, Var::text(&e), Picture::text(6)), memo(5, 2, 4, 20, Var::text(&e)),
             stop(1, 1)};
  auto s = con.open(d);
  EXPECT_EQ(s->fieldCount(), 3) << "display fields are not fields";
  const FieldPosition p1 = s->fieldPosition(1), p2 = s->fieldPosition(2);
  EXPECT_EQ((std::array{p1.row, p1.col, p1.rows, p1.cols}), (std::array{3, 4, 1, 6}));
  EXPECT_EQ((std::array{p2.row, p2.col, p2.rows, p2.cols}), (std::array{5, 2, 4, 20}));
  // Opening the screen leaves the display field blank although its variable already holds "hello";
  // the value appears with the display call.
  EXPECT_EQ(at(2, 3, 8), "        ");
  s->display("MESSAGE");
  EXPECT_EQ(at(2, 3, 8), "hello   ");
  EXPECT_EQ(at(3, 4, 1), " ") << "display(id) shows only that field";
}

TEST_F(ConsoleTest, ProgramStopBoxShowsTheTextAndRestoresOnEnter) {
  ScreenDecl d;
  d.items = {text(10, 10, "underneath")};
  auto s = con.open(d);
  const Grid before = con.grid();
  term.push({'x', K_ENTER});
  con.programStop("ERROR: disk full");
  EXPECT_TRUE(con.grid() == before);
  EXPECT_EQ(term.beeps, 1) << "other keys are refused";
  // What the user saw while the box was up.
  bool text = false, prompt = false;
  // The console's grid is already restored, but the terminal still holds the last grid presented
  // to it, which is the one with the box.
  for (int r = 1; r <= ROWS; ++r) {
    text |= term.row(r).find("'ERROR: disk full'") != std::string::npos;
    prompt |= term.row(r).find("Press Esc to quit program, Enter to continue") != std::string::npos;
  }
  EXPECT_TRUE(text);
  EXPECT_TRUE(prompt);

  for (Key k : {Key(K_ESC), Key(K_CTRL_ESC)}) {
    term.push(k);
    EXPECT_THROW(con.programStop("again"), ProgramExit);
  }
  term.push(K_CTRL_ENTER);
  con.programStop(std::string(300, 'L') + "\x01\xff");  // cut to fit, never wraps
  // This also covers the two boxes left by ProgramExit: had either stayed in the grid, the
  // comparison would fail.
  EXPECT_TRUE(con.grid() == before);
}

}  // namespace
}  // namespace melvora::screen::test
