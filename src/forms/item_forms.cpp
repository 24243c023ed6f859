// The item forms: audio and video library items and media types.
#include "forms/form.h"
#include "forms/forms.h"

namespace melvora::forms {

namespace {

using screen::Picture;
using Mode = Opt::Mode;

// Lays out three entry forms on a FormLayout and hands each to runForm() as a FormSpec. AUD_FRM
// and VID_FRM share itemForm(), which takes their differing texts and columns from an ItemLayout
// and their record fields from an ItemFields. MED_FRM builds its small window itself and adds no
// handlers. The item form also reads media records through the shared ctx.MED buffer, both to show
// the media name and to exchange a code with the media lookup. Calls to other tables borrow
// ctx.ACTION, so it is saved before them and restored after.
constexpr int WHITE = 15, YELLOW = 14, BLACK = 0, RED = 4;
constexpr std::uint8_t HALF_BLOCK = 223;

// What differs between the audio and the video item form.
struct ItemLayout {
  const char* title;
  const char* help;
  // nameCol is ten columns after fieldCol in both layouts, so the media name stands to the right
  // of the media code on row 5.
  int fieldCol, labelCol, nameCol;
  const char* commentLabel;
  // First column after commentLabel, which starts at column 3: "Comment :" takes 3 to 11, giving
  // 12, and "Comments :" takes 3 to 12, giving 13.
  int commentCol;
  const char* commentHelp;
  int writeCol;
  const char* f5Text;
  int f5Col;
  const char *codeHelp, *artistHelp, *titleHelp;
};

// Passed as a temporary and captured by reference in the handlers. That holds because runForm()
// returns before itemForm() does; a handler kept any longer would dangle.
struct ItemFields {
  store::File* file;
  data::Field code, artist, title, media;
  data::Memo comment;
  store::KeyRef key;
};

void itemForm(data::Context& ctx, const ItemLayout& l, const ItemFields& it,
              const data::Procedure& selectionList) {
  screen::ScreenDecl base;
  base.window = false;
  base.fg = WHITE;
  base.bg = RED;
  base.help = l.help;
  FormLayout f(base);
  f.deco(screen::frame(1, 1, 25, 80, WHITE, RED));
  f.deco(screen::text(1, 28, std::string(" ") + l.title + " "));
  // Cuts a gap into the frame's bottom line at columns 25 to 56. The message takes 26 to 55, which
  // leaves a blank on either side.
  f.deco(screen::text(25, 25, std::string(32, ' ')));
  f.deco(screen::text(3, 3, "Code :"));
  f.deco(screen::text(3, l.labelCol, "Artist :"));
  f.deco(screen::text(4, l.labelCol, "Title  :"));
  f.deco(screen::text(5, l.labelCol, "Media  :"));
  f.deco(screen::text(7, 3, l.commentLabel));
  f.deco(screen::text(23, l.f5Col, l.f5Text));

  FormSpec def;
  def.file = it.file;
  def.key = it.key;

  // The order of the field() calls is fixed at the start: runForm() expects the stop as TOP_FIELD
  // (1) and the identifying code as ID_FIELD (2).
  f.field(screen::stop(25, 56));
  // Capitals and leading blanks as the fields are declared (textEntry).
  f.field(textEntry(3, 9, it.code, Opt{.mode = Mode::Insert, .numLock = true}, l.codeHelp));
  f.field(textEntry(3, l.fieldCol, it.artist, Opt{.mode = Mode::Insert}, l.artistHelp));
  f.field(
      textEntry(4, l.fieldCol, it.title, Opt{.mode = Mode::Insert, .numLock = true}, l.titleHelp));
  // The number is kept for onField, which must know the media field from the others; here it is 5,
  // and the memo after it is 6.
  int mediaField = f.field(
      textEntry(5, l.fieldCol, it.media, Opt{.mode = Mode::Insert, .numLock = true}, "MEDIA"));
  f.field(screen::memo(7, l.commentCol, data::ITEM_MEMO_LINES, data::ITEM_MEMO_WIDTH,
                       data::var(it.comment), Opt{.mode = Mode::Overwrite, .leftJustify = true},
                       l.commentHelp));
  // The write stop and the delete confirmation share one place on the screen, so they are told
  // apart by field number alone.
  def.writeField = f.field(screen::stop(7, l.writeCol));
  def.confirmField = f.field(confirmation(7, l.writeCol));
  f.show(screen::display("MEDIA_NAME", 5, l.nameCol, data::var(ctx.MED.MEDIA_NAME),
                         Picture::text(30), YELLOW, RED));
  f.show(messageField(ctx, 25, 26));
  def.screen = f.build();
  def.waitRow = 22;
  // Centres the notice on 80 columns: it has 41 characters, so (80 - 41) / 2 + 1 = 20, and it ends
  // at column 60.
  def.waitCol = (80 - static_cast<int>(std::string_view(WAIT_TEXT).size())) / 2 + 1;
  // Both keys must be listed here for the handlers below: F5 is taken in afterRead on any field,
  // F2 in onField on the media field.
  def.alerts = {screen::K_F5, screen::K_F2};

  // Reads the media record of the item's code.
  auto getMedia = [&ctx, &it] {
    // The key is built from the MED buffer, so the code has to be there before the GET. The result
    // is left in ERRORCODE for the caller to judge.
    ctx.MED.MEDIA_CODE.set(it.media.get());
    ctx.MEDIA.GET(ctx.MED.MEDIA_KEY);
  };
  // The media record of the item's code, or a blank one for a code without a record.
  auto lookUpMedia = [&ctx, &getMedia] {
    getMedia();
    if (ctx.store.ERRORCODE() != 0) ctx.MEDIA.CLEAR();
  };
  def.refresh = [&](screen::Screen& s) {
    // Comes before the lookup, which reads the media code from the item's record.
    s.updateFields();
    lookUpMedia();
    s.display("MEDIA_NAME");
  };
  def.afterRead = [&](screen::Screen& s) {
    if (s.lastKey() != screen::K_F5) return false;
    int cur = s.currentField();
    // The list reads the item's code from the record when it opens, so the field being typed is
    // brought up to date first; this matters when F5 is pressed in the code field.
    s.updateFields(cur, cur);
    // The list may change the action code, while runForm() still needs the one this form was
    // called with.
    auto saved = ctx.ACTION;
    ctx.call(selectionList);
    ctx.ACTION = saved;
    s.selectField(cur);
    return true;
  };
  def.onField = [&, mediaField](screen::Screen& s, int field) {
    if (field != mediaField || s.lastKey() != screen::K_F2) return;
    s.updateFields();
    // Without a media type of that code, the buffer keeps the code, so that the table opens
    // where it would stand.
    getMedia();
    auto saved = ctx.ACTION;
    // The lookup answers in the action code: 0 means a record was chosen and stands in ctx.MED;
    // any other value leaves the item's media code as it was and returns to the field.
    ctx.ACTION = 4;
    ctx.call(ctx.proc.MEDIA_LKP);
    if (ctx.ACTION != 0) {
      s.selectField(mediaField);
    } else {
      it.media.set(ctx.MED.MEDIA_CODE.get());
      s.displayFields(mediaField, mediaField);
      // Moves on to the memo, field 6, since the media code is now filled in.
      s.selectField(mediaField + 1);
    }
    // Restored after both branches, and not before the test above, which needs the lookup's
    // answer.
    ctx.ACTION = saved;
  };
  runForm(ctx, def);
}

}  // namespace

void AUD_FRM(data::Context& ctx) {
  static const ItemLayout layout{"Audio Library Entry Form",
                                 "AUD_FRM",
                                 28,
                                 20,
                                 38,
                                 "Comment :",
                                 12,
                                 "COMM_AC",
                                 72,
                                 "Press F5 to enter songs/tracks information",
                                 20,
                                 "AUD_CODE",
                                 "AUD_ART",
                                 "AUD_TITL"};
  auto& a = ctx.AUD;
  // The members are matched by position, here and in the layout. ASEL_TBL lists the songs of
  // ctx.AUD.AUDIO_CODE, the same buffer this form edits.
  itemForm(ctx, layout, {a.FILE, a.AUDIO_CODE, a.ARTIST, a.TITLE, a.MEDIA, a.COMMENT, a.AUDIO_KEY},
           ctx.proc.ASEL_TBL);
}

void VID_FRM(data::Context& ctx) {
  static const ItemLayout layout{"Video Library Entry Form",
                                 "VID_FRM",
                                 29,
                                 21,
                                 39,
                                 "Comments :",
                                 13,
                                 "VIDEO_CO",
                                 73,
                                 "Press F5 to enter movie/track information",
                                 21,
                                 "VID_CODE",
                                 "VID_ART",
                                 "VID_TITL"};
  auto& v = ctx.VID;
  itemForm(ctx, layout, {v.FILE, v.VIDEO_CODE, v.ARTIST, v.TITLE, v.MEDIA, v.COMMENT, v.VIDEO_KEY},
           ctx.proc.SEL_TBL);
}

void MED_FRM(data::Context& ctx) {
  screen::ScreenDecl base;
  base.window = true;
  base.row = 10;
  base.col = 17;
  base.rows = 7;
  base.cols = 48;
  base.fg = WHITE;
  base.bg = RED;
  // One row and one column less than the window: row 7 and column 48 are left for the shadow drawn
  // below.
  base.fillRows = 6;
  base.fillCols = 47;
  base.help = "MED_FRM";
  FormLayout f(base);
  f.deco(screen::frame(1, 1, 6, 47, WHITE, RED));
  f.deco(screen::fill(2, 48, 5, 1, HALF_BLOCK, BLACK, BLACK));
  f.deco(screen::fill(7, 3, 1, 46, HALF_BLOCK, BLACK, BLACK));
  f.deco(screen::text(1, 13, " Media Type Entry Form "));
  f.deco(screen::text(6, 9, std::string(32, ' ')));
  f.deco(screen::text(3, 7, "Code :"));
  f.deco(screen::text(4, 7, "Name :"));

  FormSpec def;
  def.file = &ctx.MEDIA;
  def.key = ctx.MED.MEDIA_KEY;
  f.field(screen::stop(6, 40));
  f.field(
      textEntry(3, 13, ctx.MED.MEDIA_CODE, Opt{.mode = Mode::Insert, .numLock = true}, "MED_CODE"));
  f.field(textEntry(4, 13, ctx.MED.MEDIA_NAME, Opt{.mode = Mode::Insert}, "MED_NAME"));
  def.writeField = f.field(screen::stop(4, 43));
  def.confirmField = f.field(confirmation(4, 43));
  f.show(messageField(ctx, 6, 10));
  def.screen = f.build();
  // Row and column count within the window: from column 4 the 41 characters end at 44, inside the
  // frame's right edge at 47.
  def.waitRow = 5;
  def.waitCol = 4;
  runForm(ctx, def);
}

}  // namespace melvora::forms
