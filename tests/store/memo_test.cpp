// Memos in the space their text needs: every text comes back as it was written, the file stays
// bounded under edits, and a memo file of the earlier one-slot-per-record format is converted
// when a station first opens it, whole or not at all.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <map>
#include <random>

#include "fixture.h"
#include "store/format.h"
#include "store/maintenance.h"
#include "support/fault_env.h"

namespace melvora::store::testing {
namespace {

constexpr int kMemo = 50;  // itemDecl's memo size

std::string padded(std::string s) {
  s.resize(kMemo, ' ');
  return s;
}

// Texts that exercise the chunk encoding: blank, short, full, runs of blanks of every length,
// every byte value, and trailing bytes that are not blanks.
std::string randomMemo(std::mt19937& rng) {
  switch (rng() % 6) {
    case 0:
      return "";
    case 1:
      return "memo " + std::to_string(rng() % 1000);
    case 2: {
      std::string s;
      while (s.size() < kMemo) s += (rng() % 3 ? std::string(1 + rng() % 7, ' ') : "x");
      return s.substr(0, kMemo);
    }
    case 3: {
      std::string s(kMemo, ' ');
      for (auto& c : s) c = char(rng());
      return s;
    }
    case 4:
      return std::string(1 + rng() % 20, ' ') + "z" + std::string(rng() % 10, '\0');
    default:
      return std::string(kMemo, char('A' + rng() % 26));
  }
}

TEST(Memo, TextsComeBackAndTheFileStaysBoundedUnderEdits) {
  TempDir dir;
  Station s(dir.str());
  s.store.setDurable(false);
  s.f.CREATE();
  ASSERT_EQ(s.code(), 0);
  std::mt19937 rng(11);
  std::map<std::int64_t, std::string> model;  // record number: memo
  int serial = 0;
  auto add = [&] {
    const std::string m = randomMemo(rng);
    s.f.CLEAR();
    s.f.setText(CODE, "N" + std::to_string(++serial));
    s.f.setMemo(m);
    s.f.GET(0);
    s.f.ADD();
    ASSERT_EQ(s.code(), 0);
    model[s.f.POINTER()] = padded(m);
  };
  for (int i = 0; i < 600; ++i) add();
  auto round = [&] {
    for (int i = 0; i < 600; ++i) {
      auto it = model.begin();
      std::advance(it, rng() % model.size());
      s.f.GET(it->first);
      ASSERT_EQ(s.code(), 0);
      if (rng() % 5 == 0) {
        s.f.DELETE();
        ASSERT_EQ(s.code(), 0);
        model.erase(it);
        add();
      } else {
        const std::string m = randomMemo(rng);
        s.f.setMemo(m);
        s.f.PUT();
        ASSERT_EQ(s.code(), 0);
        it->second = padded(m);
      }
    }
  };
  round();
  const auto settled = fs::file_size(dir.path / "ITEM.MEM");
  for (int i = 0; i < 15; ++i) round();
  // Freed room is taken again: many times the edits of the first round add at most a few pages.
  EXPECT_LE(fs::file_size(dir.path / "ITEM.MEM"), settled + 3 * 4096);
  for (const auto& [r, m] : model) {
    s.f.GET(r);
    ASSERT_EQ(s.code(), 0);
    EXPECT_EQ(s.f.memo(), m) << "record " << r;
  }
  std::atomic<std::size_t> viewed{0}, wrong{0};
  EXPECT_EQ(scanViews(s.f, 3,
                      [&](unsigned, const RecordView& v) {
                        ++viewed;
                        if (std::string(v.memo) != model.at(v.number)) ++wrong;
                        return true;
                      }),
            0);
  EXPECT_EQ(viewed, model.size());
  EXPECT_EQ(wrong, 0u);
  EXPECT_TRUE(verify(s.f).ok);
  s.f.CLOSE();
  // Blank memos cost nothing: a file of records without memos keeps its header page alone.
  TempDir blank;
  Station b(blank.str());
  b.store.setDurable(false);
  b.f.CREATE();
  for (int i = 0; i < 1500; ++i) {
    b.f.CLEAR();
    b.f.setText(CODE, "B" + std::to_string(i));
    b.f.GET(0);
    b.f.ADD();
  }
  ASSERT_EQ(b.code(), 0);
  EXPECT_EQ(fs::file_size(blank.path / "ITEM.MEM"), 4096u);
}

// The earlier memo file: a header page, then memoSize bytes per record number in pages of an
// 8-byte header.
void writeOneSlotMemoFile(const fs::path& p, std::uint32_t slots,
                          const std::map<std::uint32_t, std::string>& memos) {
  const std::uint32_t P = 4096, per = (P - 8) / kMemo;
  std::vector<std::uint8_t> b(std::size_t(1 + (slots + per - 1) / per) * P, 0);
  ondisk::wr32(&b[4], 0x4D564C4D);
  ondisk::wr32(&b[8], 1);
  ondisk::wr32(&b[12], kMemo);
  ondisk::wr32(&b[16], P);
  for (std::uint32_t r = 1; r <= slots; ++r) {
    const std::string m = memos.count(r) ? padded(memos.at(r)) : padded("");
    std::memcpy(&b[std::size_t(1 + (r - 1) / per) * P + 8 + ((r - 1) % per) * kMemo], m.data(),
                kMemo);
  }
  for (std::size_t pg = 0; pg < b.size() / P; ++pg) ondisk::sealPage(&b[pg * P], P);
  std::ofstream(p, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class OneSlotMemosTest : public ::testing::Test {
 protected:
  TempDir dir;
  std::map<std::uint32_t, std::string> memos;  // of the live records
  std::string oldFile;
  void SetUp() override {
    std::map<std::uint32_t, std::string> all;
    {
      Station s(dir.str());
      s.store.setDurable(false);
      s.f.CREATE();
      ASSERT_EQ(s.code(), 0);
      std::mt19937 rng(5);
      for (int i = 1; i <= 250; ++i) {
        s.add("C" + std::to_string(i), "artist");
        all[std::uint32_t(i)] = randomMemo(rng);
      }
      for (std::int64_t r : {3, 80, 81, 200}) {
        s.f.GET(r);
        s.f.DELETE();
        all[std::uint32_t(r)] = "stale text of a deleted record";
      }
      ASSERT_EQ(s.code(), 0);
    }
    for (auto& [r, m] : all)
      if (r != 3 && r != 80 && r != 81 && r != 200) memos[r] = padded(m);
    writeOneSlotMemoFile(dir.path / "ITEM.MEM", 250, all);
    oldFile = slurp(dir.path / "ITEM.MEM");
  }
  void expectConverted(Station& s) {
    for (const auto& [r, m] : memos) {
      s.f.GET(r);
      ASSERT_EQ(s.code(), 0) << r;
      EXPECT_EQ(s.f.memo(), m) << "record " << r;
    }
    auto rep = verify(s.f);
    EXPECT_TRUE(rep.ok) << (rep.problems.empty() ? "" : rep.problems[0]);
    EXPECT_EQ(rep.records, 246);
    const std::string now = slurp(dir.path / "ITEM.MEM");
    EXPECT_EQ(ondisk::MemoHeader::decode(reinterpret_cast<const std::uint8_t*>(now.data())).version,
              ondisk::kMemoVersion);
    EXPECT_FALSE(fs::exists(dir.path / "ITEM.MEM.NEW"));
  }
};

TEST_F(OneSlotMemosTest, AreConvertedWhenTheFirstStationOpens) {
  Station s(dir.str());
  s.f.SHARE();
  ASSERT_EQ(s.code(), 0) << s.store.ERROR();
  expectConverted(s);
  // a deleted record's slot, taken again, starts with the new record's memo, not the stale one
  s.f.CLEAR();
  s.f.setText(CODE, "NEW");
  s.f.GET(0);
  s.f.ADD();
  ASSERT_EQ(s.code(), 0);
  const std::int64_t r = s.f.POINTER();
  EXPECT_TRUE(r == 3 || r == 80 || r == 81 || r == 200) << r;
  s.f.GET(r);
  EXPECT_EQ(s.f.memo(), padded(""));
  // a second station opens the converted file as it is
  Station t(dir.str());
  t.f.SHARE();
  ASSERT_EQ(t.code(), 0);
  t.f.GET(5);
  EXPECT_EQ(t.f.memo(), memos.at(5));
}

TEST_F(OneSlotMemosTest, AreLeftAsTheyAreWhileAnotherStationHasTheFileOpen) {
  // Another station has the file open on one-slot memos (its file replaced under it here, as
  // a restore would): the conversion is refused until it closes, and nothing is written.
  fs::copy_file(dir.path / "ITEM.MEM", dir.path / "one-slot");
  Station other(dir.str());
  other.f.SHARE();
  ASSERT_EQ(other.code(), 0);
  fs::rename(dir.path / "one-slot", dir.path / "ITEM.MEM");
  Station s(dir.str());
  s.f.SHARE();
  EXPECT_EQ(s.code(), E_ACCESS_DENIED);
  EXPECT_EQ(slurp(dir.path / "ITEM.MEM"), oldFile);
  other.f.CLOSE();
  s.f.SHARE();
  ASSERT_EQ(s.code(), 0);
  expectConverted(s);
}

TEST_F(OneSlotMemosTest, AConversionCutShortLeavesTheOldFileAndIsDoneAgain) {
  // Dying at each write, sync and rename of the conversion, or failing there once: the old
  // file stays as it was until the new one replaces it whole.
  for (bool die : {true, false}) {
    for (long n = 1;; ++n) {
      auto env = std::make_shared<FaultEnv>();
      (die ? env->dieAt : env->failAt) = n;
      int code;
      {
        Station s(dir.str(), env);
        s.f.SHARE();
        code = s.code();
      }
      const bool replaced = slurp(dir.path / "ITEM.MEM") != oldFile;
      if (code == 0) {
        ASSERT_TRUE(replaced);
      }
      ASSERT_TRUE(code == 0 || n < 200) << "the conversion never finished";
      // Cut short before the rename the next station converts the old file (over what was left
      // of the new one); after it, it finds the new file whole.
      Station s(dir.str());
      s.f.SHARE();
      ASSERT_EQ(s.code(), 0) << (die ? "died at " : "failed at ") << n;
      expectConverted(s);
      if (code == 0) break;
      s.f.CLOSE();
      fs::remove_all(dir.path);
      fs::create_directories(dir.path);
      memos.clear();
      SetUp();
    }
  }
}

}  // namespace
}  // namespace melvora::store::testing
