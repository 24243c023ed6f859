// The journal's frames as replay reads them, over a file layer in memory: a station commits
// three updates with the journal's own writer and dies before any checkpoint; the next opener
// replays its journal, whole, torn, with a broken chain, with a frame of another generation,
// with a commit naming a page past its file, and replays again after a replay cut short.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/mem_env.h"
#include "store/impl.h"
#include "store/maintenance.h"

namespace melvora::store::testing {
namespace {

using Bytes = std::vector<std::uint8_t>;
using melvora::testing::MemEnv;

constexpr std::uint32_t kPage = 4096;
const std::string kDir = "/mem", kData = "/mem/T.DAT", kJournal = "/mem/T.JNL";

FileDecl decl() {
  FileDecl d;
  d.name = "T";
  d.diskName = "T.DAT";
  d.prefix = "T";
  d.fields = {{"CODE", Kind::Text, 8}};
  return d;
}

// One change of an update: bytes [from, from + n) of data page `page` set to `value`, on a
// page made afresh past the file's end or on the page as the update sees it.
struct Edit {
  std::uint32_t page;
  bool fresh;
  std::size_t from, n;
  std::uint8_t value;
};
// A whole page image of commit 1, changed runs of it in commit 2; in commit 3 runs of it
// (the first frame) and a new page whole (the second).
const std::vector<std::vector<Edit>> kCommits = {
    {{1, true, 100, 100, 0x11}},
    {{1, false, 300, 10, 0x22}},
    {{1, false, 500, 4, 0x44}, {2, true, 100, 50, 0x33}},
};

// The data pages past the header after the first k commits, as the edits make them.
std::map<std::uint32_t, Bytes> pagesAfter(std::size_t k) {
  std::map<std::uint32_t, Bytes> pages;
  for (std::size_t c = 0; c < k; ++c)
    for (const Edit& e : kCommits[c]) {
      Bytes& p = pages[e.page];
      if (e.fresh) p.assign(kPage, 0);
      std::memset(p.data() + e.from, e.value, e.n);
      ondisk::sealPage(p.data(), kPage);
    }
  return pages;
}

// A frame of the journal: where it starts and its head.
struct FrameAt {
  std::size_t at;
  ondisk::FrameHead head;
  std::uint8_t* payload(Bytes& j) const { return j.data() + at + ondisk::kFrameHeadBytes; }
};
ondisk::JournalHeader headerOf(const Bytes& j) {
  ondisk::JournalHeader h;
  EXPECT_TRUE(ondisk::JournalHeader::decode(j.data(), ondisk::kJournalHeaderBytes, h));
  return h;
}
// The frames up to the header's tail, by commit: each commit's page frames, then its commit.
std::vector<std::vector<FrameAt>> commitsOf(const Bytes& j) {
  std::vector<std::vector<FrameAt>> commits(1);
  const std::uint64_t tail = headerOf(j).tail;
  for (std::size_t at = layout::kFrameBase; at + ondisk::kFrameHeadBytes <= tail;) {
    const ondisk::FrameHead f = ondisk::FrameHead::decode(j.data() + at);
    commits.back().push_back({at, f});
    at += ondisk::kFrameHeadBytes + f.len;
    if (f.type == ondisk::kFrameCommit) commits.emplace_back();
  }
  commits.pop_back();
  return commits;
}

// Dies at its n-th write, sync or truncate: that one and every one after it fail, and nothing
// more reaches the files, as when the process is killed.
class DieAt final : public EnvWrapper {
 public:
  DieAt(std::shared_ptr<Env> target, long n) : EnvWrapper(std::move(target)), n_(n) {}
  long mutations = 0;
  ssize_t pwrite(int fd, const void* b, size_t n, off_t off) override {
    return dead() ? -1 : EnvWrapper::pwrite(fd, b, n, off);
  }
  int sync(int fd) override { return dead() ? -1 : EnvWrapper::sync(fd); }
  int truncate(int fd, off_t size) override { return dead() ? -1 : EnvWrapper::truncate(fd, size); }

