// The pager on its own, over files in memory: a random workload of reads, changes, new pages,
// abandoned and committed updates (in place or to the journal), checkpoints and cache trims at
// several page sizes, every page read compared with a map of what it must hold; bad pages
// reported with their disk file's code; and updates that run out of memory part way, which
// must leave the pages as they were.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "allocation_fault.h"
#include "fixture.h"
#include "mem_pager.h"
#include "store/btree.h"
#include "store/common.h"
#include "store/format.h"
#include "store/maintenance.h"
#include "store/store.h"

namespace melvora::store::testing {
namespace {

using Image = std::vector<std::uint8_t>;
using Pages = std::map<std::uint32_t, Image>;

Image randomImage(std::uint32_t pageSize, std::mt19937& rng) {
  Image p(pageSize);
  for (auto& b : p) b = std::uint8_t(rng());
  return p;
}

// ---- the random workload

class PagerTest : public ::testing::TestWithParam<std::uint32_t> {};

TEST_P(PagerTest, RandomWorkloadReadsWhatAMapOfPagesHolds) {
  // Two disk files of different page sizes, so that one's pages never stand for the other's.
  const std::vector<std::uint32_t> sizes = {GetParam(), GetParam() == 512 ? 4096u : 512u};
  MemPager m(sizes);
  std::mt19937 rng(GetParam());
  std::vector<Pages> committed(sizes.size()), current;
  std::vector<std::set<std::uint32_t>> changed(sizes.size());  // this update's pages
  for (std::size_t k = 0; k < sizes.size(); ++k)
    for (std::uint32_t pg = 0; pg < layout::kCachePages + 40; ++pg) {  // more than it caches
      Image p = randomImage(sizes[k], rng);
      ondisk::sealPage(p.data(), sizes[k]);
      m.put(disk(int(k)), pg, p);
      committed[k][pg] = p;
    }
  current = committed;
  bool journalled = false;  // pages committed to the journal and not yet checkpointed
  const int steps = 6000;
  for (int step = 0; step < steps; ++step) {
    const std::string at = "step " + std::to_string(step) + ": ";
    const std::size_t k = rng() % sizes.size();
    const DiskId d = disk(int(k));
    const std::uint32_t P = sizes[k];
    Pages& now = current[k];
    const std::uint32_t pages = std::uint32_t(now.size());
    const unsigned op = rng() % 100;
    bool pending = false;
    for (const auto& c : changed) pending = pending || !c.empty();
    if (op < 35) {
      const std::uint32_t pg = std::uint32_t(rng() % pages);
      ASSERT_EQ(m.page(d, pg), now[pg]) << at << "page " << pg;
      ASSERT_TRUE(m.pager.cached(d, pg)) << at << "a page just read is at hand";
    } else if (op < 60) {
      // A few bytes changed past the checksum, which the commit writes.
      const std::uint32_t pg = std::uint32_t(rng() % pages);
      std::uint8_t* w = m.pager.writable(d, pg);
      for (int i = 0, n = 1 + int(rng() % 8); i < n; ++i) {
        const std::uint32_t off = 4 + std::uint32_t(rng() % (P - 4));
        w[off] = now[pg][off] = std::uint8_t(rng());
      }
      changed[k].insert(pg);
    } else if (op < 66) {
      const std::uint32_t pg = pages;
      std::uint8_t* w = m.pager.fresh(d, pg);
      ASSERT_TRUE(std::all_of(w, w + P, [](std::uint8_t b) { return b == 0; })) << at;
      now[pg] = Image(P, 0);
      w[4] = now[pg][4] = std::uint8_t(1 + rng() % 255);
      changed[k].insert(pg);
    } else if (op < 72) {
      m.pager.abandon();
      current = committed;
      for (auto& c : changed) c.clear();
    } else if (op < 82) {
      // The commit seals what it writes; so does the model.
      for (std::size_t j = 0; j < sizes.size(); ++j)
        for (std::uint32_t pg : changed[j]) ondisk::sealPage(current[j][pg].data(), sizes[j]);
      // Pages go in place only when the journal holds none (a checkpoint has run), as a
      // bulk load's do: in place, they would leave the journal's older image behind.
      if (op < 77 && !journalled) {
        m.commitInPlace();
      } else {
        m.commitToJournal();
        journalled = true;
      }
      committed = current;
      for (auto& c : changed) c.clear();
      for (std::size_t j = 0; j < sizes.size(); ++j)
        ASSERT_EQ(m.pager.extent(disk(int(j))), off_t(committed[j].size()) * sizes[j])
            << at << "the pages of the file and of the journal together";
    } else if (op < 85 && !pending) {
      m.checkpoint();
      journalled = false;
    } else if (op < 90) {
      // Read straight from the file, then brought up to date with the journalled pages.
      const std::uint32_t first = std::uint32_t(rng() % pages), count = 1 + rng() % 8;
      Image buf(std::size_t(count) * P);
      const ssize_t got = m.files->pread(m.file(d).fd, buf.data(), buf.size(), off_t(first) * P);
      const Pages& have = committed[k];
      const std::size_t whole = m.pager.patch(d, first, count, buf.data(), got);
      ASSERT_EQ(whole, std::min<std::size_t>(count, have.size() > first ? have.size() - first : 0))
          << at;
      for (std::size_t i = 0; i < whole; ++i)
        ASSERT_TRUE(std::equal(have.at(first + std::uint32_t(i)).begin(),
                               have.at(first + std::uint32_t(i)).end(), buf.begin() + i * P))
            << at << "patched page " << first + i;
    } else if (op < 94) {
      std::vector<std::uint32_t> pgs;
      for (int i = 0, n = int(rng() % 10); i < n; ++i)
        pgs.push_back(std::uint32_t(rng() % committed[k].size()));
      m.pager.readTogether(d, pgs);
      for (std::uint32_t pg : pgs) ASSERT_EQ(m.page(d, pg), now[pg]) << at << pg;
    } else if (op < 97) {
      m.pager.trimCaches();
    } else {
      m.pager.dropCaches();
    }
    if (step % 250 == 0 || step == steps - 1) {
      for (std::size_t j = 0; j < sizes.size(); ++j)
        for (const auto& [pg, image] : current[j])
          ASSERT_EQ(m.page(disk(int(j)), pg), image) << at << "disk " << j << " page " << pg;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(PageSizes, PagerTest, ::testing::Values(512, 1024, 4096, 16384),
                         [](const auto& info) { return std::to_string(info.param); });

// ---- bad pages

// Reads that fail, for a test that asks.
class FailingReads : public EnvWrapper {
 public:
  using EnvWrapper::EnvWrapper;
  bool fail = false;
  ssize_t pread(int fd, void* b, size_t n, off_t o) override {
    if (fail) {
      errno = EIO;
      return -1;
    }
    return EnvWrapper::pread(fd, b, n, o);
  }
  int readMany(int fd, std::span<ReadRange> r) override { return Env::readMany(fd, r); }
};

TEST(PagerBadPages, EachIsReportedWithItsFilesCodeAndReadAgainWhenMended) {
  struct Case {
    const char* what;
    int disk;
    int code;
  };
  const Case cases[] = {
      {"checksum", 0, E_BAD_DATA_FILE},    {"checksum", 1, E_BAD_MEMO_FILE},
      {"checksum", 2, E_INVALID_KEY_FILE}, {"short", 0, E_BAD_DATA_FILE},
      {"short", 2, E_INVALID_KEY_FILE},    {"read error", 1, E_IO},
      {"absent", 0, E_BAD_DATA_FILE},      {"absent", 2, E_KEY_FILE_MISSING},
  };
  std::mt19937 rng(7);
  for (const Case& c : cases) {
    const std::string what = std::string(c.what) + " on disk " + std::to_string(c.disk);
    std::shared_ptr<FailingReads> reads;
    MemPager m({1024, 1024, 1024}, [&](std::shared_ptr<melvora::testing::MemEnv> files) {
      reads = std::make_shared<FailingReads>(files);
      return reads;
    });
    const DiskId d = disk(c.disk);
    std::vector<Image> good;
    for (std::uint32_t pg = 0; pg < 4; ++pg) {
      good.push_back(randomImage(1024, rng));
      m.put(d, pg, good.back());
      ondisk::sealPage(good.back().data(), 1024);
    }
    const std::uint32_t bad = 3;
    const std::string name = c.what;
    if (name == "checksum") m.bytes(d)[bad * 1024 + 700] ^= 0x10;
    if (name == "short") m.bytes(d).resize(bad * 1024 + 1000);
    if (name == "absent") m.file(d).present = false;
    // Read together with good pages, the bad one is left for its own read to report.
    reads->fail = name == "read error";
    m.pager.readTogether(d, {1, 2, bad});
    try {
      (void)m.pager.page(d, bad);
      ADD_FAILURE() << what << ": read as good";
    } catch (const Fail& f) {
      EXPECT_EQ(f.code, c.code) << what;
      EXPECT_TRUE(f.disk == disk(c.disk)) << what;
    }
    EXPECT_FALSE(m.pager.cached(d, bad)) << what;
    reads->fail = false;
    if (name != "absent") {
      EXPECT_EQ(m.page(d, 1), good[1]) << what << ": the good pages read on";
      m.put(d, bad, good[bad]);  // mended: read anew, not the failure remembered
      EXPECT_EQ(m.page(d, bad), good[bad]) << what;
    }
  }
}

// ---- running out of memory part way through an update

// An update of the B+tree (inserts and removes that split leaves and inner pages) over the
// pager, with its n-th allocation failing, for n = 1, 2, ... until one completes. The one that
// fails is abandoned, as the store's operations do when they report it: every page then reads
// as the file holds it, and the tree holds what it held before.
TEST(PagerOutOfMemory, AnUpdateThatFailsPartWayLeavesThePagesAsTheyWere) {
  constexpr std::uint32_t kPage = 512, kWidth = 12;
  MemPager m({kPage});
  const DiskId d = disk(0);
  {
    Image header(kPage), root(kPage);
    ondisk::KeyHeader kh;
    kh.entryBytes = kWidth;
    kh.pageBytes = kPage;
    kh.encode(header.data());
    ondisk::KeyPageHead{ondisk::kLeaf, 0, 0, 0}.encode(root.data());
    m.put(d, 0, header);
    m.put(d, 1, root);
  }
  Tree tree(PageView{m.pager, d}, kWidth);
  std::set<std::string> model;
  auto entry = [](int i) {
    char b[kWidth + 1];
    std::snprintf(b, sizeof b, "%011d", i);
    return std::string(b, kWidth);
  };
  for (int i = 0; i < 1200; i += 2) {  // height 3 at these sizes: the root is nearly full
    tree.insert(entry(i));
    model.insert(entry(i));
  }
  m.commitInPlace();
  auto pagesRead = [&] {
    std::vector<Image> all;
    const std::uint32_t n = ondisk::KeyHeader::decode(m.pager.page(d, 0)).pages;
    for (std::uint32_t pg = 0; pg < n; ++pg) all.push_back(m.page(d, pg));
    return all;
  };
  const std::uint32_t pagesBefore = ondisk::KeyHeader::decode(m.pager.page(d, 0)).pages;
  const std::vector<Image> before = pagesRead();
  const Image fileBefore = m.bytes(d);
  long n = 1;
  for (;; ++n) {
    bool failed = false;
    {
      AllocationFault fault(n);
      try {
        for (int i = 1; i < 400; i += 2) tree.insert(entry(i));
        for (int i = 600; i < 1200; i += 6) tree.remove(entry(i));
      } catch (const std::bad_alloc&) {
        failed = true;
      }
    }
    ASSERT_EQ(failed, AllocationFault::reached()) << "allocation " << n;
    if (!failed) break;
    m.pager.abandon();
    ASSERT_EQ(m.bytes(d), fileBefore) << "allocation " << n;
    ASSERT_EQ(pagesRead(), before) << "allocation " << n;
    std::vector<std::string> got;
    tree.walk([&](std::string_view e) {
      got.emplace_back(e);
      return true;
    });
    ASSERT_EQ(got, std::vector<std::string>(model.begin(), model.end())) << "allocation " << n;
    m.pager.trimCaches();
  }
  EXPECT_GT(n, 100) << "the update allocates: the loop failed each allocation in turn";
  m.commitInPlace();
  for (int i = 1; i < 400; i += 2) model.insert(entry(i));
  for (int i = 600; i < 1200; i += 6) model.erase(entry(i));
  std::vector<std::string> got;
  tree.walk([&](std::string_view e) {
    got.emplace_back(e);
    return true;
  });
  EXPECT_EQ(got, std::vector<std::string>(model.begin(), model.end()));
  const ondisk::KeyHeader kh = ondisk::KeyHeader::decode(m.pager.page(d, 0));
  EXPECT_GT(kh.pages, pagesBefore + 2) << "the update split pages";
  EXPECT_GE(kh.height, 3u);
}

// The same through the store: an ADD whose n-th allocation fails, for every n until one
// completes, either reports the store's code for it and leaves the file as it was, or, past
// its commit point, reports success and is there, as the station sees it and as the next one
// to open it finds it. (Out of memory while the committed pages were moved into the station's
// journalled pages once reported 81 and left the station and the next opener counting a record
// found nowhere.)
TEST(PagerOutOfMemory, AnAddIsThereExactlyWhenItSaysSo) {
  auto files = std::make_shared<melvora::testing::MemEnv>();
  Station s("/mem", files);
  s.f.CREATE();
  ASSERT_EQ(s.code(), 0) << s.store.ERROR();
  for (int i = 0; i < 40; ++i) s.add("R" + std::to_string(i), "artist " + std::to_string(i % 7), i);
  auto has = [&](Station& at, const std::string& code) {
    at.f.CLEAR();
    at.f.setText(CODE, code);
    at.f.GET(at.f.key("CODE_KEY"));
    return at.code() == 0;
  };
  std::int64_t records = s.f.RECORDS();
  long n = 1;
  for (int added = 0;; ++n) {
    const std::string code = "N" + std::to_string(added);
    s.f.CLEAR();
    s.f.setText(CODE, code);
    s.f.setText(ARTIST, "artist 3");
    s.f.setMemo("memo of " + code);
    s.f.GET(0);
    int result;
    {
      AllocationFault fault(n);
      s.f.ADD();
      result = s.code();
    }
    const std::string at = "allocation " + std::to_string(n);
    if (!AllocationFault::reached()) {
      ASSERT_EQ(result, 0) << at << ": " << s.store.ERROR();
      break;
    }
    if (result == 0) {  // the store did without that allocation
      ++records;
      ++added;
    } else {
      EXPECT_EQ(result, E_IO) << at << ": " << s.store.ERROR();
    }
    ASSERT_EQ(has(s, code), result == 0) << at;
    ASSERT_EQ(s.f.RECORDS(), records) << at;
    // What the files hold, seen by the next station to open them.
    s.f.CLOSE();
    Station next("/mem", files);
    next.f.SHARE();
    ASSERT_EQ(next.code(), 0) << at << ": " << next.store.ERROR();
    EXPECT_EQ(next.f.RECORDS(), records) << at;
    EXPECT_EQ(has(next, code), result == 0) << at;
    const CheckReport r = verify(next.f);
    ASSERT_TRUE(r.ok) << at << ": " << (r.problems.empty() ? "" : r.problems.front());
    next.f.CLOSE();
  }
  EXPECT_GT(n, 50) << "the loop failed each allocation of the update in turn";
}

}  // namespace
}  // namespace melvora::store::testing
