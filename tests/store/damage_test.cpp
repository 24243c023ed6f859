// Missing, cut and garbled files give their error codes at SHARE and OPEN, never a crash.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <iterator>
#include <vector>

#include "fixture.h"
#include "journal_forge.h"
#include "store/impl.h"
#include "store/maintenance.h"
#include "support/fault_env.h"

namespace melvora::store::testing {
namespace {

class DamageTest : public ::testing::Test {
 protected:
  TempDir dir;
  std::string path(const std::string& name) const { return (dir.path / name).string(); }
  void SetUp() override {
    Station s(dir.str());
    s.store.setDurable(false);
    s.f.CREATE();
    ASSERT_EQ(s.code(), 0);
    for (int i = 0; i < 400; ++i)
      s.add("C" + std::to_string(i), "artist " + std::to_string(i % 7), i % 50);
  }
  int share() {
    Station s(dir.str());
    s.f.SHARE();
    return s.code();
  }
  static void cut(const std::string& p, std::uintmax_t size) { fs::resize_file(p, size); }
  static void garble(const std::string& p, std::uintmax_t at) {
    std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
    f.seekg(std::streamoff(at));
    char c = 0;
    f.get(c);
    f.seekp(std::streamoff(at));
    f.put(char(c ^ 0x5A));
  }
};

TEST_F(DamageTest, MissingFiles) {
  fs::remove(path("ITEM.K02"));
  EXPECT_EQ(share(), E_KEY_FILE_MISSING);
  {
    // What start-up does: OPEN (no error for the missing key), BUILD, CLOSE, SHARE.
    Station s(dir.str());
    s.f.OPEN();
    ASSERT_EQ(s.code(), 0);
    s.f.BUILD();
    ASSERT_EQ(s.code(), 0) << s.store.ERROR();
    s.f.CLOSE();
    s.f.SHARE();
    ASSERT_EQ(s.code(), 0);
    auto rep = verify(s.f);
    EXPECT_TRUE(rep.ok) << (rep.problems.empty() ? "" : rep.problems[0]);
    EXPECT_EQ(rep.records, 400);
  }
  fs::remove(path("ITEM.MEM"));
  EXPECT_EQ(share(), E_MEMO_NOT_FOUND);
  fs::remove(path("ITEM.DAT"));
  EXPECT_EQ(share(), E_FILE_NOT_FOUND);
  Station s(dir.str());
  s.f.OPEN();
  EXPECT_EQ(s.code(), E_FILE_NOT_FOUND);
  s.f.GET(1);  // a closed file is shared first; that failure is the operation's
  EXPECT_EQ(s.code(), E_FILE_NOT_FOUND);
}

TEST_F(DamageTest, CutAndGarbledFiles) {
  struct Case {
    std::string file;
    bool cutIt;
    std::uintmax_t at;
    int code;
  } cases[] = {
      {"ITEM.K01", true, 0, E_INVALID_KEY_FILE},    {"ITEM.K01", true, 10, E_INVALID_KEY_FILE},
      {"ITEM.K02", true, 4096, E_INVALID_KEY_FILE}, {"ITEM.K03", true, 5000, E_INVALID_KEY_FILE},
      {"ITEM.K01", false, 5, E_INVALID_KEY_FILE},   {"ITEM.K01", false, 40, E_INVALID_KEY_FILE},
      {"ITEM.DAT", true, 3, E_BAD_DATA_FILE},       {"ITEM.DAT", true, 9000, E_BAD_DATA_FILE},
      {"ITEM.DAT", false, 13, E_BAD_DATA_FILE},     {"ITEM.MEM", true, 100, E_BAD_MEMO_FILE},
      {"ITEM.MEM", false, 17, E_BAD_MEMO_FILE},     {"ITEM.MEM", true, 8192, E_BAD_MEMO_FILE},
      {"ITEM.MEM", false, 37, E_BAD_MEMO_FILE},  // its count of pages
  };
  for (const auto& c : cases) {
    std::string p = path(c.file), keep = p + ".keep";
    fs::copy_file(p, keep, fs::copy_options::overwrite_existing);
    c.cutIt ? cut(p, c.at) : garble(p, c.at);
    EXPECT_EQ(share(), c.code) << c.file << (c.cutIt ? " cut at " : " garbled at ") << c.at;
    fs::rename(keep, p);
  }
  EXPECT_EQ(share(), 0);
}

TEST_F(DamageTest, GarbledPagesInsideAreReportedWhenRead) {
  // A page in the middle: SHARE sees only headers, the read that meets it reports it.
  struct Case {
    std::string file;
    int code;
  } cases[] = {{"ITEM.DAT", E_BAD_DATA_FILE},
               {"ITEM.MEM", E_BAD_MEMO_FILE},
               {"ITEM.K02", E_INVALID_KEY_FILE}};
  for (const auto& c : cases) {
    std::string p = path(c.file), keep = p + ".keep";
    fs::copy_file(p, keep, fs::copy_options::overwrite_existing);
    garble(p, fs::file_size(p) - 100);
    Station s(dir.str());
    s.f.SHARE();
    ASSERT_EQ(s.code(), 0) << c.file;
    int seen = 0;
    s.f.SET(s.f.key("ARTIST_KEY"));
    for (int i = 0; i < 500 && !seen; ++i) {
      s.f.NEXT();
      if (s.code() == E_NOT_AVAILABLE) break;
      seen = s.code();
    }
    if (!seen) {
      s.f.SET();
      for (int i = 0; i < 500 && !seen; ++i) {
        s.f.NEXT();
        if (s.code() == E_NOT_AVAILABLE) break;
        seen = s.code();
      }
    }
    EXPECT_EQ(seen, c.code) << c.file;
    EXPECT_FALSE(verify(s.f).ok) << c.file;
    s.f.CLOSE();
    fs::rename(keep, p);
  }
}

// Memo places that hold together as pages (their checksums are right) but name what is not
// there: the read that needs them, a scan and a check report the memo file, and nothing else.
// Places that read well but are shared, and faults of the free list, only a check finds (the
// next change of one record would rewrite the other's memo, the next new memo would fail);
// repairMemos mends them.
TEST_F(DamageTest, ForgedMemoPlacesAreReportedNotFollowed) {
  const std::int64_t r = 200;
  const fs::path mem = path("ITEM.MEM");
  const MemoPlace at = memoPlace(mem, r);
  ASSERT_NE(at.page, 0u);
  const std::uint32_t P = 4096;
  std::uint32_t freeHead = 0;
  {
    std::ifstream in(mem, std::ios::binary);
    const std::vector<std::uint8_t> b{std::istreambuf_iterator<char>(in), {}};
    freeHead = ondisk::rd32(&b[ondisk::kMemoFreeHeadAt]);
  }
  ASSERT_NE(freeHead, 0u) << "the fixture's last heap page has room";
  const std::string dirPage = std::to_string(at.entry / P), head = std::to_string(freeHead);
  struct Case {
    const char* what;
    std::function<void(std::vector<std::uint8_t>&)> forge;
    int code = E_BAD_MEMO_FILE;
    std::string found = {};  // reads are sound (code 0); the check's problem
  } cases[] = {
      // the control: the directory page changed after its last entry and sealed again as the
      // others are
      {"same place", [&](auto& b) { b[at.entry / P * P + P - 1] ^= 1; }, 0},
      {"chunk page beyond the file",
       [&](auto& b) { ondisk::wr32(&b[at.entry], std::uint32_t(b.size() / P) + 3); }},
      {"chunk page far beyond the file", [&](auto& b) { ondisk::wr32(&b[at.entry], 0xFFFFFFFF); }},
      {"chunk page is the directory page",
       [&](auto& b) { ondisk::wr32(&b[at.entry], std::uint32_t(at.entry / P)); }},
      {"chunk entry beyond the page's entries", [&](auto& b) { ondisk::wr16(&b[at.entry + 4], 900); }},
      {"chunk runs past the page's end",
       [&](auto& b) {
         const std::size_t e = std::size_t(at.page) * P + ondisk::kMemoEntries +
                               ondisk::kMemoEntry * ondisk::rd16(&b[at.entry + 4]);
         ondisk::wr16(&b[e + 2], std::uint16_t(P - ondisk::rd16(&b[e]) + 1));
       }},
      {"chunk text longer than the chunk or the memo",
       [&](auto& b) {
         const std::size_t e = std::size_t(at.page) * P + ondisk::kMemoEntries +
                               ondisk::kMemoEntry * ondisk::rd16(&b[at.entry + 4]);
         const std::size_t c = std::size_t(at.page) * P + ondisk::rd16(&b[e]);
         b[c] = 0x7F;
         b[c + 1] = 0xFF;
       }},
      {"directory page beyond the file",
       [&](auto& b) {
         const std::uint32_t top = ondisk::rd32(&b[ondisk::kMemoTops]);
         ondisk::wr32(&b[std::size_t(top) * P + ondisk::kMemoTableBase], 5000);
       }},
      {"top page beyond the file", [&](auto& b) { ondisk::wr32(&b[ondisk::kMemoTops], 77777); }},
      {"two records name one memo place",
       [&](auto& b) { std::copy_n(&b[at.entry], 6, &b[at.entry + ondisk::kMemoDirEntry]); }, 0,
       "ITEM.MEM: records 200 and 201 name one memo"},
      {"the free list reaches the directory page",
       [&](auto& b) { ondisk::wr32(&b[ondisk::kMemoFreeHeadAt], std::uint32_t(at.entry / P)); }, 0,
       "ITEM.MEM: the free list reaches page " + dirPage + ", a directory page"},
      {"the free list comes back to its first page",
       [&](auto& b) { ondisk::wr32(&b[std::size_t(freeHead) * P + ondisk::kMemoNextAt], freeHead); },
       0, "ITEM.MEM: the free list reaches page " + head + " a second time"},
      {"a page marked as on the free list that it does not reach",
       [&](auto& b) { ondisk::wr32(&b[ondisk::kMemoFreeHeadAt], 0); }, 0,
       "ITEM.MEM: page " + head + " is marked as on the free list, which does not reach it"},
  };
  // Places sorted in runs of 50, so that every check merges runs from its temporary file.
  Limits limits;
  limits.memoPlaceRunBytes = 50 * 16;
  // Every file is put back after each case: a repaired one goes on to take changes.
  const fs::path keep = dir.path / "keep";
  fs::create_directory(keep);
  for (const char* f : {"ITEM.DAT", "ITEM.MEM", "ITEM.K01", "ITEM.K02", "ITEM.K03", "ITEM.JNL"})
    fs::copy_file(path(f), keep / f);
  for (const auto& c : cases) {
    {
      std::ifstream in(mem, std::ios::binary);
      std::vector<std::uint8_t> b{std::istreambuf_iterator<char>(in), {}};
      std::vector<std::uint8_t> was = b;
      c.forge(b);
      for (std::size_t pg = 0; pg < b.size() / P; ++pg)
        if (!std::equal(b.begin() + pg * P, b.begin() + (pg + 1) * P, was.begin() + pg * P))
          ondisk::sealPage(&b[pg * P], P);
      std::ofstream(mem, std::ios::binary | std::ios::trunc)
          .write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
    }
    Station s(dir.str(), nullptr, itemDecl(), limits);
    s.f.SHARE();
    ASSERT_EQ(s.code(), 0) << c.what;
    s.f.GET(r);
    EXPECT_EQ(s.code(), c.code) << c.what;
    EXPECT_EQ(scanViews(s.f, 2, [](unsigned, const RecordView&) { return true; }), c.code)
        << c.what;
    const CheckReport rep = verify(s.f);
    EXPECT_EQ(rep.ok, c.code == 0 && c.found.empty()) << c.what;
    if (!c.found.empty()) {
      EXPECT_TRUE(rep.mendable && rep.memoPlaces) << c.what;
      EXPECT_NE(std::find_if(rep.problems.begin(), rep.problems.end(),
                             [&](const std::string& p) { return p.starts_with(c.found); }),
                rep.problems.end())
          << c.what << ": " << (rep.problems.empty() ? "none" : rep.problems[0]);
      s.f.GET(r + 1);
      const std::string next = s.f.memo();
      s.f.CLOSE();
      s.f.OPEN();
      EXPECT_EQ(repairMemos(s.f), 0) << c.what << ": " << s.store.ERROR();
      const CheckReport after = verify(s.f);
      EXPECT_TRUE(after.ok) << c.what << ": " << (after.problems.empty() ? "" : after.problems[0]);
      // Each record has its memo to itself now: changing one leaves the other as it read.
      s.f.GET(r);
      s.f.setMemo("changed after the repair");
      s.f.PUT();
      ASSERT_EQ(s.code(), 0) << c.what << ": " << s.store.ERROR();
      s.f.GET(r + 1);
      EXPECT_EQ(s.f.memo(), next) << c.what;
      for (int i = 0; i < 30; ++i) s.add("R" + std::to_string(i), "after", i);  // new memos fit
      EXPECT_TRUE(verify(s.f).ok) << c.what;
    }
    s.f.CLOSE();
    for (const auto& e : fs::directory_iterator(keep))
      fs::copy_file(e.path(), dir.path / e.path().filename(), fs::copy_options::overwrite_existing);
  }
  EXPECT_TRUE(verify(Station(dir.str()).f).ok);
}

}  // namespace
}  // namespace melvora::store::testing

