// A station whose disk fills in the middle of a rewrite, beside another station that reads
// and holds the same record: the failed rewrite must leave no lock behind that stops the next
// one, and once there is room again the rewrite goes through.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <string>

#include "companions/helpers.h"
#include "data/data.h"
#include "screen/screen.h"
#include "shell/shell.h"
#include "store/env.h"
#include "store/store.h"
#include "support/fault_env.h"
#include "support/temp_dir.h"
#include "web/web.h"
#include "wiring.h"

namespace fs = std::filesystem;
using namespace melvora;

namespace {

// Runs one round in a child process, so that a hang is seen as one (the alarm) and not as a
// test that never ends.
int round(const fs::path& dir, int writes) {
  pid_t pid = fork();
  if (pid == 0) {
    alarm(20);
    auto env = std::make_shared<melvora::testing::FaultEnv>();
    env->realSync = true;
    store::Store a(dir.string(), env), b(dir.string());
    auto& fa = a.declare(data::audioDecl());
    auto& fb = b.declare(data::audioDecl());
    fa.SHARE();
    fb.SHARE();
    if (a.ERRORCODE() || b.ERRORCODE()) _exit(2);
    fa.GET(std::int64_t{1});
    fa.setText(1, "Changed " + std::to_string(writes));
    // From the next change to a file on, after `writes` of them, every one fails.
    env->failErrno = ENOSPC;
    env->failOnward = true;
    env->failAt = env->mutations + writes + 1;
    fa.HOLD(0.1);
    fa.GET(std::int64_t{1});
    fa.setText(1, "Changed " + std::to_string(writes));
    fa.PUT();
    int first = a.ERRORCODE();
    // The other station reads, holds and lets go of the record meanwhile.
    fb.HOLD(0.1);
    fb.GET(std::int64_t{1});
    fb.RELEASE();
    // Room again: the same station writes its change.
    env->failAt = -1;
    env->failOnward = false;
    fa.RELEASE();
    fa.HOLD(0.1);
    fa.GET(std::int64_t{1});
    fa.setText(1, "Final " + std::to_string(writes));
    fa.PUT();
    if (a.ERRORCODE() != 0) _exit(3);
    fb.GET(std::int64_t{1});
    if (fb.text(1).rfind("Final " + std::to_string(writes), 0) != 0) _exit(4);
    _exit(first == 0 ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFSIGNALED(status)) return 100 + WTERMSIG(status);
  return WEXITSTATUS(status);
}

}  // namespace

TEST(FullDisk, AFailedRewriteLeavesNoLockBehindAndTheRetryWrites) {
  const melvora::testing::TempDir tmp;
  const fs::path& dir = tmp.path;
  {
    store::Store s(dir.string());
    auto& f = s.declare(data::audioDecl());
    f.CREATE();
    f.CLEAR();
    f.setText(0, "A1");
    f.setText(1, "Artist");
    f.GET(std::int64_t{0});
    f.ADD();
    ASSERT_EQ(s.ERRORCODE(), 0);
  }
  for (int writes = 0; writes < 24; ++writes) {
    int r = round(dir, writes);
    EXPECT_TRUE(r == 0 || r == 1) << "disk full after " << writes << " writes: "
                                  << (r == 100 + SIGALRM ? "hung"
                                                         : "failed with " + std::to_string(r));
  }
}

// Reads never need free space. The disk filled before the last station's checkpoint: the 300
// audio items added since are in AUDIO.JNL alone, and no station can write them in place. On
// that full disk check says so, how much room it takes and that nothing is damaged (exit
// status 4, no advice to restore); find, export --salvage, the web view and the program read
// every item; an update fails with DISK FULL. With room again check is ok and nothing is lost.
TEST(FullDisk, EveryReaderReadsThroughTheJournalAndCheckSaysTheDiskIsFull) {
  using companions::testing::InDir, companions::testing::Result;
  auto melvora = [](std::vector<std::string> args) {
    return companions::testing::melvora(std::move(args));
  };
  InDir dir;
  auto env = std::make_shared<melvora::testing::FaultEnv>();
  struct UseEnv {
    explicit UseEnv(std::shared_ptr<store::Env> e) { companions::stationEnv() = std::move(e); }
    ~UseEnv() { companions::stationEnv() = nullptr; }
  } use(env);
  {
    companions::Station s;
    companions::testing::openAll(s);
    for (int i = 0; i < 300; ++i)
      companions::testing::addAudio(s, "A" + std::to_string(i), "Artist " + std::to_string(i % 9),
                                    i == 77 ? "Nightingale" : "Title " + std::to_string(i), "LP");
    env->diskFull = true;
  }
  const Result check = melvora({"check"});
  EXPECT_EQ(check.status, 4) << check.out;
  EXPECT_NE(check.out.find("AUDIO.DAT: ok, 300 records; the disk is full: "), std::string::npos)
      << check.out;
  EXPECT_NE(check.out.find("wait in AUDIO.JNL, and writing them into the files needs "),
            std::string::npos)
      << check.out;
  EXPECT_NE(check.out.find("Nothing is damaged and no update is lost"), std::string::npos)
      << check.out;
  EXPECT_EQ(check.out.find("DAMAGED"), std::string::npos) << check.out;
  EXPECT_EQ(check.out.find("restore"), std::string::npos) << check.out;

  const Result found = melvora({"find", "nightingale"});
  EXPECT_EQ(found.status, 0) << found.err;
  EXPECT_NE(found.out.find("A77"), std::string::npos) << found.out;
  const Result salvaged = melvora({"export", "audio", "--salvage"});
  EXPECT_EQ(salvaged.status, 0) << salvaged.err;
  EXPECT_EQ(std::count(salvaged.out.begin(), salvaged.out.end(), '\n'), 301) << salvaged.err;

  {
    web::Site site(dir.path().string());
    const web::Reply page = site.answer("GET", "/audio/code");
    EXPECT_EQ(page.status, 200) << page.body;
    EXPECT_NE(page.body.find("A0"), std::string::npos);
  }
  {
    screen::Headless term;
    screen::Console con(term);
    data::Context ctx(dir.path().string(), con, env);
    wire(ctx.proc);
    try {
      shell::MELVORA(ctx);
    } catch (const screen::Headless::ScriptExhausted&) {
    } catch (const screen::ProgramExit&) {
    }
    std::string shown;
    for (int r = 1; r <= screen::ROWS; ++r) shown += term.row(r) + "\n";
    EXPECT_NE(shown.find("Press ENTER to begin"), std::string::npos) << shown;
    EXPECT_EQ(ctx.AUDIO.RECORDS(), 300);
  }

  const Result owner = melvora({"owner", "--name", "New Name"});
  EXPECT_NE(owner.status, 0);
  EXPECT_NE(owner.err.find("DISK FULL"), std::string::npos) << owner.err;

  env->diskFull = false;
  const Result again = melvora({"check"});
  EXPECT_EQ(again.status, 0) << again.out;
  EXPECT_NE(again.out.find("AUDIO.DAT: ok, 300 records\n"), std::string::npos) << again.out;
}
