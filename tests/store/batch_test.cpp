// Batches: many updates committed as one. Refusals inside a batch leave it whole; a fault at
// any write or sync, a death or a power loss leaves the file as before the batch or with all
// of it; other stations see a batch whole or not at all.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "fixture.h"
#include "store/common.h"
#include "store/maintenance.h"
#include "support/fault_env.h"

namespace melvora::store::testing {
namespace {

std::set<std::string> codes(Station& s) {
  std::set<std::string> got;
  s.f.SET(s.f.key("CODE_KEY"));
  for (;;) {
    s.f.NEXT();
    if (s.code()) break;
    got.insert(s.codeText());
    EXPECT_EQ(s.f.memo().substr(0, 8 + s.codeText().size()), "memo of " + s.codeText());
  }
  return got;
}

void addRow(Station& s, const std::string& code, const std::string& artist = "someone") {
  s.f.CLEAR();
  s.f.setText(CODE, code);
  s.f.setText(ARTIST, artist);
  s.f.setMemo("memo of " + code);
  s.f.GET(0);
  s.f.ADD();
}

void expectVerifies(Station& s, const std::string& what) {
  auto rep = verify(s.f);
  EXPECT_TRUE(rep.ok) << what << ": " << (rep.problems.empty() ? "" : rep.problems[0]);
}

class BatchTest : public ::testing::Test {
 protected:
  TempDir dir;
  std::set<std::string> base;
  void SetUp() override {
    Station s(dir.str());
    s.store.setDurable(false);
    s.f.CREATE();
    ASSERT_EQ(s.code(), 0);
    for (int i = 0; i < 40; ++i) {
      s.add("B" + std::to_string(i), "artist " + std::to_string(i % 7));
      base.insert("B" + std::to_string(i));
    }
  }
};

TEST_F(BatchTest, RefusalsKeepTheBatchAndCommitMakesItWhole) {
  Station s(dir.str());
  s.f.SHARE();
  s.f.BEGIN_BATCH();
  ASSERT_EQ(s.code(), 0);
  for (int i = 0; i < 300; ++i) {
    addRow(s, "N" + std::to_string(i));
    ASSERT_EQ(s.code(), 0) << s.store.ERROR();
  }
  // Duplicates of a row already on disk, of an earlier row of this batch, and of one through
  // the case-insensitive two-part key: refused with the usual code, the batch untouched.
  for (std::string dup : {"B3", "N7", "n8"}) {
    addRow(s, dup);
    EXPECT_EQ(s.code(), E_DUPLICATE_KEY) << dup;
  }
  // The batch reads its own rows: a record added in it, changed by PUT in it.
  s.f.CLEAR();
  s.f.setText(CODE, "N5");
  s.f.GET(s.f.key("CODE_KEY"));
  ASSERT_EQ(s.code(), 0);
  s.f.setText(ARTIST, "changed in the batch");
  s.f.PUT();
  ASSERT_EQ(s.code(), 0);
  s.f.CLEAR();
  s.f.setText(CODE, "N6");
  s.f.setNumber(NUM, 0);
  s.f.GET(s.f.key("CODE_KEY"));
  ASSERT_EQ(s.code(), 0);
  s.f.setText(CODE, "N7");  // taken by another row of the batch
  s.f.PUT();
  EXPECT_EQ(s.code(), E_DUPLICATE_KEY);
  EXPECT_EQ(s.f.RECORDS(), 340);
  s.f.COMMIT_BATCH();
  ASSERT_EQ(s.code(), 0) << s.store.ERROR();
  EXPECT_FALSE(s.f.BATCH_FULL());

  Station other(dir.str());
  other.f.SHARE();
  auto got = codes(other);
  EXPECT_EQ(got.size(), 340u);
  EXPECT_TRUE(got.count("N299") && got.count("B39") && !got.count("n8"));
  other.f.CLEAR();
  other.f.setText(CODE, "N5");
  other.f.GET(other.f.key("CODE_KEY"));
  EXPECT_EQ(other.f.text(ARTIST).substr(0, 20), "changed in the batch");
  expectVerifies(other, "after the batch");

  // An abandoned batch, and one cut short by CLOSE, leave nothing.
  s.f.BEGIN_BATCH();
  addRow(s, "X1");
  s.f.ABANDON_BATCH();
  s.f.BEGIN_BATCH();
  addRow(s, "X2");
  ASSERT_EQ(s.code(), 0);
  s.f.CLOSE();
  EXPECT_EQ(other.f.RECORDS(), 340);
  s.f.COMMIT_BATCH();  // none open any more: nothing to do
  EXPECT_EQ(s.code(), 0);
  EXPECT_EQ(codes(other).size(), 340u);
}

TEST_F(BatchTest, FullBySizeOfChangedPages) {
  Limits limits;
  limits.batchBytes = 64 << 10;
  Station s(dir.str(), nullptr, itemDecl(), limits);
  s.store.setDurable(false);
  s.f.SHARE();
  s.f.BEGIN_BATCH();
  int rows = 0;
  while (!s.f.BATCH_FULL() && rows < 100000) {
    addRow(s, "F" + std::to_string(rows++));
    ASSERT_EQ(s.code(), 0);
  }
  EXPECT_GT(rows, 10);
  EXPECT_LT(rows, 100000);
  s.f.COMMIT_BATCH();
  EXPECT_EQ(s.code(), 0);
  EXPECT_EQ(s.f.RECORDS(), 40 + rows);
}

// Two batches, the second with a PUT and a DELETE among its adds; faults strike at every
// write and sync in turn. The first batch, once committed, stays; the second is all or none,
// and all only when COMMIT_BATCH said so (or the process died before it could say).
TEST_F(BatchTest, FaultAtEveryWriteOrSyncLeavesTheBatchWholeOrAbsent) {
  const std::string clean = dir.str() + ".clean";
  fs::create_directories(clean);
  for (auto& e : fs::directory_iterator(dir.path))
    fs::copy_file(e.path(), clean + "/" + e.path().filename().string());
  auto second = [](std::set<std::string> m) {
    for (int i = 0; i < 25; ++i) m.insert("S" + std::to_string(i));
    m.erase("B2");
    return m;
  };
  int runs = 0;
  for (int mode = 0; mode < 3; ++mode) {  // 0 I/O error, 1 death, 2 death and power loss
    for (long at = 1;; ++at) {
      for (auto& e : fs::directory_iterator(dir.path)) fs::remove(e.path());
      for (auto& e : fs::directory_iterator(clean))
        fs::copy_file(e.path(), dir.path / e.path().filename());
      auto env = std::make_shared<FaultEnv>();
      if (mode == 0)
        env->failAt = at;
      else
        env->dieAt = at;
      std::set<std::string> first = base;
      int firstCode = -1, secondCode = -1;
      {
        Station s(dir.str(), env);
        s.f.SHARE();
        s.f.BEGIN_BATCH();
        for (int i = 0; i < 25; ++i) addRow(s, "F" + std::to_string(i));
        s.f.COMMIT_BATCH();
        firstCode = s.code();
        if (firstCode == 0)
          for (int i = 0; i < 25; ++i) first.insert("F" + std::to_string(i));
        s.f.BEGIN_BATCH();
        for (int i = 0; i < 25; ++i) addRow(s, "S" + std::to_string(i));
        s.f.CLEAR();
        s.f.setText(CODE, "B1");
        s.f.GET(s.f.key("CODE_KEY"));
        s.f.setText(ARTIST, "put in a batch");
        s.f.setMemo("memo of B1, put");
        s.f.PUT();
        s.f.CLEAR();
        s.f.setText(CODE, "B2");
        s.f.GET(s.f.key("CODE_KEY"));
        s.f.DELETE();
        s.f.COMMIT_BATCH();
        secondCode = s.code();
        if (mode == 0 && secondCode) {
          EXPECT_EQ(secondCode, E_IO);
        }
        if (!reachedFault(s.f, *env, at)) break;
      }
      if (mode == 2) {
        std::mt19937 rng{unsigned(at)};
        env->losePower(rng);
      }
      ++runs;
      const std::string what = "mode " + std::to_string(mode) + " at " + std::to_string(at);
      Station check(dir.str());
      check.f.SHARE();
      ASSERT_EQ(check.code(), 0) << what << ": " << check.store.ERROR();
      expectVerifies(check, what);
      auto got = codes(check);
      if (secondCode == 0 && firstCode == 0) {
        // Both reported: both there (a power loss keeps what was synced, and a commit syncs).
        EXPECT_EQ(got, second(first)) << what;
      } else if (firstCode == 0) {
        // The second was not reported: absent, or whole if the death came after its commit.
        if (mode == 0)
          EXPECT_EQ(got, first) << what;
        else
          EXPECT_TRUE(got == first || got == second(first)) << what;
      } else {
        if (mode == 0) {
          EXPECT_EQ(got, secondCode == 0 ? second(base) : base) << what;
        } else {
          std::set<std::string> withFirst = base;
          for (int i = 0; i < 25; ++i) withFirst.insert("F" + std::to_string(i));
          EXPECT_TRUE(got == base || got == withFirst) << what;
        }
      }
      check.f.CLEAR();
      check.f.setText(CODE, "B1");
      check.f.GET(check.f.key("CODE_KEY"));
      const bool put = check.f.text(ARTIST).substr(0, 14) == "put in a batch";
      EXPECT_EQ(put, !got.count("B2")) << what << ": the PUT and DELETE go with their batch";
      if (HasFailure()) return;
    }
  }
  EXPECT_GT(runs, 30);
  fs::remove_all(clean);
}

// A file layer that notes, in one log for several stations, each time a station gets the
// update byte exclusively, and when it starts to wait for it.
class TurnLog : public EnvWrapper {
 public:
  struct Log {
    std::mutex m;
    std::string order;  // a station's tag each time it got the byte exclusively
  };
  TurnLog(char tag, Log& log) : EnvWrapper(nullptr), tag_(tag), log_(log) {}
  std::atomic<bool> waiting{false};
  int lock(int fd, off_t start, off_t len, short type, bool wait) override {
    if (start == layout::kUpdateLock && type == F_WRLCK && wait) waiting = true;
    const int r = EnvWrapper::lock(fd, start, len, type, wait);
    if (r == 0 && start == layout::kUpdateLock && type == F_WRLCK) {
      std::lock_guard<std::mutex> g(log_.m);
      log_.order += tag_;
    }
    return r;
  }

