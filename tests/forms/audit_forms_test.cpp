// Every cell of the five entry forms as they open on a change, and their fields one by one:
// the options they edit with and the help topic F1 shows in each.
#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "fixture.h"
#include "lookup/screen_table.h"

using namespace melvora;
using namespace melvora::screen;
using melvora::formtest::pad;
using melvora::formtest::Station;
using melvora::formtest::TempDir;
using melvora::testing::ExpectedScreen;

namespace {

constexpr int WHITE = 15, YELLOW = 14, GRAY = 7, BLACK = 0, RED = 4;
constexpr std::uint8_t HALF = 223;

// A value as wide as its field, so that a column cut short or running on shows.
std::string wide(char first, std::size_t n) {
  std::string s(n, static_cast<char>(first + 32));
  s.front() = first;
  s.back() = 'Z';
  return s;
}

// A comment of `lines` lines of `width`, each line telling which it is.
std::string memoText(int lines, int width) {
  std::string s;
  for (int i = 0; i < lines; ++i)
    s += wide(static_cast<char>('A' + i), static_cast<std::size_t>(width));
  return s;
}

class AuditFormsTest : public ::testing::Test {
 protected:
  TempDir dir;
  Station st{dir.path};
  data::Context& ctx = st.ctx;
  formtest::Keys& keys = st.keys;

  void SetUp() override { melvora::testing::paintBeneath(ctx.con); }

  // Compares the screen as it stood when the form first asked for a key.
  void expectScreen(const ExpectedScreen& e) {
    std::string diff = e.differences(keys.seen);
    EXPECT_TRUE(diff.empty()) << diff;
  }

