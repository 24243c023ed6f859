// The B+tree on its own, over a pager on files in memory: a random workload of inserts,
// removes, seeks, walks and collects at several page sizes and entry widths, each step
// compared with a std::set of the same entries, and the tree's shape checked as it grows.
#include "store/btree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <ostream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "mem_pager.h"
#include "store/common.h"
#include "store/format.h"
#include "store/store.h"

namespace melvora::store::testing {
namespace {

using Model = std::set<std::string>;

// A key file as CREATE makes it: the header, and an empty leaf as the root.
void makeEmptyTree(MemPager& m, DiskId d, std::uint32_t entryBytes) {
  std::vector<std::uint8_t> header(m.pageSize(d)), root(m.pageSize(d));
  ondisk::KeyHeader kh;
  kh.entryBytes = entryBytes;
  kh.pageBytes = m.pageSize(d);
  kh.encode(header.data());
  ondisk::KeyPageHead{ondisk::kLeaf, 0, 0, 0}.encode(root.data());
  m.put(d, 0, header);
  m.put(d, 1, root);
}

// What is wrong with the tree's shape ("" when nothing): every page within the header's count
// and reached once, types and counts within the page's room, every entry within the separators
// above it, every leaf at the header's height, and the leaf chain linking the leaves in order.
// `entries` gets the leaves' entries in the order the descent meets them.
std::string shapeProblem(Pager& pager, DiskId d, const KeyGeo& g, std::vector<std::string>& entries) {
  entries.clear();
  auto copy = [&](std::uint32_t pg) {
    const std::uint8_t* p = pager.page(d, pg);
    return std::vector<std::uint8_t>(p, p + g.pageSize);
  };
  const ondisk::KeyHeader kh = ondisk::KeyHeader::decode(copy(0).data());
  std::vector<std::uint32_t> leaves;
  std::set<std::uint32_t> seen;
  std::string problem;
  auto at = [&](std::uint8_t* base, std::uint32_t i) {
    return std::string(reinterpret_cast<const char*>(base) + std::size_t(i) * g.entryBytes,
                       g.entryBytes);
  };
  // lo <= every entry below pg < hi (either bound may be absent)
  auto descend = [&](auto& self, std::uint32_t pg, std::uint32_t depth,
                     const std::optional<std::string>& lo,
                     const std::optional<std::string>& hi) -> void {
    if (!problem.empty()) return;
    const std::string where = "page " + std::to_string(pg);
    if (pg == 0 || pg >= kh.pages || !seen.insert(pg).second) {
      problem = where + " is out of range or reached twice";
      return;
    }
    std::vector<std::uint8_t> p = copy(pg);
    const ondisk::KeyPageHead h = ondisk::KeyPageHead::decode(p.data());
    if (h.type == ondisk::kLeaf) {
      if (depth != kh.height) problem = where + ": a leaf at depth " + std::to_string(depth);
      if (h.count > g.leafCap) problem = where + ": more entries than fit";
      for (std::uint32_t i = 0; problem.empty() && i < h.count; ++i) {
        const std::string e = at(g.leafAt(p.data()), i);
        if ((lo && e < *lo) || (hi && e >= *hi) || (i && e <= entries.back()))
          problem = where + ": entry " + std::to_string(i) + " out of order";
        entries.push_back(e);
      }
      leaves.push_back(pg);
      return;
    }
    if (h.type != ondisk::kInner || h.count > g.intCap || depth >= kh.height) {
      problem = where + ": not an inner page that fits at depth " + std::to_string(depth);
      return;
    }
    std::vector<std::string> keys;
    for (std::uint32_t i = 0; i < h.count; ++i) keys.push_back(at(g.keysAt(p.data()), i));
    for (std::uint32_t i = 0; i <= h.count; ++i) {
      const std::optional<std::string> l = i ? keys[i - 1] : lo, u = i < h.count ? keys[i] : hi;
      if (l && u && *l >= *u) problem = where + ": separators out of order";
      self(self, ondisk::rd32(g.childAt(p.data()) + 4 * i), depth + 1, l, u);
    }
  };
  descend(descend, kh.root, 1, std::nullopt, std::nullopt);
  for (std::size_t i = 0; problem.empty() && i < leaves.size(); ++i) {
    const ondisk::KeyPageHead h = ondisk::KeyPageHead::decode(copy(leaves[i]).data());
    if (h.prev != (i ? leaves[i - 1] : 0) || h.next != (i + 1 < leaves.size() ? leaves[i + 1] : 0))
      problem = "the leaf chain at page " + std::to_string(leaves[i]) + " skips or loops";
  }
  return problem;
}

std::string hex(const std::string& e) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : e) out += {kDigits[c >> 4], kDigits[c & 15]};
  return out;
}