 private:
  char tag_;
  Log& log_;
};

// A station that waits for the update byte while another writes batch after batch gets it
// before the next batch: a turn, not a race that the batch writer, already running, wins.
TEST_F(BatchTest, AWaitingStationGetsTheByteBeforeTheNextBatch) {
  TurnLog::Log log;
  auto envA = std::make_shared<TurnLog>('A', log), envB = std::make_shared<TurnLog>('B', log);
  Station a(dir.str(), envA), b(dir.str(), envB);
  a.f.SHARE();
  b.f.SHARE();
  b.f.CLEAR();
  b.f.setText(CODE, "B3");
  b.f.GET(b.f.key("CODE_KEY"));
  ASSERT_EQ(b.code(), 0);
  b.f.setText(ARTIST, "waited");
  log.order.clear();

  a.f.BEGIN_BATCH();
  addRow(a, "A0");  // the batch holds the byte from here to its commit
  std::thread put([&] { b.f.PUT(); });
  while (!envB->waiting) std::this_thread::yield();
  for (int batch = 1; batch <= 5; ++batch) {
    a.f.COMMIT_BATCH();
    ASSERT_EQ(a.code(), 0);
    a.f.BEGIN_BATCH();
    addRow(a, "A" + std::to_string(batch));
  }
  a.f.COMMIT_BATCH();
  put.join();
  EXPECT_EQ(b.code(), 0) << b.store.ERROR();
  EXPECT_EQ(log.order.substr(0, 3), "ABA") << "the order the byte was taken in: " << log.order;
}

TEST_F(BatchTest, ReaderSeesEachBatchWholeOrNotAtAll) {
  const int batches = 12, rows = 60;
  Child w([&](Child& me) {
    Station s(dir.str());
    s.store.setDurable(false);
    s.f.SHARE();
    me.ready();
    for (int b = 0; b < batches; ++b) {
      s.f.BEGIN_BATCH();
      for (int i = 0; i < rows; ++i) addRow(s, "W" + std::to_string(b * rows + i));
      s.f.COMMIT_BATCH();
      if (s.code()) ::_exit(1);
      ::usleep(5000);  // room for the reader to look between batches
    }
  });
  ASSERT_TRUE(w.reached());
  Station me(dir.str());
  me.f.SHARE();
  int looks = 0;
  for (std::int64_t n = 0; n < 40 + batches * rows; ++looks) {
    n = me.f.RECORDS();
    ASSERT_EQ(me.code(), 0);
    ASSERT_EQ((n - 40) % rows, 0) << "saw " << n << " records";
    if (n == 40) continue;
    // The batch's last row is there with its first.
    me.f.CLEAR();
    me.f.setText(CODE, "W" + std::to_string(n - 40 - 1));
    me.f.GET(me.f.key("CODE_KEY"));
    EXPECT_EQ(me.code(), 0);
  }
  EXPECT_EQ(w.wait(), 0);
  EXPECT_GT(looks, 1);
  expectVerifies(me, "after the batches");
}

TEST_F(BatchTest, KilledInsideABatchLosesOnlyUnreportedRows) {
  std::set<std::string> reported = base;
  for (int round = 0; round < 5; ++round) {
    Child w([&](Child& me) {
      Station s(dir.str());
      s.f.SHARE();
      for (int b = 0;; ++b) {
        s.f.BEGIN_BATCH();
        std::string lines;
        for (int i = 0; i < 40; ++i) {
          const std::string code = "K" + std::to_string(round) + "." + std::to_string(b * 40 + i);
          addRow(s, code);
          lines += code + "\n";
        }
        s.f.COMMIT_BATCH();
        if (s.code()) ::_exit(1);
        me.tell(lines);
      }
    });
    const std::string all = w.killAfter(unsigned(30000 + round * 20000));
    for (std::size_t at = 0, nl; (nl = all.find('\n', at)) != std::string::npos; at = nl + 1)
      reported.insert(all.substr(at, nl - at));
    Station s(dir.str());
    s.f.SHARE();
    ASSERT_EQ(s.code(), 0);
    expectVerifies(s, "round " + std::to_string(round));
    auto got = codes(s);
    std::size_t extra = 0;
    for (const auto& r : reported) EXPECT_TRUE(got.count(r)) << r << " was reported";
    for (const auto& g : got) extra += !reported.count(g);
    // At most the one batch that committed before its report could be written.
    EXPECT_TRUE(extra == 0 || extra == 40) << extra << " rows in round " << round;
    reported = got;
  }
}

}  // namespace
}  // namespace melvora::store::testing
