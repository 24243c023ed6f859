// melvora check [--repair]
#include <algorithm>
#include <cstring>
#include <iostream>
#include <optional>
#include <set>

#include "companions/commands.h"
#include "companions/pieces.h"
#include "store/maintenance.h"

namespace melvora::companions {

namespace {

const char* const CHECK_HELP =
    "Usage: melvora check [--repair]\n"
    "Verifies the six files of the catalogue in the current directory while stations work:\n"
    "headers, checksums, every key against the records, every comment. Prints what it found\n"
    "for each file; the exit status is 1 when a file is damaged, and 4 when nothing is\n"
    "damaged but the disk is too full to write committed updates from the journals into the\n"
    "files (they are kept there, and read from there meanwhile). --repair rebuilds the keys\n"
    "of damaged files, gives records that share a comment a copy each, makes the comments'\n"
    "free list anew, and replays the committed updates a journal with a lost header holds;\n"
    "it needs the file to itself, so close the catalogue on every station first. It also\n"
    "lists video selections whose tape counter ranges overlap, items whose codes differ only\n"
    "in capitals, which share their selections, and selections whose item does not exist.\n";

// Notes on the data that are not damage: they are what a collector would want to tidy up.
// Each file is read once in record order; what the notes compare is put in order of the item
// codes by SortedPieces, so that their memory stays the same for a file of any size.
constexpr std::size_t kNoteBudget = 8u << 20;
constexpr std::size_t kOrphansListed = 100;

// An item code as a number in the order of the code as text: trimmed, zero-padded (a trimmed
// code never ends in a zero byte), big-endian. fold: a-z as A-Z, as the selections' key has it.
std::uint64_t codeKey(std::string_view field, bool fold) {
  std::uint64_t k = 0;
  const std::size_t n = std::min<std::size_t>(trimmedView(field).size(), 8);
  for (std::size_t i = 0; i < 8; ++i) {
    const char c = i < n ? (fold ? upperChar(field[i]) : field[i]) : '\0';
    k = k << 8 | static_cast<unsigned char>(c);
  }
  return k;
}
// Notes not made because their working file failed; an unreadable file verify has told of.
bool notesFailed(int code, const SortedPieces& pieces, const std::string& what) {
  if (!pieces.error().empty())
    std::cout << "note: " << what << " not looked at: " << pieces.error() << "\n";
  return code || !pieces.error().empty();
}

std::string codeText(std::uint64_t k) {
  std::string s;
  for (int i = 7; i >= 0; --i) s += static_cast<char>(k >> (8 * i));
  while (!s.empty() && s.back() == '\0') s.pop_back();
  return toUtf8(s);
}

void put64(SortedPieces::Key& k, std::size_t at, std::uint64_t v) {
  for (std::size_t i = 0; i < 8; ++i) k[at + i] = static_cast<unsigned char>(v >> (56 - 8 * i));
}
void put32(SortedPieces::Key& k, std::size_t at, std::uint32_t v) {
  for (std::size_t i = 0; i < 4; ++i) k[at + i] = static_cast<unsigned char>(v >> (24 - 8 * i));
}
std::uint32_t get32(const SortedPieces::Key& k, std::size_t at) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i) v = v << 8 | k[at + i];
  return v;
}
std::uint64_t get64(const SortedPieces::Key& k, std::size_t at) {
  return std::uint64_t(get32(k, at)) << 32 | get32(k, at + 4);
}
// A signed number in an order-keeping unsigned form.
std::uint32_t ordered(std::int64_t v) {
  return static_cast<std::uint32_t>(static_cast<std::int32_t>(v)) ^ 0x80000000u;
}
std::int64_t unordered(std::uint32_t v) {
  return static_cast<std::int32_t>(v ^ 0x80000000u);
}

