/*
 * Opens the catalogue's files for the subcommands, turns record fields into UTF-8 cells and back,
 * and decides where output may go. table() pairs a store file with columns built from its
 * declaration; cell() and setCell() then pick a conversion by the column's kind and work directly
 * on that file's own fields, so a Table holds no data itself. Failures mostly travel as text: an
 * empty string is success, anything else is the reason to show the user. The opening functions
 * judge by the store's last error code, which has to be read before another store call replaces
 * it.
 */
#include "companions/common.h"

#include <sched.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iostream>

#include "companions/fit.h"
#include "screen/cp437.h"
#include "store/maintenance.h"

namespace melvora::companions {

// Each count has its own plural: 6 and 14 give "6 catalogue files (14 files on disk)", 1 and 1
// give "1 catalogue file (1 file on disk)".
std::string fileCount(int catalogueFiles, int onDisk) {
  return std::to_string(catalogueFiles) + " catalogue file" + (catalogueFiles == 1 ? "" : "s") +
         " (" + std::to_string(onDisk) + " file" + (onDisk == 1 ? "" : "s") + " on disk)";
}

// Counts the processors this process may run on, not those of the machine, so a station confined
// to two gets 2. The result is kept within 1 to 16, and a failed query counts as 1; callers size
// their per-thread storage by it and need at least one.
unsigned scanThreads() {
  cpu_set_t set;
  int n = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
  return static_cast<unsigned>(std::clamp(n, 1, 16));
}

// One pointer for the whole process, null until somebody assigns it through the returned
// reference. Each Station passes it on to its context, so an environment meant for a station has
// to be set before that station is made.
std::shared_ptr<store::Env>& stationEnv() {
  static std::shared_ptr<store::Env> env;
  return env;
}

Station::Station(std::string dir) : con(backend), ctx(std::move(dir), con, stationEnv()) {}

// Words the store's last error, so call it before any other store call. The file at fault may be a
// companion of f, which is why the store's own name for it goes before the declared one.
std::string storeFailure(const store::Store& st, const store::File& f) {
  const std::string& where = st.ERRORFILE();
  std::string text = (where.empty() ? f.decl().diskName : where) + ": " + st.ERROR();
  // The station has let the file go; a fresh opening finds what the disk holds.
  if (st.ERRORCODE() == store::E_OUTCOME_UNKNOWN)
    text += " (the disk failed as it was written: run melvora check, then look whether it is there)";
  return text;
}

// For calls that return their code, where storeFailure() reads the store's last error instead.
// Comment errors are blamed on the second name in diskFiles(); the memoSize test comes first
// because a file without comments has no such entry to name.
std::string codeFailure(const store::File& f, int code) {
  const bool memo =
      (code == store::E_BAD_MEMO_FILE || code == store::E_MEMO_NOT_FOUND) && f.decl().memoSize > 0;
  return (memo ? store::diskFiles(f.decl())[1] : f.decl().diskName) + ": " + store::errorText(code);
}

// Leaves the file shared when it succeeds, creating it or rebuilding lost keys on the way. With
// create false an absent file also returns "", so a caller that does not look at *missing would
// take it for an open one.
std::string openShared(store::Store& st, store::File& f, bool create, bool* missing) {
  if (missing) *missing = false;
  const std::string name = f.decl().diskName;
  // Worded only when called, so it reports the error of the latest store call and not the one at
  // this point.
  auto why = [&] { return storeFailure(st, f); };
  f.SHARE();
  if (st.ERRORCODE() == store::E_FILE_NOT_FOUND) {
    if (!create) {
      if (missing) *missing = true;
      return "";
    }
    f.CREATE();
    // In a read-only directory the file is missing because it cannot be made.
    if (st.ERRORCODE()) return name + ": cannot be created: " + st.ERROR();
    // Creating is followed by closing and sharing, so that a new file ends up in the same mode as
    // one that was there already.
    f.CLOSE();
    f.SHARE();
  }
  // Tests the latest SHARE, whether the first or the one after CREATE. The rebuild runs under
  // OPEN, not SHARE, and the file is shared again afterwards; the last line then judges that final
  // SHARE.
  if (st.ERRORCODE() == store::E_KEY_FILE_MISSING) {
    f.OPEN();
    if (st.ERRORCODE()) return name + ": keys must be rebuilt, and another station has it open";
    f.BUILD();
    if (st.ERRORCODE()) return why();
    f.CLOSE();
    f.SHARE();
  }
  return st.ERRORCODE() ? why() : "";
}

// Tries openShared() first, then falls back to reading with less: around a damaged journal, or
// without the keys. When a fallback works the result is "" and *note says what the user should
// know, so callers have to show the note as well as test the result.
std::string openForReading(store::Store& st, store::File& f, bool* missing, std::string* note,
                           bool* aroundJournal) {
  note->clear();
  std::string e = openShared(st, f, false, missing);
  // Kept now because the fallbacks below make store calls of their own, which may change the last
  // error.
  const int code = st.ERRORCODE();
  if (aroundJournal) *aroundJournal = false;
  // Reading around the journal leaves some updates out, so it is done only for a caller that
  // passed aroundJournal and can learn of it. For others the bad journal stays an error.
  if (!e.empty() && code == store::E_BAD_JOURNAL && aroundJournal) {
    if (store::shareAroundJournal(f) != 0) return storeFailure(st, f);
    *aroundJournal = true;
    *note = e +
            "; read with the updates its frames prove before the damage, without the rest"
            " (melvora check --repair keeps the ones it proves)";
    return "";
  }
  // Success, an absent file and errors that have nothing to do with keys end here; only a key file
  // that is invalid or missing leads to reading in record order.
  if (e.empty() || (code != store::E_INVALID_KEY_FILE && code != store::E_KEY_FILE_MISSING))
    return e;
  const std::string why = code == store::E_INVALID_KEY_FILE ? storeFailure(st, f) : e;
  if (store::shareForScan(f) != 0) return storeFailure(st, f);
  *note = why + "; read in record order without it (melvora check --repair rebuilds the keys)";
  return "";
}

// ---- tables ----

namespace {

// The index is kept in the column because cell() and setCell() address the store's fields by it.
// Times and ZIP codes get the width of their written form: 8 for "hh:mm:ss", 10 for "12345-6789".
Column fieldColumn(const store::FileDecl& d, int i) {
  const store::FieldDecl& f = d.fields[static_cast<std::size_t>(i)];
  Column c;
  c.name = f.name;
  c.field = i;
  c.width = f.width;
  switch (f.kind) {
    case store::Kind::Text:
      c.kind = Col::Text;
      break;
    case store::Kind::Decimal:
      c.kind = Col::Decimal, c.digits = f.digits, c.places = f.places;
      break;
    case store::Kind::Long:
      c.kind = Col::Long;
      break;
    case store::Kind::TimeText:
      c.kind = Col::TimeText, c.width = 8;
      break;
    case store::Kind::PatternText:
      c.kind = Col::Pattern, c.width = 10;
      break;
  }
  return c;
}

// Columns follow the declaration's field order, with the comment last if the file has one.
// timeField names a field that is held as a number but read and written as a time.
Table make(std::string name, store::File& f, int memoLinesN, int memoWidth,
           std::string_view timeField = {}) {
  Table t{std::move(name), &f, {}};
  const auto& d = f.decl();
  for (int i = 0; i < static_cast<int>(d.fields.size()); ++i) {
    Column c = fieldColumn(d, i);
    if (!timeField.empty() && c.name == timeField) c.kind = Col::Time;
    t.columns.push_back(c);
  }
  if (d.memoSize > 0) {
    Column m;
    m.name = "COMMENT";
    m.kind = Col::Memo;
    m.width = memoWidth;
    m.lines = memoLinesN;
    t.columns.push_back(m);
  }
  return t;
}

}  // namespace

const char* tableNames() {
  return "audio, video, media, audio-selections, video-selections, owner";
}

// Names match exactly, and an unknown one gives nullopt. The table points into ctx, so it must not
// outlive it. Only the audio selections have their LENGTH treated as a time; in the video
// selections every field keeps its declared kind.
std::optional<Table> table(data::Context& ctx, std::string_view name) {
  using namespace data;
  if (name == "audio") return make("audio", ctx.AUDIO, ITEM_MEMO_LINES, ITEM_MEMO_WIDTH);
  if (name == "video") return make("video", ctx.VIDEO, ITEM_MEMO_LINES, ITEM_MEMO_WIDTH);
  if (name == "media") return make("media", ctx.MEDIA, 0, 0);
  if (name == "audio-selections")
    return make("audio-selections", ctx.AUD_SEL, SEL_MEMO_LINES, SEL_MEMO_WIDTH, "LENGTH");
  if (name == "video-selections")
    return make("video-selections", ctx.VID_SEL, SEL_MEMO_LINES, SEL_MEMO_WIDTH);
  if (name == "owner") return make("owner", ctx.USER, 0, 0);
  return std::nullopt;
}

// The match is exact, capitals included; -1 means no such column and must be tested before
// indexing.
int columnIndex(const Table& t, std::string_view name) {
  for (std::size_t i = 0; i < t.columns.size(); ++i)
    if (t.columns[i].name == name) return static_cast<int>(i);
  return -1;
}

// Reads whatever record the file holds at the moment, so the caller moves to the record first.
// Plain text loses only its trailing blanks, since leading ones may be meant, while a time is
// trimmed on both sides.
std::string cell(const Table& t, const Column& c) {
  store::File& f = *t.file;
  switch (c.kind) {
    case Col::Text:
      return toUtf8(rtrim(f.text(c.field)));
    case Col::TimeText:
      return toUtf8(trim(f.text(c.field)));
    case Col::Pattern: {
      std::string v = rtrim(f.text(c.field));
      // "12345-" is a five-digit ZIP: shown without its empty extension
      if (v.size() == 6 && v[5] == '-') v.pop_back();
      return toUtf8(v);
    }
    case Col::Decimal:
      return decimalCell(f.number(c.field), c.places);
    case Col::Long:
      return std::to_string(f.number(c.field));
    case Col::Time:
      return timeCell(f.number(c.field));
    case Col::Memo: {
      std::string out;
      for (const auto& l : memoLines(f.memo(), c.width)) {
        out += toUtf8(l);
        out += '\n';
      }
      // Drops the newline after the last line, so a comment of two lines has one newline between
      // them and setMemo() does not see an extra line when it reads the cell back.
      if (!out.empty()) out.pop_back();
      return out;
    }
  }
  return "";
}

namespace {

// Judged on the UTF-8 as it came: a control character there is refused, while the glyph of a
// control byte (U+263A for 0x01), which export writes for a record holding one, is that byte.
std::string noControls(std::string_view utf8) {
  for (char ch : utf8)
    if (static_cast<unsigned char>(ch) < 32) return "a control character";
  return "";
}

// A UTF-8 text in code page 437; nullopt and *why when it cannot be. Under --fit (`fitted`
// given) each character the code page lacks becomes its nearest, each change named after
// `where`.
std::optional<std::string> convert(std::string_view text, const std::string& where,
                                   std::vector<std::string>* fitted, std::string* why) {
  // Without --fit the conversion is strict, and toCp437() gives the reason itself.
  if (!fitted) return toCp437(text, why);
  std::vector<std::string> changes;
  auto cp = fitCp437(text, &changes);
  if (!cp) *why = "text that is not UTF-8";
  for (const auto& ch : changes) fitted->push_back(where + " " + ch);
  return cp;
}

// A time as h:mm:ss kept in its text field; blank for none.
std::string setTimeText(store::File& f, const Column& c, const std::string& v,
                        std::string_view utf8) {
  if (v.empty()) {
    f.setText(c.field, "");
    return "";
  }
  // The text is parsed and written anew by timeText(), so the field gets one form however the time
  // was typed.
  auto tv = parseTimeCell(v);
  if (!tv) return "not a time (h:mm:ss): \"" + shown(utf8) + "\"";
  f.setText(c.field, data::timeText(*tv));
  return "";
}

// "12345", "12345-6789" and "123456789" are the ZIP forms, kept as "12345-6789" or "12345-".
std::string setZip(store::File& f, const Column& c, const std::string& v, std::string_view utf8) {
  std::string digits;
  for (char ch : v)
    if (ch != '-') digits += ch;
  // True for an empty string too, which is why the test below looks at v first: a blank ZIP is
  // allowed, but a lone "-" has no digits and is refused.
  bool allDigits = digits.find_first_not_of("0123456789") == std::string::npos;
  // Hyphens were taken out for counting, so their place is checked on v: "1234-56789" has nine
  // digits but its hyphen is at 4, not 5, and is refused. "12345-" passes and is stored as it is.
  if (!v.empty() && (!allDigits || (digits.size() != 5 && digits.size() != 9) ||
                     (v.find('-') != std::string::npos && v.find('-') != 5) ||
                     std::count(v.begin(), v.end(), '-') > 1))
    return "not a ZIP code (12345 or 12345-6789): \"" + shown(utf8) + "\"";
  if (v.empty())
    f.setText(c.field, "");
  else
    f.setText(c.field, digits.substr(0, 5) + "-" + digits.substr(5));
  return "";
}

// A text field: plain, a time kept as text, or a ZIP code.
std::string setText(store::File& f, const Column& c, std::string_view utf8,
                    std::vector<std::string>* fitted) {
  if (auto w = noControls(utf8); !w.empty()) return w;
  std::string why;
  auto cp = convert(utf8, c.name, fitted, &why);
  if (!cp) return why;
  // Trailing blanks go before the length is measured, so padding in the input does not make a text
  // too long.
  std::string v = rtrim(*cp);
  // Times and ZIP codes leave before the width check: their own parsers decide, and --fit does not
  // cut them.
  if (c.kind == Col::TimeText) return setTimeText(f, c, v, utf8);
  if (c.kind == Col::Pattern) return setZip(f, c, v, utf8);
  if (static_cast<int>(v.size()) > c.width) {
    if (!fitted)
      return "longer than " + std::to_string(c.width) + " characters (" +
             std::to_string(v.size()) + ")";
    // Trimmed again because the cut can end on a blank: "Blue Note" cut to 5 is "Blue ", kept as
    // "Blue".
    v = rtrim(v.substr(0, static_cast<std::size_t>(c.width)));
    fitted->push_back(c.name + " cut to " + std::to_string(c.width) + " characters");
  }
  f.setText(c.field, v);
  return "";
}

// A comment, line by line: each padded to the memo's width, the lines past its last dropped
// (under --fit) or refused when they hold text.
std::string setMemo(store::File& f, const Column& c, std::string_view utf8,
                    std::vector<std::string>* fitted) {
  std::string memo, why;
  std::size_t start = 0;
  int line = 0;
  bool droppedLines = false;
  // The <= lets an empty text run once, which gives a single blank line. The loop ends at the
  // break, after the piece that has no newline behind it.
  while (start <= utf8.size()) {
    std::size_t nl = utf8.find('\n', start);
    std::string_view l =
        utf8.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    // Lines ending in CR LF are split at the LF, so the CR is taken off here.
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    ++line;
    auto cp = convert(l, c.name + " line " + std::to_string(line), fitted, &why);
    if (!cp) return "line " + std::to_string(line) + " has " + why;
    if (auto w = noControls(*cp); !w.empty()) return "line " + std::to_string(line) + " has " + w;
    std::string v = rtrim(*cp);
    if (static_cast<int>(v.size()) > c.width) {
      if (!fitted)
        return "line " + std::to_string(line) + " longer than " + std::to_string(c.width) +
               " characters";
      v = rtrim(v.substr(0, static_cast<std::size_t>(c.width)));
      fitted->push_back(c.name + " line " + std::to_string(line) + " cut to " +
                        std::to_string(c.width) + " characters");
    }
    // Blank lines past the last are ignored even without --fit, so newlines at the end of a
    // comment do no harm. However many lines with text are dropped, the user is told once.
    if (line > c.lines) {
      if (!v.empty()) {
        if (!fitted) return "more than " + std::to_string(c.lines) + " lines";
        if (!droppedLines) {
          fitted->push_back(c.name + " cut to its " + std::to_string(c.lines) + " lines");
          droppedLines = true;
        }
      }
    } else {
      // The memo has no line separators; a line's place is its number times the width. At a width
      // of 40 the third line starts at 80, so even a blank line must be padded or the later ones
      // would move up.
      v.resize(static_cast<std::size_t>(c.width), ' ');
      memo += v;
    }
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  // Reached only when every line was accepted; a refused comment leaves the file's memo as it was.
  f.setMemo(memo);
  return "";
}

}  // namespace

// Sets one field and returns "" or why not; adding or updating the record is left to the caller. A
// refused value returns before the field is set. Only text and comments can be fitted: numbers and
// times out of form are refused with --fit as well.
std::string setCell(const Table& t, const Column& c, std::string_view utf8,
                    std::vector<std::string>* fitted) {
  store::File& f = *t.file;
  switch (c.kind) {
    case Col::Text:
    case Col::TimeText:
    case Col::Pattern:
      return setText(f, c, utf8, fitted);
    case Col::Decimal: {
      auto v = parseDecimalCell(utf8, c.digits, c.places);
      if (!v)
        return "not a number of up to " + std::to_string(c.digits - c.places) + " digits" +
               (c.places ? " and " + std::to_string(c.places) + " decimal" : "") + ": \"" +
               shown(utf8) + "\"";
      f.setNumber(c.field, *v);
      return "";
    }
    case Col::Long: {
      // Ten digits are needed for 2147483647 but also admit 9999999999, so the 32-bit range is
      // tested separately.
      auto v = parseDecimalCell(utf8, 10, 0);
      if (!v || *v > INT32_MAX || *v < INT32_MIN)
        return "not a whole number: \"" + shown(utf8) + "\"";
      f.setNumber(c.field, *v);
      return "";
    }
    case Col::Time: {
      auto v = parseTimeCell(utf8);
      if (!v) return "not a time (h:mm:ss): \"" + shown(utf8) + "\"";
      f.setNumber(c.field, *v);
      return "";
    }
    case Col::Memo:
      return setMemo(f, c, utf8, fitted);
  }
  return "";
}

}  // namespace melvora::companions

namespace melvora::companions {

// Compares device and inode, not names, so a symbolic link, a hard link or a path such as
// ./AUDIO.DAT is recognised too. The catalogue's names are looked up in the current directory,
// which must therefore be the catalogue's.
std::string catalogueFile(const std::string& path) {
  struct stat out;
  // Nothing exists at the path yet, so there is no inode to compare.
  if (::stat(path.c_str(), &out) != 0) return "";
  std::vector<std::string> names = {COLLECTION_LIST};
  for (const auto* d : {&data::audioDecl(), &data::videoDecl(), &data::mediaDecl(),
                        &data::audSelDecl(), &data::vidSelDecl(), &data::userDecl()})
    for (const auto& n : store::diskFiles(*d)) names.push_back(n);
  for (const auto& n : names)
    if (struct stat st;
        ::stat(n.c_str(), &st) == 0 && st.st_dev == out.st_dev && st.st_ino == out.st_ino)
      return n;
  return "";
}

Output::Output(std::string path) {
  if (path.empty() || path == "-") return;
  // Replacing a file of the catalogue under the stations' feet would lose it.
  if (const std::string n = catalogueFile(path); !n.empty()) {
    // No file is opened for a refused path, and error_ stays set, so commit() reports failure even
    // if a caller goes on.
    error_ = path + " is the catalogue's " + n + "; name another file";
    return;
  }
  file_ = std::make_unique<data::WholeFile>(std::move(path));
}

Output::~Output() = default;

std::ostream& Output::stream() {
  return file_ ? file_->stream() : std::cout;
}

// Output to a terminal or pipe is buffered, so a failed write may show only after the flush; the
// stream is tested after it.
bool Output::commit() {
  if (file_) return file_->commit();
  std::cout.flush();
  if (!std::cout) error_ = "cannot write to standard output";
  return error_.empty();
}

}  // namespace melvora::companions
