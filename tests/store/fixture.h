// A small catalogue-like file for the store's tests, in a fresh directory per test.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "store/format.h"
#include "store/store.h"
#include "support/child.h"
#include "support/fault_env.h"
#include "support/manual_clock.h"
#include "support/temp_dir.h"

namespace melvora::store::testing {

using melvora::testing::Child;
using melvora::testing::FaultEnv;
using melvora::testing::ManualClock;
using melvora::testing::reachedFault;
using melvora::testing::TempDir;
namespace fs = std::filesystem;

// ITEM: code (unique, case-sensitive), artist (duplicates, case-insensitive), a number and a
// two-part key (code, number: unique, case-insensitive), and a memo.
inline FileDecl itemDecl() {
  FileDecl d;
  d.name = "ITEM";
  d.diskName = "ITEM.DAT";
  d.prefix = "ITM";
  d.fields = {{"CODE", Kind::Text, 8},
              {"ARTIST", Kind::Text, 20},
              {"NUM", Kind::Decimal, 0, 3, 0},
              {"LEN", Kind::Long, 4}};
  d.memoSize = 50;
  d.keys = {{"CODE_KEY", {0}, true, false},
            {"ARTIST_KEY", {1}, false, true},
            {"MAIN_KEY", {0, 2}, true, true}};
  return d;
}

enum { CODE = 0, ARTIST = 1, NUM = 2, LEN = 3 };

struct Station {
  Store store;
  File& f;
  explicit Station(const std::string& dir, std::shared_ptr<Env> env = nullptr,
                   const FileDecl& d = itemDecl(), const Limits& limits = {})
      : store(dir, std::move(env), limits), f(store.declare(d)) {}
  int code() const { return store.ERRORCODE(); }
  void add(const std::string& code, const std::string& artist, int num = 0) {
    f.CLEAR();
    f.setText(CODE, code);
    f.setText(ARTIST, artist);
    f.setNumber(NUM, num);
    f.setMemo("memo of " + code);
    f.GET(0);
    f.ADD();
    ASSERT_EQ(store.ERRORCODE(), 0) << store.ERROR() << " adding " << code;
  }
  std::string codeText() const {
    std::string s = f.text(CODE);
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
  }
};

// A file of two records, A and B, for tests of stations sharing it.
class TwoRecords : public ::testing::Test {
 protected:
  TempDir dir;
  void SetUp() override {
    Station s(dir.str());
    s.f.CREATE();
    ASSERT_EQ(s.code(), 0);
    s.add("A", "first");
    s.add("B", "second");
  }
};

// Where record r's memo lies in the memo file at p: the byte offset of its directory entry and
// the heap page that entry names (both 0 when the record has no memo).
struct MemoPlace {
  std::uintmax_t entry = 0;
  std::uint32_t page = 0;
};
inline MemoPlace memoPlace(const fs::path& p, std::int64_t r) {
  std::ifstream in(p, std::ios::binary);
  const std::vector<std::uint8_t> b{std::istreambuf_iterator<char>(in), {}};
  const std::uint32_t P = ondisk::MemoHeader::decode(b.data()).pageBytes;
  const std::uint32_t perDir = (P - ondisk::kMemoTableBase) / ondisk::kMemoDirEntry,
                      perTop = (P - ondisk::kMemoTableBase) / ondisk::kMemoTopEntry;
  const std::uint32_t i = std::uint32_t(r - 1), d = i / perDir;
  const std::uint32_t top = ondisk::rd32(b.data() + ondisk::kMemoTops + 4 * (d / perTop));
  if (!top) return {};
  const std::uint32_t dir =
      ondisk::rd32(b.data() + std::size_t(top) * P + ondisk::kMemoTableBase + 4 * (d % perTop));
  if (!dir) return {};
  MemoPlace m;
  m.entry = std::uintmax_t(dir) * P + ondisk::kMemoTableBase + ondisk::kMemoDirEntry * (i % perDir);
  m.page = ondisk::rd32(b.data() + m.entry);
  if (!m.page) m.entry = 0;
  return m;
}

}  // namespace melvora::store::testing