// Tape counter ranges of one video item that overlap, or that end before they start.
void counterNotes(store::File& S, const data::SEL_t& f) {
  SortedPieces pieces(kNoteBudget, scanThreads());
  // key: the exact code, the start, the number; text: the stop
  int e = store::scanViews(S, scanThreads(), [&](unsigned w, const store::RecordView& v) {
    const std::int64_t a = store::viewNumber(S, v, f.CNT_ST.index),
                       b = store::viewNumber(S, v, f.CNT_END.index);
    if (a == 0 && b == 0) return true;
    SortedPieces::Key k{};
    put64(k, 0, codeKey(store::viewText(S, v, f.ITEM_CODE.index), false));
    put32(k, 8, ordered(a));
    put32(k, 12, ordered(store::viewNumber(S, v, f.NUMBER.index)));
    const std::uint32_t stop = ordered(b);
    return pieces.add(w, k, std::string_view(reinterpret_cast<const char*>(&stop), 4));
  });
  if (notesFailed(e, pieces, "tape counters")) return;
  struct Counter {
    std::int64_t number, start, stop;
  };
  std::vector<Counter> item;  // one item's, by start
  std::uint64_t code = 0;
  auto noteItem = [&] {
    const std::string name = codeText(code);
    for (const auto& s : item)
      if (s.stop < s.start)
        std::cout << "note: video item " << name << ", selection " << s.number << ": counter stop "
                  << decimalCell(s.stop, 1) << " is before its start " << decimalCell(s.start, 1)
                  << "\n";
    // each range against the furthest end seen before it
    std::size_t far = 0;
    for (std::size_t i = 1; i < item.size(); ++i) {
      if (item[i].start < item[far].stop)
        std::cout << "note: video item " << name << ": selections " << item[far].number << " ("
                  << decimalCell(item[far].start, 1) << "-" << decimalCell(item[far].stop, 1)
                  << ") and " << item[i].number << " (" << decimalCell(item[i].start, 1) << "-"
                  << decimalCell(item[i].stop, 1) << ") overlap on the tape\n";
      if (item[i].stop > item[far].stop) far = i;
    }
    item.clear();
  };
  const bool read = pieces.forEach([&](const SortedPieces::Key& k, std::string_view text) {
    if (!item.empty() && get64(k, 0) != code) noteItem();
    code = get64(k, 0);
    std::uint32_t stop;
    std::memcpy(&stop, text.data(), 4);
    item.push_back({unordered(get32(k, 12)), unordered(get32(k, 8)), unordered(stop)});
    return true;
  });
  if (!item.empty()) noteItem();
  if (!read) notesFailed(0, pieces, "tape counters");
}

struct Lib {
  const char* name;
  store::File* items;
  store::File* sels;
  bool itemsMissing;  // not there at all: no item exists
};

