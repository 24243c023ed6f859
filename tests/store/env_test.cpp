// The file layer's batched read, on the real file system and through a wrapper.
#include "store/env.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fixture.h"
#include "support/counting_env.h"

namespace melvora::store::testing {
namespace {

// Each test of the real layer's batch runs both ways it may read one: one read after another
// (a local disk) and all in flight together (a share), chosen here whatever the disk.
class ReadManyTest : public ::testing::TestWithParam<ReadsInFlight> {
 protected:
  void SetUp() override { setReadsInFlight(GetParam()); }
  void TearDown() override { setReadsInFlight(ReadsInFlight::ByFileSystem); }
};
INSTANTIATE_TEST_SUITE_P(Ways, ReadManyTest,
                         ::testing::Values(ReadsInFlight::Never, ReadsInFlight::Always),
                         [](const auto& i) {
                           return i.param == ReadsInFlight::Always ? "InFlight" : "OneByOne";
                         });

std::string patterned(std::size_t n) {
  std::string content(n, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = char(i * 7 + i / 251);
  return content;
}

// Ranges in several shapes: runs of neighbours (read together), gaps, out of order, one that
// crosses the end of the file and one wholly past it. Each must come back as pread gives it.
TEST_P(ReadManyTest, GivesWhatPreadGivesForEveryRange) {
  TempDir dir;
  const std::string path = dir.str() + "/f";
  const std::string content = patterned(10000);
  auto env = defaultEnv();
  const int fd = env->open(path, O_RDWR | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(env->pwrite(fd, content.data(), content.size(), 0), ssize_t(content.size()));

  struct Case {
    const char* what;
    std::vector<std::pair<off_t, size_t>> ranges;
  };
  const Case cases[] = {
      {"one", {{100, 50}}},
      {"neighbours", {{0, 4096}, {4096, 4096}, {8192, 100}}},
      {"gaps and out of order", {{8000, 10}, {10, 20}, {30, 5}, {5000, 1}}},
      {"a run reaching past the end", {{9000, 500}, {9500, 1000}, {10500, 64}}},
      {"empty and past the end", {{20, 0}, {20000, 10}, {9990, 10}}},
      {"short at the end, alone and in a run", {{9996, 8}, {4000, 8}, {9000, 996}, {9996, 50}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> bufs;
    std::vector<ReadRange> reads;
    for (auto [off, n] : c.ranges) bufs.emplace_back(n, '?');
    for (std::size_t i = 0; i < c.ranges.size(); ++i)
      reads.push_back({c.ranges[i].first, c.ranges[i].second, bufs[i].data(), -5});
    ASSERT_EQ(env->readMany(fd, reads), 0);
    for (std::size_t i = 0; i < reads.size(); ++i) {
      const auto [off, n] = c.ranges[i];
      const std::string want =
          off_t(content.size()) > off ? content.substr(std::size_t(off), n) : std::string();
      EXPECT_EQ(reads[i].got, ssize_t(want.size())) << "range " << i;
      EXPECT_EQ(bufs[i].substr(0, want.size()), want) << "range " << i;
    }
  }
  env->close(fd);
  std::vector<char> b(10);
  std::vector<ReadRange> bad{{0, 10, b.data(), 0}};
  EXPECT_EQ(env->readMany(fd, bad), -1) << "a closed descriptor";
}

// Far more ranges than are ever in flight at once, each a page apart from the next (no runs),
// and a run longer than one preadv takes.
TEST_P(ReadManyTest, ManyRangesComeBackWhole) {
  TempDir dir;
  const std::string content = patterned(1 << 20);
  auto env = defaultEnv();
  const int fd = env->open(dir.str() + "/f", O_RDWR | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(env->pwrite(fd, content.data(), content.size(), 0), ssize_t(content.size()));
  std::vector<std::string> bufs;
  std::vector<ReadRange> reads;
  for (std::size_t i = 0; i < 3 * kReadsInFlight; ++i) reads.push_back({off_t(i * 8192 + i), 100});
  for (std::size_t i = 0; i < 100; ++i) reads.push_back({off_t(600000 + i * 512), 512});
  for (auto& r : reads) bufs.emplace_back(r.n, '?');
  for (std::size_t i = 0; i < reads.size(); ++i) reads[i].buf = bufs[i].data();
  ASSERT_EQ(env->readMany(fd, reads), 0);
  for (std::size_t i = 0; i < reads.size(); ++i) {
    ASSERT_EQ(reads[i].got, ssize_t(reads[i].n)) << "range " << i;
    ASSERT_EQ(bufs[i], content.substr(std::size_t(reads[i].off), reads[i].n)) << "range " << i;
  }
  env->close(fd);
}

// A range the system refuses (a negative offset: EINVAL) fails the batch with its errno, and
// every other range is still read.
TEST_P(ReadManyTest, AFailingRangeFailsTheBatchAndTheOthersAreStillRead) {
  TempDir dir;
  const std::string content = patterned(50000);
  auto env = defaultEnv();
  const int fd = env->open(dir.str() + "/f", O_RDWR | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(env->pwrite(fd, content.data(), content.size(), 0), ssize_t(content.size()));
  std::vector<std::string> bufs(6, std::string(64, '?'));
  const off_t offs[] = {0, 20000, -4096, 30000, 30064, 49990};
  std::vector<ReadRange> reads;
  for (std::size_t i = 0; i < 6; ++i) reads.push_back({offs[i], 64, bufs[i].data(), -5});
  errno = 0;
  EXPECT_EQ(env->readMany(fd, reads), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(reads[2].got, -1);
  for (std::size_t i : {0u, 1u, 3u, 4u}) {
    EXPECT_EQ(reads[i].got, 64) << "range " << i;
    EXPECT_EQ(bufs[i], content.substr(std::size_t(offs[i]), 64)) << "range " << i;
  }
  EXPECT_EQ(reads[5].got, 10) << "short at the end";
  env->close(fd);
}

// Stations of one process read batches of one file at once: each gets its own pages.
TEST_P(ReadManyTest, BatchesFromSeveralThreadsAtOnce) {
  TempDir dir;
  const std::string content = patterned(1 << 18);
  auto env = defaultEnv();
  const int fd = env->open(dir.str() + "/f", O_RDWR | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(env->pwrite(fd, content.data(), content.size(), 0), ssize_t(content.size()));
  std::vector<std::thread> threads;
  std::vector<int> bad(6, 0);
  for (int t = 0; t < 6; ++t)
    threads.emplace_back([&, t] {
      for (int round = 0; round < 50; ++round) {
        std::vector<std::string> bufs(12, std::string(300, '?'));
        std::vector<ReadRange> reads;
        for (int i = 0; i < 12; ++i)
          reads.push_back({off_t((t * 977 + round * 131 + i * 5003) % 250000), 300,
                           bufs[std::size_t(i)].data(), 0});
        if (env->readMany(fd, reads) != 0) ++bad[std::size_t(t)];
        for (int i = 0; i < 12; ++i)
          if (bufs[std::size_t(i)] != content.substr(std::size_t(reads[std::size_t(i)].off), 300))
            ++bad[std::size_t(t)];
      }
    });
  for (auto& th : threads) th.join();
  for (int t = 0; t < 6; ++t) EXPECT_EQ(bad[std::size_t(t)], 0) << "thread " << t;
  env->close(fd);
}

// The round trips a batch takes, as the layer reports them to a counter: one for all of them
// in flight together, else one for each run of neighbours.
TEST_P(ReadManyTest, TellsTheRoundTripsItTakes) {
  TempDir dir;
  auto env = defaultEnv();
  const int fd = env->open(dir.str() + "/f", O_RDWR | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  char b[40];
  std::vector<ReadRange> reads{{0, 10, b}, {10, 10, b + 10}, {100, 10, b + 20}, {50, 10, b + 30}};
  const bool together = GetParam() == ReadsInFlight::Always;
  EXPECT_EQ(env->readManyTrips(fd, reads), together ? 1u : 3u);
  std::vector<ReadRange> many(kReadsInFlight + 1);
  for (std::size_t i = 0; i < many.size(); ++i) many[i] = {off_t(i * 100), 10, b};
  EXPECT_EQ(env->readManyTrips(fd, many), together ? 2u : many.size());
  env->close(fd);
}

// Locks of one description, taken and let go of over and over (where the layer lets an
// unlock go on its way, the next lock waits for it): a lock taken again always holds, and
// another description sees each unlock once it has landed, and the last one after a close.
TEST_P(ReadManyTest, AnUnlockNeverLandsAfterTheLockTakenAgain) {
  TempDir dir;
  auto env = defaultEnv();
  const int a = env->open(dir.str() + "/f", O_RDWR | O_CREAT, 0644);
  const int b = env->open(dir.str() + "/f", O_RDWR, 0);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  EXPECT_EQ(env->waitsForUnlock(a), GetParam() == ReadsInFlight::Never);
  int held = 0, taken = 0;
  for (int i = 0; i < 200; ++i) {
    ASSERT_EQ(env->lock(a, 10, 1, F_WRLCK, false), 0) << "round " << i;
    ASSERT_EQ(env->lock(a, 20 + i % 3, 1, F_RDLCK, false), 0);
    ASSERT_EQ(env->lock(a, 10, 1, F_UNLCK, false), 0);
    ASSERT_EQ(env->lock(a, 20 + i % 3, 1, F_UNLCK, false), 0);
    ASSERT_EQ(env->lock(a, 10, 1, F_WRLCK, false), 0) << "taken again at once";
    held += env->lockedElsewhere(b, 10, 1, F_RDLCK) == 1;
    ASSERT_EQ(env->lock(a, 10, 1, F_UNLCK, false), 0);
    // b waits for it: the unlock lands, however late
    ASSERT_EQ(env->lock(b, 10, 1, F_WRLCK, true), 0);
    taken += env->lockedElsewhere(a, 10, 1, F_RDLCK) == 1;
    ASSERT_EQ(env->lock(b, 10, 1, F_UNLCK, false), 0);
  }
  EXPECT_EQ(held, 200) << "a lock taken again was undone by an unlock that came late";
  EXPECT_EQ(taken, 200);
  ASSERT_EQ(env->lock(a, 30, 1, F_WRLCK, false), 0);
  ASSERT_EQ(env->lock(a, 30, 1, F_UNLCK, false), 0);
  ASSERT_EQ(env->close(a), 0);
  EXPECT_EQ(env->lockedElsewhere(b, 0, 0, F_WRLCK), 0) << "nothing left after the close";
  env->close(b);
}

// A child of fork taken while an unlock is on its way (its parent's thread lands it, on the
// open file description they share) locks and closes without waiting for it.
TEST_P(ReadManyTest, AChildOfForkWaitsForNoUnlockOfItsParent) {
  TempDir dir;
  auto env = defaultEnv();
  const int a = env->open(dir.str() + "/f", O_RDWR | O_CREAT, 0644);
  ASSERT_GE(a, 0);
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(env->lock(a, 10, 1, F_WRLCK, false), 0);
    ASSERT_EQ(env->lock(a, 10, 1, F_UNLCK, false), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::alarm(5);  // a child that waits for ever is killed, and the test fails
      const int r = env->lock(a, 11, 1, F_WRLCK, false);
      _exit(r == 0 && env->close(a) == 0 ? 0 : 1);
    }
    int st = 0;
    ASSERT_EQ(::waitpid(child, &st, 0), child);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "round " << i << ": status " << st;
    ASSERT_EQ(env->lock(a, 11, 1, F_UNLCK, false), 0);
  }
  env->close(a);
}

// On a local disk (as the tests' temporary directories are) the layer reads a batch one after
// another, as it finds faster there.
TEST(ReadManyByFileSystem, ALocalDiskReadsOneAfterAnother) {
  TempDir dir;
  auto env = defaultEnv();
  const int fd = env->open(dir.str() + "/f", O_RDWR | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  char b[20];
  std::vector<ReadRange> reads{{0, 10, b}, {100, 10, b + 10}};
  EXPECT_EQ(env->readManyTrips(fd, reads), 2u);
  env->close(fd);
}

// A range may name a file of its own: it is read from that file, in flight with the rest.
TEST_P(ReadManyTest, ARangeOfAnotherFileComesFromThatFile) {
  TempDir dir;
  auto env = defaultEnv();
  const std::string a = patterned(20000), b(20000, 'b');
  const int fa = env->open(dir.str() + "/a", O_RDWR | O_CREAT, 0644);
  const int fb = env->open(dir.str() + "/b", O_RDWR | O_CREAT, 0644);
  ASSERT_GE(fa, 0);
  ASSERT_GE(fb, 0);
  ASSERT_EQ(env->pwrite(fa, a.data(), a.size(), 0), ssize_t(a.size()));
  ASSERT_EQ(env->pwrite(fb, b.data(), b.size(), 0), ssize_t(b.size()));
  std::vector<std::string> bufs(4, std::string(100, '?'));
  // neighbours in the file offsets, but of two files: no run may join them
  std::vector<ReadRange> reads{{0, 100, bufs[0].data(), 0, fa},
                               {100, 100, bufs[1].data(), 0, fb},
                               {200, 100, bufs[2].data(), 0},
                               {19950, 100, bufs[3].data(), 0, fb}};
  ASSERT_EQ(env->readMany(fa, reads), 0);
  EXPECT_EQ(bufs[0], a.substr(0, 100));
  EXPECT_EQ(bufs[1], b.substr(100, 100));
  EXPECT_EQ(bufs[2], a.substr(200, 100)) << "no fd: the batch's file";
  EXPECT_EQ(reads[3].got, 50);
  EXPECT_EQ(bufs[3].substr(0, 50), b.substr(19950, 50));
  env->close(fa);
  env->close(fb);
}

// Opening a file reads the data file's header with the memo file's and every key file's, then
// the roots those headers name and the last page each header says its file has, as two batches
// (each in flight together on a share) instead of in turn; so no length of theirs is asked but the
// data file's, once, before the lock.
class OpenReadAhead : public TwoRecords {};
TEST_F(OpenReadAhead, HeadersAndRootsOfTheKeyFilesComeInTwoBatches) {
  struct Twin : EnvWrapper {
    using EnvWrapper::EnvWrapper;
    std::vector<std::vector<std::pair<int, off_t>>> batches;
    std::set<std::pair<int, off_t>> preads;
    std::map<int, int> sizes;
    off_t size(int fd) override {
      ++sizes[fd];
      return EnvWrapper::size(fd);
    }
    ssize_t pread(int fd, void* b, size_t n, off_t o) override {
      preads.insert({fd, o});
      return EnvWrapper::pread(fd, b, n, o);
    }
    int readMany(int fd, std::span<ReadRange> r) override {
      auto& b = batches.emplace_back();
      for (const auto& x : r) b.push_back({x.fd >= 0 ? x.fd : fd, x.off});
      return EnvWrapper::readMany(fd, r);
    }
  };
  auto twin = std::make_shared<Twin>(defaultEnv());
  Station s(dir.str(), twin);
  s.f.SHARE();
  ASSERT_EQ(s.code(), 0) << s.store.ERROR();
  const std::size_t keys = itemDecl().keys.size();
  ASSERT_EQ(twin->batches.size(), 2u);
  const auto& heads = twin->batches[0];
  ASSERT_EQ(heads.size(), 2 + keys);
  std::set<int> files;
  for (auto [fd, off] : heads) {
    EXPECT_EQ(off, 0) << "a header";
    files.insert(fd);
  }
  EXPECT_EQ(files.size(), 2 + keys) << "each file's header once";
  // Two records: each key file is its header and root (so its last page), the data and memo
  // files have a last page past their headers.
  ASSERT_EQ(twin->batches[1].size(), keys + 2);
  for (auto [fd, off] : twin->batches[1]) {
    EXPECT_TRUE(files.count(fd)) << "a root, or the data's or the memo's last page";
    EXPECT_GT(off, 0);
  }
  int sized = 0;
  for (int fd : files) sized += twin->sizes[fd];
  EXPECT_EQ(sized, 1) << "the data file's, to tell an empty one";
  for (const auto& batch : twin->batches)
    for (const auto& at : batch) EXPECT_FALSE(twin->preads.count(at)) << "read again on its own";
  // what was read ahead is what the file holds
  s.f.CLEAR();
  s.f.setText(CODE, "B");
  s.f.GET(s.f.key("CODE_KEY"));
  EXPECT_EQ(s.code(), 0) << s.store.ERROR();
  EXPECT_EQ(s.codeText(), "B");
}

// A twin that changes pread sees the batched reads too when it routes them through its own.
TEST(ReadMany, TwinThatRoutesTheBatchThroughItsPreadSeesEveryRange) {
  struct Twin : EnvWrapper {
    using EnvWrapper::EnvWrapper;
    int preads = 0;
    ssize_t pread(int fd, void* b, size_t n, off_t o) override {
      ++preads;
      return EnvWrapper::pread(fd, b, n, o);
    }
    int readMany(int fd, std::span<ReadRange> r) override { return Env::readMany(fd, r); }
  };
  TempDir dir;
  auto twin = std::make_shared<Twin>(defaultEnv());
  const int fd = twin->open(dir.str() + "/f", O_RDWR | O_CREAT, 0644);
  ASSERT_EQ(twin->pwrite(fd, "abcdef", 6, 0), 6);
  char a[2], b[2];
  std::vector<ReadRange> r{{0, 2, a, 0}, {2, 2, b, 0}};
  ASSERT_EQ(twin->readMany(fd, r), 0);
  EXPECT_EQ(twin->preads, 2);
  EXPECT_EQ(std::string(b, 2), "cd");
  twin->close(fd);
}

// What a share would carry: each call a round trip, a batch of reads one and an unlock none
// (as the real layer takes them on a share).
TEST(CountingEnv, CountsCallsByKindAndABatchAsOneRoundTrip) {
  TempDir dir;
  auto env = std::make_shared<melvora::testing::CountingEnv>();
  env->setAsShare(true);
  const int fd = env->open(dir.str() + "/f", O_RDWR | O_CREAT, 0644);
  ASSERT_EQ(env->pwrite(fd, "abcdef", 6, 0), 6);
  char a[2], b[2], c[2];
  std::vector<ReadRange> r{{0, 2, a, 0}, {4, 2, b, 0}, {2, 2, c, 0}};
  ASSERT_EQ(env->readMany(fd, r), 0);
  EXPECT_EQ(std::string(c, 2), "cd");
  ASSERT_EQ(env->lock(fd, 100, 1, F_WRLCK, false), 0);
  ASSERT_EQ(env->lock(fd, 100, 1, F_UNLCK, false), 0);
  env->sync(fd);
  env->size(fd);
  env->close(fd);
  const auto n = env->counts();
  EXPECT_EQ(n.open, 1);
  EXPECT_EQ(n.write, 1);
  EXPECT_EQ(n.read, 3);
  EXPECT_EQ(n.lock, 1);
  EXPECT_EQ(n.unlock, 1);
  EXPECT_EQ(n.sync, 1);
  EXPECT_EQ(n.size, 1);
  EXPECT_EQ(n.close, 1);
  EXPECT_EQ(n.calls(), 10);
  EXPECT_EQ(n.trips, 7) << "the three reads were in flight together, the unlock on its way";
}

// Without standing for a share, a batch costs what the layer below says it does: on this
// local disk, one trip for each read that is no neighbour of the one before.
TEST(CountingEnv, CountsABatchAsTheLayerBelowTakesIt) {
  TempDir dir;
  auto env = std::make_shared<melvora::testing::CountingEnv>();
  const int fd = env->open(dir.str() + "/f", O_RDWR | O_CREAT, 0644);
  ASSERT_EQ(env->pwrite(fd, "abcdef", 6, 0), 6);
  char a[2], b[2], c[2];
  std::vector<ReadRange> r{{0, 2, a, 0}, {2, 2, c, 0}, {5, 1, b, 0}};
  const auto before = env->counts();
  ASSERT_EQ(env->readMany(fd, r), 0);
  const auto n = env->counts() - before;
  EXPECT_EQ(n.read, 3);
  EXPECT_EQ(n.trips, 2) << "a run of two neighbours, then one more";
  env->close(fd);
}

}  // namespace
}  // namespace melvora::store::testing
