// The table procedure through its item instances, on scripted keys.
#include <gmock/gmock.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <span>

#include "lookup/help_source.h"
#include "lookup/lookup.h"
#include "lookup/table_fixture.h"
#include "store/env.h"
#include "store/format.h"

namespace melvora::testing {
namespace {

using namespace screen;
using ::testing::ElementsAre;

std::string code(int i) {
  char b[8];
  std::snprintf(b, sizeof b, "C%03d", i);
  return b;
}

std::vector<std::string> codes(int from, int to) {
  std::vector<std::string> v;
  for (int i = from; i <= to; ++i) v.push_back(code(i));
  return v;
}

std::vector<Key> repeat(Key k, int n) {
  return std::vector<Key>(static_cast<std::size_t>(n), k);
}

std::vector<Key> operator+(std::vector<Key> a, const std::vector<Key>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

std::vector<Key> typed(const std::string& s) {
  std::vector<Key> v;
  for (unsigned char c : s) v.push_back(c);
  return v;
}

class ItemTableTest : public TableTest {
 protected:
  // Enter hands the marked record to the recording form, which leaves without writing; Esc
  // then ends the table.
  void probe(const data::Procedure& table, const std::vector<Key>& script) {
    ctx->proc.AUD_FRM = recorder(ctx->AUD.AUDIO_CODE);
    for (Key k : script) keys.push(k);
    keys.push({K_ENTER, K_ESC});
    ASSERT_TRUE(run(table, {})) << "the table asked for more keys";
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].action, 2);
  }
  std::string marked() const { return calls.empty() ? "" : calls[0].value; }
  std::vector<std::string> listed(std::size_t call = 0, int col = 4, int width = 8) const {
    return columnOf(calls.at(call).screen, 5, col, width, 20);
  }
  void addCodes(int n) {
    for (int i = 1; i <= n; ++i) addAudio(code(i), "Artist " + std::to_string(i), "Title");
  }
};

struct PagingCase {
  const char* name;
  std::vector<Key> script;
  int firstRow;  // code number on list row 1
  int marked;    // code number under the bar
};

// 50 items, 20 rows a page.
TEST_F(ItemTableTest, PagingRoutines) {
  addCodes(50);
  const std::vector<PagingCase> cases = {
      {"start", {}, 1, 1},
      {"PgDn", {K_PGDN}, 21, 21},
      {"PgDn to the end moves only as far as records remain", {K_PGDN, K_PGDN}, 31, 31},
      {"PgDn on the last page", {K_PGDN, K_PGDN, K_PGDN}, 31, 31},
      {"Ctrl-PgDn", {K_CTRL_PGDN}, 31, 50},
      {"Ctrl-PgDn then Ctrl-PgUp", {K_CTRL_PGDN, K_CTRL_PGUP}, 1, 1},
      {"PgUp on the first page", {K_PGUP}, 1, 1},
      {"Up on the first record", {K_UP}, 1, 1},
      {"PgDn then PgUp", {K_PGDN, K_PGUP}, 1, 1},
      {"Down at the page's end scrolls one row", repeat(K_DOWN, 20), 2, 21},
      {"Up at the page's top scrolls one row", {K_PGDN, K_UP}, 20, 20},
      {"PgUp with two records before the page", repeat(K_DOWN, 21) + std::vector<Key>{K_PGUP}, 1,
       20},
      {"End", {K_END}, 1, 20},
      {"Ctrl-PgDn then Up moves the bar", {K_CTRL_PGDN, K_UP}, 31, 49},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    calls.clear();
    probe(lookup::A_C_LKP, c.script);
    EXPECT_EQ(marked(), code(c.marked));
    EXPECT_EQ(listed(), codes(c.firstRow, c.firstRow + 19));
  }
}

TEST_F(ItemTableTest, FewerRecordsThanRows) {
  for (int i = 1; i <= 5; ++i) addAudio(code(i), "A", "T");
  const std::vector<PagingCase> cases = {
      // Down on the last record runs to row 20, is handed back, finds nothing; row 20 is
      // empty, so the bar goes to row 1.
      {"Down past the last record", repeat(K_DOWN, 5), 1, 1},
      {"Tab past the last record", repeat(K_TAB, 5), 1, 1},
      {"PgDn", {K_DOWN, K_DOWN, K_PGDN}, 1, 3},
      {"PgUp", {K_DOWN, K_PGUP}, 1, 2},
      {"Ctrl-PgDn", {K_CTRL_PGDN}, 1, 5},
      {"Ctrl-PgUp", {K_DOWN, K_CTRL_PGUP}, 1, 1},
  };
  std::vector<std::string> shown = codes(1, 5);
  shown.resize(20);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    calls.clear();
    probe(lookup::A_C_LKP, c.script);
    EXPECT_EQ(marked(), code(c.marked));
    EXPECT_EQ(listed(), shown);
  }
}

struct LocatorCase {
  void (*table)(data::Context&);
  std::string typed;
  std::string marked;
};

