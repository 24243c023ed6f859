// Two stations on one catalogue: each a context with its own store and console.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "fixture.h"

using namespace melvora;
using namespace melvora::screen;
using melvora::formtest::pad;
using melvora::formtest::Station;
using melvora::formtest::TempDir;

namespace {

// Runs the audio entry form on two stations that open the same directory, to check what one does
// when the other changes, deletes, holds or adds the same record. Except where b adds, b finds the
// record first and a touches it afterwards, so b's form starts from a version that is already out
// of date or in use. Scripted keys then drive b's form, and the outcome is read back through a.
// Hooks on b's key reads and screen updates let a test look or act in the middle of that run.
class StationsTest : public ::testing::Test {
 protected:
  // Declared before the stations: they need its path when they are built, and members are
  // destroyed in reverse order, so both stations go before the directory does.
  TempDir dir;
  Station a{dir.path};
  Station b{dir.path};

  // What station b showed just before it read the last key of its script.
  struct Seen {
    std::string artist, message;
    // These starting values cannot meet the expected row 3 and one beep, so a hook that never
    // fires makes the test fail.
    int row = 0, beeps = -1;
  };
  void watchBeforeLastKey() {
    auto seen = std::make_shared<Seen>();
    b.keys.onRead = [seen](formtest::Keys& k) {
      // Called at every read, but records only while one key is left. With two Ctrl-Enters at the
      // end of the script, that is the screen the first one produced.
      if (k.pending() != 1) return;
      seen->artist = k.at(3, 28, 30);
      seen->message = k.at(25, 26, 30);
      seen->row = k.seenRow;
      seen->beeps = k.beeps;
    };
    last_ = seen;
  }
  // Needs an earlier call of watchBeforeLastKey(), since last_ is null until then.
  const Seen& seen() const { return *last_; }

