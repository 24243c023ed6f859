// The selection forms: one procedure for the songs of an audio item and the movies of a
// video item. A selection belongs to the item whose list called the form.
#include "forms/form.h"
#include "forms/forms.h"

namespace melvora::forms {

namespace {

using screen::Picture;
using Mode = Opt::Mode;

constexpr int WHITE = 15, LIGHT_GRAY = 7, BLACK = 0, RED = 4;
constexpr std::uint8_t HALF_BLOCK = 223;

// The time text as the record keeps it: an entry such as "01:02:03" is kept as " 1:02:03".
screen::Var timeTextVar(data::Field f) {
  screen::Var v;
  v.get = [f] { return f.get(); };
  v.set = [f](const std::string& s) {
    if (auto t = data::timeValue(s)) f.set(data::timeText(*t));
  };
  return v;
}

// Two digits, no sign: the form's numbers run from 0 to 99.
Picture numberPicture() {
  Picture p = Picture::number(2);
  p.negative = false;
  return p;
}

// The counters are kept in tenths and hold at most 99,999.9; the field would show more.
Picture counterPicture() {
  Picture p = Picture::number(9, 1, true);
  p.max = 999999;
  return p;
}

FormSpec selectionSpec(store::File& file, store::KeyRef key) {
  FormSpec def;
  def.file = &file;
  def.key = key;
  return def;
}

// The item code is set whenever the title is read, so that every selection written carries
// the code of the item whose list called the form, also after a change.
std::function<void(screen::Screen&, int)> titleHandler(int titleField, data::Field itemCode,
                                                       data::Field code) {
  return [=](screen::Screen&, int field) {
    if (field == titleField) itemCode.set(code.get());
  };
}

}  // namespace

void ASEL_UPD(data::Context& ctx) {
  screen::ScreenDecl base;
  base.window = true;
  base.row = 9;
  base.col = 2;
  base.rows = 16;
  base.cols = 78;
  base.fg = LIGHT_GRAY;
  base.bg = RED;
  base.fillRows = 15;
  base.fillCols = 77;
  base.help = "SEL_UPD";
  FormLayout f(base);
  f.deco(screen::frame(1, 1, 15, 77, WHITE, RED));
  f.deco(screen::fill(2, 78, 14, 1, HALF_BLOCK, BLACK, BLACK));
  f.deco(screen::fill(16, 3, 1, 76, HALF_BLOCK, BLACK, BLACK));
  f.deco(screen::text(2, 32, "Audio Selections"));
  f.deco(screen::text(4, 3, "Number   :"));
  f.deco(screen::text(6, 3, "Title    :"));
  f.deco(screen::text(7, 3, "Length   :"));
  f.deco(screen::text(8, 3, "Comments :"));

  auto& a = ctx.SEA;
  FormSpec def = selectionSpec(ctx.AUD_SEL, a.MAIN_KEY);
  f.field(screen::stop(15, 55));
  f.field(screen::entry(4, 13, data::var(a.NUMBER), numberPicture(),
                        Opt{.mode = Mode::Overwrite, .numLock = true, .immediate = true},
                        "NUMBER"));
  int title = f.field(textEntry(
      6, 13, a.TITLE, Opt{.mode = Mode::Overwrite, .numLock = true, .immediate = true}, "TITLE"));
  f.field(screen::entry(7, 13, data::timeVar(a.LENGTH), data::timePicture(),
                        Opt{.mode = Mode::Insert, .numLock = true, .immediate = true}, "LENGTH"));
  f.field(screen::memo(8, 13, data::SEL_MEMO_LINES, data::SEL_MEMO_WIDTH, data::var(a.COMMENT),
                       Opt{.mode = Mode::Overwrite, .leftJustify = true}, "COMMENT"));
  def.writeField = f.field(screen::stop(8, 63));
  def.confirmField = f.field(confirmation(8, 63));
  f.show(messageField(ctx, 15, 25));
  def.screen = f.build();
  def.waitRow = 14;
  def.waitCol = 3;
  def.onField = titleHandler(title, a.ITEM_CODE, ctx.AUD.AUDIO_CODE);
  runForm(ctx, def);
}

void SEL_UPD(data::Context& ctx) {
  screen::ScreenDecl base;
  base.window = true;
  base.row = 2;
  base.col = 2;
  base.rows = 23;
  base.cols = 77;
  base.fg = LIGHT_GRAY;
  base.bg = RED;
  base.help = "SEL_UPD";
  FormLayout f(base);
  f.deco(screen::frame(1, 1, 23, 77, WHITE, RED));
  f.deco(screen::text(2, 32, "Video Selections"));
  f.deco(screen::text(3, 5, "Number   :"));
  f.deco(screen::text(5, 5, "Title    :"));
  f.deco(screen::text(6, 5, "Director :"));
  f.deco(screen::text(8, 5, "Lead Actor   :"));
  f.deco(screen::text(9, 5, "Lead Actress :"));
  f.deco(screen::text(11, 5, "Counter start :"));
  f.deco(screen::text(12, 5, "Counter stop  :"));
  f.deco(screen::text(14, 5, "Time :"));
  f.deco(screen::text(16, 5, "Comments :"));

  auto& v = ctx.SEL;
  FormSpec def = selectionSpec(ctx.VID_SEL, v.MAIN_KEY);
  f.field(screen::stop(23, 55));
  f.field(screen::entry(3, 15, data::var(v.NUMBER), numberPicture(),
                        Opt{.mode = Mode::Overwrite, .numLock = true, .immediate = true},
                        "NUMBER"));
  int title = f.field(textEntry(
      5, 15, v.TITLE, Opt{.mode = Mode::Overwrite, .numLock = true, .immediate = true}, "TITLE"));
  f.field(textEntry(6, 15, v.DIRECTOR, {}, "DIRECTOR"));
  f.field(textEntry(8, 19, v.ACTOR, {}, "ACTOR"));
  f.field(textEntry(9, 19, v.ACTRESS, {}, "ACTRESS"));
  f.field(
      screen::entry(11, 20, data::var(v.CNT_ST), counterPicture(), Opt{.numLock = true}, "CNT_ST"));
  f.field(screen::entry(12, 20, data::var(v.CNT_END), counterPicture(), Opt{.numLock = true},
                        "CNT_END"));
  f.field(screen::entry(14, 12, timeTextVar(v.TIME_LENG), data::timePicture(),
                        Opt{.mode = Mode::Insert, .leftJustify = true, .numLock = true}, "TM_LNG"));
  f.field(screen::memo(16, 15, data::SEL_MEMO_LINES, data::SEL_MEMO_WIDTH, data::var(v.COMMENT),
                       Opt{.mode = Mode::Insert, .leftJustify = true}, "COMMENT"));
  def.writeField = f.field(screen::stop(16, 65));
  def.confirmField = f.field(confirmation(16, 65));
  f.show(messageField(ctx, 23, 25));
  def.screen = f.build();
  def.waitRow = 22;
  def.waitCol = (77 - static_cast<int>(std::string_view(WAIT_TEXT).size())) / 2 + 1;
  def.onField = titleHandler(title, v.ITEM_CODE, ctx.VID.VIDEO_CODE);
  runForm(ctx, def);
}

}  // namespace melvora::forms
