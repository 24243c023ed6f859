/*
 * Checks that SortedPieces takes keyed texts from several writers at once and gives them back in a
 * single key order, by comparing it with a plain in-memory sort of the same pieces. The comparison
 * runs under a budget that holds everything and under one so small that most pieces are set aside.
 * A second test makes the working file impossible to create and expects the failure from both add
 * and forEach.
 */
#include "companions/pieces.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <thread>

namespace melvora::companions {
namespace {

using ::testing::HasSubstr;
using Key = SortedPieces::Key;

struct Piece {
  Key key;
  std::string text;
};

// Pieces of random keys (each made unique by its number) and texts of 0 to 3,000 bytes, with a
// few far longer than the buffer a run is read back through.
std::vector<Piece> makePieces(unsigned seed, std::size_t n) {
  std::mt19937 rnd(seed);
  std::vector<Piece> ps(n);
  for (std::size_t i = 0; i < n; ++i) {
    for (auto& b : ps[i].key) b = static_cast<unsigned char>(rnd() % 4);  // many equal leads
    // Numbers stay unique across writers while n is at most 1,000,000: seed 2, piece 5 gives
    // 2000005. Written over key bytes 12 to 15, they leave no ties to upset the expected order.
    const std::uint32_t id = seed * 1000000u + std::uint32_t(i);
    std::memcpy(ps[i].key.data() + 12, &id, 4);
    const std::size_t len = i % 97 == 0 ? 70000 + i : rnd() % 3000;
    ps[i].text.assign(len, static_cast<char>('a' + i % 26));
    // The rest of the text is one repeated letter, so without a distinct first byte a text read
    // from the wrong offset could still match.
    if (!ps[i].text.empty()) ps[i].text[0] = '#';
  }
  return ps;
}

TEST(SortedPieces, GivesEveryPieceBackInKeyOrderWhetherKeptOrSetAside) {
  // The pieces come to about 13 MB, well inside 64 MiB and far beyond 1 KiB.
  for (std::size_t budget : {std::size_t(64) << 20, std::size_t(1) << 10}) {
    constexpr unsigned kWriters = 4;
    SortedPieces sp(budget, kWriters);
    std::vector<std::vector<Piece>> per(kWriters);
    for (unsigned w = 0; w < kWriters; ++w) per[w] = makePieces(w + 1, 1500);
    {
      // The threads join when this block closes, so all adds are finished before per is read and
      // forEach runs. Each thread touches only its own writer number and its own vector.
      std::vector<std::jthread> t;
      for (unsigned w = 0; w < kWriters; ++w)
        t.emplace_back([&, w] {
          for (std::size_t i = 0; i < per[w].size(); ++i) {
            Piece& p = per[w][i];
            ASSERT_TRUE(sp.add(w, p.key, p.text));
            // a piece grows while it is still in memory, and only then
            if (i % 5 == 0 && sp.extendLast(w, "+tail")) p.text += "+tail";
          }
        });
    }
    std::vector<Piece> want;
    for (auto& v : per) want.insert(want.end(), v.begin(), v.end());
    std::sort(want.begin(), want.end(), [](const Piece& a, const Piece& b) {
      return std::memcmp(a.key.data(), b.key.data(), a.key.size()) < 0;
    });
    std::size_t i = 0;
    bool inOrder = true;
    ASSERT_TRUE(sp.forEach([&](const Key& k, std::string_view text) {
      inOrder = inOrder && i < want.size() && k == want[i].key && text == want[i].text;
      ++i;
      return true;
    })) << sp.error();
    EXPECT_TRUE(inOrder) << "budget " << budget << ", first wrong piece near " << i;
    EXPECT_EQ(i, want.size());
    const auto grown = std::count_if(want.begin(), want.end(),
                                     [](const Piece& p) { return p.text.ends_with("+tail"); });
    EXPECT_GT(grown, 0);
    if (budget < (1 << 20)) {
      EXPECT_GT(sp.setAside(), want.size() / 2);
    } else {
      EXPECT_EQ(sp.setAside(), 0u);
      // Every fifth piece of 1,500 grows, 300 per writer and 1,200 of the 6,000 in all.
      EXPECT_EQ(std::size_t(grown), (want.size() + 4) / 5);
    }
  }
}

TEST(SortedPieces, AWorkingFileThatCannotBeMadeIsReported) {
  const char* old = std::getenv("TMPDIR");
  // Copied before setenv, which may invalidate the pointer getenv gave; afterwards old is only
  // tested for null.
  const std::string keep = old ? old : "";
  setenv("TMPDIR", "/nonexistent/melvora-tmp", 1);
  SortedPieces sp(1, 1);
  bool added = true;
  for (const auto& p : makePieces(9, 200)) added = added && sp.add(0, p.key, p.text);
  if (old)
    setenv("TMPDIR", keep.c_str(), 1);
  else
    unsetenv("TMPDIR");
  EXPECT_FALSE(added);
  EXPECT_THAT(sp.error(), HasSubstr("/nonexistent/melvora-tmp"));
  // The callback always asks to go on, so false can come only from the earlier failure.
  EXPECT_FALSE(sp.forEach([](const Key&, std::string_view) { return true; }));
}

}  // namespace
}  // namespace melvora::companions
