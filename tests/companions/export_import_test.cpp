#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "companions/csv.h"
#include "companions/fit.h"
#include "helpers.h"

namespace melvora::companions::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Memos over several lines with a blank one between, blank keys (no code, no artist), and
// characters that need care: code page 437 letters and box lines, quotes, commas, leading
// blanks, and control bytes written into a record by other means (export gives their glyphs).
void seed(Station& s) {
  openAll(s);
  addAudio(s, "A1", "Caf\x82 \"Quartet\", The", "  Leading blanks", "LP",
           {"First line", "", "third line \xAB \xC4\xC4", "last, \"quoted\""});
  addAudio(s, "a1", "", "No artist", "");
  addAudio(s, "", "Nobody", "No code", "CD");
  addAudSel(s, "A1", 1, "Intro", *data::timeValue(" 0:03:05"), {"a song", "on two lines"});
  addAudSel(s, "A1", 2, "Long one", *data::timeValue("12:00:59"));
  addAudSel(s, "a1", 3, "No length");
  addVideo(s, "V1", "Director X", "Film\x01\x1b\x7f", "VHS", {"tape"});
  addVidSel(s,
            {"V1", 1, "Part one", "Dir \x94", "Actor", "Actress", 1, 123455, " 1:30:00", {"note"}});
  addVidSel(s, {"V1", 2, "Part two", "", "", "", -15, 0, "", {}});
  auto& M = s.ctx.MED;
  M.FILE->CLEAR();
  M.MEDIA_CODE.set("LP"), M.MEDIA_NAME.set("Long play \x9C");
  M.FILE->ADD();
  auto& U = s.ctx.USE;
  U.FILE->CLEAR();
  U.NAME.set("Owner"), U.CITY.set("Town"), U.STATE.set("NY"), U.ZIP.set("12345-6789");
  U.FILE->ADD();
  s.ctx.store.closeAll();
}

const char* const kTables[] = {"audio", "video", "media", "audio-selections", "video-selections",
                               "owner"};

// The reader fills a buffer of its own: records, quotes, CR LF and line numbers must come out
// the same wherever a fill boundary falls, and a byte order mark is skipped only when whole.
TEST(Csv, RecordsCrossTheReadBufferAndOnlyAWholeByteOrderMarkIsSkipped) {
  std::string text;
  const int rows = 9000;  // about 400 KiB: several fills
  for (int i = 0; i < rows; ++i)
    text += std::to_string(i) + ",\"say \"\"" + std::to_string(i) + "\"\",\nnext line\"," +
            std::string(static_cast<std::size_t>(i % 7), 'x') + "\r\n";
  std::istringstream in(text);
  CsvReader r(in);
  std::vector<std::string> cells;
  std::string err;
  int n = 0;
  while (r.next(cells, err)) {
    ASSERT_EQ(err, "") << "record " << n;
    ASSERT_EQ(cells, (std::vector<std::string>{std::to_string(n),
                                               "say \"" + std::to_string(n) + "\",\nnext line",
                                               std::string(static_cast<std::size_t>(n % 7), 'x')}));
    ASSERT_EQ(r.line(), 1 + 2 * n);
    ++n;
  }
  EXPECT_EQ(n, rows);

  const std::pair<std::string, std::vector<std::string>> marks[] = {
      {"\xEF\xBB\xBF"
       "A,B\n",
       {"A", "B"}},
      {"\xEF\xBB", {"\xEF\xBB"}},
      {"\xEF"
       "A,B\n",
       {"\xEF"
        "A",
        "B"}},
      {"A,\xEF\xBB\xBF\n", {"A", "\xEF\xBB\xBF"}},
  };
  for (const auto& [input, want] : marks) {
    std::istringstream one(input);
    CsvReader m(one);
    ASSERT_TRUE(m.next(cells, err)) << input;
    EXPECT_EQ(cells, want) << input;
    EXPECT_FALSE(m.next(cells, err)) << input;
  }
}

