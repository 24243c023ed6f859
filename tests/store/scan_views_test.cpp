// The fast whole-file read: page checksums computed four at a time, and views of every live
// record handed to several threads, each record once, whole, and damage reported.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <map>
#include <mutex>
#include <random>

#include "fixture.h"
#include "store/format.h"
#include "store/maintenance.h"

namespace melvora::store::testing {
namespace {

std::string trimmed(std::string_view s) {
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return std::string(s);
}

TEST(Checksum, KeepsItsValuesAndFourAtOnceEqualsOneAtATime) {
  // Every page on disk carries these sums: a change of the function would make every
  // catalogue unreadable.
  unsigned char b[1100];
  for (int i = 0; i < 1100; ++i) b[i] = static_cast<unsigned char>(i * 7 + 3);
  const std::pair<std::size_t, std::uint64_t> known[] = {
      {0, 0x53aba569f108e39eull},   {5, 0x0c6ab97f0a8ee0b9ull},    {64, 0x893c4d04e26c3f4aull},
      {508, 0xf83bfdf5dc946b23ull}, {1020, 0x97d91f90df3a228aull}, {1100, 0x6ecd0c266c98758bull}};
  for (auto [n, h] : known) EXPECT_EQ(ondisk::hash64(b, n, 0x1234), h) << n;

  std::vector<unsigned char> data(12000);
  std::mt19937 rng(7);
  for (auto& c : data) c = static_cast<unsigned char>(rng());
  for (std::size_t n = 0; n <= 2100; n += 1 + n / 50) {
    const void* at[4] = {data.data(), data.data() + 2501, data.data() + 5003, data.data() + 9000};
    std::uint64_t h[4];
    ondisk::hash64x4(at, n, 99, h);
    for (int j = 0; j < 4; ++j) EXPECT_EQ(h[j], ondisk::hash64(at[j], n, 99)) << n << " " << j;
  }
}

// The geometry of the test file: 4 KiB pages of an 8-byte header and 35-byte record slots.
constexpr std::int64_t kPage = 4096, kSlotsPerPage = (kPage - 8) / 35;
std::uintmax_t pageOf(std::int64_t record, std::int64_t perPage) {
  return std::uintmax_t(1 + (record - 1) / perPage) * kPage;
}

class ScanViewsTest : public ::testing::Test {
 protected:
  TempDir dir;
  std::map<std::int64_t, std::string> expected;  // record number: code
  std::uint32_t emptied = 0;                      // a memo page whose records are all deleted
  void SetUp() override {
    Station s(dir.str());
    s.store.setDurable(false);
    s.f.CREATE();
    ASSERT_EQ(s.code(), 0);
    for (int i = 1; i <= 3000; ++i)
      s.add("C" + std::to_string(i), "a" + std::to_string(i), i % 900);
    for (int i = 1; i <= 3000; ++i) expected[i] = "C" + std::to_string(i);
    // record 1, the last but one, and every record whose memo is on the page of record 1000's
    std::vector<std::int64_t> gone = {1, 2999};
    emptied = memoPlace(dir.path / "ITEM.MEM", 1000).page;
    for (std::int64_t r = 2; r <= 3000; ++r)
      if (r != 2999 && memoPlace(dir.path / "ITEM.MEM", r).page == emptied) gone.push_back(r);
    ASSERT_GT(gone.size(), 100u);
    for (std::int64_t r : gone) {
      s.f.GET(r);
      s.f.DELETE();
      expected.erase(r);
    }
    ASSERT_EQ(s.code(), 0);
  }
  static void garble(const fs::path& p, std::uintmax_t at) {
    std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(std::streamoff(at));
    f.put('\x5A');
  }
};

TEST_F(ScanViewsTest, EveryLiveRecordOnceWhateverTheWorkers) {
  Station s(dir.str());
  s.f.SHARE();
  for (unsigned workers : {1u, 3u, 8u}) {
    std::mutex mu;
    std::map<std::int64_t, int> seen;
    std::atomic<int> wrong{0}, badWorker{0};
    int e = scanViews(s.f, workers, [&](unsigned w, const RecordView& v) {
      if (w >= workers) ++badWorker;
      const std::string code = trimmed(viewText(s.f, v, CODE));
      const std::string n = code.substr(1);
      if (trimmed(viewText(s.f, v, ARTIST)) != "a" + n || trimmed(v.memo) != "memo of " + code ||
          viewNumber(s.f, v, NUM) != std::stoi(n) % 900 || !viewText(s.f, v, NUM).empty())
        ++wrong;
      std::lock_guard<std::mutex> g(mu);
      seen[v.number] += code == "C" + std::to_string(v.number) ? 1 : 100;
      return true;
    });
    EXPECT_EQ(e, 0) << workers;
    EXPECT_EQ(wrong, 0) << workers;
    EXPECT_EQ(badWorker, 0) << workers;
    ASSERT_EQ(seen.size(), expected.size()) << workers;
    for (const auto& [n, times] : seen) EXPECT_EQ(times, 1) << "record " << n << ", " << workers;
  }
  // stopping: the other workers end their few pages and go no further
  std::atomic<int> calls{0};
  EXPECT_EQ(scanViews(s.f, 4, [&](unsigned, const RecordView&) { return ++calls < 5; }), 0);
  EXPECT_GE(calls, 5);
  EXPECT_LT(calls, 1000);
}

TEST_F(ScanViewsTest, ListedRecordsOnlyWhateverTheWorkers) {
  Station s(dir.str());
  s.f.SHARE();
  // runs of neighbours and lone records, deleted ones and numbers past the end among them
  std::vector<std::uint32_t> listed = {1, 2, 3, 127, 128, 129, 130, 2999, 3000, 3001, 5000};
  std::mt19937 rng(11);
  for (int i = 0; i < 600; ++i) listed.push_back(1 + rng() % 3000);
  std::sort(listed.begin(), listed.end());
  listed.erase(std::unique(listed.begin(), listed.end()), listed.end());
  std::map<std::int64_t, int> want;
  for (auto r : listed)
    if (expected.count(r)) want[r] = 1;
  for (unsigned workers : {1u, 3u, 8u}) {
    std::mutex mu;
    std::map<std::int64_t, int> seen;
    std::atomic<int> wrong{0};
    int e = scanViews(s.f, workers, listed, [&](unsigned w, const RecordView& v) {
      const std::string code = trimmed(viewText(s.f, v, CODE));
      if (w >= workers || code != "C" + std::to_string(v.number) ||
          trimmed(v.memo) != "memo of " + code)
        ++wrong;
      std::lock_guard<std::mutex> g(mu);
      ++seen[v.number];
      return true;
    });
    EXPECT_EQ(e, 0) << workers;
    EXPECT_EQ(wrong, 0) << workers;
    EXPECT_EQ(seen, want) << workers;
  }
  EXPECT_EQ(scanViews(s.f, 4, std::vector<std::uint32_t>{}, [](unsigned, const RecordView&) {
              ADD_FAILURE() << "nothing listed";
              return true;
            }),
            0);
}

TEST_F(ScanViewsTest, DamageIsReportedOnlyWhereALiveRecordNeedsIt) {
  struct Case {
    const char* file;
    std::uintmax_t at;
    int code;
  } cases[] = {
      {"ITEM.DAT", pageOf(700, kSlotsPerPage) + 20, E_BAD_DATA_FILE},
      {"ITEM.MEM", memoPlace(dir.path / "ITEM.MEM", 700).page * std::uintmax_t(kPage) + 20,
       E_BAD_MEMO_FILE},
      // the directory page of record 700
      {"ITEM.MEM", memoPlace(dir.path / "ITEM.MEM", 700).entry / kPage * kPage + 20,
       E_BAD_MEMO_FILE},
      // a memo page of deleted records only is never needed
      {"ITEM.MEM", emptied * std::uintmax_t(kPage) + 20, 0}};
  for (const auto& c : cases) {
    const fs::path p = dir.path / c.file, keep = dir.path / "keep";
    fs::copy_file(p, keep, fs::copy_options::overwrite_existing);
    Station s(dir.str());
    s.f.SHARE();
    ASSERT_EQ(s.code(), 0);
    garble(p, c.at);
    for (unsigned workers : {1u, 4u}) {
      std::atomic<int> n{0};
      EXPECT_EQ(scanViews(s.f, workers,
                          [&](unsigned, const RecordView&) {
                            ++n;
                            return true;
                          }),
                c.code)
          << c.file << " " << c.at << " " << workers;
      if (!c.code) {
        EXPECT_EQ(n, int(expected.size()));
      }
    }
    s.f.CLOSE();
    fs::rename(keep, p);
  }
}

TEST_F(ScanViewsTest, SeesOnlyWholeUpdatesWhileAnotherStationWrites) {
  // The other station rewrites records with the artist and the memo saying the same round;
  // a view that mixed two updates would show them differing.
  pid_t writer = fork();
  if (writer == 0) {
    Station w(dir.str());
    w.store.setDurable(false);
    w.f.SHARE();
    std::mt19937 rng(getpid());
    for (int round = 0; round < 4000; ++round) {
      w.f.GET(std::int64_t(2 + rng() % 2990));
      if (w.code()) continue;
      const std::string v = "round " + std::to_string(round);
      w.f.setText(ARTIST, v);
      w.f.setMemo(v);
      w.f.PUT();
    }
    _exit(0);
  }
  Station s(dir.str());
  s.f.SHARE();
  std::atomic<int> mixed{0}, changed{0};
  int status = 0;
  for (int pass = 0; pass < 200; ++pass) {
    int e = scanViews(s.f, 4, [&](unsigned, const RecordView& v) {
      const std::string artist = trimmed(viewText(s.f, v, ARTIST)), memo = trimmed(v.memo);
      if (artist.rfind("round ", 0) == 0) {
        ++changed;
        if (artist != memo) ++mixed;
      }
      return true;
    });
    ASSERT_EQ(e, 0);
    if (waitpid(writer, &status, WNOHANG) == writer) {
      writer = 0;
      break;
    }
  }
  if (writer) waitpid(writer, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_GT(changed, 0);  // the scans did meet rewritten records
  EXPECT_EQ(mixed, 0);
}

}  // namespace
}  // namespace melvora::store::testing
