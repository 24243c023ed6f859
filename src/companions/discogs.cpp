// melvora import discogs FILE [--dry-run] [--again]: a collection export of the record-collecting
// site
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>

#include "companions/commands.h"
#include "companions/csv.h"
#include "companions/fit.h"
#include "screen/cp437.h"

namespace melvora::companions {

namespace {

const char* const DISCOGS_HELP =
    "Usage: melvora import discogs FILE [--dry-run] [--again]\n"
    "Adds the rows of a Discogs collection export (CSV) to the audio library: one item per\n"
    "copy, coded by its release id (a second copy of a release gets a code of its own),\n"
    "with the artist, the title, the media type from the format (LP, CD, Cassette ...,\n"
    "added to the media table when new) and in the comment the label, catalogue number,\n"
    "year, media and sleeve condition, rating, folder, date added and notes, as far as its\n"
    "15 lines go. Characters outside code page 437 are stored as their nearest, as import\n"
    "--fit stores them. Run it again after a new export: only the new copies are added. A copy\n"
    "added once and deleted in the catalogue since is not added again (the copies added are\n"
    "listed in DISCOGS.LST beside the catalogue); --again adds such copies anyway.\n";

// Characters outside code page 437 become their nearest, as import --fit stores them: a
// name from abroad is still worth keeping, and the row names each change. Line breaks and
// tabs become blanks, other control characters and broken UTF-8 '?'.
std::string lenientCp437(std::string_view utf8, std::vector<std::string>* changed) {
  std::string clean;
  std::size_t i = 0;
  while (i < utf8.size()) {
    auto ch = screen::decodeUtf8(utf8.substr(i));
    if (ch && (ch->cp == '\t' || ch->cp == '\n' || ch->cp == '\r')) {
      clean += ' ';
    } else if (!ch || ch->cp < 32 || ch->cp == 0x7F) {
      clean += '?';
      changed->push_back("\"" + shown(utf8.substr(i, ch ? ch->len : 1)) + "\" as \"?\"");
    } else {
      clean.append(utf8.substr(i, ch->len));
    }
    i += ch ? ch->len : 1;
  }
  return fitCp437(clean, changed).value_or(std::string());
}

// "Name (2)" is the site's way of telling artists of one name apart; not part of the name.
std::string dropNumbering(const std::string& a) {
  std::string out;
  std::size_t i = 0;
  while (i < a.size()) {
    if (a[i] == ' ' && i + 2 < a.size() && a[i + 1] == '(' &&
        std::isdigit((unsigned char)a[i + 2])) {
      std::size_t j = i + 2;
      while (j < a.size() && std::isdigit(static_cast<unsigned char>(a[j]))) ++j;
      // The number must be followed by the end, a comma or a blank: "Name (2), Other (3)" becomes
      // "Name, Other", while "Name (2nd)" stays as it is.
      if (j < a.size() && a[j] == ')' &&
          (j + 1 == a.size() || a[j + 1] == ',' || a[j + 1] == ' ')) {
        i = j + 1;
        continue;
      }
    }
    out += a[i++];
  }
  return trim(out);
}

std::string base36(std::uint64_t v) {
  const char* digits = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  std::string s;
  // The loop runs at least once, so 0 gives "0" and not an empty text; 36 gives "10".
  do {
    s.insert(s.begin(), digits[v % 36]);
    v /= 36;
  } while (v);
  return s;
}

// The first copy of a release is coded by its id; further copies (and ids too long for the
// 8 characters) by the id in base 36, a dot and the copy's number. Digits-only codes and
// dotted codes never meet, so no two copies share a code.
std::string codeFor(std::uint64_t id, int copy) {
  // Release 123456 gives "123456" for copy 1 and "2N9C.2" for copy 2. The result is empty when the
  // dotted form passes 8 characters: an id of six base-36 digits leaves one for the copy, so copy
  // 35 ("Z") fits and copy 36 ("10") does not.
  std::string dec = std::to_string(id);
  if (copy == 1 && dec.size() <= 8) return dec;
  std::string c = base36(id) + "." + base36(static_cast<std::uint64_t>(copy));
  return c.size() <= 8 ? c : "";
}

// A later run compares this text with whole memo lines to recognise its own items. If the wording
// changes, items added earlier are taken for foreign ones and their rows refused. It must also fit
// on one memo line, because the line is resized to that width when stored.
std::string marker(std::uint64_t id, int copy) {
  return "Discogs release " + std::to_string(id) +
         (copy > 1 ? ", copy " + std::to_string(copy) : "");
}

// Appends to `lines`, so several fields can be laid out one after another. Runs of blanks collapse
// to one, and the joining blank counts: at width 10, "abc defghijk" needs 12 characters and
// becomes two lines.
void wrap(const std::string& text, std::size_t width, std::vector<std::string>& lines) {
  std::string line;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t j = text.find(' ', i);
    std::string word = text.substr(i, j == std::string::npos ? std::string::npos : j - i);
    i = j == std::string::npos ? text.size() : j + 1;
    if (word.empty()) continue;
    // Needs a width above 0, or the word would never get shorter. What remains of the word starts
    // a new line that later words may join.
    while (word.size() > width) {  // a word longer than a line is broken
      if (!line.empty()) lines.push_back(line), line.clear();
      lines.push_back(word.substr(0, width));
      word.erase(0, width);
    }
    if (line.empty())
      line = word;
    else if (line.size() + 1 + word.size() <= width)
      line += " " + word;
    else
      lines.push_back(line), line = word;
  }
  if (!line.empty()) lines.push_back(line);
}

struct MediaName {
  const char* code;
  const char* name;
};
// Codes here must be in capitals and at most 8 characters long, because they are compared with a
// code already folded and cut to that length.
constexpr MediaName kMedia[] = {
    {"LP", "Long-playing record"}, {"CD", "Compact disc"},           {"CASSETTE", "Cassette tape"},
    {"VINYL", "Vinyl record"},     {"CDR", "Recordable CD"},         {"DVD", "DVD"},
    {"FILE", "Digital file"},      {"SACD", "Super Audio CD"},       {"REEL", "Reel-to-reel tape"},
    {"MINIDISC", "MiniDisc"},      {"8-TRACK", "8-track cartridge"}, {"SHELLAC", "Shellac record"},
};

// "2xLP, Album, RE" -> LP; "Cass, Album" -> CASSETTE
std::string mediaOf(const std::string& format, std::string* name) {
  // Ends at the first comma or blank, whichever comes first. An empty format gives an empty code,
  // and the caller then leaves the media table alone.
  std::string w = trim(format.substr(0, format.find_first_of(", ")));
  std::size_t x = 0;
  while (x < w.size() && std::isdigit(static_cast<unsigned char>(w[x]))) ++x;
  // A count is removed only when an x follows the digits: "2xLP" becomes "LP", but "8-Track" keeps
  // its 8.
  if (x > 0 && x < w.size() && (w[x] == 'x' || w[x] == 'X')) w.erase(0, x + 1);
  std::string code = upper(w);
  if (code == "CASS") code = "CASSETTE";
  if (code == "8-TRACK CARTRIDGE") code = "8-TRACK";
  if (code.size() > 8) code.resize(8);
  *name = w;
  // A code that is not in the table keeps the word from the export as its name.
  for (const auto& m : kMedia)
    if (code == m.code) *name = m.name;
  if (name->size() > 30) name->resize(30);
  return code;
}

// The copies an earlier run added (COLLECTION_LIST), and the ones this run adds. A line that
// cannot be read is passed over: at worst a deleted copy comes back.
class CopyList {
 public:
  // Never through a link, nor from a FIFO or device; a list with another name is neither
  // written nor, to be written, read: its other copy would change too.
  explicit CopyList(bool write) : write_(write) {
    const int fd = data::openPlain(COLLECTION_LIST, O_RDONLY, write);
    if (fd < 0) {
      if (errno != ENOENT) error_ = std::string(COLLECTION_LIST) + " " + data::plainError(errno);
      return;
    }
    std::string text;
    char buf[65536];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) != 0;) {
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) break;  // what cannot be read is passed over, as a line that cannot
      text.append(buf, std::size_t(n));
    }
    ::close(fd);
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
      std::uint64_t id = 0;
      int copy = 0;
      char rest = 0;
      if (std::sscanf(line.c_str(), "%" SCNu64 " %d %c", &id, &copy, &rest) == 2 && copy > 0)
        known_.emplace(id, copy);
    }
  }
  ~CopyList() {
    if (out_ >= 0) ::close(out_);
  }
  // Why the list cannot be used; "" when it can.
  const std::string& error() const { return error_; }
  bool has(std::uint64_t id, int copy) const { return known_.count({id, copy}) > 0; }
  // Notes a copy in the catalogue; "" or why the list could not be written.
  std::string add(std::uint64_t id, int copy) {
    if (!write_ || !known_.emplace(id, copy).second) return "";
    std::string line;
    if (out_ < 0) {
      out_ = data::openPlain(COLLECTION_LIST, O_WRONLY | O_APPEND | O_CREAT, true);
      if (out_ < 0)
        return std::string("cannot write ") + COLLECTION_LIST + ": " + data::plainError(errno);
      struct stat st;
      if (::fstat(out_, &st) == 0 && st.st_size == 0)
        line = "# release copies added by melvora import discogs: release id, copy\n";
    }
    // one line a write, so that a run that stops leaves whole lines
    line += std::to_string(id) + ' ' + std::to_string(copy) + '\n';
    for (std::string_view rest = line; !rest.empty();) {
      const ssize_t n = ::write(out_, rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return std::string("cannot write ") + COLLECTION_LIST;
      rest.remove_prefix(std::size_t(n));
    }
    return "";
  }

 private:
  bool write_;
  std::string error_;
  std::set<std::pair<std::uint64_t, int>> known_;
  int out_ = -1;
};

