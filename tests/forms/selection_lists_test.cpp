// The selection lists of one item, on scripted keys with a recording selection form.
#include <gmock/gmock.h>

#include "forms/forms.h"
#include "lookup/table_fixture.h"

namespace melvora::testing {
namespace {

using namespace screen;
using ::testing::ElementsAre;

// The audio window: screen row 7, column 4; the list from its row 4, numbers at its column 6.
constexpr int LIST_ROW = 10, NUMBER_COL = 9, TITLE_COL = 13;

class SelectionListTest : public TableTest {
 protected:
  void SetUp() override {
    TableTest::SetUp();
    ctx->proc.ASEL_UPD = recorder(ctx->SEA.TITLE);
    ctx->proc.SEL_UPD = recorder(ctx->SEL.TITLE);
  }
  // Selections of many other items on both sides of B1 in the key.
  void crowd() {
    for (int i = 1; i <= 40; ++i) {
      addSelection(ctx->SEA, "A" + std::to_string(i), 1, "before");
      addSelection(ctx->SEA, "C" + std::to_string(i), 1, "after");
    }
    addSelection(ctx->SEA, "b1", 4, "other case");  // same block of the key, another item
  }
  void item(const std::string& code) {
    ctx->AUD.FILE->CLEAR();
    ctx->AUD.AUDIO_CODE.set(code);
  }
  std::vector<std::string> numbers(std::size_t call, int rows = 4) const {
    return columnOf(calls.at(call).screen, LIST_ROW, NUMBER_COL, 2, rows);
  }
};

TEST_F(SelectionListTest, OnlyTheItemsSelectionsInNumberOrder) {
  crowd();
  addSelection(ctx->SEA, "B1", 10, "Ten");
  addSelection(ctx->SEA, "B1", 2, "Two");
  addSelection(ctx->SEA, "B1", 1, "One");
  item("B1");
  ctx->ACTION = 2;
  const std::vector<std::pair<std::vector<Key>, std::string>> cases = {
      {{}, "One"},
      {{K_DOWN, K_DOWN}, "Ten"},
      {{K_DOWN, K_DOWN, K_DOWN}, "One"},  // past the last: nothing more, back to row 1
      {{K_UP}, "One"},
      {{K_PGDN}, "One"},
      {{K_PGUP}, "One"},
      {{K_CTRL_PGDN}, "Ten"},
      {{K_CTRL_PGDN, K_CTRL_PGUP}, "One"},
  };
  for (const auto& [script, marked] : cases) {
    SCOPED_TRACE(marked + " after " + std::to_string(script.size()) + " keys");
    calls.clear();
    for (Key k : script) keys.push(k);
    keys.push({K_ENTER, K_ESC});
    ASSERT_TRUE(run(forms::ASEL_TBL, {}));
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].action, 2);
    EXPECT_EQ(calls[0].value, marked);
    EXPECT_THAT(numbers(0), ElementsAre(" 1", " 2", "10", ""));
    EXPECT_EQ(trimmed(calls[0].screen[LIST_ROW].substr(TITLE_COL - 1, 60)), "Two");
    EXPECT_EQ(ctx->ACTION, 2);  // the item form's action code comes back
  }
}

TEST_F(SelectionListTest, ThirteenRowsAPage) {
  crowd();
  for (int n = 1; n <= 15; ++n) addSelection(ctx->SEA, "B5", n, "No " + std::to_string(n));
  item("B5");
  keys.push({K_ENTER, K_CTRL_PGDN, K_ENTER, K_ESC});
  ASSERT_TRUE(run(forms::ASEL_TBL, {}));
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(numbers(0, 14).front(), " 1");
  EXPECT_EQ(numbers(0, 14)[12], "13");
  EXPECT_EQ(calls[0].screen[LIST_ROW + 12].substr(3, 1), "\xC0");  // the box below row 13
  EXPECT_EQ(numbers(1, 13).front(), " 3");
  EXPECT_EQ(calls[1].value, "No 15");
}

TEST_F(SelectionListTest, NumericLocator) {
  crowd();
  for (int n : {3, 5, 12, 40}) addSelection(ctx->SEA, "B1", n, "No " + std::to_string(n));
  item("B1");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"5", "No 5"},     // that number
      {"4", "No 5"},     // the next after it
      {"12", "No 12"},   //
      {"1", "No 3"},     //
      {"99", "No 40"},   // beyond the item's last: its last
      {"1x2", "No 12"},  // not a digit: dropped
      {"123", "No 12"},  // two digits at most
  };
  for (const auto& [typed, marked] : cases) {
    SCOPED_TRACE(typed);
    calls.clear();
    keys.type(typed);
    keys.push({K_ENTER, K_ESC});
    ASSERT_TRUE(run(forms::ASEL_TBL, {}));
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].value, marked);
  }
  // Shown right-aligned with a leading blank, at the window's column 47.
  EXPECT_FALSE(run(forms::ASEL_TBL, {'7'}));
  EXPECT_EQ(keys.text(8, 50, 2), " 7");
  EXPECT_EQ(keys.cell(8, 50).fg, 15);
  EXPECT_EQ(keys.cell(8, 50).bg, 0);
}