  // Puts each line of a comment into the expected screen.
  static void putMemo(ExpectedScreen& e, int row, int col, const std::string& memo, int lines,
                      int width, int fg, int bg) {
    for (int i = 0; i < lines; ++i)
      e.put(row + i, col,
            memo.substr(static_cast<std::size_t>(i * width), static_cast<std::size_t>(width)), fg,
            bg);
  }
};

struct ItemCase {
  const char* name;
  void (*form)(data::Context&);
  bool video;
  const char* title;
  int labelCol, fieldCol, nameCol;
  const char* commentLabel;
  int commentCol;
  const char* f5Text;
  int f5Col;
};

TEST_F(AuditFormsTest, ItemFormsCellByCell) {
  const std::string code = "A7CDEFGZ", artist = wide('A', 30), title = wide('T', 35),
                    media = "M1234567", name = wide('N', 30);
  const std::string memo = memoText(15, 60);
  st.addMedia(media, name);
  const ItemCase cases[] = {
      {"AUD_FRM", forms::AUD_FRM, false, "Audio Library Entry Form", 20, 28, 38, "Comment :", 12,
       "Press F5 to enter songs/tracks information", 20},
      {"VID_FRM", forms::VID_FRM, true, "Video Library Entry Form", 21, 29, 39, "Comments :", 13,
       "Press F5 to enter movie/track information", 21},
  };
  for (const ItemCase& c : cases) {
    SCOPED_TRACE(c.name);
    melvora::testing::paintBeneath(ctx.con);
    store::File& file = c.video ? ctx.VIDEO : ctx.AUDIO;
    data::Field f[] = {c.video ? ctx.VID.VIDEO_CODE : ctx.AUD.AUDIO_CODE,
                       c.video ? ctx.VID.ARTIST : ctx.AUD.ARTIST,
                       c.video ? ctx.VID.TITLE : ctx.AUD.TITLE,
                       c.video ? ctx.VID.MEDIA : ctx.AUD.MEDIA};
    file.CLEAR();
    f[0].set(code), f[1].set(artist), f[2].set(title), f[3].set(media);
    (c.video ? ctx.VID.COMMENT : ctx.AUD.COMMENT).set(memo);
    file.ADD();
    ASSERT_EQ(ctx.store.ERRORCODE(), 0) << ctx.store.ERROR();
    ctx.ACTION = 2;
    EXPECT_FALSE(st.run(c.form));  // waits in the code field

    ExpectedScreen e;
    e.box(1, 1, 25, 80, WHITE, RED);
    e.put(1, 28, std::string(" ") + c.title + " ", WHITE, RED);
    e.put(25, 25, " " + forms::centred("Record will be Changed") + " ", WHITE, RED);
    e.put(3, 3, "Code :", WHITE, RED);
    e.put(3, 9, code, WHITE, BLACK);  // being edited
    e.put(3, c.labelCol, "Artist :", WHITE, RED);
    e.put(3, c.fieldCol, artist, WHITE, RED);
    e.put(4, c.labelCol, "Title  :", WHITE, RED);
    e.put(4, c.fieldCol, title, WHITE, RED);
    e.put(5, c.labelCol, "Media  :", WHITE, RED);
    e.put(5, c.fieldCol, media, WHITE, RED);
    e.put(5, c.nameCol, name, YELLOW, RED);
    e.put(7, 3, c.commentLabel, WHITE, RED);
    putMemo(e, 7, c.commentCol, memo, 15, 60, WHITE, RED);
    e.put(23, c.f5Col, c.f5Text, WHITE, RED);
    expectScreen(e);
    EXPECT_EQ(keys.seenRow, 3);
    EXPECT_EQ(keys.seenCol, 9);
  }
}

TEST_F(AuditFormsTest, MediaFormCellByCell) {
  const std::string code = "M1234567", name = wide('N', 30);
  st.addMedia(code, name);
  ctx.ACTION = 2;
  EXPECT_FALSE(st.run(forms::MED_FRM));
  // The window's corner is at screen row 10, column 17.
  ExpectedScreen e;
  auto put = [&](int r, int c, const std::string& s, int fg, int bg) {
    e.put(r + 9, c + 16, s, fg, bg);
  };
  e.box(10, 17, 6, 47, WHITE, RED);
  e.fill(11, 64, 5, 1, HALF, BLACK, BLACK);   // shadow: rows 2-6 of column 48
  e.fill(16, 19, 1, 46, HALF, BLACK, BLACK);  // and row 7 from column 3
  put(1, 13, " Media Type Entry Form ", WHITE, RED);
  put(6, 9, " " + forms::centred("Record will be Changed") + " ", WHITE, RED);
  put(3, 7, "Code :", WHITE, RED);
  put(3, 13, code, WHITE, BLACK);
  put(4, 7, "Name :", WHITE, RED);
  put(4, 13, name, WHITE, RED);
  expectScreen(e);
  EXPECT_EQ(keys.seenRow, 12);
  EXPECT_EQ(keys.seenCol, 29);
}

TEST_F(AuditFormsTest, AudioSelectionFormCellByCell) {
  const std::string title = wide('T', 60), memo = memoText(6, 50);
  ctx.AUD_SEL.CLEAR();
  ctx.SEA.ITEM_CODE.set("A1");
  ctx.SEA.NUMBER.setNum(42);
  ctx.SEA.TITLE.set(title);
  ctx.SEA.LENGTH.setNum(*data::timeValue("12:34:56"));
  ctx.SEA.COMMENT.set(memo);
  ctx.AUD_SEL.ADD();
  ASSERT_EQ(ctx.store.ERRORCODE(), 0) << ctx.store.ERROR();
  ctx.AUD.AUDIO_CODE.set("A1");
  ctx.ACTION = 2;
  EXPECT_FALSE(st.run(forms::ASEL_UPD));
  // The window's corner is at screen row 9, column 2.
  ExpectedScreen e;
  auto put = [&](int r, int c, const std::string& s, int fg, int bg) {
    e.put(r + 8, c + 1, s, fg, bg);
  };
  e.box(9, 2, 15, 77, WHITE, RED);
  e.fill(10, 3, 13, 75, ' ', GRAY, RED);      // the inside is in the window's colours
  e.fill(10, 79, 14, 1, HALF, BLACK, BLACK);  // shadow: rows 2-15 of column 78
  e.fill(24, 4, 1, 76, HALF, BLACK, BLACK);   // and row 16 from column 3
  put(2, 32, "Audio Selections", GRAY, RED);
  put(15, 25, forms::centred("Record will be Changed"), GRAY, RED);  // fills the line's gap
  put(4, 3, "Number   :", GRAY, RED);
  put(4, 13, "42", WHITE, BLACK);
  put(6, 3, "Title    :", GRAY, RED);
  put(6, 13, title, GRAY, RED);
  put(7, 3, "Length   :", GRAY, RED);
  put(7, 13, "12:34:56", GRAY, RED);
  put(8, 3, "Comments :", GRAY, RED);
  for (int i = 0; i < 6; ++i)
    put(8 + i, 13, memo.substr(static_cast<std::size_t>(i * 50), 50), GRAY, RED);
  expectScreen(e);
  EXPECT_EQ(keys.seenRow, 12);
}

TEST_F(AuditFormsTest, VideoSelectionFormCellByCell) {
  const std::string title = wide('T', 60), director = wide('D', 40), actor = wide('A', 40),
                    actress = wide('S', 40), memo = memoText(6, 50);
  ctx.VID_SEL.CLEAR();
  ctx.SEL.ITEM_CODE.set("V1");
  ctx.SEL.NUMBER.setNum(42);
  ctx.SEL.TITLE.set(title);
  ctx.SEL.DIRECTOR.set(director);
  ctx.SEL.ACTOR.set(actor);
  ctx.SEL.ACTRESS.set(actress);
  ctx.SEL.CNT_ST.setNum(999999);
  ctx.SEL.CNT_END.setNum(12345);
  ctx.SEL.TIME_LENG.set("12:34:56");
  ctx.SEL.COMMENT.set(memo);
  ctx.VID_SEL.ADD();
  ASSERT_EQ(ctx.store.ERRORCODE(), 0) << ctx.store.ERROR();
  ctx.VID.VIDEO_CODE.set("V1");
  ctx.ACTION = 2;
  EXPECT_FALSE(st.run(forms::SEL_UPD));
  // The window's corner is at screen row 2, column 2; it has no shadow.
  ExpectedScreen e;
  auto put = [&](int r, int c, const std::string& s, int fg, int bg) {
    e.put(r + 1, c + 1, s, fg, bg);
  };
  e.box(2, 2, 23, 77, WHITE, RED);
  e.fill(3, 3, 21, 75, ' ', GRAY, RED);
  put(2, 32, "Video Selections", GRAY, RED);
  put(23, 25, forms::centred("Record will be Changed"), GRAY, RED);
  put(3, 5, "Number   :", GRAY, RED);
  put(3, 15, "42", WHITE, BLACK);
  put(5, 5, "Title    :", GRAY, RED);
  put(5, 15, title, GRAY, RED);
  put(6, 5, "Director :", GRAY, RED);
  put(6, 15, director, GRAY, RED);
  put(8, 5, "Lead Actor   :", GRAY, RED);
  put(8, 19, actor, GRAY, RED);
  put(9, 5, "Lead Actress :", GRAY, RED);
  put(9, 19, actress, GRAY, RED);
  put(11, 5, "Counter start :", GRAY, RED);
  put(11, 20, " 99,999.9", GRAY, RED);
  put(12, 5, "Counter stop  :", GRAY, RED);
  put(12, 20, "  1,234.5", GRAY, RED);
  put(14, 5, "Time :", GRAY, RED);
  put(14, 12, "12:34:56", GRAY, RED);
  put(16, 5, "Comments :", GRAY, RED);
  for (int i = 0; i < 6; ++i)
    put(16 + i, 15, memo.substr(static_cast<std::size_t>(i * 50), 50), GRAY, RED);
  expectScreen(e);
  EXPECT_EQ(keys.seenRow, 4);
  EXPECT_EQ(keys.seenCol, 16);
}

// One field of a form: where it is, how it edits, and its help topic.
struct FieldCase {
  const char* form;
  int hops;             // Enter presses from the identifying field to reach it
  int row, col, width;  // on the screen
  enum Kind { Text, Memo, Number, Time } kind;
  bool insert, upper, leftJustify, immediate;
  const char* help;
};

class AuditFieldsTest : public AuditFormsTest {
 protected:
  struct FormOf {
    void (*proc)(data::Context&);
    store::File* file;
    // The field under test by its screen position, read back from the record buffer.
    std::function<std::string(int row, int col)> value;
  };