// A row of the export by the names of its columns (in capitals); "" for a column it lacks.
struct Row {
  const std::map<std::string, std::size_t>& col;
  const std::vector<std::string>& cells;
  std::string operator()(const char* name) const {
    auto it = col.find(name);
    if (it == col.end() || it->second >= cells.size()) return "";
    return cells[it->second];
  }
};

// An item as a row makes it, in code page 437.
struct Item {
  std::string code, artist, title, media, mediaName, memo;
  std::string note;  // " (fitted: ...; title cut to 35 characters)", or ""
};

// The comment's lines from the row's other columns, as far as they go.
std::vector<std::string> commentLines(const Row& get, std::vector<std::string>* fitted) {
  std::vector<std::string> lines;
  const std::size_t W = data::ITEM_MEMO_WIDTH;
  auto part = [&](const char* label, const std::string& v) {
    std::string t = lenientCp437(trim(v), fitted);
    if (!t.empty()) wrap(std::string(label) + t, W, lines);
  };
  part("Label: ", get("LABEL"));
  part("Catalogue number: ", get("CATALOG#"));
  std::string rel = trim(get("RELEASED"));
  if (rel.size() >= 4 && rel.substr(0, 4) != "0000" &&
      std::all_of(rel.begin(), rel.begin() + 4,
                  [](char ch) { return std::isdigit((unsigned char)ch); }))
    lines.push_back("Year: " + rel.substr(0, 4));
  // What the collector recorded of this copy; the site's default folder says nothing.
  part("Media condition: ", get("COLLECTION MEDIA CONDITION"));
  part("Sleeve condition: ", get("COLLECTION SLEEVE CONDITION"));
  if (std::string rating = trim(get("RATING")); !rating.empty() && rating != "0")
    part("Rating: ", rating + "/5");
  if (std::string folder = trim(get("COLLECTIONFOLDER")); folder != "Uncategorized")
    part("Folder: ", folder);
  part("Added: ", trim(get("DATE ADDED")).substr(0, 10));
  part("Notes: ", get("COLLECTION NOTES"));
  part("Notes: ", get("NOTES"));
  return lines;
}

