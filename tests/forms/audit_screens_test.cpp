// Every cell of the selection list windows and of the all-selections views.
#include <fstream>

#include "forms/forms.h"
#include "lookup/help_source.h"
#include "lookup/screen_table.h"
#include "lookup/table_fixture.h"

namespace melvora::testing {
namespace {

using namespace screen;

std::string line(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += '\xC4';
  return s;
}

class ListScreensTest : public TableTest {
 protected:
  // A title and a code as wide as their fields, so that a column cut short or running on shows.
  static inline const std::string WIDE = "Two" + std::string(56, 't') + "Z", CODE = "A7CDEFGZ";
  void SetUp() override {
    TableTest::SetUp();
    ctx->proc.ASEL_UPD = recorder(ctx->SEA.TITLE);
    ctx->proc.SEL_UPD = recorder(ctx->SEL.TITLE);
  }
};

struct ListCase {
  const char* name;
  void (*list)(data::Context&);
  int width;  // of the window, shadow included
};

TEST_F(ListScreensTest, SelectionListWindowsCellByCell) {
  addSelection(ctx->SEA, "A1", 1, "Other item");
  addSelection(ctx->SEA, "B1", 2, WIDE);
  addSelection(ctx->SEA, "B1", 10, "Ten");
  addSelection(ctx->SEL, "B1", 2, WIDE);
  addSelection(ctx->SEL, "B1", 10, "Ten");
  ctx->AUD.AUDIO_CODE.set("B1");
  ctx->VID.VIDEO_CODE.set("B1");
  for (const ListCase& l :
       {ListCase{"ASEL_TBL", forms::ASEL_TBL, 75}, ListCase{"SEL_TBL", forms::SEL_TBL, 74}}) {
    SCOPED_TRACE(l.name);
    // The window's top left corner is on screen row 7, column 4.
    ExpectedScreen e;
    auto put = [&](int r, int c, const std::string& s, int fg, int bg) {
      e.put(r + 6, c + 3, s, fg, bg);
    };
    e.box(7, 4, 17, l.width - 1, 0, 7);
    put(2, l.width - 47, "Selection number :", 0, 7);
    put(2, l.width - 28, "  ", 15, 0);
    put(4, 5, std::string(66, ' '), 7, 0);  // the bar, columns 5 to 70
    put(4, 6, " 2", 7, 0);
    put(4, 10, WIDE, 7, 0);
    put(5, 6, "10", 0, 7);
    put(5, 10, "Ten", 0, 7);
    // The shadow; row 1 of its column and the first two cells of row 18 keep the beneath.
    for (int r = 2; r <= 17; ++r) put(r, l.width, "\xDF", 0, 0);
    put(18, 3, std::string(static_cast<std::size_t>(l.width - 2), '\xDF'), 0, 0);

    paintBeneath(*con);
    ctx->ACTION = 2;
    EXPECT_FALSE(run(l.list, {}));
    EXPECT_EQ(e.differences(keys.shown), "");

    // A typed digit shows right-aligned in the locator.
    put(2, l.width - 28, " 1", 15, 0);
    EXPECT_FALSE(run(l.list, {'1'}));
    EXPECT_EQ(e.differences(keys.shown), "");
  }
}

struct ViewCase {
  const char* name;
  void (*view)(data::Context&);
  std::string title, bottom;  // row 25, all 80 columns
  int titleCol, barTo;
};

TEST_F(ListScreensTest, ViewsCellByCell) {
  addSelection(ctx->SEA, "B1", 2, "Two");
  addSelection(ctx->SEA, CODE, 3, WIDE);
  addSelection(ctx->SEL, "B1", 2, "Two");
  addSelection(ctx->SEL, CODE, 3, WIDE);
  const std::vector<ViewCase> views = {
      {"A_VW_SEL", forms::A_VW_SEL, "View Audio Selections",
       "\xC0" + line(62) + " Records :   2 \xC4\xD9", 17, 77},
      {"V_VW_SEL", forms::V_VW_SEL, "View Video Selections",
       "\xC0" + line(61) + " Records:    2 " + line(2) + "\xD9", 16, 76},
  };
  for (const ViewCase& v : views) {
    SCOPED_TRACE(v.name);
    ASSERT_EQ(v.bottom.size(), 80u);
    ExpectedScreen e;
    e.box(1, 1, 25, 80, 0, 7);
    e.put(1, 30, " " + v.title + " ", 0, 7);
    e.put(25, 1, v.bottom, 0, 7);
    e.put(3, 5, std::string(static_cast<std::size_t>(v.barTo - 4), ' '), 7, 0);
    e.put(3, 6, CODE, 7, 0).put(3, v.titleCol, WIDE, 7, 0);
    e.put(4, 6, "B1", 0, 7).put(4, v.titleCol, "Two", 0, 7);

    paintBeneath(*con);
    EXPECT_FALSE(run(v.view, {}));
    EXPECT_EQ(e.differences(keys.shown), "");
    EXPECT_FALSE(keys.cursorVisible);  // no locator to type into

    // The bar moved down: the first row back in the list's colours, the second reversed.
    e.put(3, 5, std::string(static_cast<std::size_t>(v.barTo - 4), ' '), 0, 7);
    e.put(3, 6, CODE, 0, 7).put(3, v.titleCol, WIDE, 0, 7);
    e.put(4, 5, std::string(static_cast<std::size_t>(v.barTo - 4), ' '), 7, 0);
    e.put(4, 6, "B1", 7, 0).put(4, v.titleCol, "Two", 7, 0);
    EXPECT_FALSE(run(v.view, {K_DOWN}));
    EXPECT_EQ(e.differences(keys.shown), "");
  }
}

// F1 in a list or a view shows the topic of its screen.
TEST_F(ListScreensTest, F1ShowsEachScreensTopic) {
  addSelection(ctx->SEA, "B1", 1, "One");
  addSelection(ctx->SEL, "B1", 1, "One");
  ctx->AUD.AUDIO_CODE.set("B1");
  ctx->VID.VIDEO_CODE.set("B1");
  con->helpFile(std::string(MELVORA_SOURCE_DIR) + "/help/lookup.hlp");
  const std::pair<void (*)(data::Context&), const char*> cases[] = {
      {forms::ASEL_TBL, "SEL_TBL"},
      {forms::SEL_TBL, "SEL_TBL"},
      {forms::A_VW_SEL, "A_VW_SEL"},
      {forms::V_VW_SEL, "V_VW_SEL"},
  };
  for (const auto& [proc, topic] : cases) {
    SCOPED_TRACE(topic);
    const std::string text = helpFirstLine("lookup.hlp", topic);
    ASSERT_FALSE(text.empty());
    ctx->ACTION = 2;
    EXPECT_FALSE(run(proc, {K_F1}));
    EXPECT_NE(keys.dump().find(text.substr(0, 40)), std::string::npos) << keys.dump();
  }
}

}  // namespace
}  // namespace melvora::testing
