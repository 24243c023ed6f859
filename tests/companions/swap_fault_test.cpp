// restore and check --repair through the faulty file layer: killed at each of their writes,
// syncs and renames, and the power lost then, they leave the old catalogue or the new one,
// whole, and nothing else beside it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/inotify.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <functional>
#include <map>
#include <random>
#include <set>

#include "helpers.h"
#include "support/fault_env.h"

namespace melvora::companions::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using melvora::testing::FaultEnv;
namespace fs = std::filesystem;

// The regular files of the current directory, by name, with their bytes.
std::map<std::string, std::string> filesHere() {
  std::map<std::string, std::string> m;
  for (const auto& e : fs::directory_iterator("."))
    if (e.is_regular_file()) m[e.path().filename().string()] = readFile(e.path().string());
  return m;
}
// The names of them, but for the temporary files of the store's own that the next BUILD or
// CREATE removes.
std::set<std::string> namesHere() {
  std::set<std::string> s;
  for (const auto& [n, _] : filesHere())
    if (!n.ends_with(".NEW") && !n.ends_with(".SRT")) s.insert(n);
  return s;
}
// Everything here but the directory `keep` goes, and `files` come back.
void resetTo(const std::map<std::string, std::string>& files, const std::string& keep) {
  for (const auto& e : fs::directory_iterator("."))
    if (e.path().filename() != keep) fs::remove_all(e.path());
  for (const auto& [n, bytes] : files) writeFile(n, bytes);
}

// Kills a child that runs "melvora ARGS..." at points spread over the time a whole run takes,
// and calls `after` once each child is gone.
template <class After>
void killSweep(const std::vector<std::string>& args,
               const std::map<std::string, std::string>& files, const std::string& keep,
               After after) {
  // killAfter < 0: the child runs to its end
  auto runChild = [&](long killAfter) {
    const pid_t pid = fork();
    if (pid == 0) _exit(melvora(args).status);
    if (killAfter >= 0) {
      ::usleep(useconds_t(killAfter));
      ::kill(pid, SIGKILL);
    }
    ::waitpid(pid, nullptr, 0);
  };
  resetTo(files, keep);
  const auto t0 = std::chrono::steady_clock::now();
  runChild(-1);
  const long whole = long(std::chrono::duration_cast<std::chrono::microseconds>(
                              std::chrono::steady_clock::now() - t0)
                              .count());
  after();
  for (int i = 0; i < 24; ++i) {
    SCOPED_TRACE("killed at " + std::to_string(i) + "/24 of a run");
    resetTo(files, keep);
    runChild(whole * i / 24);
    after();
  }
}

// The checks after each of hundreds of rounds scan a file with one thread, not one a processor.
struct FewProcessors {
  cpu_set_t was;
  FewProcessors() {
    sched_getaffinity(0, sizeof was, &was);
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int c = 0; c < CPU_SETSIZE; ++c)
      if (CPU_ISSET(c, &was)) {
        CPU_SET(c, &one);
        break;
      }
    sched_setaffinity(0, sizeof one, &one);
  }
  ~FewProcessors() { sched_setaffinity(0, sizeof was, &was); }
};

// What the next station sees after a restore cut short: one catalogue or the other, the list
// with it, and nothing else left but the restore's copies that were never put in place.
struct RestoreOutcome {
  std::set<std::string> names;  // the files before
  int olds = 0, news = 0;
  void look() {
    const auto check = melvora({"check"});
    EXPECT_EQ(check.status, 0) << check.out;
    EXPECT_THAT(check.out, Not(HasSubstr("not there")));
    const bool old = check.out.find("AUDIO.DAT: ok, 4 records") != std::string::npos;
    EXPECT_TRUE(old || check.out.find("AUDIO.DAT: ok, 3 records") != std::string::npos)
        << check.out;
    (old ? olds : news) += 1;
    EXPECT_EQ(readFile(COLLECTION_LIST), old ? "1 1\n2 1\n" : "1 1\n");
    EXPECT_FALSE(fs::exists("SWAP.LOG"));
    for (const auto& n : namesHere())
      EXPECT_TRUE(names.count(n) || n.ends_with(".restoring")) << n;
  }
};

// A catalogue with LATE and a list of two copies; a backup in copy/ without them.
std::map<std::string, std::string> catalogueAndBackup() {
  seedThree();
  writeFile(COLLECTION_LIST, "1 1\n");
  if (melvora({"backup", "copy"}).status != 0) throw std::runtime_error("backup failed");
  {
    Station s;
    openAll(s);
    addAudio(s, "LATE", "added after", "the backup", "");
  }
  writeFile(COLLECTION_LIST, "1 1\n2 1\n");
  return filesHere();
}

TEST(Restore, KilledAtEveryStepLeavesTheOldCatalogueOrTheNewOneWhole) {
  InDir d;
  FewProcessors one;
  const auto before = catalogueAndBackup();
  RestoreOutcome seen{namesHere()};
  std::mt19937 rng(26);
  bool finished = false;
  int midSwap = 0;  // kills between the commit point and the end, finished by the next station
  for (long at = 1; !finished && at < 5000; ++at) {
    SCOPED_TRACE("killed at change " + std::to_string(at));
    resetTo(before, "copy");
    auto env = std::make_shared<FaultEnv>();
    env->dieAt = at;
    const auto r = melvora({"restore", "copy"}, "", env);
    if (!env->dead) {
      ASSERT_EQ(r.status, 0) << r.err;
      finished = true;
    } else {
      env->losePower(rng);
    }
    midSwap += fs::exists("SWAP.LOG");
    seen.look();
  }
  EXPECT_TRUE(finished);
  EXPECT_GT(midSwap, 0);
  EXPECT_GT(seen.olds, 0);
  EXPECT_GT(seen.news, 0);
  // The process killed outright, at any moment.
  killSweep({"restore", "copy"}, before, "copy", [&] { seen.look(); });
  // Copies left by a restore cut short are no obstacle to the next.
  ASSERT_EQ(melvora({"restore", "copy"}).status, 0);
  EXPECT_EQ(melvora({"find", "LATE"}).status, 1);
}