Item itemOf(const Row& get, const std::string& code, const std::string& mark) {
  Item it;
  it.code = code;
  std::vector<std::string> fitted;
  std::vector<std::string> notes;
  it.artist = lenientCp437(dropNumbering(trim(get("ARTIST"))), &fitted);
  it.title = lenientCp437(trim(get("TITLE")), &fitted);
  if (it.artist.size() > 30) it.artist.resize(30), notes.push_back("artist cut to 30 characters");
  if (it.title.size() > 35) it.title.resize(35), notes.push_back("title cut to 35 characters");
  it.media = lenientCp437(mediaOf(trim(get("FORMAT")), &it.mediaName), &fitted);
  it.mediaName = lenientCp437(it.mediaName, &fitted);
  std::vector<std::string> lines = commentLines(get, &fitted);
  // the mark stays on the last line whatever is cut, so a later run knows the item
  const std::size_t room = static_cast<std::size_t>(data::ITEM_MEMO_LINES) - 1;
  if (lines.size() > room) lines.resize(room), notes.push_back("comment cut to fit");
  lines.push_back(mark);
  for (auto& l : lines) {
    l.resize(data::ITEM_MEMO_WIDTH, ' ');
    it.memo += l;
  }
  if (!fitted.empty()) {
    std::string all;
    for (const auto& f : fitted) all += (all.empty() ? "fitted: " : ", ") + f;
    notes.insert(notes.begin(), all);
  }
  for (const auto& n : notes) it.note += (it.note.empty() ? " (" : "; ") + n;
  if (!it.note.empty()) it.note += ")";
  return it;
}