// Selections whose item does not exist (no item's code is theirs without regard to capitals,
// as the item forms find them), and items whose codes differ only in capitals: their
// selections share one key. Items and selections come together by their folded code: a code's
// items first, then its selections in record order.
void codeNotes(const Lib& lib) {
  store::File& S = *lib.sels;
  if (!S.isOpen()) return;
  const unsigned threads = scanThreads();
  SortedPieces pieces(kNoteBudget, threads);
  enum : unsigned char { kItem = 0, kSelection = 1 };
  if (!lib.items->isOpen() && !lib.itemsMissing) return;  // which items there are is not known
  if (lib.items->isOpen()) {
    store::File& I = *lib.items;
    // key: the folded code, kItem; text: the exact code
    int e = store::scanViews(I, threads, [&](unsigned w, const store::RecordView& v) {
      const auto code = store::viewText(I, v, 0);
      SortedPieces::Key k{};
      put64(k, 0, codeKey(code, true));
      k[8] = kItem;
      put32(k, 9, static_cast<std::uint32_t>(v.number));
      const std::uint64_t exact = codeKey(code, false);
      return pieces.add(w, k, std::string_view(reinterpret_cast<const char*>(&exact), 8));
    });
    // which items there are is not known
    if (notesFailed(e, pieces, std::string(lib.name) + " item codes")) return;
  }
  // key: the folded code, kSelection, the record; text: the number, the exact code, the title
  const int fNum = S.fieldIndex("NUMBER"), fCode = S.fieldIndex("ITEM_CODE"),
            fTitle = S.fieldIndex("TITLE");
  std::vector<std::string> scratch(threads);
  int e = store::scanViews(S, threads, [&](unsigned w, const store::RecordView& v) {
    SortedPieces::Key k{};
    put64(k, 0, codeKey(store::viewText(S, v, fCode), true));
    k[8] = kSelection;
    put32(k, 9, static_cast<std::uint32_t>(v.number));
    std::string& t = scratch[w];
    const std::uint32_t number = ordered(store::viewNumber(S, v, fNum));
    const std::uint64_t exact = codeKey(store::viewText(S, v, fCode), false);
    t.assign(reinterpret_cast<const char*>(&number), 4);
    t.append(reinterpret_cast<const char*>(&exact), 8);
    t += rtrim(store::viewText(S, v, fTitle));
    return pieces.add(w, k, t);
  });
  if (notesFailed(e, pieces, std::string(lib.name) + " item codes")) return;
  std::uint64_t folded = 0;
  bool started = false, hasItem = false;
  std::set<std::uint64_t> spellings;  // of the code's items
  std::set<std::int64_t> numbers;     // of its selections, when it has twins
  std::int64_t orphans = 0;
  std::vector<std::string> listed;
  auto endCode = [&] {
    if (spellings.size() >= 2 && !numbers.empty()) {
      std::string names, nums;
      for (auto s : spellings) names += (names.empty() ? "\"" : ", \"") + codeText(s) + "\"";
      for (auto x : numbers) nums += (nums.empty() ? "" : ", ") + std::to_string(x);
      std::cout << "note: " << lib.name << " items " << names
                << " differ only in capitals and share selections " << nums
                << ": each item lists them all, and a number used under one is refused under "
                   "the others\n";
    }
    spellings.clear(), numbers.clear();
    hasItem = false;
  };
  const bool read = pieces.forEach([&](const SortedPieces::Key& k, std::string_view text) {
    if (started && get64(k, 0) != folded) endCode();
    started = true;
    folded = get64(k, 0);
    if (k[8] == kItem) {
      hasItem = true;
      std::uint64_t exact;
      std::memcpy(&exact, text.data(), 8);
      if (exact != 0) spellings.insert(exact);  // a blank code has no twins
      return true;
    }
    std::uint32_t n;
    std::memcpy(&n, text.data(), 4);
    if (spellings.size() >= 2) numbers.insert(unordered(n));
    if (hasItem) return true;
    if (++orphans <= std::int64_t(kOrphansListed)) {
      std::uint64_t exact;
      std::memcpy(&exact, text.data() + 4, 8);
      listed.push_back("note: " + std::string(lib.name) + " selection " +
                       std::to_string(unordered(n)) + " \"" + toUtf8(text.substr(12)) +
                       "\" belongs to item \"" + codeText(exact) + "\", which does not exist\n");
    }
    return true;
  });
  if (started) endCode();
  if (!read) notesFailed(0, pieces, std::string(lib.name) + " item codes");
  for (const auto& l : listed) std::cout << l;
  if (orphans == 1)
    std::cout << "note: 1 " << lib.name
              << " selection belongs to no item (an item added with its code lists it)\n";
  else if (orphans > 1)
    std::cout << "note: " << orphans << " " << lib.name << " selections belong to no item"
              << (orphans > std::int64_t(kOrphansListed) ? ", the first 100 listed above" : "")
              << " (an item added with their code lists them)\n";
}

// Free space asked of the user, rounded up: "12 KiB", "3 MiB".
std::string roomText(std::uint64_t bytes) {
  constexpr std::uint64_t KiB = 1024, MiB = KiB * KiB;
  return bytes < MiB ? std::to_string((bytes + KiB - 1) / KiB) + " KiB"
                     : std::to_string((bytes + MiB - 1) / MiB) + " MiB";
}

// missing: the files that are not there
void notes(data::Context& c, const std::set<const store::File*>& missing) {
  if (c.VID_SEL.isOpen()) counterNotes(c.VID_SEL, c.SEL);
  for (const Lib& lib : {Lib{"audio", &c.AUDIO, &c.AUD_SEL, missing.count(&c.AUDIO) > 0},
                         Lib{"video", &c.VIDEO, &c.VID_SEL, missing.count(&c.VIDEO) > 0}})
    codeNotes(lib);
}