  void SetUp() override {
    AuditFormsTest::SetUp();
    for (store::File* f : {&ctx.AUDIO, &ctx.VIDEO, &ctx.MEDIA, &ctx.AUD_SEL, &ctx.VID_SEL})
      addRecord(*f);

    std::ofstream(helpPath()) << helpText();
    ctx.con.helpFile(helpPath());
  }

  // The file's one record: every text field "ab", a selection numbered 42.
  void addRecord(store::File& f) {
    f.CLEAR();
    if (&f == &ctx.AUDIO) {
      for (auto x : {ctx.AUD.AUDIO_CODE, ctx.AUD.ARTIST, ctx.AUD.TITLE, ctx.AUD.MEDIA}) x.set("ab");
      ctx.AUD.COMMENT.set("ab");
    } else if (&f == &ctx.VIDEO) {
      for (auto x : {ctx.VID.VIDEO_CODE, ctx.VID.ARTIST, ctx.VID.TITLE, ctx.VID.MEDIA}) x.set("ab");
      ctx.VID.COMMENT.set("ab");
    } else if (&f == &ctx.MEDIA) {
      ctx.MED.MEDIA_CODE.set("ab");
      ctx.MED.MEDIA_NAME.set("ab");
    } else if (&f == &ctx.AUD_SEL) {
      ctx.SEA.NUMBER.setNum(42);
      ctx.SEA.TITLE.set("ab");
      ctx.SEA.COMMENT.set("ab");
    } else {
      ctx.SEL.NUMBER.setNum(42);
      for (auto x : {ctx.SEL.TITLE, ctx.SEL.DIRECTOR, ctx.SEL.ACTOR, ctx.SEL.ACTRESS}) x.set("ab");
      ctx.SEL.COMMENT.set("ab");
    }
    f.ADD();
    ASSERT_EQ(ctx.store.ERRORCODE(), 0) << ctx.store.ERROR();
    ASSERT_EQ(f.POINTER(), 1);
  }

