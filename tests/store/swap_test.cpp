// Swapping in another directory's files (replaceFiles): a swap cut short after its commit
// point is finished by the next station that opens a file; one whose maker is still at it is
// waited for, a while.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "fixture.h"
#include "store/maintenance.h"
#include "support/fault_env.h"

namespace melvora::store::testing {
namespace {

TEST(Swap, CutShortAfterItsCommitItIsFinishedByTheNextOpenerAndAHeldOneWaitedFor) {
  TempDir base;
  const fs::path dir = base.path / "cat", from = base.path / "from";
  fs::create_directories(dir / "aside");
  fs::create_directory(from);
  for (const auto& [d, n] : {std::pair{dir, 1}, std::pair{from, 2}}) {
    Station s(d.string());
    s.f.CREATE();
    for (int i = 0; i < n; ++i) s.add("C" + std::to_string(i), "artist");
  }
  const std::vector<std::string> names = diskFiles(itemDecl());
  bool cut = false;
  for (long at = 1; !cut && at < 500; ++at) {
    auto env = std::make_shared<FaultEnv>();
    env->dieAt = at;
    Station s(dir.string(), env);
    std::string where;
    bool committed = false;
    const int code = replaceFiles(s.store, from.string(), names, "aside", &where, &committed);
    ASSERT_FALSE(committed && code == 0) << "never cut short after the commit point";
    cut = committed;
    if (!committed) {
      EXPECT_NE(code, 0);
      EXPECT_FALSE(fs::exists(dir / "SWAP.LOG"));
    }
  }
  ASSERT_TRUE(cut);
  ASSERT_TRUE(fs::exists(dir / "SWAP.LOG"));
  // Its maker holds the log's lock while it renames.
  const int held = ::open((dir / "SWAP.LOG").c_str(), O_RDWR);
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_len = 1;
  ASSERT_EQ(::fcntl(held, F_OFD_SETLK, &fl), 0);
  auto clock = std::make_shared<ManualClock>();
  {
    Station s(dir.string(), clock);
    s.f.SHARE();
    EXPECT_EQ(s.code(), E_ACCESS_DENIED);
    EXPECT_EQ(s.store.ERRORFILE(), "SWAP.LOG");
    EXPECT_GE(clock->ms, 5000);
  }
  ::close(held);
  Station s(dir.string(), clock);
  s.f.SHARE();
  ASSERT_EQ(s.code(), 0) << s.store.ERROR();
  EXPECT_EQ(s.f.RECORDS(), 2);
  EXPECT_FALSE(fs::exists(dir / "SWAP.LOG"));
  EXPECT_TRUE(fs::exists(dir / "aside" / "ITEM.DAT"));
  for (const auto& n : names) EXPECT_FALSE(fs::exists(dir / (n + ".restoring"))) << n;
}

}  // namespace
}  // namespace melvora::store::testing