namespace melvora::store::testing {
namespace {

// Memo places that do not fit in memory go to the temporary directory; when nothing can be
// made there (a full disk, say), check says it did not look for shared memos, and the file is
// not taken for damaged.
TEST_F(DamageTest, NoTemporaryFileForTheMemoPlacesIsSaidSo) {
  Limits limits;
  limits.memoPlaceRunBytes = 50 * 16;
  const char* was = std::getenv("TMPDIR");
  const std::string tmp = was ? was : "";
  ::setenv("TMPDIR", path("nowhere").c_str(), 1);
  const CheckReport rep = verify(Station(dir.str(), nullptr, itemDecl(), limits).f);
  if (was)
    ::setenv("TMPDIR", tmp.c_str(), 1);
  else
    ::unsetenv("TMPDIR");
  EXPECT_EQ(rep.records, 400);
  EXPECT_TRUE(rep.ok);
  EXPECT_TRUE(rep.problems.empty());
  EXPECT_EQ(rep.notes, std::vector<std::string>{"ITEM.MEM: shared memos not looked for: "
                                                "FILE NOT FOUND in the temporary directory"});
}

// Refusals the file system gives: through the file layer, since tests may run as root.
// A garbled journal header with committed updates behind it that never reached the other
// files (a power loss after the commit): reported naming the journal, nothing rebuilt over
// it, and the repair replays what the frames prove. Without frames, a new header loses
// nothing.
TEST_F(DamageTest, GarbledJournalHeaderWithCommittedFramesIsReportedThenReplayed) {
  const fs::path before = dir.path / "before";
  fs::create_directory(before);
  for (const char* f : {"ITEM.DAT", "ITEM.MEM", "ITEM.K01", "ITEM.K02", "ITEM.K03"})
    fs::copy_file(path(f), before / f);
  {
    Station s(dir.str());
    s.f.SHARE();
    for (int i = 0; i < 5; ++i) s.add("NEW" + std::to_string(i), "late");
    fs::copy_file(path("ITEM.JNL"), before / "ITEM.JNL");  // its frames, still open
  }
  for (const auto& e : fs::directory_iterator(before))
    fs::copy_file(e.path(), path(e.path().filename().string()),
                  fs::copy_options::overwrite_existing);
  garble(path("ITEM.JNL"), 20);  // inside the header: its generation
  std::ifstream in(path("ITEM.JNL"), std::ios::binary);
  const std::string journal{std::istreambuf_iterator<char>(in), {}};
  {
    Station s(dir.str());
    s.f.SHARE();
    EXPECT_EQ(s.code(), E_BAD_JOURNAL);
    EXPECT_EQ(s.store.ERRORFILE(), "ITEM.JNL");
    EXPECT_EQ(s.store.ERROR(), "INVALID JOURNAL FILE");
  }
  std::ifstream again(path("ITEM.JNL"), std::ios::binary);
  EXPECT_TRUE(std::string(std::istreambuf_iterator<char>(again), {}) == journal) << "rewritten";
  {
    Station s(dir.str());
    EXPECT_EQ(replayLostJournal(s.f), 0) << s.store.ERROR();
    s.f.SHARE();
    ASSERT_EQ(s.code(), 0) << s.store.ERROR();
    EXPECT_EQ(s.f.RECORDS(), 405);
    EXPECT_TRUE(verify(s.f).ok);
  }
  garble(path("ITEM.JNL"), 20);  // closed: no frames behind the header
  EXPECT_EQ(share(), 0);
}

// Frames of a generation the files have gone past (here: keys built again after the adds)
// must never be taken for updates behind a lost header: replayed over the new key files they
// would garble them.
TEST_F(DamageTest, GarbledJournalHeaderAfterACheckpointReplaysNothingOld) {
  const fs::path crash = dir.path / "crash";
  fs::create_directory(crash);
  {
    Station s(dir.str());
    s.f.OPEN();
    for (int i = 0; i < 5; ++i) s.add("OLD" + std::to_string(i), "early");
    s.f.BUILD();
    ASSERT_EQ(s.code(), 0) << s.store.ERROR();
    for (const auto& e : fs::directory_iterator(dir.path))  // the files as a crash leaves them
      if (e.is_regular_file()) fs::copy_file(e.path(), crash / e.path().filename());
  }
  garble((crash / "ITEM.JNL").string(), 20);
  Station s(crash.string());
  s.f.SHARE();
  if (s.code() == E_BAD_JOURNAL) {
    s.f.CLOSE();
    EXPECT_EQ(replayLostJournal(s.f), 0) << s.store.ERROR();
    s.f.SHARE();
  }
  ASSERT_EQ(s.code(), 0) << s.store.ERROR();
  EXPECT_EQ(s.f.RECORDS(), 405);
  EXPECT_TRUE(verify(s.f).ok);
}

// A commit whose checks are all right but that names a page no update could have reached: the
// first opener's replay and the stations that read it beside report the journal and make no
// file longer; salvage reads around it, writing nothing, and the repair replays the commits
// before it. A page just past the file is how a file grows, and is replayed.
TEST_F(DamageTest, ACommitNamingAPagePastWhatItsFileCanHoldIsReportedNeverReplayed) {
  constexpr std::uint32_t P = 4096;
  const std::uint32_t pages = std::uint32_t(fs::file_size(path("ITEM.DAT")) / P);
  std::vector<std::uint8_t> image(P, 0x41);
  ondisk::sealPage(image.data(), P);
  const std::vector<std::uint8_t> runs = {8, 0, 4, 0, 'f', 'o', 'r', 'g'};
  struct Case {
    const char* what;
    std::uint32_t type, disk, page;
    bool garbled;
  } cases[] = {
      {"a page just past the data file", ondisk::kFramePage, 0, pages, false},
      {"a page two past the data file", ondisk::kFramePage, 0, pages + 1, true},
      {"page 0x0FFFFFFF of the data file", ondisk::kFramePage, 0, 0x0FFFFFFF, true},
      {"page 0xFFFFFFFF of the data file", ondisk::kFramePage, 0, 0xFFFFFFFF, true},
      {"changes to page 0x0FFFFFFF of a key file", ondisk::kFrameChanges, 3, 0x0FFFFFFF, true},
      {"changes to a page just past the data file", ondisk::kFrameChanges, 0, pages, true},
  };
  const fs::path keep = dir.path / "keep";
  fs::create_directory(keep);
  for (const auto& e : fs::directory_iterator(dir.path))
    if (e.is_regular_file()) fs::copy_file(e.path(), keep / e.path().filename());
  // No disk file of this small catalogue comes near a megabyte, unless a frame made it long.
  auto noneGrew = [](const fs::path& d) {
    for (const char* f : {"ITEM.DAT", "ITEM.MEM", "ITEM.K01", "ITEM.K02", "ITEM.K03"})
      EXPECT_LT(fs::file_size(d / f), 1u << 20) << f;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const auto& e : fs::directory_iterator(keep))
      fs::copy_file(e.path(), dir.path / e.path().filename(), fs::copy_options::overwrite_existing);
    const fs::path crash = dir.path / "crash";
    fs::remove_all(crash);
    fs::create_directory(crash);
    const int code = c.garbled ? E_BAD_JOURNAL : 0;
    {
      Station a(dir.str());
      a.f.SHARE();
      for (int i = 0; i < 5; ++i) a.add("NEW" + std::to_string(i), "late");
      appendCommit(path("ITEM.JNL"), c.type, c.disk, c.page,
                   c.type == ondisk::kFramePage ? image : runs);
      // The files as a power loss leaves them: the commits are in the journal alone.
      for (const auto& e : fs::directory_iterator(dir.path))
        if (e.is_regular_file()) fs::copy_file(e.path(), crash / e.path().filename());
      Station b(dir.str());  // opens beside a: reads the frames into its journalled pages
      b.f.SHARE();
      EXPECT_EQ(b.code(), code);
      a.f.GET(std::int64_t{1});  // a catches up with the commit
      EXPECT_EQ(a.code(), code);
      if (c.garbled) {
        EXPECT_EQ(a.store.ERRORFILE(), "ITEM.JNL");
        EXPECT_EQ(a.store.ERROR(), "INVALID JOURNAL FILE");
      }
    }  // the last to close checkpoints
    noneGrew(dir.path);
    const std::vector<std::uint8_t> journal = bytesOf(crash / "ITEM.JNL");
    auto framesKept = [&] {
      const std::vector<std::uint8_t> now = bytesOf(crash / "ITEM.JNL");
      const auto base = std::size_t(layout::kFrameBase);
      ASSERT_EQ(now.size(), journal.size());
      EXPECT_TRUE(std::equal(now.begin(), now.begin() + 64, journal.begin()));
      EXPECT_TRUE(std::equal(now.begin() + base, now.end(), journal.begin() + base));
    };
    Station s(crash.string());
    s.f.SHARE();
    EXPECT_EQ(s.code(), code);
    noneGrew(crash);
    if (!c.garbled) {
      EXPECT_EQ(s.f.RECORDS(), 405);
      EXPECT_EQ(fs::file_size(crash / "ITEM.DAT"), std::uintmax_t(pages + 1) * P);
      continue;
    }
    EXPECT_EQ(s.store.ERRORFILE(), "ITEM.JNL");
    framesKept();
    ASSERT_EQ(shareAroundJournal(s.f), 0) << s.store.ERROR();
    int read = 0;
    EXPECT_EQ(salvage(
                  s.f, [](int, std::uint32_t) { ADD_FAILURE() << "nothing is damaged"; },
                  [&](std::int64_t) { return ++read, true; }),
              0);
    EXPECT_EQ(read, 405);
    s.f.CLEAR();
    s.f.setText(CODE, "LATER");
    s.f.GET(0);
    s.f.ADD();
    EXPECT_EQ(s.code(), E_BAD_JOURNAL);
    s.f.CLOSE();
    framesKept();
    noneGrew(crash);
    EXPECT_EQ(replayLostJournal(s.f), 0) << s.store.ERROR();
    s.f.SHARE();
    ASSERT_EQ(s.code(), 0) << s.store.ERROR();
    EXPECT_EQ(s.f.RECORDS(), 405);
    EXPECT_TRUE(verify(s.f).ok);
    noneGrew(crash);
  }
}

// A header page that a commit brings, its checks right, with a count of slots far past the
// file: a whole-file read reports the data file at once instead of walking the count (salvage
// named every page past the end, one by one).
TEST_F(DamageTest, ACommittedHeaderCountingSlotsPastTheFileIsReportedNotWalked) {
  constexpr std::uint32_t P = 4096;
  std::vector<std::uint8_t> header = bytesOf(path("ITEM.DAT"));
  header.resize(P);
  ondisk::DataHeader h = ondisk::DataHeader::decode(header.data());
  h.slots = 50000000;
  h.encode(header.data());
  ondisk::sealPage(header.data(), P);
  Station s(dir.str());
  s.f.SHARE();
  ASSERT_EQ(s.code(), 0);
  appendCommit(path("ITEM.JNL"), ondisk::kFramePage, 0, 0, header);
  const auto rep = verify(s.f);
  ASSERT_EQ(rep.problems.size(), 1u);
  EXPECT_EQ(rep.problems[0], "ITEM.DAT: INVALID DATA FILE");
  EXPECT_EQ(scanViews(s.f, 2, [](unsigned, const RecordView&) { return true; }), E_BAD_DATA_FILE);
  int bad = 0;
  EXPECT_EQ(salvage(
                s.f, [&](int, std::uint32_t) { ++bad; }, [](std::int64_t) { return true; }),
            E_BAD_DATA_FILE);
  EXPECT_EQ(bad, 0);
}

TEST_F(DamageTest, PermissionsAndLockRefusal) {
  struct Case {
    std::string suffix;
    int rw, ro, lock, code;
  } cases[] = {
      {"ITEM.DAT", EACCES, 0, 0, E_READ_ONLY},           // opens only for reading
      {"ITEM.DAT", EROFS, 0, 0, E_READ_ONLY},            // read-only file system
      {"ITEM.DAT", EACCES, EACCES, 0, E_ACCESS_DENIED},  // no permission at all
      {"ITEM.MEM", EACCES, 0, 0, E_READ_ONLY},
      {"ITEM.K03", EACCES, EACCES, 0, E_ACCESS_DENIED},
      {"", 0, 0, ENOLCK, E_NO_LOCKS},  // no byte-range locks: never unguarded
  };
  for (const auto& c : cases) {
    auto env = std::make_shared<FaultEnv>();
    env->openFailSuffix = c.suffix;
    env->openErrnoRw = c.rw;
    env->openErrnoRo = c.ro;
    env->lockErrno = c.lock;
    Station s(dir.str(), env);
    s.f.SHARE();
    EXPECT_EQ(s.code(), c.code) << c.suffix << " " << c.rw << " " << c.lock;
    EXPECT_EQ(s.store.ERROR(), errorText(c.code)) << "a permission refused is no station's lock";
    EXPECT_FALSE(s.f.isOpen());
    s.f.OPEN();
    EXPECT_EQ(s.code(), c.code) << c.suffix;
  }
  EXPECT_EQ(share(), 0);  // nothing was harmed
}

}  // namespace
}  // namespace melvora::store::testing