  std::string helpPath() const { return (dir.path / "FORMS.HLP").string(); }
  // Each topic's text names the topic, so that the text shown tells which topic was asked.
  static std::string helpText() {
    std::string t;
    for (const char* topic :
         {"AUD_FRM",  "VID_FRM", "MED_FRM",  "SEL_UPD", "AUD_CODE", "AUD_ART",  "AUD_TITL",
          "MEDIA",    "COMM_AC", "VID_CODE", "VID_ART", "VID_TITL", "VIDEO_CO", "MED_CODE",
          "MED_NAME", "NUMBER",  "TITLE",    "LENGTH",  "COMMENT",  "DIRECTOR", "ACTOR",
          "ACTRESS",  "CNT_ST",  "CNT_END",  "TM_LNG"})
      t += std::string("@") + topic + "\n<" + topic + ">\n";
    return t + "@" + Console::EDITING_TOPIC + " Editing keys\n<EDITKEYS>\n";
  }

  FormOf formOf(const std::string& name) {
    auto byPos = [](std::vector<std::pair<std::pair<int, int>, std::function<std::string()>>> m) {
      return [m](int r, int c) {
        for (auto& [pos, get] : m)
          if (pos == std::make_pair(r, c)) return get();
        ADD_FAILURE() << "no field at " << r << "/" << c;
        return std::string();
      };
    };
    auto text = [](data::Field f) { return std::function<std::string()>([f] { return f.get(); }); };
    auto memo = [](data::Memo m) { return std::function<std::string()>([m] { return m.get(); }); };
    auto& A = ctx.AUD;
    auto& V = ctx.VID;
    auto& S = ctx.SEA;
    auto& L = ctx.SEL;
    if (name == "AUD_FRM")
      return {forms::AUD_FRM, &ctx.AUDIO,
              byPos({{{3, 9}, text(A.AUDIO_CODE)},
                     {{3, 28}, text(A.ARTIST)},
                     {{4, 28}, text(A.TITLE)},
                     {{5, 28}, text(A.MEDIA)},
                     {{7, 12}, memo(A.COMMENT)}})};
    if (name == "VID_FRM")
      return {forms::VID_FRM, &ctx.VIDEO,
              byPos({{{3, 9}, text(V.VIDEO_CODE)},
                     {{3, 29}, text(V.ARTIST)},
                     {{4, 29}, text(V.TITLE)},
                     {{5, 29}, text(V.MEDIA)},
                     {{7, 13}, memo(V.COMMENT)}})};
    if (name == "MED_FRM")
      return {forms::MED_FRM, &ctx.MEDIA,
              byPos({{{12, 29}, text(ctx.MED.MEDIA_CODE)}, {{13, 29}, text(ctx.MED.MEDIA_NAME)}})};
    if (name == "ASEL_UPD")
      return {forms::ASEL_UPD, &ctx.AUD_SEL,
              byPos({{{14, 14}, text(S.TITLE)}, {{16, 14}, memo(S.COMMENT)}})};
    return {forms::SEL_UPD, &ctx.VID_SEL,
            byPos({{{6, 16}, text(L.TITLE)},
                   {{7, 16}, text(L.DIRECTOR)},
                   {{9, 20}, text(L.ACTOR)},
                   {{10, 20}, text(L.ACTRESS)},
                   {{17, 16}, memo(L.COMMENT)}})};
  }