 private:
  std::shared_ptr<Seen> last_;
};

TEST_F(StationsTest, TheSecondWriterSeesTheFirstOnesVersionAndThenWrites) {
  a.addAudio("S1", "Original");
  ASSERT_TRUE(a.findAudio("S1"));
  ASSERT_TRUE(b.findAudio("S1"));
  // Action 2 is a change. Both stations have read the original by now, so whichever writes second
  // holds an old version.
  a.ctx.ACTION = b.ctx.ACTION = 2;

  a.keys.push(K_ENTER);
  a.keys.type("A-");
  a.keys.push(K_CTRL_ENTER);
  ASSERT_TRUE(a.run(forms::AUD_FRM));
  ASSERT_EQ(a.ctx.ACTION, 0);
  std::string first = a.ctx.AUD.ARTIST.get();
  // If a's typing had left the artist as it was, finding this text on b's screen later would prove
  // nothing.
  ASSERT_NE(first, pad("Original", 30));

  watchBeforeLastKey();
  b.keys.push(K_ENTER);
  b.keys.type("B-");
  // The first Ctrl-Enter is refused because of a's write and loads a's version into the form; the
  // second completes on that version.
  b.keys.push({K_CTRL_ENTER, K_CTRL_ENTER});
  ASSERT_TRUE(b.run(forms::AUD_FRM));
  EXPECT_EQ(seen().message, forms::centred("CHANGED BY ANOTHER STATION"));
  EXPECT_EQ(seen().artist, first) << "the other station's version is shown";
  EXPECT_EQ(seen().row, 3) << "on the code field";
  EXPECT_EQ(seen().beeps, 1);

  EXPECT_EQ(b.ctx.ACTION, 0) << "the second completion writes";
  ASSERT_TRUE(a.findAudio("S1"));
  // What b typed was given up when a's version was loaded, so b's write leaves the artist as a
  // stored it.
  EXPECT_EQ(a.ctx.AUD.ARTIST.get(), first);
  EXPECT_EQ(a.ctx.AUDIO.RECORDS(), 1);
}

TEST_F(StationsTest, AChangeOfARecordDeletedElsewhereAddsItAgain) {
  a.addAudio("G1", "Gone");
  ASSERT_TRUE(b.findAudio("G1"));
  b.ctx.ACTION = 2;
  ASSERT_TRUE(a.findAudio("G1"));
  // Deleted directly through the file, without a's form, after b has read the record for its
  // change.
  a.ctx.AUDIO.DELETE();
  ASSERT_EQ(a.ctx.store.ERRORCODE(), 0);

  b.keys.push(K_ENTER);
  b.keys.type("Back ");
  b.keys.push(K_CTRL_ENTER);
  ASSERT_TRUE(b.run(forms::AUD_FRM));
  EXPECT_EQ(b.ctx.ACTION, 0);
  EXPECT_GT(b.ctx.AUDIO.POINTER(), 0);
  ASSERT_TRUE(a.findAudio("G1"));
  EXPECT_NE(a.ctx.AUD.ARTIST.get().find("Back"), std::string::npos) << a.ctx.AUD.ARTIST.get();
  EXPECT_EQ(a.ctx.AUDIO.RECORDS(), 1);
}

TEST_F(StationsTest, DeletingARecordDeletedElsewhereCountsAsDone) {
  a.addAudio("X1");
  ASSERT_TRUE(b.findAudio("X1"));
  b.ctx.ACTION = 3;
  ASSERT_TRUE(a.findAudio("X1"));
  a.ctx.AUDIO.DELETE();

  b.keys.push(K_ENTER);
  ASSERT_TRUE(b.run(forms::AUD_FRM));
  EXPECT_EQ(b.ctx.ACTION, 0);
  // No beep: the record is gone, which is what b asked for, so the form ends without a warning.
  EXPECT_EQ(b.keys.beeps, 0);
  EXPECT_EQ(a.ctx.AUDIO.RECORDS(), 0);
}

TEST_F(StationsTest, ARecordHeldElsewhereIsWaitedForThenWritten) {
  a.addAudio("H1", "Held");
  ASSERT_TRUE(b.findAudio("H1"));
  b.ctx.ACTION = 2;
  ASSERT_TRUE(a.findAudio("H1"));
  // HOLD() comes before the GET() that fetches the record, which then stays held until the thread
  // below calls RELEASE().
  a.ctx.AUDIO.HOLD();
  a.ctx.AUDIO.GET(a.ctx.AUDIO.POINTER());
  ASSERT_EQ(a.ctx.store.ERRORCODE(), 0);

  // Atomic because b's run sets waitShown on this thread while the releasing thread polls it.
  std::atomic<bool> waitShown{false}, waitRemoved{false};
  b.keys.onPresent = [&](formtest::Keys& k) {
    bool line = false;
    for (int r = 1; r <= ROWS; ++r)
      if (k.row(r).find(forms::WAIT_TEXT) != std::string::npos) line = true;
    if (line) waitShown = true;
    // Counts only after the wait line has been seen and with the form's title on the screen, so
    // neither the screens before the wait nor a blank one pass for its removal.
    if (waitShown && !line && k.text(1, 29, 24) == "Audio Library Entry Form") waitRemoved = true;
  };
  // Station a lets go once b shows that it waits; if it never does, a lets go anyway and
  // the test fails on waitShown rather than hanging.
  std::thread release([&] {
    // At most 2000 waits of 10 ms, about 20 seconds.
    for (int i = 0; i < 2000 && !waitShown; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // The only use of station a while b's form runs; the main thread leaves a alone until the
    // join.
    a.ctx.AUDIO.RELEASE();
  });
  b.keys.push(K_ENTER);
  b.keys.type("W");
  b.keys.push(K_CTRL_ENTER);
  bool finished = b.run(forms::AUD_FRM);
  // Joined before the first ASSERT, which returns from the test on failure: destroying a thread
  // that is still joinable would end the whole program.
  release.join();
  ASSERT_TRUE(finished);
  EXPECT_TRUE(waitShown);
  EXPECT_TRUE(waitRemoved);
  EXPECT_EQ(b.ctx.ACTION, 0);
  ASSERT_TRUE(a.findAudio("H1"));
  EXPECT_NE(a.ctx.AUD.ARTIST.get().find("W"), std::string::npos) << a.ctx.AUD.ARTIST.get();
}

// From the artist field to the write field of an item form.
std::vector<Key> throughTheFields() {
  std::vector<Key> k = {K_ENTER, K_ENTER, K_ENTER};
  for (Key t : formtest::leaveMemo(data::ITEM_MEMO_LINES)) k.push_back(t);
  return k;
}

TEST_F(StationsTest, ACodeAddedElsewhereMeanwhileIsRefusedAtTheWrite) {
  struct Case {
    const char* what;
    std::vector<Key> finish;  // after the artist has been typed
    const char* message;
  } cases[] = {
      {"through the fields", throughTheFields(), "CREATES DUPLICATE KEY"},
      {"by Ctrl-Enter", {K_CTRL_ENTER}, "CREATES DUPLICATE ENTRY"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new code for each case, U1 then U2, so that the record left by the first case cannot cause
    // the second one's refusal.
    std::string code = "U" + std::to_string(++n);
    b.prepareAdd(b.ctx.AUDIO);
    // Station a adds the same code once b has passed its code field.
    b.keys.onRead = [&, code, pending = c.finish.size()](formtest::Keys& k) {
      // Once only the finishing keys are left, b has taken the code, the Enter and the x. For
      // Ctrl-Enter that is at one pending key.
      if (k.pending() == pending) a.addAudio(code, "First");
    };
    b.keys.type(code);
    b.keys.push(K_ENTER);
    b.keys.type("x");
    for (Key k : c.finish) b.keys.push(k);
    EXPECT_FALSE(b.run(forms::AUD_FRM));  // left waiting on the code field
    EXPECT_EQ(b.keys.at(25, 26, 30), forms::centred(c.message));
    EXPECT_EQ(b.keys.seenRow, 3);
    // Still 1, an add not yet done: the refusal keeps the form's task open.
    EXPECT_EQ(b.ctx.ACTION, 1);
    ASSERT_TRUE(a.findAudio(code));
    EXPECT_EQ(a.ctx.AUD.ARTIST.get(), pad("First", 30));
    b.keys.onRead = nullptr;
  }
}

}  // namespace
