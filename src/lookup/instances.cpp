// The nine lookup tables: parameters and screens of the table procedure.
#include "lookup/lookup.h"

namespace melvora::lookup {

namespace {

using screen::Item;
using screen::ScreenDecl;

// Describes nine lookup tables as TableSpecs and runs each through runTable(). The eight library
// lookups start from audio() or video(), which set the file, title and form, then add their key,
// prompt and columns; runItemTable() turns that into a full-screen table. MEDIA_LKP fills its own
// spec, because it is a window of another size. Throughout, the first column shown is the field
// the table's key sorts by, and the locator is as wide as that field.
constexpr int BLACK = 0, CYAN = 3;

// Columns are chosen to leave a blank between neighbours. In A_C_LKP they run 4 to 11, 13 to 42
// and 44 to 78, inside the list's 3 to 79.
struct Shown {
  store::Field field;
  int col, width;
};

struct ItemTable {
  store::File* file;
  store::KeyRef key;
  std::string title, prompt;
  // The locator starts one blank after the prompt: "Select by code -" has 16 characters from
  // column 29 to 44, so the locator is at 46. A changed prompt text needs both numbers worked out
  // again.
  int promptCol, locatorCol;
  std::vector<Shown> shown;  // the first is the key field
  data::Procedure data::Procedures::*form;
  std::string help;
};

// Keeps the order given and swaps each field handle for its index, which is what TableSpec works
// with.
std::vector<Column> columns(const std::vector<Shown>& shown) {
  std::vector<Column> cols;
  for (const Shown& s : shown) cols.push_back({s.field.index, s.col, s.width});
  return cols;
}

// The whole screen: frame, title cut into the top line, prompt, separator, "Records:".
void runItemTable(data::Context& ctx, const ItemTable& it) {
  TableSpec t;
  t.file = it.file;
  t.key = it.key;
  // Needs at least one entry in shown, as front() on an empty vector is undefined. The entry must
  // be the field that it.key sorts by, since the locator takes its width from it too: 8 for a
  // code, 35 for a title.
  t.keyField = it.shown.front().field.index;
  t.columns = columns(it.shown);
  // Rows 5 to 24, which ends just above the frame's bottom line on row 25.
  t.pageRows = 20;
  t.listRow = 5;
  t.listCol = 3;
  t.listCols = 77;
  t.locatorRow = 3;
  t.locatorCol = it.locatorCol;
  t.locatorWidth = it.shown.front().width;
  t.form = it.form;
  t.countRow = 25;
  t.countCol = 75;
  t.stopRow = 25;
  t.stopCol = 79;

  ScreenDecl& s = t.screen;
  s.fg = BLACK;
  s.bg = CYAN;
  s.help = it.help;
  // Later items draw over earlier ones, so the blanks follow the frame and the texts follow the
  // blanks. The title gap is columns 34 to 48, which fits 13 characters with a blank at each end,
  // as both titles have.
  s.items = {
      screen::frame(1, 1, 25, 80),
      screen::text(1, 34, std::string(15, ' ')),
      screen::text(1, 35, it.title),
      screen::text(3, it.promptCol, it.prompt),
      screen::text(4, 1, boxLine(80, '\xC3', '\xB4')),
      screen::text(25, 65, std::string(15, ' ')),
      screen::text(25, 66, "Records:"),
  };
  runTable(ctx, t);
}

// Leaves key, prompt, columns and help to the caller. promptCol and locatorCol have no value until
// then, so every lookup must set them before runItemTable().
ItemTable audio(data::Context& ctx) {
  ItemTable it;
  it.file = ctx.AUD.FILE;
  it.title = "Audio Library";
  it.form = &data::Procedures::AUD_FRM;
  return it;
}

ItemTable video(data::Context& ctx) {
  ItemTable it;
  it.file = ctx.VID.FILE;
  it.title = "Video Library";
  it.form = &data::Procedures::VID_FRM;
  return it;
}

}  // namespace

void A_C_LKP(data::Context& ctx) {
  ItemTable it = audio(ctx);
  const auto& A = ctx.AUD;
  it.key = A.AUDIO_KEY;
  it.prompt = "Select by code -";
  it.promptCol = 29;
  it.locatorCol = 46;
  it.shown = {{A.AUDIO_CODE, 4, 8}, {A.ARTIST, 13, 30}, {A.TITLE, 44, 35}};
  it.help = "A_C_LKP";
  runItemTable(ctx, it);
}

void A_T_LKP(data::Context& ctx) {
  ItemTable it = audio(ctx);
  const auto& A = ctx.AUD;
  it.key = A.TITLE_KEY;
  it.prompt = "Select by title -";
  it.promptCol = 15;
  it.locatorCol = 33;
  // Same three fields as by code, reordered so that the title leads; the widths 35, 30 and 8 with
  // two blanks still fill columns 4 to 78.
  it.shown = {{A.TITLE, 4, 35}, {A.ARTIST, 40, 30}, {A.AUDIO_CODE, 71, 8}};
  it.help = "A_T_LKP";
  runItemTable(ctx, it);
}

void A_A_LKP(data::Context& ctx) {
  ItemTable it = audio(ctx);
  const auto& A = ctx.AUD;
  it.key = A.ARTIST_KEY;
  it.prompt = "Select by artist -";
  it.promptCol = 17;
  it.locatorCol = 36;
  it.shown = {{A.ARTIST, 4, 30}, {A.TITLE, 35, 35}, {A.AUDIO_CODE, 71, 8}};
  it.help = "A_A_LKP";
  runItemTable(ctx, it);
}

void A_M_LKP(data::Context& ctx) {
  ItemTable it = audio(ctx);
  const auto& A = ctx.AUD;
  it.key = A.MEDIA_KEY;
  it.prompt = "Select by media type -";
  it.promptCol = 26;
  it.locatorCol = 49;
  // Media, artist and title already fill columns 4 to 78, so the item's own code is not shown in
  // this order.
  it.shown = {{A.MEDIA, 4, 8}, {A.ARTIST, 13, 30}, {A.TITLE, 44, 35}};
  it.help = "A_M_LKP";
  runItemTable(ctx, it);
}

void V_C_LKP(data::Context& ctx) {
  ItemTable it = video(ctx);
  const auto& V = ctx.VID;
  it.key = V.VIDEO_KEY;
  it.prompt = "Select by code -";
  it.promptCol = 29;
  it.locatorCol = 46;
  it.shown = {{V.VIDEO_CODE, 4, 8}, {V.ARTIST, 13, 30}, {V.TITLE, 44, 35}};
  it.help = "V_C_LKP";
  runItemTable(ctx, it);
}

void V_T_LKP(data::Context& ctx) {
  ItemTable it = video(ctx);
  const auto& V = ctx.VID;
  it.key = V.TITLE_KEY;
  it.prompt = "Select by title -";
  it.promptCol = 15;
  it.locatorCol = 33;
  it.shown = {{V.TITLE, 4, 35}, {V.ARTIST, 40, 30}, {V.VIDEO_CODE, 71, 8}};
  it.help = "V_T_LKP";
  runItemTable(ctx, it);
}

void V_A_LKP(data::Context& ctx) {
  ItemTable it = video(ctx);
  const auto& V = ctx.VID;
  it.key = V.ARTIST_KEY;
  it.prompt = "Select by artist -";
  it.promptCol = 17;
  it.locatorCol = 36;
  it.shown = {{V.ARTIST, 4, 30}, {V.TITLE, 35, 35}, {V.VIDEO_CODE, 71, 8}};
  it.help = "V_A_LKP";
  runItemTable(ctx, it);
}

void V_M_LKP(data::Context& ctx) {
  ItemTable it = video(ctx);
  const auto& V = ctx.VID;
  it.key = V.MEDIA_KEY;
  // A shorter prompt than in A_M_LKP, 17 characters against 22, hence the different columns: it
  // ends at 44 and the locator follows at 46.
  it.prompt = "Select by media -";
  it.promptCol = 28;
  it.locatorCol = 46;
  it.shown = {{V.MEDIA, 4, 8}, {V.ARTIST, 13, 30}, {V.TITLE, 44, 35}};
  it.help = "V_M_LKP";
  runItemTable(ctx, it);
}

// A window over the calling form, with a shadow: the form stays visible around it.
void MEDIA_LKP(data::Context& ctx) {
  // The item form's F2 puts its media code in this buffer before the call and, when the action
  // code comes back 0, takes the chosen code from it.
  const auto& M = ctx.MED;
  TableSpec t;
  t.file = M.FILE;
  t.key = M.MEDIA_KEY;
  t.keyField = M.MEDIA_CODE.index;
  t.columns = {{M.MEDIA_CODE.index, 3, 8}, {M.MEDIA_NAME.index, 12, 30}};
  // Rows 5 to 16 of the window, between the separator on row 4 and the frame's bottom line on row
  // 17.
  t.pageRows = 12;
  t.listRow = 5;
  t.listCol = 2;
  t.listCols = 41;
  t.locatorRow = 3;
  t.locatorCol = 27;
  t.locatorWidth = 8;
  t.form = &data::Procedures::MED_FRM;
  t.countRow = 17;
  t.countCol = 38;
  t.stopRow = 17;
  t.stopCol = 42;

  ScreenDecl& s = t.screen;
  s.window = true;
  s.row = 3;
  s.col = 19;
  s.rows = 18;
  s.cols = 44;
  s.fg = BLACK;
  s.bg = CYAN;
  // The fill covers the framed 17 by 43 area and leaves the window's last row and column to the
  // two shadow strips at the end of the items.
  s.fillRows = 17;
  s.fillCols = 43;
  s.help = "MED_LKP";
  s.items = {
      screen::frame(1, 1, 17, 43),
      screen::text(1, 12, std::string(22, ' ')),
      screen::text(1, 13, "Media Type Selection"),
      screen::text(3, 10, "Select by code -"),
      screen::text(4, 1, boxLine(43, '\xC3', '\xB4')),
      screen::text(17, 29, std::string(14, ' ')),
      screen::text(17, 29, "Records:"),
      screen::fill(2, 44, 17, 1, 0xDF, BLACK, BLACK),
      screen::fill(18, 3, 1, 42, 0xDF, BLACK, BLACK),
  };
  runTable(ctx, t);
}

}  // namespace melvora::lookup