// With --as-is: the seed holds values no form could have typed (a code in small letters, a
// title with leading blanks), kept as they are.
TEST(ExportImport, RoundTripsEveryTableInBothFormats) {
  for (const char* fmt : {"csv", "json"}) {
    InDir src;
    {
      Station s;
      seed(s);
    }
    std::map<std::string, std::string> first;
    for (const char* t : kTables) {
      auto r = melvora({"export", t, "--format", fmt});
      ASSERT_EQ(r.status, 0) << t << r.err;
      first[t] = r.out;
      writeFile(src.path() / (std::string(t) + "." + fmt), r.out);
    }
    InDir dst;
    for (const char* t : kTables) {
      auto r =
          melvora({"import", t, (src.path() / (std::string(t) + "." + fmt)).string(), "--as-is"});
      EXPECT_EQ(r.status, 0) << fmt << " " << t << "\n" << r.out << r.err;
      EXPECT_THAT(r.out, Not(HasSubstr(": invalid")));
    }
    for (const char* t : kTables) {
      auto r = melvora({"export", t, "--format", fmt});
      EXPECT_EQ(r.out, first[t]) << fmt << " " << t;
    }
  }
}

TEST(ExportImport, CsvShowsUtf8MemoLinesTimesAndEveryRecord) {
  InDir d;
  {
    Station s;
    seed(s);
  }
  auto a = melvora({"export", "audio"});
  EXPECT_EQ(a.out,
            "AUDIO_CODE,ARTIST,TITLE,MEDIA,COMMENT\n"
            "A1,\"Café \"\"Quartet\"\", The\",\"  Leading blanks\",LP,\"First line\n"
            "\n"
            "third line ½ ──\n"
            "last, \"\"quoted\"\"\"\n"
            "a1,,No artist,,\n"
            ",Nobody,No code,CD,\n");
  auto sel = melvora({"export", "audio-selections"});
  EXPECT_THAT(sel.out, HasSubstr("1,A1,,Intro,0:03:05,\"a song\non two lines\"\n"));
  EXPECT_THAT(sel.out, HasSubstr("3,a1,,No length,,\n"));
  auto v = melvora({"export", "video-selections", "--format", "json"});
  EXPECT_THAT(v.out, HasSubstr("\"CNT_ST\":0.1,\"CNT_END\":12345.5,\"TIME_LENG\":\"1:30:00\""));
  EXPECT_THAT(v.out, HasSubstr("\"CNT_ST\":-1.5"));
  EXPECT_THAT(v.out, HasSubstr("\"DIRECTOR\":\"Dir ö\""));
  auto o = melvora({"export", "owner"});
  EXPECT_THAT(o.out, HasSubstr(",Town,NY,12345-6789\n"));
}

