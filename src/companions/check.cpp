// melvora check [--repair]
#include <algorithm>
#include <filesystem>
#include <iostream>
#include <map>

#include "companions/commands.h"
#include "store/maintenance.h"

namespace melvora::companions {

const char* const CHECK_HELP =
    "Usage: melvora check [--repair]\n"
    "Verifies the six files of the catalogue in the current directory while stations work:\n"
    "headers, checksums, every key against the records, every comment. Prints what it found\n"
    "for each file; the exit status is 1 when a file is damaged. --repair rebuilds the keys\n"
    "of damaged files and replays the committed updates a journal with a lost header holds;\n"
    "it needs the file to itself, so close the catalogue on every station\n"
    "first. It also lists video selections whose tape counter ranges overlap, and items\n"
    "whose codes differ only in capitals, which share their selections.\n";

namespace {

struct Counter {
  std::int64_t number, start, stop;
  std::string title;
};

// Notes on the data that are not damage: they are what a collector would want to tidy up.
// The files are read in record order, keeping only what the notes need.
void notes(data::Context& c) {
  // tape counter ranges of one item that overlap
  std::map<std::string, std::vector<Counter>> byItem;
  if (c.VID_SEL.isOpen()) {
    store::File& S = c.VID_SEL;
    const int fSt = c.SEL.CNT_ST.index, fEnd = c.SEL.CNT_END.index, fNum = c.SEL.NUMBER.index,
              fCode = c.SEL.ITEM_CODE.index, fTitle = c.SEL.TITLE.index;
    store::scanViews(S, 1, [&](unsigned, const store::RecordView& v) {
      std::int64_t a = store::viewNumber(S, v, fSt), b = store::viewNumber(S, v, fEnd);
      if (a == 0 && b == 0) return true;
      byItem[rtrim(store::viewText(S, v, fCode))].push_back(
          {store::viewNumber(S, v, fNum), a, b, rtrim(store::viewText(S, v, fTitle))});
      return true;
    });
  }
  for (auto& [code, v] : byItem) {
    std::sort(v.begin(), v.end(), [](const Counter& x, const Counter& y) {
      return x.start != y.start ? x.start < y.start : x.number < y.number;
    });
    for (const auto& s : v)
      if (s.stop < s.start)
        std::cout << "note: video item " << toUtf8(code) << ", selection " << s.number
                  << ": counter stop " << decimalCell(s.stop, 1) << " is before its start "
                  << decimalCell(s.start, 1) << "\n";
    // each range against the furthest end seen before it
    std::size_t far = 0;
    for (std::size_t i = 1; i < v.size(); ++i) {
      if (v[i].start < v[far].stop)
        std::cout << "note: video item " << toUtf8(code) << ": selections " << v[far].number << " ("
                  << decimalCell(v[far].start, 1) << "-" << decimalCell(v[far].stop, 1) << ") and "
                  << v[i].number << " (" << decimalCell(v[i].start, 1) << "-"
                  << decimalCell(v[i].stop, 1) << ") overlap on the tape\n";
      if (v[i].stop > v[far].stop) far = i;
    }
  }
  // item codes that differ only in case: their selections share one main key
  struct Lib {
    const char* name;
    store::File* items;
    store::File* sels;
  };
  for (const Lib& lib : {Lib{"audio", &c.AUDIO, &c.AUD_SEL}, Lib{"video", &c.VIDEO, &c.VID_SEL}}) {
    if (!lib.items->isOpen()) continue;
    store::File& I = *lib.items;
    // the codes, sorted without regard to capitals: twins stand side by side
    std::vector<std::string> all;
    store::scanViews(I, 1, [&](unsigned, const store::RecordView& v) {
      std::string code = rtrim(store::viewText(I, v, 0));
      if (!code.empty()) all.push_back(std::move(code));
      return true;
    });
    auto foldedLess = [](const std::string& a, const std::string& b) {
      return std::lexicographical_compare(
          a.begin(), a.end(), b.begin(), b.end(),
          [](char x, char y) { return upperChar(x) < upperChar(y); });
    };
    std::sort(all.begin(), all.end(), foldedLess);
    std::map<std::string, std::set<std::string>> codes;  // folded: its spellings
    for (std::size_t i = 1; i < all.size(); ++i)
      if (!foldedLess(all[i - 1], all[i])) {
        auto& spellings = codes[upper(all[i])];
        spellings.insert(all[i - 1]);
        spellings.insert(all[i]);
      }
    std::vector<std::string>().swap(all);
    if (codes.empty()) continue;
    if (!lib.sels->isOpen()) continue;
    store::File& S = *lib.sels;
    std::map<std::string, std::set<std::int64_t>> numbers;
    const int fNum = S.fieldIndex("NUMBER"), fCode = S.fieldIndex("ITEM_CODE");
    store::scanViews(S, 1, [&](unsigned, const store::RecordView& v) {
      std::string u = upper(rtrim(store::viewText(S, v, fCode)));
      if (codes.count(u)) numbers[u].insert(store::viewNumber(S, v, fNum));
      return true;
    });
    for (const auto& [u, set] : codes) {
      auto n = numbers.find(u);
      if (set.size() < 2 || n == numbers.end()) continue;
      std::string names, nums;
      for (const auto& s : set) names += (names.empty() ? "\"" : ", \"") + toUtf8(s) + "\"";
      for (auto x : n->second) nums += (nums.empty() ? "" : ", ") + std::to_string(x);
      std::cout << "note: " << lib.name << " items " << names
                << " differ only in capitals and share selections " << nums
                << ": each item lists them all, and a number used under one is refused under "
                   "the others\n";
    }
  }
}

}  // namespace

int checkCommand(int argc, char** argv) {
  Args a = parseArgs(argc, argv, 2, {}, {"--help", "--repair"});
  if (a.has("--help")) {
    std::cout << CHECK_HELP;
    return 0;
  }
  if (!a.error.empty() || !a.positional.empty()) {
    fail("check", a.error.empty() ? "unexpected argument " + a.positional[0] : a.error);
    return 2;
  }
  const bool repair = a.has("--repair");
  Station s;
  auto& st = s.ctx.store;
  bool damaged = false, unrepaired = false;
  bool keyDamage = false, otherDamage = false;  // what --repair mends, and what it cannot
  for (store::File* f :
       {&s.ctx.AUDIO, &s.ctx.VIDEO, &s.ctx.MEDIA, &s.ctx.AUD_SEL, &s.ctx.VID_SEL, &s.ctx.USER}) {
    const std::string name = f->decl().diskName;
    std::vector<std::string> problems;
    std::int64_t records = 0;
    f->SHARE();
    const int openErr = st.ERRORCODE();
    if (openErr == store::E_FILE_NOT_FOUND) {
      std::cout << name << ": not there (the catalogue creates it empty when it starts)\n";
      continue;
    }
    bool keysOnly = true;
    if (openErr) {
      problems.push_back("cannot be opened: " + storeFailure(st, *f));
      // What --repair mends: keys it rebuilds, a journal whose committed updates it replays.
      keysOnly = openErr == store::E_INVALID_KEY_FILE || openErr == store::E_KEY_FILE_MISSING ||
                 openErr == store::E_BAD_JOURNAL;
    } else {
      store::CheckReport r = store::verify(*f);
      records = r.records;
      problems = r.problems;
      keysOnly = r.keysOnly;
      if (!r.ok && problems.empty()) problems.push_back("damaged");
    }
    if (problems.empty()) {
      std::cout << name << ": ok, " << records << " record" << (records == 1 ? "" : "s") << "\n";
      continue;
    }
    damaged = true;
    (keysOnly ? keyDamage : otherDamage) = true;
    std::cout << name << ": DAMAGED\n";
    for (const auto& p : problems) std::cout << "  " << p << "\n";
    if (!repair) continue;
    if (!keysOnly) {
      std::cout << "  not repaired: rebuilding the keys cannot mend this; restore a backup"
                   " (melvora restore DIR) or salvage (melvora export TABLE --salvage)\n";
      unrepaired = true;
      continue;
    }
    if (f->isOpen() && store::openElsewhere(*f)) {
      std::cout << "  not repaired: another station has " << name
                << " open; close the catalogue there and run melvora check --repair again\n";
      unrepaired = true;
      continue;
    }
    if (openErr == store::E_BAD_JOURNAL) {
      if (store::replayLostJournal(*f) != 0) {
        std::cout << "  not repaired: " << storeFailure(st, *f) << "\n";
        unrepaired = true;
        continue;
      }
      f->SHARE();
      store::CheckReport r = store::verify(*f);
      if (r.ok) {
        std::cout << "  repaired: the journal's committed updates replayed, " << r.records
                  << " records\n";
        continue;
      }
    }
    f->CLOSE();
    f->OPEN();
    std::vector<std::string> setAside;  // unreadable key files, kept until the rebuild works
    if (st.ERRORCODE() == store::E_INVALID_KEY_FILE) {
      f->CLOSE();
      for (const auto& n : store::diskFiles(f->decl())) {
        if (n.find(".K") == std::string::npos || !std::filesystem::exists(n)) continue;
        std::error_code ec;
        std::filesystem::rename(n, n + ".damaged", ec);
        if (!ec) setAside.push_back(n);
      }
      f->OPEN();  // missing keys are no error here: BUILD makes them
    }
    auto putBack = [&] {
      std::error_code ec;
      for (const auto& n : setAside) std::filesystem::rename(n + ".damaged", n, ec);
    };
    if (st.ERRORCODE()) {
      std::cout << "  not repaired: " << st.ERROR()
                << (st.ERRORCODE() == store::E_ACCESS_DENIED ? " (another station has it open)"
                                                             : "")
                << "\n";
      unrepaired = true;
      f->CLOSE();
      putBack();
      continue;
    }
    f->BUILD();
    if (st.ERRORCODE()) {
      std::cout << "  not repaired: rebuilding the keys failed: " << st.ERROR() << "\n";
      unrepaired = true;
      f->CLOSE();
      putBack();
      continue;
    }
    store::CheckReport again = store::verify(*f);
    f->CLOSE();
    for (const auto& n : setAside) std::filesystem::remove(n + ".damaged");
    if (again.ok) {
      std::cout << "  repaired: keys rebuilt, " << again.records << " records\n";
    } else {
      unrepaired = true;
      std::cout << "  keys rebuilt, but the file is still damaged:\n";
      for (const auto& p : again.problems) std::cout << "    " << p << "\n";
    }
    f->SHARE();
  }
  notes(s.ctx);
  if (keyDamage && !repair)
    std::cout << "Damage found. melvora check --repair rebuilds keys and replays a damaged"
                 " journal.\n";
  if (otherDamage && !repair)
    std::cout << "Damage found that rebuilding the keys cannot mend: restore a backup"
                 " (melvora restore DIR), or save what can be read with melvora export TABLE"
                 " --salvage and import it into a fresh directory.\n";
  return (repair ? unrepaired : damaged) ? 1 : 0;
}

}  // namespace melvora::companions
