// The selection forms: the item code they fill in, their number, time and counter fields, and
// the two duplicate messages of a number the item already has.
#include <gtest/gtest.h>

#include "fixture.h"

using namespace melvora;
using namespace melvora::screen;
using melvora::formtest::FullDiskEnv;
using melvora::formtest::pad;
using melvora::formtest::Station;
using melvora::formtest::TempDir;

namespace {

// Screen positions of ASEL_UPD fields (its window's corner is at row 9, column 2).
int aRow(int r) {
  return 9 + r - 1;
}
int aCol(int c) {
  return 2 + c - 1;
}

class SelectionFormTest : public ::testing::Test {
 protected:
  TempDir dir;
  Station st{dir.path};
  data::Context& ctx = st.ctx;
  formtest::Keys& keys = st.keys;

  // The list calls the form for an add with the item's record in its buffer.
  void addFor(const std::string& item) {
    ctx.AUD.AUDIO_CODE.set(item);
    st.prepareAdd(ctx.AUD_SEL);
  }
};

TEST_F(SelectionFormTest, AddsTheSelectionUnderTheItemOfTheList) {
  addFor("A1");
  keys.type("12");  // two digits complete the number by themselves
  keys.type("First Song");
  keys.push(K_ENTER);
  keys.type("000325");  // six digits complete the length by themselves
  keys.type("live");
  keys.push(K_CTRL_ENTER);
  ASSERT_TRUE(st.run(forms::ASEL_UPD));
  EXPECT_EQ(ctx.ACTION, 0);
  ASSERT_TRUE(st.findAudioSel("A1", 12));
  EXPECT_EQ(ctx.SEA.TITLE.get(), pad("First Song", 60));
  EXPECT_EQ(ctx.SEA.LENGTH.num(), 3 * 6000 + 25 * 100 + 1);
  EXPECT_EQ(ctx.SEA.MEDIA_TYPE.get(), pad("", 8));
  EXPECT_EQ(ctx.SEA.COMMENT.get().substr(0, 4), "live");
}

TEST_F(SelectionFormTest, ATakenNumberGivesOneOfTwoMessages) {
  st.addAudioSel("A1", 5, "Taken");

  // Through the fields: the number is checked while the item code is still blank, so only
  // the write finds the clash.
  addFor("A1");
  keys.type("5");
  keys.push(K_ENTER);
  keys.type("Another");
  keys.push({K_ENTER, K_ENTER});
  for (Key k : formtest::leaveMemo(data::SEL_MEMO_LINES)) keys.push(k);
  EXPECT_FALSE(st.run(forms::ASEL_UPD));
  EXPECT_EQ(keys.at(aRow(15), aCol(25), 30), forms::centred("CREATES DUPLICATE KEY"));
  EXPECT_EQ(keys.seenRow, aRow(4)) << "back on the number";
  EXPECT_EQ(ctx.AUD_SEL.RECORDS(), 1);

  // With Ctrl-Enter, Select all passes the title (setting the item code) and comes back
  // through the number, whose check now sees the clash.
  addFor("A1");
  keys.type("5");
  keys.push(K_ENTER);
  keys.type("Another");
  keys.push(K_CTRL_ENTER);
  EXPECT_FALSE(st.run(forms::ASEL_UPD));
  EXPECT_EQ(keys.at(aRow(15), aCol(25), 30), forms::centred("CREATES DUPLICATE ENTRY"));
  EXPECT_EQ(keys.seenRow, aRow(4));
  EXPECT_EQ(ctx.AUD_SEL.RECORDS(), 1);
}

TEST_F(SelectionFormTest, TheSameNumberUnderAnotherItemIsAccepted) {
  st.addAudioSel("B1", 5, "Other item");
  addFor("A1");
  keys.type("5");
  keys.push(K_ENTER);
  keys.type("Mine");
  keys.push(K_CTRL_ENTER);
  ASSERT_TRUE(st.run(forms::ASEL_UPD));
  EXPECT_EQ(ctx.ACTION, 0);
  EXPECT_TRUE(st.findAudioSel("A1", 5));
  EXPECT_TRUE(st.findAudioSel("B1", 5));
}

TEST_F(SelectionFormTest, AChangeTakesTheCodeOfTheCallingItem) {
  st.addAudioSel("OLD", 3, "Moved");
  ASSERT_TRUE(st.findAudioSel("OLD", 3));
  ctx.ACTION = 2;
  ctx.AUD.AUDIO_CODE.set("NEW");
  keys.push({K_ENTER, K_CTRL_ENTER});
  ASSERT_TRUE(st.run(forms::ASEL_UPD));
  EXPECT_EQ(ctx.ACTION, 0);
  EXPECT_TRUE(st.findAudioSel("NEW", 3));
  EXPECT_FALSE(st.findAudioSel("OLD", 3));
}

TEST_F(SelectionFormTest, NumberShowsRightAlignedWithZeroAsASingleZero) {
  struct Case {
    int number;
    std::string shown;
  } cases[] = {{0, " 0"}, {7, " 7"}, {42, "42"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.number);
    st.addAudioSel("N1", c.number, "x");
    ASSERT_TRUE(st.findAudioSel("N1", c.number));
    ctx.ACTION = 2;
    EXPECT_FALSE(st.run(forms::ASEL_UPD));
    EXPECT_EQ(keys.at(aRow(4), aCol(13), 2), c.shown);
  }
}

TEST_F(SelectionFormTest, LengthTakesValidTimesOnly) {
  struct Case {
    std::string typed;
    std::int64_t stored;  // -1: refused with a beep, the old value stays
    std::string shown;    // once the field is left
  } cases[] = {
      {"012345", 1 * 360000 + 23 * 6000 + 45 * 100 + 1, " 1:23:45"},
      {"000000", 1, " 0:00:00"},
      {"235959", 23 * 360000 + 59 * 6000 + 59 * 100 + 1, "23:59:59"},
      {"250000", -1, ""},
      {"006100", -1, ""},
      {"000075", -1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    addFor("T1");
    keys.beeps = 0;
    keys.type("1");
    keys.push({K_ENTER, K_ENTER});
    keys.type(c.typed);  // six digits complete the field by themselves
    EXPECT_FALSE(st.run(forms::ASEL_UPD));
    if (c.stored < 0) {
      EXPECT_EQ(ctx.SEA.LENGTH.num(), 0);
      EXPECT_EQ(keys.beeps, 1);
      EXPECT_EQ(keys.seenRow, aRow(7)) << "kept in the field";
    } else {
      EXPECT_EQ(ctx.SEA.LENGTH.num(), c.stored);
      EXPECT_EQ(keys.beeps, 0);
      EXPECT_EQ(keys.seenRow, aRow(8)) << "on to the comment";
      EXPECT_EQ(keys.at(aRow(7), aCol(13), 8), c.shown);
    }
  }
}

// SEL_UPD's corner is at row 2, column 2: its counter start is at screen row 12, column 21,
// its time at row 15, column 13.
TEST_F(SelectionFormTest, VideoCounterAndTimeTakeWhatTheyCanShow) {
  struct Case {
    const char* what;
    int skip;  // fields passed after the number to reach the field
    std::string typed;
    int row, col, width;
    std::string shown;  // empty: the value is refused and the field kept
    int beeps;
  } cases[] = {
      {"counter", 4, "1234.5", 12, 21, 9, "  1,234.5", 0},
      {"counter, whole", 4, "7", 12, 21, 9, "      7.0", 0},
      {"counter, largest", 4, "99999.9", 12, 21, 9, " 99,999.9", 0},
      {"counter, two decimals", 4, "12.34", 12, 21, 9, "", 1},
      {"counter, a letter is not taken", 4, "1x", 12, 21, 9, "      1.0", 1},
      {"time", 6, "014500", 15, 13, 8, " 1:45:00", 0},
      {"time, 24 hours", 6, "240000", 15, 13, 8, "", 1},
      {"time, 60 seconds", 6, "000060", 15, 13, 8, "", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ctx.VID.VIDEO_CODE.set("V1");
    st.prepareAdd(ctx.VID_SEL);
    keys.beeps = 0;
    keys.type("1");
    keys.push(K_ENTER);
    for (int i = 0; i < c.skip; ++i) keys.push(K_ENTER);
    keys.type(c.typed);
    keys.push(K_ENTER);
    EXPECT_FALSE(st.run(forms::SEL_UPD));
    EXPECT_EQ(keys.beeps, c.beeps);
    if (c.shown.empty()) {
      EXPECT_EQ(keys.seenRow, c.row) << "kept in the field";
    } else {
      EXPECT_NE(keys.seenRow, c.row) << "on to the next field";
      EXPECT_EQ(keys.at(c.row, c.col, c.width), c.shown);
    }
  }
}

TEST_F(SelectionFormTest, VideoSelectionThroughEveryField) {
  ctx.VID.VIDEO_CODE.set("V1");
  st.prepareAdd(ctx.VID_SEL);
  keys.type("3");
  keys.push(K_ENTER);
  keys.type("The Movie");
  keys.push(K_ENTER);
  keys.type("A Director");
  keys.push(K_ENTER);
  keys.type("An Actor");
  keys.push(K_ENTER);
  keys.type("An Actress");
  keys.push(K_ENTER);
  keys.type("1234.5");
  keys.push(K_ENTER);
  keys.type("2000");
  keys.push(K_ENTER);
  keys.type("014500");
  keys.push(K_ENTER);
  keys.type("good");
  keys.push(K_CTRL_ENTER);
  ASSERT_TRUE(st.run(forms::SEL_UPD));
  EXPECT_EQ(ctx.ACTION, 0);
  ctx.VID_SEL.CLEAR();
  ctx.SEL.ITEM_CODE.set("V1");
  ctx.SEL.NUMBER.setNum(3);
  ctx.VID_SEL.GET(ctx.SEL.MAIN_KEY);
  ASSERT_EQ(ctx.store.ERRORCODE(), 0);
  EXPECT_EQ(ctx.SEL.TITLE.get(), pad("The Movie", 60));
  EXPECT_EQ(ctx.SEL.DIRECTOR.get(), pad("A Director", 40));
  EXPECT_EQ(ctx.SEL.ACTOR.get(), pad("An Actor", 40));
  EXPECT_EQ(ctx.SEL.ACTRESS.get(), pad("An Actress", 40));
  EXPECT_EQ(ctx.SEL.CNT_ST.num(), 12345);
  EXPECT_EQ(ctx.SEL.CNT_END.num(), 20000);
  EXPECT_EQ(ctx.SEL.TIME_LENG.get(), " 1:45:00");
  EXPECT_EQ(ctx.SEL.COMMENT.get().substr(0, 4), "good");
}

TEST_F(SelectionFormTest, CountersShowWithCommasAndOneDecimal) {
  struct Case {
    std::int64_t value;
    std::string shown;
  } cases[] = {{12345, "  1,234.5"}, {999999, " 99,999.9"}, {5, "      0.5"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    ctx.VID.VIDEO_CODE.set("C1");
    ctx.VID_SEL.CLEAR();
    ctx.SEL.ITEM_CODE.set("C1");
    ctx.SEL.NUMBER.setNum(1);
    ctx.SEL.CNT_ST.setNum(c.value);
    ctx.VID_SEL.ADD();
    ASSERT_EQ(ctx.store.ERRORCODE(), 0);
    ctx.ACTION = 2;
    EXPECT_FALSE(st.run(forms::SEL_UPD));
    // SEL_UPD's corner is at row 2, column 2.
    EXPECT_EQ(keys.at(2 + 11 - 1, 2 + 20 - 1, 9), c.shown);
    ctx.VID_SEL.DELETE();
  }
}

class SelectionFullDiskTest : public ::testing::Test {
 protected:
  TempDir dir;
  std::shared_ptr<FullDiskEnv> env = std::make_shared<FullDiskEnv>();
  Station st{dir.path, env};
};

TEST_F(SelectionFullDiskTest, StopBoxNamesTheSelectionFile) {
  struct Case {
    data::Procedure form;
    store::File* file;
    const char* what;
  } cases[] = {
      {forms::ASEL_UPD, &st.ctx.AUD_SEL, "Adding to AUD_SEL"},
      {forms::SEL_UPD, &st.ctx.VID_SEL, "Adding to VID_SEL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string box, expected;
    st.keys.onRead = [&](formtest::Keys& k) {
      if (!box.empty() || !k.seenText("Press Esc to quit program")) return;
      expected = "'" + forms::stopText(st.ctx.store.ERROR(), c.what) + "'";
      for (int r = 1; r <= 25; ++r)
        if (k.at(r, 1, 80).find("'Error: ") != std::string::npos) box = k.at(r, 1, 80);
    };
    st.prepareAdd(*c.file);
    st.keys.type("9");
    st.keys.push(K_ENTER);
    env->full = true;
    st.keys.push({K_CTRL_ENTER, K_ESC});
    EXPECT_THROW(st.run(c.form), ProgramExit);
    env->full = false;
    EXPECT_NE(box.find(expected), std::string::npos) << box << "\n" << expected;
  }
}

}  // namespace
