// Entry field pictures and options: what is shown, what typing does, what is stored.
#include <gtest/gtest.h>

#include "fixture.h"

namespace melvora::screen::test {
namespace {

using PictureTest = ScreenTest;

// Runs entry fields end to end: a ScreenDecl ties local variables to pictures, displayFields()
// copies the variables into the cells, and readField() edits those cells with keys queued on the
// scripted terminal. A value goes back to its variable only when its picture accepts it, so the
// tests compare variables, cells and beeps. Keys must be queued before the read, and the variables
// must outlive the open screen.
TEST_F(PictureTest, NumbersShowRightAlignedWithLeadingZerosBlank) {
  struct Case {
    // The value is a whole number in units of the last decimal: 125 with two decimals shows as
    // 1.25, and 5 as 0.05.
    std::int64_t value;
    int width, decimals;
    bool commas;
    const char* shown;
  };
  // The last place before the point keeps its zero, as in 0.0. A value too wide becomes asterisks
  // rather than losing digits: 123 in two places gives **. INT64_MIN has no positive counterpart
  // in its own type.
  const Case cases[] = {
      {0, 2, 0, false, " 0"},
      {7, 2, 0, false, " 7"},
      {42, 2, 0, false, "42"},
      {0, 4, 1, false, " 0.0"},
      {125, 6, 2, false, "  1.25"},
      {5, 5, 2, false, " 0.05"},
      {1234567, 9, 0, true, "1,234,567"},
      {999, 9, 0, true, "      999"},
      {-1500, 7, 0, true, " -1,500"},
      {123, 2, 0, false, "**"},
      {INT64_MIN, 4, 0, false, "****"},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(t.value);
    std::int64_t v = t.value;
    ScreenDecl d;
    d.items = {display("n", 1, 1, Var::number(&v), Picture::number(t.width, t.decimals, t.commas))};
    auto s = con.open(d);
    s->displayFields();
    EXPECT_EQ(at(1, 1, t.width), t.shown);
  }
}

TEST_F(PictureTest, TypingIntoPicturesStoresOnlyValidValues) {
  // typed: the keys (Enter added); stored: the variable afterwards; beeps expected.
  struct Case {
    const char* name;
    Picture pic;
    // The first key typed replaces a shown number, so 12 over 5 gives 12, while text is overtyped
    // place by place: XY over abcde gives XYcde.
    std::string start;  // text variables; numbers start at 5
    std::string typed;
    std::string stored;
    int beeps;
    bool refused = false;  // Enter refused: the user leaves with Esc
  };
  auto time = Picture::masked("##:##:##", [](const std::string& t) {
    // hours up to 23, minutes and seconds up to 59, blank tens as 0
    auto num = [&](int i) {
      // The pairs start at 0, 3 and 6 because the colons take 2 and 5. A blank counts as 0, so
      // hours alone, such as 10, pass.
      return (t[i] == ' ' ? 0 : t[i] - '0') * 10 + (t[i + 1] == ' ' ? 0 : t[i + 1] - '0');
    };
    return t == "        " || (num(0) < 24 && num(3) < 60 && num(6) < 60);
  });
  // A counter kept in tenths up to 99,999.9, shown in nine places; a number without a sign.
  Picture counter = Picture::number(9, 1, true);
  // The limit is in tenths, like the value: 99999.9 becomes 999999 and passes, while 100000
  // becomes 1000000 and is refused although 100,000.0 would fit the nine places.
  counter.max = 999999;
  Picture unsignedNumber = Picture::number(2);
  unsignedNumber.negative = false;
  const Case cases[] = {
      {"number retyped", Picture::number(3), "", "12", "12", 0},
      {"largest the variable holds", counter, "", "99999.9", "999999", 0},
      {"beyond what the variable holds", counter, "", "100000", "5", 1, true},
      {"below what the variable holds", counter, "", "-100000", "5", 1, true},
      {"within it, negative", counter, "", "-12.5", "-125", 0},
      {"minus refused as it is typed", unsignedNumber, "", "-7", "7", 1},
      {"letter refused in number", Picture::number(3), "", "1a2", "12", 1},
      {"comma refused", Picture::number(6, 0, true), "", "1,2", "12", 1},
      {"decimals", Picture::number(6, 2), "", "3.5", "350", 0},
      {"negative", Picture::number(4), "", "-12", "-12", 0},
      {"time", time, "", "010203", "01:02:03", 0},
      {"letter refused in time", time, "", "1x0", "10:  :  ", 1},
      {"25 hours refused", time, "", "25", "", 1, true},
      {"text", Picture::text(5), "", "Hi", "Hi   ", 0},
      {"text overtyped", Picture::text(5), "abcde", "XY", "XYcde", 0},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(t.name);
    std::string sv = t.start;
    std::int64_t nv = 5;
    Var v = t.pic.kind == Picture::Kind::Number ? Var::number(&nv) : Var::text(&sv);
    ScreenDecl d;
    d.items = {entry(1, 1, v, t.pic)};
    auto s = con.open(d);
    s->displayFields();
    // The terminal serves every case, so its beep count keeps growing and each case measures the
    // difference.
    const int before = term.beeps;
    term.type(t.typed);
    term.push(K_ENTER);
    // A refused Enter leaves the read waiting, so another key must end it; Esc does so without
    // storing.
    if (t.refused) term.push(K_ESC);
    s->readField();
    EXPECT_EQ(s->lastKey(), t.refused ? K_ESC : K_ENTER);
    EXPECT_EQ(term.beeps - before, t.beeps);
    if (t.pic.kind == Picture::Kind::Number) {
      EXPECT_EQ(std::to_string(nv), t.stored);
    } else {
      EXPECT_EQ(sv, t.stored);
    }
    EXPECT_EQ(term.pending(), 0u);
  }
}

// The refused Enter does not end the read: one readField() call takes both Enters, the Home and
// the 1 that turns 25:00:00 into 15:00:00.
TEST_F(PictureTest, InvalidValueKeepsTheFieldInEditingAtTheFault) {
  std::string t = "        ";
  auto pic =
      Picture::masked("##:##:##", [](const std::string& s) { return s[0] != '2' || s[1] < '4'; });
  ScreenDecl d;
  d.items = {entry(1, 1, Var::text(&t), pic)};
  auto s = con.open(d);
  s->displayFields();
  term.type("250000");
  term.push(K_ENTER);  // 25 hours: refused
  term.push(K_HOME);
  term.type("1");
  term.push(K_ENTER);
  EXPECT_EQ(s->readField(), 1);
  EXPECT_EQ(term.beeps, 1);
  EXPECT_EQ(t, "15:00:00");
  EXPECT_EQ(at(1, 1, 8), "15:00:00");
}

TEST_F(PictureTest, NumberTooWideForItsFieldIsRefused) {
  std::int64_t n = 1;
  ScreenDecl d;
  d.items = {entry(1, 1, Var::number(&n), Picture::number(5, 0, true))};
  auto s = con.open(d);
  s->displayFields();
  term.type("12345");  // shown as "12,345": six places
  term.push(K_ENTER);
  // The five digits fit while typed without a comma, but Enter counts it. Del on the last place
  // then leaves 1234, which fits as 1,234.
  term.push({K_END, K_DEL, K_ENTER});
  s->readField();
  EXPECT_EQ(term.beeps, 1);
  EXPECT_EQ(n, 1234);
  EXPECT_EQ(at(1, 1, 5), "1,234");
}

TEST_F(PictureTest, OptionsUpperLeftJustifyImmediateAndInsert) {
  std::string v = "  ab";
  Options o;
  o.upper = true;
  o.leftJustify = true;
  ScreenDecl d;
  d.items = {entry(1, 1, Var::text(&v), Picture::text(5), o)};
  auto s = con.open(d);
  s->displayFields();
  // End goes to the place after the b, so c completes abc behind two blanks; finishing the field
  // shifts it left, raises it to ABC and pads it to five places.
  term.push({K_END});
  term.type("c");
  term.push(K_ENTER);
  s->readField();
  EXPECT_EQ(v, "ABC  ");
  EXPECT_EQ(at(1, 1, 5), "ABC  ");

  std::string code = "    ";
  Options imm;
  imm.immediate = true;
  imm.mode = Options::Mode::Insert;
  ScreenDecl d2;
  d2.items = {entry(1, 1, Var::text(&code), Picture::text(3), imm),
              entry(2, 1, Var::text(&v), Picture::text(4))};
  auto s2 = con.open(d2);
  s2->displayFields();
  term.type("xyz");
  EXPECT_EQ(s2->readField(), 1) << "completes by itself after the last place";
  EXPECT_EQ(s2->lastKey(), 'z');
  EXPECT_EQ(code, "xyz");
  // Insert mode: a full field refuses more, keeping what it holds.
  term.beeps = 0;
  s2->selectField(1);
  term.push(K_HOME);
  term.type("q");
  term.push(K_ENTER);
  s2->readField();
  EXPECT_EQ(code, "xyz");
  EXPECT_EQ(term.beeps, 1);
}

TEST_F(PictureTest, EditingKeysInsideATextField) {
  struct Case {
    const char* name;
    std::string start;
    std::vector<Key> keys;
    std::string stored;
  };
  // In the Ins case the second Ins turns inserting off again. The setting outlives the field, and
  // if left on, the next case's X would be refused by a full field.
  const Case cases[] = {
      {"Right then overtype", "abcd", {K_RIGHT, 'X'}, "aXcd"},
      {"End appends", "ab  ", {K_END, 'c'}, "abc "},
      {"Backspace closes up", "abcd", {K_RIGHT, K_RIGHT, K_BACKSPACE}, "acd "},
      {"Del closes up", "abcd", {K_DEL}, "bcd "},
      {"Ins inserts", "ab  ", {K_INS, 'X', K_INS}, "Xab "},
      {"Left stops at the start", "abcd", {K_LEFT, 'X'}, "Xbcd"},
      {"Backspace at the start beeps", "abcd", {K_BACKSPACE}, "abcd"},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(t.name);
    std::string v = t.start;
    ScreenDecl d;
    d.items = {entry(1, 1, Var::text(&v), Picture::text(4))};
    auto s = con.open(d);
    s->displayFields();
    for (Key k : t.keys) term.push(k);
    term.push(K_ENTER);
    s->readField();
    EXPECT_EQ(v, t.stored);
  }
}

TEST_F(PictureTest, InsertSettingOfTheFieldGivesBackTheUsersOwn) {
  std::string a = "ab  ", b = "cd  ";
  Options over;
  over.mode = Options::Mode::Overwrite;
  ScreenDecl d;
  d.items = {entry(1, 1, Var::text(&a), Picture::text(4)),
             entry(2, 1, Var::text(&b), Picture::text(4), over)};
  auto s = con.open(d);
  s->displayFields();
  term.push({K_INS, 'X', K_ENTER});  // the user turns insert on
  term.push({'Y', K_ENTER});         // overwrite field
  // Z goes in before the X, giving ZXab; had field 2's overwrite setting stuck, Z would replace
  // the X and leave Zab.
  term.push({'Z', K_ENTER});         // back in field 1: insert again
  s->readField();
  s->readField();
  s->readField();
  EXPECT_EQ(a, "ZXab");
  EXPECT_EQ(b, "Yd  ");
}

TEST_F(PictureTest, FieldBeingEditedIsWhiteOnBlackThenItsOwnColours) {
  std::string v = "ab";
  ScreenDecl d;
  d.fg = 14, d.bg = 1;
  d.items = {entry(1, 1, Var::text(&v), Picture::text(2))};
  auto s = con.open(d);
  term.push(K_ENTER);
  s->readField();
  // After the read the terminal still has the editing colours, while cellAt() already gives the
  // screen's own 14 on 1.
  EXPECT_EQ(term.cell(1, 1).fg, 15);
  EXPECT_EQ(term.cell(1, 1).bg, 0);
  EXPECT_EQ(cellAt(1, 1).fg, 14);
  EXPECT_EQ(cellAt(1, 1).bg, 1);
}

TEST_F(PictureTest, UpdateAndEraseFields) {
  std::string a = "abc";
  std::int64_t n = 12;
  ScreenDecl d;
  d.items = {entry(1, 1, Var::text(&a), Picture::text(3)),
             entry(2, 1, Var::number(&n), Picture::number(3))};
  auto s = con.open(d);
  EXPECT_EQ(at(1, 1, 3), "   ") << "fields start blank";
  s->displayFields();
  EXPECT_EQ(at(2, 1, 3), " 12");
  // This changes the cells only. updateFields() below carries them to the variables, judging each
  // field by itself, so xyz is stored although 7x is not.
  con.showText(1, 1, "xyz");
  con.showText(2, 1, " 7x");
  s->updateFields();
  EXPECT_EQ(a, "xyz");
  EXPECT_EQ(n, 12) << "an invalid value is not stored";
  // Erasing clears the variable as well as the cells, here for field 1 alone; without arguments it
  // reaches field 2 too and sets its number to 0.
  s->eraseFields(1, 1);
  EXPECT_EQ(a, "   ");
  EXPECT_EQ(at(1, 1, 3), "   ");
  EXPECT_EQ(at(2, 1, 3), " 7x");
  s->eraseFields();
  EXPECT_EQ(n, 0);
}

}  // namespace
}  // namespace melvora::screen::test

