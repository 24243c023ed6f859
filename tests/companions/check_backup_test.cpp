#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>

#include "helpers.h"
#include "store/fixture.h"
#include "store/journal_forge.h"
#include "support/fault_env.h"

namespace melvora::companions::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
namespace fs = std::filesystem;

// Counters are given in tenths, so 0 to 100 is printed as 0.0-10.0. Selections 1 and 2 share the
// stretch from 50 to 100 and are noted, while 3 starts at 150, just where 2 ends. V2 uses the same
// stretch as the first selection but belongs to another item. All of these are notes, so the
// status stays 0.
TEST(Check, PassesOnSoundFilesAndNotesOverlapsAndCaseTwins) {
  InDir d;
  {
    Station s;
    openAll(s);
    addVideo(s, "V1", "a", "b", "");
    addVidSel(s, {"V1", 1, "first", "", "", "", 0, 100, "", {}});
    addVidSel(s, {"V1", 2, "second", "", "", "", 50, 150, "", {}});
    addVidSel(s, {"V1", 3, "third", "", "", "", 150, 200, "", {}});  // touching is fine
    addVidSel(s, {"V2", 1, "other tape", "", "", "", 0, 100, "", {}});
    addAudio(s, "ab", "x", "y", "");
    addAudio(s, "AB", "x", "y", "");
    addAudSel(s, "ab", 1, "shared");
  }
  auto r = melvora({"check"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_THAT(r.out, HasSubstr("AUDIO.DAT: ok, 2 records\n"));
  EXPECT_THAT(r.out, HasSubstr("VID_SEL.DAT: ok, 4 records\n"));
  EXPECT_THAT(r.out, HasSubstr("note: video item V1: selections 1 (0.0-10.0) and 2 (5.0-15.0) "
                               "overlap on the tape\n"));
  // This text would appear if selection 3 were reported as the second of an overlapping pair,
  // whether with 1 or with 2.
  EXPECT_THAT(r.out, Not(HasSubstr("and 3 (")));
  EXPECT_THAT(r.out, Not(HasSubstr("video item V2")));
  EXPECT_THAT(r.out, HasSubstr("note: audio items \"AB\", \"ab\" differ only in capitals and "
                               "share selections 1"));
}

// Three catalogues, one to a block. In the first, A1 has its item and AB finds ab once capitals
// are folded, which leaves Z9, z9 and the empty code: the 3 in the closing note.
TEST(Check, NotesSelectionsWhoseItemDoesNotExist) {
  {
    InDir d;
    {
      Station s;
      openAll(s);
      addAudio(s, "A1", "x", "y", "");
      addAudio(s, "ab", "x", "y", "");
      addAudSel(s, "A1", 1, "kept");
      addAudSel(s, "AB", 1, "listed under ab");  // the item forms fold capitals
      addAudSel(s, "Z9", 1, "Lost one");
      addAudSel(s, "z9", 2, "Lost two");
      addAudSel(s, "", 3, "no code");
    }
    auto r = melvora({"check"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_THAT(r.out, HasSubstr("note: audio selection 1 \"Lost one\" belongs to item \"Z9\", "
                                 "which does not exist\n"
                                 "note: audio selection 2 \"Lost two\" belongs to item \"z9\", "
                                 "which does not exist\n"));
    EXPECT_THAT(r.out, HasSubstr("note: audio selection 3 \"no code\" belongs to item \"\""));
    EXPECT_THAT(r.out, HasSubstr("note: 3 audio selections belong to no item (an item added "
                                 "with their code lists them)\n"));
    EXPECT_THAT(r.out, Not(HasSubstr("\"kept\"")));
    EXPECT_THAT(r.out, Not(HasSubstr("listed under")));
    EXPECT_THAT(r.out, Not(HasSubstr("video selection")));
  }
  {  // no video file at all: every selection is without its item; a hundred are listed
    InDir d;
    {
      Station s;
      openAll(s);
      // One more than the hundred that are listed, so that the total, 101, and the length of the
      // list differ.
      for (int n = 1; n <= 101; ++n) addVidSel(s, {"V1", n, "part", "", "", "", 0, 0, "", {}});
    }
    // The whole set goes, journal included, so the video file counts as absent and the status is
    // still 0. Removing a single file of a set, as the last block does, is damage and gives 1.
    for (const char* f : {"VIDEO.DAT", "VIDEO.MEM", "VIDEO.K01", "VIDEO.K02", "VIDEO.K03",
                          "VIDEO.K04", "VIDEO.JNL"})
      fs::remove(f);
    auto r = melvora({"check"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_THAT(r.out, HasSubstr("VIDEO.DAT: not there"));
    std::size_t listed = 0;
    // Counts the listed lines by their common ending. The ++at moves past the start of the match
    // just found; without it the same one would be found forever.
    for (std::size_t at = 0; (at = r.out.find("\" belongs to item \"V1\"", at)) != r.out.npos; ++at)
      ++listed;
    EXPECT_EQ(listed, 100u);
    EXPECT_THAT(r.out, HasSubstr("note: video selection 100 \"part\""));
    EXPECT_THAT(r.out, HasSubstr("note: 101 video selections belong to no item, the first 100 "
                                 "listed above"));
  }
  {  // items that cannot be read are not taken for missing ones
    InDir d;
    seedThree();
    {
      Station s;
      openAll(s);
      addAudSel(s, "A1", 1, "kept");
    }
    // AUDIO.DAT is still there but the items cannot be read without their memo file. Selection 1
    // of A1 must not be called an orphan on that ground.
    fs::remove("AUDIO.MEM");
    auto r = melvora({"check"});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_THAT(r.out, Not(HasSubstr("belong")));
  }
}

// Overwrites 64 bytes in place. Opening for both reading and writing keeps the rest of the file,
// where writing alone would empty it first.
void garble(const char* file, std::streamoff at) {
  std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
  f.seekp(at);
  f << std::string(64, '\xAB');
}

// AUDIO.MEM changed in place, every changed page sealed again: damage that reads well.
void forgeMemo(const std::function<void(std::vector<std::uint8_t>&, std::uint32_t)>& change) {
  std::ifstream in("AUDIO.MEM", std::ios::binary);
  std::vector<std::uint8_t> b{std::istreambuf_iterator<char>(in), {}};
  in.close();
  const std::uint32_t P = store::ondisk::MemoHeader::decode(b.data()).pageBytes;
  const std::vector<std::uint8_t> was = b;
  change(b, P);
  for (std::size_t pg = 0; pg < b.size() / P; ++pg)
    if (!std::equal(b.begin() + pg * P, b.begin() + (pg + 1) * P, was.begin() + pg * P))
      store::ondisk::sealPage(&b[pg * P], P);
  std::ofstream("AUDIO.MEM", std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}

// Each case names the disk file that holds the damage, and the closing line offers --repair
// only where rebuilding the keys (and mending where the comments lie) mends it.
TEST(Check, FindsDamageAndRepairRebuildsKeys) {
  struct Case {
    const char* name;
    void (*damage)();
    const char* found;
    bool repairable;
  };
  const Case cases[] = {
      {"cut key file", [] { fs::resize_file("AUDIO.K02", fs::file_size("AUDIO.K02") / 2); },
       "cannot be opened: AUDIO.K02: INVALID KEY FILE", true},
      {"missing memo", [] { fs::remove("AUDIO.MEM"); }, "AUDIO.MEM: MEMO FILE NOT FOUND", false},
      {"garbled memo page", [] { garble("AUDIO.MEM", 4096 + 64); }, "AUDIO.MEM: INVALID MEMO FILE",
       false},
      {"garbled data page", [] { garble("AUDIO.DAT", 4096 + 64); }, "AUDIO.DAT: INVALID DATA FILE",
       false},
      {"keys of deleted records",
       [] {
         for (const char* k : {"AUDIO.K01", "AUDIO.K02", "AUDIO.K03", "AUDIO.K04"})
           fs::copy_file(k, std::string(k) + ".old");
         {
           Station s;
           openAll(s);
           s.ctx.AUDIO.CLEAR();
           s.ctx.AUD.AUDIO_CODE.set("A2");
           s.ctx.AUDIO.GET(s.ctx.AUD.AUDIO_KEY);
           s.ctx.AUDIO.DELETE();
           if (s.ctx.store.ERRORCODE()) throw std::runtime_error("DELETE failed");
         }
         for (const char* k : {"AUDIO.K01", "AUDIO.K02", "AUDIO.K03", "AUDIO.K04"})
           fs::rename(std::string(k) + ".old", k);
       },
       "missing record", true},
      {"two items name one comment",
       [] {
         const auto a1 = store::testing::memoPlace("AUDIO.MEM", 1);
         forgeMemo([&](auto& b, std::uint32_t) {
           std::copy_n(&b[a1.entry], 6, &b[a1.entry + store::ondisk::kMemoDirEntry]);
         });
       },
       "AUDIO.MEM: records 1 and 2 name one memo", true},
      {"free list reaching the comments' directory",
       [] {
         const auto a1 = store::testing::memoPlace("AUDIO.MEM", 1);
         forgeMemo([&](auto& b, std::uint32_t P) {
           store::ondisk::wr32(&b[store::ondisk::kMemoFreeHeadAt], std::uint32_t(a1.entry / P));
         });
       },
       "AUDIO.MEM: the free list reaches page", true},
  };
  for (const auto& c : cases) {
    InDir d;
    seedThree();
    c.damage();
    auto r = melvora({"check"});
    EXPECT_EQ(r.status, 1) << c.name << "\n" << r.out;
    EXPECT_THAT(r.out, HasSubstr(c.found)) << c.name << "\n" << r.out;
    EXPECT_THAT(r.out, HasSubstr("VIDEO.DAT: ok")) << c.name;
    if (c.repairable) {
      EXPECT_THAT(r.out, HasSubstr("melvora check --repair rebuilds keys")) << c.name;
      EXPECT_THAT(r.out, Not(HasSubstr("restore a backup"))) << c.name;
    } else {
      EXPECT_THAT(r.out, HasSubstr("cannot mend: restore a backup")) << c.name << "\n" << r.out;
      EXPECT_THAT(r.out, Not(HasSubstr("--repair"))) << c.name;
    }
    auto fix = melvora({"check", "--repair"});
    EXPECT_EQ(fix.status, c.repairable ? 0 : 1) << c.name << "\n" << fix.out;
    auto after = melvora({"check"});
    EXPECT_EQ(after.status, c.repairable ? 0 : 1) << c.name << "\n" << after.out;
    if (c.repairable) {
      EXPECT_THAT(fix.out, HasSubstr("keys rebuilt, ")) << c.name << "\n" << fix.out;
      EXPECT_THAT(melvora({"find", "memo"}).out, HasSubstr("A1")) << c.name;
    } else {
      EXPECT_THAT(fix.out, HasSubstr("restore a backup")) << c.name;
    }
  }
}

// Three items, then AUDIO.* as they were with the journal of a fourth added since: a committed
// update the other files never got (a power loss after the commit).
void journalAheadOfItsFiles() {
  seedThree();
  fs::create_directory("before");
  for (const auto& e : fs::directory_iterator("."))
    if (e.path().filename().string().rfind("AUDIO.", 0) == 0)
      fs::copy_file(e.path(), "before" / e.path().filename());
  {
    Station s;
    openAll(s);
    addAudio(s, "A4", "Delta", "Four", "CD", {"memo four"});
    fs::copy_file("AUDIO.JNL", "before/AUDIO.JNL", fs::copy_options::overwrite_existing);
  }
  for (const auto& e : fs::directory_iterator("before"))
    fs::copy_file(e.path(), e.path().filename(), fs::copy_options::overwrite_existing);
}

// A journal whose header is garbled while it holds a committed update the other files never
// got (a power loss after the commit): check names the journal, --repair replays the update.
TEST(Check, GarbledJournalHeaderIsReportedAndRepairReplaysItsUpdates) {
  InDir d;
  journalAheadOfItsFiles();
  garble("AUDIO.JNL", 16);
  auto r = melvora({"check"});
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_THAT(r.out, HasSubstr("cannot be opened: AUDIO.JNL: INVALID JOURNAL FILE"));
  EXPECT_THAT(r.out, HasSubstr("melvora check --repair"));
  auto fix = melvora({"check", "--repair"});
  EXPECT_EQ(fix.status, 0) << fix.out;
  EXPECT_THAT(fix.out, HasSubstr("repaired: the journal's committed updates replayed, 4 records"));
  EXPECT_THAT(melvora({"export", "audio"}).out, HasSubstr("A4,Delta,Four,CD,memo four"));
  EXPECT_EQ(melvora({"check"}).status, 0);
}

// A journal holding, after an update the other files never got, a commit whose checks are
// right but that names page 0xFFFFFFFF of AUDIO.DAT: check names the journal and sends to
// --repair, find and export --salvage read around it (with the update before it), and the
// repair replays that update and nothing past it.
TEST(Check, ACommitPastWhatItsFileCanHoldIsReportedReadAroundAndRepaired) {
  InDir d;
  journalAheadOfItsFiles();
  std::vector<std::uint8_t> image(4096, 0);
  store::ondisk::sealPage(image.data(), 4096);
  store::testing::appendCommit("AUDIO.JNL", store::ondisk::kFramePage, 0, 0xFFFFFFFF, image);
  const auto size = fs::file_size("AUDIO.DAT");

  auto r = melvora({"check"});
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_THAT(r.out,
              HasSubstr("AUDIO.DAT: DAMAGED\n  cannot be opened: AUDIO.JNL: INVALID JOURNAL FILE"));
  EXPECT_THAT(r.out, HasSubstr("melvora check --repair"));
  const std::string around =
      "AUDIO.JNL: INVALID JOURNAL FILE; read with the updates its frames prove";
  auto found = melvora({"find", "four"});
  EXPECT_EQ(found.status, 0) << found.err;
  EXPECT_THAT(found.out, HasSubstr("A4"));
  EXPECT_THAT(found.err, HasSubstr(around));
  auto plain = melvora({"export", "audio"});
  EXPECT_EQ(plain.status, 1);
  EXPECT_THAT(plain.err, HasSubstr("INVALID JOURNAL FILE (--salvage writes"));
  auto saved = melvora({"export", "audio", "--salvage"});
  EXPECT_EQ(saved.status, 3) << saved.err;
  EXPECT_THAT(saved.err, HasSubstr(around));
  EXPECT_THAT(saved.out, HasSubstr("A4,Delta,Four,CD,memo four\n"));
  EXPECT_LE(fs::file_size("AUDIO.DAT"), size + 4096);

  auto fix = melvora({"check", "--repair"});
  EXPECT_EQ(fix.status, 0) << fix.out;
  EXPECT_THAT(fix.out, HasSubstr("repaired: the journal's committed updates replayed, 4 records"));
  EXPECT_THAT(melvora({"export", "audio"}).out, HasSubstr("A4,Delta,Four,CD,memo four"));
  EXPECT_EQ(melvora({"check"}).status, 0);
  EXPECT_LE(fs::file_size("AUDIO.DAT"), size + 4096);
}

// A read that fails (an I/O error) at any read of check is that, not damage: the file is
// named as not read, and no restore is advised; check right after finds it ok.
TEST(Check, AReadErrorIsNotCalledDamage) {
  InDir d;
  seedThree();
  int unread = 0;
  for (long at = 1;; ++at) {
    auto env = std::make_shared<melvora::testing::FaultEnv>();
    env->readFailAt = at;
    stationEnv() = env;
    const Result r = melvora({"check"});
    stationEnv() = nullptr;
    const std::string what = "read " + std::to_string(at) + " failing:\n" + r.out;
    EXPECT_THAT(r.out, Not(HasSubstr("DAMAGED"))) << what;
    EXPECT_THAT(r.out, Not(HasSubstr("restore"))) << what;
    if (r.out.find("cannot be read: ") != std::string::npos) {
      ++unread;
      EXPECT_THAT(r.out, HasSubstr(": I/O ERROR")) << what;
      EXPECT_EQ(r.status, 1);
    }
    if (::testing::Test::HasFailure() || env->reads < at) break;
  }
  EXPECT_GT(unread, 5);
  const Result again = melvora({"check"});
  EXPECT_EQ(again.status, 0) << again.out;
}

// Damage that rebuilding keys cannot mend: export and find still read around a garbled key,
// and export --salvage writes every record that can be read, naming each page that cannot.
TEST(Salvage, ReadsAroundADamagedKeyDataPageAndMemoPage) {
  InDir d;
  // Record i gets the code A(1000 + i), so a record number can be turned into its code: record 77
  // is A1077. The codes have equal length and sort in record order.
  const int n = 150;
  {
    Station s;
    openAll(s);
    s.ctx.store.setDurable(false);
    for (int i = 1; i <= n; ++i) {
      const std::string c = std::to_string(1000 + i);
      addAudio(s, "A" + c, "Artist " + c, "Title " + c, "CD", {"memo " + c});
    }
  }
  // Where records live: data pages of 4 KiB after a header page, one status byte per slot.
  std::size_t slot = 1;
  for (const auto& f : data::audioDecl().fields) slot += std::size_t(store::fieldBytes(f));
  const int perData = int((4096 - 8) / slot);
  // Page 2 must be full and page 3 must hold at least one record, so that the loss is exactly
  // perData records with readable ones on both sides.
  ASSERT_GT(n, 2 * perData);
  // The data and memo files are still whole here, so a plain export succeeds by going through the
  // records without the key.
  garble("AUDIO.K02", 64);  // its header: the file will not open as it is
  auto keyOnly = melvora({"export", "audio"});
  EXPECT_EQ(keyOnly.status, 0) << keyOnly.err;
  EXPECT_THAT(keyOnly.err, HasSubstr("AUDIO.K02: INVALID KEY FILE; read in record order"));
  EXPECT_THAT(keyOnly.out, HasSubstr("A1150,"));
  EXPECT_THAT(melvora({"find", "memo 1077"}).out, HasSubstr("A1077"));

  // The header is page 0 and page 1 holds records 1 to perData, so page 2 begins at byte 2 * 4096.
  garble("AUDIO.DAT", 2 * 4096 + 64);  // records perData+1 .. 2*perData
  garble("AUDIO.MEM", std::streamoff(fs::file_size("AUDIO.MEM")) - 4096 + 64);  // a memo page
  auto plain = melvora({"export", "audio"});
  EXPECT_EQ(plain.status, 1);
  EXPECT_THAT(plain.err, HasSubstr("AUDIO.DAT: INVALID DATA FILE (--salvage writes"));
  auto saved = melvora({"export", "audio", "--salvage"});
  // Status 3 tells a partial export from a complete one, 0, and from one that was refused, 1.
  EXPECT_EQ(saved.status, 3) << saved.err;
  EXPECT_THAT(saved.err, HasSubstr("AUDIO.DAT page 2 cannot be read: its records are not written"));
  // Each record whose comment is named lost is written without it; every other keeps its own.
  std::set<int> noComment;
  const std::string said = ": the comment of record ";
  // stoi reads the digits after the phrase and stops at the first other character, so what follows
  // the record number does not matter.
  for (auto at = saved.err.find(said); at != std::string::npos; at = saved.err.find(said, at + 1))
    noComment.insert(std::stoi(saved.err.substr(at + said.size())));
  EXPECT_FALSE(noComment.empty()) << saved.err;
  // Records on the lost page are skipped. The others must appear in full, ending in "CD," and a
  // line break where the comment was lost.
  for (int r = 1; r <= n; ++r) {
    if (r > perData && r <= 2 * perData) continue;
    const std::string c = std::to_string(1000 + r);
    EXPECT_THAT(saved.out, HasSubstr("A" + c + ",Artist " + c + ",Title " + c + ",CD," +
                                     (noComment.count(r) ? "" : "memo " + c) + "\n"));
  }
  EXPECT_THAT(saved.out, Not(HasSubstr("A" + std::to_string(1000 + perData + 1) + ",")));
  EXPECT_THAT(saved.out, HasSubstr("A" + std::to_string(1000 + 2 * perData + 1) + ","));
  // The header line accounts for the 1. The comments here are single lines, so a line break stands
  // for one row.
  const auto rows = std::count(saved.out.begin(), saved.out.end(), '\n') - 1;
  EXPECT_EQ(rows, n - perData);
  // What was saved goes back in as a sound catalogue.
  writeFile("saved.csv", saved.out);
  // The second directory becomes the current one, so saved.csv is named by its path under d, which
  // stays in place until the test ends.
  InDir fresh;
  auto back = melvora({"import", "audio", (d.path() / "saved.csv").string()});
  EXPECT_EQ(back.status, 0) << back.out << back.err;
  EXPECT_EQ(melvora({"check"}).status, 0);
}

TEST(Backup, CopyTakenWhileAStationWritesHoldsOnlyWholeUpdates) {
  InDir d;
  seedThree();
  Child writer([](Child& me) {
    Station s;
    openAll(s);
    auto& A = s.ctx.AUD;
    // every update writes one number into the code's record: artist, title and memo alike
    for (int i = 0;; ++i) {
      std::string v = "v" + std::to_string(i);
      if (i % 2 == 0) {
        addAudio(s, "N" + std::to_string(i), v, v, "", {v});
      } else {
        A.FILE->CLEAR();
        A.AUDIO_CODE.set("A" + std::to_string(1 + i % 3));
        A.FILE->HOLD(30.0);
        A.FILE->GET(A.AUDIO_KEY);
        A.ARTIST.set(v), A.TITLE.set(v), A.COMMENT.set(memoOf({v}, data::ITEM_MEMO_WIDTH));
        A.FILE->PUT();
        A.FILE->RELEASE();
      }
      if (i == 20) me.ready();
      if (i > 20 && me.goSaid()) break;
    }
  });
  ASSERT_TRUE(writer.reached()) << "the child station did not start";
  auto b = melvora({"backup", "copy"});
  ASSERT_EQ(b.status, 0) << b.err;
  EXPECT_EQ(writer.finish(), 0);
  EXPECT_FALSE(fs::exists("copy/.melvora-backup-part"));
  {
    auto live = melvora({"check"});
    EXPECT_EQ(live.status, 0) << "live files after the writer\n" << live.out;
  }
  fs::current_path("copy");
  auto c = melvora({"check"});
  EXPECT_EQ(c.status, 0) << c.out;
  {
    Station s;
    openAll(s);
    auto& A = s.ctx.AUD;
    EXPECT_GT(A.FILE->RECORDS(), 3);
    A.FILE->SET();
    int n = 0;
    while (!A.FILE->EOF_()) {
      A.FILE->NEXT();
      if (s.ctx.store.ERRORCODE()) break;
      ++n;
      std::string artist = rtrim(A.ARTIST.get());
      if (artist == "Alpha" || artist == "Beta" || artist == "Gamma") continue;  // unchanged
      EXPECT_EQ(rtrim(A.TITLE.get()), artist);
      EXPECT_EQ(memoLines(A.COMMENT.get(), data::ITEM_MEMO_WIDTH),
                std::vector<std::string>{artist});
    }
    EXPECT_EQ(n, A.FILE->RECORDS());
  }
  fs::current_path("..");
  // a second backup into the same directory would mix two copies
  auto again = melvora({"backup", "copy"});
  EXPECT_EQ(again.status, 2);
  EXPECT_THAT(again.err, HasSubstr("is there already"));
}

TEST(Restore, RefusedWhileAStationHasTheFilesOpenThenPutsTheBackupBack) {
  InDir d;
  seedThree();
  writeFile("DISCOGS.LST", "1 1\n");  // counted on disk, though no table's
  auto b = melvora({"backup", "copy"});
  ASSERT_EQ(b.status, 0);
  // Both count the same things: the tables' files, and every file on disk with them.
  std::size_t inCopy = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("copy")) ++inCopy;
  const std::string count = "6 catalogue files (" + std::to_string(inCopy) + " files on disk)";
  EXPECT_EQ(b.out, count + " backed up in copy\n");
  {
    Station s;
    openAll(s);
    addAudio(s, "LATE", "added after", "the backup", "");
  }
  {
    Child station([](Child& me) {
      Station s;
      openAll(s);
      me.ready();
      me.awaitGo();
    });
    ASSERT_TRUE(station.reached()) << "the child station did not start";
    auto r = melvora({"restore", "copy"});
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, HasSubstr("a station has AUDIO.DAT open"));
    EXPECT_THAT(melvora({"find", "LATE"}).out, HasSubstr("LATE"));
    EXPECT_EQ(station.finish(), 0);
  }
  auto r = melvora({"restore", "copy"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr(count + " restored from copy;"));
  EXPECT_EQ(melvora({"find", "LATE"}).status, 1);
  EXPECT_THAT(melvora({"find", "Gamma"}).out, HasSubstr("A3"));
  EXPECT_EQ(melvora({"check"}).status, 0);
  // the replaced files are kept
  bool kept = false;
  for (const auto& e : fs::directory_iterator("."))
    if (e.path().filename().string().starts_with("before-restore-"))
      kept = fs::exists(e.path() / "AUDIO.DAT");
  EXPECT_TRUE(kept);
  // a damaged backup is not restored
  fs::remove("copy/AUDIO.MEM");
  auto bad = melvora({"restore", "copy"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_THAT(bad.err, HasSubstr("nothing was changed"));
}

}  // namespace
}  // namespace melvora::companions::testing