 private:
  bool dead() {
    errno = EIO;
    return ++mutations >= n_;
  }
  long n_;
};

// A copy of the files that shares no contents with them: each opener and each case starts from
// the same journal.
std::map<std::string, std::shared_ptr<Bytes>> copyOf(
    const std::map<std::string, std::shared_ptr<Bytes>>& files) {
  std::map<std::string, std::shared_ptr<Bytes>> out;
  for (const auto& [path, b] : files) out[path] = std::make_shared<Bytes>(*b);
  return out;
}

class JournalFramesTest : public ::testing::Test {
 protected:
  // The files of a station that made the file, committed kCommits and died.
  std::map<std::string, std::shared_ptr<Bytes>> died;

  void SetUp() override {
    auto env = std::make_shared<MemEnv>();
    Store store(kDir, env);
    File& f = store.declare(decl());
    f.CREATE();
    ASSERT_EQ(store.ERRORCODE(), 0) << store.ERROR();
    f.CLOSE();
    f.SHARE();
    ASSERT_EQ(store.ERRORCODE(), 0) << store.ERROR();
    File::Impl& m = f.impl();
    for (const auto& edits : kCommits) {
      m.beginWrite();
      for (const Edit& e : edits) {
        std::uint8_t* p =
            e.fresh ? m.pager.fresh(DiskId::data(), e.page) : m.pager.writable(DiskId::data(), e.page);
        std::memset(p + e.from, e.value, e.n);
      }
      m.commit();
      m.endOp();
    }
    died = env->take();
    const Bytes& data = *died.at(kData);
    ASSERT_EQ(data.size(), kPage) << "a commit wrote in place";
    const auto commits = commitsOf(journal());
    ASSERT_EQ(commits.size(), 3u);
    ASSERT_EQ(commits[2][0].head.type, ondisk::kFrameChanges);
    ASSERT_EQ(commits[2][1].head.type, ondisk::kFramePage);
  }
  Bytes& journal() { return *died.at(kJournal); }