// Where two runs of entries first differ ("" when they do not), short enough to read.
std::string difference(const std::vector<std::string>& got, const std::vector<std::string>& want) {
  for (std::size_t i = 0; i < std::max(got.size(), want.size()); ++i)
    if (i >= got.size() || i >= want.size() || got[i] != want[i])
      return "at " + std::to_string(i) + " of " + std::to_string(want.size()) + ": got " +
             (i < got.size() ? hex(got[i]) : "nothing") + ", want " +
             (i < want.size() ? hex(want[i]) : "nothing");
  return "";
}

struct Shape {
  std::uint32_t pageSize, entryBytes;
  int steps;
};
void PrintTo(const Shape& s, std::ostream* os) {
  *os << s.pageSize << "-byte pages, " << s.entryBytes << "-byte entries";
}

// Entries from a few byte values (the lowest and highest among them), so that many share long
// prefixes and the separators must tell them apart at the last byte.
class Entries {
 public:
  Entries(std::uint32_t width, unsigned seed) : width_(width), rng_(seed) {}
  std::string random() {
    static constexpr char kBytes[] = {'\x00', '\x01', 'a', 'b', '\x7f', '\x80', '\xfe', '\xff'};
    std::string e(width_, '\0');
    for (auto& c : e) c = kBytes[rng_() % sizeof kBytes];
    return e;
  }
  // Next to one already there: a neighbour in the order, as record numbers of one value are.
  std::string near(const Model& m) {
    if (m.empty()) return random();
    std::string e = pick(m);
    auto& last = e[width_ - 1 - rng_() % std::min<std::uint32_t>(width_, 2)];
    last = char(static_cast<unsigned char>(last) + (rng_() % 2 ? 1 : 255));
    return e;
  }
  // A seek's target: an entry, a prefix of one, one next to one, or any bytes.
  std::string probe(const Model& m) {
    switch (rng_() % 4) {
      case 0:
        return m.empty() ? random() : pick(m);
      case 1:
        return (m.empty() ? random() : pick(m)).substr(0, rng_() % (width_ + 1));
      case 2:
        return near(m);
      default:
        return random();
    }
  }
  // One of the entries there (not empty): the first at or after a random one.
  std::string pick(const Model& m) {
    auto it = m.lower_bound(random());
    return it == m.end() ? *m.begin() : *it;
  }
  std::mt19937& rng() { return rng_; }

 private:
  std::uint32_t width_;
  std::mt19937 rng_;
};

class BTreeTest : public ::testing::TestWithParam<Shape> {};

TEST_P(BTreeTest, RandomWorkloadMatchesASetOfTheSameEntries) {
  const Shape s = GetParam();
  const DiskId d = disk(0);
  MemPager m({s.pageSize});
  makeEmptyTree(m, d, s.entryBytes);
  const KeyGeo g = KeyGeo::of(s.pageSize, s.entryBytes);
  Tree tree(PageView{m.pager, d}, s.entryBytes);
  Entries gen(s.entryBytes, s.pageSize * 31 + s.entryBytes);
  auto& rng = gen.rng();
  Model model;
  // This update's changes to the model, undone when the pager abandons it: (inserted, entry).
  std::vector<std::pair<bool, std::string>> undo;
  std::uint32_t maxHeight = 1;
  std::vector<std::string> got;
  const int checkEvery = std::max(97, s.steps / 80);
  for (int step = 0; step < s.steps; ++step) {
    const std::string at = "step " + std::to_string(step) + ": ";
    const unsigned op = rng() % 100;
    if (op < 45) {
      // New entries: random ones, neighbours, and runs up or down as loads make them.
      std::string e = op < 15 ? gen.random() : op < 35 ? gen.near(model) : gen.random();
      const int run = op >= 35 ? 1 + int(rng() % 40) : 1;
      for (int i = 0; i < run; ++i) {
        if (e.size() == s.entryBytes && !model.count(e)) {
          tree.insert(e);
          model.insert(e);
          undo.emplace_back(true, e);
        }
        e.back() = char(static_cast<unsigned char>(e.back()) + (op % 2 ? 1 : 255));
      }
    } else if (op < 65) {
      if (model.empty()) continue;
      const std::string e = gen.pick(model);
      tree.remove(e);
      model.erase(e);
      undo.emplace_back(false, e);
    } else if (op < 70) {
      const std::string e = gen.random();  // most likely not there: nothing changes
      tree.remove(e);
      if (model.erase(e)) undo.emplace_back(false, e);
    } else if (op < 85) {
      const std::string t = gen.probe(model);
      const auto ge = model.lower_bound(t);
      const auto want = ge == model.end() ? std::nullopt : std::optional<std::string>(*ge);
      ASSERT_EQ(tree.seekGE(t), want) << at << "seekGE";
      const auto lt =
          ge == model.begin() ? std::nullopt : std::optional<std::string>(*std::prev(ge));
      ASSERT_EQ(tree.seekLT(t), lt) << at << "seekLT";
    } else if (op < 93) {
      const std::string t = gen.probe(model);
      const bool forward = rng() % 2;
      const std::size_t n = rng() % 3 ? rng() % 12 : rng() % 2000;
      tree.collect(t, forward, n, got);
      std::vector<std::string> want;
      if (forward)
        for (auto it = model.lower_bound(t); it != model.end() && want.size() < n; ++it)
          want.push_back(*it);
      else
        for (auto it = model.lower_bound(t); it != model.begin() && want.size() < n;)
          want.push_back(*--it);
      ASSERT_EQ(difference(got, want), "")
          << at << (forward ? "forward" : "backward") << " collect of " << n;
    } else if (op < 96) {
      m.commitInPlace();
      undo.clear();
    } else if (op < 98) {
      m.pager.abandon();
      for (auto it = undo.rbegin(); it != undo.rend(); ++it) {
        if (it->first)
          model.erase(it->second);
        else
          model.insert(it->second);
      }
      undo.clear();
    } else {
      m.commitInPlace();
      undo.clear();
      m.pager.dropCaches();  // what the file holds, read back
    }
    if (step % checkEvery == 0 || step == s.steps - 1) {
      got.clear();
      const std::size_t stopAt = model.empty() ? 0 : rng() % model.size();
      tree.walk([&](std::string_view e) {
        got.emplace_back(e);
        return got.size() <= stopAt || step % 2 == 0;  // every other walk stops part way
      });
      std::vector<std::string> want(model.begin(), model.end());
      if (step % 2) want.resize(std::min(want.size(), stopAt + 1));
      ASSERT_EQ(difference(got, want), "") << at << "walk";
      ASSERT_EQ(shapeProblem(m.pager, d, g, got), "") << at;
      ASSERT_EQ(difference(got, {model.begin(), model.end()}), "") << at << "descent";
      maxHeight = std::max(maxHeight, ondisk::KeyHeader::decode(m.pager.page(d, 0)).height);
    }
  }
  // The workload reached the splits it is here for.
  EXPECT_GE(maxHeight, s.pageSize <= 4096 ? 3u : 2u);
}

