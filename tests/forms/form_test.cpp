// The entry form procedure, seen through the audio item and media type forms.
#include <gtest/gtest.h>

#include "fixture.h"

using namespace melvora;
using namespace melvora::screen;
using melvora::formtest::FullDiskEnv;
using melvora::formtest::pad;
using melvora::formtest::Station;
using melvora::formtest::TempDir;

namespace {

// Each test gets its own directory and station, so no record or key is left from another test. The
// order of the fields matters: st is built from dir.path, and ctx and keys are references into st.
class FormTest : public ::testing::Test {
 protected:
  TempDir dir;
  Station st{dir.path};
  data::Context& ctx = st.ctx;
  formtest::Keys& keys = st.keys;

  void addAudioForm() { st.prepareAdd(ctx.AUDIO); }
  // Finds the record so that the form opens on it, then sets the action code: 2 for a change, 3
  // for a delete. The ASSERT leaves only this helper, so after a failed lookup the test itself
  // still goes on.
  void changeAudio(const std::string& code, int action = 2) {
    ASSERT_TRUE(st.findAudio(code));
    ctx.ACTION = static_cast<std::int16_t>(action);
  }
};

TEST(FormText, MessageIsCentredWithTheSpareBlankOnTheLeft) {
  // The text is stripped of its outer blanks and then centred in 30 columns. "Press Enter to
  // Delete" has 21 characters, which leaves 9 blanks: 5 go to the left and 4 to the right.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"Record will be Added", "     Record will be Added     "},
      {"Press Enter to Delete", "     Press Enter to Delete    "},
      {"   CHANGED BY ANOTHER STATION ", "  CHANGED BY ANOTHER STATION  "},
      {"", std::string(30, ' ')},
      {std::string(30, 'x'), std::string(30, 'x')},
  };
  for (const auto& c : cases) EXPECT_EQ(forms::centred(c.in), c.out) << "'" << c.in << "'";
}

TEST(FormText, StopTextIsCutToThirtyTwoCharacters) {
  // "Error: " takes 7 characters, the message 20 and the blank after it 1, so only 4 of the 32
  // remain for "Changing AUDIO".
  EXPECT_EQ(forms::stopText("RECORD NOT AVAILABLE", "Changing AUDIO"),
            "Error: RECORD NOT AVAILABLE Chan");
  // This one comes to exactly 32 characters, the longest text that loses nothing.
  EXPECT_EQ(forms::stopText("DISK FULL", "Adding to MEDIA"), "Error: DISK FULL Adding to MEDIA");
}

TEST_F(FormTest, AddThroughEveryFieldStoresTheRecord) {
  addAudioForm();
  keys.type("a1");
  keys.push(K_ENTER);
  keys.type("The Band");
  keys.push(K_ENTER);
  keys.type("Live");
  keys.push(K_ENTER);
  keys.type("cd");
  keys.push(K_ENTER);
  keys.type("a note");
  keys.push(K_CTRL_ENTER);
  ASSERT_TRUE(st.run(forms::AUD_FRM));
  EXPECT_EQ(ctx.ACTION, 0);
  EXPECT_EQ(ctx.AUDIO.RECORDS(), 1);
  // The caller places its list on the written record.
  std::int64_t written = ctx.AUDIO.POINTER();
  // The position is kept before the lookup below, which moves the file's pointer itself. Equal
  // values then show that the form left the file on the record it had added.
  EXPECT_GT(written, 0);
  // Reading the record again makes the field checks below look at what was stored, not at what the
  // form left in the buffer.
  ASSERT_TRUE(st.findAudio("A1"));
  EXPECT_EQ(ctx.AUDIO.POINTER(), written);
  EXPECT_EQ(ctx.AUD.ARTIST.get(), pad("The Band", 30));
  EXPECT_EQ(ctx.AUD.TITLE.get(), pad("Live", 35));
  EXPECT_EQ(ctx.AUD.MEDIA.get(), pad("CD", 8));
  EXPECT_EQ(ctx.AUD.COMMENT.get().substr(0, 6), "a note");
}

