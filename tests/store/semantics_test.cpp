// What the callers rely on, one station: positioning, keys, updates and their error codes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <utility>
#include <vector>

#include "fixture.h"
#include "store/impl.h"
#include "store/maintenance.h"

namespace melvora::store::testing {
namespace {

class SemanticsTest : public ::testing::Test {
 protected:
  TempDir dir;
  Station st{dir.str()};
  File& f = st.f;
  KeyRef codeKey = f.key("CODE_KEY"), artistKey = f.key("ARTIST_KEY"), mainKey = f.key("MAIN_KEY");

  void SetUp() override {
    f.CREATE();
    ASSERT_EQ(st.code(), 0) << st.store.ERROR();
    f.CLOSE();
    f.SHARE();
    ASSERT_EQ(st.code(), 0) << st.store.ERROR();
  }
  // Reads with NEXT (or PREVIOUS) until 33; the codes in the order read.
  std::vector<std::string> walk(bool forward, int limit = 100) {
    std::vector<std::string> out;
    while (limit-- > 0) {
      forward ? f.NEXT() : f.PREVIOUS();
      if (st.code() != 0) {
        EXPECT_EQ(st.code(), E_NOT_AVAILABLE);
        break;
      }
      out.push_back(st.codeText());
    }
    return out;
  }
  using V = std::vector<std::string>;
};

TEST_F(SemanticsTest, KeyOrderDuplicatesByRecordNumberCaseFoldingAndBlanks) {
  st.add("C3", "beta");
  st.add("A1", "Alpha");
  st.add("B2", "");          // blank artist: not in the artist key
  st.add("b2", "ALPHA", 1);  // ("B2", 0) would repeat the case-insensitive MAIN_KEY
  st.add("D4", "alpha");
  f.SET(codeKey);
  EXPECT_EQ(walk(true), (V{"A1", "B2", "C3", "D4", "b2"}));  // by character code
  f.SET(codeKey);
  EXPECT_EQ(walk(false), (V{"b2", "D4", "C3", "B2", "A1"}));
  f.SET(artistKey);
  // "Alpha", "ALPHA", "alpha" are equal in a case-insensitive key: by record number (2, 4, 5).
  EXPECT_EQ(walk(true), (V{"A1", "b2", "D4", "C3"}));
  f.SET();
  EXPECT_EQ(walk(true), (V{"C3", "A1", "B2", "b2", "D4"}));
  EXPECT_EQ(f.RECORDS(), 5);

  // GET by key finds the first by record number of equal values; folding applies to the value.
  f.CLEAR();
  f.setText(ARTIST, "aLpHa");
  f.GET(artistKey);
  ASSERT_EQ(st.code(), 0);
  EXPECT_EQ(st.codeText(), "A1");
  EXPECT_EQ(f.POINTER(), 2);
  f.CLEAR();
  f.GET(artistKey);  // blank value: never in the key
  EXPECT_EQ(st.code(), E_NOT_FOUND);
  EXPECT_EQ(st.store.ERROR(), "RECORD NOT FOUND");
}

TEST_F(SemanticsTest, SetWithValueAndRecordNumber) {
  st.add("A", "x");  // 1
  st.add("B", "y");  // 2
  st.add("C", "y");  // 3
  st.add("D", "y");  // 4
  st.add("E", "z");  // 5
  struct Case {
    std::string artist;
    int n;
    std::string next, prev;  // "" : 33
  } cases[] = {
      {"y", 0, "B", "B"},   // equal value: PREVIOUS reads it too
      {"y", 3, "C", "C"},   // n decides among equal values
      {"y", 5, "E", "D"},   // past the last y: NEXT reads the next value, PREVIOUS the one before
      {"xa", 0, "B", "A"},  // between values: PREVIOUS reads the one before
      {"a", 0, "A", ""},    // before everything
      {"zz", 0, "", "E"},   // after everything
  };
  for (const auto& c : cases) {
    for (bool forward : {true, false}) {
      f.CLEAR();
      f.setText(ARTIST, c.artist);
      f.SET(artistKey, artistKey, c.n);
      ASSERT_EQ(st.code(), 0);
      forward ? f.NEXT() : f.PREVIOUS();
      const std::string& want = forward ? c.next : c.prev;
      if (want.empty()) {
        EXPECT_EQ(st.code(), E_NOT_AVAILABLE) << c.artist << " " << c.n << " " << forward;
        EXPECT_EQ(st.codeText(), "") << "buffer unchanged on 33";
      } else {
        EXPECT_EQ(st.code(), 0) << c.artist << " " << c.n;
        EXPECT_EQ(st.codeText(), want) << c.artist << " " << c.n << " " << forward;
      }
    }
  }
  // The lowest and highest buffer values position before and after every entry.
  f.CLEAR(-1);
  f.SET(artistKey, artistKey);
  f.NEXT();
  EXPECT_EQ(st.codeText(), "A");
  f.CLEAR(1);
  f.SET(artistKey, artistKey);
  f.PREVIOUS();
  EXPECT_EQ(st.codeText(), "E");
}

TEST_F(SemanticsTest, EndsSkipAndEofBof) {
  f.SET(codeKey);
  EXPECT_TRUE(f.EOF_());
  EXPECT_TRUE(f.BOF());
  f.NEXT();
  EXPECT_EQ(st.code(), E_NOT_AVAILABLE);
  for (auto c : {"A", "B", "C", "D"}) st.add(c, "");

  f.SET(codeKey);
  EXPECT_FALSE(f.EOF_());
  f.NEXT();
  EXPECT_EQ(st.codeText(), "A");
  EXPECT_FALSE(f.EOF_());
  f.SKIP(-1);  // re-read the same record
  f.NEXT();
  EXPECT_EQ(st.codeText(), "A");
  f.SKIP(2);
  f.NEXT();
  EXPECT_EQ(st.codeText(), "D");
  EXPECT_TRUE(f.EOF_());  // NEXT read the last
  f.NEXT();
  EXPECT_EQ(st.code(), E_NOT_AVAILABLE);
  EXPECT_EQ(st.codeText(), "D");
  f.PREVIOUS();
  EXPECT_EQ(st.codeText(), "D");
  f.SKIP(-10);  // stops at the start
  EXPECT_TRUE(f.BOF());
  f.NEXT();
  EXPECT_EQ(st.codeText(), "A");
  f.PREVIOUS();
  EXPECT_EQ(st.codeText(), "A");
  EXPECT_TRUE(f.BOF());
  f.SET(codeKey);
  f.SKIP(-1);  // from the end
  f.PREVIOUS();
  EXPECT_EQ(st.codeText(), "C");
}

// Reads inside a ReadScope (one lock for many reads, pages read ahead, memos left unread)
// find the same records and ends as reads without one, across leaves and in both directions.
TEST_F(SemanticsTest, ReadsInAScopeMatchReadsWithout) {
  for (int i = 0; i < 400; ++i)
    st.add("K" + std::to_string(1000 + (i * 7919) % 400), "artist " + std::to_string(i % 37));
  struct Step {
    std::string code;
    bool eof, bof;
    bool operator==(const Step&) const = default;
  };
  auto walk = [&](KeyRef k, bool forward) {
    std::vector<Step> out;
    f.SET(k);
    for (;;) {
      forward ? f.NEXT() : f.PREVIOUS();
      if (st.code() != 0) break;
      out.push_back({st.codeText(), f.EOF_(), f.BOF()});
    }
    EXPECT_EQ(st.code(), E_NOT_AVAILABLE);
    return out;
  };
  for (KeyRef k : {codeKey, artistKey}) {
    for (bool forward : {true, false}) {
      const std::vector<Step> plain = walk(k, forward);
      ASSERT_EQ(plain.size(), 400u);
      for (int rows : {1, 20}) {
        ReadScope scope(st.store, rows, rows == 1);
        EXPECT_EQ(walk(k, forward), plain) << "rows " << rows << (forward ? " forward" : " back");
      }
    }
  }
}

// A read that leaves the memo unread gets it when the memo is asked for, and an update of that
// buffer keeps the stored memo; one that cannot be read fails the update instead of blanking it.
TEST_F(SemanticsTest, AMemoLeftUnreadIsReadWhenAskedAndNeverLostByAnUpdate) {
  st.add("A", "one");
  st.add("B", "two");
  auto readRow = [&](const std::string& code) {
    ReadScope row(st.store, 20, false);
    f.CLEAR();
    f.setText(CODE, code);
    f.GET(codeKey);
    ASSERT_EQ(st.code(), 0);
  };
  readRow("A");
  EXPECT_EQ(f.memo().substr(0, 9), "memo of A");
  readRow("A");
  f.setText(ARTIST, "changed");
  f.PUT();
  ASSERT_EQ(st.code(), 0);
  readRow("B");
  f.setText(CODE, "B2");
  f.ADD();  // a copy of B takes B's memo
  ASSERT_EQ(st.code(), 0);
  for (auto [code, memo] : {std::pair{"A", "memo of A"}, {"B2", "memo of B"}}) {
    f.CLEAR();
    f.setText(CODE, code);
    f.GET(codeKey);
    EXPECT_EQ(f.memo().substr(0, 9), memo) << code;
  }

  // The memo page garbled on disk, after a row read that left it unread.
  readRow("A");
  f.CLOSE();
  {
    std::fstream m(dir.path / "ITEM.MEM", std::ios::in | std::ios::out | std::ios::binary);
    m.seekp(4096 + 100);
    m.write("garbled", 7);
  }
  f.SHARE();
  EXPECT_EQ(f.memo(), std::string(50, ' '));
  f.setText(ARTIST, "lost?");
  f.PUT();
  EXPECT_EQ(st.code(), E_BAD_MEMO_FILE);
  f.CLEAR();
  f.setText(CODE, "A");
  {
    ReadScope row(st.store, 1, false);
    f.GET(codeKey);
  }
  EXPECT_EQ(f.text(ARTIST).substr(0, 7), "changed");
}

TEST_F(SemanticsTest, UniqueKeysAddPutDeleteAndSlotReuse) {
  st.add("A", "one", 1);
  st.add("B", "two", 1);
  st.add("C", "three", 1);
  // Unique case-sensitive: "a" is new. Unique case-insensitive MAIN_KEY: ("a", 1) repeats ("A", 1).
  f.CLEAR();
  f.setText(CODE, "a");
  f.setNumber(NUM, 1);
  f.GET(0);
  EXPECT_TRUE(f.DUPLICATE());
  EXPECT_FALSE(f.DUPLICATE(codeKey));
  EXPECT_TRUE(f.DUPLICATE(mainKey));
  f.ADD();
  EXPECT_EQ(st.code(), E_DUPLICATE_KEY);
  EXPECT_EQ(st.store.ERROR(), "CREATES DUPLICATE KEY");
  EXPECT_EQ(f.RECORDS(), 3);
  f.setNumber(NUM, 2);
  f.ADD();
  EXPECT_EQ(st.code(), 0);
  EXPECT_EQ(f.POINTER(), 4);

  // PUT: the record does not count against itself; a changed key moves in every key.
  f.GET(2);
  EXPECT_FALSE(f.DUPLICATE());
  f.setText(ARTIST, "zzz");
  f.setMemo("changed");
  f.PUT();
  ASSERT_EQ(st.code(), 0);
  f.setText(CODE, "A");
  f.PUT();
  EXPECT_EQ(st.code(), E_DUPLICATE_KEY);
  f.GET(2);
  EXPECT_EQ(st.codeText(), "B");
  EXPECT_EQ(f.memo().substr(0, 7), "changed");
  f.SET(artistKey);
  f.PREVIOUS();
  EXPECT_EQ(st.codeText(), "B");

  // DELETE frees the slot; the next ADD reuses it.
  f.GET(1);
  f.DELETE();
  ASSERT_EQ(st.code(), 0);
  EXPECT_EQ(f.POINTER(), 0);
  f.DELETE();
  EXPECT_EQ(st.code(), E_NOT_AVAILABLE);
  f.PUT();
  EXPECT_EQ(st.code(), E_NOT_AVAILABLE);
  f.GET(1);
  EXPECT_EQ(st.code(), E_NOT_FOUND);
  f.CLEAR();
  f.setText(CODE, "A");
  f.GET(codeKey);
  EXPECT_EQ(st.code(), E_NOT_FOUND);
  st.add("A", "again", 1);  // no longer a duplicate
  EXPECT_EQ(f.POINTER(), 1);
  EXPECT_EQ(f.RECORDS(), 4);

  // GET(n) edges.
  for (std::int64_t n : {0LL, -1LL, 5LL, 1000LL}) {
    f.GET(n);
    EXPECT_EQ(st.code(), E_NOT_FOUND) << n;
  }
  EXPECT_EQ(f.POINTER(), 0);
}

TEST_F(SemanticsTest, BufferFieldsClampAndPad) {
  f.CLEAR();
  f.setText(CODE, "TOOLONGCODE");
  EXPECT_EQ(f.text(CODE), "TOOLONGC");
  f.setText(CODE, "ab");
  EXPECT_EQ(f.text(CODE), "ab      ");
  f.setNumber(NUM, 12345);
  EXPECT_EQ(f.number(NUM), 999);
  f.setNumber(NUM, -12345);
  EXPECT_EQ(f.number(NUM), -999);
  f.setNumber(LEN, -7);
  EXPECT_EQ(f.number(LEN), -7);
  f.setMemo("m");
  EXPECT_EQ(f.memo().size(), 50u);
  f.CLEAR();
  EXPECT_EQ(f.number(NUM), 0);
  EXPECT_EQ(f.memo(), std::string(50, ' '));
}

TEST_F(SemanticsTest, WalkSurvivesUpdatesBetweenReads) {
  for (auto c : {"A", "B", "C", "D", "E"}) st.add(c, "");
  Station other(dir.str());
  other.f.SHARE();
  ASSERT_EQ(other.code(), 0) << other.store.ERROR();
  f.SET(codeKey);
  f.NEXT();
  f.NEXT();
  EXPECT_EQ(st.codeText(), "B");
  // Another station deletes the next one and adds one further on.
  other.f.CLEAR();
  other.f.setText(CODE, "C");
  other.f.GET(other.f.key("CODE_KEY"));
  other.f.DELETE();
  ASSERT_EQ(other.code(), 0);
  other.add("BB", "");
  f.NEXT();
  EXPECT_EQ(st.codeText(), "BB");
  f.NEXT();
  EXPECT_EQ(st.codeText(), "D");
}

TEST_F(SemanticsTest, ManyRecordsSplitTheTreeAndBuildMatches) {
  const int n = 3000;
  st.store.setDurable(false);
  for (int i = 0; i < n; ++i) {
    char code[16];
    std::snprintf(code, sizeof code, "K%05d", (i * 7919) % n);
    st.add(code, i % 2 ? "odd" : "even", i % 100);
  }
  auto check = [&] {
    f.SET(codeKey);
    std::string last;
    int count = 0;
    for (;;) {
      f.NEXT();
      if (st.code()) break;
      EXPECT_LT(last, st.codeText());
      last = st.codeText();
      ++count;
    }
    EXPECT_EQ(count, n);
    f.CLEAR();
    f.setText(CODE, "K01234");
    f.GET(codeKey);
    EXPECT_EQ(st.code(), 0);
    EXPECT_EQ(st.codeText(), "K01234");
  };
  check();
  f.OPEN();
  ASSERT_EQ(st.code(), 0);
  f.BUILD();  // sorted in memory
  ASSERT_EQ(st.code(), 0) << st.store.ERROR();
  check();
  Limits small;
  small.buildRunBytes = 4096;  // sorted in many runs, spilled and merged
  st.store.setLimits(small);
  f.BUILD();
  st.store.setLimits({});
  ASSERT_EQ(st.code(), 0) << st.store.ERROR();
  check();
  auto rep = verify(f);
  EXPECT_TRUE(rep.ok) << (rep.problems.empty() ? "" : rep.problems[0]);
  EXPECT_EQ(rep.records, n);
  st.add("ZZZ", "odd");
  f.SET(codeKey);
  f.PREVIOUS();
  EXPECT_EQ(st.codeText(), "ZZZ");
}

// BUILD orders by the value bytes that differ: values alike in their first sixteen differing
// bytes and apart only after them, equal values in other cases (by record number), each
// sorted in memory and in spilled runs.
TEST_F(SemanticsTest, BuildOrdersValuesThatDifferOnlyLate) {
  st.store.setDurable(false);
  std::vector<std::pair<std::string, int>> want;  // folded artist, record number
  const char* tails[] = {"zz", "ab", "Zy", "aa", "AB", "b ", "zz"};
  for (int i = 0; i < 140; ++i) {
    // Every one of the twenty bytes differs somewhere; most records share the first 18.
    std::string artist = i % 5 == 0 ? "QRSTUVWXYZabcdefghij" : "abcdefghijklmnopqr";
    artist += tails[i % 7];
    if (i % 11 == 0) artist[3] = 'Z';
    char code[16];
    std::snprintf(code, sizeof code, "C%03d", i);
    st.add(code, artist);
    for (char& c : artist)
      if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    artist.resize(20, ' ');
    want.emplace_back(artist, i + 1);
  }
  std::sort(want.begin(), want.end());
  f.OPEN();
  ASSERT_EQ(st.code(), 0);
  for (std::size_t run : {Limits{}.buildRunBytes, std::size_t(300)}) {
    Limits limits;
    limits.buildRunBytes = run;
    st.store.setLimits(limits);
    f.BUILD();
    st.store.setLimits({});
    ASSERT_EQ(st.code(), 0) << st.store.ERROR();
    f.SET(artistKey);
    std::vector<std::pair<std::string, int>> got;
    for (f.NEXT(); st.code() == 0; f.NEXT()) {
      std::string a = f.text(ARTIST);
      for (char& c : a)
        if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
      got.emplace_back(a, int(f.POINTER()));
    }
    EXPECT_EQ(got, want) << "runs of " << run << " bytes";
  }
}

TEST(ErrorTexts, KnownAndUnknown) {
  EXPECT_EQ(errorText(0), "");
  EXPECT_EQ(errorText(46), "KEY FILE MUST BE REBUILT");
  EXPECT_EQ(errorText(67), "FILE OPENED READ-ONLY");
  EXPECT_EQ(errorText(73), "MEMO FILE NOT FOUND");
  EXPECT_EQ(errorText(80), "DISK FULL");
  EXPECT_EQ(errorText(99), "UNKNOWN ERROR");
}

}  // namespace
}  // namespace melvora::store::testing
