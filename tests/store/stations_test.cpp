// Several stations (forked processes) on one directory: exclusive and shared opening, holds
// and their waits, the stale limit, and readers seeing what writers finished.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "fixture.h"
#include "store/impl.h"
#include "store/maintenance.h"
#include "support/counting_env.h"

namespace melvora::store::testing {
namespace {

using StoreStationsTest = TwoRecords;

TEST_F(StoreStationsTest, OpenIsExclusiveShareIsNot) {
  Child c([&](Child& me) {
    Station s(dir.str());
    s.f.SHARE();
    if (s.code()) return 1;
    me.ready();
    me.awaitGo();
    s.f.CLOSE();
    me.ready();
    me.awaitGo();
    return 0;
  });
  ASSERT_TRUE(c.reached());
  Station me(dir.str());
  me.f.OPEN();
  // Refused by the other station's lock, not by a permission: the code callers test, the
  // cause in the text.
  EXPECT_EQ(me.code(), E_ACCESS_DENIED);
  EXPECT_EQ(me.store.ERROR(), "IN USE BY ANOTHER STATION");
  me.f.SHARE();
  EXPECT_EQ(me.code(), 0);
  me.f.CLOSE();
  c.go();
  ASSERT_TRUE(c.reached());
  me.f.OPEN();
  EXPECT_EQ(me.code(), 0);
  // While this station has it exclusively, nobody else may share it. (Sharing waits a
  // moment for a creation to end: two seconds on its clock.)
  auto clock = std::make_shared<ManualClock>();
  Station third(dir.str(), clock);
  third.f.SHARE();
  EXPECT_EQ(third.code(), E_ACCESS_DENIED);
  EXPECT_EQ(third.store.ERROR(), "IN USE BY ANOTHER STATION");
  EXPECT_GE(clock->ms, 2000);
  c.go();
  EXPECT_EQ(c.wait(), 0);
}

// The journal's frames are given back when the last station closes the file, not before:
// a small disk would otherwise keep megabytes of checkpointed frames for each file.
TEST_F(StoreStationsTest, LastCloseGivesTheJournalsSpaceBack) {
  const fs::path jnl = dir.path / "ITEM.JNL";
  Station a(dir.str()), b(dir.str());
  a.store.setDurable(false);
  a.f.SHARE();
  b.f.SHARE();
  ASSERT_EQ(a.code() | b.code(), 0);
  for (int i = 0; i < 1000; ++i) a.add("C" + std::to_string(i), "artist");
  const auto grown = fs::file_size(jnl);
  ASSERT_GT(grown, 1u << 20);
  a.f.CLOSE();
  EXPECT_EQ(fs::file_size(jnl), grown) << "another station still has the file open";
  b.f.CLOSE();
  EXPECT_EQ(fs::file_size(jnl), 65536u);
  b.f.SHARE();
  ASSERT_EQ(b.code(), 0);
  EXPECT_EQ(b.f.RECORDS(), 1002);
}

TEST_F(StoreStationsTest, HoldsWaitsAndRelease) {
  Child c([&](Child& me) {
    Station s(dir.str());
    s.f.SHARE();
    s.f.HOLD(1);
    s.f.GET(1);
    if (s.code()) return 1;
    me.ready();
    me.awaitGo();
    s.f.RELEASE();
    me.ready();
    me.awaitGo();
    return 0;
  });
  ASSERT_TRUE(c.reached());
  Station me(dir.str());
  me.f.SHARE();
  me.f.GET(2);
  me.f.HOLD(0.1);  // counts as 0: one more try, then 43
  me.f.GET(1);
  EXPECT_EQ(me.code(), E_ALREADY_HELD);
  EXPECT_EQ(me.store.ERROR(), "RECORD IS ALREADY HELD");
  EXPECT_EQ(me.codeText(), "B") << "buffer unchanged";
  EXPECT_EQ(me.f.POINTER(), 2);
  // Without a hold the record reads, but changing or deleting it is refused while held.
  me.f.GET(1);
  ASSERT_EQ(me.code(), 0);
  me.f.setText(ARTIST, "changed");
  me.f.PUT();
  EXPECT_EQ(me.code(), E_NOT_AVAILABLE);
  me.f.DELETE();
  EXPECT_EQ(me.code(), E_NOT_AVAILABLE);
  c.go();
  ASSERT_TRUE(c.reached());
  me.f.HOLD();
  me.f.GET(1);
  EXPECT_EQ(me.code(), 0);
  me.f.setText(ARTIST, "changed");
  me.f.PUT();
  EXPECT_EQ(me.code(), 0);
  c.go();
  EXPECT_EQ(c.wait(), 0);
}

TEST_F(StoreStationsTest, HoldWaitsForRelease) {
  Child c([&](Child& me) {
    Station s(dir.str());
    s.f.SHARE();
    s.f.HOLD(1);
    s.f.GET(1);
    if (s.code()) return 1;
    me.ready();
    me.awaitGo();
    ::usleep(300000);
    s.f.RELEASE();
    me.awaitGo();
    return 0;
  });
  ASSERT_TRUE(c.reached());
  Station me(dir.str());
  me.f.SHARE();
  c.go();        // it releases a little later
  me.f.HOLD(5);  // waits for it
  me.f.GET(1);
  EXPECT_EQ(me.code(), 0);
  c.go();
  EXPECT_EQ(c.wait(), 0);
}

TEST_F(StoreStationsTest, DeadStationsHoldIsGoneStaleHoldIsRemoved) {
  {
    Child dead([&](Child& me) {
      Station s(dir.str());
      s.f.SHARE();
      s.f.HOLD(1);
      s.f.GET(1);
      me.ready();
      ::pause();
      return 0;
    });
    ASSERT_TRUE(dead.reached());
    dead.kill();
  }
  auto clock = std::make_shared<ManualClock>();
  Station me(dir.str(), clock);
  me.f.SHARE();
  me.f.HOLD(0);
  me.f.GET(1);
  EXPECT_EQ(me.code(), 0) << "a dead station's hold counts as gone";
  EXPECT_LT(clock->ms, 50) << "and is not waited for";
  me.f.RELEASE();

  Child live([&](Child& me) {
    Station s(dir.str());
    s.f.SHARE();
    s.f.HOLD(1);
    s.f.GET(2);
    me.ready();
    ::pause();  // alive, never releases
    return 0;
  });
  ASSERT_TRUE(live.reached());
  me.f.HOLD(0);
  me.f.GET(2);
  EXPECT_EQ(me.code(), E_ALREADY_HELD);
  me.store.SET_STALE_LIMIT(1);
  const std::int64_t before = clock->ms;
  me.f.HOLD();  // waits longer than the limit, then takes the hold
  me.f.GET(2);
  EXPECT_EQ(me.code(), 0);
  EXPECT_GT(clock->ms - before, 1000);
  EXPECT_LT(clock->ms - before, 1200) << "took the stale hold soon after the limit";
  me.f.setText(ARTIST, "taken over");
  me.f.PUT();
  EXPECT_EQ(me.code(), 0);

  // A successful PUT ended the hold; CLOSE ends one too. (A second store in this process is a
  // station of its own.)
  Station other(dir.str());
  other.f.SHARE();
  other.f.HOLD(0);
  other.f.GET(2);
  EXPECT_EQ(other.code(), 0);
  me.f.HOLD(0);
  me.f.GET(2);
  EXPECT_EQ(me.code(), E_ALREADY_HELD);
  other.f.CLOSE();
  me.f.HOLD(0);
  me.f.GET(2);
  EXPECT_EQ(me.code(), 0);
}

// A live station stopped inside an update keeps the update byte; with a stale limit the others
// give up after it (their clock says so) instead of waiting for ever, and go on once it is gone.
TEST_F(StoreStationsTest, StaleLimitBoundsTheWaitForAStoppedWriter) {
  auto clock = std::make_shared<ManualClock>();
  Station me(dir.str(), clock);
  me.f.SHARE();
  ASSERT_EQ(me.code(), 0);
  Child stopped([&](Child& me) {
    auto env = defaultEnv();
    const int fd = env->open(dir.str() + "/ITEM.DAT", O_RDWR, 0);
    if (fd < 0 || env->lock(fd, layout::kUpdateLock, 1, F_WRLCK, true) != 0) return 1;
    me.ready();
    ::pause();
    return 0;
  });
  ASSERT_TRUE(stopped.reached());
  me.store.SET_STALE_LIMIT(1);
  me.f.GET(1);
  EXPECT_EQ(me.code(), E_NOT_AVAILABLE);
  EXPECT_GT(clock->ms, 1000);
  EXPECT_LT(clock->ms, 1100);
  stopped.kill();
  me.f.GET(1);
  EXPECT_EQ(me.code(), 0);
  EXPECT_EQ(me.codeText(), "A");
}

TEST_F(StoreStationsTest, ReaderSeesWriterUpdates) {
  Station me(dir.str());
  me.f.SHARE();
  me.f.SET(me.f.key("CODE_KEY"));
  me.f.NEXT();
  ASSERT_EQ(me.codeText(), "A");
  EXPECT_EQ(me.f.RECORDS(), 2);  // pages now cached
  Child w([&](Child& me) {
    Station s(dir.str());
    s.f.SHARE();
    for (int i = 0; i < 300; ++i) {
      s.f.CLEAR();
      s.f.setText(CODE, "N" + std::to_string(1000 + i));
      s.f.GET(0);
      s.f.ADD();
      if (s.code()) return 1;
    }
    s.f.CLEAR();
    s.f.setText(CODE, "B");
    s.f.GET(s.f.key("CODE_KEY"));
    s.f.setText(ARTIST, "changed elsewhere");
    s.f.PUT();
    if (s.code()) return 2;
    me.ready();
    me.awaitGo();
    return 0;
  });
  ASSERT_TRUE(w.reached());
  EXPECT_EQ(me.f.RECORDS(), 302);
  me.f.NEXT();
  EXPECT_EQ(me.codeText(), "B");
  EXPECT_EQ(me.f.text(ARTIST).substr(0, 17), "changed elsewhere");
  me.f.NEXT();
  EXPECT_EQ(me.codeText(), "N1000");
  me.f.CLEAR();
  me.f.setText(CODE, "N1299");
  me.f.GET(me.f.key("CODE_KEY"));
  EXPECT_EQ(me.code(), 0);
  w.go();
  EXPECT_EQ(w.wait(), 0);
}

// A reader walks a key in actions of 20 reads (one ReadScope each) while another station
// rewrites every record pass after pass. Each record is seen whole (fields and memo of one
// version), and an action sees every pass the writer had finished before it began.
TEST_F(StoreStationsTest, ScopedWalkWhileAnotherStationCommits) {
  constexpr int kRecords = 120, kPasses = 12;
  auto fill = [](Station& s, int version) {
    s.f.setText(ARTIST, "v" + std::to_string(version));
    s.f.setNumber(NUM, version);
    s.f.setMemo("v" + std::to_string(version) + " " + s.codeText());
  };
  {
    Station s(dir.str());
    s.store.setDurable(false);
    s.f.SHARE();
    for (int i = 0; i < kRecords; ++i) {
      s.f.CLEAR();
      s.f.setText(CODE, "R" + std::to_string(100 + i));
      fill(s, 0);
      s.f.GET(0);
      s.f.ADD();
      ASSERT_EQ(s.code(), 0) << s.store.ERROR();
    }
  }
  Child w([&](Child& me) {
    Station s(dir.str());
    s.store.setDurable(false);
    s.f.SHARE();
    for (int v = 1; v <= kPasses; ++v) {
      s.f.SET();
      for (;;) {
        s.f.NEXT();
        if (s.code() == E_NOT_AVAILABLE) break;
        if (s.code()) return 1;
        if (s.codeText()[0] != 'R') continue;
        fill(s, v);
        s.f.PUT();
        if (s.code()) return 2;
      }
      me.ready();  // pass v is finished
    }
    return 0;
  });
  ASSERT_EQ(::fcntl(w.toldFd(), F_SETFL, O_NONBLOCK), 0);
  Station me(dir.str());
  me.f.SHARE();
  int finished = 0, actions = 0, bad = 0;
  for (bool writing = true; writing || finished < kPasses;) {
    for (char c; ::read(w.toldFd(), &c, 1) == 1;) ++finished;
    writing = finished < kPasses;
    const int before = finished;  // passes finished before this action began
    ReadScope action(me.store, 20, actions % 2 == 0);
    ++actions;
    me.f.SET(me.f.key("CODE_KEY"));
    for (int i = 0; i < kRecords / 6; ++i) {
      me.f.NEXT();
      ASSERT_EQ(me.code(), 0) << me.store.ERROR();
      if (me.codeText()[0] != 'R') continue;  // the fixture's own records
      const auto v = me.f.number(NUM);
      const std::string want = "v" + std::to_string(v);
      bad += me.f.text(ARTIST).substr(0, want.size() + 1) != want + " ";
      bad += me.f.memo().substr(0, want.size() + 1) != want + " ";
      bad += v < before;
    }
    if (!writing) break;
  }
  EXPECT_EQ(bad, 0) << "of " << actions << " actions";
  EXPECT_GT(actions, 1);
  EXPECT_EQ(w.wait(), 0);
}

TEST_F(StoreStationsTest, ConcurrentWritersKeepEveryUpdate) {
  constexpr int kWriters = 4, kEach = 150;
  std::vector<std::unique_ptr<Child>> kids;
  for (int w = 0; w < kWriters; ++w)
    kids.push_back(std::make_unique<Child>([&, w](Child&) {
      Station s(dir.str());
      s.store.setDurable(false);
      s.f.SHARE();
      if (s.code()) return 1;
      for (int i = 0; i < kEach; ++i) {
        s.f.CLEAR();
        s.f.setText(CODE, "W" + std::to_string(w) + "-" + std::to_string(i));
        s.f.setText(ARTIST, i % 3 ? "shared" : "other");
        s.f.GET(0);
        s.f.ADD();
        if (s.code()) return 2;
        if (i % 5 == 0) {
          s.f.DELETE();
          if (s.code()) return 3;
        }
      }
      return 0;
    }));
  for (auto& k : kids) EXPECT_EQ(k->wait(), 0);
  Station me(dir.str());
  me.f.SHARE();
  EXPECT_EQ(me.f.RECORDS(), 2 + kWriters * (kEach - kEach / 5));
}

}  // namespace
}  // namespace melvora::store::testing

