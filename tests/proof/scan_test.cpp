// Reading a whole file in batches: every live record once, in record order, and the updates
// another station finishes meanwhile seen from the next batch on.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "data/data.h"
#include "store/maintenance.h"
#include "store/store.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using namespace melvora;

TEST(Scan, EveryLiveRecordOnceInRecordOrderWithOthersUpdatesSeen) {
  const melvora::testing::TempDir tmp;
  const fs::path& dir = tmp.path;
  store::Store a(dir.string()), b(dir.string());
  a.setDurable(false);
  b.setDurable(false);
  auto& fa = a.declare(data::audioDecl());
  auto& fb = b.declare(data::audioDecl());
  fa.CREATE();
  fa.CLOSE();
  fa.SHARE();
  fb.SHARE();
  const int N = 2000;  // several batches
  for (int i = 1; i <= N; ++i) {
    fa.CLEAR();
    fa.setText(0, "C" + std::to_string(i));
    fa.setMemo("memo " + std::to_string(i));
    fa.GET(std::int64_t{0});
    fa.ADD();
  }
  for (int i : {3, 700, 1999}) {  // deleted before the scan: never seen
    fa.GET(std::int64_t{i});
    fa.DELETE();
  }
  ASSERT_EQ(a.ERRORCODE(), 0);

  std::vector<std::int64_t> seen;
  int e = store::scan(fa, [&](std::int64_t n) {
    seen.push_back(n);
    EXPECT_EQ(fa.text(0).substr(0, 1 + std::to_string(n).size()), "C" + std::to_string(n));
    EXPECT_EQ(fa.memo().substr(0, 5 + std::to_string(n).size()), "memo " + std::to_string(n));
    if (n == 1) {
      // Another station deletes a record far ahead and changes another: the scan, in a later
      // batch, sees neither the deleted one nor the old value.
      fb.GET(std::int64_t{1500});
      fb.DELETE();
      fb.GET(std::int64_t{1600});
      fb.setText(1, "changed elsewhere");
      fb.PUT();
    }
    if (n == 1600) {
      EXPECT_EQ(fa.text(1).substr(0, 17), "changed elsewhere");
    }
    return true;
  });
  EXPECT_EQ(e, 0);
  ASSERT_EQ(seen.size(), static_cast<std::size_t>(N - 4));
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  for (std::int64_t gone : {3, 700, 1500, 1999})
    EXPECT_EQ(std::count(seen.begin(), seen.end(), gone), 0) << gone;

  // Stopping early stops.
  int calls = 0;
  EXPECT_EQ(store::scan(fa, [&](std::int64_t) { return ++calls < 10; }), 0);
  EXPECT_EQ(calls, 10);
}