// One run of the import over the rows: the items added in batches, a row reported (and its
// copy listed) once its batch is on disk, the other rows' reports waiting with it to keep
// their order.
class Run {
 public:
  Run(data::Context& c, CopyList& list, bool dry, bool again)
      : c_(c), st_(c.store), list_(list), dry_(dry), again_(again) {
    if (!dry_) c_.AUDIO.BEGIN_BATCH();
  }

  // A full batch committed before the next row; false when that failed.
  bool room() { return dry_ || !c_.AUDIO.BATCH_FULL() || commit(true); }

  // False when the import must stop.
  bool row(long rowNo, const Row& get, const std::string& err) {
    const std::string where = "row " + std::to_string(rowNo);
    if (!err.empty()) return refuse(where + ": invalid: " + err);
    std::string idText = trim(get("RELEASE_ID"));
    std::uint64_t id = 0;
    bool good = !idText.empty() && idText.size() <= 12;
    for (char ch : idText) good = good && std::isdigit(static_cast<unsigned char>(ch));
    if (good) id = std::stoull(idText);
    if (!good || id == 0)
      return refuse(where + ": invalid: release_id \"" + shown(idText) + "\" is not a number");
    const int copy = ++copies_[idText];
    const std::string code = codeFor(id, copy);
    if (code.empty())
      return refuse(where + ": invalid: too many copies of release " + std::to_string(id));
    const std::string mark = marker(id, copy);
    if (known(where, id, copy, code, mark)) return true;
    if (list_.has(id, copy) && !again_) {
      ++deleted_;
      say_ << where << ": " << code << " deleted in the catalogue, not added again\n";
      noted();
      return true;
    }
    const Item it = itemOf(get, code, mark);
    if (!addMedia(it)) return false;
    return addItem(where, it, id, copy);
  }

  // Commits the batch and reports its rows: added only now. False when it failed.
  bool commit(bool more) {
    if (dry_) return true;
    c_.AUDIO.COMMIT_BATCH();
    const bool ok = st_.ERRORCODE() == 0;
    const std::string why = st_.ERROR(), named = storeFailure(st_, c_.AUDIO);
    for (const auto& p : pending_) {
      if (!p.copy) {
        std::cout << p.line;
      } else if (ok) {
        ++added_;
        remember(p.id, p.copy);
        std::cout << p.line;
      } else {
        std::cout << p.line.substr(0, p.line.find(':')) << ": not added: " << why << "\n";
      }
    }
    pending_.clear();
    if (!ok && fatal_.empty()) fatal_ = named;
    if (ok && more) c_.AUDIO.BEGIN_BATCH();
    return ok;
  }

  // The counts, then what went wrong; the exit status.
  int report() const {
    if (added_ == 0 && already_ > 0 && deleted_ == 0 && refused_ == 0 && fatal_.empty())
      std::cout << "Nothing new: all " << already_ << " copies are in the catalogue already.\n";
    else
      std::cout << added_ << (dry_ ? " would be added, " : " added, ") << already_
                << " already in the catalogue, "
                << (deleted_ ? std::to_string(deleted_) +
                                   " deleted in the catalogue (--again adds "
                                   "them), "
                             : "")
                << refused_ << " refused" << (dry_ ? " (dry run: nothing was changed)" : "")
                << "\n";
    if (!listFailed_.empty())
      fail("import discogs", listFailed_ + ": a copy deleted later may be added again");
    if (!fatal_.empty()) {
      fail("import discogs", fatal_ + "; the import stopped there");
      return 2;
    }
    return refused_ ? 1 : 0;
  }