namespace melvora::store::testing {
namespace {

// A full disk at each step of creating a file: the creation says so, and leaves nothing that
// looks like a damaged file (the file is missing, or whole when the disk filled only after
// it was in place; no temporary file is left); once there is room the file is made.
// Errors say what failed and where: a write or sync of the journal names ITEM.JNL, a file the
// system will not let grow is FILE TOO LARGE (not a full disk), a read that fails is an I/O
// error of the file read (not a damaged one), at every read of opening, lookups, walks,
// scans, verify, an update and BUILD.
// Fails writes of the journal's header, or syncs of the journal: as many as it is told (-1:
// every one).
class JournalFaults : public EnvWrapper {
 public:
  JournalFaults() : EnvWrapper(nullptr) {}
  int headers = 0, syncs = 0;
  int open(const std::string& path, int flags, int mode) override {
    const int fd = EnvWrapper::open(path, flags, mode);
    if (fd >= 0 && path.ends_with(".JNL")) jnl_ = fd;
    return fd;
  }
  ssize_t pwrite(int fd, const void* b, size_t n, off_t off) override {
    if (fd == jnl_ && off == 0 && take(headers)) return fail();
    return EnvWrapper::pwrite(fd, b, n, off);
  }
  int sync(int fd) override { return fd == jnl_ && take(syncs) ? fail() : EnvWrapper::sync(fd); }