TEST_F(ItemTableTest, LocatorComparesAsItsKey) {
  addAudio("AB1", "alpha");
  addAudio("AB2", "Beta");
  addAudio("Ab3", "beta two");
  addAudio("B10", "Gamma");
  addAudio("ab4", "");
  addAudio("b20", "delta");
  const std::vector<LocatorCase> cases = {
      // The code key tells capitals from small letters.
      {lookup::A_C_LKP, "Ab", "Ab3"},
      {lookup::A_C_LKP, "a", "ab4"},
      {lookup::A_C_LKP, "B", "B10"},
      {lookup::A_C_LKP, "AB2", "AB2"},
      {lookup::A_C_LKP, "AB9\b", "AB1"},  // Backspace: "AB"
      {lookup::A_C_LKP, "b3", "b20"},     // beyond every key: the last record
      // The artist key does not.
      {lookup::A_A_LKP, "be", "AB2"},
      {lookup::A_A_LKP, "BETA T", "Ab3"},
      {lookup::A_A_LKP, "D", "b20"},
      {lookup::A_A_LKP, "zz", "B10"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    calls.clear();
    std::vector<Key> script;
    for (unsigned char ch : c.typed) script.push_back(ch == '\b' ? K_BACKSPACE : Key{ch});
    probe(c.table, script);
    EXPECT_EQ(marked(), c.marked);
  }
}

TEST_F(ItemTableTest, LocatorBeyondEveryKeyShowsTheLastRecordAtTheBottom) {
  addCodes(50);
  probe(lookup::A_C_LKP, typed("Z"));
  EXPECT_EQ(marked(), code(50));
  EXPECT_EQ(listed(), codes(31, 50));
}

TEST_F(ItemTableTest, LocatorTakesAtMostItsWidth) {
  addAudio("AB2XXXXX");
  addAudio("B1");
  EXPECT_FALSE(run(lookup::A_C_LKP, {'A', 'B', '2', 'X', 'X', 'X', 'X', 'X', 'Y', 'Y'}));
  EXPECT_EQ(keys.text(3, 46, 9), "AB2XXXXX ");
  EXPECT_EQ(keys.cell(3, 46).fg, 15);
  EXPECT_EQ(keys.cell(3, 46).bg, 0);
  EXPECT_EQ(keys.cursorRow, 3);
  EXPECT_EQ(keys.cursorCol, 54);
}

TEST_F(ItemTableTest, AnyOtherKeyBlanksTheLocator) {
  addCodes(30);
  EXPECT_FALSE(run(lookup::A_C_LKP, {'C', '0', '2', K_PGDN}));
  EXPECT_EQ(keys.text(3, 46, 8), std::string(8, ' '));
  EXPECT_EQ(keys.cursorCol, 46);
  // The positioning on "C02" came first: the page went on from there.
  EXPECT_EQ(trimmed(keys.text(5, 4, 8)), code(30 - 19));
}

// A store file layer that counts what a network share would carry to the server: reads (a
// batched read as one), lock calls and journal header reads, and the reads of the memo and
// data files. With `churn`, every journal header read shows the change counter moved on, as if
// another station had committed before each action: nothing cached may then be used again.
class CountingEnv : public store::EnvWrapper {
 public:
  using EnvWrapper::EnvWrapper;
  long reads = 0, locks = 0, headerReads = 0, memoReads = 0, dataReads = 0, keyReads = 0;
  bool churn = false;
  int open(const std::string& p, int f, int m) override {
    int fd = EnvWrapper::open(p, f, m);
    if (fd >= 0 && p.size() > 4 && p.compare(p.size() - 4, 4, ".MEM") == 0) memoFds_.insert(fd);
    if (fd >= 0 && p.size() > 4 && p.compare(p.size() - 4, 4, ".DAT") == 0) dataFds_.insert(fd);
    if (fd >= 0 && p.size() > 4 && p.compare(p.size() - 4, 2, ".K") == 0) keyFds_.insert(fd);
    return fd;
  }
  int close(int fd) override {
    memoFds_.erase(fd);
    dataFds_.erase(fd);
    keyFds_.erase(fd);
    return EnvWrapper::close(fd);
  }
  ssize_t pread(int fd, void* b, size_t n, off_t o) override {
    ++reads;
    if (batch_ == 0) countFile(fd);
    ssize_t got = EnvWrapper::pread(fd, b, n, o);
    if (n == 64 && o == 0 && got == 64) {  // the journal header
      ++headerReads;
      if (churn) {
        auto* h = static_cast<std::uint8_t*>(b);
        store::ondisk::wr64(h + 24, store::ondisk::rd64(h + 24) + std::uint64_t(headerReads));
        store::ondisk::sealPage(h, 64);
      }
    }
    return got;
  }
  int readMany(int fd, std::span<store::ReadRange> rs) override {
    const long before = reads;
    countFile(fd);
    ++batch_;
    const int r = Env::readMany(fd, rs);
    --batch_;
    reads = before + 1;
    return r;
  }
  int lock(int fd, off_t s, off_t l, short t, bool w) override {
    ++locks;
    return EnvWrapper::lock(fd, s, l, t, w);
  }

 private:
  void countFile(int fd) {
    memoReads += memoFds_.count(fd) ? 1 : 0;
    dataReads += dataFds_.count(fd) ? 1 : 0;
    keyReads += keyFds_.count(fd) ? 1 : 0;
  }
  std::set<int> memoFds_, dataFds_, keyFds_;
  int batch_ = 0;
};

struct Counts {
  long reads, locks, headerReads, memoReads, dataReads, keyReads;
};

class CountedTableTest : public ItemTableTest {
 protected:
  std::shared_ptr<CountingEnv> env;
  // The station again, on the counting layer, with the audio file shared.
  void reopenCounted() {
    ctx.reset();
    env = std::make_shared<CountingEnv>(store::defaultEnv());
    ctx = std::make_unique<data::Context>(dir.string(), *con, env);
    ctx->AUDIO.SHARE();
    ASSERT_EQ(ctx->store.ERRORCODE(), 0) << ctx->store.ERROR();
  }
  Counts now() const {
    return {env->reads,     env->locks,     env->headerReads,
            env->memoReads, env->dataReads, env->keyReads};
  }
  // What a run of the table on `script` (then Esc) cost.
  Counts cost(const data::Procedure& table, const std::vector<Key>& script) {
    for (Key k : script) keys.push(k);
    keys.push(K_ESC);
    const Counts a = now();
    EXPECT_TRUE(run(table, {}));
    const Counts b = now();
    return minus(b, a);
  }
  static Counts minus(const Counts& a, const Counts& b) {
    return {a.reads - b.reads,         a.locks - b.locks,
            a.headerReads - b.headerReads, a.memoReads - b.memoReads,
            a.dataReads - b.dataReads, a.keyReads - b.keyReads};
  }
};

// Keys typed faster than the page is rebuilt go into the locator first; the list is
// positioned once, after the last of them. Another station commits before every action, so
// each positioning reads its key pages again.
TEST_F(CountedTableTest, FastTypingPositionsOnce) {
  addCodes(200);
  reopenCounted();
  env->churn = true;
  const long none = cost(lookup::A_C_LKP, {}).keyReads;
  const long one = cost(lookup::A_C_LKP, typed("C1")).keyReads - none;
  const long six = cost(lookup::A_C_LKP, typed("C1C1C1")).keyReads - none;  // eight wide: all six
  EXPECT_GT(one, 0);
  EXPECT_LT(six, 2 * one) << "each keystroke rebuilt the page";
}

// A key press is one action: one shared lock and one journal check, however many records it
// reads. Pages read once are not read again while no station changes the file, and no row
// reads a memo. The titles run against the record order, so the rows of a page lie on many
// data pages; those are read together, in one batch.
TEST_F(CountedTableTest, AnActionLocksOnceAndReadsEachPageOnce) {
  for (int i = 1; i <= 1000; ++i) {
    char t[16];
    std::snprintf(t, sizeof t, "T%04d", (i * 379) % 1000);
    addAudio(code(i), "Artist", t);
  }
  reopenCounted();
  const Counts open = cost(lookup::A_T_LKP, {});  // the first page, from cold
  EXPECT_EQ(open.memoReads, 0);
  const Counts pgdn = minus(cost(lookup::A_T_LKP, {K_PGDN}), cost(lookup::A_T_LKP, {}));
  EXPECT_EQ(pgdn.locks, 2) << "one lock and one unlock";
  EXPECT_EQ(pgdn.headerReads, 1);
  EXPECT_EQ(pgdn.memoReads, 0);
  EXPECT_EQ(pgdn.dataReads, 1) << "the page's data pages in one batch";
  // Back and forth over pages read before: nothing is read but the journal header.
  const Counts again = cost(lookup::A_T_LKP, {K_PGDN, K_PGUP, K_PGDN});
  EXPECT_EQ(again.reads, again.headerReads);
  EXPECT_EQ(again.memoReads, 0);
}

TEST_F(ItemTableTest, InsAddsThroughTheFormAndMarksTheNewRecord) {
  addCodes(50);
  ctx->proc.AUD_FRM = recorder(ctx->AUD.AUDIO_CODE, [](data::Context& c, int call) {
    if (call != 1) return;
    c.AUD.AUDIO_CODE.set("C0255");
    c.AUD.FILE->ADD();
    c.ACTION = 0;
  });
  keys.push({K_INS, K_ENTER, K_ESC});
  ASSERT_TRUE(run(lookup::A_C_LKP, {}));
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].action, 1);
  EXPECT_EQ(calls[0].value, "");   // the buffer was cleared
  EXPECT_EQ(calls[0].pointer, 0);  // and the current record forgotten
  EXPECT_EQ(calls[1].value, "C0255");
  EXPECT_EQ(columnOf(calls[1].screen, 5, 4, 8, 2), (std::vector<std::string>{"C0255", "C026"}));
}

