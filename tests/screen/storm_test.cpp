// Random keys at a screen with every kind of field: nothing crashes or hangs, and whatever
// is stored is a value its picture accepts.
#include <gtest/gtest.h>

#include <random>

#include "fixture.h"

namespace melvora::screen::test {
namespace {

// Opens one screen with many kinds of field and feeds it 20 rounds of 400 random keys, reading
// until the script runs dry. The variables live outside the rounds, so each round starts from what
// the last one stored. After a round the stored values are checked against what their fields can
// hold. The fixed seed makes a failing run repeatable with the same standard library.
TEST(KeyStorm, EveryFieldKindSurvivesRandomKeys) {
  Headless term;
  Console con(term);
  std::string code = "AB", title = "Title", memoText, time = "        ", choice;
  std::int64_t number = 5, counter = 12345;
  int bar = 2;
  // Places 2 and 5 are skipped because the mask puts its colons there. The same function is the
  // picture's check and the final test of the stored time.
  auto digitsOrBlanks = [](const std::string& t) {
    for (std::size_t i = 0; i < t.size(); ++i) {
      if (i == 2 || i == 5) continue;
      if (t[i] != ' ' && (t[i] < '0' || t[i] > '9')) return false;
    }
    return true;
  };
  Options imm;
  imm.immediate = true;
  imm.upper = true;
  Options ins;
  ins.mode = Options::Mode::Insert;
  ins.leftJustify = true;
  ScreenDecl d;
  d.row = 3, d.col = 5, d.rows = 18, d.cols = 70;
  d.items = {
      stop(1, 1), entry(2, 2, Var::text(&code), Picture::text(4), imm),
      entry(3, 2, Var::text(&title), Picture::text(20), ins),
      entry(4, 2, Var::number(&number), Picture::number(2), imm),
      entry(5, 2, Var::number(&counter), Picture::number(9, 1, true)),
      entry(6, 2, Var::text(&time), Picture::masked("##:##:##", digitsOrBlanks)),
      memo(7, 2, 3, 10, Var::text(&memoText)),
      menuField(11, 2, Var::text(&choice), {{11, 2, "One"}, {11, 8, "Two"}, {12, 2, "Three"}}),
      list(13, 2, 4, 20, &bar, [](int i) { return i != 3; }), pause(17, 2, "ok?"),
      // A field reaching past the window is cut to it.
      entry(18, 65, Var::text(&title), Picture::text(20))};
  // Field 6, the time, sends Esc to the stop in field 1, which returns at once.
  d.items[5].escTo = 1;
  std::mt19937 rng(20261222);
  const Key named[] = {K_BACKSPACE, K_ENTER,      K_ESC,  K_TAB, K_SHIFT_TAB, K_UP,   K_DOWN,
                       K_LEFT,      K_RIGHT,      K_HOME, K_END, K_PGUP,      K_PGDN, K_INS,
                       K_DEL,       K_CTRL_ENTER, K_F2,   K_F1,  1,           255,    '-',
                       '.',         ',',          '0',    '9',   'a'};
  for (int round = 0; round < 20; ++round) {
    auto s = con.open(d);
    s->displayFields();
    s->alertKey(K_CTRL_ENTER);
    for (int i = 0; i < 400; ++i) {
      std::uniform_int_distribution<int> pick(0, 2);
      if (pick(rng) == 0) {
        term.push(std::uniform_int_distribution<int>(1, 255)(rng));
      } else {
        // Two draws in three come from the list, so moves and edits are frequent. Adding K_HANGUP
        // to it would raise ProgramExit, which the loop below does not catch.
        term.push(named[std::uniform_int_distribution<std::size_t>(0, std::size(named) - 1)(rng)]);
      }
    }
    int reads = 0;
    try {
      for (;;) {
        const int f = s->readField();
        ASSERT_GE(f, 1);
        ASSERT_LE(f, s->fieldCount());
        if (s->lastKey() == K_CTRL_ENTER && reads % 3 == 0) s->selectAll();
        if (s->lastKey() == K_PGDN) s->updateFields();
        // Stops and Select all return without taking a key, so the 400 keys alone do not limit the
        // number of reads.
        ASSERT_LT(++reads, 100000) << "reads must take keys";
      }
    } catch (const Headless::ScriptExhausted&) {
    }
    EXPECT_GT(reads, 0);
    EXPECT_EQ(code.size(), 4u);
    // Two places hold at most 99, or a minus and one digit.
    EXPECT_GE(number, -9);
    EXPECT_LE(number, 99);
    EXPECT_LE(counter, 99999999);  // 9,999,999.9 is the widest that shows
    EXPECT_TRUE(time == "        " || (time.size() == 8 && time[2] == ':' && time[5] == ':'))
        << time;
    EXPECT_TRUE(digitsOrBlanks(time)) << time;
    // The memo stays empty until first stored, then fills its 3 rows of 10.
    EXPECT_EQ(memoText.empty() ? 30u : memoText.size(), 30u);
    EXPECT_GE(bar, 1);
    EXPECT_LE(bar, 4);
    EXPECT_NE(bar, 3) << "the bar never rests on an empty row";
  }
  // Closing every screen brings back the empty display.
  EXPECT_TRUE(con.grid() == Grid{});
}

}  // namespace
}  // namespace melvora::screen::test