namespace melvora::store::testing {
namespace {

TEST_F(StoreStationsTest, SnapshotWhileAnotherStationWritesIsWhole) {
  Child w([&](Child& me) {
    Station s(dir.str());
    s.store.setDurable(false);
    s.f.SHARE();
    for (int i = 0;; ++i) {
      if (i % 2 == 0) {
        s.f.CLEAR();
        s.f.setText(CODE, "N" + std::to_string(i));
        s.f.setText(ARTIST, "v" + std::to_string(i));
        s.f.GET(0);
        s.f.ADD();
      } else {
        s.f.GET(1 + i % 2);
        s.f.setText(ARTIST, "v" + std::to_string(i));
        s.f.PUT();
      }
      if (s.code()) return 1;
      if (i == 20) me.ready();
    }
  });
  ASSERT_TRUE(w.reached());
  for (int round = 0; round < 5; ++round) {
    TempDir copy;
    {
      Station me(dir.str());
      me.f.SHARE();
      auto live = verify(me.f);
      EXPECT_TRUE(live.ok) << "live " << round << ": "
                           << (live.problems.empty() ? "" : live.problems[0]);
      ASSERT_EQ(snapshot(me.f, copy.str()), 0);
    }
    Station c(copy.str());
    c.f.SHARE();
    ASSERT_EQ(c.code(), 0) << c.store.ERROR();
    auto rep = verify(c.f);
    EXPECT_TRUE(rep.ok) << "round " << round << ": "
                        << (rep.problems.empty() ? "" : rep.problems[0]);
  }
}

}  // namespace
}  // namespace melvora::store::testing