// Keys typed ahead after Ins belong to the form it opens, not to the locator.
TEST_F(ItemTableTest, InsFollowedAtOnceByTypingStillOpensTheForm) {
  addCodes(5);
  ctx->proc.AUD_FRM = recorder(ctx->AUD.AUDIO_CODE);
  keys.push({K_INS, 'C', '9', K_ESC});
  ASSERT_TRUE(run(lookup::A_C_LKP, {}));
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls[0].action, 1);
}

TEST_F(ItemTableTest, AbandonedFormLeavesThePage) {
  addCodes(50);
  ctx->proc.AUD_FRM = recorder(ctx->AUD.AUDIO_CODE);
  keys.push({K_PGDN, K_DOWN, K_INS, K_DEL, K_CTRL_ENTER, K_ENTER, K_ESC});
  ASSERT_TRUE(run(lookup::A_C_LKP, {}));
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[1].action, 3);
  EXPECT_EQ(calls[1].value, code(22));
  EXPECT_EQ(calls[2].action, 2);
  EXPECT_EQ(calls[2].value, code(22));
  EXPECT_EQ(calls[3].value, code(22));
  EXPECT_EQ(columnOf(calls[3].screen, 5, 4, 8, 20), codes(21, 40));
  EXPECT_EQ(ctx->ACTION, 0);
}

