// Opening the six files at start: creation, key rebuilds, the exclusive-access stop and the
// program-stop box; and the catalogue rules the files' declarations give.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>

#include "harness.h"
#include "shell/menu.h"
#include "store/env.h"
#include "support/manual_clock.h"

namespace melvora::testing {
namespace {

using screen::K_ENTER;
using screen::K_ESC;

// Just the data files, in no order that matters: the opening itself takes VID_SEL before AUD_SEL.
const char* const DATA_FILES[] = {"AUDIO.DAT",   "VIDEO.DAT",   "MEDIA.DAT",
                                  "AUD_SEL.DAT", "VID_SEL.DAT", "USER.DAT"};

// An empty string counts as blank too, since the search finds nothing in it either.
bool blank(const std::string& s) {
  return s.find_first_not_of(' ') == std::string::npos;
}

// Rows count from 1, and the text must lie within one row: a message broken over two rows is not
// found.
bool gridShows(const screen::Grid& g, const std::string& text) {
  for (int r = 1; r <= screen::ROWS; ++r)
    if (rowOf(g, r).find(text) != std::string::npos) return true;
  return false;
}

// A catalogue made by a first run of the opening.
void makeCatalogue(const fs::path& dir) {
  // The station lives only as long as this call, so a test can cut or remove files afterwards
  // without this one still having them open.
  Station s(dir);
  shell::G_OPENFILES(s.ctx);
}

// Fields not set here keep whatever the record held before. The function returns nothing because
// ASSERT_EQ needs that; a failed ADD ends the helper, not the test that called it.
void addItem(data::Context& ctx, const std::string& code, const std::string& artist) {
  ctx.VID.VIDEO_CODE.set(code);
  ctx.VID.ARTIST.set(artist);
  ctx.VID.TITLE.set("Title of " + code);
  ctx.VID.MEDIA.set("VHS");
  ctx.VIDEO.ADD();
  ASSERT_EQ(ctx.store.ERRORCODE(), 0) << ctx.store.ERROR();
}

// Walks the whole file in the order of the given key. SET starts the walk and NEXT runs until any
// non-zero code, so a failed read shows as a shorter list rather than as an error.
std::vector<std::string> codesBy(data::Context& ctx, store::File& f, store::KeyRef key,
                                 const data::Field& code) {
  std::vector<std::string> out;
  f.SET(key);
  for (f.NEXT(); ctx.store.ERRORCODE() == 0; f.NEXT()) {
    std::string c = code.get();
    // Fields come back padded with blanks. For "V1   " the last non-blank is at 1, so two
    // characters are kept; for an all-blank field npos + 1 wraps to 0 and the result is empty.
    out.push_back(c.substr(0, c.find_last_not_of(' ') + 1));
  }
  return out;
}

TEST(Opening, EmptyDirectoryGetsAllSixFilesWithoutAMessage) {
  TempDir dir;
  Station s(dir.path);
  // MELVORA goes on to the title screen, where the script runs out.
  EXPECT_TRUE(runsOut([&] { shell::MELVORA(s.ctx); }));
  for (const char* name : DATA_FILES) EXPECT_TRUE(fs::exists(dir.path / name)) << name;
  // Row 25 only ever showed blanks or the title screen's bottom frame line: no notice.
  for (const auto& r : s.term.row25)
    EXPECT_TRUE(blank(r) || static_cast<unsigned char>(r[0]) == 0xC0) << r;
  EXPECT_TRUE(gridShows(s.term.atLastRead, "Press ENTER to begin"));
  for (store::File* f :
       {&s.ctx.AUDIO, &s.ctx.VIDEO, &s.ctx.MEDIA, &s.ctx.AUD_SEL, &s.ctx.VID_SEL, &s.ctx.USER}) {
    EXPECT_TRUE(f->isOpen()) << f->decl().name;
    EXPECT_EQ(f->RECORDS(), 0);
  }
}

TEST(Opening, DeletedVideoKeyFileIsRebuiltUnderANoticeOnRow25) {
  TempDir dir;
  {
    // The block ends this station before the key file is removed, so the next opening has no other
    // user of VIDEO to contend with.
    Station s(dir.path);
    shell::G_OPENFILES(s.ctx);
    // Artists are chosen so that each wrong order shows: entry order gives V1, V2, V3, plain byte
    // order puts the small "abba" last and gives V3, V1, V2, and only the folded order gives V2,
    // V3, V1.
    addItem(s.ctx, "V1", "Zappa");
    addItem(s.ctx, "V2", "abba");
    addItem(s.ctx, "V3", "Miles");
  }
  ASSERT_TRUE(fs::remove(dir.path / "VIDEO.K02"));

  Station s(dir.path);
  shell::G_OPENFILES(s.ctx);
  // The notice is 30 characters long, so centring it in 80 columns leaves (80 - 30) / 2 = 25
  // blanks before it.
  const std::string notice = shell::centred("REBUILDING KEY FILES FOR VIDEO", 80);
  EXPECT_EQ(notice.substr(25, 30), "REBUILDING KEY FILES FOR VIDEO");
  // The notice is gone again by the time the opening returns, so it is looked for in the recorded
  // history of row 25.
  const auto shownAt = std::find(s.term.row25.begin(), s.term.row25.end(), notice);
  ASSERT_NE(shownAt, s.term.row25.end()) << "the notice was never on the screen";
  // row25Middle runs in step with row25, so the same index gives a cell from the moment the notice
  // was up. The assertion above keeps the index within range.
  const screen::Cell c =
      s.term.row25Middle[static_cast<std::size_t>(shownAt - s.term.row25.begin())];
  EXPECT_EQ(c.fg, 0);
  EXPECT_EQ(c.bg, 7);
  s.con.refresh();
  EXPECT_TRUE(blank(rowOf(s.term.head.shown, 25))) << rowOf(s.term.head.shown, 25);
  EXPECT_EQ(s.term.head.cell(25, 1).bg, 0);

  // The rebuilt artist key finds every item, case folded, and the file is shared again.
  EXPECT_EQ(codesBy(s.ctx, s.ctx.VIDEO, s.ctx.VID.ARTIST_KEY, s.ctx.VID.VIDEO_CODE),
            (std::vector<std::string>{"V2", "V3", "V1"}));
  Station other(dir.path);
  other.ctx.VIDEO.SHARE();
  EXPECT_EQ(other.code(), 0) << other.ctx.store.ERROR();
}

TEST(Opening, RebuildNeedsExclusiveAccessAndStopsTheOpeningThere) {
  TempDir dir;
  makeCatalogue(dir.path);
  // Stays in scope to the end of the test, so its share of AUDIO is still held when the second
  // station needs the file to itself.
  Station other(dir.path);
  other.ctx.AUDIO.SHARE();
  ASSERT_EQ(other.code(), 0) << other.ctx.store.ERROR();
  // Removed only after the other station has AUDIO open, so that the new station alone meets the
  // missing key.
  ASSERT_TRUE(fs::remove(dir.path / "AUDIO.K01"));

  Station s(dir.path);
  // Queued before the opening runs, because the message waits for a key and would otherwise find
  // the script empty.
  s.term.head.type("x");
  shell::G_OPENFILES(s.ctx);
  ASSERT_EQ(s.term.atKey.size(), 1u) << "the message waits for one key";
  EXPECT_EQ(rowOf(s.term.atKey[0], 25),
            shell::centred("EXCLUSIVE ACCESS REQUIRED TO REBUILD KEYS FOR AUDIO", 80));
  // The message stays; the files after AUDIO were not opened.
  EXPECT_NE(rowOf(s.con.grid(), 25).find("EXCLUSIVE ACCESS"), std::string::npos);
  // AUDIO is left out on purpose: the test says nothing about the state of the file whose rebuild
  // was refused.
  for (store::File* f : {&s.ctx.VIDEO, &s.ctx.MEDIA, &s.ctx.VID_SEL, &s.ctx.AUD_SEL, &s.ctx.USER})
    EXPECT_FALSE(f->isOpen()) << f->decl().name;
}

TEST(Opening, AfterTheExclusiveAccessMessageTheProgramGoesOnToTheTitleScreen) {
  TempDir dir;
  makeCatalogue(dir.path);
  Station other(dir.path);
  other.ctx.AUDIO.SHARE();
  ASSERT_TRUE(fs::remove(dir.path / "AUDIO.K03"));

  Station s(dir.path);
  s.term.head.type("x");
  // Unlike a failed share, the refused rebuild lets the opening return normally, so the run ends
  // at the title screen for want of keys and not by ProgramExit.
  EXPECT_TRUE(runsOut([&] { shell::MELVORA(s.ctx); }));
  EXPECT_TRUE(gridShows(s.term.atLastRead, "Press ENTER to begin"));
}

TEST(Opening, CutMediaKeyFileStopsTheProgramInTheStopBox) {
  TempDir dir;
  makeCatalogue(dir.path);
  // The key file is still there but cut to 3 bytes. A missing key file would be rebuilt; a damaged
  // one is an error.
  fs::resize_file(dir.path / "MEDIA.K01", 3);

  Station s(dir.path);
  // Neither ENTER leaves the box, so it waits three times, and only Esc ends the program. Hence
  // three recorded grids below.
  s.keys({K_ENTER, K_ENTER, K_ESC});
  bool ended = false;
  try {
    shell::MELVORA(s.ctx);
  } catch (const screen::ProgramExit&) {
    ended = true;
  }
  EXPECT_TRUE(ended) << "Esc in the box ends the program";
  ASSERT_EQ(s.term.atKey.size(), 3u);
  for (const auto& g : s.term.atKey)
    EXPECT_TRUE(gridShows(g, "Cannot Share MEDIA - Error: INVALID KEY FILE"))
        << "box shown each time";
  // The files after MEDIA were never opened, and no title screen came.
  EXPECT_FALSE(s.ctx.VID_SEL.isOpen());
  for (const auto& g : s.term.atKey) EXPECT_FALSE(gridShows(g, "Press ENTER to begin"));
}

TEST(Opening, FilesOpenInTheirOrderAndTheFirstFailureStops) {
  TempDir dir;
  makeCatalogue(dir.path);
  // AUD_SEL comes after VID_SEL: its damage is never reached.
  fs::resize_file(dir.path / "AUD_SEL.K01", 5);
  // Both selection files are damaged, so the name in the box tells which was tried first.
  fs::resize_file(dir.path / "VID_SEL.K02", 5);

  Station s(dir.path);
  s.keys({K_ESC});
  EXPECT_THROW(shell::G_OPENFILES(s.ctx), screen::ProgramExit);
  ASSERT_EQ(s.term.atKey.size(), 1u);
  EXPECT_TRUE(gridShows(s.term.atKey[0], "Cannot Share VID_SEL - Error: INVALID KEY FILE"));
  for (store::File* f : {&s.ctx.AUDIO, &s.ctx.VIDEO, &s.ctx.MEDIA}) EXPECT_TRUE(f->isOpen());
  EXPECT_FALSE(s.ctx.AUD_SEL.isOpen());
  EXPECT_FALSE(s.ctx.USER.isOpen());
}

TEST(Opening, MissingMemoFileIsAShareFailure) {
  TempDir dir;
  makeCatalogue(dir.path);
  // A lost key file can be rebuilt from the data, but a lost memo file is not made anew: the
  // opening stops.
  ASSERT_TRUE(fs::remove(dir.path / "VIDEO.MEM"));

  Station s(dir.path);
  s.keys({K_ESC});
  EXPECT_THROW(shell::G_OPENFILES(s.ctx), screen::ProgramExit);
  ASSERT_EQ(s.term.atKey.size(), 1u);
  EXPECT_TRUE(gridShows(s.term.atKey[0], "Cannot Share VIDEO - Error: MEMO FILE NOT FOUND"));
}

TEST(Opening, OnlyTheMissingFileIsCreatedAndTheOthersKeepTheirRecords) {
  TempDir dir;
  {
    Station s(dir.path);
    shell::G_OPENFILES(s.ctx);
    addItem(s.ctx, "KEEP", "Someone");
  }
  // Data and key files go together, so that MEDIA is missing as a whole and is created, not
  // rebuilt or refused.
  for (const char* f : {"MEDIA.DAT", "MEDIA.K01"}) fs::remove(dir.path / f);

  Station s(dir.path);
  shell::G_OPENFILES(s.ctx);
  EXPECT_EQ(s.ctx.VIDEO.RECORDS(), 1);
  EXPECT_TRUE(s.ctx.MEDIA.isOpen());
  EXPECT_EQ(s.ctx.MEDIA.RECORDS(), 0);
}

// The real file system, except that every write to the named file's files finds the disk full;
// on a clock of its own, so that waits cost no time.
class FullFor : public store::EnvWrapper {
 public:
  // The stem is the file name without its last extension, so "MEDIA" covers MEDIA.DAT and
  // MEDIA.K01 alike.
  explicit FullFor(std::string stem)
      : EnvWrapper(std::make_shared<melvora::testing::ManualClock>()), stem_(std::move(stem)) {}
  int open(const std::string& path, int flags, int mode) override {
    const int fd = EnvWrapper::open(path, flags, mode);
    // Writes arrive with a descriptor and no path, so the match is worked out here and kept for
    // pwrite. Files that do not match are entered as false, which also overwrites anything left
    // under a reused number.
    if (fd >= 0) full_[fd] = fs::path(path).stem() == stem_;
    return fd;
  }
  int close(int fd) override {
    // The system may hand the same number to the next file opened, so the mark must not outlive
    // the descriptor.
    full_.erase(fd);
    return EnvWrapper::close(fd);
  }
  ssize_t pwrite(int fd, const void* b, size_t n, off_t o) override {
    // A descriptor not in the map gets a false entry here, and its write goes through.
    if (full_[fd]) {
      errno = ENOSPC;
      return -1;
    }
    return EnvWrapper::pwrite(fd, b, n, o);
  }
  // A copy done wholly by the wrapped file system would never come back through pwrite above and
  // would succeed on the full disk.
  ssize_t copy(int from, off_t fromOff, int to, off_t toOff, size_t n) override {
    return Env::copy(from, fromOff, to, toOff, n);  // through the full disk's pwrite
  }