 private:
  struct Report {
    std::string line;
    std::uint64_t id = 0;  // an added copy: its release and number
    int copy = 0;
  };

  void remember(std::uint64_t id, int copy) {
    if (auto e = list_.add(id, copy); !e.empty() && listFailed_.empty()) listFailed_ = e;
  }
  // What say_ holds is the row's report: printed now in a dry run, else after its batch.
  void noted() {
    std::string line = say_.str();
    say_.str("");
    if (dry_)
      std::cout << line;
    else if (!line.empty())
      pending_.push_back({std::move(line)});
  }
  bool refuse(const std::string& line) {
    ++refused_;
    say_ << line << "\n";
    noted();
    return true;
  }

  // Whether the code is in the catalogue already: from an earlier run (by its mark), or
  // taken by another item. The row is then told.
  bool known(const std::string& where, std::uint64_t id, int copy, const std::string& code,
             const std::string& mark) {
    if (!c_.AUDIO.isOpen()) return false;
    c_.AUDIO.CLEAR();
    c_.AUD.AUDIO_CODE.set(code);
    c_.AUDIO.GET(c_.AUD.AUDIO_KEY);
    if (st_.ERRORCODE() != 0) return false;
    bool ours = false;
    for (const auto& l : memoLines(c_.AUDIO.memo(), data::ITEM_MEMO_WIDTH))
      if (l == mark) ours = true;
    if (ours) {
      ++already_;
      remember(id, copy);  // also for copies added before there was a list
      say_ << where << ": already in the catalogue as " << code << "\n";
    } else {
      ++refused_;
      say_ << where << ": refused: code " << code
           << " is taken by an item that did not come from this import\n";
    }
    noted();
    return true;
  }

  // The item's media type, added to the media table when it is new. False when the media
  // file failed.
  bool addMedia(const Item& it) {
    if (!it.media.empty() && c_.MEDIA.isOpen() && !newMedia_.count(it.media)) {
      c_.MEDIA.CLEAR();
      c_.MED.MEDIA_CODE.set(it.media);
      c_.MEDIA.GET(c_.MED.MEDIA_KEY);
      if (st_.ERRORCODE() == store::E_NOT_FOUND) {
        c_.MEDIA.CLEAR();
        c_.MED.MEDIA_CODE.set(it.media);
        c_.MED.MEDIA_NAME.set(it.mediaName);
        if (!dry_) c_.MEDIA.ADD();
        if (st_.ERRORCODE() == 0 || st_.ERRORCODE() == store::E_DUPLICATE_KEY) {
          newMedia_.insert(it.media);
          if (st_.ERRORCODE() == 0)
            say_ << "media type " << toUtf8(it.media) << " (" << toUtf8(it.mediaName) << ")"
                 << (dry_ ? " would be added\n" : " added\n");
          noted();
        }
      }
      if (st_.ERRORCODE() && st_.ERRORCODE() != store::E_DUPLICATE_KEY) {
        fatal_ = storeFailure(st_, c_.MEDIA);
        return false;
      }
    } else if (!it.media.empty() && dry_ && !c_.MEDIA.isOpen() &&
               newMedia_.insert(it.media).second) {
      say_ << "media type " << toUtf8(it.media) << " would be added\n";
      noted();
    }
    return true;
  }

  // Adds the item (a dry run only tells it). False when the audio file failed.
  bool addItem(const std::string& where, const Item& it, std::uint64_t id, int copy) {
    c_.AUDIO.CLEAR();
    c_.AUD.AUDIO_CODE.set(it.code);
    c_.AUD.ARTIST.set(it.artist);
    c_.AUD.TITLE.set(it.title);
    c_.AUD.MEDIA.set(it.media);
    c_.AUD.COMMENT.set(it.memo);
    if (!dry_) {
      c_.AUDIO.ADD();
      if (st_.ERRORCODE() == store::E_DUPLICATE_KEY)
        return refuse(where + ": refused: code " + it.code + " was just taken by another station");
      if (st_.ERRORCODE()) {
        const std::string why = st_.ERROR(), named = storeFailure(st_, c_.AUDIO);
        commit(false);  // the batch failed with this row: its rows are reported not added
        std::cout << where << ": not added: " << why << "\n";
        if (fatal_.empty()) fatal_ = named;
        return false;
      }
    }
    say_ << where << (dry_ ? ": would be added as " : ": added as ") << it.code << "  "
         << toUtf8(it.artist) << " - " << toUtf8(it.title) << it.note << "\n";
    if (dry_) {
      ++added_;
      noted();
    } else {
      pending_.push_back({say_.str(), id, copy});
      say_.str("");
    }
    return true;
  }