TEST_F(ItemTableTest, ChangedKeyFieldRebuildsThePageAroundTheRecord) {
  addCodes(50);
  ctx->proc.AUD_FRM = recorder(ctx->AUD.AUDIO_CODE, [](data::Context& c, int call) {
    if (call != 1) return;
    c.AUD.AUDIO_CODE.set("C999");
    c.AUD.FILE->PUT();
    c.ACTION = 0;
  });
  keys.push({K_ENTER, K_ENTER, K_ESC});
  ASSERT_TRUE(run(lookup::A_C_LKP, {}));
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].value, "C999");
  std::vector<std::string> last = codes(32, 50);
  last.push_back("C999");
  EXPECT_EQ(columnOf(calls[1].screen, 5, 4, 8, 20), last);
}

TEST_F(ItemTableTest, DeleteRebuildsTheSamePageKeepingTheBarRow) {
  addCodes(50);
  auto deleting = [](data::Context& c, int call) {
    if (c.ACTION != 3 || call > 2) return;
    c.AUD.FILE->DELETE();
    c.ACTION = 0;
  };
  ctx->proc.AUD_FRM = recorder(ctx->AUD.AUDIO_CODE, deleting);
  // On the first page: the rows below move up.
  keys.push({K_DOWN, K_DOWN, K_DOWN, K_DOWN, K_DEL, K_ENTER, K_ESC});
  ASSERT_TRUE(run(lookup::A_C_LKP, {}));
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].value, code(5));
  EXPECT_EQ(calls[1].value, code(6));
  std::vector<std::string> page = codes(1, 4);
  for (auto& s : codes(6, 21)) page.push_back(s);
  EXPECT_EQ(columnOf(calls[1].screen, 5, 4, 8, 20), page);

  // On the last page: the page moves down to stay full.
  calls.clear();
  keys.push({K_CTRL_PGDN, K_DEL, K_ENTER, K_ESC});
  ASSERT_TRUE(run(lookup::A_C_LKP, {}));
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].value, code(50));
  EXPECT_EQ(calls[1].value, code(49));
  EXPECT_EQ(columnOf(calls[1].screen, 5, 4, 8, 20), codes(30, 49));
}

TEST_F(ItemTableTest, EmptyFileOffersTheAddForm) {
  ctx->proc.AUD_FRM = recorder(ctx->AUD.AUDIO_CODE);
  ctx->ACTION = 0;
  // Abandoned: the table ends without taking a key.
  ASSERT_TRUE(run(lookup::A_C_LKP, {}));
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].action, 1);
  EXPECT_EQ(ctx->ACTION, 0);

  // Something added: the table goes on with it.
  calls.clear();
  ctx->proc.AUD_FRM = recorder(ctx->AUD.AUDIO_CODE, [](data::Context& c, int call) {
    if (call != 1) return;
    c.AUD.AUDIO_CODE.set("NEW");
    c.AUD.FILE->ADD();
    c.ACTION = 0;
  });
  keys.push({K_ENTER, K_ESC});
  ASSERT_TRUE(run(lookup::A_C_LKP, {}));
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].value, "NEW");

  // Emptied by a delete: the add form comes at once, and the table ends when it is left.
  calls.clear();
  ctx->proc.AUD_FRM = recorder(ctx->AUD.AUDIO_CODE, [](data::Context& c, int) {
    if (c.ACTION != 3) return;
    c.AUD.FILE->DELETE();
    c.ACTION = 0;
  });
  keys.push(K_DEL);
  ASSERT_TRUE(run(lookup::A_C_LKP, {}));
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].action, 1);
}

TEST_F(ItemTableTest, RecordsCountHoldsWhatTheKeyDoesNot) {
  addAudio("A1", "Someone");
  addAudio("A2", "");  // not in the artist key
  addAudio("A3", "Other");
  EXPECT_FALSE(run(lookup::A_A_LKP, {}));
  EXPECT_EQ(keys.text(25, 66, 13), "Records:    3");
  EXPECT_EQ(trimmed(keys.text(5, 4, 30)), "Other");
  EXPECT_EQ(trimmed(keys.text(6, 4, 30)), "Someone");
  EXPECT_EQ(trimmed(keys.text(7, 4, 30)), "");
}