 private:
  int jnl_ = -1;
  static bool take(int& left) {
    if (left == 0) return false;
    if (left > 0) --left;
    return true;
  }
  static int fail() {
    errno = EIO;
    return -1;
  }
};

TEST_F(DamageTest, ErrorsNameTheFileAndTheCause) {
  auto put = [](Station& s, const std::string& code) {
    s.f.CLEAR();
    s.f.setText(CODE, code);
    s.f.GET(s.f.key("CODE_KEY"));
    ASSERT_EQ(s.code(), 0);
    s.f.setText(ARTIST, "changed");
    s.f.PUT();
  };
  // Every write and sync failing from the update's first on: the append is the first to count.
  for (const auto& [err, code] : {std::pair{EIO, E_IO}, std::pair{EFBIG, E_FILE_TOO_LARGE},
                                  std::pair{ENOSPC, E_DISK_FULL}}) {
    auto env = std::make_shared<FaultEnv>();
    Station s(dir.str(), env);
    s.f.SHARE();
    env->failAt = env->mutations + 1;
    env->failOnward = true;
    env->failErrno = err;
    put(s, "C3");
    EXPECT_EQ(s.code(), code) << s.store.ERROR();
    EXPECT_EQ(s.store.ERRORFILE(), "ITEM.JNL") << s.store.ERROR();
  }
  EXPECT_EQ(errorText(E_FILE_TOO_LARGE), "FILE TOO LARGE");
  // The header's write, then the journal's sync, failing once: taken back, an I/O error of
  // the journal; failing on: the outcome is unknown.
  for (const int times : {1, -1})
    for (const bool header : {true, false}) {
      auto env = std::make_shared<JournalFaults>();
      Station s(dir.str(), env);
      s.f.SHARE();
      (header ? env->headers : env->syncs) = times;
      put(s, "C4");
      EXPECT_EQ(s.code(), times == 1 ? E_IO : E_OUTCOME_UNKNOWN)
          << (header ? "header: " : "sync: ") << s.store.ERROR();
      EXPECT_EQ(s.store.ERRORFILE(), "ITEM.JNL");
    }

  auto reads = [&](Station& s) {  // each step's code; 0 when it went through
    std::vector<int> codes;
    s.f.OPEN();
    codes.push_back(s.code());
    s.f.CLEAR();
    s.f.setText(CODE, "C17");
    s.f.GET(s.f.key("CODE_KEY"));
    codes.push_back(s.code());
    s.f.SET(s.f.key("ARTIST_KEY"));
    for (int i = 0; i < 30 && s.code() == 0; ++i) s.f.NEXT();
    codes.push_back(s.code());
    codes.push_back(scan(s.f, [](std::int64_t) { return true; }));
    const CheckReport rep = verify(s.f);
    for (const std::string& p : rep.problems) {
      EXPECT_TRUE(p.ends_with(": I/O ERROR")) << p;
      codes.push_back(E_IO);
    }
    s.f.GET(std::int64_t{40});
    codes.push_back(s.code());
    if (s.code() == 0) {
      s.f.setText(ARTIST, "again");
      s.f.PUT();
      codes.push_back(s.code());
    }
    s.f.OPEN();  // BUILD needs the file alone, which an OPEN that failed above left shared
    codes.push_back(s.code());
    if (s.code() == 0) {
      s.f.BUILD();
      codes.push_back(s.code());
    }
    return codes;
  };
  int failed = 0;
  for (long at = 1;; ++at) {
    auto env = std::make_shared<FaultEnv>();
    env->readFailAt = at;
    Station s(dir.str(), env);
    const std::vector<int> codes = reads(s);
    for (std::size_t i = 0; i < codes.size(); ++i) {
      const int c = codes[i];
      if (c == 0 || c == E_NOT_AVAILABLE) continue;
      ++failed;
      EXPECT_EQ(c, E_IO) << "read " << at << " failing gives " << errorText(c) << " at step "
                         << i;
    }
    if (HasFailure() || env->reads < at) break;
  }
  EXPECT_GT(failed, 10);
  ASSERT_EQ(share(), 0);
}

// A directory whose sync fails is named with the cause, never as a file not found.
TEST(Create, AFailedSyncOfTheDirectoryIsReportedAsItself) {
  for (const int e : {EIO, ENOENT}) {
    TempDir dir;
    auto env = std::make_shared<FaultEnv>();
    env->syncDirErrno = e;
    Station s(dir.str(), env);
    s.f.CREATE();
    EXPECT_EQ(s.code(), E_IO) << s.store.ERROR();
    EXPECT_EQ(s.store.ERRORFILE(), dir.str() + "/");
  }
}

TEST(Create, AFullDiskAtEachStepLeavesTheFileMissingAndItIsMadeLater) {
  bool made = false;
  for (long n = 1; n < 100 && !made; ++n) {
    SCOPED_TRACE("the disk fills at change " + std::to_string(n));
    TempDir dir;
    {
      auto env = std::make_shared<FaultEnv>();
      env->failAt = n;
      env->failOnward = true;
      env->failErrno = ENOSPC;
      Station s(dir.str(), env);
      s.f.CREATE();
      made = s.code() == 0;
      if (!made) {
        EXPECT_EQ(s.code(), E_DISK_FULL);
      }
    }
    if (made) break;
    Station s(dir.str());
    s.f.SHARE();
    const bool whole = s.code() == 0;
    if (!whole) {
      EXPECT_EQ(s.code(), E_FILE_NOT_FOUND) << s.store.ERROR();
    }
    for (const auto& e : fs::directory_iterator(dir.path))
      EXPECT_NE(e.path().extension(), ".NEW") << e.path();
    if (!whole) {
      s.f.CREATE();
      ASSERT_EQ(s.code(), 0) << s.store.ERROR();
    }
    s.add("A", "room again");
    s.f.CLOSE();
    Station t(dir.str());
    t.f.SHARE();
    ASSERT_EQ(t.code(), 0) << t.store.ERROR();
    EXPECT_EQ(t.f.RECORDS(), 1);
    EXPECT_TRUE(verify(t.f).ok);
  }
  EXPECT_TRUE(made) << "the creation never got through";
}

// A link or anything but a regular file planted under a file's name is refused, named, and
// never written through; a catalogue directory that is itself a link is fine.
TEST(Create, PlantedLinksAndOtherFilesAreRefusedNotFollowed) {
  TempDir base;
  const fs::path dir = base.path / "cat", victim = base.path / "notes.txt";
  fs::create_directory(dir);
  {
    Station s(dir.string());
    s.store.setDurable(false);
    s.f.CREATE();
    s.add("A", "first");
  }
  const std::string notes = "my own notes\n";
  for (const char* name : {"ITEM.DAT", "ITEM.MEM", "ITEM.K02", "ITEM.JNL"}) {
    for (const char* kind : {"link", "dangling link", "fifo"}) {
      SCOPED_TRACE(std::string(name) + " as a " + kind);
      const fs::path p = dir / name, keep = base.path / "kept";
      fs::rename(p, keep);
      { std::ofstream(victim) << notes; }
      if (std::string(kind) == "fifo") {
        ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
      } else {
        fs::create_symlink(std::string(kind) == "link" ? victim : base.path / "nowhere", p);
      }
      Station s(dir.string());
      s.f.SHARE();
      EXPECT_EQ(s.code(), E_NOT_REGULAR);
      EXPECT_EQ(s.store.ERRORFILE(), name);
      s.f.CREATE();  // nor is a file made through it
      EXPECT_NE(s.code(), 0);
      s.f.CLOSE();
      std::ifstream in(victim);
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), notes);
      EXPECT_FALSE(fs::exists(base.path / "nowhere"));
      fs::remove(p);
      fs::rename(keep, p);
    }
  }
  // BUILD's new tree and sorted runs are made afresh, not written through a link found there.
  for (const char* name : {"ITEM.K02.NEW", "ITEM.K02.SRT"}) fs::create_symlink(victim, dir / name);
  {
    Limits limits;
    limits.buildRunBytes = 64;  // sorted runs spilled to ITEM.Knn.SRT
    Station s(dir.string(), nullptr, itemDecl(), limits);
    s.f.OPEN();
    s.f.BUILD();
    EXPECT_EQ(s.code(), 0) << s.store.ERROR();
  }
  {
    std::ifstream in(victim);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), notes);
  }
  fs::create_directory_symlink(dir, base.path / "linked");
  Station s((base.path / "linked").string());
  s.f.SHARE();
  ASSERT_EQ(s.code(), 0) << s.store.ERROR();
  EXPECT_EQ(s.f.RECORDS(), 1);
}

