// melvora import TABLE FILE [--map FROM=TO]... [--fit] [--dry-run] [--as-is]
//                [--format csv|json]
#include <algorithm>
#include <charconv>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <set>

#include "companions/commands.h"
#include "companions/csv.h"
#include "companions/json.h"
#include "companions/rows.h"

namespace melvora::companions {

namespace {

const char* const IMPORT_HELP =
    "Usage: melvora import TABLE FILE [--map FROM=TO]... [--fit] [--dry-run] [--as-is]\n"
    "                     [--format csv|json]\n"
    "       melvora import discogs FILE [--dry-run] [--again]\n"
    "Adds the rows of FILE (as written by melvora export; \"-\" reads standard input) to TABLE.\n"
    "Columns are found by their header names in any order; missing ones stay blank, others\n"
    "are left out and named. --map FROM=TO (repeatable) takes the file's column FROM as the\n"
    "field TO (--map Album=TITLE). A file that names none of the table's key fields is refused\n"
    "unless --map or --dry-run is given. The files hold code page 437: --fit stores a\n"
    "character it lacks as its nearest (Á as A, ø as o, other scripts in Latin letters) and\n"
    "cuts an overlong value, the row naming each change; without it such a row is refused.\n"
    "Each row\n"
    "is reported: added, refused as a duplicate, or invalid with the reason. Values are stored\n"
    "as the forms store what is typed (codes in capitals, text without leading blanks), and\n"
    "the row names each value changed so; --as-is keeps every value as it stands (an export of\n"
    "a catalogue put back as it was). --dry-run checks every row and changes nothing.\n"
    "A row is reported added once it is on disk; into an empty table, or one that holds\n"
    "fewer than eight times the rows of FILE and none deleted, all at the end.\n"
    "Exit status: 0 all added, 1 some refused, 2 failure.\n";

struct Counts {
  long added = 0, duplicates = 0, invalid = 0;
};

// One row's cells by column, then its fate.
class Importer {
 public:
  // countRows: the rows the file holds, counted only if the table holds some (0: not known).
  Importer(store::Store& st, const Table& t, bool dryRun, bool asIs, bool fit,
           std::function<long()> countRows)
      : st_(st), t_(t), dry_(dryRun), asIs_(asIs), fit_(fit), isOwner_(t.name == "owner"),
        countRows_(std::move(countRows)) {}

  // --map FROM=TO, each: the file's column FROM is the field TO. "" or why one is unusable.
  std::string renames(const std::vector<std::string>& maps) {
    for (const auto& m : maps) {
      const auto eq = m.find('=');
      const std::string from = eq == std::string::npos ? "" : upper(trim(m.substr(0, eq)));
      const std::string to = eq == std::string::npos ? "" : upper(trim(m.substr(eq + 1)));
      if (from.empty() || to.empty())
        return "--map takes FROM=TO, a column of the file and a field of " + t_.name + ", not \"" +
               shown(m) + "\"";
      const int col = columnIndex(t_, to);
      if (col < 0)
        return "--map " + shown(m) + ": " + shown(to) + " is not a field of " + t_.name + " (" +
               fieldNames() + ")";
      if (!renamed_.emplace(from, col).second)
        return "--map names the column " + shown(from) + " twice";
    }
    return "";
  }

  // The field a column of the file stands for: as --map says, or by its name; -1 for none.
  int columnOf(std::string_view raw) {
    const std::string name = upper(trim(raw));
    if (auto it = renamed_.find(name); it != renamed_.end()) {
      mapped_.insert(name);
      return it->second;
    }
    return columnIndex(t_, name);
  }