  // Opens the form on a change of the file's one record.
  void open(const FormOf& f) {
    f.file->GET(std::int64_t{1});
    ASSERT_EQ(ctx.store.ERRORCODE(), 0) << ctx.store.ERROR();
    if (f.file == &ctx.AUD_SEL || f.file == &ctx.VID_SEL) {
      ctx.AUD.AUDIO_CODE.set("A1");
      ctx.VID.VIDEO_CODE.set("V1");
    }
    ctx.ACTION = 2;
  }
};

const FieldCase FIELDS[] = {
    {"AUD_FRM", 0, 3, 9, 8, FieldCase::Text, true, true, true, false, "AUD_CODE"},
    {"AUD_FRM", 1, 3, 28, 30, FieldCase::Text, true, false, true, false, "AUD_ART"},
    {"AUD_FRM", 2, 4, 28, 35, FieldCase::Text, true, false, true, false, "AUD_TITL"},
    {"AUD_FRM", 3, 5, 28, 8, FieldCase::Text, true, true, true, false, "MEDIA"},
    {"AUD_FRM", 4, 7, 12, 60, FieldCase::Memo, false, false, true, false, "COMM_AC"},
    {"VID_FRM", 0, 3, 9, 8, FieldCase::Text, true, true, true, false, "VID_CODE"},
    {"VID_FRM", 1, 3, 29, 30, FieldCase::Text, true, false, true, false, "VID_ART"},
    {"VID_FRM", 2, 4, 29, 35, FieldCase::Text, true, false, true, false, "VID_TITL"},
    {"VID_FRM", 3, 5, 29, 8, FieldCase::Text, true, true, true, false, "MEDIA"},
    {"VID_FRM", 4, 7, 13, 60, FieldCase::Memo, false, false, true, false, "VIDEO_CO"},
    {"MED_FRM", 0, 12, 29, 8, FieldCase::Text, true, true, true, false, "MED_CODE"},
    {"MED_FRM", 1, 13, 29, 30, FieldCase::Text, true, false, true, false, "MED_NAME"},
    {"ASEL_UPD", 0, 12, 14, 2, FieldCase::Number, false, false, false, true, "NUMBER"},
    {"ASEL_UPD", 1, 14, 14, 60, FieldCase::Text, false, false, true, true, "TITLE"},
    {"ASEL_UPD", 2, 15, 14, 8, FieldCase::Time, true, false, false, true, "LENGTH"},
    {"ASEL_UPD", 3, 16, 14, 50, FieldCase::Memo, false, false, true, false, "COMMENT"},
    {"SEL_UPD", 0, 4, 16, 2, FieldCase::Number, false, false, false, true, "NUMBER"},
    {"SEL_UPD", 1, 6, 16, 60, FieldCase::Text, false, false, true, true, "TITLE"},
    // No mode of their own: the user's setting, overwrite until Ins is pressed.
    {"SEL_UPD", 2, 7, 16, 40, FieldCase::Text, false, false, true, false, "DIRECTOR"},
    {"SEL_UPD", 3, 9, 20, 40, FieldCase::Text, false, false, true, false, "ACTOR"},
    {"SEL_UPD", 4, 10, 20, 40, FieldCase::Text, false, false, true, false, "ACTRESS"},
    {"SEL_UPD", 5, 12, 21, 9, FieldCase::Number, false, false, false, false, "CNT_ST"},
    {"SEL_UPD", 6, 13, 21, 9, FieldCase::Number, false, false, false, false, "CNT_END"},
    {"SEL_UPD", 7, 15, 13, 8, FieldCase::Time, true, false, true, false, "TM_LNG"},
    {"SEL_UPD", 8, 17, 16, 50, FieldCase::Memo, true, false, true, false, "COMMENT"},
};

// " x" typed at the start of a field holding "ab", as each field's options make it.
TEST_F(AuditFieldsTest, TextFieldsEditWithTheirOptions) {
  for (const FieldCase& c : FIELDS) {
    // The form's last data field: leaving it forward writes the record.
    const bool last = &c == std::end(FIELDS) - 1 || (&c + 1)->hops == 0;
    if (c.kind != FieldCase::Text && c.kind != FieldCase::Memo) continue;
    SCOPED_TRACE(std::string(c.form) + " field at " + std::to_string(c.row) + "/" +
                 std::to_string(c.col));
    FormOf f = formOf(c.form);
    open(f);
    for (int i = 0; i < c.hops; ++i) keys.push(K_ENTER);
    keys.type(" x");
    // Any other field is left with Enter and the form closed without writing.
    keys.push(c.kind == FieldCase::Memo ? K_TAB : K_ENTER);
    if (!last) keys.push(K_CTRL_ESC);
    ASSERT_TRUE(st.run(f.proc));
    ASSERT_EQ(keys.pending(), 0u);
    if (last) {
      EXPECT_EQ(ctx.ACTION, 0);
      f.file->GET(std::int64_t{1});
    }
    std::string want = c.insert ? " xab" : " x";
    if (c.upper) want = " XAB";
    // What a comment does with its left-justify option is this program's own choice: it
    // keeps the lines as typed.
    if (c.leftJustify && c.kind == FieldCase::Text) want = want.substr(1);
    EXPECT_EQ(f.value(c.row, c.col).substr(0, 6), pad(want, 6));
  }
}

// Typing a field full completes it by itself only where the field is immediate.
TEST_F(AuditFieldsTest, OnlyImmediateFieldsCompleteWhenFull) {
  for (const FieldCase& c : FIELDS) {
    if (c.kind == FieldCase::Memo) continue;
    SCOPED_TRACE(std::string(c.form) + " field at " + std::to_string(c.row) + "/" +
                 std::to_string(c.col));
    FormOf f = formOf(c.form);
    open(f);
    for (int i = 0; i < c.hops; ++i) keys.push(K_ENTER);
    // A text field is emptied first; a number is retyped and a time overwritten anyway.
    if (c.kind == FieldCase::Text) keys.push({K_DEL, K_DEL});
    std::string typed = c.kind == FieldCase::Time ? "012345"
                        : c.kind == FieldCase::Text
                            ? std::string(static_cast<std::size_t>(c.width), 'k')
                            : std::string("1234567.8").substr(0, static_cast<std::size_t>(c.width));
    keys.type(typed);
    EXPECT_FALSE(st.run(f.proc));
    const bool stayed = keys.seenRow == c.row && keys.seenCol == c.col + c.width - 1;
    EXPECT_EQ(stayed, !c.immediate) << "cursor at " << keys.seenRow << "/" << keys.seenCol;
  }
}

// F1 in each field shows its own topic with the editing keys at its foot; on the delete
// confirmation, the form's alone.
TEST_F(AuditFieldsTest, F1ShowsEachFieldsTopic) {
  for (const FieldCase& c : FIELDS) {
    SCOPED_TRACE(std::string(c.form) + " " + c.help);
    FormOf f = formOf(c.form);
    open(f);
    for (int i = 0; i < c.hops; ++i) keys.push(K_ENTER);
    keys.push(K_F1);
    EXPECT_FALSE(st.run(f.proc));  // waits in the help window
    EXPECT_TRUE(keys.seenText(std::string("<") + c.help + ">"));
    EXPECT_TRUE(keys.seenText("Editing keys:"));
    EXPECT_TRUE(keys.seenText("<EDITKEYS>"));
  }
  for (const char* form : {"AUD_FRM", "VID_FRM", "MED_FRM", "ASEL_UPD", "SEL_UPD"}) {
    SCOPED_TRACE(form);
    FormOf f = formOf(form);
    open(f);
    ctx.ACTION = 3;
    keys.push(K_F1);
    EXPECT_FALSE(st.run(f.proc));
    const std::string topic =
        std::string(form).find("SEL_UPD") != std::string::npos ? "SEL_UPD" : form;
    EXPECT_TRUE(keys.seenText("<" + topic + ">"));
    EXPECT_FALSE(keys.seenText("<EDITKEYS>"));
  }
}

// A number the record cannot hold, or a sign the number does not take, is refused with a beep,
// never stored cut to what fits; also when the form is completed with Ctrl-Enter.
TEST_F(AuditFieldsTest, NumbersTheRecordCannotHoldAreRefused) {
  struct Case {
    const char* what;
    const char* form;
    int hops, row;
    std::string typed;
    Key end;
    bool taken;
    std::int64_t stored;  // the buffer's value afterwards
  } cases[] = {
      {"counter start, largest", "SEL_UPD", 5, 12, "99999.9", K_ENTER, true, 999999},
      {"counter start, 100000", "SEL_UPD", 5, 12, "100000", K_ENTER, false, 0},
      {"counter stop, 100000.0", "SEL_UPD", 6, 13, "100000.0", K_ENTER, false, 0},
      {"counter start, 100000 and Ctrl-Enter", "SEL_UPD", 5, 12, "100000", K_CTRL_ENTER, false, 0},
      {"counter stop, 123,456.7 and Ctrl-Enter", "SEL_UPD", 6, 13, "123456.7", K_CTRL_ENTER, false,
       0},
      {"video number, negative", "SEL_UPD", 0, 4, "-5", K_NONE, false, 42},
      {"audio number, negative", "ASEL_UPD", 0, 12, "-5", K_NONE, false, 42},
      {"audio number, 07", "ASEL_UPD", 0, 12, "07", K_NONE, true, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FormOf f = formOf(c.form);
    open(f);
    for (int i = 0; i < c.hops; ++i) keys.push(K_ENTER);
    keys.type(c.typed);
    if (c.end != K_NONE) keys.push(c.end);
    keys.beeps = 0;
    EXPECT_FALSE(st.run(f.proc));  // waits in the field, or in the next one
    EXPECT_EQ(keys.beeps, c.taken ? 0 : 1);
    EXPECT_EQ(keys.seenRow == c.row, !c.taken) << "cursor at " << keys.seenRow;
    const bool video = f.file == &ctx.VID_SEL;
    data::Field field = !video        ? ctx.SEA.NUMBER
                        : c.hops == 5 ? ctx.SEL.CNT_ST
                        : c.hops == 6 ? ctx.SEL.CNT_END
                                      : ctx.SEL.NUMBER;
    EXPECT_EQ(field.num(), c.stored);
    // Nothing reached the file.
    f.file->GET(std::int64_t{1});
    EXPECT_EQ(field.num(), video && c.hops > 0 ? 0 : 42);
  }
}

// The keys of the delete confirmation, on every form: only Enter and Ctrl-Enter delete.
TEST_F(AuditFieldsTest, DeleteConfirmationKeys) {
  struct Case {
    const char* what;
    Key key;
    bool deleted, closed;
    int beeps;
  } cases[] = {
      {"Enter", K_ENTER, true, true, 0},
      {"Ctrl-Enter", K_CTRL_ENTER, true, true, 0},
      {"Esc", K_ESC, false, true, 0},
      {"Ctrl-Esc", K_CTRL_ESC, false, true, 0},
      {"Up asks again", K_UP, false, false, 0},
      {"Shift-Tab asks again, as Up does", K_SHIFT_TAB, false, false, 0},
      {"Tab", K_TAB, false, false, 1},
      {"Down", K_DOWN, false, false, 1},
      {"a letter", 'y', false, false, 1},
      {"F2", K_F2, false, false, 1},
  };
  struct Form {
    const char* name;
    int msgRow, msgCol;  // the message field on the screen
  } forms[] = {{"AUD_FRM", 25, 26},
               {"VID_FRM", 25, 26},
               {"MED_FRM", 15, 26},
               {"ASEL_UPD", 23, 26},
               {"SEL_UPD", 24, 26}};
  for (const Form& form : forms) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(form.name) + ": " + c.what);
      FormOf f = formOf(form.name);
      open(f);
      ctx.ACTION = 3;
      keys.beeps = 0;
      keys.push(c.key);
      EXPECT_EQ(st.run(f.proc), c.closed);
      EXPECT_EQ(keys.at(form.msgRow, form.msgCol, 30), forms::centred("Press Enter to Delete"));
      EXPECT_EQ(keys.beeps, c.beeps);
      EXPECT_EQ(f.file->RECORDS(), c.deleted ? 0 : 1);
      if (c.closed) {
        EXPECT_EQ(ctx.ACTION, c.deleted ? 0 : 3);
      }
      if (f.file->RECORDS() == 0) addRecord(*f.file);  // back for the next case
    }
  }
}

