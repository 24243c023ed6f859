// The catalogue's six files, declared once for the whole program, and the program context:
// the record buffers with their fields by name (AUD:TITLE as AUD.TITLE), the action code,
// MESSAGE, the open files and the console.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "screen/screen.h"
#include "store/store.h"

namespace melvora::data {

using store::Field;
using store::KeyRef;
using store::Memo;

// ---- the declarations ----
const store::FileDecl& audioDecl();
const store::FileDecl& videoDecl();
const store::FileDecl& mediaDecl();
const store::FileDecl& audSelDecl();
const store::FileDecl& vidSelDecl();
const store::FileDecl& userDecl();

// Memo geometry: items 15 lines of 60, selections 6 lines of 50.
constexpr int ITEM_MEMO_LINES = 15, ITEM_MEMO_WIDTH = 60;
constexpr int SEL_MEMO_LINES = 6, SEL_MEMO_WIDTH = 50;

// ---- how a typed text is kept ----
// The entry forms read some text fields in capitals (the codes, the media field) and keep
// others without their leading blanks. Declared here with the files, so that the forms and
// import take it from one place and an imported value is kept as if it had been typed.
struct TypedAs {
  bool upper = false;        // a-z become A-Z
  bool leftJustify = false;  // leading blanks are dropped
};
// For a field of a file; a field no form types (or not a text) has neither.
TypedAs typedAs(const store::FileDecl& file, int field);
// The text as a form keeps it.
std::string typedText(TypedAs as, std::string_view text);

// ---- the record buffers, fields by name ----
struct AUD_t {
  store::File* FILE;
  Field AUDIO_CODE, ARTIST, TITLE, MEDIA;
  Memo COMMENT;
  KeyRef AUDIO_KEY, ARTIST_KEY, TITLE_KEY, MEDIA_KEY;
};
struct VID_t {
  store::File* FILE;
  Field VIDEO_CODE, ARTIST, TITLE, MEDIA;
  Memo COMMENT;
  KeyRef VIDEO_KEY, ARTIST_KEY, TITLE_KEY, MEDIA_KEY;
};
struct MED_t {
  store::File* FILE;
  Field MEDIA_CODE, MEDIA_NAME;
  KeyRef MEDIA_KEY;
};
struct SEA_t {  // AUD_SEL
  store::File* FILE;
  Field NUMBER, ITEM_CODE, MEDIA_TYPE, TITLE, LENGTH;
  Memo COMMENT;
  KeyRef MAIN_KEY;
};
struct SEL_t {  // VID_SEL
  store::File* FILE;
  Field NUMBER, ITEM_CODE, MEDIA_TYPE, TITLE, CNT_ST, CNT_END, TIME_LENG, ACTOR, ACTRESS, DIRECTOR;
  Memo COMMENT;
  KeyRef MAIN_KEY, ACT_KEY, ACTS_KEY, DIR_KEY;
};
struct USE_t {
  store::File* FILE;
  Field NAME, ADDRESS_1, ADDRESS_2, CITY, STATE, ZIP;
};

struct Context;
using Procedure = std::function<void(Context&)>;

// Every procedure of the program by name. wire() fills the table (src/wiring.h); a
// procedure that is not there does nothing. Layers call one another only through it, so
// that each layer builds and is tested on its own.
struct Procedures {
  Procedure START, AUDIO, VIDEO, REPORTS, AUD_RPT, VID_RPT;
  Procedure A_C_LKP, A_T_LKP, A_A_LKP, A_M_LKP, A_VW_SEL;
  Procedure V_C_LKP, V_T_LKP, V_A_LKP, V_M_LKP, V_VW_SEL;
  Procedure MEDIA_LKP;
  Procedure AUD_FRM, VID_FRM, MED_FRM;
  Procedure ASEL_TBL, SEL_TBL, ASEL_UPD, SEL_UPD;
  Procedure A_RPT_COD, A_RPT_ART, A_RPT_TIT, A_RPT_MED;
  Procedure V_RPT_COD, V_RPT_ART, V_RPT_TIT, V_RPT_DIR, V_RPT_ACT, V_RPT_ATRS, V_RPT_MED;
};

// The program's shared state for one station. Two contexts on one directory are two
// stations: each has its own store, files, buffers and console.
struct Context {
  Context(std::string dir, screen::Console& con, std::shared_ptr<store::Env> env = nullptr);
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  store::Store store;
  store::File &AUDIO, &VIDEO, &MEDIA, &AUD_SEL, &VID_SEL, &USER;
  AUD_t AUD;
  VID_t VID;
  MED_t MED;
  SEA_t SEA;
  SEL_t SEL;
  USE_t USE;

  std::int16_t ACTION = 0;  // 1 add, 2 change, 3 delete, 4 select; 0 done
  std::string MESSAGE = std::string(30, ' ');

  screen::Console& con;
  Procedures proc;
  // Where a report says that it is printing and, after it, where it went: set by the menu
  // it is chosen from while that menu is open (empty: nowhere).
  std::function<void(std::string_view)> note;

  // Calls a procedure of the table by name; nothing happens if it is not wired.
  void call(const Procedure& p) {
    if (p) p(*this);
  }
};

// Sets MESSAGE: cut or blank padded to its 30 characters.
void setMessage(Context& ctx, std::string_view text);

// ---- time values: hundredths since midnight plus one; 0 = no time ----
// "hh:mm:ss" with the tens-of-hours digit blank when 0 (" 1:02:03"); 0 shows as 8 blanks.
std::string timeText(std::int64_t value);
// The value of a time picture's text; nullopt for an invalid time (25 hours, 61 minutes).
// All blanks give 0. Blanks in digit places count as 0.
std::optional<std::int64_t> timeValue(std::string_view text);
bool validTimeText(std::string_view text);
// The time picture for entry fields: mask "##:##:##".
screen::Picture timePicture();
// A Var showing a Long time-value field through the time picture's text.
screen::Var timeVar(Field f);

// ---- pattern text "#####-####" ----
bool validPatternText(std::string_view text);  // digits (or blanks) in the # places

// ---- Vars over record buffer fields ----
screen::Var var(Field f);  // Text fields through get/set, Decimal and Long through getNum/setNum
screen::Var var(Memo m);

}  // namespace melvora::data