INSTANTIATE_TEST_SUITE_P(PageSizes, BTreeTest,
                         ::testing::Values(Shape{512, 12, 6000}, Shape{512, 100, 3000},
                                           Shape{1024, 40, 6000}, Shape{4096, 24, 20000},
                                           Shape{16384, 12, 40000}),
                         [](const auto& info) {
                           return std::to_string(info.param.pageSize) + "x" +
                                  std::to_string(info.param.entryBytes);
                         });

// A tree whose header names a root past its pages, or whose leaf chain loops, fails with the
// key file's code rather than reading on.
TEST(BTreeDamage, GarbledPagesFailWithTheKeyFilesCode) {
  struct Case {
    const char* what;
    void (*garble)(ondisk::KeyHeader&, std::vector<std::uint8_t>& leaf);
  };
  const Case cases[] = {
      {"root past the pages", [](ondisk::KeyHeader& h, std::vector<std::uint8_t>&) { h.root = 9; }},
      {"root is the header", [](ondisk::KeyHeader& h, std::vector<std::uint8_t>&) { h.root = 0; }},
      {"leaf chained to itself",
       [](ondisk::KeyHeader&, std::vector<std::uint8_t>& leaf) {
         ondisk::KeyPageHead{ondisk::kLeaf, 0, 1, 1}.encode(leaf.data());
       }},
      {"leaf of an unknown type",
       [](ondisk::KeyHeader&, std::vector<std::uint8_t>& leaf) {
         ondisk::KeyPageHead{7, 0, 0, 0}.encode(leaf.data());
       }},
  };
  for (const Case& c : cases) {
    MemPager m({512});
    const DiskId d = disk(0);
    ondisk::KeyHeader kh;
    kh.entryBytes = 12;
    kh.pageBytes = 512;
    std::vector<std::uint8_t> header(512), leaf(512);
    ondisk::KeyPageHead{ondisk::kLeaf, 0, 0, 0}.encode(leaf.data());
    c.garble(kh, leaf);
    kh.encode(header.data());
    m.put(d, 0, header);
    m.put(d, 1, leaf);
    Tree tree(PageView{m.pager, d}, 12);
    try {
      tree.walk([](std::string_view) { return true; });
      (void)tree.seekLT(std::string(12, '\xff'));
      ADD_FAILURE() << c.what << ": read on";
    } catch (const Fail& f) {
      EXPECT_EQ(f.code, E_INVALID_KEY_FILE) << c.what;
    }
  }
}

}  // namespace
}  // namespace melvora::store::testing