// A file of the catalogue that has another name (a hard link to a file outside) is refused and
// named: writing it would change the other name's file too. Read alone, it is no danger.
TEST(Create, FilesWithAnotherHardLinkAreRefusedNotWritten) {
  TempDir base;
  const fs::path dir = base.path / "cat";
  fs::create_directory(dir);
  {
    Station s(dir.string());
    s.store.setDurable(false);
    s.f.CREATE();
    s.add("A", "first");
  }
  auto bytes = [](const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  for (const char* name : {"ITEM.DAT", "ITEM.MEM", "ITEM.K02", "ITEM.JNL"}) {
    SCOPED_TRACE(name);
    const fs::path p = dir / name, outside = base.path / "outside";
    fs::create_hard_link(p, outside);
    const std::string before = bytes(outside);
    {
      Station s(dir.string());
      s.f.SHARE();
      EXPECT_EQ(s.code(), E_LINKED);
      EXPECT_EQ(s.store.ERRORFILE(), name);
      EXPECT_EQ(s.store.ERROR(), "FILE HAS OTHER HARD LINKS");
      s.f.OPEN();
      EXPECT_EQ(s.code(), E_LINKED);
    }
    EXPECT_EQ(bytes(outside), before);
    fs::remove(outside);
    Station s(dir.string());
    s.f.SHARE();
    ASSERT_EQ(s.code(), 0) << s.store.ERROR();
    EXPECT_EQ(s.f.RECORDS(), 1);
  }
}

TEST(Snapshot, AFullDiskOrAFailedWriteIsReportedNotCalledABackup) {
  TempDir dir;
  {
    Station s(dir.str());
    s.store.setDurable(false);
    s.f.CREATE();
    for (int i = 0; i < 300; ++i) s.add("C" + std::to_string(i), "a");
  }
  struct Case {
    bool diskFull;
    long failAt;  // the n-th change of a file from the start of the copy fails
    int code;
  } cases[] = {{true, -1, E_DISK_FULL},
               {false, 1, E_IO},
               {false, 3, E_IO},
               {false, 7, E_IO},  // a sync: one write for each of the five small files came first
               {false, -1, 0}};
  for (const auto& c : cases) {
    TempDir copy;
    auto env = std::make_shared<FaultEnv>();
    Station s(dir.str(), env);
    s.f.SHARE();
    ASSERT_EQ(s.code(), 0);
    env->diskFull = c.diskFull;
    if (c.failAt > 0) {
      env->failAt = env->mutations + c.failAt;
      env->failErrno = EIO;
    }
    EXPECT_EQ(snapshot(s.f, copy.str()), c.code) << c.diskFull << " " << c.failAt;
    s.f.CLOSE();
    if (c.code == 0) {
      Station back(copy.str());
      back.f.SHARE();
      ASSERT_EQ(back.code(), 0);
      EXPECT_TRUE(verify(back.f).ok);
      EXPECT_EQ(back.f.RECORDS(), 300);
    }
  }
}

}  // namespace
}  // namespace melvora::store::testing

