// Random keys over each form: the form never crashes, and the file changes only when the form
// reports that it wrote.
#include <gtest/gtest.h>

#include <random>

#include "fixture.h"

using namespace melvora;
using namespace melvora::screen;
using melvora::formtest::Station;
using melvora::formtest::TempDir;

namespace {

// Drives five forms with random keys and checks each form's report against the contents of its
// file. Every round takes a snapshot, picks an add, change or delete, runs the form on 1 to 80
// keys and takes a second snapshot. A finished run with ACTION at 0 counts as a write and must
// change the number of records to match; after any other outcome ACTION and the file must be as
// they were. Rounds build on the same file, so later ones work on what earlier ones wrote.
struct Snapshot {
  std::vector<std::int64_t> numbers;
  std::vector<store::File::Buffer> records;
  // Compares record numbers as well as buffers, so a record deleted and added again under another
  // number counts as a change.
  bool operator==(const Snapshot&) const = default;
};

Snapshot snapshot(data::Context& ctx, store::File& f) {
  Snapshot s;
  f.SET();
  for (;;) {
    f.NEXT();
    // Any error code ends the walk, not just the end of the file. The file's position and buffer
    // are no longer the caller's afterwards.
    if (ctx.store.ERRORCODE() != 0) break;
    s.numbers.push_back(f.POINTER());
    s.records.push_back(f.buffer());
  }
  return s;
}

Key randomKey(std::mt19937& rng) {
  static const Key named[] = {
      K_BACKSPACE, K_ENTER,     K_ESC,       K_TAB,        K_SHIFT_TAB, K_UP,         K_DOWN,
      K_LEFT,      K_RIGHT,     K_HOME,      K_END,        K_PGUP,      K_PGDN,       K_INS,
      K_DEL,       K_CTRL_PGUP, K_CTRL_PGDN, K_CTRL_ENTER, K_CTRL_ESC,  K_F1,         K_SHIFT_F1,
      K_F2,        K_F3,        K_F5,        K_F10,        K_CTRL_LEFT, K_CTRL_RIGHT,
  };
  // Kinds 0 to 4, half the keys, are characters from '0' to 'z'; kind 5 is any code from 1 to 255;
  // kinds 6 to 9 pick a named key.
  std::uniform_int_distribution<int> kind(0, 9);
  int k = kind(rng);
  if (k < 5) return std::uniform_int_distribution<int>('0', 'z')(rng);
  if (k < 6) return std::uniform_int_distribution<int>(1, 255)(rng);
  return named[std::uniform_int_distribution<std::size_t>(0, std::size(named) - 1)(rng)];
}

struct FormCase {
  const char* name;
  data::Procedure form;
  // A function rather than a pointer, because the cases are built before the context that owns the
  // file exists.
  store::File* (*file)(data::Context&);
};

// GoogleTest finds this by its name and argument type, and prints the case's name instead of its
// raw bytes.
void PrintTo(const FormCase& c, std::ostream* os) {
  *os << c.name;
}

class StormTest : public ::testing::TestWithParam<FormCase> {};

TEST_P(StormTest, RandomKeysWriteOnlyWhatTheFormReports) {
  TempDir dir;
  Station st(dir.path);
  auto& ctx = st.ctx;
  int lookups = 0;
  ctx.proc.MEDIA_LKP = [&](data::Context& c) {
    ++lookups;
    if (lookups % 2) c.ACTION = 0;  // every other lookup picks what the buffer holds
  };
  // The nested selection lists return at once and so take none of the random keys.
  ctx.proc.ASEL_TBL = ctx.proc.SEL_TBL = [](data::Context&) {};
  ctx.AUD.AUDIO_CODE.set("ITEM");
  ctx.VID.VIDEO_CODE.set("ITEM");
  store::File& file = *GetParam().file(ctx);

  // A fixed seed, so that a failing round number can be reached again.
  std::mt19937 rng(20261222);
  int keysSent = 0, writes = 0, rounds = 0;
  while (keysSent < 6000) {
    ++rounds;
    Snapshot before = snapshot(ctx, file);
    // An empty file allows only an add, which also keeps the size() - 1 below from wrapping round.
    std::uniform_int_distribution<int> pick(1, before.records.empty() ? 1 : 3);
    int action = pick(rng);
    if (action == 1) {
      st.prepareAdd(file);
    } else {
      std::size_t i = std::uniform_int_distribution<std::size_t>(0, before.numbers.size() - 1)(rng);
      // Must follow the snapshot, whose walk through the file replaces the record buffer.
      file.GET(before.numbers[i]);
      ASSERT_EQ(ctx.store.ERRORCODE(), 0);
      ctx.ACTION = static_cast<std::int16_t>(action);
    }
    int n = std::uniform_int_distribution<int>(1, 80)(rng);
    for (int i = 0; i < n; ++i) st.keys.push(randomKey(rng));
    keysSent += n;

    bool finished = false;
    ASSERT_NO_THROW(finished = st.run(GetParam().form)) << "round " << rounds;
    Snapshot after = snapshot(ctx, file);
    if (finished && ctx.ACTION == 0) {
      ++writes;
      // The comparisons count as 0 or 1: from 5 records an add gives 6, a delete 4 and a change 5.
      std::size_t expected = before.records.size() + (action == 1) - (action == 3);
      EXPECT_EQ(after.records.size(), expected) << "round " << rounds;
    } else {
      EXPECT_EQ(ctx.ACTION, action) << "round " << rounds;
      // Stops the test here, since later rounds would start from a file already known to be wrong.
      ASSERT_TRUE(after == before) << "round " << rounds << ": changed without a write";
    }
    // Keys the form did not take are dropped with it.
    while (st.keys.pending() > 0) st.keys.readKey(0);
  }
  // The storm must reach the writes, or it proves little about them.
  EXPECT_GT(writes, 0);
  RecordProperty("writes", writes);
}

// The last argument names each test after its form. GoogleTest accepts only letters, digits and
// underscores there, and no name twice.
INSTANTIATE_TEST_SUITE_P(
    Forms, StormTest,
    ::testing::Values(
        FormCase{"AUD_FRM", forms::AUD_FRM, [](data::Context& c) { return &c.AUDIO; }},
        FormCase{"VID_FRM", forms::VID_FRM, [](data::Context& c) { return &c.VIDEO; }},
        FormCase{"MED_FRM", forms::MED_FRM, [](data::Context& c) { return &c.MEDIA; }},
        FormCase{"ASEL_UPD", forms::ASEL_UPD, [](data::Context& c) { return &c.AUD_SEL; }},
        FormCase{"SEL_UPD", forms::SEL_UPD, [](data::Context& c) { return &c.VID_SEL; }}),
    [](const ::testing::TestParamInfo<FormCase>& i) { return std::string(i.param.name); });

}  // namespace