  // Column of each cell of the header; -1 for ignored ones. "" or why the header is unusable.
  // `strict`: a header that names none of the key fields is refused too, as a spreadsheet's
  // own column names would fill the wrong fields or none.
  std::string header(const std::vector<std::string>& names, bool strict) {
    std::set<int> seen;
    for (const auto& raw : names) {
      const int found = columnOf(raw);
      if (found >= 0 && !seen.insert(found).second)
        return "the header names " + t_.columns[static_cast<std::size_t>(found)].name + " twice";
      if (found < 0) {
        std::cout << "column \"" << shown(raw) << "\" is not a field of " << t_.name
                  << ": ignored\n";
        leftOut_.push_back(shown(raw));
      }
      map_.push_back(found);
    }
    for (const auto& [from, col] : renamed_)
      if (!mapped_.count(from))
        return "--map names " + from + ", which the header does not have (" + listed(names) + ")";
    const std::vector<int> keys = keyColumns();
    const bool keyNamed =
        keys.empty() || std::any_of(keys.begin(), keys.end(), [&](int k) { return seen.count(k); });
    if (seen.empty() || (strict && !keyNamed)) {
      std::string keyList;
      for (int k : keys)
        keyList += (keyList.empty() ? "" : ", ") + t_.columns[static_cast<std::size_t>(k)].name;
      return std::string("the header names none of ") +
             (seen.empty() ? "the fields" : "the key fields (" + keyList + ")") + " of " + t_.name +
             "\n  its columns: " + listed(names) + "\n  the fields:  " + fieldNames() +
             "\n  say which column is which, e.g. --map " + mapExample(names, keys) +
             ", or look first with --dry-run";
    }
    return "";
  }

  // The columns of the file that fill no field, for the summary.
  const std::vector<std::string>& leftOut() const { return leftOut_; }
  void leaveOut(const std::string& name) { leftOut_.push_back(shown(name)); }

