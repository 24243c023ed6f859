// The store's parts refuse a call out of turn in the checked build: the step that broke the
// sequence stops there, instead of a later one failing for a reason far from it.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "store/bulk.h"
#include "store/common.h"
#include "store/cursor.h"
#include "store/env.h"
#include "store/holds.h"
#include "store/record.h"

namespace melvora::store {
namespace {

TEST(CallOrder, ACallOutOfTurnStopsAtOnceInTheCheckedBuild) {
#ifndef MELVORA_CHECKED
  GTEST_SKIP() << "the state checks are left out of this build";
#else
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* what;
    std::function<void()> call;
  };
  const Case cases[] = {
      {"a journal's index in the pager", [] { (void)DiskId::journal().index(); }},
      {"a hold looked up before a slot is taken",
       [] {
         Holds h;
         Holds::Files f{*defaultEnv(), -1, -1};
         h.holder(f, 1, true);
       }},
      {"a second token",
       [] {
         Holds h;
         h.giveToken(1);
         h.giveToken(2);
       }},
      {"the memo read while it is still unread",
       [] {
         RecordBuffer b(4, 8);
         b.loadedWithoutMemo(1, "abcd");
         (void)b.memo();
       }},
      {"a memo of another length", [] { RecordBuffer(4, 8).setMemo("short"); }},
      {"the position asked for at the ends", [] { (void)Cursor().pos(); }},
      {"the named entry asked for after a plain SET",
       [] {
         Cursor c;
         c.set(0);
         c.leaveEnds(std::string(8, '\0'));
         (void)c.named(std::string(8, '\0'));
       }},
      {"a load begun inside a load",
       [] {
         BulkLoad l;
         l.begin(false, 1, 0, 0);
         l.begin(false, 1, 0, 0);
       }},
  };
  for (const Case& c : cases) EXPECT_DEATH(c.call(), "out of turn") << c.what;
#endif
}

// The same parts in the order the file uses them go through without a stop.
TEST(CallOrder, TheOrderTheFileCallsThemInGoesThrough) {
  RecordBuffer b(4, 3);
  b.loadedWithoutMemo(7, "abcd");
  ASSERT_EQ(b.memoState(), RecordBuffer::Memo::Unread);
  EXPECT_EQ(b.unreadOf(), 7u);
  b.setMemo("xyz");
  EXPECT_EQ(b.memo(), "xyz");
  RecordBuffer none(4, 0);  // a file without memos has none to fetch
  none.loadedWithoutMemo(7, "abcd");
  EXPECT_EQ(none.memoState(), RecordBuffer::Memo::InBuffer);

  // SET(key, value, n): PREVIOUS reads the entry named, record n of the value (any with n 0).
  const std::string value = "AB", rec5 = value + std::string("\0\0\0\5", 4),
                    rec6 = value + std::string("\0\0\0\6", 4);
  Cursor c;
  c.setAt(0, rec5, 5);
  EXPECT_TRUE(c.named(rec5));
  EXPECT_FALSE(c.named(rec6));
  EXPECT_FALSE(c.named("AC" + std::string("\0\0\0\5", 4)));
  c.setAt(0, value + std::string(4, '\0'), 0);
  EXPECT_TRUE(c.named(rec6));
  c.steppedForward(rec5, false);
  EXPECT_EQ(c.at(), Cursor::At::Position);
  EXPECT_EQ(c.pos(), rec5 + '\0');  // just past the entry found
  EXPECT_TRUE(c.eof());
  EXPECT_FALSE(c.bof());
}

}  // namespace
}  // namespace melvora::store
