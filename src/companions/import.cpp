// melvora import TABLE FILE [--dry-run] [--as-is] [--format csv|json]
#include <fstream>
#include <iostream>
#include <set>

#include "companions/commands.h"
#include "companions/csv.h"
#include "companions/json.h"
#include "companions/rows.h"

namespace melvora::companions {

const char* const IMPORT_HELP =
    "Usage: melvora import TABLE FILE [--dry-run] [--as-is] [--format csv|json]\n"
    "       melvora import discogs FILE [--dry-run]\n"
    "Adds the rows of FILE (as written by melvora export; \"-\" reads standard input) to TABLE.\n"
    "Columns are found by their header names in any order; missing ones stay blank. Each row\n"
    "is reported: added, refused as a duplicate, or invalid with the reason. Values are stored\n"
    "as the forms store what is typed (codes in capitals, text without leading blanks), and\n"
    "the row names each value changed so; --as-is keeps every value as it stands (an export of\n"
    "a catalogue put back as it was). --dry-run checks every row and changes nothing.\n"
    "Exit status: 0 all added, 1 some refused, 2 failure.\n";

namespace {

struct Counts {
  long added = 0, duplicates = 0, invalid = 0;
};

// One row's cells by column, then its fate.
class Importer {
 public:
  Importer(store::Store& st, const Table& t, bool dryRun, bool asIs)
      : st_(st), t_(t), dry_(dryRun), asIs_(asIs) {}

  // Column of each cell of the header; -1 for ignored ones. "" or why the header is unusable.
  std::string header(const std::vector<std::string>& names) {
    std::set<int> seen;
    for (const auto& raw : names) {
      const int found = columnIndex(t_, upper(trim(raw)));
      if (found >= 0 && !seen.insert(found).second)
        return "the header names " + t_.columns[static_cast<std::size_t>(found)].name + " twice";
      if (found < 0)
        std::cout << "column \"" << shown(raw) << "\" is not a field of " << t_.name
                  << ": ignored\n";
      map_.push_back(found);
    }
    if (seen.empty()) {
      std::string all;
      for (const auto& c : t_.columns) all += (all.empty() ? "" : ", ") + c.name;
      return "the header names none of the fields of " + t_.name + " (" + all + ")";
    }
    return "";
  }

  // Returns false when the import must stop (the store failed).
  bool row(const std::string& where, const std::vector<std::pair<int, std::string>>& cells,
           const std::string& broken) {
    store::File& f = *t_.file;
    // opened at the first row, so that a file refused as a whole creates nothing
    if (!opened_) {
      opened_ = true;
      if (auto e = openShared(st_, f, !dry_); !e.empty()) {
        fatal_ = e;
        return false;
      }
    }
    if (!broken.empty()) return invalid(where, broken);
    // no current record, so that DUPLICATE compares with every record, the last added too
    if (f.isOpen()) f.GET(std::int64_t{0});
    f.CLEAR();
    // Text is kept as the forms keep what is typed (codes in capitals, no leading blanks);
    // the row's report names each value that changed so.
    std::string typed;
    for (const auto& [col, v] : cells) {
      if (col < 0) continue;
      const Column& c = t_.columns[static_cast<std::size_t>(col)];
      std::string value = v;
      if (c.kind == Col::Text && !asIs_) {
        value = data::typedText(data::typedAs(f.decl(), c.field), v);
        if (rtrim(value) != rtrim(v))
          typed += (typed.empty() ? "; stored as a form would: " : ", ") + c.name + " \"" +
                   shown(rtrim(value)) + "\"";
      }
      if (auto e = setCell(t_, c, value); !e.empty()) return invalid(where, c.name + ": " + e);
    }
    // the catalogue reads the owner from record 1 only: a second one would never be seen
    if (t_.name == "owner" && (ownerTaken_ || (f.isOpen() && f.RECORDS() > 0))) {
      ++n_.duplicates;
      std::cout << where
                << ": refused: the owner's details are there already (melvora owner "
                   "changes them)\n";
      return true;
    }
    auto keys = uniqueKeyValues(f);
    for (std::size_t k = 0; k < keys.size(); ++k) {
      if (keys[k].empty()) continue;
      bool dup = seen_.size() > k && seen_[k].count(keys[k]);
      if (!dup && f.isOpen()) dup = f.DUPLICATE(store::KeyRef{static_cast<int>(k)});
      if (dup) {
        ++n_.duplicates;
        std::cout << where << ": refused as a duplicate: " << describeKey(f, static_cast<int>(k))
                  << " is taken\n";
        return true;
      }
    }
    if (dry_) {
      seen_.resize(keys.size());
      for (std::size_t k = 0; k < keys.size(); ++k)
        if (!keys[k].empty()) seen_[k].insert(keys[k]);
      ++n_.added;
      ownerTaken_ = true;
      std::cout << where << ": would be added" << typed << "\n";
      return true;
    }
    f.ADD();
    if (st_.ERRORCODE() == store::E_DUPLICATE_KEY) {  // another station was quicker
      ++n_.duplicates;
      std::cout << where << ": refused as a duplicate\n";
      return true;
    }
    if (st_.ERRORCODE() != 0) {
      std::cout << where << ": not added: " << st_.ERROR() << "\n";
      fatal_ = storeFailure(st_, f);
      return false;
    }
    ++n_.added;
    ownerTaken_ = true;
    std::cout << where << ": added" << typed << "\n";
    return true;
  }

