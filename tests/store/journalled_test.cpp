// Pages committed since the last checkpoint live in the journal, not in their files: every
// station reads them from there (its own commits and others'), whole-file reads and copies see
// them, and a checkpoint that cannot write them in place loses none of them.
#include <gtest/gtest.h>

#include <set>

#include "fixture.h"
#include "store/common.h"
#include "store/maintenance.h"
#include "support/counting_env.h"
#include "support/fault_env.h"

namespace melvora::store::testing {
namespace {

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::string artistOf(Station& s, const std::string& code) {
  s.f.CLEAR();
  s.f.setText(CODE, code);
  s.f.GET(s.f.key("CODE_KEY"));
  if (s.code()) return "error " + std::to_string(s.code());
  std::string a = s.f.text(ARTIST);
  while (!a.empty() && a.back() == ' ') a.pop_back();
  return a;
}

void put(Station& s, const std::string& code, const std::string& artist) {
  s.f.CLEAR();
  s.f.setText(CODE, code);
  s.f.GET(s.f.key("CODE_KEY"));
  s.f.setText(ARTIST, artist);
  s.f.PUT();
  ASSERT_EQ(s.code(), 0) << s.store.ERROR() << " putting " << code;
}

std::set<std::string> codesByScan(Station& s) {
  std::set<std::string> out;
  EXPECT_EQ(scan(s.f, [&](std::int64_t) {
              out.insert(s.codeText());
              return true;
            }),
            0);
  return out;
}

// A station's limit of journalled pages for a while, put back after it.
struct JournalledLimit {
  Store& store;
  Limits was = store.limits();
  JournalledLimit(Store& s, std::size_t n) : store(s) {
    Limits l = was;
    l.journalledPages = n;
    store.setLimits(l);
  }
  ~JournalledLimit() { store.setLimits(was); }
};

class JournalledTest : public TwoRecords {
 protected:
  fs::path dat() const { return dir.path / "ITEM.DAT"; }
};

TEST_F(JournalledTest, StationsReadCommittedPagesFromTheJournalAcrossCheckpoints) {
  const std::string atRest = slurp(dat());
  auto counting = std::make_shared<melvora::testing::CountingEnv>();
  Station a(dir.str()), b(dir.str(), counting);
  a.f.SHARE();
  b.f.SHARE();
  ASSERT_EQ(a.code() | b.code(), 0);
  // b has every page of A cached that a's change of it touches.
  b.f.SET(b.f.key("ARTIST_KEY"));
  b.f.NEXT();
  ASSERT_EQ(artistOf(b, "A"), "first");
  ASSERT_EQ(b.f.memo().substr(0, 9), "memo of A");
  ASSERT_EQ(b.f.RECORDS(), 2);  // and the header, where every update names its record
  const long quiet = counting->counts().read;
  ASSERT_EQ(artistOf(b, "A"), "first");
  const long cachedRead = counting->counts().read - quiet;

  put(a, "A", "changed by a");
  const long before = counting->counts().read;
  EXPECT_EQ(artistOf(b, "A"), "changed by a") << "a change of a page b had cached";
  EXPECT_EQ(counting->counts().read - before, cachedRead + 1)
      << "one read of the journal's new frames, no page read again";
  for (int i = 0; i < 300; ++i) a.add("N" + std::to_string(i), "artist " + std::to_string(i % 7));
  EXPECT_EQ(slurp(dat()), atRest) << "commits write nothing in place";

  // Every kind of read of b sees what is only in the journal.
  EXPECT_EQ(b.f.RECORDS(), 302);
  EXPECT_EQ(artistOf(b, "N299"), "artist 5");
  EXPECT_EQ(b.f.memo().substr(0, 12), "memo of N299");
  {
    ReadScope scope(b.store, 20, false);
    b.f.SET(b.f.key("ARTIST_KEY"));
    int n = 0;
    for (b.f.NEXT(); b.code() == 0; b.f.NEXT()) ++n;
    EXPECT_EQ(n, 302);
  }
  EXPECT_EQ(codesByScan(b).size(), 302u);
  const auto rep = verify(b.f);
  EXPECT_TRUE(rep.ok) << (rep.problems.empty() ? "" : rep.problems[0]);
  TempDir copy;
  ASSERT_EQ(snapshot(b.f, copy.str()), 0);
  {
    Station c(copy.str());
    c.f.SHARE();
    ASSERT_EQ(c.code(), 0) << c.store.ERROR();
    EXPECT_EQ(c.f.RECORDS(), 302);
    EXPECT_EQ(artistOf(c, "N299"), "artist 5");
    EXPECT_TRUE(verify(c.f).ok);
  }

  // b's commits reach a the same way.
  put(b, "N5", "changed by b");
  EXPECT_EQ(artistOf(a, "N5"), "changed by b");

  // A checkpoint by a writes the pages in place and starts a new generation; b reads on in it
  // and in the next.
  {
    JournalledLimit small(a.store, 4);
    a.add("C1", "after the checkpoint");
  }
  EXPECT_NE(slurp(dat()), atRest) << "the checkpoint wrote the pages in place";
  EXPECT_EQ(artistOf(b, "C1"), "after the checkpoint");
  EXPECT_EQ(artistOf(b, "N5"), "changed by b");
  put(a, "N6", "new generation");
  {
    ReadScope scope(b.store, 2);
    EXPECT_EQ(artistOf(b, "N6"), "new generation");
    EXPECT_EQ(artistOf(b, "A"), "changed by a");
    EXPECT_EQ(b.f.RECORDS(), 303);
  }

  // A station that opens now builds its journalled pages before it judges any header.
  put(a, "B", "before c opened");
  for (int i = 0; i < 40; ++i) a.add("D" + std::to_string(i), "grown");
  Station c(dir.str());
  c.f.SHARE();
  ASSERT_EQ(c.code(), 0) << c.store.ERROR();
  EXPECT_EQ(c.f.RECORDS(), 343);
  EXPECT_EQ(artistOf(c, "B"), "before c opened");
  EXPECT_TRUE(verify(c.f).ok);
  a.f.CLOSE();
  b.f.CLOSE();
  c.f.CLOSE();
  Station d(dir.str());
  d.f.SHARE();
  EXPECT_EQ(d.f.RECORDS(), 343);
  EXPECT_EQ(artistOf(d, "D39"), "grown");
  EXPECT_TRUE(verify(d.f).ok);
}

// With the disk full, a checkpoint cannot put new pages past the files' ends: the commits it
// follows stay committed in the journal, readers go on, later commits fail with DISK FULL
// until there is room, and then the next checkpoint writes everything in place.
TEST_F(JournalledTest, AFullDiskAtACheckpointLosesNothing) {
  std::set<std::string> added = {"A", "B"};
  {
    auto env = std::make_shared<FaultEnv>();
    Station w(dir.str(), env), r(dir.str());
    w.f.SHARE();
    r.f.SHARE();
    ASSERT_EQ(w.code() | r.code(), 0);
    // The journal grows to its size for this run first: a commit then needs no new room.
    for (int i = 0; i < 200; ++i) {
      w.add("J" + std::to_string(i), "room");
      added.insert("J" + std::to_string(i));
    }
    JournalledLimit small(w.store, 2);
    w.add("K", "checkpointed");
    added.insert("K");
    env->diskFull = true;
    int refused = 0;
    for (int i = 0; i < 400 && refused < 3; ++i) {
      const std::string code = "F" + std::to_string(i);
      w.f.CLEAR();
      w.f.setText(CODE, code);
      w.f.setText(ARTIST, "full");
      w.f.GET(0);
      w.f.ADD();
      if (w.code() == 0) {
        added.insert(code);
      } else {
        EXPECT_EQ(w.code(), E_DISK_FULL) << w.store.ERROR();
        ++refused;
      }
      // Readers are never stopped by the full disk.
      EXPECT_EQ(r.f.RECORDS(), std::int64_t(added.size()));
    }
    ASSERT_EQ(refused, 3) << "the data file should have had to grow";
    EXPECT_EQ(codesByScan(r), added);
    env->diskFull = false;
    w.add("G", "room again");
    added.insert("G");
    // That commit's checkpoint got through: the journal starts again at its frame base.
    const std::string jnl = slurp(dir.path / "ITEM.JNL");
    ondisk::JournalHeader h;
    ASSERT_TRUE(ondisk::JournalHeader::decode(reinterpret_cast<const std::uint8_t*>(jnl.data()),
                                           ondisk::kJournalHeaderBytes, h));
    EXPECT_EQ(h.dirty, 0u);
    EXPECT_LT(h.tail, std::uint64_t(layout::kFrameBase + 32768));
  }
  Station s(dir.str());
  s.f.SHARE();
  ASSERT_EQ(s.code(), 0) << s.store.ERROR();
  EXPECT_EQ(codesByScan(s), added);
  const auto rep = verify(s.f);
  EXPECT_TRUE(rep.ok) << (rep.problems.empty() ? "" : rep.problems[0]);
}

// Reads never need free space. Updates wait in the journal because the disk is full: the last
// station's checkpoint could not put them in place, or one was cut short with its mark left.
// The next station cannot replay them either; it reads through the journal instead (every
// read, writing nothing), an update fails with DISK FULL once the journal has no room, a
// station beside it reads the same, and with room again everything is put in place.
TEST_F(JournalledTest, AStationThatCannotReplayForLackOfSpaceReadsThroughTheJournal) {
  const TempDir atRest;
  for (const auto& e : fs::directory_iterator(dir.path))
    fs::copy_file(e.path(), atRest.path / e.path().filename());
  for (const bool marked : {false, true}) {
    SCOPED_TRACE(marked ? "a checkpoint cut short left its mark" : "the checkpoint failed");
    for (const auto& e : fs::directory_iterator(atRest.path))
      fs::copy_file(e.path(), dir.path / e.path().filename(), fs::copy_options::overwrite_existing);
    std::set<std::string> added = {"A", "B"};
    {
      auto env = std::make_shared<FaultEnv>();
      Station w(dir.str(), env);
      w.f.SHARE();
      for (int i = 0; i < 300; ++i) {
        w.add("N" + std::to_string(i), "artist " + std::to_string(i % 7));
        added.insert("N" + std::to_string(i));
      }
      env->diskFull = true;
    }
    if (marked) {
      std::string jnl = slurp(dir.path / "ITEM.JNL");
      auto* b = reinterpret_cast<std::uint8_t*>(jnl.data());
      ondisk::JournalHeader h;
      ASSERT_TRUE(ondisk::JournalHeader::decode(b, ondisk::kJournalHeaderBytes, h));
      h.dirty = 1;
      h.encode(b);
      std::ofstream(dir.path / "ITEM.JNL", std::ios::binary | std::ios::trunc) << jnl;
    }
    auto env = std::make_shared<FaultEnv>();
    env->diskFull = true;
    Station r(dir.str(), env);
    r.f.SHARE();
    ASSERT_EQ(r.code(), 0) << r.store.ERROR();
    const JournalBacklog b = journalBacklog(r.f);
    EXPECT_TRUE(b.noRoom);
    EXPECT_GT(b.pages, 0u);
    EXPECT_GT(b.growBytes, 0u) << "the pages past the files' ends are what needs room";
    const long writes = env->mutations;
    EXPECT_EQ(r.f.RECORDS(), 302);
    EXPECT_EQ(artistOf(r, "N299"), "artist 5");
    EXPECT_EQ(r.f.memo().substr(0, 12), "memo of N299");
    EXPECT_EQ(codesByScan(r), added);
    EXPECT_TRUE(verify(r.f).ok);
    EXPECT_EQ(env->mutations, writes) << "a read wrote";
    // Updates go on while the journal has room, and fail with DISK FULL once it has none.
    int refused = 0;
    for (int i = 0; i < 2000 && !refused; ++i) {
      const std::string code = "F" + std::to_string(i);
      r.f.CLEAR();
      r.f.setText(CODE, code);
      r.f.GET(0);
      r.f.ADD();
      if (r.code() == 0)
        added.insert(code);
      else
        refused = r.code();
    }
    EXPECT_EQ(refused, E_DISK_FULL) << r.store.ERROR();
    EXPECT_EQ(marked, added.size() == 302) << "a marked journal takes no update";
    Station beside(dir.str(), env);
    beside.f.SHARE();
    ASSERT_EQ(beside.code(), 0) << beside.store.ERROR();
    EXPECT_EQ(codesByScan(beside), added);
    EXPECT_EQ(codesByScan(r), added);
    env->diskFull = false;
    r.add("G", "room again");
    added.insert("G");
    EXPECT_EQ(codesByScan(beside), added);
    r.f.CLOSE();
    beside.f.CLOSE();
    Station s(dir.str());
    s.f.SHARE();
    ASSERT_EQ(s.code(), 0) << s.store.ERROR();
    EXPECT_EQ(codesByScan(s), added);
    EXPECT_TRUE(verify(s.f).ok);
  }
}

}  // namespace
}  // namespace melvora::store::testing