// F2 in the media field opens the media table on the code as typed, also when no media type
// has that code yet, so that the table starts where the user was heading.
TEST_F(AuditFieldsTest, F2OpensTheMediaTableOnTheTypedCode) {
  struct Seen {
    int action = -1;
    std::string code;
  };
  auto seen = std::make_shared<Seen>();
  ctx.proc.MEDIA_LKP = [seen](data::Context& c) {
    seen->action = c.ACTION;
    seen->code = c.MED.MEDIA_CODE.get();
  };
  for (const char* form : {"AUD_FRM", "VID_FRM"}) {
    for (const char* typed : {"ab", "zz"}) {
      SCOPED_TRACE(std::string(form) + " " + typed);
      FormOf f = formOf(form);
      open(f);
      *seen = {};
      keys.push({K_ENTER, K_ENTER, K_ENTER, K_DEL, K_DEL});
      keys.type(typed);
      keys.push(K_F2);
      EXPECT_FALSE(st.run(f.proc));  // nothing picked: back in the media field
      EXPECT_EQ(seen->action, 4);
      // The media type found (its code as it is kept), or the code typed, in capitals.
      EXPECT_EQ(seen->code, pad(std::string(typed) == "ab" ? "ab" : "ZZ", 8));
      EXPECT_EQ(ctx.ACTION, 2);
      EXPECT_EQ(keys.seenRow, 5);
    }
  }
}

