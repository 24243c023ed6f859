// Updates cut short: a process dying at every write or sync inside them, a machine losing what
// was not synced, single I/O errors and a full disk. Afterwards every file verifies, every
// acknowledged update is there, and an update that failed or was cut short is whole or absent.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <random>

#include "fixture.h"
#include "store/common.h"
#include "store/maintenance.h"
#include "support/fault_env.h"

namespace melvora::store::testing {
namespace {

using Model = std::map<std::string, std::string>;  // code -> artist

std::string trim(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

// Everything the file holds, read through the code key, with memos checked against artists.
Model contents(Station& s) {
  Model m;
  s.f.SET(s.f.key("CODE_KEY"));
  for (;;) {
    s.f.NEXT();
    if (s.code()) break;
    std::string artist = trim(s.f.text(ARTIST));
    m[s.codeText()] = artist;
    EXPECT_EQ(trim(s.f.memo()), "memo " + artist) << "memo of " << s.codeText();
  }
  EXPECT_EQ(s.code(), E_NOT_AVAILABLE);
  return m;
}

struct Op {
  char kind;  // 'A' add, 'P' put, 'D' delete
  std::string code, artist;
};

// Applies one random update to the station; returns what it tried.
Op randomOp(Station& s, const Model& m, std::mt19937& rng, int serial) {
  Op op;
  int pick = int(rng() % 10);
  if (m.empty() || pick < 5) {
    op = {'A', "N" + std::to_string(serial), "artist " + std::to_string(rng() % 40)};
    s.f.CLEAR();
    s.f.setText(CODE, op.code);
    s.f.setText(ARTIST, op.artist);
    s.f.setMemo("memo " + op.artist);
    s.f.GET(0);
    s.f.ADD();
    return op;
  }
  auto it = m.begin();
  std::advance(it, rng() % m.size());
  s.f.CLEAR();
  s.f.setText(CODE, it->first);
  s.f.GET(s.f.key("CODE_KEY"));
  if (s.code()) return {'?', it->first, ""};
  if (pick < 8) {
    op = {'P', it->first, "changed " + std::to_string(rng() % 40)};
    s.f.setText(ARTIST, op.artist);
    s.f.setMemo("memo " + op.artist);
    s.f.PUT();
  } else {
    op = {'D', it->first, ""};
    s.f.DELETE();
  }
  return op;
}

void applyOp(Model& m, const Op& op) {
  if (op.kind == 'D')
    m.erase(op.code);
  else if (op.kind == 'A' || op.kind == 'P')
    m[op.code] = op.artist;
}

class CrashTest : public ::testing::Test {
 protected:
  TempDir dir;
  Model base;
  Limits limits;  // of the stations the runs and their checks open
  void SetUp() override {
    Station s(dir.str());
    s.store.setDurable(false);
    s.f.CREATE();
    ASSERT_EQ(s.code(), 0);
    for (int i = 0; i < 60; ++i) {
      std::string a = "artist " + std::to_string(i % 9);
      s.f.CLEAR();
      s.f.setText(CODE, "B" + std::to_string(i));
      s.f.setText(ARTIST, a);
      s.f.setMemo("memo " + a);
      s.f.GET(0);
      s.f.ADD();
      ASSERT_EQ(s.code(), 0);
      base["B" + std::to_string(i)] = a;
    }
  }
  // Record `code` given another artist and memo, as one update.
  static void rewrite(Station& s, const std::string& code, const std::string& artist) {
    s.f.CLEAR();
    s.f.setText(CODE, code);
    s.f.GET(s.f.key("CODE_KEY"));
    s.f.setText(ARTIST, artist);
    s.f.setMemo("memo " + artist);
    s.f.PUT();
    ASSERT_EQ(s.code(), 0) << s.store.ERROR();
  }
  // Copies of the files at rest, so that each run starts from the same state.
  void save(const std::string& to) {
    fs::create_directories(to);
    for (auto& e : fs::directory_iterator(dir.path))
      fs::copy_file(e.path(), to + "/" + e.path().filename().string(),
                    fs::copy_options::overwrite_existing);
  }
  void restore(const std::string& from) {
    for (auto& e : fs::directory_iterator(dir.path)) fs::remove(e.path());
    for (auto& e : fs::directory_iterator(from))
      fs::copy_file(e.path(), dir.path / e.path().filename());
  }
  // Reopens with the real file layer; the files must verify and hold `want`, or `want` with
  // the one update `maybe` applied.
  void check(const Model& want, const std::optional<Op>& maybe, const std::string& what) {
    Station s(dir.str(), nullptr, itemDecl(), limits);
    s.f.SHARE();
    ASSERT_EQ(s.code(), 0) << what << ": " << s.store.ERROR();
    auto rep = verify(s.f);
    ASSERT_TRUE(rep.ok) << what << ": " << (rep.problems.empty() ? "" : rep.problems[0]);
    Model got = contents(s);
    if (got == want) return;
    if (maybe) {
      Model after = want;
      applyOp(after, *maybe);
      if (got == after) return;
    }
    ADD_FAILURE() << what << ": contents differ (" << got.size() << " records, expected "
                  << want.size() << ")";
  }
  // Runs `ops` random updates dying at every write or sync in turn, then losing the power there
  // too; each time, the files reopened must hold every acknowledged update and at most the one
  // in flight. `beforeClose` runs when a run got through its updates alive. Returns the runs.
  int dieAtEveryPoint(int ops, unsigned seed, const std::string& what,
                      const std::function<void()>& beforeClose = {}) {
    const std::string clean = dir.str() + ".clean";
    save(clean);
    int runs = 0;
    for (int powerLoss = 0; powerLoss < 2; ++powerLoss) {
      for (long dieAt = 1;; ++dieAt) {
        restore(clean);
        std::mt19937 rng{unsigned(dieAt * seed + powerLoss)};
        auto env = std::make_shared<FaultEnv>();
        env->dieAt = dieAt;
        Model model = base;
        std::optional<Op> inFlight;
        {
          Station s(dir.str(), env, itemDecl(), limits);
          s.f.SHARE();
          for (int i = 0; i < ops && !env->dead && s.code() == 0; ++i) {
            Op op = randomOp(s, model, rng, i);
            if (s.code() == 0)
              applyOp(model, op);
            else if (env->dead)
              inFlight = op;
          }
          if (!env->dead) {
            if (beforeClose) beforeClose();
            s.f.CLOSE();
            if (!env->dead) break;  // every point of this run has been tried
          }
        }
        if (powerLoss) env->losePower(rng);
        ++runs;
        check(model, inFlight,
              std::string(powerLoss ? "power lost" : "died") + " at " + std::to_string(dieAt) +
                  what);
        if (HasFailure()) return runs;
      }
    }
    fs::remove_all(clean);
    return runs;
  }
};

TEST_F(CrashTest, DyingAtEveryWriteOrSync) {
  EXPECT_GT(dieAtEveryPoint(12, 7, ""), 50);
}

// The frames of a journal from the frame base on: offset, type, length of payload.
struct FrameAt {
  std::size_t at;
  std::uint32_t type, len;
};
std::vector<FrameAt> framesOf(const std::string& journal) {
  std::vector<FrameAt> out;
  const auto* b = reinterpret_cast<const std::uint8_t*>(journal.data());
  for (std::size_t at = 65536; at + ondisk::kFrameHeadBytes <= journal.size();) {
    const ondisk::FrameHead f = ondisk::FrameHead::decode(b + at);
    if (f.magic != ondisk::kMagicFrame || at + ondisk::kFrameHeadBytes + f.len > journal.size()) break;
    out.push_back({at, f.type, f.len});
    at += ondisk::kFrameHeadBytes + f.len;
  }
  return out;
}

// Updates that change a few bytes of pages already on disk journal those bytes, not the
// pages; replayed onto the files as they were before (none of it written in place), they
// give every update, the same page changed again and again in one generation included. A
// changes frame damaged past its first bytes ends the replay at the update before it.
TEST_F(CrashTest, JournalledChangesReplayOntoThePagesInPlace) {
  const std::string clean = dir.str() + ".clean";
  save(clean);
  std::vector<Model> after{base};  // the contents after each update
  std::string journal;
  {
    Station s(dir.str());
    s.f.SHARE();
    for (int i = 0; i < 8; ++i) {
      Model m = after.back();
      const std::string code = "B" + std::to_string(i % 3), artist = "again " + std::to_string(i);
      ASSERT_NO_FATAL_FAILURE(rewrite(s, code, artist));
      m[code] = artist;
      after.push_back(m);
    }
    std::ifstream in(dir.path / "ITEM.JNL", std::ios::binary);
    journal.assign(std::istreambuf_iterator<char>(in), {});
  }
  const std::vector<FrameAt> frames = framesOf(journal);
  std::size_t changes = 0, commits = 0;
  std::optional<std::pair<std::size_t, std::size_t>> damaged;  // byte to garble, commits before
  for (const FrameAt& f : frames) {
    if (f.type == ondisk::kFrameCommit) ++commits;
    if (f.type != ondisk::kFrameChanges) continue;
    ++changes;
    if (commits >= 4 && f.len > 16 && !damaged)
      damaged = {f.at + ondisk::kFrameHeadBytes + f.len - 1, commits};
  }
  ASSERT_EQ(commits, 8u);
  EXPECT_GT(changes, 8u) << "changed bytes should go as runs, not whole pages";
  EXPECT_LT(journal.size() - 65536, 8u * 3 * 4096) << "less than a page a changed page";
  ASSERT_TRUE(damaged);

  auto replayed = [&](const std::string& jnl, const Model& want, const std::string& what) {
    restore(clean);
    std::ofstream(dir.path / "ITEM.JNL", std::ios::binary | std::ios::trunc) << jnl;
    check(want, std::nullopt, what);
  };
  replayed(journal, after.back(), "whole journal");
  std::string bad = journal;
  bad[damaged->first] = char(bad[damaged->first] ^ 0x5a);
  replayed(bad, after[damaged->second], "changes frame damaged");
  fs::remove_all(clean);
}

// The same with checkpoints between the updates (a tiny bound of journalled pages makes nearly
// every commit write the pages in place): dying or losing power inside a checkpoint loses no
// acknowledged update either.
TEST_F(CrashTest, DyingAtEveryWriteOrSyncAcrossCheckpoints) {
  limits.journalledPages = 3;
  bool wroteInPlace = false;
  const int runs = dieAtEveryPoint(10, 13, " across checkpoints", [&] {
    std::ifstream a(dir.path / "ITEM.DAT", std::ios::binary);
    std::ifstream b(dir.str() + ".clean/ITEM.DAT", std::ios::binary);
    wroteInPlace |= std::string(std::istreambuf_iterator<char>(a), {}) !=
                    std::string(std::istreambuf_iterator<char>(b), {});
  });
  EXPECT_TRUE(wroteInPlace) << "the updates should have been checkpointed before the close";
  EXPECT_GT(runs, 100);
}

// A journal left by the earlier version (its header says so; its writer died writing in place)
// is replayed as before, and the journal goes on in the current version.
TEST_F(CrashTest, AJournalOfTheEarlierVersionIsReplayed) {
  const std::string clean = dir.str() + ".clean";
  save(clean);
  Model want = base;
  std::string journal;
  {
    Station s(dir.str());
    s.f.SHARE();
    for (int i = 0; i < 5; ++i) {
      const std::string code = "B" + std::to_string(i), artist = "earlier " + std::to_string(i);
      ASSERT_NO_FATAL_FAILURE(rewrite(s, code, artist));
      want[code] = artist;
    }
    std::ifstream in(dir.path / "ITEM.JNL", std::ios::binary);
    journal.assign(std::istreambuf_iterator<char>(in), {});
  }
  restore(clean);
  auto* h = reinterpret_cast<std::uint8_t*>(journal.data());
  ondisk::JournalHeader jh;
  ASSERT_TRUE(ondisk::JournalHeader::decode(h, ondisk::kJournalHeaderBytes, jh));
  EXPECT_EQ(jh.version, ondisk::kJournalVersion);
  ondisk::wr32(h + 4, ondisk::kMagicJnlV1);
  ondisk::wr32(h + 8, ondisk::kJournalVersionV1);
  ondisk::wr32(h + 12, 1);  // the mark: its writer was writing in place
  ondisk::sealPage(h, ondisk::kJournalHeaderBytes);
  std::ofstream(dir.path / "ITEM.JNL", std::ios::binary | std::ios::trunc) << journal;
  check(want, std::nullopt, "a journal of the earlier version");
  std::ifstream in(dir.path / "ITEM.JNL", std::ios::binary);
  std::string after(std::istreambuf_iterator<char>(in), {});
  ASSERT_TRUE(ondisk::JournalHeader::decode(reinterpret_cast<const std::uint8_t*>(after.data()),
                                         ondisk::kJournalHeaderBytes, jh));
  EXPECT_EQ(jh.version, ondisk::kJournalVersion);
  fs::remove_all(clean);
}

TEST_F(CrashTest, SingleIoErrorsAndFullDiskLeaveFilesAsBefore) {
  const std::string clean = dir.str() + ".clean";
  save(clean);
  for (int full = 0; full < 2; ++full) {
    for (long at = 1; at < 200; ++at) {
      restore(clean);
      std::mt19937 rng{unsigned(at)};
      auto env = std::make_shared<FaultEnv>();
      Model model = base;
      int failures = 0;
      {
        Station s(dir.str(), env);
        s.f.SHARE();
        ASSERT_EQ(s.code(), 0);
        for (int i = 0; i < 10; ++i) {
          if (env->mutations + 1 >= at) {
            if (full)
              env->diskFull = true;
            else if (env->failAt < 0)
              env->failAt = at;
          }
          Op op = randomOp(s, model, rng, i);
          if (s.code() == 0) {
            applyOp(model, op);
          } else if (op.kind != '?') {
            ++failures;
            EXPECT_TRUE(s.code() == E_IO || s.code() == E_DISK_FULL) << s.code() << " at " << at;
            if (full) {
              EXPECT_EQ(s.code(), E_DISK_FULL);
              EXPECT_EQ(s.store.ERROR(), "DISK FULL");
            }
          }
        }
        env->diskFull = false;
        // The station goes on working once the disk has room again.
        Op op = randomOp(s, model, rng, 99);
        ASSERT_EQ(s.code(), 0) << "after the fault at " << at << ": " << s.store.ERROR();
        applyOp(model, op);
      }
      check(model, std::nullopt,
            std::string(full ? "disk full" : "I/O error") + " at " + std::to_string(at));
      if (HasFailure()) return;
      if (!failures && !full) break;  // past the last mutation of the run
    }
  }
  fs::remove_all(clean);
}

// What an update reports is what every later station sees: an update reported done is there,
// one reported failed is not, and only one reported as of unknown outcome (which closes the
// file for its station) may be either. Faults at every write and sync in turn of single
// updates, checkpoints, a batch, a bulk load and the replay at opening: one I/O error; every
// write and sync failing from there on; every write failing but the syncs going through (a
// device that takes no more writes); each also with the power lost afterwards. A fresh
// station then reads the file.
class OutcomesTest : public CrashTest {
 protected:
  // The contents the reports so far allow: several once an outcome is unknown.
  struct Allowed {
    std::vector<Model> models;
    bool unknown = false;
    void note(Station& s, int code, const std::function<void(Model&)>& apply) {
      if (code == 0) {
        for (Model& m : models) apply(m);
      } else if (code == E_OUTCOME_UNKNOWN) {
        EXPECT_FALSE(s.f.isOpen()) << "the file is closed for the station";
        EXPECT_EQ(s.store.ERRORFILE(), "ITEM.JNL");
        for (std::size_t i = 0, n = models.size(); i < n; ++i) {
          models.push_back(models[i]);
          apply(models.back());
        }
        unknown = true;
      }
    }
  };
  // Runs work(station, allowed) from the files in `from` with each fault at each point in
  // turn; `open` opens the file for it. Returns the runs and how many ended unknown.
  std::pair<int, int> faultEveryPoint(const std::string& from, const Model& start,
                                      const std::function<void(Station&, Allowed&)>& work,
                                      bool exclusive = false) {
    int runs = 0, unknown = 0;
    for (int mode = 0; mode < 6; ++mode) {
      for (long at = 1;; ++at) {
        restore(from);
        auto env = std::make_shared<FaultEnv>();
        env->failAt = at;
        env->failOnward = mode % 3 != 0;
        env->spareSyncs = mode % 3 == 2;
        Allowed allowed{{start}};
        {
          Station s(dir.str(), env, itemDecl(), limits);
          exclusive ? s.f.OPEN() : s.f.SHARE();
          work(s, allowed);
          if (!reachedFault(s.f, *env, at)) break;
        }
        if (mode >= 3) {
          std::mt19937 rng{unsigned(at)};
          env->losePower(rng);
        }
        ++runs;
        unknown += allowed.unknown;
        const std::string what = "mode " + std::to_string(mode) + " at " + std::to_string(at);
        Station s(dir.str(), nullptr, itemDecl(), limits);
        s.f.SHARE();
        EXPECT_EQ(s.code(), 0) << what << ": " << s.store.ERROR();
        auto rep = verify(s.f);
        EXPECT_TRUE(rep.ok) << what << ": " << (rep.problems.empty() ? "" : rep.problems[0]);
        const Model got = contents(s);
        EXPECT_TRUE(std::find(allowed.models.begin(), allowed.models.end(), got) !=
                    allowed.models.end())
            << what << ": " << got.size() << " records, not what was reported ("
            << allowed.models[0].size() << " expected)";
        if (HasFailure()) return {runs, unknown};
      }
    }
    return {runs, unknown};
  }
  // Single updates until one's outcome is unknown.
  static void updates(Station& s, Allowed& allowed, int n, unsigned seed) {
    std::mt19937 rng{seed};
    for (int i = 0; i < n && !allowed.unknown; ++i) {
      const Op op = randomOp(s, allowed.models[0], rng, i);
      if (op.kind != '?') allowed.note(s, s.code(), [&](Model& m) { applyOp(m, op); });
    }
  }
};

TEST_F(OutcomesTest, OfSingleUpdatesAndCheckpoints) {
  const std::string clean = dir.str() + ".clean";
  save(clean);
  auto [runs, unknown] =
      faultEveryPoint(clean, base, [](Station& s, Allowed& a) { updates(s, a, 6, 3); });
  EXPECT_GT(runs, 100);
  EXPECT_GT(unknown, 0) << "a commit whose sync and erase both fail";
  // Nearly every commit checkpoints.
  limits.journalledPages = 3;
  runs = faultEveryPoint(clean, base, [](Station& s, Allowed& a) { updates(s, a, 6, 5); }).first;
  EXPECT_GT(runs, 150);
  fs::remove_all(clean);
}

TEST_F(OutcomesTest, OfABatch) {
  const std::string clean = dir.str() + ".clean";
  save(clean);
  const int runs = faultEveryPoint(clean, base, [](Station& s, Allowed& a) {
                     s.f.BEGIN_BATCH();
                     for (int i = 0; i < 12; ++i) {
                       s.f.CLEAR();
                       s.f.setText(CODE, "S" + std::to_string(i));
                       s.f.setText(ARTIST, "batch");
                       s.f.setMemo("memo batch");
                       s.f.GET(0);
                       s.f.ADD();
                     }
                     s.f.CLEAR();
                     s.f.setText(CODE, "B3");
                     s.f.GET(s.f.key("CODE_KEY"));
                     s.f.DELETE();
                     s.f.COMMIT_BATCH();
                     a.note(s, s.code(), [](Model& m) {
                       for (int i = 0; i < 12; ++i) m["S" + std::to_string(i)] = "batch";
                       m.erase("B3");
                     });
                     if (!a.unknown) updates(s, a, 2, 11);
                   }).first;
  EXPECT_GT(runs, 40);
  fs::remove_all(clean);
}

TEST_F(OutcomesTest, OfABulkLoad) {
  limits.batchBytes = 16 << 10;  // flushes and BUILD's spilled runs after a few rows
  limits.buildRunBytes = 2 << 10;
  const std::string clean = dir.str() + ".clean";
  save(clean);
  const int rows = 150;
  const int runs = faultEveryPoint(
                       clean, base,
                       [&](Station& s, Allowed& a) {
                         if (!s.f.BEGIN_BULK(rows)) return;
                         for (int i = 0; i < rows; ++i) {
                           s.f.CLEAR();
                           s.f.setText(CODE, "L" + std::to_string(i));
                           s.f.setText(ARTIST, "loaded");
                           s.f.setMemo("memo loaded");
                           s.f.ADD();
                         }
                         s.f.COMMIT_BATCH();
                         a.note(s, s.code(), [&](Model& m) {
                           for (int i = 0; i < rows; ++i) m["L" + std::to_string(i)] = "loaded";
                         });
                       },
                       true)
                       .first;
  EXPECT_GT(runs, 100);
  fs::remove_all(clean);
}

// The journal of a station that died holds updates it reported done, not yet in place: the
// next opener's replay may fail at any point, and they are still there, as is what the
// opener then reports.
TEST_F(OutcomesTest, OfTheReplayAtOpening) {
  const std::string pending = dir.str() + ".pending";
  Model start = base;
  {
    auto env = std::make_shared<FaultEnv>();
    Station s(dir.str(), env);
    s.f.SHARE();
    for (int i = 0; i < 4; ++i) {
      const std::string code = "B" + std::to_string(i * 5), artist = "before " + std::to_string(i);
      ASSERT_NO_FATAL_FAILURE(rewrite(s, code, artist));
      start[code] = artist;
    }
    save(pending);  // as the station left it when it died
    env->dead = true;
  }
  const int runs =
      faultEveryPoint(pending, start, [](Station& s, Allowed& a) { updates(s, a, 2, 17); }).first;
  EXPECT_GT(runs, 40);
  fs::remove_all(pending);
}

TEST_F(CrashTest, KilledWriterProcesses) {
  // Real processes killed at random moments; each acknowledged update is reported on a pipe
  // only after the store returned success.
  Model model = base;
  for (int round = 0; round < 6; ++round) {
    Child w([&](Child& me) {
      Station s(dir.str());
      s.f.SHARE();
      std::mt19937 rng{unsigned(round)};
      Model local = model;
      for (int i = 0;; ++i) {
        Op op = randomOp(s, local, rng, round * 100000 + i);
        if (s.code() == 0 && op.kind != '?') {
          applyOp(local, op);
          std::string line = std::string(1, op.kind) + "\t" + op.code + "\t" + op.artist + "\n";
          me.tell(line);
        }
      }
    });
    const std::string all = w.killAfter(unsigned(20000 + round * 15000));
    std::optional<Op> maybe;
    for (size_t at = 0; at < all.size();) {
      size_t nl = all.find('\n', at);
      if (nl == std::string::npos) break;
      std::string line = all.substr(at, nl - at);
      at = nl + 1;
      size_t t1 = line.find('\t'), t2 = line.find('\t', t1 + 1);
      applyOp(model, Op{line[0], line.substr(t1 + 1, t2 - t1 - 1), line.substr(t2 + 1)});
    }
    // The update in flight when the process died may be whole; find it by comparing.
    Station s(dir.str());
    s.f.SHARE();
    ASSERT_EQ(s.code(), 0);
    auto rep = verify(s.f);
    ASSERT_TRUE(rep.ok) << (rep.problems.empty() ? "" : rep.problems[0]);
    Model got = contents(s);
    size_t differ = 0;
    for (auto& [k, v] : got)
      if (!model.count(k) || model[k] != v) ++differ;
    for (auto& [k, v] : model)
      if (!got.count(k)) ++differ;
    EXPECT_LE(differ, 1u) << "round " << round;  // at most the one unacknowledged update
    model = got;
  }
}

}  // namespace
}  // namespace melvora::store::testing
