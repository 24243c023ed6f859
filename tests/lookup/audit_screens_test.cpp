// Every cell of the nine lookup screens, as the user first sees them and after typing into
// the locator.
#include "lookup/lookup.h"
#include "lookup/screen_table.h"
#include "lookup/table_fixture.h"

namespace melvora::testing {
namespace {

using namespace screen;

const std::string HLINE = "\xC4";
std::string line(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += HLINE;
  return s;
}

struct ShownText {
  int col;
  std::string text;
};

struct ItemScreen {
  const char* name;
  void (*table)(data::Context&);
  std::string title, prompt;
  int promptCol, locatorCol, width;
  std::vector<ShownText> firstRow;  // the one record's columns, under the bar
};

class LookupScreensTest : public TableTest {
 protected:
  // Values as wide as their fields, so that a column cut short or running on shows.
  static inline const std::string CODE = "K1234567", ARTIST = "Art" + std::string(26, 'a') + "Z",
                                  TITLE = "Tit" + std::string(31, 't') + "Z", MEDIA = "MD34567Z",
                                  NAME = "Media name" + std::string(19, 'n') + "Z";
  void SetUp() override {
    TableTest::SetUp();
    for (store::File* f : {ctx->AUD.FILE, ctx->VID.FILE}) {
      f->CLEAR();
      f->setText(0, CODE);
      f->setText(1, ARTIST);
      f->setText(2, TITLE);
      f->setText(3, MEDIA);
      f->ADD();
      ASSERT_EQ(ctx->store.ERRORCODE(), 0) << ctx->store.ERROR();
    }
    ctx->MED.FILE->CLEAR();
    ctx->MED.MEDIA_CODE.set(MEDIA);
    ctx->MED.MEDIA_NAME.set(NAME);
    ctx->MED.FILE->ADD();
  }
};

TEST_F(LookupScreensTest, ItemTablesCellByCell) {
  const std::string C = CODE, A = ARTIST, T = TITLE, M = MEDIA;
  const std::vector<ItemScreen> screens = {
      {"A_C_LKP",
       lookup::A_C_LKP,
       "Audio Library",
       "Select by code -",
       29,
       46,
       8,
       {{4, C}, {13, A}, {44, T}}},
      {"A_T_LKP",
       lookup::A_T_LKP,
       "Audio Library",
       "Select by title -",
       15,
       33,
       35,
       {{4, T}, {40, A}, {71, C}}},
      {"A_A_LKP",
       lookup::A_A_LKP,
       "Audio Library",
       "Select by artist -",
       17,
       36,
       30,
       {{4, A}, {35, T}, {71, C}}},
      {"A_M_LKP",
       lookup::A_M_LKP,
       "Audio Library",
       "Select by media type -",
       26,
       49,
       8,
       {{4, M}, {13, A}, {44, T}}},
      {"V_C_LKP",
       lookup::V_C_LKP,
       "Video Library",
       "Select by code -",
       29,
       46,
       8,
       {{4, C}, {13, A}, {44, T}}},
      {"V_T_LKP",
       lookup::V_T_LKP,
       "Video Library",
       "Select by title -",
       15,
       33,
       35,
       {{4, T}, {40, A}, {71, C}}},
      {"V_A_LKP",
       lookup::V_A_LKP,
       "Video Library",
       "Select by artist -",
       17,
       36,
       30,
       {{4, A}, {35, T}, {71, C}}},
      {"V_M_LKP",
       lookup::V_M_LKP,
       "Video Library",
       "Select by media -",
       28,
       46,
       8,
       {{4, M}, {13, A}, {44, T}}},
  };
  for (const ItemScreen& s : screens) {
    SCOPED_TRACE(s.name);
    ExpectedScreen e;
    e.box(1, 1, 25, 80, 0, 3);
    e.put(1, 34, std::string(15, ' '), 0, 3).put(1, 35, s.title, 0, 3);
    e.put(3, s.promptCol, s.prompt, 0, 3);
    e.put(3, s.locatorCol, std::string(static_cast<std::size_t>(s.width), ' '), 15, 0);
    e.put(4, 1, "\xC3" + line(78) + "\xB4", 0, 3);
    e.put(25, 65, std::string(15, ' '), 0, 3).put(25, 66, "Records:", 0, 3);
    e.put(25, 75, "   1", 0, 3);
    e.put(5, 3, std::string(77, ' '), 3, 0);
    for (const ShownText& t : s.firstRow) e.put(5, t.col, t.text, 3, 0);

    paintBeneath(*con);
    ctx->ACTION = 0;
    EXPECT_FALSE(run(s.table, {}));
    EXPECT_EQ(e.differences(keys.shown), "");
    // The list has the focus and the cursor waits on the locator's first column.
    EXPECT_TRUE(keys.cursorVisible);
    EXPECT_EQ(keys.cursorRow, 3);
    EXPECT_EQ(keys.cursorCol, s.locatorCol);

    // Typed text shows in the locator, the cursor after it; the page is positioned on it.
    e.put(3, s.locatorCol, "z", 15, 0);
    EXPECT_FALSE(run(s.table, {'z'}));
    EXPECT_EQ(e.differences(keys.shown), "");
    EXPECT_EQ(keys.cursorCol, s.locatorCol + 1);
  }
}

TEST_F(LookupScreensTest, MediaWindowCellByCell) {
  // The window's cells, at screen row 3, column 19.
  auto w = [](int r, int c) { return std::pair<int, int>{r + 2, c + 18}; };
  ExpectedScreen e;
  auto put = [&](int r, int c, const std::string& s, int fg, int bg) {
    const auto [sr, sc] = w(r, c);
    e.put(sr, sc, s, fg, bg);
  };
  e.box(3, 19, 17, 43, 0, 3);
  put(1, 12, std::string(22, ' '), 0, 3);
  put(1, 13, "Media Type Selection", 0, 3);
  put(3, 10, "Select by code -", 0, 3);
  put(3, 27, std::string(8, ' '), 15, 0);
  put(4, 1, "\xC3" + line(41) + "\xB4", 0, 3);
  put(5, 2, std::string(41, ' '), 3, 0);
  put(5, 3, MEDIA, 3, 0);
  put(5, 12, NAME, 3, 0);
  put(17, 29, std::string(14, ' '), 0, 3);
  put(17, 29, "Records:", 0, 3);
  put(17, 38, "   1", 0, 3);
  // The shadow; cell 44 of row 1 and cells 1 and 2 of row 18 keep what lies beneath.
  for (int r = 2; r <= 18; ++r) put(r, 44, "\xDF", 0, 0);
  put(18, 3, std::string(42, '\xDF'), 0, 0);

  paintBeneath(*con);
  ctx->MED.MEDIA_CODE.set(MEDIA);
  ctx->MED.FILE->GET(ctx->MED.MEDIA_KEY);
  ctx->ACTION = 4;
  EXPECT_FALSE(run(lookup::MEDIA_LKP, {}));
  EXPECT_EQ(e.differences(keys.shown), "");
  EXPECT_EQ(keys.cursorRow, 5);
  EXPECT_EQ(keys.cursorCol, 45);
}

// Three records whose orders differ by every key: each table lists them in its own key's
// order, and its locator finds by that key, telling capitals apart only in the code tables.
TEST_F(LookupScreensTest, EachTableFollowsItsOwnKey) {
  for (store::File* f : {ctx->AUD.FILE, ctx->VID.FILE}) {
    f->SET();
    f->NEXT();
    f->DELETE();
    for (const auto& r : std::vector<std::vector<std::string>>{{"b2", "Zed", "Mid", "LP"},
                                                               {"B1", "alpha", "zulu", "cd"},
                                                               {"a3", "Mike", "Alpha", "MC"}}) {
      f->CLEAR();
      for (int i = 0; i < 4; ++i) f->setText(i, r[static_cast<std::size_t>(i)]);
      f->ADD();
      ASSERT_EQ(ctx->store.ERRORCODE(), 0) << ctx->store.ERROR();
    }
  }
  for (const char* m : {"lp", "Cd"}) {
    ctx->MED.FILE->CLEAR();
    ctx->MED.MEDIA_CODE.set(m);
    ctx->MED.FILE->ADD();
  }
  struct Case {
    const char* name;
    void (*table)(data::Context&);
    int row, col, width;  // of the first list row's key column
    std::vector<std::string> order;
    char typed;
    std::string found;
  };
  const std::vector<Case> cases = {
      {"A_C_LKP", lookup::A_C_LKP, 5, 4, 8, {"B1", "a3", "b2"}, 'b', "b2"},
      {"A_T_LKP", lookup::A_T_LKP, 5, 4, 35, {"Alpha", "Mid", "zulu"}, 'm', "Mid"},
      {"A_A_LKP", lookup::A_A_LKP, 5, 4, 30, {"alpha", "Mike", "Zed"}, 'm', "Mike"},
      {"A_M_LKP", lookup::A_M_LKP, 5, 4, 8, {"cd", "LP", "MC"}, 'l', "LP"},
      {"V_C_LKP", lookup::V_C_LKP, 5, 4, 8, {"B1", "a3", "b2"}, 'b', "b2"},
      {"V_T_LKP", lookup::V_T_LKP, 5, 4, 35, {"Alpha", "Mid", "zulu"}, 'm', "Mid"},
      {"V_A_LKP", lookup::V_A_LKP, 5, 4, 30, {"alpha", "Mike", "Zed"}, 'm', "Mike"},
      {"V_M_LKP", lookup::V_M_LKP, 5, 4, 8, {"cd", "LP", "MC"}, 'l', "LP"},
      {"MEDIA_LKP", lookup::MEDIA_LKP, 7, 21, 8, {"Cd", "lp", MEDIA}, 'L', "lp"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ctx->ACTION = 0;
    EXPECT_FALSE(run(c.table, {c.typed}));
    std::vector<std::string> listed;
    std::string barred;
    for (int r = c.row; r < c.row + 3; ++r) {
      listed.push_back(trimmed(keys.text(r, c.col, c.width)));
      if (keys.cell(r, c.col).bg == 0) barred = listed.back();
    }
    EXPECT_EQ(listed, c.order);
    EXPECT_EQ(barred, c.found);
  }
}

// An empty file: the add form opens over the table, whose count shows 0 in its last column.
TEST_F(LookupScreensTest, EmptyFileCountsZeroUnderTheAddForm) {
  for (store::File* f : {ctx->AUD.FILE, ctx->MED.FILE}) {
    f->SET();
    f->NEXT();
    f->DELETE();
    ASSERT_EQ(ctx->store.ERRORCODE(), 0) << ctx->store.ERROR();
  }
  ctx->proc.AUD_FRM = recorder(ctx->AUD.AUDIO_CODE);
  ctx->proc.MED_FRM = recorder(ctx->MED.MEDIA_CODE);
  struct Case {
    void (*table)(data::Context&);
    int row, col;  // of "Records:" on the screen
  };
  for (const Case& c : {Case{lookup::A_C_LKP, 25, 66}, Case{lookup::MEDIA_LKP, 19, 47}}) {
    calls.clear();
    ctx->ACTION = 0;
    ASSERT_TRUE(run(c.table, {}));
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].action, 1);
    EXPECT_EQ(calls[0].screen[static_cast<std::size_t>(c.row - 1)].substr(
                  static_cast<std::size_t>(c.col - 1), 14),
              "Records:    0 ");
  }
}

}  // namespace
}  // namespace melvora::testing