TEST(ExportImport, ExportToFileAndErrors) {
  InDir d;
  {
    Station s;
    seed(s);
  }
  EXPECT_EQ(melvora({"export", "media", "-o", "m.csv"}).status, 0);
  EXPECT_EQ(readFile("m.csv"), "MEDIA_CODE,MEDIA_NAME\nLP,Long play £\n");
  auto bad = melvora({"export", "records"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_THAT(bad.err, HasSubstr("no table \"records\""));
  EXPECT_EQ(melvora({"export", "audio", "--format", "xml"}).status, 2);
  // an export of a file that is not there yet is a header alone, and creates nothing
  InDir empty;
  EXPECT_EQ(melvora({"export", "video"}).out, "VIDEO_CODE,ARTIST,TITLE,MEDIA,COMMENT\n");
  EXPECT_FALSE(std::filesystem::exists("VIDEO.DAT"));
}

struct BadRow {
  std::string row;      // after the header AUDIO_CODE,TITLE,ARTIST,COMMENT
  const char* message;  // what the report says about it
};

TEST(Import, ReportsEachRowWithItsFate) {
  const BadRow rows[] = {
      {"B1,Fine,Someone,", "row 2 (line 2): added"},
      {"B1,Again,Someone,", "row 3 (line 3): refused as a duplicate: AUDIO_KEY \"B1\" is taken"},
      {"A1,Taken,Someone,", "row 4 (line 4): refused as a duplicate: AUDIO_KEY \"A1\" is taken"},
      {"B2,This title is far too long for its thirty-five places,x,",
       "row 5 (line 5): invalid: TITLE: longer than 35 characters (53)"},
      {"B3,Smile \xF0\x9F\x98\x80,x,",
       "row 6 (line 6): invalid: TITLE: a character with no code "
       "page 437 byte (U+1F600"},
      {"B4,Broken \xC3(,x,", "row 7 (line 7): invalid: TITLE: text that is not UTF-8"},
      {"B5,t,x,a,b", "row 8 (line 8): invalid: more cells (5) than the header has (4)"},
      {"B6,\"unclosed\"x,y,", "row 9 (line 9): invalid: text after the closing quote of cell 2"},
      {"B7,t,x,\"line one\n" + std::string(61, 'w') + "\"",
       "row 10 (line 10): invalid: COMMENT: line 2 longer than 60 characters"},
      {"B8,Last,Ok,", "row 11 (line 12): added"},
  };
  for (bool dry : {true, false}) {
    InDir d;
    {
      Station s;
      openAll(s);
      addAudio(s, "A1", "x", "y", "");
    }
    std::string csv = "AUDIO_CODE,TITLE,ARTIST,COMMENT\n";
    for (const auto& r : rows) csv += r.row + "\n";
    writeFile("in.csv", csv);
    std::vector<std::string> args = {"import", "audio", "in.csv"};
    if (dry) args.push_back("--dry-run");
    auto r = melvora(args);
    EXPECT_EQ(r.status, 1);
    for (const auto& row : rows) {
      std::string m = row.message;
      if (dry && m.ends_with(": added")) m.replace(m.size() - 5, 5, "would be added");
      EXPECT_THAT(r.out, HasSubstr(m)) << (dry ? "dry run" : "");
    }
    EXPECT_THAT(r.out, HasSubstr(dry ? "2 would be added, 2 refused as duplicates, 6 invalid"
                                     : "2 added, 2 refused as duplicates, 6 invalid"));
    auto e = melvora({"export", "audio"});
    EXPECT_EQ(e.out.find("B1,") != std::string::npos, !dry) << e.out;
    EXPECT_EQ(e.out.find("B8,") != std::string::npos, !dry);
    EXPECT_EQ(e.out.find("B2,"), std::string::npos);
  }
}

// Codes in small letters and values with leading blanks are stored as the forms store what is
// typed, the row saying so; every other value as it stands; --as-is keeps them all.
TEST(Import, ValuesAreStoredAsAFormWouldStoreThem) {
  struct Case {
    const char* table;
    std::string csv;   // header and one row
    std::string note;  // what the row's report adds after "added"
    std::string exported;
  };
  const Case cases[] = {
      {"audio",
       "AUDIO_CODE,ARTIST,TITLE,MEDIA,COMMENT\nk1,the band,  Padded title,cd,  a comment\n",
       "; stored as a form would: AUDIO_CODE \"K1\", TITLE \"Padded title\", MEDIA \"CD\"",
       "K1,the band,Padded title,CD,\"  a comment\""},
      {"audio", "AUDIO_CODE,TITLE\n  k\xC3\xA9x,\xC3\xA9t\xC3\xA9\n",
       "; stored as a form would: AUDIO_CODE \"K\xC3\xA9X\"", "K\xC3\xA9X,,\xC3\xA9t\xC3\xA9,,"},
      {"video", "VIDEO_CODE,ARTIST,MEDIA\nv1,  Someone,vhs\n",
       "; stored as a form would: VIDEO_CODE \"V1\", ARTIST \"Someone\", MEDIA \"VHS\"",
       "V1,Someone,,VHS,"},
      {"media", "MEDIA_CODE,MEDIA_NAME\ncd,  compact disc\n",
       "; stored as a form would: MEDIA_CODE \"CD\", MEDIA_NAME \"compact disc\"",
       "CD,compact disc"},
      // the item's code in a selection is the item's, which no form types
      {"audio-selections", "NUMBER,ITEM_CODE,TITLE\n1,k1,  Song\n",
       "; stored as a form would: TITLE \"Song\"", "1,k1,,Song,,"},
      {"video-selections", "NUMBER,ITEM_CODE,TITLE,DIRECTOR,ACTOR\n1,v1,Film,  Dir,actor\n",
       "; stored as a form would: DIRECTOR \"Dir\"", "1,v1,,Film,0.0,0.0,,actor,,Dir,"},
      {"owner", "NAME,CITY\n  Owner,town\n", "", "\"  Owner\",,,town,,"},
      {"audio", "AUDIO_CODE,TITLE\nK9,As typed\n", "", "K9,,As typed,,"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.table) + ": " + c.csv);
    InDir d;
    writeFile("in.csv", c.csv);
    auto r = melvora({"import", c.table, "in.csv"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_THAT(r.out, HasSubstr("row 2 (line 2): added" + c.note + "\n"));
    auto e = melvora({"export", c.table});
    EXPECT_EQ(e.out.substr(e.out.find('\n') + 1), c.exported + "\n");
  }
  {
    InDir d;
    writeFile("in.csv", cases[0].csv);
    auto r = melvora({"import", "audio", "in.csv", "--as-is"});
    EXPECT_THAT(r.out, HasSubstr("row 2 (line 2): added\n"));
    EXPECT_THAT(melvora({"export", "audio"}).out,
                HasSubstr("\nk1,the band,\"  Padded title\",cd,\"  a comment\"\n"));
  }
  // Keys are checked on the stored value: k1 is taken when K1 is there, also in a dry run.
  InDir d;
  writeFile("in.csv", "AUDIO_CODE,TITLE\nK1,first\nk1,second\n");
  for (bool dry : {true, false}) {
    std::vector<std::string> args = {"import", "audio", "in.csv"};
    if (dry) args.push_back("--dry-run");
    auto r = melvora(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.out,
                HasSubstr("row 3 (line 3): refused as a duplicate: AUDIO_KEY \"K1\" is taken"));
  }
}

TEST(Import, NumbersTimesAndHeadersAreChecked) {
  InDir d;
  writeFile("s.csv",
            "title,Number,ITEM_CODE,length,extra\n"
            "Good,1,X,1:00:00,?\n"
            "Bad number,1.5,X,,\n"
            "Too big,1000,X,,\n"
            "Bad time,2,X,25:00:00,\n"
            "Same main key in other case,1,x,,\n");
  auto r = melvora({"import", "audio-selections", "s.csv"});
  EXPECT_THAT(r.out, HasSubstr("column \"extra\" is not a field of audio-selections: ignored"));
  EXPECT_THAT(r.out, HasSubstr("row 2 (line 2): added"));
  EXPECT_THAT(r.out, HasSubstr("row 3 (line 3): invalid: NUMBER: not a number"));
  EXPECT_THAT(r.out, HasSubstr("row 4 (line 4): invalid: NUMBER: not a number"));
  EXPECT_THAT(r.out, HasSubstr("row 5 (line 5): invalid: LENGTH: not a time"));
  EXPECT_THAT(r.out, HasSubstr("row 6 (line 6): refused as a duplicate: MAIN_KEY"));
  writeFile("h.csv", "WHO,WHAT\n1,2\n");
  auto h = melvora({"import", "audio", "h.csv"});
  EXPECT_EQ(h.status, 2);
  EXPECT_THAT(h.err, HasSubstr("names none of the fields of audio"));
  writeFile("dup.csv", "TITLE,title\n1,2\n");
  EXPECT_THAT(melvora({"import", "audio", "dup.csv"}).err, HasSubstr("names TITLE twice"));
  EXPECT_EQ(melvora({"import", "audio", "nowhere.csv"}).status, 2);
}

// A spreadsheet's own column names: refused whole until --map says which is which (or a dry
// run looks), then every mapped column fills its field and the summary names the rest.
TEST(Import, MapSaysWhichColumnIsWhichAndAHeaderWithoutAKeyFieldIsRefused) {
  const std::string sheet =
      "Code,Artist,Album,Format,Year,Notes\n"
      "A1,Sigur,Agaetis byrjun,CD,1999,first\n"
      "A2,Kings,Quiet,LP,2001,\n";
  const std::vector<std::string> fullMap = {"--map",        "Code=AUDIO_CODE",    "--map",
                                            "album=title",  "--map=Format=MEDIA", "--map",
                                            "Notes=COMMENT"};
  struct Case {
    std::vector<std::string> args;  // after "import audio -"
    int status;
    std::vector<std::string> out, err;  // each a part of standard output or error
    std::string exported;               // the table afterwards
  };
  const std::string none = "AUDIO_CODE,ARTIST,TITLE,MEDIA,COMMENT\n";
  const Case cases[] = {
      {{},
       2,
       {},
       {"the header names none of the key fields (AUDIO_CODE) of audio",
        "its columns: Code, Artist, Album, Format, Year, Notes",
        "the fields:  AUDIO_CODE, ARTIST, TITLE, MEDIA, COMMENT", "--map Code=AUDIO_CODE"},
       none},
      {{"--dry-run"},
       0,
       {"row 3 (line 3): would be added",
        "left out: \"Code\", \"Album\", \"Format\", \"Year\", \"Notes\""},
       {},
       none},
      {fullMap,
       0,
       {"2 added, 0 refused as duplicates, 0 invalid; left out: \"Year\"\n"},
       {},
       none + "A1,Sigur,Agaetis byrjun,CD,first\nA2,Kings,Quiet,LP,\n"},
      // One --map is enough to say the file is meant: the rest fill nothing.
      {{"--map", "Album=TITLE"},
       0,
       {"left out: \"Code\", \"Format\", \"Year\", \"Notes\""},
       {},
       none + ",Sigur,Agaetis byrjun,,\n,Kings,Quiet,,\n"},
      {{"--map", "Cod=AUDIO_CODE"},
       2,
       {},
       {"--map names COD, which the header does not have"},
       none},
      {{"--map", "Code=CODE"}, 2, {}, {"CODE is not a field of audio (AUDIO_CODE, ARTIST"}, none},
      {{"--map", "Code"}, 2, {}, {"--map takes FROM=TO"}, none},
      {{"--map", "Code=AUDIO_CODE", "--map", "Artist=AUDIO_CODE"},
       2,
       {},
       {"the header names AUDIO_CODE twice"},
       none},
  };
  for (const Case& c : cases) {
    std::string named;
    for (const auto& a : c.args) named += a + " ";
    SCOPED_TRACE(named);
    InDir d;
    std::vector<std::string> args = {"import", "audio", "-"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = melvora(args, sheet);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    for (const auto& o : c.out) EXPECT_THAT(r.out, HasSubstr(o));
    for (const auto& e : c.err) EXPECT_THAT(r.err, HasSubstr(e));
    EXPECT_EQ(melvora({"export", "audio"}).out, c.exported);
  }
  // JSON keys are mapped the same way.
  InDir d;
  auto j = melvora({"import", "audio", "-", "--map", "Album=TITLE", "--map", "Code=AUDIO_CODE"},
                   "[{\"Code\":\"J1\",\"Album\":\"Quiet\",\"Year\":2001}]");
  EXPECT_EQ(j.status, 0) << j.err;
  EXPECT_THAT(j.out, HasSubstr("left out: \"Year\""));
  EXPECT_EQ(melvora({"export", "audio"}).out, none + "J1,,Quiet,,\n");
}

// What the code page has stays; what it lacks becomes its nearest, each run named once.
TEST(Fit, EachCharacterTheCodePageLacksBecomesItsNearest) {
  struct Case {
    std::string in, out;  // out in code page 437
    std::vector<std::string> changed;
  };
  const Case cases[] = {
      {"plain", "plain", {}},
      {"Caf\xC3\xA9 \xC3\x9F \xCE\xA3", "Caf\x82 \xE1 \xE4", {}},  // é ß Σ have bytes
      {"\xC3\x81gaetis", "Agaetis", {"\"\xC3\x81\" as \"A\""}},    // Á
      {"R\xC3\xB8yksopp", "Royksopp", {"\"\xC3\xB8\" as \"o\""}},  // ø
      {"A\xCC\x81", "A", {"\"\xC3\x81\" as \"A\""}},               // A and a combining acute: Á
      {"a\xCC\x81", "\xA0", {}},  // a and a combining acute: á has a byte
      {"\xC5\x92uvre \xE1\xBA\x9E",
       "OEuvre SS",
       {"\"\xC5\x92\" as \"OE\"", "\"\xE1\xBA\x9E\" as \"SS\""}},
      {"\xE3\x83\x92\xE3\x82\xAB\xE3\x83\xAB",
       "hikaru",
       {"\"\xE3\x83\x92\xE3\x82\xAB\xE3\x83\xAB\" as \"hikaru\""}},
      {"\xE2\x98\x83 \xE2\x98\xBA",
       "? ?",
       {"\"\xE2\x98\x83\" as \"?\"", "\"\xE2\x98\xBA\" as \"?\""}},  // ☃, and ☺: no control byte
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    std::vector<std::string> changed;
    EXPECT_EQ(fitCp437(c.in, &changed), c.out);
    EXPECT_EQ(changed, c.changed);
  }
  EXPECT_EQ(fitCp437("bad \xC3", nullptr), std::nullopt);
}

// Without --fit a name from abroad or an overlong value is refused, saying --fit exists; with
// it the row is added, naming each change, as near as the files allow.
TEST(Import, FitStoresTheNearestAndCutsWhatIsTooLong) {
  InDir d;
  const std::string csv =
      "AUDIO_CODE,ARTIST,TITLE,COMMENT\n"
      "F1,R\xC3\xB8yksopp,Ok,\n"
      "F2,\xE5\xAE\x87\xE5\xA4\x9A\xE7\x94\xB0,Ok,\"" +
      std::string(61, 'c') +
      "\n\xC5\x81\xC3\xB3"
      "d\xC5\xBA\"\n" +
      "F3,Plain," + std::string(40, 't') + ",\n";
  auto refused = melvora({"import", "audio", "-"}, csv);
  EXPECT_EQ(refused.status, 1);
  EXPECT_THAT(refused.out, HasSubstr("row 2 (line 2): invalid: ARTIST: a character with no code "
                                     "page 437 byte (U+00F8 \"\xC3\xB8\") (--fit stores it"));
  EXPECT_THAT(refused.out, HasSubstr("row 3 (line 3): invalid: ARTIST: a character with no code "
                                     "page 437 byte (U+5B87"));
  EXPECT_THAT(refused.out, HasSubstr("row 4 (line 5): invalid: TITLE: longer than 35 characters "
                                     "(40) (--fit stores it"));
  auto fitted = melvora({"import", "audio", "-", "--fit"}, csv);
  EXPECT_EQ(fitted.status, 0) << fitted.out;
  EXPECT_THAT(fitted.out,
              HasSubstr("row 2 (line 2): added; fitted: ARTIST \"\xC3\xB8\" as \"o\"\n"));
  // á has a byte: what the transliteration gives is kept where the code page allows.
  EXPECT_THAT(
      fitted.out,
      HasSubstr("row 3 (line 3): added; fitted: ARTIST \"\xE5\xAE\x87\xE5\xA4\x9A\xE7\x94\xB0\" "
                "as \"yu duo ti\xC3\xA1n\", COMMENT line 1 cut to 60 characters, COMMENT "
                "line 2 \"\xC5\x81\" as \"L\", COMMENT line 2 \"\xC5\xBA\" as \"z\"\n"));
  EXPECT_THAT(fitted.out, HasSubstr("row 4 (line 5): added; fitted: TITLE cut to 35 characters\n"));
  EXPECT_EQ(melvora({"export", "audio"}).out,
            "AUDIO_CODE,ARTIST,TITLE,MEDIA,COMMENT\n"
            "F1,Royksopp,Ok,,\n"
            "F2,yu duo ti\xC3\xA1n,Ok,,\"" +
                std::string(60, 'c') +
                "\nL\xC3\xB3"
                "dz\"\n"
                "F3,Plain," +
                std::string(35, 't') + ",,\n");
}

TEST(Import, HostileJsonAndCsvNeverStopTheGoodRows) {
  InDir d;
  // a list where an object belongs, a number of 100 digits, an unclosed string at the end
  std::string json =
      "[{\"AUDIO_CODE\":\"J1\",\"TITLE\":\"Caf\\u00e9\"},\n"
      " {\"AUDIO_CODE\":[1,2]},\n"
      " 17,\n"
      " {\"AUDIO_CODE\":\"J2\",\"TITLE\":\"ok\"},\n"
      " {\"AUDIO_CODE\":" +
      std::string(100, '7') +
      "},\n"
      " {\"AUDIO_CODE\":\"J3\",\"TITLE\":\"never closed}]";
  auto r = melvora({"import", "audio", "-"}, json);
  EXPECT_EQ(r.status, 2);
  EXPECT_THAT(r.out, HasSubstr("row 1 (line 1): added"));
  EXPECT_THAT(r.out, HasSubstr("row 2 (line 2): invalid: \"AUDIO_CODE\" holds a list"));
  EXPECT_THAT(r.out, HasSubstr("row 3 (line 3): invalid: not an object"));
  EXPECT_THAT(r.out, HasSubstr("row 4 (line 4): added"));
  EXPECT_THAT(r.out, HasSubstr("row 5 (line 5): invalid: AUDIO_CODE"));
  EXPECT_THAT(r.err, HasSubstr("line 6: not JSON (invalid string: missing closing quote)"));
  EXPECT_THAT(melvora({"export", "audio"}).out, HasSubstr("J1,,Café,,\n"));
  // a cell of several megabytes and a quote never closed
  std::string csv = "AUDIO_CODE,TITLE\nK1," + std::string(3 << 20, 'x') + "\nK2,fine\nK3,\"open";
  auto c = melvora({"import", "audio", "-"}, csv);
  EXPECT_THAT(c.out, HasSubstr("row 2 (line 2): invalid: a cell longer than"));
  EXPECT_THAT(c.out, HasSubstr("row 3 (line 3): added"));
  EXPECT_THAT(c.out,
              HasSubstr("row 4 (line 4): invalid: a quoted cell opened on line 4 is never closed"));
}

// Numbers are kept as written, whatever their length or size; a value too long for memory's
// sake refuses its row alone, whether a number, a string or a string of escapes.
TEST(Import, JsonValuesAreKeptAsWrittenAndOversizedOnesRefuseTheirRowAlone) {
  struct Row {
    std::string title;     // the TITLE value as the file writes it
    std::string verdict;   // what the row's report says after "invalid: " or "added"
    std::string exported;  // the title as export then writes it; "" when not added
  };
  const std::string mib = std::to_string(MAX_CELL);
  auto repeat = [](const std::string& s, std::size_t n) {
    std::string r;
    while (n--) r += s;
    return r;
  };
  const Row rows[] = {
      {"1.50", "added", "1.50"},
      {"-0", "added", "-0"},
      {"1e999", "added", "1e999"},  // beyond a double's range
      {"true", "added", "true"},
      {"null", "added", ""},
      {std::string(400, '9'), "invalid: TITLE: longer than 35 characters (400)", ""},
      {std::string(MAX_CELL + 5, '9'), "invalid: a value longer than " + mib + " bytes", ""},
      {"\"" + std::string(3 << 20, 'x') + "\"", "invalid: a value longer than " + mib + " bytes",
       ""},
      {"\"" + repeat("\\u0041", MAX_CELL + 2) + "\"",
       "invalid: a value longer than " + mib + " bytes", ""},
      {"\"\\ud83d\\ude00\"", "invalid: TITLE: a character with no code page 437 byte", ""},
  };
  InDir d;
  std::string json = "[";
  for (std::size_t i = 0; i < std::size(rows); ++i)
    json += "{\"AUDIO_CODE\":\"N" + std::to_string(i) + "\",\"TITLE\":" + rows[i].title + "},\n";
  json += "{\"AUDIO_CODE\":\"LAST\"}]\n";
  auto r = melvora({"import", "audio", "-"}, json);
  EXPECT_EQ(r.status, 1) << r.err;
  auto e = melvora({"export", "audio"});
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    const std::string n = std::to_string(i + 1);
    SCOPED_TRACE("row " + n);
    EXPECT_THAT(r.out, HasSubstr("row " + n + " (line " + n + "): " + rows[i].verdict));
    const std::string code = "\nN" + std::to_string(i) + ",";
    if (rows[i].verdict == "added")
      EXPECT_THAT(e.out, HasSubstr(code + "," + rows[i].exported + ",,\n"));
    else
      EXPECT_THAT(e.out, Not(HasSubstr(code)));
  }
  const std::string last = std::to_string(std::size(rows) + 1);
  EXPECT_THAT(r.out, HasSubstr("row " + last + " (line " + last + "): added"));

  // objects one per line, a value alone among them; nesting without end is no row
  auto lines =
      melvora({"import", "media", "-"}, "{\"MEDIA_CODE\":\"M1\"}\n17\n{\"MEDIA_CODE\":\"M2\"},\n");
  EXPECT_THAT(lines.out, HasSubstr("row 1 (line 1): added"));
  EXPECT_THAT(lines.out, HasSubstr("row 2 (line 2): invalid: not an object"));
  EXPECT_THAT(lines.out, HasSubstr("row 3 (line 3): added"));
  auto deep = melvora({"import", "media", "-"}, "[{\"MEDIA_CODE\":" + std::string(100000, '['));
  EXPECT_EQ(deep.status, 2);
  EXPECT_THAT(deep.err, HasSubstr("line 1: not JSON (nested too deeply)"));
}

}  // namespace
}  // namespace melvora::companions::testing

namespace melvora::companions::testing {
namespace {

TEST(Examples, TheSampleCatalogueImportsWithoutARefusedRow) {
  InDir d;
  const std::string ex = std::string(MELVORA_SOURCE_DIR) + "/examples/";
  for (const char* t :
       {"media", "audio", "audio-selections", "video", "video-selections", "owner"}) {
    auto r = melvora({"import", t, ex + t + ".csv"});
    EXPECT_EQ(r.status, 0) << t << "\n" << r.out << r.err;
  }
  auto dc = melvora({"import", "discogs", ex + "discogs-collection.csv"});
  EXPECT_EQ(dc.status, 0) << dc.out << dc.err;
  EXPECT_THAT(dc.out, HasSubstr("4 added"));
  EXPECT_EQ(melvora({"check"}).status, 0);
  EXPECT_THAT(melvora({"find", "lindqvist"}).out, HasSubstr("V0001"));
}

}  // namespace
}  // namespace melvora::companions::testing

namespace melvora::companions::testing {
namespace {

TEST(Import, TheOwnerIsImportedOnceOnly) {
  InDir d;
  writeFile("o.csv", "NAME,CITY,STATE,ZIP\nFirst,Town,NY,12345\nSecond,Town,NY,bad\n");
  auto r = melvora({"import", "owner", "o.csv"});
  EXPECT_THAT(r.out, HasSubstr("row 2 (line 2): added"));
  EXPECT_THAT(r.out, HasSubstr("row 3 (line 3): invalid: ZIP: not a ZIP code"));
  writeFile("p.csv", "NAME\nThird\n");
  auto again = melvora({"import", "owner", "p.csv"});
  EXPECT_THAT(again.out, HasSubstr("row 2 (line 2): refused: the owner's details are there"));
  EXPECT_THAT(melvora({"owner"}).out, HasSubstr("Name:     First\n"));
}

}  // namespace
}  // namespace melvora::companions::testing

namespace melvora::companions::testing {
namespace {

TEST(Import, NothingOfAHostileFileReachesTheTerminalRaw) {
  InDir d;
  // an escape sequence in a column name and in a cell, broken UTF-8 in another
  auto r = melvora({"import", "audio-selections", "-"},
                   "NUMBER,\x1b[2J\xff,TITLE\n\x1b]0;owned\x07,x,y\n");
  EXPECT_THAT(r.out, HasSubstr("column \"\\x1B[2J\\xFF\" is not a field"));
  EXPECT_THAT(r.out,
              HasSubstr("invalid: NUMBER: not a number of up to 3 digits: \"\\x1B]0;owned\\x07\""));
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos);
  // a file refused as a whole creates no catalogue file
  EXPECT_EQ(melvora({"import", "audio", "-"}, "WHO\n1\n").status, 2);
  EXPECT_FALSE(std::filesystem::exists("AUDIO.DAT"));
  // a raw control character is refused; its glyph, as export writes it, is the byte
  auto c = melvora({"import", "audio", "-"}, "AUDIO_CODE,TITLE\nC1,a\x01b\nC2,a\u263Ab\n");
  EXPECT_THAT(c.out, HasSubstr("row 2 (line 2): invalid: TITLE: a control character"));
  EXPECT_THAT(c.out, HasSubstr("row 3 (line 3): added"));
}

}  // namespace
}  // namespace melvora::companions::testing
