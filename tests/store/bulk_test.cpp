// The bulk path into an empty file: it makes, record for record and entry for entry, what
// adding the rows one by one makes; refuses duplicates as ADD does; keeps other stations out;
// and a fault, death or power loss at any write or sync leaves the file empty or whole.
#include <gtest/gtest.h>

#include <random>

#include "fault_env.h"
#include "fixture.h"
#include "store/common.h"
#include "store/maintenance.h"

namespace melvora::store::testing {
namespace {

struct Small {  // flushes and BUILD's spilled runs after a few rows
  std::size_t batch = lay::batchBytes, run = lay::buildRunBytes;
  Small() {
    lay::batchBytes = 16 << 10;
    lay::buildRunBytes = 2 << 10;
  }
  ~Small() {
    lay::batchBytes = batch;
    lay::buildRunBytes = run;
  }
};

// Row i: codes repeat now and then (refused as duplicates), a few artists and codes blank.
void addRow(Station& s, int i) {
  s.f.CLEAR();
  const int c = i % 97 == 96 ? i - 40 : i;  // the same code as a row before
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

Made contents(Station& s) {
  Made m;
  const std::int64_t n = s.f.RECORDS();
  for (std::int64_t r = 1; r <= n; ++r) {
    s.f.GET(r);
    EXPECT_EQ(s.code(), 0) << r;
    m.records.push_back(s.f.buffer());
  }
  for (const char* k : {"CODE_KEY", "ARTIST_KEY", "MAIN_KEY"}) {
    m.keys.emplace_back();
    s.f.SET(s.f.key(k));
    for (s.f.NEXT(); s.code() == 0; s.f.NEXT()) m.keys.back().push_back(s.f.POINTER());
  }
  return m;
}

TEST(Bulk, MakesWhatRowByRowAddsMakeAndRefusesTheSameRows) {
  Small small;
  const int rows = 2500;
  TempDir a, b;
  Made one, bulk;
  {
    Station s(a.str());
    s.store.setDurable(false);
    s.f.CREATE();
    for (int i = 0; i < rows; ++i) {
      addRow(s, i);
      one.codes.push_back(s.code());
    }
  }
  {
    Station s(b.str());
    s.f.CREATE();
    s.f.CLOSE();
    s.f.SHARE();
    EXPECT_FALSE(s.f.BEGIN_BULK()) << "shared, not held alone";
    s.f.OPEN();
    ASSERT_TRUE(s.f.BEGIN_BULK());
    for (int i = 0; i < rows; ++i) {
      addRow(s, i);
      bulk.codes.push_back(s.code());
      if (i == 100) {
        // DUPLICATE and RECORDS see the rows so far; PUT is refused without harm.
        s.f.CLEAR();
        s.f.setText(CODE, "R" + std::to_string(50 * 7919 % 100003));
        EXPECT_TRUE(s.f.DUPLICATE(s.f.key("CODE_KEY")));
        EXPECT_GT(s.f.RECORDS(), 90);
        s.f.GET(std::int64_t{5});
        s.f.PUT();
        EXPECT_EQ(s.code(), E_NOT_AVAILABLE);
      }
    }
    s.f.COMMIT_BATCH();
    ASSERT_EQ(s.code(), 0) << s.store.ERROR();
    EXPECT_FALSE(s.f.BEGIN_BULK()) << "no longer empty";
  }
  EXPECT_EQ(one.codes, bulk.codes);
  EXPECT_GT(std::count(bulk.codes.begin(), bulk.codes.end(), int(E_DUPLICATE_KEY)), 10);
  Station x(a.str()), y(b.str());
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

// Faults at every write and sync in turn: an I/O error, a death, a death and a power loss.
// Afterwards the file verifies and is empty, or holds every row once COMMIT_BATCH said so.
TEST(Bulk, FaultAtEveryWriteOrSyncLeavesTheFileEmptyOrWhole) {
  Small small;
  TempDir d;
  const std::string clean = d.str() + ".clean";
  {
    Station s(d.str());
    s.f.CREATE();
  }
  fs::create_directories(clean);
  for (auto& e : fs::directory_iterator(d.path))
    fs::copy_file(e.path(), clean + "/" + e.path().filename().string());
  const int rows = 300;
  std::int64_t whole = 0;
  int runs = 0;
  for (int mode = 0; mode < 3; ++mode) {
    for (long at = 1;; ++at) {
      for (auto& e : fs::directory_iterator(d.path)) fs::remove_all(e.path());
      for (auto& e : fs::directory_iterator(clean))
        fs::copy_file(e.path(), d.path / e.path().filename());
      auto env = std::make_shared<FaultEnv>();
      (mode == 0 ? env->failAt : env->dieAt) = at;
      int committed = -1;
      {
        Station s(d.str(), env);
        s.f.OPEN();
        if (s.f.BEGIN_BULK()) {
          for (int i = 0; i < rows; ++i) addRow(s, i);
          s.f.COMMIT_BATCH();
          committed = s.code();
          if (committed == 0) whole = s.f.RECORDS();
        }
        if (!reachedFault(s.f, *env, at)) break;
      }
      if (mode == 2) {
        std::mt19937 rng{unsigned(at)};
        env->losePower(rng);
      }
      ++runs;
      const std::string what = "mode " + std::to_string(mode) + " at " + std::to_string(at);
      Station c(d.str());
      c.f.SHARE();
      ASSERT_EQ(c.code(), 0) << what << ": " << c.store.ERROR();
      auto rep = verify(c.f);
      ASSERT_TRUE(rep.ok) << what << ": " << (rep.problems.empty() ? "" : rep.problems[0]);
      const std::int64_t n = c.f.RECORDS();
      if (committed == 0)
        EXPECT_EQ(n, whole) << what;
      else if (mode == 0)
        EXPECT_EQ(n, 0) << what;
      else
        EXPECT_TRUE(n == 0 || (whole && n == whole)) << what << ": " << n << " records";
      if (HasFailure()) return;
    }
  }
  EXPECT_GT(whole, 250);
  EXPECT_GT(runs, 60);
  fs::remove_all(clean);
}

}  // namespace
}  // namespace melvora::store::testing
