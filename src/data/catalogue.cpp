/*
 * Declares the layout of the six catalogue files, gives the rules for keeping typed text, and
 * builds the program context on top of them. Each declaration is made once, on first use, and
 * handed out by reference. The Context constructor declares all six to its store, then looks up
 * their fields and keys by name to fill the record views. A name that does not match its
 * declaration therefore throws while the context is being built, before any record is read.
 */
#include <algorithm>

#include "data/data.h"

namespace melvora::data {

namespace {

using store::FieldDecl;
using store::FileDecl;
using store::KeyDecl;
using store::Kind;

// These helpers fill a FieldDecl in its member order: name, kind, width, digits, places. Parts
// that a kind does not use are 0.
FieldDecl txt(std::string name, int width) {
  return {std::move(name), Kind::Text, width, 0, 0};
}
FieldDecl dec(std::string name, int digits, int places) {
  return {std::move(name), Kind::Decimal, 0, digits, places};
}
FieldDecl lng(std::string name) {
  return {std::move(name), Kind::Long, 0, 0, 0};
}
// The width 8 is the length of "hh:mm:ss", and the 10 of the next helper that of "#####-####".
FieldDecl timeTextField(std::string name) {
  return {std::move(name), Kind::TimeText, 8, 0, 0};
}
FieldDecl pattern(std::string name) {
  return {std::move(name), Kind::PatternText, 10, 0, 0};
}

// The audio and video files share this layout and differ only in their names, prefix and code
// field. The numbers in the keys are positions in d.fields (0 code, 1 artist, 2 title, 3 media),
// so moving a field means changing the keys with it.
FileDecl itemDecl(std::string name, std::string prefix, std::string codeField,
                  std::string codeKey) {
  FileDecl d;
  d.name = name;
  d.diskName = name + ".DAT";
  d.prefix = std::move(prefix);
  d.fields = {txt(codeField, 8), txt("ARTIST", 30), txt("TITLE", 35), txt("MEDIA", 8)};
  // 15 lines of 60 make 900 characters; the selection files below have 6 of 50, which is 300.
  d.memoSize = ITEM_MEMO_LINES * ITEM_MEMO_WIDTH;
  d.keys = {
      KeyDecl{codeKey, {0}, true, false},
      KeyDecl{"ARTIST_KEY", {1}, false, true},
      KeyDecl{"TITLE_KEY", {2}, false, true},
      KeyDecl{"MEDIA_KEY", {3}, false, true},
  };
  return d;
}

// Throwing here keeps an index of -1 from being stored in a record view and used later on a
// record.
Field field(store::File& f, std::string_view name) {
  Field r{&f, f.fieldIndex(name)};
  if (r.index < 0) throw std::logic_error("no field " + std::string(name));
  return r;
}
KeyRef key(store::File& f, std::string_view name) {
  KeyRef k = f.key(name);
  if (k.index < 0) throw std::logic_error("no key " + std::string(name));
  return k;
}

}  // namespace

// A function's static is built at the first call, once even if threads race for it, and the
// reference stays good until the program ends.
const FileDecl& audioDecl() {
  static const FileDecl d = itemDecl("AUDIO", "AUD", "AUDIO_CODE", "AUDIO_KEY");
  return d;
}

const FileDecl& videoDecl() {
  static const FileDecl d = itemDecl("VIDEO", "VID", "VIDEO_CODE", "VIDEO_KEY");
  return d;
}

const FileDecl& mediaDecl() {
  static const FileDecl d = [] {
    FileDecl d;
    d.name = "MEDIA";
    d.diskName = "MEDIA.DAT";
    d.prefix = "MED";
    d.fields = {txt("MEDIA_CODE", 8), txt("MEDIA_NAME", 30)};
    d.keys = {KeyDecl{"MEDIA_KEY", {0}, true, true}};
    return d;
  }();
  return d;
}

const FileDecl& audSelDecl() {
  static const FileDecl d = [] {
    FileDecl d;
    d.name = "AUD_SEL";
    d.diskName = "AUD_SEL.DAT";
    d.prefix = "SEA";
    d.fields = {dec("NUMBER", 3, 0), txt("ITEM_CODE", 8), txt("MEDIA_TYPE", 8), txt("TITLE", 60),
                lng("LENGTH")};
    d.memoSize = SEL_MEMO_LINES * SEL_MEMO_WIDTH;
    // Components are listed in key order, not field order: item code (1), number (0), media type
    // (2). The selections of one item thus stand together in the key, by number.
    d.keys = {KeyDecl{"MAIN_KEY", {1, 0, 2}, true, true}};
    return d;
  }();
  return d;
}

const FileDecl& vidSelDecl() {
  static const FileDecl d = [] {
    FileDecl d;
    d.name = "VID_SEL";
    d.diskName = "VID_SEL.DAT";
    d.prefix = "SEL";
    d.fields = {dec("NUMBER", 3, 0),        txt("ITEM_CODE", 8), txt("MEDIA_TYPE", 8),
                txt("TITLE", 60),           dec("CNT_ST", 6, 1), dec("CNT_END", 6, 1),
                timeTextField("TIME_LENG"), txt("ACTOR", 40),    txt("ACTRESS", 40),
                txt("DIRECTOR", 40)};
    d.memoSize = SEL_MEMO_LINES * SEL_MEMO_WIDTH;
    // Positions count through the wrapped field list above: ACTOR is 7, ACTRESS 8 and DIRECTOR 9.
    d.keys = {
        KeyDecl{"MAIN_KEY", {1, 0, 2}, true, true},
        KeyDecl{"ACT_KEY", {7}, false, true},
        KeyDecl{"ACTS_KEY", {8}, false, true},
        KeyDecl{"DIR_KEY", {9}, false, true},
    };
    return d;
  }();
  return d;
}

// This file has no keys and sets no memo size, so its view in the context has neither.
const FileDecl& userDecl() {
  static const FileDecl d = [] {
    FileDecl d;
    d.name = "USER";
    d.diskName = "USER.DAT";
    d.prefix = "USE";
    d.fields = {txt("NAME", 45), txt("ADDRESS_1", 50), txt("ADDRESS_2", 50),
                txt("CITY", 45), txt("STATE", 2),      pattern("ZIP")};
    return d;
  }();
  return d;
}

namespace {
struct TypedRule {
  const char* file;
  const char* field;
  TypedAs as;
};
constexpr TypedAs CODE{.upper = true, .leftJustify = true}, WORDS{.leftJustify = true};
// Fields are matched by name, so renaming one in its declaration means renaming it here; otherwise
// it silently loses its rule. Fields not listed, such as ITEM_CODE, are kept as they come.
constexpr TypedRule TYPED[] = {
    {"AUDIO", "AUDIO_CODE", CODE},  {"AUDIO", "ARTIST", WORDS},    {"AUDIO", "TITLE", WORDS},
    {"AUDIO", "MEDIA", CODE},       {"VIDEO", "VIDEO_CODE", CODE}, {"VIDEO", "ARTIST", WORDS},
    {"VIDEO", "TITLE", WORDS},      {"VIDEO", "MEDIA", CODE},      {"MEDIA", "MEDIA_CODE", CODE},
    {"MEDIA", "MEDIA_NAME", WORDS}, {"AUD_SEL", "TITLE", WORDS},   {"VID_SEL", "TITLE", WORDS},
    {"VID_SEL", "DIRECTOR", WORDS}, {"VID_SEL", "ACTOR", WORDS},   {"VID_SEL", "ACTRESS", WORDS},
};
}  // namespace

TypedAs typedAs(const FileDecl& file, int field) {
  // An index of -1, as a failed name lookup gives, ends here with neither rule.
  if (field < 0 || field >= static_cast<int>(file.fields.size())) return {};
  const FieldDecl& f = file.fields[static_cast<std::size_t>(field)];
  if (f.kind != Kind::Text) return {};
  for (const TypedRule& r : TYPED)
    if (file.name == r.file && f.name == r.field) return r.as;
  return {};
}

std::string typedText(TypedAs as, std::string_view text) {
  // For an empty or all-blank text the search gives npos, which min() cuts to the length, so
  // everything is removed. "  a1" under CODE becomes "A1"; trailing blanks stay.
  if (as.leftJustify) text.remove_prefix(std::min(text.find_first_not_of(' '), text.size()));
  std::string t(text);
  if (as.upper)
    for (char& c : t) c = screen::asciiUpper(c);
  return t;
}

// The file references are bound to what store.declare() returns, so store must stay declared
// before them in the struct: members are initialised in that order, whatever the order written
// here.
Context::Context(std::string dir, screen::Console& console, std::shared_ptr<store::Env> env)
    : store(std::move(dir), std::move(env)),
      AUDIO(store.declare(audioDecl())),
      VIDEO(store.declare(videoDecl())),
      MEDIA(store.declare(mediaDecl())),
      AUD_SEL(store.declare(audSelDecl())),
      VID_SEL(store.declare(vidSelDecl())),
      USER(store.declare(userDecl())),
      con(console) {
  // The values are matched to the members of AUD_t by position. Two fields swapped would still
  // compile, being of one type, so the order here must follow the struct; the same holds for the
  // views below.
  AUD = {&AUDIO,
         field(AUDIO, "AUDIO_CODE"),
         field(AUDIO, "ARTIST"),
         field(AUDIO, "TITLE"),
         field(AUDIO, "MEDIA"),
         Memo{&AUDIO},
         key(AUDIO, "AUDIO_KEY"),
         key(AUDIO, "ARTIST_KEY"),
         key(AUDIO, "TITLE_KEY"),
         key(AUDIO, "MEDIA_KEY")};
  VID = {&VIDEO,
         field(VIDEO, "VIDEO_CODE"),
         field(VIDEO, "ARTIST"),
         field(VIDEO, "TITLE"),
         field(VIDEO, "MEDIA"),
         Memo{&VIDEO},
         key(VIDEO, "VIDEO_KEY"),
         key(VIDEO, "ARTIST_KEY"),
         key(VIDEO, "TITLE_KEY"),
         key(VIDEO, "MEDIA_KEY")};
  MED = {&MEDIA, field(MEDIA, "MEDIA_CODE"), field(MEDIA, "MEDIA_NAME"), key(MEDIA, "MEDIA_KEY")};
  SEA = {&AUD_SEL,
         field(AUD_SEL, "NUMBER"),
         field(AUD_SEL, "ITEM_CODE"),
         field(AUD_SEL, "MEDIA_TYPE"),
         field(AUD_SEL, "TITLE"),
         field(AUD_SEL, "LENGTH"),
         Memo{&AUD_SEL},
         key(AUD_SEL, "MAIN_KEY")};
  SEL = {&VID_SEL,
         field(VID_SEL, "NUMBER"),
         field(VID_SEL, "ITEM_CODE"),
         field(VID_SEL, "MEDIA_TYPE"),
         field(VID_SEL, "TITLE"),
         field(VID_SEL, "CNT_ST"),
         field(VID_SEL, "CNT_END"),
         field(VID_SEL, "TIME_LENG"),
         field(VID_SEL, "ACTOR"),
         field(VID_SEL, "ACTRESS"),
         field(VID_SEL, "DIRECTOR"),
         Memo{&VID_SEL},
         key(VID_SEL, "MAIN_KEY"),
         key(VID_SEL, "ACT_KEY"),
         key(VID_SEL, "ACTS_KEY"),
         key(VID_SEL, "DIR_KEY")};
  USE = {&USER,
         field(USER, "NAME"),
         field(USER, "ADDRESS_1"),
         field(USER, "ADDRESS_2"),
         field(USER, "CITY"),
         field(USER, "STATE"),
         field(USER, "ZIP")};
}

void setMessage(Context& ctx, std::string_view text) {
  // The text is copied before MESSAGE is assigned, so it may be a view of MESSAGE itself. "Press
  // Enter to Delete" has 21 characters and gets 9 blanks.
  std::string m(text.substr(0, std::min<std::size_t>(text.size(), 30)));
  m.resize(30, ' ');
  ctx.MESSAGE = std::move(m);
}

}  // namespace melvora::data
