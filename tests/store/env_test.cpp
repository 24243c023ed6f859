// The file layer's batched read, on the real file system and through a wrapper.
#include "store/env.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixture.h"
#include "support/counting_env.h"

namespace melvora::store::testing {
namespace {

// Ranges in several shapes: runs of neighbours (read together), gaps, out of order, one that
// crosses the end of the file and one wholly past it. Each must come back as pread gives it.
TEST(ReadMany, GivesWhatPreadGivesForEveryRange) {
  TempDir dir;
  const std::string path = dir.str() + "/f";
  std::string content(10000, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = char(i * 7 + i / 251);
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

// What a share would carry: each call a round trip, a batch of reads one.
TEST(CountingEnv, CountsCallsByKindAndABatchAsOneRoundTrip) {
  TempDir dir;
  auto env = std::make_shared<melvora::testing::CountingEnv>();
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
  EXPECT_EQ(n.trips, 8) << "the three reads were in flight together";
}

}  // namespace
}  // namespace melvora::store::testing