TEST_F(FormTest, ShowsTheCentredMessageAndTheRecordAtOnce) {
  addAudioForm();
  // A false result means the form was still waiting for a key when the scripted ones had run out.
  // The screen as it stood at that moment can then be checked.
  EXPECT_FALSE(st.run(forms::AUD_FRM));  // waits in the code field
  EXPECT_EQ(keys.at(25, 26, 30), "     Record will be Added     ");
  EXPECT_EQ(keys.at(1, 29, 24), "Audio Library Entry Form");
  EXPECT_EQ(keys.seenRow, 3);

  st.addAudio("D1", "Someone");
  changeAudio("D1", 3);
  EXPECT_FALSE(st.run(forms::AUD_FRM));  // waits on the confirmation
  EXPECT_EQ(keys.at(25, 26, 30), "     Press Enter to Delete    ");
  EXPECT_EQ(keys.at(3, 9, 8), pad("D1", 8));
  EXPECT_EQ(keys.at(3, 28, 7), "Someone");
}

TEST_F(FormTest, EscInTheFirstFieldClosesAndInALaterFieldGoesBack) {
  addAudioForm();
  keys.push(K_ESC);
  ASSERT_TRUE(st.run(forms::AUD_FRM));
  EXPECT_EQ(ctx.ACTION, 1);

  addAudioForm();
  keys.type("B1");
  // Enter moves on to the artist, and Esc there returns to the code instead of closing the form.
  keys.push({K_ENTER, K_ESC});
  EXPECT_FALSE(st.run(forms::AUD_FRM));
  EXPECT_EQ(keys.seenRow, 3) << "back in the code field";
  // The code field is 8 wide from column 9, so the cursor may stand on columns 9 to 16, or on 17
  // just after a full code.
  EXPECT_GE(keys.seenCol, 9);
  EXPECT_LE(keys.seenCol, 17);

  addAudioForm();
  keys.type("B1");
  // The second Esc is pressed in the first field again, so this time the form closes. The action
  // code stays 1, which tells the caller that nothing was added.
  keys.push({K_ENTER, K_ESC, K_ESC});
  ASSERT_TRUE(st.run(forms::AUD_FRM));
  EXPECT_EQ(ctx.ACTION, 1);
  EXPECT_EQ(ctx.AUDIO.RECORDS(), 0);
}

TEST_F(FormTest, CtrlEscLeavesFromAnyFieldWithoutWriting) {
  // One record serves all the cases: it is the target of the change and the delete, and a count of
  // 1 afterwards shows that nothing was added or removed.
  st.addAudio("K1", "Kept");
  struct Case {
    const char* what;
    int action;
    std::vector<Key> keys;
  } cases[] = {
      {"add, code field", 1, {'X', K_CTRL_ESC}},
      {"add, artist field", 1, {'X', K_ENTER, 'Y', K_CTRL_ESC}},
      {"change, title field", 2, {K_ENTER, K_ENTER, 'Z', K_CTRL_ESC}},
      {"delete, confirmation", 3, {K_CTRL_ESC}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.action == 1)
      addAudioForm();
    else
      changeAudio("K1", c.action);
    for (Key k : c.keys) keys.push(k);
    ASSERT_TRUE(st.run(forms::AUD_FRM));
    EXPECT_EQ(ctx.ACTION, c.action);
    EXPECT_EQ(ctx.AUDIO.RECORDS(), 1);
    // The lookup replaces whatever the abandoned form left in the buffer, so the artist compared
    // is the one on disk.
    ASSERT_TRUE(st.findAudio("K1"));
    EXPECT_EQ(ctx.AUD.ARTIST.get(), pad("Kept", 30));
  }
}