  const std::vector<int>& map() const { return map_; }
  const Counts& counts() const { return n_; }
  const std::string& fatal() const { return fatal_; }

 private:
  bool invalid(const std::string& where, const std::string& why) {
    ++n_.invalid;
    std::cout << where << ": invalid: " << why << "\n";
    return true;
  }
  store::Store& st_;
  const Table& t_;
  bool dry_, asIs_;
  std::vector<int> map_;
  std::vector<std::set<std::string>> seen_;  // keys of rows a dry run would add
  Counts n_;
  std::string fatal_;
  bool ownerTaken_ = false;
  bool opened_ = false;
};

}  // namespace

int importCommand(int argc, char** argv) {
  Args a = parseArgs(argc, argv, 2, {"--format"}, {"--help", "--dry-run", "--as-is"});
  if (a.has("--help")) {
    std::cout << IMPORT_HELP;
    return 0;
  }
  if (!a.error.empty() || a.positional.size() != 2) {
    fail("import", a.error.empty() ? "usage: melvora import TABLE FILE [--dry-run]" : a.error);
    return 2;
  }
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
  Format fmt = Format::Csv;
  if (auto f = a.value("--format")) {
    if (*f == "json")
      fmt = Format::Json;
    else if (*f != "csv") {
      fail("import", "the format is csv or json, not \"" + *f + "\"");
      return 2;
    }
  } else {
    // by the first character: JSON starts with '[' or '{'
    int c;
    while ((c = in.peek()) == ' ' || c == '\n' || c == '\r' || c == '\t') in.get();
    if (c == '[' || c == '{') fmt = Format::Json;
  }
  Station s;
  auto t = table(s.ctx, a.positional[0]);
  if (!t) {
    fail("import", "no table \"" + a.positional[0] + "\"; the tables are " + tableNames());
    return 2;
  }
  bool dry = a.has("--dry-run");
  Importer imp(s.ctx.store, *t, dry, a.has("--as-is"));
  std::string fatal;
  if (fmt == Format::Csv) {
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
    if (auto e = imp.header(cells); !e.empty()) {
      fail("import", e);
      return 2;
    }
    long rowNo = 1;
    std::vector<std::pair<int, std::string>> row;
    while (r.next(cells, err)) {
      ++rowNo;
      std::string where =
          "row " + std::to_string(rowNo) + " (line " + std::to_string(r.line()) + ")";
      row.clear();
      if (err.empty() && cells.size() > imp.map().size())
        err = "more cells (" + std::to_string(cells.size()) + ") than the header has (" +
              std::to_string(imp.map().size()) + ")";
      if (err.empty())
        for (std::size_t i = 0; i < cells.size(); ++i) row.emplace_back(imp.map()[i], cells[i]);
      if (!imp.row(where, row, err)) break;
    }
  } else {
    JsonReader r(in);
    std::vector<std::pair<std::string, std::string>> obj;
    std::string err;
    long rowNo = 0;
    std::vector<std::pair<int, std::string>> row;
    std::set<std::string> warned;
    while (r.next(obj, err, fatal)) {
      if (!fatal.empty()) break;
      ++rowNo;
      std::string where =
          "row " + std::to_string(rowNo) + " (line " + std::to_string(r.line()) + ")";
      row.clear();
      std::set<int> got;
      for (const auto& [k, v] : obj) {
        const int found = columnIndex(*t, upper(k));
        if (found < 0 && warned.insert(k).second)
          std::cout << "\"" << shown(k) << "\" is not a field of " << t->name << ": ignored\n";
        if (found >= 0 && !got.insert(found).second && err.empty()) err = k + " appears twice";
        row.emplace_back(found, v);
      }
      if (!imp.row(where, row, err)) break;
    }
  }
  const Counts& n = imp.counts();
  std::cout << n.added << (dry ? " would be added, " : " added, ") << n.duplicates
            << " refused as duplicates, " << n.invalid << " invalid"
            << (dry ? " (dry run: nothing was changed)" : "") << "\n";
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

}  // namespace melvora::companions