namespace melvora::screen::test {
namespace {

TEST(HandBuiltItems, OddSizesAndPicturesAreSafe) {
  Headless term;
  Console con(term);
  std::int64_t n = 7;
  std::string t = "x";
  Picture wide = Picture::number(30);
  wide.decimals = 40;  // built by hand, beyond what the arithmetic holds
  Item flat;
  flat.type = Item::Type::Memo;
  flat.rows = 0, flat.cols = 0;
  flat.var = Var::text(&t);
  ScreenDecl d;
  d.rows = 0, d.cols = 500;  // cut to the display
  d.items = {entry(1, 1, Var::number(&n), wide), flat, frame(1, 1, -3, -3),
             fill(2, 2, -1, -1, 'x', 1, 1)};
  auto s = con.open(d);
  s->displayFields();
  std::string shown;
  // The 40 decimals are cut to nine, so 7 shows as 0.000000007: eleven characters, right-aligned
  // in 30 places, which are grid columns 19 to 29 counted from 0.
  for (int c = 19; c < 30; ++c) shown += static_cast<char>(con.grid()[0][c].ch);
  EXPECT_EQ(shown, "0.000000007");
  term.type("1.5");
  term.push(K_ENTER);
  EXPECT_EQ(s->readField(), 1);
  EXPECT_EQ(n, 1500000000) << "as many decimals as a number can carry";
  EXPECT_EQ(s->readField(), 2);
  EXPECT_EQ(s->lastKey(), K_NONE) << "a text field with no cells has nothing to read";
  EXPECT_EQ(t, "x");
}

}  // namespace
}  // namespace melvora::screen::test