TEST_F(ItemTableTest, RecordsCountAboveFourDigits) {
  for (int i = 1; i <= 10000; ++i) {
    ctx->AUD.FILE->CLEAR();
    ctx->AUD.AUDIO_CODE.set(std::to_string(i));
    ctx->AUD.FILE->ADD();
  }
  ASSERT_EQ(ctx->AUDIO.RECORDS(), 10000);
  EXPECT_FALSE(run(lookup::A_C_LKP, {}));
  EXPECT_EQ(keys.text(25, 75, 4), "****");
  ctx->AUD.FILE->DELETE();  // the last added is current
  EXPECT_FALSE(run(lookup::A_C_LKP, {}));
  EXPECT_EQ(keys.text(25, 75, 4), "9999");
}

TEST_F(ItemTableTest, RecordChangedElsewhereKeepsItsColumnsUntilThePageIsRebuilt) {
  addAudio("X1", "First");
  addAudio("X2", "Old artist");
  addAudio("X3", "Third");
  data::Context& b = station2();
  ctx->proc.AUD_FRM = recorder(ctx->AUD.AUDIO_CODE, [&b](data::Context&, int call) {
    if (call != 1) return;
    b.AUD.AUDIO_CODE.set("X2");
    b.AUD.FILE->GET(b.AUD.AUDIO_KEY);
    b.AUD.ARTIST.set("New artist");
    b.AUD.FILE->PUT();
    ASSERT_EQ(b.store.ERRORCODE(), 0) << b.store.ERROR();
  });
  keys.push({K_ENTER, K_ENTER, K_CTRL_PGUP, K_ENTER, K_ESC});
  ASSERT_TRUE(run(lookup::A_C_LKP, {}));
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(trimmed(calls[1].screen[5].substr(12, 30)), "Old artist");
  EXPECT_EQ(trimmed(calls[2].screen[5].substr(12, 30)), "New artist");
}

TEST_F(ItemTableTest, RecordDeletedElsewhereUnderTheBar) {
  addAudio("X1");
  addAudio("X2");
  addAudio("X3");
  data::Context& b = station2();
  ctx->proc.AUD_FRM = recorder(ctx->AUD.AUDIO_CODE, [&b](data::Context&, int call) {
    if (call != 1) return;
    b.AUD.AUDIO_CODE.set("X2");
    b.AUD.FILE->GET(b.AUD.AUDIO_KEY);
    b.AUD.FILE->DELETE();
    ASSERT_EQ(b.store.ERRORCODE(), 0) << b.store.ERROR();
  });
  // Del on the gone record does nothing; Enter skips the form and rebuilds the page.
  keys.push({K_ENTER, K_DOWN, K_DEL, K_ENTER, K_ENTER, K_ESC});
  ASSERT_TRUE(run(lookup::A_C_LKP, {}));
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].value, "X3");
  EXPECT_EQ(columnOf(calls[1].screen, 5, 4, 8, 3), (std::vector<std::string>{"X1", "X3", ""}));
}

