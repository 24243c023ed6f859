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

#include "data/data.h"
#include "store/env.h"
#include "store/fault_env.h"
#include "store/store.h"

namespace fs = std::filesystem;
using namespace melvora;

namespace {

// Runs one round in a child process, so that a hang is seen as one (the alarm) and not as a
// test that never ends.
int round(const fs::path& dir, int writes) {
  pid_t pid = fork();
  if (pid == 0) {
    alarm(20);
    auto env = std::make_shared<store::testing::FaultEnv>();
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
  char tmpl[] = "/tmp/melvora-filling-XXXXXX";
  fs::path dir = mkdtemp(tmpl);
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
  fs::remove_all(dir);
}