TEST_F(FormTest, DeleteConfirmation) {
  struct Case {
    const char* what;
    std::vector<Key> keys;
    bool deleted;
    int beeps;
  } cases[] = {
      {"Enter", {K_ENTER}, true, 0},
      {"Ctrl-Enter", {K_CTRL_ENTER}, true, 0},
      {"Esc", {K_ESC}, false, 0},
      {"Up asks again silently", {K_UP, K_ENTER}, true, 0},
      {"a letter beeps and asks again", {'x', K_ENTER}, true, 1},
      {"Down beeps and asks again", {K_DOWN, K_ESC}, false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Every case adds D1 anew, so the case before it must have left no D1 behind.
    st.addAudio("D1");
    changeAudio("D1", 3);
    // The beep count runs on from case to case unless it is set back here.
    keys.beeps = 0;
    for (Key k : c.keys) keys.push(k);
    ASSERT_TRUE(st.run(forms::AUD_FRM));
    // The form sets the action code to 0 once the delete is done. A refusal leaves the 3 it was
    // called with.
    EXPECT_EQ(ctx.ACTION, c.deleted ? 0 : 3);
    EXPECT_EQ(st.findAudio("D1"), !c.deleted);
    EXPECT_EQ(keys.beeps, c.beeps);
    // After a refusal D1 is still there, and the lookup just above has made it the current record.
    // It is deleted directly so that the next case can add it again.
    if (!c.deleted) {
      ctx.AUDIO.DELETE();
      ASSERT_EQ(ctx.store.ERRORCODE(), 0);
    }
  }
}

TEST_F(FormTest, TakenCodeIsRefusedOnTheCodeField) {
  st.addAudio("A1");
  addAudioForm();
  keys.type("a1");
  keys.push(K_ENTER);
  EXPECT_FALSE(st.run(forms::AUD_FRM));
  EXPECT_EQ(keys.at(25, 26, 30), forms::centred("CREATES DUPLICATE ENTRY"));
  EXPECT_EQ(keys.beeps, 1);
  EXPECT_EQ(keys.seenRow, 3) << "still on the code field";

  // Ctrl-Enter on the code field runs the same check and stops there.
  addAudioForm();
  // The first half left one beep on the counter, so without this the check for exactly one would
  // see two.
  keys.beeps = 0;
  keys.type("A1");
  keys.push(K_CTRL_ENTER);
  EXPECT_FALSE(st.run(forms::AUD_FRM));
  EXPECT_EQ(keys.at(25, 26, 30), forms::centred("CREATES DUPLICATE ENTRY"));
  EXPECT_EQ(keys.beeps, 1);
  EXPECT_EQ(ctx.AUDIO.RECORDS(), 1);
}

// The duplicate check has to leave out the record being changed, or no change could ever be
// completed under its own code.
TEST_F(FormTest, AnUnchangedCodeIsNoDuplicate) {
  st.addAudio("A1", "Old");
  st.addAudio("A2");
  changeAudio("A1");
  keys.push({K_ENTER, K_CTRL_ENTER});  // through the code field, then accept
  ASSERT_TRUE(st.run(forms::AUD_FRM));
  EXPECT_EQ(keys.beeps, 0);
  EXPECT_EQ(ctx.ACTION, 0);

  changeAudio("A1");
  keys.push(K_CTRL_ENTER);  // on the code field itself
  ASSERT_TRUE(st.run(forms::AUD_FRM));
  EXPECT_EQ(keys.beeps, 0);
  EXPECT_EQ(ctx.ACTION, 0);
  EXPECT_EQ(ctx.AUDIO.RECORDS(), 2);

  // Changed to the other item's code, it is refused.
  changeAudio("A1");
  // The two deletes clear "A1" from the start of the field before the new code is typed. The beep
  // count was still 0 after the two runs above, so the single beep below belongs to this refusal.
  keys.push({K_DEL, K_DEL, 'A', '2', K_ENTER});
  EXPECT_FALSE(st.run(forms::AUD_FRM));
  EXPECT_EQ(keys.at(25, 26, 30), forms::centred("CREATES DUPLICATE ENTRY"));
  EXPECT_EQ(keys.beeps, 1);
}

// Item codes are told apart by case, media codes are not; both fields type capitals.
TEST_F(FormTest, CaseRulesOfItemAndMediaCodes) {
  // This record is stored directly, past the field that types capitals, so its code really is
  // lower case. The form then turns the typed "a1" into "A1", a different item code, and two
  // records result.
  st.addAudio("a1");
  addAudioForm();
  keys.type("a1");
  keys.push(K_CTRL_ENTER);
  ASSERT_TRUE(st.run(forms::AUD_FRM));
  EXPECT_EQ(ctx.ACTION, 0);
  EXPECT_EQ(ctx.AUD.AUDIO_CODE.get(), pad("A1", 8));
  EXPECT_EQ(ctx.AUDIO.RECORDS(), 2);

  // The same steps with a media code end in a refusal: "CD" from the field counts as equal to the
  // stored "cd", and the file keeps one record.
  st.addMedia("cd", "Compact Disc");
  st.prepareAdd(ctx.MEDIA);
  keys.type("cd");
  keys.push(K_CTRL_ENTER);
  EXPECT_FALSE(st.run(forms::MED_FRM));
  EXPECT_EQ(ctx.MESSAGE, forms::centred("CREATES DUPLICATE ENTRY"));
  EXPECT_EQ(ctx.MEDIA.RECORDS(), 1);
}

TEST_F(FormTest, MediaNameIsLookedUpAsTheCodeIsEntered) {
  st.addMedia("CD", "Compact Disc");
  struct Case {
    std::string typed, stored, name;
  } cases[] = {
      {"cd", "CD", "Compact Disc"},
      {"zz", "ZZ", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    addAudioForm();
    keys.type("M" + c.typed);
    // Three Enters pass the code, artist and title and arrive in the media field.
    keys.push({K_ENTER, K_ENTER, K_ENTER});
    keys.type(c.typed);
    keys.push(K_ENTER);
    EXPECT_FALSE(st.run(forms::AUD_FRM));  // waits in the comment
    // An unknown media code is accepted too. It only leaves the name beside it blank, as "zz"
    // does.
    EXPECT_EQ(keys.at(5, 38, 30), pad(c.name, 30));
    EXPECT_EQ(keys.cellAt(5, 38).fg, 14);

    addAudioForm();
    keys.type("M" + c.typed);
    keys.push({K_ENTER, K_ENTER, K_ENTER});
    keys.type(c.typed);
    // Completing straight from the media field, without leaving it by Enter first, must still
    // store the code in capitals.
    keys.push(K_CTRL_ENTER);
    ASSERT_TRUE(st.run(forms::AUD_FRM));
    EXPECT_EQ(ctx.AUD.MEDIA.get(), pad(c.stored, 8));
  }
}

// MEDIA_LKP stand-in: sees the action code and the media record it opens on, and picks
// `pick` (or nothing).
struct MediaPicker {
  std::string pick;
  int calls = 0;
  int actionSeen = -1;
  std::string codeSeen;
  void operator()(data::Context& c) {
    ++calls;
    actionSeen = c.ACTION;
    codeSeen = c.MED.MEDIA_CODE.get();
    // Returning with the action code untouched is how the picker says that nothing was chosen.
    if (pick.empty()) return;
    // A pick is handed back in two parts: the media record is read into the buffer by its key, and
    // the action code is set to 0.
    c.MED.MEDIA_CODE.set(pick);
    c.MEDIA.GET(c.MED.MEDIA_KEY);
    c.ACTION = 0;
  }
};

TEST_F(FormTest, F2InTheMediaFieldThenNothingPicked) {
  st.addMedia("CD", "Compact Disc");
  // The picker is shared because the procedure slot holds its own copy of the lambda. A picker
  // captured by value would count its calls where the test can't see them.
  auto picker = std::make_shared<MediaPicker>();
  ctx.proc.MEDIA_LKP = [picker](data::Context& c) { (*picker)(c); };
  addAudioForm();
  keys.type("F1");
  keys.push({K_ENTER, K_ENTER, K_ENTER});
  keys.type("cd");
  keys.push(K_F2);
  EXPECT_FALSE(st.run(forms::AUD_FRM));
  EXPECT_EQ(picker->calls, 1);
  // The form calls the lookup with action code 4 in place of its own 1, and has its 1 back
  // afterwards.
  EXPECT_EQ(picker->actionSeen, 4);
  EXPECT_EQ(picker->codeSeen, pad("CD", 8));
  EXPECT_EQ(ctx.ACTION, 1);
  EXPECT_EQ(keys.seenRow, 5) << "back in the media field";

  addAudioForm();
  keys.type("F1");
  keys.push({K_ENTER, K_ENTER, K_ENTER});
  keys.type("cd");
  // The typed code survives a lookup without a pick, so Ctrl-Enter can complete the form with it.
  keys.push({K_F2, K_CTRL_ENTER});
  ASSERT_TRUE(st.run(forms::AUD_FRM));
  EXPECT_EQ(ctx.AUD.MEDIA.get(), pad("CD", 8));
}

TEST_F(FormTest, F2InTheMediaFieldThenAPick) {
  st.addMedia("CD", "Compact Disc");
  st.addMedia("VHS", "Video Home System");
  auto picker = std::make_shared<MediaPicker>();
  picker->pick = "VHS";
  ctx.proc.MEDIA_LKP = [picker](data::Context& c) { (*picker)(c); };
  addAudioForm();
  keys.type("F1");
  keys.push({K_ENTER, K_ENTER, K_ENTER});
  keys.type("cd");
  // No Enter follows: a pick moves the form on to the comment by itself.
  keys.push(K_F2);
  keys.type("zz");  // goes into the comment
  keys.push(K_CTRL_ENTER);
  ASSERT_TRUE(st.run(forms::AUD_FRM));
  EXPECT_EQ(ctx.ACTION, 0);
  EXPECT_EQ(keys.at(5, 38, 17), "Video Home System");
  EXPECT_EQ(ctx.AUD.MEDIA.get(), pad("VHS", 8));
  EXPECT_EQ(ctx.AUD.COMMENT.get().substr(0, 2), "zz");
}

TEST_F(FormTest, F2OutsideTheMediaFieldCallsNothing) {
  auto picker = std::make_shared<MediaPicker>();
  ctx.proc.MEDIA_LKP = [picker](data::Context& c) { (*picker)(c); };
  addAudioForm();
  keys.type("G1");
  // F2 on the code field is passed over, and the Ctrl-Enter after it still completes the add.
  keys.push({K_F2, K_CTRL_ENTER});
  ASSERT_TRUE(st.run(forms::AUD_FRM));
  EXPECT_EQ(picker->calls, 0);
  EXPECT_EQ(ctx.ACTION, 0);
}

// ASEL_TBL stand-in: sees the item code and action code, writes one selection under the
// code as its own form would, and leaves the action code changed.
struct SelectionList {
  int calls = 0;
  int actionSeen = -1;
  std::string codeSeen;
};

TEST_F(FormTest, F5OpensTheSelectionsOfTheCodeAsTyped) {
  auto list = std::make_shared<SelectionList>();
  ctx.proc.ASEL_TBL = [list, this](data::Context& c) {
    ++list->calls;
    list->actionSeen = c.ACTION;
    list->codeSeen = c.AUD.AUDIO_CODE.get();
    // The call count doubles as the selection number, so the second run of the form writes number
    // 2 and doesn't clash with the first.
    st.addAudioSel(list->codeSeen, list->calls, "A song");
    // The changed action code is left on purpose, so that the check for 1 after the run proves the
    // form puts its own back.
    c.ACTION = 0;
  };
  ctx.proc.SEL_TBL = [](data::Context&) { FAIL() << "the audio form opened the video list"; };
  addAudioForm();
  keys.type("n1");  // not yet entered
  keys.push(K_F5);
  EXPECT_FALSE(st.run(forms::AUD_FRM));
  EXPECT_EQ(list->calls, 1);
  EXPECT_EQ(list->codeSeen, pad("N1", 8));
  EXPECT_EQ(list->actionSeen, 1);
  EXPECT_EQ(ctx.ACTION, 1) << "restored after the list";
  EXPECT_EQ(keys.seenRow, 3) << "back on the code field";
  EXPECT_EQ(keys.beeps, 0);

  // Leaving the item unsaved keeps the selection the list wrote.
  addAudioForm();
  keys.type("n1");
  keys.push({K_F5, K_CTRL_ESC});
  ASSERT_TRUE(st.run(forms::AUD_FRM));
  EXPECT_EQ(ctx.ACTION, 1);
  EXPECT_EQ(ctx.AUDIO.RECORDS(), 0);
  // Number 1 dates from the first run, so it has outlasted two forms that never saved the item N1.
  EXPECT_TRUE(st.findAudioSel("N1", 1));
}

TEST_F(FormTest, VideoFormOpensTheVideoSelections) {
  int calls = 0;
  std::string code;
  // The locals are captured by reference, which holds because they outlive the only run that calls
  // this lambda.
  ctx.proc.SEL_TBL = [&](data::Context& c) {
    ++calls;
    code = c.VID.VIDEO_CODE.get();
  };
  ctx.proc.ASEL_TBL = [](data::Context&) { FAIL() << "the video form opened the audio list"; };
  st.prepareAdd(ctx.VIDEO);
  keys.type("v1");
  keys.push({K_ENTER, K_F5, K_CTRL_ESC});
  ASSERT_TRUE(st.run(forms::VID_FRM));
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(code, pad("V1", 8));
  EXPECT_EQ(keys.at(1, 29, 24), "Video Library Entry Form");
}

TEST_F(FormTest, MediaFormAddsChangesAndDeletes) {
  st.prepareAdd(ctx.MEDIA);
  keys.type("lp");
  keys.push(K_ENTER);
  keys.type("Long Play");
  // Enter on the name, the last field of this form, completes it just as Ctrl-Enter would.
  keys.push(K_ENTER);
  ASSERT_TRUE(st.run(forms::MED_FRM));
  EXPECT_EQ(ctx.ACTION, 0);
  EXPECT_EQ(ctx.MED.MEDIA_CODE.get(), pad("LP", 8));
  EXPECT_EQ(ctx.MED.MEDIA_NAME.get(), pad("Long Play", 30));

  // The key still holds the record just added, so the delete form opens on that same record.
  st.prepare(ctx.MEDIA, ctx.MED.MEDIA_KEY, 3);
  keys.push(K_ENTER);
  ASSERT_TRUE(st.run(forms::MED_FRM));
  EXPECT_EQ(ctx.ACTION, 0);
  EXPECT_EQ(ctx.MEDIA.RECORDS(), 0);
}

TEST_F(FormTest, MediaFormWindowKeepsWhatLiesBeneathItsShadowCorners) {
  // Marks under the three corner cells the window leaves alone.
  ctx.con.setColours(2, 1);
  ctx.con.showText(10, 64, "#");
  ctx.con.showText(16, 17, "##");
  st.prepareAdd(ctx.MEDIA);
  EXPECT_FALSE(st.run(forms::MED_FRM));
  EXPECT_EQ(keys.at(10, 29, 23), " Media Type Entry Form ");
  EXPECT_EQ(keys.at(15, 26, 30), forms::centred("Record will be Added"));
  EXPECT_EQ(keys.at(10, 64, 1), "#");
  EXPECT_EQ(keys.at(16, 17, 2), "##");
  // The shadow runs down column 64 from row 11 and along row 16 from column 19. That leaves out
  // row 10 of column 64 and columns 17 and 18 of row 16, where the marks are.
  for (int r = 11; r <= 15; ++r) EXPECT_EQ(keys.cellAt(r, 64), (Cell{223, 0, 0})) << r;
  for (int c = 19; c <= 64; ++c) EXPECT_EQ(keys.cellAt(16, c), (Cell{223, 0, 0})) << c;
  EXPECT_EQ(keys.cellAt(12, 23), (Cell{'C', 15, 4}));  // "Code :" in the window's colours
  EXPECT_EQ(keys.seenRow, 12);
  EXPECT_EQ(keys.seenCol, 29);
}

// A write the disk refuses: the stop box, then back in the form with what was typed.
class FullDiskTest : public ::testing::Test {
 protected:
  TempDir dir;
  // The environment must be declared before the station, which takes it in its constructor.
  std::shared_ptr<FullDiskEnv> env = std::make_shared<FullDiskEnv>();
  Station st{dir.path, env};
  data::Context& ctx = st.ctx;
  formtest::Keys& keys = st.keys;
};

// The disk fills up after the 0th, 1st, 2nd ... write of a change, until the change goes
// through without a fault; each time, the box comes, the user goes on with Enter, and
// completing the form again writes the user's values.
TEST(FullDiskChange, EnterInTheStopBoxKeepsTheFormOpenAndTheRetryWrites) {
  int boxes = 0;
  for (int allowed = 0;; ++allowed) {
    SCOPED_TRACE("writes before the disk is full: " + std::to_string(allowed));
    // The loop ends only when a change meets no fault, so this limit keeps a change that always
    // fails from running for ever.
    ASSERT_LT(allowed, 500) << "the change never went through";
    TempDir dir;
    auto env = std::make_shared<FullDiskEnv>();
    Station st(dir.path, env);
    st.addAudio("C1", "Before");
    ASSERT_TRUE(st.findAudio("C1"));
    // The position is taken while the record is current, for the hook below to ask whether another
    // station finds it held.
    std::int64_t pos = st.ctx.AUDIO.POINTER();
    st.ctx.ACTION = 2;

    // What the user sees in the box, and then in the form when the box has closed.
    std::string boxRow, messageAfter;
    // These start with values the checks at the end refuse, so a hook that never reaches the form
    // again can't pass unnoticed.
    bool heldAfterBox = true;
    int rowAfter = 0, actionAfter = -1;
    // The hook runs as the program reads keys and works in two steps. It first waits for the stop
    // box, and then looks once at the form behind it. An empty boxRow and a rowAfter of 0 mark the
    // steps not yet done, as screen rows count from 1.
    st.keys.onRead = [&](formtest::Keys& k) {
      if (boxRow.empty()) {
        if (!k.seenText("Press Esc to quit program")) return;
        for (int r = 1; r <= 25; ++r)
          if (k.at(r, 1, 80).find("'Error: ") != std::string::npos) boxRow = k.at(r, 1, 80);
        // The disk is given room again while the box is still open, so the retry after it can
        // write.
        env->writesLeft = -1;
        env->full = false;
      } else if (rowAfter == 0) {
        // Back in the form, the record is free for other stations.
        heldAfterBox = formtest::heldElsewhere(dir.path, st.ctx.AUDIO.decl(), pos);
        rowAfter = k.seenRow;
        messageAfter = k.at(25, 26, 30);
        actionAfter = st.ctx.ACTION;
      }
    };
    st.keys.push(K_ENTER);  // past the code
    // The text goes in ahead of the old artist, so "Before" becomes "New Before".
    st.keys.type("New ");
    // The limit is set only now, so the writes that prepared the record don't count against it.
    env->writesLeft = allowed;
    // Completed; Enter in the box if one comes; completed again.
    st.keys.push({K_CTRL_ENTER, K_ENTER, K_CTRL_ENTER});
    ASSERT_TRUE(st.run(forms::AUD_FRM)) << boxRow << "\n" << st.keys.at(25, 1, 80);
    // In the pass without a box the hook never lifts the limit, so it is lifted here before the
    // record is read back.
    env->writesLeft = -1;
    env->full = false;

    EXPECT_EQ(st.ctx.ACTION, 0);
    ASSERT_TRUE(st.findAudio("C1"));
    EXPECT_EQ(st.ctx.AUD.ARTIST.get(), pad("New Before", 30));
    EXPECT_EQ(st.ctx.AUDIO.RECORDS(), 1);
    if (boxRow.empty()) break;  // the change went through at the first try
    ++boxes;
    EXPECT_NE(boxRow.find("'Error: "), std::string::npos) << boxRow;
    EXPECT_NE(boxRow.find(" Changing AUDIO'"), std::string::npos) << boxRow;
    EXPECT_FALSE(heldAfterBox);
    EXPECT_EQ(actionAfter, 2) << "nothing was written yet";
    EXPECT_EQ(rowAfter, 3) << "on the code field";
    EXPECT_NE(messageAfter, forms::centred("Record will be Changed"));
    EXPECT_NE(messageAfter.find_first_not_of(' '), std::string::npos) << "the error is shown";
  }
  // More than one box means the fault struck at different writes within a change, not just at the
  // first.
  EXPECT_GT(boxes, 1);
}

TEST_F(FullDiskTest, EscInTheStopBoxEndsTheProgram) {
  st.prepareAdd(ctx.AUDIO);
  keys.type("E1");
  env->full = true;
  // Ctrl-Enter runs into the refused write, and Esc then answers the stop box.
  keys.push({K_CTRL_ENTER, K_ESC});
  EXPECT_THROW(st.run(forms::AUD_FRM), ProgramExit);
  env->full = false;
  EXPECT_EQ(ctx.AUDIO.RECORDS(), 0);
}

}  // namespace
