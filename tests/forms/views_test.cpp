// The all-selections views: every selection in main-key order, and nothing changes.
#include <gmock/gmock.h>

#include "forms/forms.h"
#include "lookup/table_fixture.h"

namespace melvora::testing {
namespace {

using namespace screen;
using ::testing::ElementsAre;

class ViewsTest : public TableTest {
 protected:
  // Every record of a file, in record-number order, as raw buffers.
  std::vector<store::File::Buffer> contents(store::File& f) {
    // SET without a key and the NEXT calls move the file's position and overwrite its record
    // buffer, so take this copy only before or after a view runs.
    std::vector<store::File::Buffer> all;
    f.SET();
    for (f.NEXT(); ctx->store.ERRORCODE() == 0; f.NEXT()) all.push_back(f.buffer());
    return all;
  }
};

TEST_F(ViewsTest, EverySelectionInMainKeyOrder) {
  addSelection(ctx->SEA, "B1", 2, "B one two");
  addSelection(ctx->SEA, "A7", 3, "A seven three");
  addSelection(ctx->SEA, "B1", 1, "B one one");
  addSelection(ctx->SEA, "", 0, "");  // all key fields blank: counted, not listed
  addSelection(ctx->SEA, "GONE", 1, "Item deleted long ago");
  EXPECT_FALSE(run(forms::A_VW_SEL, {}));
  EXPECT_THAT(columnOf(shownRows(), 3, 6, 8, 5), ElementsAre("A7", "B1", "B1", "GONE", ""));
  // The code column reads B1 twice, so only the titles prove that number 1 comes before number 2,
  // although 2 was added first.
  EXPECT_THAT(columnOf(shownRows(), 3, 17, 60, 4),
              ElementsAre("A seven three", "B one one", "B one two", "Item deleted long ago"));
  EXPECT_EQ(keys.text(25, 63, 18), "\xC4 Records :   5 \xC4\xD9");
  EXPECT_EQ(keys.text(1, 29, 25), "\xC4 View Audio Selections \xC4");
  EXPECT_EQ(keys.cell(3, 5), (Cell{' ', 7, 0}));  // the bar, columns 5 to 77
  EXPECT_EQ(keys.cell(3, 77).bg, 0);
  EXPECT_EQ(keys.cell(3, 78).bg, 7);
  EXPECT_EQ(keys.cell(4, 5).bg, 7);
}

TEST_F(ViewsTest, KeysThatWouldChangeChangeNothing) {
  bool called = false;
  ctx->proc.ASEL_UPD = [&](data::Context&) { called = true; };
  // Adding 100 keeps every code at three digits, I101 to I130, so text order is also number order.
  for (int i = 1; i <= 30; ++i) addSelection(ctx->SEA, "I" + std::to_string(100 + i), 1, "T");
  // Whole buffers are compared later, so an added or deleted record shows as well as an altered
  // field.
  const auto before = contents(ctx->AUD_SEL);
  ctx->ACTION = 0;
  keys.push({K_DOWN, K_INS, K_DEL, K_ENTER, K_CTRL_ENTER, 'x', K_BACKSPACE, '5', K_ESC});
  ASSERT_TRUE(run(forms::A_VW_SEL, {}));
  EXPECT_EQ(ctx->ACTION, 0);
  EXPECT_FALSE(called);
  EXPECT_EQ(contents(ctx->AUD_SEL), before);

  // The same keys leave the screen as it was.
  keys.push({K_DOWN, K_PGDN});
  // Without Esc the script runs out, run returns false and the last screen stays in keys for the
  // dump.
  EXPECT_FALSE(run(forms::A_VW_SEL, {}));
  const std::string plain = keys.dump();
  // The moves come first, so a key that sent the bar or page back to the start would show in the
  // dump.
  keys.push({K_DOWN, K_PGDN, K_INS, K_DEL, K_ENTER, 'x', K_BACKSPACE});
  EXPECT_FALSE(run(forms::A_VW_SEL, {}));
  EXPECT_EQ(keys.dump(), plain);
}

TEST_F(ViewsTest, PagingOverTwentyTwoRows) {
  for (int i = 1; i <= 30; ++i) addSelection(ctx->SEL, "I" + std::to_string(100 + i), 1, "T");
  EXPECT_FALSE(run(forms::V_VW_SEL, {K_PGDN}));
  // Rows 3 to 24 hold 22 of the 30 records, so PgDn can advance only 8: I109 on top, I130 at the
  // bottom.
  EXPECT_EQ(trimmed(keys.text(3, 6, 8)), "I109");
  EXPECT_EQ(trimmed(keys.text(24, 6, 8)), "I130");
  EXPECT_EQ(trimmed(keys.text(3, 16, 60)), "T");
  EXPECT_EQ(keys.text(25, 61, 20), "\xC4\xC4 Records:   30 \xC4\xC4\xD9");
  EXPECT_EQ(keys.text(1, 29, 25), "\xC4 View Video Selections \xC4");
  EXPECT_EQ(keys.cell(3, 76).bg, 0);  // the bar to column 76
  EXPECT_EQ(keys.cell(3, 77).bg, 7);
}

TEST_F(ViewsTest, EmptyFileEndsAtOnce) {
  addSelection(ctx->SEA, "", 0, "");  // held by no key
  ctx->ACTION = 0;
  // The script is empty, so a true result means the view returned without asking for a key.
  ASSERT_TRUE(run(forms::A_VW_SEL, {}));
  EXPECT_EQ(ctx->ACTION, 0);
  // The video file holds no record at all, unlike the audio file with its one unlisted record.
  ASSERT_TRUE(run(forms::V_VW_SEL, {}));
}

}  // namespace
}  // namespace melvora::testing