// The identifying field is checked as it is left: on the item code case by case, on the
// media code whatever the case, on a selection's number among selections of the item code
// the buffer holds (still blank while adding). The record being changed never counts.
TEST_F(AuditFieldsTest, IdentifyingFieldDuplicateCheck) {
  st.addAudio("X1");
  ctx.VIDEO.CLEAR();
  ctx.VID.VIDEO_CODE.set("X1");
  ctx.VIDEO.ADD();
  st.addMedia("X1", "Tape");
  // Where each form's identifying field and message field are on the screen.
  struct Place {
    int idRow, idCol, msgRow;
  };
  const std::map<std::string, Place> places = {{"AUD_FRM", {3, 9, 25}},
                                               {"VID_FRM", {3, 9, 25}},
                                               {"MED_FRM", {12, 29, 15}},
                                               {"ASEL_UPD", {12, 14, 23}},
                                               {"SEL_UPD", {4, 16, 24}}};
  struct Case {
    const char* form;
    int action;
    const char* typed;  // on an add; nothing typed on a change
    bool duplicate;
  } cases[] = {
      {"AUD_FRM", 1, "x1", true},  {"AUD_FRM", 1, "ab", false},  {"AUD_FRM", 2, "", false},
      {"VID_FRM", 1, "x1", true},  {"VID_FRM", 1, "ab", false},  {"VID_FRM", 2, "", false},
      {"MED_FRM", 1, "x1", true},  {"MED_FRM", 1, "ab", true},   {"MED_FRM", 2, "", false},
      {"ASEL_UPD", 1, "42", true}, {"ASEL_UPD", 1, "41", false}, {"ASEL_UPD", 2, "", false},
      {"SEL_UPD", 1, "42", true},  {"SEL_UPD", 1, "41", false},  {"SEL_UPD", 2, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.form) + " " + std::to_string(c.action) + " '" + c.typed + "'");
    FormOf f = formOf(c.form);
    const Place at = places.at(c.form);
    if (c.action == 2) {
      open(f);
    } else {
      ctx.AUD.AUDIO_CODE.set("A1");
      ctx.VID.VIDEO_CODE.set("V1");
      st.prepareAdd(*f.file);
    }
    keys.beeps = 0;
    keys.type(c.typed);
    const bool selection = f.file == &ctx.AUD_SEL || f.file == &ctx.VID_SEL;
    if (!selection || c.action == 2) keys.push(K_ENTER);  // two digits complete a number
    EXPECT_FALSE(st.run(f.proc));
    const char* message = c.duplicate     ? "CREATES DUPLICATE ENTRY"
                          : c.action == 1 ? "Record will be Added"
                                          : "Record will be Changed";
    EXPECT_EQ(keys.at(at.msgRow, 26, 30), forms::centred(message));
    EXPECT_EQ(keys.beeps, c.duplicate ? 1 : 0);
    const bool onId =
        keys.seenRow == at.idRow && keys.seenCol >= at.idCol && keys.seenCol < at.idCol + 8;
    EXPECT_EQ(onId, c.duplicate) << "cursor at " << keys.seenRow << "/" << keys.seenCol;
  }
}