TEST_F(SelectionListTest, AddChangeAndDeleteThroughTheForm) {
  crowd();
  addSelection(ctx->SEA, "B1", 1, "One");
  addSelection(ctx->SEA, "B1", 3, "Three");
  item("B1");
  ctx->proc.ASEL_UPD = recorder(ctx->SEA.TITLE, [](data::Context& c, int call) {
    auto& S = c.SEA;
    if (call == 1) {  // add: the item code is blank until the form fills it in
      EXPECT_EQ(trimmed(S.ITEM_CODE.get()), "");
      S.ITEM_CODE.set(c.AUD.AUDIO_CODE.get());
      S.NUMBER.setNum(2);
      S.TITLE.set("Two");
      S.FILE->ADD();
      c.ACTION = 0;
    } else if (call == 3) {
      EXPECT_EQ(c.ACTION, 3);
      S.FILE->DELETE();
      c.ACTION = 0;
    }
  });
  keys.push({K_INS, K_ENTER, K_DEL, K_ENTER, K_ESC});
  ASSERT_TRUE(run(forms::ASEL_TBL, {}));
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0].action, 1);
  EXPECT_EQ(calls[1].value, "Two");  // the bar on the new selection
  EXPECT_THAT(numbers(1), ElementsAre(" 1", " 2", " 3", ""));
  EXPECT_EQ(calls[3].value, "Three");
  EXPECT_THAT(numbers(3), ElementsAre(" 1", " 3", "", ""));
}

TEST_F(SelectionListTest, ItemWithoutSelectionsOpensTheAddFormAtOnce) {
  crowd();
  item("B1");
  ctx->ACTION = 1;
  ASSERT_TRUE(run(forms::ASEL_TBL, {}));  // no key read: left when nothing was added
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].action, 1);
  EXPECT_EQ(ctx->ACTION, 1);

  // After an item's code has changed, its old selections are not its own any more.
  addSelection(ctx->SEA, "B2", 1, "Old code");
  item("B3");
  calls.clear();
  ASSERT_TRUE(run(forms::ASEL_TBL, {}));
  EXPECT_EQ(calls.size(), 1u);
}

TEST_F(SelectionListTest, AudioWindow) {
  addSelection(ctx->SEA, "B1", 1, "One");
  item("B1");
  ScreenDecl under;
  under.items = {fill(1, 1, 25, 80, 'x', 7, 1)};
  auto form = con->open(under);
  EXPECT_FALSE(run(forms::ASEL_TBL, {}));
  // Window at row 7, column 4: 75 wide with the shadow.
  EXPECT_EQ(keys.text(7, 4, 1), "\xDA");
  EXPECT_EQ(keys.text(7, 77, 1), "\xBF");
  EXPECT_EQ(keys.text(23, 4, 1), "\xC0");
  EXPECT_EQ(keys.text(8, 31, 18), "Selection number :");
  EXPECT_EQ(keys.text(LIST_ROW, NUMBER_COL, 2), " 1");
  EXPECT_EQ(trimmed(keys.text(LIST_ROW, TITLE_COL, 60)), "One");
  EXPECT_EQ(keys.cell(LIST_ROW, 8), (Cell{' ', 7, 0}));  // the bar from column 5
  EXPECT_EQ(keys.cell(LIST_ROW, 73).bg, 0);              // to column 70
  EXPECT_EQ(keys.cell(LIST_ROW, 74).bg, 7);
  EXPECT_EQ(keys.cell(7, 78), (Cell{'x', 7, 1}));
  for (int r = 8; r <= 23; ++r) EXPECT_EQ(keys.cell(r, 78), (Cell{0xDF, 0, 0})) << r;
  EXPECT_EQ(keys.cell(24, 6), (Cell{0xDF, 0, 0}));
  EXPECT_EQ(keys.cell(24, 78), (Cell{0xDF, 0, 0}));
  EXPECT_EQ(keys.cell(24, 5), (Cell{'x', 7, 1}));
  EXPECT_EQ(keys.cell(24, 79), (Cell{'x', 7, 1}));
  EXPECT_EQ(keys.text(25, 1, 3), "xxx");
}

TEST_F(SelectionListTest, VideoList) {
  addSelection(ctx->SEL, "V1", 2, "Second");
  addSelection(ctx->SEL, "V0", 1, "Other item");
  addSelection(ctx->SEL, "V1", 1, "First");
  ctx->VID.FILE->CLEAR();
  ctx->VID.VIDEO_CODE.set("V1");
  keys.push({K_DOWN, K_ENTER, K_ESC});
  ASSERT_TRUE(run(forms::SEL_TBL, {}));
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].value, "Second");
  EXPECT_THAT(numbers(0, 3), ElementsAre(" 1", " 2", ""));
  // 74 wide: the box ends in column 73 of the window, the prompt and locator one further left.
  EXPECT_EQ(calls[0].screen[6].substr(75, 1), "\xBF");
  EXPECT_EQ(calls[0].screen[7].substr(29, 18), "Selection number :");
}

}  // namespace
}  // namespace melvora::testing
