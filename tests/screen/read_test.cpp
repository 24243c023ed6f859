// The field-reading loop: order, Esc targets, stops, Select all, alerted keys, help keys.
#include <gtest/gtest.h>

#include "fixture.h"

namespace melvora::screen::test {
namespace {

// Checks how readField() chooses a field, takes keys for it and decides when to return. The
// fixture owns three strings that threeEntries() binds to entry fields; a test queues keys, reads,
// and compares the returned field number with lastKey(). selectField() and selectAll() change what
// the next read does, and alertKey() must be called before the read that is to stop on that key.
// The last tests go below fields, to the console's own key functions.
struct ReadTest : ScreenTest {
  std::string a = "aaa", b = "bbb", c = "ccc";
  // The title is an item but not a field, so in this declaration d.items[n] is field n and
  // fieldCount() is 3 for four items. The fields point into the fixture's strings.
  ScreenDecl threeEntries() {
    ScreenDecl d;
    d.items = {text(1, 1, "Title"), entry(2, 1, Var::text(&a), Picture::text(3)),
               entry(3, 1, Var::text(&b), Picture::text(3)),
               entry(4, 1, Var::text(&c), Picture::text(3))};
    return d;
  }
};

TEST_F(ReadTest, FieldsAreReadInOrderAndWrapToTheFirst) {
  auto s = con.open(threeEntries());
  EXPECT_EQ(s->fieldCount(), 3);
  s->displayFields();
  term.push({K_ENTER, K_TAB, K_DOWN, K_ENTER});
  EXPECT_EQ(s->readField(), 1);
  EXPECT_EQ(s->lastKey(), K_ENTER);
  EXPECT_EQ(s->nextField(), 2);
  EXPECT_EQ(s->readField(), 2);
  EXPECT_EQ(s->lastKey(), K_TAB);
  EXPECT_EQ(s->readField(), 3);
  EXPECT_EQ(s->lastKey(), K_DOWN);
  EXPECT_EQ(s->nextField(), 1);
  EXPECT_EQ(s->readField(), 1);
  EXPECT_EQ(s->currentField(), 1);
}

TEST_F(ReadTest, EscAndBackKeysMoveBackWithoutReturning) {
  struct Case {
    const char* name;
    // An escTo of 0 means the previous field, and any other value used here names the field to go
    // to: from field 3, Esc with 1 skips field 2.
    int start, escTo;
    std::initializer_list<Key> keys;
    int field;
    Key last;
  };
  const Case cases[] = {
      {"Esc to previous, then Enter", 3, 0, {K_ESC, K_ENTER}, 2, K_ENTER},
      {"Esc twice then Enter", 3, 0, {K_ESC, K_ESC, K_ENTER}, 1, K_ENTER},
      {"Esc in field 1 returns", 1, 0, {K_ESC}, 1, K_ESC},
      {"Up moves back", 2, 0, {K_UP, K_TAB}, 1, K_TAB},
      {"Shift-Tab moves back", 3, 0, {K_SHIFT_TAB, K_ENTER}, 2, K_ENTER},
      {"Up in field 1 returns", 1, 0, {K_UP}, 1, K_UP},
      {"escape target", 3, 1, {K_ESC, K_ENTER}, 1, K_ENTER},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(t.name);
    ScreenDecl d = threeEntries();
    d.items[3].escTo = t.escTo;
    auto s = con.open(d);
    s->selectField(t.start);
    term.push(t.keys);
    // One read covers all the moves: from field 3, Esc, Esc and Enter return 1. Only a back key
    // with nowhere to go, in field 1, is itself returned.
    EXPECT_EQ(s->readField(), t.field);
    EXPECT_EQ(s->lastKey(), t.last);
    EXPECT_EQ(term.pending(), 0u);
  }
}

TEST_F(ReadTest, StopReturnsAtOnceWithTheKeyThatReachedIt) {
  ScreenDecl d;
  d.items = {stop(1, 1), entry(2, 1, Var::text(&a), Picture::text(3)),
             entry(3, 1, Var::text(&b), Picture::text(3))};
  // A stop counts as a field, so items[2] is field 3 here, and its Esc jumps past field 2 straight
  // to the stop.
  d.items[2].escTo = 1;
  auto s = con.open(d);
  s->selectField(3);
  term.push({K_ESC});
  EXPECT_EQ(s->readField(), 1);
  EXPECT_EQ(s->lastKey(), K_ESC);
  s->selectField(2);
  term.push({K_UP});
  EXPECT_EQ(s->readField(), 1);
  EXPECT_EQ(s->lastKey(), K_UP);
  // Read directly, a stop takes no key and keeps the last one.
  s->selectField(1);
  EXPECT_EQ(s->readField(), 1);
  EXPECT_EQ(s->lastKey(), K_UP);
  EXPECT_EQ(term.pending(), 0u);
}

TEST_F(ReadTest, SelectAllCompletesEachFieldUntilAStop) {
  ScreenDecl d = threeEntries();
  d.items.push_back(stop(5, 1));
  auto s = con.open(d);
  s->displayFields();
  s->selectField(2);
  // What the user typed into field 2 before Select all goes into the variable.
  term.type("XY");
  term.push(K_CTRL_ENTER);
  s->alertKey(K_CTRL_ENTER);
  EXPECT_EQ(s->readField(), 2);
  EXPECT_EQ(s->lastKey(), K_CTRL_ENTER);
  EXPECT_EQ(b, "bbb") << "an alerted key does not complete the field";
  s->selectField(2);
  // This comes after selectField(), because selecting the field just read would end Select all.
  // The text typed earlier is still in the cells, so the next read stores XYb without taking a
  // key.
  s->selectAll();
  EXPECT_TRUE(s->selectingAll());
  EXPECT_EQ(s->readField(), 2);
  EXPECT_EQ(s->lastKey(), K_NONE);
  EXPECT_EQ(b, "XYb");
  EXPECT_EQ(s->readField(), 3);
  EXPECT_EQ(s->lastKey(), K_NONE);
  EXPECT_EQ(s->readField(), 4);
  EXPECT_EQ(s->lastKey(), K_NONE);
  // Reaching the stop ends Select all; without one, the reads would have no such end here.
  EXPECT_FALSE(s->selectingAll());
  EXPECT_EQ(term.pending(), 0u);
}

TEST_F(ReadTest, SelectAllEndsWhenTheSameFieldIsSelectedAgain) {
  auto s = con.open(threeEntries());
  s->selectAll();
  EXPECT_EQ(s->readField(), 1);
  s->selectField(1);
  EXPECT_FALSE(s->selectingAll());
  term.push(K_ENTER);
  EXPECT_EQ(s->readField(), 1);
  EXPECT_EQ(s->lastKey(), K_ENTER);
}

TEST_F(ReadTest, SelectAllStopsAtAnInvalidValueForTheUserToMend) {
  std::int64_t n = 0;
  ScreenDecl d;
  d.items = {entry(1, 1, Var::number(&n), Picture::number(3))};
  auto s = con.open(d);
  term.type("1x");
  s->alertKey(K_F2);
  term.push(K_F2);
  s->readField();
  EXPECT_EQ(term.beeps, 1) << "a letter is refused as it is typed";
  // The alerted F2 leaves the cells as typed: the 1 is neither stored nor moved to the right.
  EXPECT_EQ(at(1, 1, 3), "1  ");
  EXPECT_EQ(n, 0);
  // A bad text in the cells (written there by the procedure), then Select all.
  con.showText(1, 1, "9a9");
  s->selectAll();
  // Refused with a beep; the cursor waits on the bad place, so Del mends it.
  term.push({K_DEL, K_ENTER});
  EXPECT_EQ(s->readField(), 1);
  EXPECT_FALSE(s->selectingAll());
  EXPECT_EQ(s->lastKey(), K_ENTER);
  // Counted from the start of the test: one beep for the x, one for 9a9 when Select all tried to
  // complete it.
  EXPECT_EQ(term.beeps, 2);
  EXPECT_EQ(n, 99);
}

TEST_F(ReadTest, AlertedKeyEndsEveryKindOfRead) {
  std::string m = "One";
  int bar = 1;
  ScreenDecl d;
  d.items = {entry(1, 1, Var::text(&a), Picture::text(3)), memo(2, 1, 2, 5, Var::text(&b)),
             pause(4, 1, "Press a key"),
             menuField(5, 1, Var::text(&m), {{5, 1, "One"}, {5, 6, "Two"}}),
             list(6, 1, 3, 10, &bar, nullptr)};
  auto s = con.open(d);
  for (int f = 1; f <= 5; ++f) {
    s->clearAlerts();
    s->alertKey(K_F5);
    s->selectField(f);
    term.push(K_F5);
    EXPECT_EQ(s->readField(), f);
    EXPECT_EQ(s->lastKey(), K_F5);
  }
  EXPECT_EQ(term.beeps, 0);
  // The variable already holds One, but leaving by an alerted key is not a choice.
  EXPECT_EQ(s->menuChoice(), 0);
}

TEST_F(ReadTest, HelpKeyWithNoTopicIsAnOrdinaryKey) {
  auto s = con.open(threeEntries());
  // F1 is refused with a beep and the same read goes on, so the Enter behind it completes field 1.
  term.push({K_F1, K_ENTER});
  EXPECT_EQ(s->readField(), 1);
  EXPECT_EQ(term.beeps, 1) << "F1 means nothing to an entry field";
  s->alertKey(K_F1);
  term.push(K_SHIFT_F1);
  s->alertKey(K_SHIFT_F1);
  EXPECT_EQ(s->readField(), 2);
  EXPECT_EQ(s->lastKey(), K_SHIFT_F1);
}

TEST_F(ReadTest, ScriptRunningOutThrowsRatherThanHangs) {
  auto s = con.open(threeEntries());
  // The key storm test relies on this exception to end its reading loop.
  EXPECT_THROW(s->readField(), Headless::ScriptExhausted);
}

TEST_F(ReadTest, WaitingKeyDoesNotTakeTheKey) {
  // Peeking at an empty queue gives K_NONE, whereas a read on one throws.
  EXPECT_EQ(con.waitingKey(), K_NONE);
  term.push({'x', K_ENTER});
  EXPECT_EQ(con.waitingKey(), 'x');
  EXPECT_EQ(con.waitingKey(), 'x');
  EXPECT_EQ(con.waitForKey(), 'x');
  EXPECT_EQ(con.lastKey(), 'x');
  EXPECT_EQ(con.waitingKey(), K_ENTER);
}

TEST_F(ReadTest, ResizeIsNeverSeenAndHangupEndsTheProgram) {
  term.push({K_RESIZE, 'q'});
  EXPECT_EQ(con.waitingKey(), 'q');
  EXPECT_EQ(con.waitForKey(), 'q');
  // A resize is skipped by peeking and waiting alike, but a hangup comes out of waitForKey() as an
  // exception.
  term.push({K_RESIZE, 'z', K_HANGUP});
  EXPECT_EQ(con.waitForKey(), 'z');
  EXPECT_THROW(con.waitForKey(), ProgramExit);
}

}  // namespace
}  // namespace melvora::screen::test