namespace melvora::store::testing {
namespace {

// Stations that create a missing file at the same moment: one makes it, every other one finds
// it made after its turn on the creation lock and opens it as any station does, shared; none
// is refused. Each then adds a record of its own.
TEST(StationsCreating, StartedTogetherOnAMissingFileAllGetIt) {
  constexpr int kStations = 6, kRounds = 8;
  for (int round = 0; round < kRounds; ++round) {
    TempDir dir;
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    std::vector<std::unique_ptr<Child>> kids;
    for (int w = 0; w < kStations; ++w)
      kids.push_back(std::make_unique<Child>([&, w](Child&) {
        ::close(go[1]);
        char c;
        (void)!::read(go[0], &c, 1);  // all start when the pipe closes
        Station s(dir.str());
        s.store.setDurable(false);
        s.f.CREATE();
        if (s.code()) return 10 + s.code() % 100;
        s.f.CLOSE();
        s.f.SHARE();
        if (s.code()) return 120;
        s.f.CLEAR();
        s.f.setText(CODE, "S" + std::to_string(w));
        s.f.GET(0);
        s.f.ADD();
        return s.code() ? 121 : 0;
      }));
    ::close(go[0]);
    ::close(go[1]);
    for (auto& k : kids) EXPECT_EQ(k->wait(), 0) << "round " << round;
    Station me(dir.str());
    me.f.SHARE();
    ASSERT_EQ(me.code(), 0) << me.store.ERROR();
    EXPECT_EQ(me.f.RECORDS(), kStations);
    EXPECT_TRUE(verify(me.f).ok);
    for (const auto& e : fs::directory_iterator(dir.path)) {
      const std::string n = e.path().filename().string();
      EXPECT_TRUE(n.ends_with(".DAT") || n.ends_with(".MEM") || n.ends_with(".JNL") ||
                  n.find(".K0") != std::string::npos)
          << n << " left behind";
    }
  }
}

}  // namespace
}  // namespace melvora::store::testing