// The page's edge record deleted elsewhere: paging on from it passes over no other record.
TEST_F(ItemTableTest, PagingFromAnEdgeRecordGoneElsewhere) {
  addCodes(30);
  data::Context& b = station2();
  struct Case {
    const char* name;
    std::vector<Key> before;  // keys before the record goes
    int gone;
    Key key;
    int firstRow;
  };
  const std::vector<Case> cases = {
      {"PgDn after the last row went", {}, 20, K_PGDN, 11},
      {"Down after the last row went", {}, 20, K_END, 2},
      {"Up after the first row went", {K_PGDN}, 11, K_UP, 10},
      {"PgUp after the first row went", {K_PGDN}, 11, K_PGUP, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    calls.clear();
    ctx->proc.AUD_FRM = recorder(ctx->AUD.AUDIO_CODE, [&](data::Context&, int call) {
      if (call != 1) return;
      b.AUD.AUDIO_CODE.set(code(c.gone));
      b.AUD.FILE->GET(b.AUD.AUDIO_KEY);
      b.AUD.FILE->DELETE();
      ASSERT_EQ(b.store.ERRORCODE(), 0) << b.store.ERROR();
    });
    for (Key k : c.before) keys.push(k);
    keys.push(K_ENTER);
    keys.push(c.key);
    if (c.key == K_END) keys.push(K_DOWN);
    keys.push({K_ENTER, K_ESC});
    ASSERT_TRUE(run(lookup::A_C_LKP, {}));
    ASSERT_EQ(calls.size(), 2u);
    // The gone record keeps its row until the page is rebuilt; its neighbour follows it.
    EXPECT_EQ(columnOf(calls[1].screen, 5, 4, 8, 20), codes(c.firstRow, c.firstRow + 19));
    // Put the record back for the next case.
    ctx->AUD.FILE->CLEAR();
    ctx->AUD.AUDIO_CODE.set(code(c.gone));
    ctx->AUD.FILE->ADD();
  }
}

// A damaged key file gives a clear message, not a silently short list.
TEST_F(ItemTableTest, DamagedKeyFileIsReported) {
  addCodes(300);
  ctx.reset();
  {
    std::fstream k(dir / "AUDIO.K01", std::ios::in | std::ios::out | std::ios::binary);
    k.seekp(0, std::ios::end);
    const auto size = static_cast<std::size_t>(k.tellp());
    ASSERT_GE(size, 8192u);
    k.seekp(4096);
    k << std::string(size - 4096, '\xAB');
  }
  ctx = std::make_unique<data::Context>(dir.string(), *con);
  ctx->AUDIO.SHARE();
  EXPECT_FALSE(run(lookup::A_C_LKP, {}));
  EXPECT_NE(keys.dump().find("reading AUDIO"), std::string::npos) << keys.dump();
}

// A garbled data page: after the box the table ends; an empty page here is no empty file,
// so the add form must not be offered over the damage.
TEST_F(ItemTableTest, UnreadableDataPageEndsTheTable) {
  addCodes(30);
  ctx.reset();
  {
    std::fstream d(dir / "AUDIO.DAT", std::ios::in | std::ios::out | std::ios::binary);
    d.seekp(4096 + 64);
    d << std::string(256, '\xAB');
  }
  ctx = std::make_unique<data::Context>(dir.string(), *con);
  ctx->AUDIO.SHARE();
  ASSERT_EQ(ctx->store.ERRORCODE(), 0) << ctx->store.ERROR();
  ctx->proc.AUD_FRM = recorder(ctx->AUD.AUDIO_CODE);
  ctx->ACTION = 0;
  EXPECT_TRUE(run(lookup::A_C_LKP, {K_ENTER})) << keys.dump();
  EXPECT_NE(keys.dump().find("reading AUDIO"), std::string::npos) << keys.dump();
  EXPECT_TRUE(calls.empty());
  EXPECT_EQ(ctx->ACTION, 0);
}

TEST_F(ItemTableTest, MediaCodesFormOneBlock) {
  addAudio("I1", "", "", "cd");
  addAudio("I2", "", "", "LP");
  addAudio("I3", "", "", "CD");
  addAudio("I4", "", "", "mc");
  addAudio("I5", "", "", "lp");
  addAudio("I6", "", "", "CD");
  addAudio("I7", "", "", "");
  const std::vector<LocatorCase> cases = {
      {lookup::A_M_LKP, "LP", "I2"},
      {lookup::A_M_LKP, "lp", "I2"},
      {lookup::A_M_LKP, "D", "I2"},  // the next media code after it
      {lookup::A_M_LKP, "M", "I4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    calls.clear();
    probe(c.table, typed(c.typed));
    EXPECT_EQ(marked(), c.marked);
    EXPECT_THAT(columnOf(calls[0].screen, 5, 4, 8, 7),
                ElementsAre("cd", "CD", "CD", "LP", "lp", "mc", ""));
  }
}

TEST_F(ItemTableTest, ItemScreenLayout) {
  addAudio("A1", "Artist", "Title");
  addAudio("A2");
  EXPECT_FALSE(run(lookup::A_C_LKP, {}));
  EXPECT_EQ(keys.text(1, 33, 17), "\xC4 Audio Library \xC4");
  EXPECT_EQ(keys.text(3, 29, 16), "Select by code -");
  EXPECT_EQ(keys.text(4, 1, 2), "\xC3\xC4");
  EXPECT_EQ(keys.text(4, 79, 2), "\xC4\xB4");
  EXPECT_EQ(keys.text(25, 63, 18), "\xC4\xC4 Records:    2 \xD9");
  EXPECT_EQ(keys.text(5, 4, 8), "A1      ");
  EXPECT_EQ(trimmed(keys.text(5, 13, 30)), "Artist");
  EXPECT_EQ(trimmed(keys.text(5, 44, 35)), "Title");
  EXPECT_EQ(keys.cell(2, 2), (Cell{' ', 0, 3}));
  // The bar covers columns 3 to 79 of its row, in the list's colours reversed.
  EXPECT_EQ(keys.cell(5, 3), (Cell{' ', 3, 0}));
  EXPECT_EQ(keys.cell(5, 79).bg, 0);
  EXPECT_EQ(keys.cell(5, 2).bg, 3);
  EXPECT_EQ(keys.cell(6, 3).bg, 3);
}

TEST_F(ItemTableTest, F1ShowsTheTablesTopic) {
  addAudio("A1");
  const std::string help = (dir / "MELVORA.HLP").string();
  std::ofstream(help) << "@A_C_LKP\nBrowsing by code explained.\n@OTHER\nWrong topic.\n";
  con->helpFile(help);
  EXPECT_FALSE(run(lookup::A_C_LKP, {K_F1}));
  EXPECT_NE(keys.dump().find("Browsing by code explained."), std::string::npos) << keys.dump();
}

struct InstanceCase {
  void (*table)(data::Context&);
  std::string help, title;
  int titleRow, titleCol;
  std::string prompt;
  int promptRow, promptCol, locatorCol, width;
  std::vector<std::pair<int, std::string>> shown;  // screen column, text on the first row
};

// The first line of a topic in the program's help texts.
TEST_F(TableTest, TheNineInstances) {
  for (store::File* f : {ctx->AUD.FILE, ctx->VID.FILE}) {
    f->CLEAR();
    f->setText(0, "K1");
    f->setText(1, "Art");
    f->setText(2, "Tit");
    f->setText(3, "MD");
    f->ADD();
  }
  ctx->MED.MEDIA_CODE.set("MD");
  ctx->MED.MEDIA_NAME.set("Media name");
  ctx->MED.FILE->ADD();
  con->helpFile(std::string(MELVORA_SOURCE_DIR) + "/help/lookup.hlp");
  using P = std::vector<std::pair<int, std::string>>;
  const std::vector<InstanceCase> cases = {
      {lookup::A_C_LKP, "A_C_LKP", "Audio Library", 1, 35, "Select by code -", 3, 29, 46, 8,
       P{{4, "K1"}, {13, "Art"}, {44, "Tit"}}},
      {lookup::A_T_LKP, "A_T_LKP", "Audio Library", 1, 35, "Select by title -", 3, 15, 33, 35,
       P{{4, "Tit"}, {40, "Art"}, {71, "K1"}}},
      {lookup::A_A_LKP, "A_A_LKP", "Audio Library", 1, 35, "Select by artist -", 3, 17, 36, 30,
       P{{4, "Art"}, {35, "Tit"}, {71, "K1"}}},
      {lookup::A_M_LKP, "A_M_LKP", "Audio Library", 1, 35, "Select by media type -", 3, 26, 49, 8,
       P{{4, "MD"}, {13, "Art"}, {44, "Tit"}}},
      {lookup::V_C_LKP, "V_C_LKP", "Video Library", 1, 35, "Select by code -", 3, 29, 46, 8,
       P{{4, "K1"}, {13, "Art"}, {44, "Tit"}}},
      {lookup::V_T_LKP, "V_T_LKP", "Video Library", 1, 35, "Select by title -", 3, 15, 33, 35,
       P{{4, "Tit"}, {40, "Art"}, {71, "K1"}}},
      {lookup::V_A_LKP, "V_A_LKP", "Video Library", 1, 35, "Select by artist -", 3, 17, 36, 30,
       P{{4, "Art"}, {35, "Tit"}, {71, "K1"}}},
      {lookup::V_M_LKP, "V_M_LKP", "Video Library", 1, 35, "Select by media -", 3, 28, 46, 8,
       P{{4, "MD"}, {13, "Art"}, {44, "Tit"}}},
      // The window at screen row 3, column 19.
      {lookup::MEDIA_LKP, "MED_LKP", "Media Type Selection", 3, 31, "Select by code -", 5, 28, 45,
       8, P{{21, "MD"}, {30, "Media name"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.help);
    ctx->ACTION = 0;
    EXPECT_FALSE(run(c.table, {}));
    EXPECT_EQ(keys.text(c.titleRow, c.titleCol - 1, c.title.size() + 2), " " + c.title + " ");
    EXPECT_EQ(keys.text(c.promptRow, c.promptCol, c.prompt.size()), c.prompt);
    EXPECT_EQ(keys.cell(c.promptRow, c.locatorCol).bg, 0);
    EXPECT_EQ(keys.cell(c.promptRow, c.locatorCol + c.width - 1).fg, 15);
    EXPECT_EQ(keys.cell(c.promptRow, c.locatorCol + c.width).bg, 3);
    EXPECT_EQ(keys.cell(c.promptRow, c.locatorCol - 1).bg, 3);
    for (const auto& [col, text] : c.shown)
      EXPECT_EQ(keys.text(c.promptRow + 2, col, text.size() + 1), text + " ") << col;
    // F1 shows the screen's topic.
    const std::string line = helpFirstLine("lookup.hlp", c.help);
    ASSERT_FALSE(line.empty());
    EXPECT_FALSE(run(c.table, {K_F1}));
    EXPECT_NE(keys.dump().find(line.substr(0, 40)), std::string::npos) << keys.dump();
  }
}

class MediaTableTest : public TableTest {
 protected:
  void SetUp() override {
    TableTest::SetUp();
    for (const char* c : {"CD", "DVD", "LP", "MC", "VHS"}) addMedia(c, std::string(c) + " name");
    ctx->proc.MED_FRM = recorder(ctx->MED.MEDIA_CODE);
  }
  // As an item form calls it: the item's code read by key, action code 4.
  bool pick(const std::string& start, std::initializer_list<Key> script) {
    ctx->MED.MEDIA_CODE.set(start);
    ctx->MED.FILE->GET(ctx->MED.MEDIA_KEY);
    ctx->ACTION = 4;
    return run(lookup::MEDIA_LKP, script);
  }
  std::string picked() const { return trimmed(ctx->MED.MEDIA_CODE.get()); }
};

TEST_F(MediaTableTest, SelectModeHandsTheRecordBack) {
  ASSERT_TRUE(pick("LP", {K_ENTER}));
  EXPECT_EQ(ctx->ACTION, 0);
  EXPECT_EQ(picked(), "LP");
  EXPECT_EQ(trimmed(ctx->MED.MEDIA_NAME.get()), "LP name");

  ASSERT_TRUE(pick("LP", {K_DOWN, K_ENTER}));
  EXPECT_EQ(ctx->ACTION, 0);
  EXPECT_EQ(picked(), "MC");

  // No record read: the first code at or after the buffer's.
  ctx->MED.FILE->GET(std::int64_t{0});
  ctx->MED.MEDIA_CODE.set("e");
  ctx->ACTION = 4;
  ASSERT_TRUE(run(lookup::MEDIA_LKP, {K_ENTER}));
  EXPECT_EQ(picked(), "LP");

  ASSERT_TRUE(pick("LP", {K_ESC}));
  EXPECT_EQ(ctx->ACTION, 4);
  ASSERT_TRUE(pick("LP", {K_CTRL_ESC}));
  EXPECT_EQ(ctx->ACTION, 4);
  EXPECT_TRUE(calls.empty());
}

TEST_F(MediaTableTest, CtrlEnterInSelectModeOpensTheChangeForm) {
  ASSERT_TRUE(pick("DVD", {K_CTRL_ENTER, K_ESC}));
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].action, 2);
  EXPECT_EQ(calls[0].value, "DVD");
  EXPECT_EQ(ctx->ACTION, 4);
}

// Handing back a record deleted at another station would give the form a blank code.
TEST_F(MediaTableTest, SelectModeEnterOnARecordGoneElsewhereStaysOpen) {
  data::Context& b = station2();
  ctx->proc.MED_FRM = recorder(ctx->MED.MEDIA_CODE, [&b](data::Context&, int) {
    b.MED.MEDIA_CODE.set("LP");
    b.MED.FILE->GET(b.MED.MEDIA_KEY);
    b.MED.FILE->DELETE();
    ASSERT_EQ(b.store.ERRORCODE(), 0) << b.store.ERROR();
  });
  const int beeps = keys.beeps;
  ASSERT_TRUE(pick("LP", {K_CTRL_ENTER, K_ENTER, K_ENTER}));
  EXPECT_EQ(keys.beeps, beeps + 1);
  EXPECT_EQ(ctx->ACTION, 0);
  EXPECT_EQ(picked(), "MC");

  // The first Enter handed nothing back: Esc then leaves without a pick.
  calls.clear();
  ctx->proc.MED_FRM = recorder(ctx->MED.MEDIA_CODE, [&b](data::Context&, int) {
    b.MED.MEDIA_CODE.set("MC");
    b.MED.FILE->GET(b.MED.MEDIA_KEY);
    b.MED.FILE->DELETE();
  });
  ASSERT_TRUE(pick("MC", {K_CTRL_ENTER, K_ENTER, K_ESC}));
  EXPECT_EQ(ctx->ACTION, 4);
}

TEST_F(MediaTableTest, WindowOverTheFormWithItsShadow) {
  ScreenDecl under;
  under.items = {fill(1, 1, 25, 80, 'x', 7, 1)};
  auto form = con->open(under);
  for (int i = 1; i <= 10; ++i) addMedia("M" + std::to_string(10 + i));
  // 15 codes: Down from the twelfth row scrolls the window's list.
  EXPECT_FALSE(pick("CD", {K_DOWN, K_DOWN, K_DOWN, K_DOWN, K_DOWN, K_DOWN, K_DOWN, K_DOWN, K_DOWN,
                           K_DOWN, K_DOWN, K_DOWN}));
  EXPECT_EQ(trimmed(keys.text(7, 21, 8)), "DVD");
  EXPECT_EQ(trimmed(keys.text(18, 21, 8)), "M20");
  EXPECT_EQ(trimmed(keys.text(18, 30, 30)), "");
  EXPECT_EQ(keys.cell(18, 20), (Cell{' ', 3, 0}));  // the bar, columns 2 to 42
  EXPECT_EQ(keys.cell(18, 60).bg, 0);
  EXPECT_EQ(keys.text(3, 19, 1), "\xDA");
  EXPECT_EQ(keys.text(3, 31, 20), "Media Type Selection");
  EXPECT_EQ(keys.text(5, 28, 16), "Select by code -");
  EXPECT_EQ(keys.text(19, 19, 1), "\xC0");
  EXPECT_EQ(keys.text(19, 47, 13), "Records:   15");
  // Shadow: column 44 of rows 2 to 18, row 18 from column 3; the corners keep the form.
  for (int r = 4; r <= 20; ++r) EXPECT_EQ(keys.cell(r, 62), (Cell{0xDF, 0, 0})) << r;
  for (int c = 21; c <= 62; ++c) EXPECT_EQ(keys.cell(20, c), (Cell{0xDF, 0, 0})) << c;
  EXPECT_EQ(keys.cell(3, 62), (Cell{'x', 7, 1}));
  EXPECT_EQ(keys.cell(20, 19), (Cell{'x', 7, 1}));
  EXPECT_EQ(keys.cell(20, 20), (Cell{'x', 7, 1}));
  EXPECT_EQ(keys.cell(21, 30), (Cell{'x', 7, 1}));
  EXPECT_EQ(keys.cell(10, 18), (Cell{'x', 7, 1}));
}

}  // namespace
}  // namespace melvora::testing