// What check found over the files, for its closing advice and its exit status.
struct Findings {
  bool damaged = false, unrepaired = false;
  bool keyDamage = false, otherDamage = false;  // what --repair mends, and what it cannot
  // A disk too full to write the journals' committed updates into the files is no damage:
  // they are read from the journal, and written in by the first station that finds room.
  bool full = false;
  std::uint64_t needed = 0;
  std::set<const store::File*> missing;
};

// A file as it opened and verified.
struct Examined {
  int openErr = 0;
  std::vector<std::string> problems, notes;
  std::int64_t records = 0;
  bool keysOnly = true;     // damage --repair mends: keys, a journal's committed updates
  bool memoPlaces = false;  // comments that records share, the comments' free list
};

// A read that failed says nothing of what the file holds: no damage advice for it.
void unreadable(const store::File& f, const std::string& why, Findings& found) {
  std::cout << f.decl().diskName << ": cannot be read: " << why
            << " (nothing found damaged; once the disk or share reads again, run melvora"
               " check again)\n";
  found.damaged = found.unrepaired = true;
}

// Opens and verifies a file; nullopt when what there is to say of it is said (not there,
// not checked on a full disk, unreadable).
std::optional<Examined> examine(store::Store& st, store::File& f, Findings& found) {
  Examined x;
  f.SHARE();
  x.openErr = st.ERRORCODE();
  if (x.openErr == store::E_FILE_NOT_FOUND) {
    std::cout << f.decl().diskName
              << ": not there (the catalogue creates it empty when it starts)\n";
    found.missing.insert(&f);
    return std::nullopt;
  }
  if (x.openErr == store::E_DISK_FULL) {
    std::cout << f.decl().diskName << ": not checked, the disk is full (" << storeFailure(st, f)
              << ")\n";
    found.full = true;
    return std::nullopt;
  }
  if (x.openErr == store::E_IO) {
    unreadable(f, storeFailure(st, f), found);
    return std::nullopt;
  }
  if (x.openErr) {
    x.problems.push_back("cannot be opened: " + storeFailure(st, f));
    x.keysOnly = x.openErr == store::E_INVALID_KEY_FILE ||
                 x.openErr == store::E_KEY_FILE_MISSING || x.openErr == store::E_BAD_JOURNAL;
    return x;
  }
  store::CheckReport r = store::verify(f);
  if (r.stopped == store::E_IO && !r.problems.empty()) {
    unreadable(f, r.problems.back(), found);
    return std::nullopt;
  }
  x.records = r.records;
  x.problems = r.problems;
  x.notes = r.notes;
  x.keysOnly = r.mendable;
  x.memoPlaces = r.memoPlaces;
  if (!r.ok && x.problems.empty()) x.problems.push_back("damaged");
  return x;
}

// A file found whole: its records, committed updates that wait for room, its notes.
void reportSound(store::File& f, const Examined& x, Findings& found) {
  std::cout << f.decl().diskName << ": ok, " << x.records << " record"
            << (x.records == 1 ? "" : "s");
  if (const store::JournalBacklog b = store::journalBacklog(f); b.noRoom) {
    found.full = true;
    found.needed += b.growBytes;
    std::cout << "; the disk is full: " << b.pages << " page" << (b.pages == 1 ? "" : "s")
              << " of committed updates wait in " << store::diskFiles(f.decl()).back()
              << ", and writing them into the files needs " << roomText(b.growBytes)
              << " of free space";
  }
  std::cout << "\n";
  for (const auto& n : x.notes) std::cout << "  note: " << n << "\n";
}