namespace melvora::store::testing {
namespace {

using melvora::testing::CountingEnv;

// In an UpdateScope the held read takes the update byte (with the hold table's, in one lock)
// and keeps it for the update after it: that update takes no lock and reads no header of its
// own. Readers elsewhere wait meanwhile; RELEASE, any other operation and the scope's end let
// it go. Outside a scope a PUT still finds a hold another station took over from it (stale).
TEST_F(StoreStationsTest, AHeldReadInAnUpdateScopeKeepsTheByteForItsUpdate) {
  auto env = std::make_shared<CountingEnv>();
  Station me(dir.str(), env);
  me.f.SHARE();
  Station other(dir.str());
  other.f.SHARE();
  other.store.SET_STALE_LIMIT(0.05);  // a byte kept elsewhere: 33 soon, never a hang
  auto otherReads = [&] {
    other.f.GET(2);
    return other.code();
  };
  {
    UpdateScope saving(me.store);
    const auto before = env->counts();
    me.f.HOLD(0);
    me.f.GET(1);
    ASSERT_EQ(me.code(), 0);
    EXPECT_EQ(otherReads(), E_NOT_AVAILABLE) << "the byte is kept for the update";
    me.f.setText(ARTIST, "saved");
    me.f.PUT();
    ASSERT_EQ(me.code(), 0);
    const auto used = env->counts() - before;
    EXPECT_EQ(used.lock, 1) << "read and update under one lock";
    EXPECT_EQ(otherReads(), 0) << "the update let it go";

    me.f.HOLD(0);
    me.f.GET(1);
    me.f.RELEASE();
    EXPECT_EQ(otherReads(), 0) << "RELEASE let it go";
    me.f.HOLD(0);
    me.f.GET(1);
    me.f.RECORDS();
    EXPECT_EQ(otherReads(), 0) << "another operation let it go";
    me.f.HOLD(0);
    me.f.GET(1);
  }
  EXPECT_EQ(otherReads(), 0) << "the scope's end let it go";
  me.f.RELEASE();
  other.f.GET(1);
  EXPECT_EQ(other.f.text(ARTIST).substr(0, 5), "saved");

  // Outside a scope the held read shares the byte as before; a station with a stale limit
  // takes the hold over, and the PUT that checks the table with its byte sees it.
  me.f.HOLD(0);
  me.f.GET(2);
  ASSERT_EQ(me.code(), 0);
  EXPECT_EQ(otherReads(), 0);
  other.store.SET_STALE_LIMIT(0.2);
  other.f.HOLD();
  other.f.GET(2);
  ASSERT_EQ(other.code(), 0) << "took the stale hold";
  me.f.setText(ARTIST, "lost");
  me.f.PUT();
  EXPECT_EQ(me.code(), E_NOT_AVAILABLE);
  me.f.GET(2);
  EXPECT_EQ(me.codeText(), "B");
  EXPECT_NE(me.f.text(ARTIST).substr(0, 4), "lost");
}

}  // namespace
}  // namespace melvora::store::testing