  // The next opener's files and code, replaying what `files` holds.
  struct Opened {
    int code;
    std::string errorFile;
    std::map<std::string, std::shared_ptr<Bytes>> files;
  };
  using Wrap = std::function<std::shared_ptr<Env>(std::shared_ptr<MemEnv>)>;
  static Opened open(const std::map<std::string, std::shared_ptr<Bytes>>& files,
                     const Wrap& wrap = {}) {
    auto mem = std::make_shared<MemEnv>();
    mem->files = copyOf(files);
    Opened o;
    {
      Store store(kDir, wrap ? wrap(mem) : mem);
      File& f = store.declare(decl());
      f.SHARE();
      o.code = store.ERRORCODE();
      o.errorFile = store.ERRORFILE();
    }
    o.files = mem->take();
    return o;
  }
  // The data file holds the pages of the first k commits (and no more).
  static void expectPages(const Bytes& data, std::size_t k, const std::string& what) {
    const auto want = pagesAfter(k);
    ASSERT_EQ(data.size(), kPage * (1 + want.size())) << what;
    for (const auto& [pg, image] : want)
      EXPECT_TRUE(std::equal(image.begin(), image.end(), data.begin() + pg * kPage))
          << what << ": page " << pg;
  }
};

TEST_F(JournalFramesTest, ReplayEndsAtTheFirstFrameThatDoesNotProveItsUpdate) {
  using Damage = std::function<void(Bytes& j, const std::vector<std::vector<FrameAt>>& c)>;
  const struct {
    const char* what;
    Damage damage;
    std::size_t replayed;
  } cases[] = {
      {"the whole journal", [](Bytes&, auto&) {}, 3},
      {"the journal cut inside commit 3's first frame",
       [](Bytes& j, auto& c) { j.resize(c[2][0].at + ondisk::kFrameHeadBytes + 2); }, 2},
      {"commit 3's page image torn: all but its first sector never written",
       [](Bytes& j, auto& c) { std::memset(c[2][1].payload(j) + 128, 0, kPage - 128); }, 2},
      {"commit 3's chain broken, its commit frame checking out",
       [](Bytes& j, auto& c) {
         const FrameAt& fr = c[2][2];
         ondisk::wr64(fr.payload(j), ondisk::rd64(fr.payload(j)) ^ 1);
         fr.head.encode(j.data() + fr.at, fr.payload(j));
       },
       2},
      {"commit 3 left from the generation before, every check and its chain right",
       [](Bytes& j, auto& c) {
         Bytes old;
         FrameWriter w(old, c[2][0].head.gen - 1);
         for (std::size_t i = 0; i + 1 < c[2].size(); ++i) {
           const ondisk::FrameHead& f = c[2][i].head;
           w.page(DiskId::at(f.disk), f.page, c[2][i].payload(j), f.len,
                  f.type == ondisk::kFrameChanges);
         }
         w.commit();
         std::copy(old.begin(), old.end(), j.begin() + std::ptrdiff_t(c[2][0].at));
       },
       2},
  };
  for (const auto& c : cases) {
    auto files = copyOf(died);
    Bytes& j = *files.at(kJournal);
    c.damage(j, commitsOf(j));
    const Opened o = open(files);
    ASSERT_EQ(o.code, 0) << c.what;
    expectPages(*o.files.at(kData), c.replayed, c.what);
    // The replayed pages are in place and the journal is given up: a second opener finds
    // nothing to replay, and the same pages.
    const ondisk::JournalHeader h = headerOf(*o.files.at(kJournal));
    EXPECT_EQ(h.dirty, 0u) << c.what;
    EXPECT_EQ(h.tail, std::uint64_t(layout::kFrameBase)) << c.what;
    EXPECT_NE(h.gen, headerOf(journal()).gen) << c.what;
    expectPages(*open(o.files).files.at(kData), c.replayed, c.what + std::string(", again"));
  }
}

// A commit that checks out but names a page its file could not hold (no update makes a file
// longer but by the page just past it) is refused: the journal is reported and left as it is,
// and the file does not grow to the page it names.
TEST_F(JournalFramesTest, ACommitNamingAPagePastItsFileIsRefused) {
  auto files = copyOf(died);
  Bytes& j = *files.at(kJournal);
  ondisk::JournalHeader h = headerOf(j);
  Bytes far(kPage, 0);
  std::memset(far.data() + 100, 0x55, 8);
  ondisk::sealPage(far.data(), kPage);
  Bytes frames;
  FrameWriter w(frames, h.gen);
  w.page(DiskId::data(), 40, far.data(), kPage);
  w.commit();
  if (j.size() < h.tail + frames.size()) j.resize(h.tail + frames.size());
  std::copy(frames.begin(), frames.end(), j.begin() + std::ptrdiff_t(h.tail));
  h.tail += frames.size();
  h.counter += 1;
  h.encode(j.data());
  const Bytes before = j;
  ASSERT_EQ(commitsOf(before).size(), 4u);

  const Opened o = open(files);
  EXPECT_EQ(o.code, E_BAD_JOURNAL);
  EXPECT_EQ(o.errorFile, "T.JNL");
  EXPECT_LT(o.files.at(kData)->size(), std::size_t(40) * kPage);
  EXPECT_TRUE(*o.files.at(kJournal) == before) << "the journal is left for the repair";
  // The commits before it are whole: the repair replays them, and no more.
  auto mem = std::make_shared<MemEnv>();
  mem->files = copyOf(o.files);
  {
    Store store(kDir, mem);
    File& f = store.declare(decl());
    EXPECT_EQ(replayLostJournal(f), 0) << store.ERROR();
  }
  expectPages(*mem->files.at(kData), 3, "repaired");
}

// Replay writes whole pages again and applies each changes frame to the page in place, which a
// replay cut short may have left as any commit of the generation made it: dying at each of
// its writes and syncs in turn, the next replay still gives every commit.
TEST_F(JournalFramesTest, AReplayCutShortIsDoneAgainWhole) {
  int cuts = 0;
  for (long n = 1;; ++n) {
    std::shared_ptr<DieAt> dying;
    const Opened first = open(died, [&](std::shared_ptr<MemEnv> mem) {
      dying = std::make_shared<DieAt>(std::move(mem), n);
      return dying;
    });
    if (dying->mutations < n) break;  // the replay and the close ran through
    ++cuts;
    const std::string what = "died at write " + std::to_string(n);
    const Opened again = open(first.files);
    ASSERT_EQ(again.code, 0) << what;
    expectPages(*again.files.at(kData), 3, what);
  }
  EXPECT_GT(cuts, 5);
}

}  // namespace
}  // namespace melvora::store::testing
