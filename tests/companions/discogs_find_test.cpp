/*
 * Runs the companion program's discogs import and its find command against small catalogues and
 * checks exit status, printed lines and stored records. The import tests write a CSV made of one
 * shared header and set of rows, import it, then open a Station to read back what was stored.
 * Several of them repeat the import on the same catalogue, so later expectations rest on what
 * earlier runs and deletions left behind. The find test seeds one catalogue and puts a table of
 * searches to it, each with text that must and must not appear.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "helpers.h"
#include "screen/cp437.h"

namespace melvora::companions::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
namespace fs = std::filesystem;

// Thirteen columns, and the rows written under it follow this order, empty cells included. The
// tests join header and rows into one file, so the header is row 1 and the first copy is reported
// as row 2.
const char* const kHeader =
    "Catalog#,Artist,Title,Label,Format,Rating,Released,release_id,CollectionFolder,"
    "Date Added,Collection Media Condition,Collection Sleeve Condition,Collection Notes\n";

// Made up: quoted cells with "", several labels in one cell, numbered artists, an unknown
// year, two copies of one release, an id too long for a plain code, a character outside
// code page 437 and a broken id.
const char* const kRows =
    "\"AB 123\",Moonfield (2),\"Songs, Vol. 1\",\"North Lane, South Lane\",\"LP, Album\",4,"
    "1977,1001,Jazz,2020-01-02 10:00:00,Very Good Plus (VG+),Good (G),\"Signed \"\"copy\"\"\"\n"
    "CD-9,Kasper Brio,Quiet Rooms,Harbour,\"CD, Album, RE\",,0,1002,Uncategorized,"
    "2020-01-03 10:00:00,,,\n"
    "CD-9,Kasper Brio,Quiet Rooms,Harbour,\"CD, Album, RE\",,0,1002,Uncategorized,"
    "2020-01-03 10:00:00,,,second copy\n"
    "K7,\"The Owls (12), Ada (3)\",Night Tape,Self-released,\"Cass, EP\",,1985-06-00,123456789,"
    "Uncategorized,2020-01-04 10:00:00,,,\n"
    "X1,Snow Band,Winter \xE2\x98\x83,Cold,\"2xLP, Comp\",,2001,1003,Uncategorized,"
    "2020-01-05 10:00:00,,,\n"
    "Z,Nobody,Nothing,None,CD,,2001,abc,Uncategorized,2020-01-05 10:00:00,,,\n";

// Reads one item by its code and returns its comment as lines. The record stays in the file's
// buffer afterwards, so a caller may read MEDIA of the same item straight after the call. A
// missing item comes back as a single line naming the code, so the comparison fails with a
// readable message instead of showing an earlier record.
std::vector<std::string> comment(Station& s, const std::string& code) {
  s.ctx.AUDIO.CLEAR();
  s.ctx.AUD.AUDIO_CODE.set(code);
  s.ctx.AUDIO.GET(s.ctx.AUD.AUDIO_KEY);
  if (s.ctx.store.ERRORCODE()) return {"(no item " + code + ")"};
  return memoLines(s.ctx.AUDIO.memo(), data::ITEM_MEMO_WIDTH);
}

TEST(ImportDiscogs, MakesOneItemPerCopyAndAddsOnlyWhatIsNew) {
  InDir d;
  writeFile("collection.csv", std::string(kHeader) + kRows);
  auto r = melvora({"import", "discogs", "collection.csv"});
  EXPECT_EQ(r.status, 1) << r.out << r.err;  // the broken id is refused
  // The number that tells apart artists of one name is dropped: "Moonfield (2)" becomes
  // "Moonfield", and in row 5 "The Owls (12), Ada (3)" becomes "The Owls, Ada".
  EXPECT_THAT(r.out, HasSubstr("row 2: added as 1001  Moonfield - Songs, Vol. 1\n"));
  EXPECT_THAT(r.out, HasSubstr("row 3: added as 1002  Kasper Brio - Quiet Rooms\n"));
  // Row 3 already took the plain code 1002, so the second copy gets the release id in base 36 with
  // the copy number behind it: 1002 = 27 * 36 + 30, digits R and U, hence RU.2.
  EXPECT_THAT(r.out, HasSubstr("row 4: added as RU.2  Kasper Brio - Quiet Rooms\n"));
  // A nine-digit id does not go in as a plain code, so even the first copy takes the base 36 form:
  // 123456789 is 21I3V9, and with ".1" the code is eight characters long.
  EXPECT_THAT(r.out, HasSubstr("row 5: added as 21I3V9.1  The Owls, Ada - Night Tape\n"));
  EXPECT_THAT(r.out, HasSubstr("row 6: added as 1003  Snow Band - Winter ? (fitted: "
                               "\"\xE2\x98\x83\" as \"?\")"));
  EXPECT_THAT(r.out, HasSubstr("row 7: invalid: release_id \"abc\" is not a number"));
  EXPECT_THAT(r.out, HasSubstr("5 added, 0 already in the catalogue, 1 refused"));
  {
    Station s;
    openAll(s);
    EXPECT_EQ(
        comment(s, "1001"),
        (std::vector<std::string>{"Label: North Lane, South Lane", "Catalogue number: AB 123",
                                  "Year: 1977", "Media condition: Very Good Plus (VG+)",
                                  "Sleeve condition: Good (G)", "Rating: 4/5", "Folder: Jazz",
                                  "Added: 2020-01-02", "Notes: Signed \"copy\"",
                                  "Discogs release 1001"}));
    // Reads the record that comment() has just loaded, so it must follow that call. Field values
    // come back padded with blanks to their full width, here eight.
    EXPECT_EQ(s.ctx.AUD.MEDIA.get(), "LP      ");
    // Cells that say nothing leave no line: the year 0, the empty rating and conditions and the
    // folder "Uncategorized" are all absent here. The release line names the copy from the second
    // one on.
    EXPECT_EQ(comment(s, "RU.2"),
              (std::vector<std::string>{"Label: Harbour", "Catalogue number: CD-9",
                                        "Added: 2020-01-03", "Notes: second copy",
                                        "Discogs release 1002, copy 2"}));
    EXPECT_EQ(s.ctx.AUD.MEDIA.get(), "CD      ");
    // Index 2 follows the label and the catalogue number. Only the year is kept from "1985-06-00",
    // whose day is 00.
    EXPECT_EQ(comment(s, "21I3V9.1").at(2), "Year: 1985");
    EXPECT_EQ(s.ctx.AUD.MEDIA.get(), "CASSETTE");
    // each media type once, whatever the number of items of that kind
    EXPECT_EQ(s.ctx.MEDIA.RECORDS(), 3);
    // Six rows less the broken id.
    EXPECT_EQ(s.ctx.AUDIO.RECORDS(), 5);
  }
  // The same file again: each copy must be matched to the item made for it, the second copy of
  // 1002 to RU.2 and not to 1002.
  auto again = melvora({"import", "discogs", "collection.csv"});
  EXPECT_THAT(again.out, HasSubstr("row 4: already in the catalogue as RU.2"));
  EXPECT_THAT(again.out, HasSubstr("0 added, 5 already in the catalogue, 1 refused"));
  // a newer export with a third copy: only that one is added
  writeFile("newer.csv", std::string(kHeader) + kRows +
                             "CD-9,Kasper Brio,Quiet Rooms,Harbour,CD,,0,1002,Uncategorized,"
                             "2021-01-01 10:00:00,,,\n");
  // The header and the six old rows make seven, so the extra copy is row 8. It is the third row
  // with release 1002, hence RU.3.
  auto newer = melvora({"import", "discogs", "newer.csv"});
  EXPECT_THAT(newer.out, HasSubstr("row 8: added as RU.3"));
  EXPECT_THAT(newer.out, HasSubstr("1 added, 5 already in the catalogue, 1 refused"));
  // not a collection export at all
  writeFile("other.csv", "a,b\n1,2\n");
  // A file without the needed column ends with status 2, unlike status 1 for a file in which
  // single rows are refused.
  auto other = melvora({"import", "discogs", "other.csv"});
  EXPECT_EQ(other.status, 2);
  EXPECT_THAT(other.err, HasSubstr("no column release_id"));
}

// What the collector recorded comes before the notes, and the comment keeps to its 15 lines
// with the release line last: long notes are what is cut.
TEST(ImportDiscogs, TheCollectorsRecordKeepsWithinTheComment) {
  InDir d;
  std::string notes;
  // About 1,500 characters, far more than the six lines left between the fixed lines and the
  // release line.
  for (int i = 0; i < 200; ++i) notes += "word" + std::to_string(i) + " ";
  writeFile("collection.csv", std::string(kHeader) +
                                  "AB,Artist,Title,Label,LP,5,1990,42,Shelf 3,2021-05-06 07:08:09,"
                                  "Mint (M),Near Mint (NM or M-)," + notes + "\n");
  auto r = melvora({"import", "discogs", "collection.csv"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("(comment cut to fit)"));
  Station s;
  openAll(s);
  const std::vector<std::string> lines = comment(s, "42");
  ASSERT_EQ(lines.size(), 15u);
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 3, lines.begin() + 8),
            (std::vector<std::string>{"Media condition: Mint (M)",
                                      "Sleeve condition: Near Mint (NM or M-)", "Rating: 5/5",
                                      "Folder: Shelf 3", "Added: 2021-05-06"}));
  EXPECT_EQ(lines[8].rfind("Notes: word0 word1", 0), 0u);
  EXPECT_EQ(lines.back(), "Discogs release 42");
}

// The catalogue holds an item typed in by hand under the code that release 1001 would get. The
// import must refuse that row and still go on to the next. As this is a dry run, the counts at the
// end must show the one seeded item and no media types.
TEST(ImportDiscogs, ACodeTakenByAnotherItemIsNotOverwritten) {
  InDir d;
  {
    Station s;
    openAll(s);
    addAudio(s, "1001", "Mine", "My own item", "");
  }
  writeFile("c.csv", std::string(kHeader) + kRows);
  auto r = melvora({"import", "discogs", "c.csv", "--dry-run"});
  EXPECT_THAT(r.out, HasSubstr("row 2: refused: code 1001 is taken by an item that did not come"));
  EXPECT_THAT(r.out, HasSubstr("row 3: would be added as 1002"));
  Station s;
  openAll(s);
  EXPECT_EQ(s.ctx.AUDIO.RECORDS(), 1);
  EXPECT_EQ(s.ctx.MEDIA.RECORDS(), 0);
}

// The copies it added are listed beside the catalogue, so that a copy deleted since is not
// added again; a catalogue from before the list gets one on the next run; backup and restore
// carry it.
TEST(ImportDiscogs, ACopyDeletedInTheCatalogueStaysDeleted) {
  InDir d;
  writeFile("c.csv", std::string(kHeader) + kRows);
  ASSERT_EQ(melvora({"import", "discogs", "c.csv"}).status, 1);  // the broken id
  ASSERT_TRUE(fs::exists(COLLECTION_LIST));
  fs::remove(COLLECTION_LIST);  // as an earlier version left the catalogue
  // With the list gone, the five copies can be recognised only by the items themselves. This run
  // has to come before the deletions below, since it writes the list that later tells a deleted
  // copy from a new one.
  EXPECT_THAT(melvora({"import", "discogs", "c.csv"}).out,
              HasSubstr("0 added, 5 already in the catalogue, 1 refused"));
  {
    Station s;
    openAll(s);
    for (const char* code : {"1001", "RU.2"}) {
      s.ctx.AUD.AUDIO_CODE.set(code);
      s.ctx.AUDIO.GET(s.ctx.AUD.AUDIO_KEY);
      s.ctx.AUDIO.DELETE();
      ASSERT_EQ(s.ctx.store.ERRORCODE(), 0) << code;
    }
  }
  // Taken after the deletions and before --again, so this copy holds a catalogue without the two
  // items and a list that still names them. The last step of the test depends on that.
  ASSERT_EQ(melvora({"backup", "copy"}).status, 0);
  EXPECT_EQ(readFile("copy/" + std::string(COLLECTION_LIST)), readFile(COLLECTION_LIST));

  auto r = melvora({"import", "discogs", "c.csv"});
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_THAT(r.out, HasSubstr("row 2: 1001 deleted in the catalogue, not added again\n"));
  EXPECT_THAT(r.out, HasSubstr("row 3: already in the catalogue as 1002\n"));
  EXPECT_THAT(r.out, HasSubstr("row 4: RU.2 deleted in the catalogue, not added again\n"));
  // Every row is counted once: 3 present, 2 deleted and 1 refused make the six.
  EXPECT_THAT(r.out, HasSubstr("0 added, 3 already in the catalogue, 2 deleted in the catalogue "
                               "(--again adds them), 1 refused"));
  // The dry run must leave both the catalogue and the list alone, or the real run after it would
  // not add two.
  auto dry = melvora({"import", "discogs", "c.csv", "--again", "--dry-run"});
  EXPECT_THAT(dry.out, HasSubstr("row 2: would be added as 1001"));
  auto again = melvora({"import", "discogs", "c.csv", "--again"});
  EXPECT_THAT(again.out, HasSubstr("row 4: added as RU.2"));
  EXPECT_THAT(again.out, HasSubstr("2 added, 3 already in the catalogue, 1 refused"));
  EXPECT_THAT(melvora({"find", "Moonfield"}).out, HasSubstr("1001"));

  // The backup's list comes back with its files, in place of the one here.
  fs::remove(COLLECTION_LIST);
  // The list here was removed just before, so the one compared next can only have come from the
  // backup.
  ASSERT_EQ(melvora({"restore", "copy"}).status, 0);
  EXPECT_EQ(readFile(COLLECTION_LIST), readFile("copy/" + std::string(COLLECTION_LIST)));
  EXPECT_THAT(melvora({"import", "discogs", "c.csv"}).out,
              HasSubstr("row 2: 1001 deleted in the catalogue, not added again"));
}

// Each item serves particular searches. In C3 the first comment line is filled to its 60
// characters and ends in ABCD, with EFGH opening the next, so a search that ran across lines would
// find "cdef". The third line, 43 + 17 characters, puts a match at the very end of a full line.
void seedFind() {
  Station s;
  openAll(s);
  addAudio(s, "A1", "Moonfield", "Songs of the Sea", "LP",
           {"bought in 1990", "", "last line: mint"});
  addAudSel(s, "A1", 1, "Tide", *data::timeValue(" 0:04:10"));
  addAudSel(s, "A1", 2, "Harbour Lights");
  addAudio(s, "B2", "Kasper", "Quiet", "CD");
  // full lines: the search goes sixteen and more places at a time, but not across lines
  addAudio(s, "C3", "Full", "Lines", "CD",
           {std::string(56, 'x') + "ABCD", "EFGH", std::string(43, 'y') + "needle at the end"});
  addAudSel(s, "Z9", 1, "Harbour of nobody");  // its item is gone
  addVideo(s, "V1", "Studio", "Night Film", "VHS");
  // Counters are kept in tenths: 455 is shown as 45.5.
  addVidSel(
      s, {"V1", 1, "Part One", "Ada Lindqvist", "Bo Actor", "Cy Actress", 0, 455, " 1:30:00", {}});
  addVideo(s, "V2", "X", "Y", "");
  // The title begins with the code page 437 byte for É. The literal is split because "c" is a hex
  // digit and would otherwise be read as part of the escape.
  addVidSel(s, {"V2",
                4,
                "\x90"
                "clair",
                "",
                "",
                "",
                0,
                0,
                "",
                {"harbour scene"}});
}

// Gives the length of the longest line in characters, not bytes, so "Éclair" counts six though it
// takes seven bytes. A byte that does not decode counts as one character and is stepped over,
// which keeps the loop moving. The last line counts even without a newline.
std::size_t widest(const std::string& utf8) {
  std::size_t w = 0, cur = 0;
  for (std::size_t i = 0; i < utf8.size();) {
    if (utf8[i] == '\n') {
      w = std::max(w, cur), cur = 0, ++i;
      continue;
    }
    auto ch = screen::decodeUtf8(std::string_view(utf8).substr(i));
    i += ch ? ch->len : 1;
    ++cur;
  }
  return std::max(w, cur);
}

// Every search runs on the same seeded catalogue. Text listed as hidden matters as much as text
// shown: a match in a comment prints only the matching line, and a match in a selection leaves out
// the item's other selections.
TEST(Find, MatchesTextFieldsAndCommentsWithoutRegardToCase) {
  InDir d;
  seedFind();
  struct Case {
    std::vector<std::string> args;
    int status;
    std::vector<std::string> shown, hidden;
  };
  const Case cases[] = {
      {{"sea"},
       0,
       {"Audio:\nA1        Moonfield                       Songs of the Sea\n"},
       {"Tide"}},
      {{"MOONFIELD"}, 0, {"A1 "}, {"B2"}},
      {{"mint"}, 0, {"A1 ", "          last line: mint\n"}, {"bought"}},
      {{"lindqvist"},
       0,
       {"Video:\nV1        Studio                          Night Film\n   1  Part One\n"
        "        Director: Ada Lindqvist\n        Actor: Bo Actor\n        Actress: Cy Actress\n"
        "        Counter 0.0-45.5  Time 1:30:00\n"},
       {"Audio:"}},
      {{"b2"}, 0, {"B2        Kasper"}, {"A1"}},
      {{"ÉCLAIR"}, 0, {"V2 ", "   4  Éclair\n"}, {}},
      {{"éclair"}, 1, {}, {"V2"}},  // only a to z are folded
      {{"harbour", "--in", "video"}, 0, {"V2 ", "        harbour scene\n"}, {"A1"}},
      {{"harbour", "--in", "selections"},
       0,
       {"A1 ", "   2  Harbour Lights\n", "Z9        (no item with this code)\n   1  Harbour of"},
       {"   1  Tide"}},
      {{"zzz"}, 1, {}, {"A1", "V1"}},
      {{"xabcd"}, 0, {"C3 ", "          xxxx"}, {"EFGH", "A1"}},
      {{"cdef"}, 1, {}, {"C3"}},  // the end of one line and the start of the next
      {{"yyneedle at the end"}, 0, {"C3 ", "yyyneedle at the end\n"}, {"xxxx"}},
      {{"mint "}, 1, {}, {"A1"}},   // the blanks that pad a line are not text
      {{"full  "}, 1, {}, {"C3"}},  // nor those that pad a field
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"find"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = melvora(args);
    EXPECT_EQ(r.status, c.status) << c.args[0] << "\n" << r.out << r.err;
    // The error text is compared whole: empty after a match, exactly one line naming the search
    // text otherwise.
    EXPECT_EQ(r.err, c.status ? "melvora find: no match for " + c.args[0] + "\n" : "")
        << c.args[0];
    for (const auto& s : c.shown) EXPECT_THAT(r.out, HasSubstr(s)) << c.args[0];
    for (const auto& s : c.hidden) EXPECT_THAT(r.out, Not(HasSubstr(s))) << c.args[0];
    EXPECT_LE(widest(r.out), 80u) << c.args[0];
  }
  // A character the catalogue's code page cannot hold could never match, and the message says so
  // instead of reporting a plain miss.
  auto snow = melvora({"find", "☃"});
  EXPECT_EQ(snow.status, 1);
  EXPECT_THAT(snow.err, HasSubstr("no code page 437 byte"));
  auto json = melvora({"find", "lindqvist", "--json"});
  // The hit lies in the selection, so item_matched is false although the item is found and its
  // fields are given. Values appear without their padding, and the time without its leading blank.
  EXPECT_EQ(json.out,
            "{\"library\":\"video\",\"code\":\"V1\",\"artist\":\"Studio\",\"title\":\"Night Film\","
            "\"media\":\"VHS\",\"item_found\":true,\"item_matched\":false,\"comment_lines\":[],"
            "\"selections\":[{\"number\":1,\"title\":\"Part One\",\"director\":\"Ada Lindqvist\","
            "\"actor\":\"Bo Actor\",\"actress\":\"Cy Actress\",\"counter\":\"0.0-45.5\","
            "\"time\":\"1:30:00\",\"comment_lines\":[]}]}\n");
  EXPECT_EQ(melvora({"find", "x", "--in", "tapes"}).status, 2);
}

}  // namespace
}  // namespace melvora::companions::testing
