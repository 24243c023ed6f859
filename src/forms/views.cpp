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
  int titleCol;        // of the shown title: 17 audio, 16 video
  std::string bottom;  // row 25 between the corners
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
      screen::text(25, 1, v.bottom),
  };
  lookup::runTable(ctx, t);
}

// "└", the line to `lineTo`, the label at `labelCol`, the count's place, the line from
// `lineFrom` to 79, "┘"; the columns between are blank.
std::string bottomLine(int lineTo, int labelCol, const std::string& label, int lineFrom) {
  std::string row(80, ' ');
  row[0] = '\xC0';
  for (int c = 2; c <= lineTo; ++c) row[static_cast<std::size_t>(c - 1)] = '\xC4';
  row.replace(static_cast<std::size_t>(labelCol - 1), label.size(), label);
  for (int c = lineFrom; c <= 79; ++c) row[static_cast<std::size_t>(c - 1)] = '\xC4';
  row[79] = '\xD9';
  return row;
}

}  // namespace

void A_VW_SEL(data::Context& ctx) {
  const auto& S = ctx.SEA;
  runView(ctx, {S.FILE, S.MAIN_KEY, S.ITEM_CODE, S.TITLE, "View Audio Selections", 17,
                bottomLine(63, 65, "Records :", 79), 74, 78, "A_VW_SEL"});
}

void V_VW_SEL(data::Context& ctx) {
  const auto& S = ctx.SEL;
  runView(ctx, {S.FILE, S.MAIN_KEY, S.ITEM_CODE, S.TITLE, "View Video Selections", 16,
                bottomLine(62, 64, "Records:", 78), 73, 77, "V_VW_SEL"});
}

}  // namespace melvora::forms