// A link in the backup is not followed, and a file here with another name is not swapped out
// from under it: nothing is changed.
TEST(Restore, ALinkInTheBackupOrAFileHereWithAnotherNameIsRefused) {
  InDir d;
  const auto before = catalogueAndBackup();
  writeFile("outside", "1 1\n");
  fs::remove("copy/" + std::string(COLLECTION_LIST));
  fs::create_symlink(fs::absolute("outside"), "copy/" + std::string(COLLECTION_LIST));
  auto r = melvora({"restore", "copy"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("DISCOGS.LST: NOT A REGULAR FILE"));
  EXPECT_THAT(r.err, HasSubstr("Nothing was changed"));
  EXPECT_EQ(melvora({"find", "LATE"}).status, 0);
  fs::remove("copy/" + std::string(COLLECTION_LIST));
  fs::create_hard_link("AUDIO.MEM", "outside.mem");
  r = melvora({"restore", "copy"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("AUDIO.MEM: FILE HAS OTHER HARD LINKS"));
  EXPECT_EQ(filesHere().at("AUDIO.MEM"), before.at("AUDIO.MEM"));
  fs::remove("outside.mem");
  ASSERT_EQ(melvora({"restore", "copy"}).status, 0);
  EXPECT_EQ(melvora({"find", "LATE"}).status, 1);
  EXPECT_FALSE(fs::exists(COLLECTION_LIST));  // the backup had none now
}

TEST(Check, RepairKilledAtEveryStepLeavesEachKeyOldOrNew) {
  InDir d;
  FewProcessors one;
  seedThree();
  fs::resize_file("AUDIO.K02", fs::file_size("AUDIO.K02") / 2);
  const auto before = filesHere();
  const std::set<std::string> names = namesHere();
  // No damage but in the keys, which a repair then mends; nothing set aside is left.
  auto look = [&] {
    const auto fix = melvora({"check", "--repair"});
    EXPECT_EQ(fix.status, 0) << fix.out;
    EXPECT_THAT(fix.out, Not(HasSubstr("cannot mend"))) << fix.out;
    const auto check = melvora({"check"});
    EXPECT_EQ(check.status, 0) << check.out;
    EXPECT_THAT(check.out, HasSubstr("AUDIO.DAT: ok, 3 records"));
    EXPECT_EQ(namesHere(), names);
  };
  std::mt19937 rng(26);
  bool finished = false;
  for (long at = 1; !finished && at < 5000; ++at) {
    SCOPED_TRACE("killed at change " + std::to_string(at));
    resetTo(before, "");
    auto env = std::make_shared<FaultEnv>();
    env->dieAt = at;
    const auto r = melvora({"check", "--repair"}, "", env);
    if (!env->dead) {
      ASSERT_EQ(r.status, 0) << r.out;
      finished = true;
    } else {
      env->losePower(rng);
    }
    look();
  }
  EXPECT_TRUE(finished);
  killSweep({"check", "--repair"}, before, "", look);
}

// A file layer that notes the names it renames away from the current directory.
struct RenameLog : store::EnvWrapper {
  RenameLog() : EnvWrapper(nullptr) {}
  std::multiset<std::string> from;
  int rename(const std::string& a, const std::string& b) override {
    const auto slash = a.rfind('/');
    if (slash != std::string::npos && a.substr(0, slash) == ".") from.insert(a.substr(slash + 1));
    return EnvWrapper::rename(a, b);
  }
};

// The names renamed away from the current directory while `run` runs, as the system saw them.
std::multiset<std::string> renamedWhile(const std::function<void()>& run) {
  const int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0 || inotify_add_watch(fd, ".", IN_MOVED_FROM) < 0) throw std::runtime_error("inotify");
  run();
  std::multiset<std::string> names;
  alignas(inotify_event) char buf[65536];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;)
    for (char* p = buf; p < buf + n;) {
      const auto* e = reinterpret_cast<const inotify_event*>(p);
      if (e->len) names.insert(e->name);
      p += sizeof(inotify_event) + e->len;
    }
  ::close(fd);
  return names;
}

// Every file restore and check --repair swap goes through the file layer, so that the fault
// layer above sees every step of theirs.
TEST(FileLayer, RestoreAndRepairRenameNothingBehindIt) {
  for (const bool restore : {true, false}) {
    SCOPED_TRACE(restore ? "restore" : "check --repair");
    InDir d;
    if (restore) {
      catalogueAndBackup();
    } else {
      seedThree();
      fs::resize_file("AUDIO.K02", fs::file_size("AUDIO.K02") / 2);
    }
    auto env = std::make_shared<RenameLog>();
    const auto seen = renamedWhile([&] {
      const auto r = restore ? melvora({"restore", "copy"}, "", env)
                             : melvora({"check", "--repair"}, "", env);
      EXPECT_EQ(r.status, 0) << r.out << r.err;
    });
    EXPECT_FALSE(seen.empty());
    EXPECT_EQ(seen, env->from);
  }
}

}  // namespace
}  // namespace melvora::companions::testing