namespace melvora::store::testing {
namespace {

// On a share each write is a round trip: a commit that grows the journal writes the zeros with
// its frames, so it writes no more than one that does not (frames, header, sync); a disk with
// no room for them fails the update and leaves the file as it was.
TEST_F(JournalledTest, OnAShareAGrowingJournalWritesItsZerosWithTheFrames) {
  struct Share : FaultEnv {
    bool remote(int) override { return true; }
  };
  auto env = std::make_shared<Share>();
  const fs::path jnl = dir.path / "ITEM.JNL";
  std::string lastB;
  {
    Station s(dir.str(), env);
    s.f.SHARE();
    ASSERT_EQ(s.code(), 0);
    int grew = 0;
    for (int i = 0; i < 40; ++i) {
      const auto size = fs::file_size(jnl);
      const long before = env->mutations;
      put(s, "A", "artist " + std::to_string(i));
      EXPECT_EQ(env->mutations - before, 3) << "update " << i;
      grew += fs::file_size(jnl) > size;
    }
    EXPECT_GE(grew, 2);
    // The next growth meets a full disk: refused whole, the update fails and nothing is lost.
    env->diskFull = true;
    int refused = 0;
    for (int i = 0; i < 200 && !refused; ++i) {
      s.f.CLEAR();
      s.f.setText(CODE, "B");
      s.f.GET(s.f.key("CODE_KEY"));
      s.f.setText(ARTIST, "full " + std::to_string(i));
      s.f.PUT();
      if (s.code() == E_DISK_FULL)
        refused = i + 1;
      else
        ASSERT_EQ(s.code(), 0) << s.store.ERROR();
    }
    ASSERT_GT(refused, 0) << "the journal never had to grow";
    env->diskFull = false;
    lastB = refused > 1 ? "full " + std::to_string(refused - 2) : "second";
    EXPECT_EQ(artistOf(s, "B"), lastB);
  }
  Station again(dir.str());
  again.f.SHARE();
  EXPECT_EQ(artistOf(again, "A"), "artist 39");
  EXPECT_EQ(artistOf(again, "B"), lastB);
}

}  // namespace
}  // namespace melvora::store::testing