  // Returns false when the import must stop (the store failed).
  bool row(long rowNo, long lineNo, const std::vector<std::pair<int, std::string>>& cells,
           const std::string& broken) {
    store::File& f = *t_.file;
    at_ = {static_cast<std::uint32_t>(rowNo), static_cast<std::uint32_t>(lineNo), -1, false};
    // opened at the first row, so that a file refused as a whole creates nothing
    if (!opened_) {
      opened_ = true;
      if (auto e = openShared(st_, f, !dry_); !e.empty()) {
        fatal_ = e;
        return false;
      }
      if (!dry_) begin();
    }
    if (!broken.empty()) return invalid(broken);
    if (!dry_ && f.BATCH_FULL() && !commit()) return false;
    // no current record, so that DUPLICATE compares with every record, the last added too
    if (f.isOpen() && !bulk_) f.GET(std::int64_t{0});  // a bulk load's checks pass none over
    f.CLEAR();
    // Text is kept as the forms keep what is typed (codes in capitals, no leading blanks);
    // the row's report names each value that changed so.
    std::string typed;
    std::vector<std::string> fitted;
    for (const auto& [col, v] : cells) {
      if (col < 0) continue;
      const Column& c = t_.columns[static_cast<std::size_t>(col)];
      std::string value = v;
      if (c.kind == Col::Text && !asIs_) {
        value = data::typedText(typedAs(col), v);
        if (trimmedView(value) != trimmedView(v))
          typed += (typed.empty() ? "; stored as a form would: " : ", ") + c.name + " \"" +
                   shown(rtrim(value)) + "\"";
      }
      if (auto e = setCell(t_, c, value, fit_ ? &fitted : nullptr); !e.empty()) {
        const bool fits = e.find("no code page 437 byte") != std::string::npos ||
                          e.find("longer than") != std::string::npos ||
                          e.find("more than") != std::string::npos;
        return invalid(c.name + ": " + e +
                       (fits && !fit_ ? " (--fit stores it as near as the files allow)" : ""));
      }
    }
    for (std::size_t i = 0; i < fitted.size(); ++i)
      typed += (i ? ", " : "; fitted: ") + fitted[i];
    // the catalogue reads the owner from record 1 only: a second one would never be seen
    if (isOwner_ && (ownerTaken_ || (f.isOpen() && f.RECORDS() > 0))) {
      ++n_.duplicates;
      say(whereOf(at_) +
          ": refused: the owner's details are there already (melvora owner changes them)");
      return true;
    }
    if (dry_) {
      auto keys = uniqueKeyValues(f);
      for (std::size_t k = 0; k < keys.size(); ++k) {
        if (keys[k].empty()) continue;
        bool dup = seen_.size() > k && seen_[k].count(keys[k]);
        if (!dup && f.isOpen()) dup = f.DUPLICATE(store::KeyRef{static_cast<int>(k)});
        if (dup) return duplicate(static_cast<int>(k));
      }
      seen_.resize(keys.size());
      for (std::size_t k = 0; k < keys.size(); ++k)
        if (!keys[k].empty()) seen_[k].insert(keys[k]);
      ++n_.added;
      ownerTaken_ = true;
      std::cout << whereOf(at_) << ": would be added" << typed << "\n";
      return true;
    }
    // A bulk load has no other station to race, so ADD's own check finds the duplicates and
    // the key is looked for only then; otherwise each key is asked first.
    const int keyCount = static_cast<int>(f.decl().keys.size());
    if (!bulk_ && f.isOpen())
      for (int k = 0; k < keyCount; ++k)
        if (f.DUPLICATE(store::KeyRef{k})) return duplicate(k);
    f.ADD();
    if (st_.ERRORCODE() == store::E_DUPLICATE_KEY) {
      if (bulk_)
        for (int k = 0; k < keyCount; ++k)
          if (f.DUPLICATE(store::KeyRef{k})) return duplicate(k);
      ++n_.duplicates;  // another station was quicker
      say(whereOf(at_) + ": refused as a duplicate");
      return true;
    }
    if (st_.ERRORCODE() != 0) {
      const std::string why = st_.ERROR(), named = storeFailure(st_, f);
      commit(false);  // a failure inside the batch fails it: its rows are reported not added
      std::cout << whereOf(at_) << ": not added: " << why << "\n";
      if (fatal_.empty()) fatal_ = named;
      return false;
    }
    ownerTaken_ = true;
    Report r = at_;
    r.added = true;
    if (!typed.empty()) {
      r.note = static_cast<std::int32_t>(notes_.size());
      notes_.push_back(typed);
    }
    pending_.push_back(r);
    return true;
  }

  // Commits the batch and reports its rows in their order: added only now that they are on
  // disk. False when it failed: none of its rows is added.
  bool commit(bool more = true) {
    store::File& f = *t_.file;
    if (dry_ || !opened_ || !f.isOpen()) {
      flushReports(true, "");
      return fatal_.empty();
    }
    f.COMMIT_BATCH();
    const bool ok = st_.ERRORCODE() == 0;
    const std::string why = st_.ERROR(), named = storeFailure(st_, f);
    flushReports(ok, why, st_.ERRORCODE() == store::E_OUTCOME_UNKNOWN);
    if (!ok) {
      if (fatal_.empty()) fatal_ = named;
      return false;
    }
    if (more) begin();
    return true;
  }

  const std::vector<int>& map() const { return map_; }
  const Counts& counts() const { return n_; }
  const std::string& fatal() const { return fatal_; }