 private:
  std::string stem_;
  std::map<int, bool> full_;
};

TEST(Opening, FileThatCouldNotBeCreatedStopsTheProgramInsteadOfGoingOn) {
  TempDir dir;
  // Put together by hand so that the context can be given its own file system. The console uses
  // the recorder and the context uses the console, so they are declared in that order and
  // destroyed in reverse.
  Recorder term;
  screen::Console con(term);
  data::Context ctx(dir.path.string(), con, std::make_shared<FullFor>("MEDIA"));
  term.head.push(K_ESC);
  EXPECT_THROW(shell::G_OPENFILES(ctx), screen::ProgramExit);
  ASSERT_EQ(term.atKey.size(), 1u);
  // Only the start of the message is checked; the reason after it is left open.
  EXPECT_TRUE(gridShows(term.atKey[0], "Cannot Share MEDIA - Error: "));
  EXPECT_TRUE(ctx.AUDIO.isOpen());
  EXPECT_TRUE(ctx.VIDEO.isOpen());
}

// A directory where nothing can be made: the missing file is reported with why it could not
// be created, not as "FILE NOT FOUND".
class ReadOnlyDir : public FullFor {
 public:
  ReadOnlyDir() : FullFor("") {}
  int open(const std::string& path, int flags, int mode) override {
    // Only making a new file is refused. Opening one that exists goes on as usual, even with
    // O_CREAT set.
    if ((flags & O_CREAT) && !exists(path)) {
      errno = EROFS;
      return -1;
    }
    return FullFor::open(path, flags, mode);
  }
};

TEST(Opening, FileThatCannotBeMadeInAReadOnlyDirectorySaysSo) {
  TempDir dir;
  Recorder term;
  screen::Console con(term);
  data::Context ctx(dir.path.string(), con, std::make_shared<ReadOnlyDir>());
  term.head.push(K_ESC);
  EXPECT_THROW(shell::G_OPENFILES(ctx), screen::ProgramExit);
  ASSERT_EQ(term.atKey.size(), 1u);
  // AUDIO is the first file opened, so in an empty directory it is the one reported.
  EXPECT_TRUE(gridShows(term.atKey[0], "Cannot Share AUDIO - Error: FILE OPENED READ-ONLY"));
}

// Another station has AUDIO to itself (a rebuild, a bulk import): the box says the file is in
// use there, not that access is denied.
TEST(Opening, FileAnotherStationHasAloneIsShownInUse) {
  TempDir dir;
  makeCatalogue(dir.path);
  Station other(dir.path);
  other.ctx.AUDIO.OPEN();
  ASSERT_EQ(other.code(), 0) << other.ctx.store.ERROR();
  Recorder term;
  screen::Console con(term);
  data::Context ctx(dir.path.string(), con, std::make_shared<ManualClock>());
  term.head.push(K_ESC);
  EXPECT_THROW(shell::G_OPENFILES(ctx), screen::ProgramExit);
  ASSERT_EQ(term.atKey.size(), 1u);
  EXPECT_TRUE(gridShows(term.atKey[0], "Cannot Share AUDIO - Error: IN USE BY ANOTHER STATION"));
}

// ---- the owner's record ----

TEST(Owner, StartReadsRecordOneOfUserOrLeavesTheNameBlank) {
  TempDir dir;
  makeCatalogue(dir.path);
  {
    Station s(dir.path);
    shell::G_OPENFILES(s.ctx);
    // Put there so that a blank name afterwards can only be the work of START, not of a record
    // that happened to be empty.
    s.ctx.USE.NAME.set("stale text from before");
    EXPECT_TRUE(runsOut([&] { shell::START(s.ctx); }));
    EXPECT_EQ(s.ctx.USE.NAME.get(), std::string(45, ' '));
    s.ctx.USE.NAME.set("Pat Collector");
    s.ctx.USER.ADD();
    ASSERT_EQ(s.code(), 0) << s.ctx.store.ERROR();
  }
  Station s(dir.path);
  shell::G_OPENFILES(s.ctx);
  // Empties the record first, so the name checked below must have been read by START.
  s.ctx.USER.CLEAR();
  EXPECT_TRUE(runsOut([&] { shell::START(s.ctx); }));
  EXPECT_EQ(s.ctx.USE.NAME.get().substr(0, 13), "Pat Collector");
}

// ---- what the declarations promise, on files the opening made ----

struct CatalogueTest : ::testing::Test {
  // Declared before the station so that it is destroyed after it: the files are let go before
  // their directory.
  TempDir dir;
  std::unique_ptr<Station> s;
  void SetUp() override {
    s = std::make_unique<Station>(dir.path);
    shell::G_OPENFILES(s->ctx);
  }
  data::Context& ctx() { return s->ctx; }
};

TEST_F(CatalogueTest, CaseOfCodes) {
  auto& c = ctx();
  // Item codes are case-sensitive: both are accepted.
  for (const char* code : {"abc", "ABC"}) {
    c.AUD.AUDIO_CODE.set(code);
    c.AUDIO.ADD();
    EXPECT_EQ(c.store.ERRORCODE(), 0) << code << ": " << c.store.ERROR();
  }
  EXPECT_EQ(c.AUDIO.RECORDS(), 2);

  // Media codes are not: the second is a duplicate.
  c.MED.MEDIA_CODE.set("cd");
  c.MEDIA.ADD();
  EXPECT_EQ(c.store.ERRORCODE(), 0);
  c.MED.MEDIA_CODE.set("CD");
  c.MEDIA.ADD();
  EXPECT_EQ(c.store.ERRORCODE(), store::E_DUPLICATE_KEY);
  EXPECT_EQ(c.MEDIA.RECORDS(), 1);

  // Selections of "abc" and "ABC" share one main key; another number or item is fine.
  struct Sel {
    const char* item;
    int number;
    int code;
  };
  for (const Sel& sel :
       {Sel{"abc", 1, 0}, Sel{"ABC", 1, store::E_DUPLICATE_KEY},
        Sel{"abc", 1, store::E_DUPLICATE_KEY}, Sel{"ABC", 2, 0}, Sel{"XYZ", 1, 0}}) {
    c.AUD_SEL.CLEAR();
    c.SEA.ITEM_CODE.set(sel.item);
    c.SEA.NUMBER.setNum(sel.number);
    c.AUD_SEL.ADD();
    EXPECT_EQ(c.store.ERRORCODE(), sel.code) << sel.item << " #" << sel.number;
  }
  EXPECT_EQ(c.AUD_SEL.RECORDS(), 3);
}

TEST_F(CatalogueTest, EqualArtistsComeInRecordNumberOrderAfterDeletions) {
  auto& c = ctx();
  for (const char* code : {"A1", "A2", "A3"}) addItem(c, code, "Same Artist");
  c.VID.VIDEO_CODE.set("A1");
  c.VIDEO.GET(c.VID.VIDEO_KEY);
  ASSERT_EQ(c.store.ERRORCODE(), 0);
  c.VIDEO.DELETE();
  ASSERT_EQ(c.store.ERRORCODE(), 0);
  addItem(c, "A4", "SAME ARTIST");  // takes the freed slot 1
  EXPECT_EQ(c.VIDEO.POINTER(), 1);
  EXPECT_EQ(codesBy(c, c.VIDEO, c.VID.ARTIST_KEY, c.VID.VIDEO_CODE),
            (std::vector<std::string>{"A4", "A2", "A3"}));
}

TEST_F(CatalogueTest, BlankArtistIsFoundByCodeButNotByArtist) {
  auto& c = ctx();
  addItem(c, "NOART", "");
  addItem(c, "ART", "Somebody");
  EXPECT_EQ(codesBy(c, c.VIDEO, c.VID.ARTIST_KEY, c.VID.VIDEO_CODE),
            (std::vector<std::string>{"ART"}));
  EXPECT_EQ(codesBy(c, c.VIDEO, c.VID.VIDEO_KEY, c.VID.VIDEO_CODE),
            (std::vector<std::string>{"ART", "NOART"}));
}

}  // namespace
}  // namespace melvora::testing