  data::Context& c_;
  store::Store& st_;
  CopyList& list_;
  const bool dry_, again_;
  long added_ = 0, already_ = 0, deleted_ = 0, refused_ = 0;
  std::string fatal_, listFailed_;
  std::map<std::string, int> copies_;  // release id -> copies seen so far in this file
  std::set<std::string> newMedia_;
  std::vector<Report> pending_;
  std::stringstream say_;
};

// The export named on the line, or standard input for "-", with its size for the progress.
struct Input {
  std::ifstream file;
  std::istream* in = &std::cin;
  std::streamoff total = 0;
};

// Opens the file; false when it cannot be (told).
bool openInput(const std::string& path, Input& input) {
  if (path == "-") return true;
  input.file.open(path, std::ios::binary | std::ios::ate);
  if (!input.file) {
    fail("import discogs", "cannot open " + path);
    return false;
  }
  input.total = input.file.tellg();
  input.file.seekg(0);
  input.in = &input.file;
  return true;
}

// The columns of the header row by name (in capitals); false when it is not a collection
// export's (told).
bool readHeader(CsvReader& r, const std::string& path, std::map<std::string, std::size_t>& col) {
  std::vector<std::string> cells;
  std::string err;
  if (!r.next(cells, err) || !err.empty()) {
    fail("import discogs", path + ": no header row");
    return false;
  }
  for (std::size_t i = 0; i < cells.size(); ++i) col[upper(trim(cells[i]))] = i;
  for (const char* need : {"release_id", "Artist", "Title"})
    if (!col.count(upper(need))) {
      fail("import discogs", path + " has no column " + need + "; is it a collection export?");
      return false;
    }
  return true;
}

// Every row after the header into the run, with the share read on standard error.
void readRows(CsvReader& r, const std::map<std::string, std::size_t>& col, Run& run,
              const Input& input, bool progress) {
  std::vector<std::string> cells;
  std::string err;
  const Row get{col, cells};
  for (long rowNo = 1; r.next(cells, err);) {
    if (!run.room()) break;
    ++rowNo;
    if (progress && rowNo % 200 == 0)
      std::cerr << "\r"
                << (input.in->tellg() > 0
                        ? 100 * static_cast<long long>(input.in->tellg()) / input.total
                        : 0)
                << "% (row " << rowNo << ")" << std::flush;
    if (!run.row(rowNo, get, err)) break;
  }
  run.commit(false);  // what the batch holds is added even when the media file failed
  if (progress) std::cerr << "\r                          \r" << std::flush;
}

int discogsCommand(const Args& a) {
  const std::string& path = a.positional[0];
  Input input;
  if (!openInput(path, input)) return 2;
  const bool dry = a.has("--dry-run");
  const bool progress = !a.has("--quiet") && isatty(2) && input.total > 0;
  CsvReader r(*input.in);
  std::map<std::string, std::size_t> col;
  if (!readHeader(r, path, col)) return 2;
  Station s;
  for (store::File* f : {&s.ctx.AUDIO, &s.ctx.MEDIA})
    if (auto e = openShared(s.ctx.store, *f, !dry); !e.empty()) {
      fail("import discogs", e);
      return 2;
    }
  CopyList list(!dry);
  if (!list.error().empty()) {
    fail("import discogs", list.error() + "; nothing was imported");
    return 2;
  }
  Run run(s.ctx, list, dry, a.has("--again"));
  readRows(r, col, run, input, progress);
  return run.report();
}

}  // namespace

const Subcommand DISCOGS{
    .name = "import discogs",
    .help = DISCOGS_HELP,
    .usage = "usage: melvora import discogs FILE",
    .operands = 1,
    .flags = {"--dry-run", "--quiet", "--again"},
    .run = discogsCommand,
};

}  // namespace melvora::companions