// F5 in any field of an item form opens the item's selections under the code as it stands on
// the screen, then comes back to that field with the action code as it was; the field's own
// check does not run and nothing is written.
TEST_F(AuditFieldsTest, F5FromEveryFieldOfTheItemForms) {
  st.addAudio("X1");
  ctx.VIDEO.CLEAR();
  ctx.VID.VIDEO_CODE.set("X1");
  ctx.VIDEO.ADD();
  struct Seen {
    int calls = 0, action = -1;
    std::string code;
  };
  auto seen = std::make_shared<Seen>();
  auto list = [seen](data::Field code) {
    return [seen, code](data::Context& c) {
      ++seen->calls;
      seen->action = c.ACTION;
      seen->code = code.get();
      c.ACTION = 0;  // whatever the list leaves, the form restores its own
    };
  };
  ctx.proc.ASEL_TBL = list(ctx.AUD.AUDIO_CODE);
  ctx.proc.SEL_TBL = list(ctx.VID.VIDEO_CODE);
  struct Case {
    const char* what;
    const char* form;
    int action;
    std::vector<Key> before;  // keys that lead to the field, then F5
    std::string code;         // the code the list sees
    int row, col;  // where the field read again starts: the field is read again from its start
  } cases[] = {
      {"a taken code, typed", "AUD_FRM", 1, {'x', '1'}, "X1", 3, 9},
      {"the artist", "AUD_FRM", 2, {K_ENTER}, "X1", 3, 28},
      {"the comment", "AUD_FRM", 2, {K_ENTER, K_ENTER, K_ENTER, K_ENTER, 'q'}, "X1", 7, 12},
      {"the delete confirmation", "AUD_FRM", 3, {}, "X1", 0, 0},
      {"a code, typed", "VID_FRM", 1, {'v', '9'}, "V9", 3, 9},
      {"the media", "VID_FRM", 2, {K_ENTER, K_ENTER, K_ENTER}, "X1", 5, 29},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.form) + ": " + c.what);
    FormOf f = formOf(c.form);
    if (c.action == 1) {
      st.prepareAdd(*f.file);
    } else {
      const bool video = f.file == &ctx.VIDEO;
      (video ? ctx.VID.VIDEO_CODE : ctx.AUD.AUDIO_CODE).set("X1");
      f.file->GET(video ? ctx.VID.VIDEO_KEY : ctx.AUD.AUDIO_KEY);
      ASSERT_EQ(ctx.store.ERRORCODE(), 0);
      ctx.ACTION = static_cast<std::int16_t>(c.action);
    }
    const std::int64_t records = f.file->RECORDS();
    *seen = {};
    keys.beeps = 0;
    for (Key k : c.before) keys.push(k);
    keys.push(K_F5);
    EXPECT_FALSE(st.run(f.proc));  // back in the form, waiting
    EXPECT_EQ(seen->calls, 1);
    EXPECT_EQ(seen->action, c.action);
    EXPECT_EQ(seen->code, pad(c.code, 8));
    EXPECT_EQ(ctx.ACTION, c.action);
    EXPECT_EQ(keys.beeps, 0);
    EXPECT_EQ(f.file->RECORDS(), records);
    const char* message = c.action == 1   ? "Record will be Added"
                          : c.action == 2 ? "Record will be Changed"
                                          : "Press Enter to Delete";
    EXPECT_EQ(keys.at(25, 26, 30), forms::centred(message));
    if (c.row > 0) {
      EXPECT_EQ(keys.seenRow, c.row);
      EXPECT_EQ(keys.seenCol, c.col);
    }
  }
}

}  // namespace