 private:
  // The row being read is at_.
  bool duplicate(int key) {
    ++n_.duplicates;
    say(whereOf(at_) + ": refused as a duplicate: " + describeKey(*t_.file, key) + " is taken");
    return true;
  }
  bool invalid(const std::string& why) {
    ++n_.invalid;
    say(whereOf(at_) + ": invalid: " + why);
    return true;
  }
  // Rows into an empty file held alone, or many against what it holds, go by the bulk path
  // (every row reported at the end); otherwise in batches, which other stations' updates wait
  // for at most.
  void begin() {
    store::File& f = *t_.file;
    const std::int64_t held = bulkTried_ ? 0 : f.RECORDS();
    // Into an empty table the count does not matter: the file need not be read twice.
    const long expected = bulkTried_ || held == 0 ? 0 : countRows_();
    if (!bulkTried_ && (held == 0 || held <= expected * store::File::kBulkShare) &&
        st_.ERRORCODE() == 0) {
      bulkTried_ = true;
      f.OPEN();
      if (st_.ERRORCODE() == 0 && f.BEGIN_BULK(expected)) {
        bulk_ = true;
        return;
      }
      f.SHARE();  // shared again, so that other stations are not kept out of a batch
    }
    f.BEGIN_BATCH();
  }
  // A row's report waits for its batch, to keep the rows' order. Kept small: a bulk load
  // reports a million rows at its end.
  struct Report {
    std::uint32_t row, line;
    std::int32_t note;  // in notes_: the text of a row not added, how an added one was typed
    bool added;
  };
  static std::string whereOf(const Report& r) {
    return "row " + std::to_string(r.row) + " (line " + std::to_string(r.line) + ")";
  }
  void say(std::string line) {
    if (dry_) {
      std::cout << line << "\n";
      return;
    }
    Report r = at_;
    r.note = static_cast<std::int32_t>(notes_.size());
    notes_.push_back(std::move(line));
    pending_.push_back(r);
  }
  // Formatted into a buffer written in large pieces: a bulk load reports millions of rows.
  void flushReports(bool ok, const std::string& why, bool unknown = false) {
    std::string out;
    out.reserve(1 << 16);
    for (const auto& r : pending_) {
      if (!r.added) {
        out += notes_[static_cast<std::size_t>(r.note)];
      } else {
        char buf[64];
        char* p = buf;
        auto put = [&](std::string_view t) { p = std::copy(t.begin(), t.end(), p); };
        put("row ");
        p = std::to_chars(p, buf + sizeof buf, r.row).ptr;
        put(" (line ");
        p = std::to_chars(p, buf + sizeof buf, r.line).ptr;
        put(ok ? "): added" : unknown ? "): perhaps added: " : "): not added: ");
        out.append(buf, static_cast<std::size_t>(p - buf));
        if (!ok)
          out += why;
        else {
          ++n_.added;
          if (r.note >= 0) out += notes_[static_cast<std::size_t>(r.note)];
        }
      }
      out += '\n';
      if (out.size() >= (1 << 16) - 512) {
        std::cout.write(out.data(), static_cast<std::streamsize>(out.size()));
        out.clear();
      }
    }
    std::cout.write(out.data(), static_cast<std::streamsize>(out.size()));
    pending_.clear();
    notes_.clear();
  }
  // How a form types each column, looked up once: by names, it costs more than the value.
  data::TypedAs typedAs(int col) {
    if (typed_.empty())
      for (const auto& c : t_.columns) typed_.push_back(data::typedAs(t_.file->decl(), c.field));
    return typed_[static_cast<std::size_t>(col)];
  }
  std::vector<data::TypedAs> typed_;
  std::vector<Report> pending_;
  std::vector<std::string> notes_;
  Report at_{};
  bool bulkTried_ = false, bulk_ = false;
  store::Store& st_;
  const Table& t_;
  bool dry_, asIs_, fit_, isOwner_;
  std::function<long()> countRows_;
  // The fields of the table's unique keys: the ones a row is known by.
  std::vector<int> keyColumns() const {
    std::vector<int> cols;
    for (const auto& k : t_.file->decl().keys) {
      if (!k.unique) continue;
      for (int field : k.components)
        for (std::size_t i = 0; i < t_.columns.size(); ++i)
          if (t_.columns[i].field == field &&
              std::find(cols.begin(), cols.end(), static_cast<int>(i)) == cols.end())
            cols.push_back(static_cast<int>(i));
    }
    return cols;
  }
  std::string fieldNames() const {
    std::string all;
    for (const auto& c : t_.columns) all += (all.empty() ? "" : ", ") + c.name;
    return all;
  }
  static std::string listed(const std::vector<std::string>& names) {
    std::string all;
    for (const auto& n : names) all += (all.empty() ? "" : ", ") + shown(trim(n));
    return all;
  }
  // A column of the file that fills no field, as the first key field: one whose name is part
  // of that field's name (Code for AUDIO_CODE) if there is one.
  std::string mapExample(const std::vector<std::string>& names, const std::vector<int>& keys) {
    const std::string to = keys.empty() ? t_.columns.front().name
                                        : t_.columns[static_cast<std::size_t>(keys.front())].name;
    std::string from;
    for (const auto& raw : names) {
      const std::string n = upper(trim(raw));
      if (n.empty() || columnOf(raw) >= 0) continue;
      if (from.empty()) from = shown(trim(raw));
      if (to.find(n) != std::string::npos) {
        from = shown(trim(raw));
        break;
      }
    }
    if (from.empty()) from = "COLUMN";
    if (from.find_first_of(" '\"") != std::string::npos) from = "'" + from + "'";
    return from + "=" + to;
  }