namespace melvora::store::testing {
namespace {

TEST(Verify, NamesKeyEntriesThatDisagreeWithTheRecords) {
  // Key files put back from before an update disagree with the records in known ways; the
  // entries are checked in small blocks here, so that the damage lies in a later one.
  Limits limits;
  limits.verifyBlockEntries = 16;
  struct Case {
    const char* name;
    void (*update)(Station&);
    std::string problem;
  } cases[] = {
      {"a changed artist",
       [](Station& s) {
         s.f.GET(std::int64_t{90});
         s.f.setText(ARTIST, "someone else");
         s.f.PUT();
       },
       "ITEM.K02: entry does not match record 90"},
      {"a deleted record",
       [](Station& s) {
         s.f.GET(std::int64_t{70});
         s.f.DELETE();
       },
       "ITEM.K01: entry for missing record 70"},
      {"an added record", [](Station& s) { s.add("NEW", "new"); },
       "ITEM.K01: 100 entries for 101 records"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    Station s(dir.str(), nullptr, itemDecl(), limits);
    s.store.setDurable(false);
    s.f.CREATE();
    for (int i = 1; i <= 100; ++i) s.add("C" + std::to_string(i), "artist " + std::to_string(i));
    s.f.CLOSE();
    for (const char* k : {"ITEM.K01", "ITEM.K02", "ITEM.K03"})
      fs::copy_file(dir.path / k, dir.path / (std::string(k) + ".old"));
    s.f.SHARE();
    EXPECT_TRUE(verify(s.f).ok) << c.name;
    c.update(s);
    ASSERT_EQ(s.code(), 0) << c.name;
    EXPECT_TRUE(verify(s.f).ok) << c.name;
    s.f.CLOSE();
    for (const char* k : {"ITEM.K01", "ITEM.K02", "ITEM.K03"})
      fs::rename(dir.path / (std::string(k) + ".old"), dir.path / k);
    s.f.SHARE();
    ASSERT_EQ(s.code(), 0) << c.name;
    auto rep = verify(s.f);
    EXPECT_FALSE(rep.ok) << c.name;
    EXPECT_NE(std::find(rep.problems.begin(), rep.problems.end(), c.problem), rep.problems.end())
        << c.name << ": " << (rep.problems.empty() ? "none" : rep.problems[0]);
  }
}

}  // namespace
}  // namespace melvora::store::testing
