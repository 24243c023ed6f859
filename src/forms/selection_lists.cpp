// The selection lists of one item: the table procedure over the selections whose item code
// is the item's, in the order of their numbers, with a two-digit locator.
#include "forms/forms.h"
#include "lookup/lookup.h"

namespace melvora::forms {

namespace {

constexpr int BLACK = 0, LIGHT_GRAY = 7;

struct SelectionList {
  store::File* file;
  store::KeyRef key;
  store::Field number, itemCode, title;
  std::string code;  // the item's
  data::Procedure data::Procedures::*form;
  int width;  // of the window: 75 audio, 74 video
};

void runSelectionList(data::Context& ctx, const SelectionList& l) {
  lookup::TableSpec t;
  t.file = l.file;
  t.key = l.key;
  t.keyField = l.number.index;
  t.columns = {{l.number.index, 6, 2}, {l.title.index, 10, 60}};
  t.pageRows = 13;
  t.listRow = 4;
  t.listCol = 5;
  t.listCols = 66;
  t.locator = lookup::TableSpec::Locator::Number;
  t.locatorRow = 2;
  t.locatorCol = l.width - 28;
  t.locatorWidth = 2;
  t.form = l.form;
  t.countRecords = false;
  t.stopRow = 2;
  t.stopCol = l.width - 26;
  t.startInExitStop = true;
  t.ownerField = l.itemCode.index;
  t.ownerCode = l.code;

  screen::ScreenDecl& s = t.screen;
  s.window = true;
  s.row = 7;
  s.col = 4;
  s.rows = 18;
  s.cols = l.width;
  s.fg = BLACK;
  s.bg = LIGHT_GRAY;
  s.fillRows = 17;
  s.fillCols = l.width - 1;
  s.help = "SEL_TBL";
  s.items = {
      screen::frame(1, 1, 17, l.width - 1),
      screen::text(2, l.width - 47, "Selection number :"),
      screen::fill(2, l.width, 16, 1, 0xDF, BLACK, BLACK),
      screen::fill(18, 3, 1, l.width - 2, 0xDF, BLACK, BLACK),
  };
  lookup::runTable(ctx, t);
}

}  // namespace

void ASEL_TBL(data::Context& ctx) {
  const auto& S = ctx.SEA;
  runSelectionList(ctx, {S.FILE, S.MAIN_KEY, S.NUMBER, S.ITEM_CODE, S.TITLE,
                         ctx.AUD.AUDIO_CODE.get(), &data::Procedures::ASEL_UPD, 75});
}

void SEL_TBL(data::Context& ctx) {
  const auto& S = ctx.SEL;
  runSelectionList(ctx, {S.FILE, S.MAIN_KEY, S.NUMBER, S.ITEM_CODE, S.TITLE,
                         ctx.VID.VIDEO_CODE.get(), &data::Procedures::SEL_UPD, 74});
}

}  // namespace melvora::forms
