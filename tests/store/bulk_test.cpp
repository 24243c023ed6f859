// The bulk path, into an empty file and into one that holds records: it makes, record for
// record and entry for entry, what adding the rows one by one makes; refuses duplicates as ADD
// does, of the old rows too; is refused where batches must go; keeps other stations out; and
// a fault, death or power loss at any write or sync, also of the recovery, leaves the file as
// before or whole.
#include <gtest/gtest.h>

#include <random>

#include "fixture.h"
#include "store/common.h"
#include "store/maintenance.h"
#include "support/fault_env.h"

namespace melvora::store::testing {
namespace {

// Flushes and BUILD's spilled runs after a few rows.
Limits small() {
  Limits l;
  l.batchBytes = 16 << 10;
  l.buildRunBytes = 2 << 10;
  return l;
}

// Row i: codes repeat now and then (refused as duplicates, of a row 40 or 250 before), a few
// artists and codes blank.
void addRow(Station& s, int i) {
  s.f.CLEAR();
  const int c = i % 97 == 96 ? i - 40 : i % 89 == 88 && i >= 250 ? i - 250 : i;
  if (i % 53 != 7) s.f.setText(CODE, "R" + std::to_string(c * 7919 % 100003));
  if (i % 11) s.f.setText(ARTIST, "artist " + std::to_string(i * 31 % 200));
  s.f.setNumber(NUM, i % 5);
  s.f.setMemo(i % 3 ? "memo of row " + std::to_string(i) : "");
  s.f.GET(0);
  s.f.ADD();
}

struct Made {
  std::vector<File::Buffer> records;
  std::vector<std::vector<std::int64_t>> keys;  // record numbers in each key's order
  std::vector<int> codes;                       // ADD's code per row
};

bool operator==(const Made& a, const Made& b) {
  return a.records == b.records && a.keys == b.keys;
}

// Rows 0..n-1 added one by one, then the memos of the first records blanked (their heap pages
// go on the free list, so a load writes into pages that were there) and a few artists
// changed. No record is deleted: a free slot sends a load to batches.
void seed(Station& s, int n) {
  for (int i = 0; i < n; ++i) addRow(s, i);
  for (std::int64_t r = 1; r <= std::min<std::int64_t>(n, 40); ++r) {
    s.f.GET(r);
    if (r % 7 == 0) s.f.setText(ARTIST, "changed " + std::to_string(r));
    s.f.setMemo("");
    s.f.PUT();
    ASSERT_EQ(s.code(), 0) << r;
  }
}

Made contents(Station& s) {
  Made m;
  const std::int64_t n = s.f.RECORDS();
  for (std::int64_t r = 1, found = 0; found < n && r <= 2 * n + 10; ++r) {
    s.f.GET(r);
    if (s.code() == E_NOT_FOUND) {  // a deleted record's slot
      m.records.emplace_back();
      continue;
    }
    EXPECT_EQ(s.code(), 0) << r;
    m.records.push_back(s.f.buffer());
    ++found;
  }
  for (const char* k : {"CODE_KEY", "ARTIST_KEY", "MAIN_KEY"}) {
    m.keys.emplace_back();
    s.f.SET(s.f.key(k));
    for (s.f.NEXT(); s.code() == 0; s.f.NEXT()) m.keys.back().push_back(s.f.POINTER());
  }
  return m;
}

TEST(Bulk, MakesWhatRowByRowAddsMakeAndRefusesTheSameRows) {
  const Limits limits = small();
  const int rows = 2500;
  for (const int held : {0, 300}) {
    SCOPED_TRACE("held " + std::to_string(held));
    TempDir a, b;
    Made one, bulk;
    {
      Station s(a.str(), nullptr, itemDecl(), limits);
      s.store.setDurable(false);
      s.f.CREATE();
      seed(s, held);
      for (int i = held; i < held + rows; ++i) {
        addRow(s, i);
        one.codes.push_back(s.code());
      }
    }
    {
      Station s(b.str(), nullptr, itemDecl(), limits);
      s.f.CREATE();
      seed(s, held);
      s.f.CLOSE();
      s.f.SHARE();
      EXPECT_FALSE(s.f.BEGIN_BULK(rows)) << "shared, not held alone";
      s.f.OPEN();
      ASSERT_TRUE(s.f.BEGIN_BULK(rows));
      for (int i = held; i < held + rows; ++i) {
        addRow(s, i);
        bulk.codes.push_back(s.code());
        if (i == held + 100) {
          // DUPLICATE and RECORDS see the rows so far, and the old ones; PUT is refused.
          for (const int c : {held + 50, held / 2, -1}) {
            s.f.CLEAR();
            s.f.setText(CODE, c < 0 ? "NONE" : "R" + std::to_string(c * 7919 % 100003));
            EXPECT_EQ(s.f.DUPLICATE(s.f.key("CODE_KEY")), c >= 0) << c;
          }
          EXPECT_GT(s.f.RECORDS(), held + 90);
          s.f.GET(std::int64_t{5});
          s.f.PUT();
          EXPECT_EQ(s.code(), E_NOT_AVAILABLE);
        }
      }
      s.f.COMMIT_BATCH();
      ASSERT_EQ(s.code(), 0) << s.store.ERROR();
      EXPECT_FALSE(s.f.BEGIN_BULK()) << "no longer empty, no rows to come";
    }
    EXPECT_EQ(one.codes, bulk.codes);
    EXPECT_GT(std::count(bulk.codes.begin(), bulk.codes.end(), int(E_DUPLICATE_KEY)), 10);
    Station x(a.str(), nullptr, itemDecl(), limits), y(b.str(), nullptr, itemDecl(), limits);
    x.f.SHARE();
    y.f.SHARE();
    ASSERT_EQ(y.code(), 0);
    auto rep = verify(y.f);
    EXPECT_TRUE(rep.ok) << (rep.problems.empty() ? "" : rep.problems[0]);
    Made want = contents(x), got = contents(y);
    EXPECT_EQ(got.records.size(), want.records.size());
    EXPECT_TRUE(got.records == want.records);
    EXPECT_EQ(got.keys, want.keys);
    // A PUT after the load works through the built keys.
    y.f.GET(std::int64_t{3});
    y.f.setText(ARTIST, "changed later");
    y.f.PUT();
    EXPECT_EQ(y.code(), 0);
    EXPECT_TRUE(verify(y.f).ok);
  }
}

// Where a load would not add the rows as ADDs do, or cost more than batches, it is refused and
// a batch takes the rows; where taken and abandoned, the file is as before.
TEST(Bulk, TakenOnlyWhereItAddsAsAddsDo) {
  const Limits limits = small();
  const struct {
    const char* what;
    bool shared, deleted;
    std::int64_t expected;
    bool takes;
  } cases[] = {
      {"held alone, an eighth as many rows to come as it holds", false, false, 8, true},
      {"fewer rows to come than that", false, false, 7, false},
      {"no count of the rows to come", false, false, 0, false},
      {"a deleted record's slot is free", false, true, 1000, false},
      {"shared with another station", true, false, 1000, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir d;
    Station s(d.str(), nullptr, itemDecl(), limits);
    s.f.CREATE();
    seed(s, c.deleted ? 61 : 60);
    if (c.deleted) {
      s.f.GET(std::int64_t{17});
      s.f.DELETE();
      ASSERT_EQ(s.code(), 0);
    }
    const Made before = contents(s);
    s.f.CLOSE();
    if (c.shared) s.f.SHARE(); else s.f.OPEN();
    ASSERT_EQ(s.code(), 0);
    ASSERT_EQ(s.f.BEGIN_BULK(c.expected), c.takes);
    EXPECT_EQ(s.code(), 0);
    if (c.takes) {
      for (int i = 1000; i < 1400; ++i) addRow(s, i);  // past a few flushes
      s.f.ABANDON_BATCH();
      EXPECT_EQ(s.code(), 0);
      EXPECT_TRUE(contents(s) == before);
      EXPECT_FALSE(fs::exists(d.path / "ITEM.K01.NEW"));
    } else {
      s.f.BEGIN_BATCH();
      for (int i = 1000; i < 1010; ++i) addRow(s, i);
      s.f.COMMIT_BATCH();
      ASSERT_EQ(s.code(), 0);
      EXPECT_EQ(s.f.RECORDS(), 70);
    }
    auto rep = verify(s.f);
    EXPECT_TRUE(rep.ok) << (rep.problems.empty() ? "" : rep.problems[0]);
  }
}

TEST(Bulk, OtherStationsAreKeptOutUntilItIsDone) {
  TempDir d;
  Station s(d.str());
  s.f.CREATE();
  ASSERT_TRUE(s.f.BEGIN_BULK());
  for (int i = 0; i < 50; ++i) addRow(s, i);
  Station other(d.str());
  other.store.SET_STALE_LIMIT(0.2);
  other.f.SHARE();
  EXPECT_TRUE(other.code() == E_NOT_AVAILABLE || other.code() == E_ACCESS_DENIED)
      << other.code();
  s.f.COMMIT_BATCH();
  ASSERT_EQ(s.code(), 0);
  s.f.CLOSE();
  other.f.SHARE();
  ASSERT_EQ(other.code(), 0);
  EXPECT_EQ(other.f.RECORDS(), 50);
}

// The mark an earlier version left when killed in a load into an empty file (its rows were
// written, none reported, and no clean image kept): the next station empties the file.
TEST(Bulk, AnEarlierVersionsMarkOfALoadIntoAnEmptyFileEmptiesIt) {
  TempDir d;
  {
    Station s(d.str());
    s.f.CREATE();
    for (int i = 0; i < 30; ++i) addRow(s, i);
  }
  {
    std::fstream j(d.path / "ITEM.JNL", std::ios::in | std::ios::out | std::ios::binary);
    std::uint8_t b[ondisk::kJournalHeaderBytes];
    j.read(reinterpret_cast<char*>(b), sizeof b);
    ondisk::JournalHeader h;
    ASSERT_TRUE(ondisk::JournalHeader::decode(b, sizeof b, h));
    h.dirty = ondisk::kBulkIntoEmpty;
    h.encode(b);
    j.seekp(0);
    j.write(reinterpret_cast<const char*>(b), sizeof b);
  }
  Station c(d.str());
  c.f.SHARE();
  ASSERT_EQ(c.code(), 0) << c.store.ERROR();
  EXPECT_EQ(c.f.RECORDS(), 0);
  EXPECT_TRUE(verify(c.f).ok);
}

// A file's directory kept aside and put back before each run of a fault loop.
struct Saved {
  fs::path dir, clean;
  explicit Saved(const fs::path& d) : dir(d), clean(d.string() + ".clean") {
    fs::remove_all(clean);
    fs::create_directories(clean);
    for (auto& e : fs::directory_iterator(dir))
      fs::copy_file(e.path(), clean / e.path().filename());
  }
  ~Saved() { fs::remove_all(clean); }
  void restore() const {
    for (auto& e : fs::directory_iterator(dir)) fs::remove_all(e.path());
    for (auto& e : fs::directory_iterator(clean)) fs::copy_file(e.path(), dir / e.path().filename());
  }
};

// The load the fault tests cut short: rows 1000.. into the file as it is; COMMIT_BATCH's code
// (-1: the load was not begun).
int load(Station& s, int rows) {
  if (!s.f.BEGIN_BULK(rows)) return -1;
  for (int i = 1000; i < 1000 + rows; ++i) addRow(s, i);
  s.f.COMMIT_BATCH();
  return s.code();
}

// The file as a fresh station finds it, which verifies: the bytes of its data, memo and key
// files. A load undone leaves them as they were, byte for byte; one finished, as a load that
// nothing cut short made them.
using Files = std::vector<std::string>;
Files checked(const fs::path& dir, const std::string& what) {
  {
    Station c(dir.string(), std::make_shared<FaultEnv>());  // its syncs cost nothing
    c.f.SHARE();
    EXPECT_EQ(c.code(), 0) << what << ": " << c.store.ERROR();
    auto rep = verify(c.f);
    EXPECT_TRUE(rep.ok) << what << ": " << (rep.problems.empty() ? "" : rep.problems[0]);
  }
  Files out;
  for (const char* name : {"ITEM.DAT", "ITEM.MEM", "ITEM.K01", "ITEM.K02", "ITEM.K03"}) {
    std::ifstream in(dir / name, std::ios::binary);
    std::string bytes(fs::file_size(dir / name), '\0');
    in.read(bytes.data(), std::streamsize(bytes.size()));
    out.push_back(std::move(bytes));
  }
  EXPECT_FALSE(fs::exists(dir / "ITEM.K01.NEW")) << what;
  return out;
}

// Faults at every write and sync in turn: an I/O error, a death, a death and a power loss;
// into an empty file and into one that holds records. Afterwards the file verifies and is as
// before the load, record for record and entry for entry, or holds all of it, as it must
// once COMMIT_BATCH said so.
TEST(Bulk, FaultAtEveryWriteOrSyncLeavesTheFileAsBeforeOrWhole) {
  const Limits limits = small();
  const int rows = 300;
  for (const int held : {0, 120}) {
    TempDir d;
    {
      Station s(d.str(), nullptr, itemDecl(), limits);
      s.f.CREATE();
      seed(s, held);
    }
    const Saved saved(d.path);
    Files before = checked(d.path, "before"), after;
    {
      Station s(d.str(), nullptr, itemDecl(), limits);
      s.f.OPEN();
      ASSERT_EQ(load(s, rows), 0);
    }
    after = checked(d.path, "after");
    ASSERT_GT(after[0].size(), before[0].size());
    int runs = 0;
    for (int mode = 0; mode < 3; ++mode) {
      for (long at = 1;; ++at) {
        saved.restore();
        auto env = std::make_shared<FaultEnv>();
        (mode == 0 ? env->failAt : env->dieAt) = at;
        int committed = -1;
        {
          Station s(d.str(), env, itemDecl(), limits);
          s.f.OPEN();
          committed = load(s, rows);
          if (!reachedFault(s.f, *env, at)) break;
        }
        if (mode == 2) {
          std::mt19937 rng{unsigned(at)};
          env->losePower(rng);
        }
        ++runs;
        const std::string what = "held " + std::to_string(held) + ", mode " +
                                 std::to_string(mode) + " at " + std::to_string(at);
        const Files got = checked(d.path, what);
        if (committed == 0)
          EXPECT_TRUE(got == after) << what;
        else if (mode == 0)
          EXPECT_TRUE(got == before) << what;
        else
          EXPECT_TRUE(got == before || got == after) << what;
        if (HasFailure()) return;
      }
    }
    EXPECT_GT(runs, 150);
  }
}

// A load killed at a write or sync, then the station that puts it right killed at each of its
// own writes and syncs (and the power lost): the next one still leaves it as before or whole.
TEST(Bulk, RecoveryCutShortIsRecoveredAgain) {
  const Limits limits = small();
  const int rows = 300;
  TempDir d;
  {
    Station s(d.str(), nullptr, itemDecl(), limits);
    s.f.CREATE();
    seed(s, 120);
  }
  const Saved saved(d.path);
  const Files before = checked(d.path, "before");
  Files after;
  {
    Station s(d.str(), nullptr, itemDecl(), limits);
    s.f.OPEN();
    ASSERT_EQ(load(s, rows), 0);
  }
  after = checked(d.path, "after");
  int recoveries = 0, undone = 0, finished = 0;
  bool pastTheLoad = false;
  for (long at = 1; !pastTheLoad; at += 5) {
    for (long again = 1;; ++again) {
      saved.restore();
      auto env = std::make_shared<FaultEnv>();
      env->dieAt = at;
      {
        Station s(d.str(), env, itemDecl(), limits);
        s.f.OPEN();
        load(s, rows);
        pastTheLoad = !reachedFault(s.f, *env, at);
      }
      if (pastTheLoad) break;
      auto renv = std::make_shared<FaultEnv>();
      renv->dieAt = again;
      {
        Station r(d.str(), renv, itemDecl(), limits);
        r.f.SHARE();  // the first opener recovers
        if (renv->mutations < again) break;  // the recovery ran through
      }
      std::mt19937 rng{unsigned(at * 1000 + again)};
      renv->losePower(rng);
      ++recoveries;
      const std::string what = "at " + std::to_string(at) + ", again " + std::to_string(again);
      const Files got = checked(d.path, what);
      undone += got == before;
      finished += got == after;
      EXPECT_TRUE(got == before || got == after) << what;
      if (HasFailure()) return;
    }
  }
  EXPECT_GT(recoveries, 100);
  EXPECT_GT(undone, 10);
  EXPECT_GT(finished, 10);
}

}  // namespace
}  // namespace melvora::store::testing