  std::map<std::string, int> renamed_;  // --map: the file's column (in capitals) -> field
  std::set<std::string> mapped_;        // the --map columns the file has
  std::vector<std::string> leftOut_;
  std::vector<int> map_;
  std::vector<std::set<std::string>> seen_;  // keys of rows a dry run would add
  Counts n_;
  std::string fatal_;
  bool ownerTaken_ = false;
  bool opened_ = false;
};

// The rows of the file at path, counted ahead so that the bulk path is taken only for many
// rows against what the table holds: the lines of a CSV after its header, the objects of JSON
// (a quoted line break or a nested object counts too: an estimate). 0 for standard input.
long countRows(const std::string& path, Format fmt) {
  if (path == "-") return 0;
  std::ifstream in(path, std::ios::binary);
  std::vector<char> buf(1 << 20);
  const char mark = fmt == Format::Csv ? '\n' : '{';
  long n = 0;
  while (in.read(buf.data(), static_cast<std::streamsize>(buf.size())) || in.gcount() > 0)
    n += static_cast<long>(std::count(buf.data(), buf.data() + in.gcount(), mark));
  return fmt == Format::Csv ? std::max(0L, n - 1) : n;
}

// The format --format names, or the file's by its first character: JSON starts with '[' or
// '{'. nullopt when --format names neither (told).
std::optional<Format> formatOf(const Args& a, std::istream& in) {
  if (auto f = a.value("--format")) {
    if (*f == "json") return Format::Json;
    if (*f == "csv") return Format::Csv;
    fail("import", "the format is csv or json, not \"" + *f + "\"");
    return std::nullopt;
  }
  int c;
  while ((c = in.peek()) == ' ' || c == '\n' || c == '\r' || c == '\t') in.get();
  return c == '[' || c == '{' ? Format::Json : Format::Csv;
}

// The header of a CSV file, then each row. 0, or the status of a file refused as a whole.
int readCsv(std::istream& in, const std::string& path, Importer& imp, bool strict) {
  CsvReader r(in);
  std::vector<std::string> cells;
  std::string err;
  if (!r.next(cells, err)) {
    fail("import", path + " is empty");
    return 2;
  }
  if (!err.empty()) {
    fail("import", "the header row is broken: " + err);
    return 2;
  }
  if (auto e = imp.header(cells, strict); !e.empty()) {
    fail("import", e);
    return 2;
  }
  long rowNo = 1;
  std::vector<std::pair<int, std::string>> row;
  while (r.next(cells, err)) {
    ++rowNo;
    row.clear();
    if (err.empty() && cells.size() > imp.map().size())
      err = "more cells (" + std::to_string(cells.size()) + ") than the header has (" +
            std::to_string(imp.map().size()) + ")";
    if (err.empty())
      for (std::size_t i = 0; i < cells.size(); ++i) row.emplace_back(imp.map()[i], cells[i]);
    if (!imp.row(rowNo, r.line(), row, err)) break;
  }
  return 0;
}

// Each object of a JSON file, a row by its names. "" or why the file could not be read on.
std::string readJson(std::istream& in, Importer& imp, const Table& t) {
  JsonReader r(in);
  std::vector<std::pair<std::string, std::string>> obj;
  std::string err, fatal;
  long rowNo = 0;
  std::vector<std::pair<int, std::string>> row;
  std::set<std::string> warned;
  while (r.next(obj, err, fatal)) {
    if (!fatal.empty()) break;
    ++rowNo;
    row.clear();
    std::set<int> got;
    for (const auto& [k, v] : obj) {
      const int found = imp.columnOf(k);
      if (found < 0 && warned.insert(k).second) {
        std::cout << "\"" << shown(k) << "\" is not a field of " << t.name << ": ignored\n";
        imp.leaveOut(k);
      }
      if (found >= 0 && !got.insert(found).second && err.empty()) err = k + " appears twice";
      row.emplace_back(found, v);
    }
    if (!imp.row(rowNo, r.line(), row, err)) break;
  }
  return fatal;
}

// The counts and the columns left out, then what stopped the import; the exit status.
int importReport(const Importer& imp, bool dry, const std::string& fatal) {
  const Counts& n = imp.counts();
  std::cout << n.added << (dry ? " would be added, " : " added, ") << n.duplicates
            << " refused as duplicates, " << n.invalid << " invalid"
            << (dry ? " (dry run: nothing was changed)" : "");
  if (!imp.leftOut().empty()) {
    std::cout << "; left out: ";
    for (std::size_t i = 0; i < imp.leftOut().size(); ++i)
      std::cout << (i ? ", \"" : "\"") << imp.leftOut()[i] << "\"";
  }
  std::cout << "\n";
  if (!fatal.empty()) {
    fail("import", fatal + "; the rows before it were " + (dry ? "checked" : "added"));
    return 2;
  }
  if (!imp.fatal().empty()) {
    fail("import", imp.fatal() + "; the import stopped there");
    return 2;
  }
  return n.duplicates + n.invalid > 0 ? 1 : 0;
}

int importCommand(const Args& a) {
  const std::string& path = a.positional[1];
  std::ifstream file;
  if (path != "-") {
    file.open(path, std::ios::binary);
    if (!file) {
      fail("import", "cannot open " + path);
      return 2;
    }
  }
  std::istream& in = path == "-" ? std::cin : file;
  const std::optional<Format> fmt = formatOf(a, in);
  if (!fmt) return 2;
  Station s;
  auto t = table(s.ctx, a.positional[0]);
  if (!t) {
    fail("import", "no table \"" + a.positional[0] + "\"; the tables are " + tableNames());
    return 2;
  }
  const bool dry = a.has("--dry-run");
  Importer imp(s.ctx.store, *t, dry, a.has("--as-is"), a.has("--fit"),
               [&] { return countRows(path, *fmt); });
  const auto maps = a.lists.find("--map");
  if (maps != a.lists.end())
    if (auto e = imp.renames(maps->second); !e.empty()) {
      fail("import", e);
      return 2;
    }
  std::string fatal;
  if (*fmt == Format::Csv) {
    if (const int status = readCsv(in, path, imp, maps == a.lists.end() && !dry)) return status;
  } else {
    fatal = readJson(in, imp, *t);
  }
  imp.commit(false);
  return importReport(imp, dry, fatal);
}

}  // namespace

const Subcommand IMPORT{
    .name = "import",
    .help = IMPORT_HELP,
    .usage = "usage: melvora import TABLE FILE [--dry-run]",
    .operands = 2,
    .valued = {"--format", "--map"},
    .flags = {"--dry-run", "--as-is", "--fit"},
    .run = importCommand,
};

}  // namespace melvora::companions
