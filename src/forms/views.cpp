// The all-selections views: every selection of a library in main-key order, to look at only.
// No locator and no form, so none of the table's keys changes a record.
#include "forms/forms.h"
#include "lookup/lookup.h"

namespace melvora::forms {

namespace {

constexpr int BLACK = 0, LIGHT_GRAY = 7;

struct View {
  store::File* file;
  store::KeyRef key;
  store::Field itemCode, title;
  std::string heading;
  int titleCol;  // of the shown title: 17 audio, 16 video
  // Row 25: the label with the count after it, in a blank gap cut into the frame's line.
  std::string label;
  int labelCol;
  int countCol, stopCol;
  std::string help;
};

void runView(data::Context& ctx, const View& v) {
  lookup::TableSpec t;
  t.file = v.file;
  t.key = v.key;
  t.keyField = v.itemCode.index;
  t.columns = {{v.itemCode.index, 6, 8}, {v.title.index, v.titleCol, 60}};
  t.pageRows = 22;
  t.listRow = 3;
  t.listCol = 5;
  t.listCols = v.titleCol + 56;  // to column 77 / 76
  t.locator = lookup::TableSpec::Locator::None;
  t.form = nullptr;
  t.countRow = 25;
  t.countCol = v.countCol;
  t.stopRow = 25;
  t.stopCol = v.stopCol;

  screen::ScreenDecl& s = t.screen;
  s.fg = BLACK;
  s.bg = LIGHT_GRAY;
  s.help = v.help;
  s.items = {
      screen::frame(1, 1, 25, 80),
      screen::text(1, 30, " " + v.heading + " "),
      screen::text(25, v.labelCol - 1, std::string(15, ' ')),
      screen::text(25, v.labelCol, v.label),
  };
  lookup::runTable(ctx, t);
}

}  // namespace

void A_VW_SEL(data::Context& ctx) {
  const auto& S = ctx.SEA;
  runView(ctx, {S.FILE, S.MAIN_KEY, S.ITEM_CODE, S.TITLE, "View Audio Selections", 17,
                "Records :", 65, 74, 78, "A_VW_SEL"});
}

void V_VW_SEL(data::Context& ctx) {
  const auto& S = ctx.SEL;
  runView(ctx, {S.FILE, S.MAIN_KEY, S.ITEM_CODE, S.TITLE, "View Video Selections", 16,
                "Records:", 64, 73, 77, "V_VW_SEL"});
}

}  // namespace melvora::forms