// A key file that cannot be used is left out and built anew; each key is replaced by a
// rename of its complete new tree, so a repair cut short leaves the old key or the new.
// False when the file is not repaired.
bool rebuild(store::Store& st, store::File& f, bool memoPlaces) {
  if (store::rebuildKeys(f) != 0) {
    if (!f.isOpen())
      std::cout << "  not repaired: " << st.ERROR() << "\n";
    else
      std::cout << "  not repaired: rebuilding the keys failed: " << st.ERROR() << "\n";
    f.CLOSE();
    return false;
  }
  if (memoPlaces && store::repairMemos(f) != 0) {
    std::cout << "  not repaired: mending where the comments lie failed: " << st.ERROR() << "\n";
    f.CLOSE();
    return false;
  }
  store::CheckReport again = store::verify(f);
  f.CLOSE();
  if (again.ok) {
    std::cout << "  repaired: "
              << (memoPlaces ? "each record's comment in a place of its own, the comments'"
                               " free list made anew, "
                             : "")
              << "keys rebuilt, " << again.records << " records\n";
  } else {
    std::cout << "  keys rebuilt, but the file is still damaged:\n";
    for (const auto& p : again.problems) std::cout << "    " << p << "\n";
  }
  f.SHARE();
  return again.ok;
}

// --repair on a damaged file: what rebuilding the keys cannot mend is left, and so is a file
// another station has open. False when the file is not repaired.
bool repairFile(store::Store& st, store::File& f, const Examined& x) {
  if (!x.keysOnly) {
    std::cout << "  not repaired: rebuilding the keys cannot mend this; restore a backup"
                 " (melvora restore DIR) or salvage (melvora export TABLE --salvage)\n";
    return false;
  }
  if (f.isOpen() && store::openElsewhere(f)) {
    std::cout << "  not repaired: another station has " << f.decl().diskName
              << " open; close the catalogue there and run melvora check --repair again\n";
    return false;
  }
  bool memoPlaces = x.memoPlaces;
  if (x.openErr == store::E_BAD_JOURNAL) {
    if (store::replayLostJournal(f) != 0) {
      std::cout << "  not repaired: " << storeFailure(st, f) << "\n";
      return false;
    }
    f.SHARE();
    store::CheckReport r = store::verify(f);
    if (r.ok) {
      std::cout << "  repaired: the journal's committed updates replayed, " << r.records
                << " records\n";
      return true;
    }
    memoPlaces = r.memoPlaces;
  }
  return rebuild(st, f, memoPlaces);
}

void checkFile(store::Store& st, store::File& f, bool repair, Findings& found) {
  const std::optional<Examined> x = examine(st, f, found);
  if (!x) return;
  if (x->problems.empty()) return reportSound(f, *x, found);
  found.damaged = true;
  (x->keysOnly ? found.keyDamage : found.otherDamage) = true;
  std::cout << f.decl().diskName << ": DAMAGED\n";
  for (const auto& p : x->problems) std::cout << "  " << p << "\n";
  if (repair && !repairFile(st, f, *x)) found.unrepaired = true;
}

// What to do about what was found; the exit status.
int advise(const Findings& found, bool repair) {
  if (found.keyDamage && !repair)
    std::cout << "Damage found. melvora check --repair rebuilds keys, gives records that share"
                 " a comment a copy each, makes the comments' free list anew and replays a"
                 " damaged journal.\n";
  if (found.otherDamage && !repair)
    std::cout << "Damage found that rebuilding the keys cannot mend: restore a backup"
                 " (melvora restore DIR), or save what can be read with melvora export TABLE"
                 " --salvage and import it into a fresh directory.\n";
  if (found.full)
    std::cout << "The disk is full. "
              << (found.damaged ? "That is not the damage above: no" : "Nothing is damaged and no")
              << " update is lost: the updates not yet written into the files are kept in their"
                 " journals and read from there. Free "
              << (found.needed ? "at least " + roomText(found.needed) + " (more to add records)"
                               : "some space")
              << " and the catalogue writes them in by itself.\n";
  return (repair ? found.unrepaired : found.damaged) ? 1 : found.full ? 4 : 0;
}

int checkCommand(const Args& a) {
  const bool repair = a.has("--repair");
  Station s;
  auto& c = s.ctx;
  Findings found;
  for (store::File* f : {&c.AUDIO, &c.VIDEO, &c.MEDIA, &c.AUD_SEL, &c.VID_SEL, &c.USER})
    checkFile(c.store, *f, repair, found);
  notes(c, found.missing);
  return advise(found, repair);
}

}  // namespace

const Subcommand CHECK{
    .name = "check",
    .help = CHECK_HELP,
    .operands = 0,
    .flags = {"--repair"},
    .run = checkCommand,
};

}  // namespace melvora::companions
