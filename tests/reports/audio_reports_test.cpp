// The four audio reports, byte for byte.
#include "fixture.h"

namespace melvora::reports::testing {
namespace {

// A_RPT_COD's detail and comment line.
std::string codDetail(const std::string& code, const std::string& artist, const std::string& title,
                      const std::string& media, const std::string& mediaName,
                      const std::string& c1) {
  // The four line feeds here (1 + 2 + 1) are what the page counts below rest on. The first comment
  // line is part of the detail, so an item without a comment still prints it as 60 blanks, and the
  // "--" stands even when the media code is blank.
  return cells({{3, 8, code}, {13, 30, artist}, {44, 35, title}}) + "\n\r" +
         cells({{4, 8, media}, {12, 2, "--"}, {14, 30, mediaName}}) + "\n\n\r" +
         cells({{14, 60, c1}}) + "\r\n\r";
}
// Second and later comment lines, one line feed each. An item with n printed comment lines
// therefore takes 4 + (n - 1) + 2 lines, the 2 being rule().
std::string codComment(const std::string& c) {
  return cells({{14, 60, c}}) + "\r\n\r";
}

// memo pads this to the full width when it is stored and cells pads it alike in the expected text,
// so both sides agree.
const std::string kLong60 = "Recorded live at the Old Hall, side two has a scratch on t";

TEST(AudioReports, EmptyLibraryPrintsOnePageNumberedOne) {
  Catalogue cat;
  // One expected string serves all four reports, since they share the header and an empty body
  // leaves no layout differences.
  for (Report r : {Report::A_RPT_COD, Report::A_RPT_ART, Report::A_RPT_TIT, Report::A_RPT_MED}) {
    SCOPED_TRACE(static_cast<int>(r));
    EXPECT_EQ(cat.print(r), kProbe + audioHeader() + kClosing + footer(0, "  1"));
  }
}

TEST(AudioReports, ByCodeWithAndWithoutMediaRecord) {
  Catalogue cat;
  cat.media("CD", "Compact Disc");
  // Added out of code order, so the expected A100, B200, C300 proves sorting. LP has no media
  // record: its code prints with a blank name.
  cat.audio("B200", "The Quartet", "Evening Songs", "LP", memo({"Only line one"}));
  cat.audio("A100", "Solo Piano", "Nocturnes", "CD", memo({kLong60}));
  cat.audio("C300", "Nobody", "No Media", "", "");

  const std::string body =
      codDetail("A100", "Solo Piano", "Nocturnes", "CD", "Compact Disc", kLong60) + rule() +
      codDetail("B200", "The Quartet", "Evening Songs", "LP", "", "Only line one") + rule() +
      codDetail("C300", "Nobody", "No Media", "", "", "") + rule();
  EXPECT_EQ(lines(body), 18);  // 6 lines an item
  // The footer feeds 47 - 18 = 29 lines first, which puts PAGE on the same line as on a full page.
  EXPECT_EQ(cat.print(Report::A_RPT_COD),
            kProbe + audioHeader() + body + kClosing + footer(18, "  1"));
}

TEST(AudioReports, BlankCommentLinesUpToTheLastAreKept) {
  Catalogue cat;
  // The comment is stored as 60-character slices with no separators, so the empty middle line is
  // 60 blanks. It must print because "three" follows it: 4 + 1 + 1 + 2 = 8 lines.
  cat.audio("A1", "Artist", "Title", "", memo({"one", "", "three"}));
  const std::string item =
      codDetail("A1", "Artist", "Title", "", "", "one") + codComment("") + codComment("three");
  EXPECT_EQ(lines(item + rule()), 8);
  EXPECT_EQ(cat.print(Report::A_RPT_COD),
            kProbe + audioHeader() + item + rule() + kClosing + footer(8, "  1"));
}

TEST(AudioReports, ThreeFullCommentsBreakOntoPageTwo) {
  Catalogue cat;
  auto full = [](const std::string& tag) {
    std::string m;
    for (int i = 1; i <= 15; ++i) {
      std::string x = tag + " line " + std::to_string(i);
      // Without the padding the fifteen lines would run together, as the report cuts the comment
      // every 60 characters.
      x.resize(60, ' ');
      m += x;
    }
    return m;
  };
  for (const char* c : {"X1", "X2", "X3"}) cat.audio(c, "A", "T", "", full(c));

  auto detail = [](const std::string& c) { return codDetail(c, "A", "T", "", "", c + " line 1"); };
  auto comments = [](const std::string& c, int from, int to) {
    std::string s;
    for (int i = from; i <= to; ++i) s += codComment(c + " line " + std::to_string(i));
    return s;
  };
  // A full item takes 4 + 14 + 2 = 20 lines. Two make 40, and X3's detail with three more comment
  // lines reaches 47, so the break falls inside a comment.
  const std::string page1 = detail("X1") + comments("X1", 2, 15) + rule() + detail("X2") +
                            comments("X2", 2, 15) + rule() + detail("X3") + comments("X3", 2, 4);
  // footer() needs a body of at most 47 lines, because a larger one would make its line feed count
  // negative. Stop here if the layout changes.
  ASSERT_EQ(lines(page1), 47);
  const std::string page2 = comments("X3", 5, 15) + rule();
  ASSERT_EQ(lines(page2), 13);
  // The closing return comes once, before the last footer. Page 2 opens with the header alone and
  // does not repeat X3's detail.
  const std::string expected = kProbe + audioHeader() + page1 + footer(47, "  1") + audioHeader() +
                               page2 + kClosing + footer(13, "  2");
  EXPECT_EQ(cat.print(Report::A_RPT_COD), expected);
  // A second report starts again at page 1.
  EXPECT_EQ(cat.print(Report::A_RPT_COD), expected);
}

TEST(AudioReports, ADetailThatDoesNotFitStartsTheNextPage) {
  Catalogue cat;
  // 11 lines an item: four fill 44 body lines; the fifth's detail would end below line 52.
  const std::string six = memo({"c1", "c2", "c3", "c4", "c5", "c6"});
  for (const char* c : {"D1", "D2", "D3", "D4", "D5"}) cat.audio(c, "A", "T", "", six);
  auto item = [](const std::string& code) {
    return codDetail(code, "A", "T", "", "", "c1") + codComment("c2") + codComment("c3") +
           codComment("c4") + codComment("c5") + codComment("c6") + rule();
  };
  // Each item is 4 + 5 + 2 = 11 lines. Three body lines remain after the fourth, enough for single
  // comment lines but not for a four-line detail, which moves over whole.
  const std::string page1 = item("D1") + item("D2") + item("D3") + item("D4");
  ASSERT_EQ(lines(page1), 44);
  // The footer moves the paper 3 lines, to line 53, before its blank line and "PAGE".
  EXPECT_EQ(cat.print(Report::A_RPT_COD), kProbe + audioHeader() + page1 + "\r\n\n\n" + "\n\r" +
                                              blanks(70) + "PAGE   1\r\n\r\f\r" + audioHeader() +
                                              item("D5") + kClosing + footer(11, "  2"));
}

TEST(AudioReports, ByArtistRepeatsTheArtistAndLeavesOutBlankArtists) {
  Catalogue cat;
  cat.media("LP", "Long Player");
  // K2 is added before K1 so that record order and code order differ; sorting ties by code would
  // fail this test.
  cat.audio("K2", "Same Band", "Second", "LP", memo({"c2"}));
  cat.audio("K1", "Same Band", "First", "XX", memo({"c1", "c2 of K1"}));
  cat.audio("K0", "", "No Artist", "LP", "");
  // The rule is left out of this helper so that K1's second comment line can go before it.
  auto item = [](const std::string& code, const std::string& title, const std::string& name,
                 const std::string& c1) {
    return cells({{7, 30, "Same Band"}, {40, 35, title}}) + "\n\r" +
           cells({{7, 8, code}, {21, 30, name}}) + "\n\n\r" + cells({{11, 60, c1}}) + "\r\n\r";
  };
  // Equal artists come in record-number order.
  const std::string body = item("K2", "Second", "Long Player", "c2") + rule() +
                           item("K1", "First", "", "c1") + cells({{11, 60, "c2 of K1"}}) +
                           "\r\n\r" + rule();
  EXPECT_EQ(cat.print(Report::A_RPT_ART),
            kProbe + audioHeader() + body + kClosing + footer(13, "  1"));
}

TEST(AudioReports, ByTitle) {
  Catalogue cat;
  cat.media("TAPE", "Cassette");
  // The lowercase code still finds the TAPE record, so the lookup ignores case, yet the code
  // prints as it was entered.
  cat.audio("T9", "Zed", "alpha", "tape", memo({"first", "second"}));
  const std::string body =
      cells({{7, 35, "alpha"}, {45, 30, "Zed"}}) + "\n\r" +
      cells({{15, 8, "T9"}, {27, 8, "tape"}, {35, 2, "--"}, {37, 30, "Cassette"}}) + "\n\n\r" +
      cells({{14, 60, "first"}}) + "\r\n\r" + cells({{14, 60, "second"}}) + "\r\n\r" + rule();
  EXPECT_EQ(cat.print(Report::A_RPT_TIT),
            kProbe + audioHeader() + body + kClosing + footer(7, "  1"));
}

TEST(AudioReports, ByMediaHasAThreeLineRuleAndLeavesOutBlankMedia) {
  Catalogue cat;
  cat.media("CD", "Compact Disc");
  cat.audio("M1", "Artist", "Title", "CD", memo({kLong60}));
  cat.audio("M2", "Other", "Blank Media", "", memo({"not printed"}));
  // The extra "\n\r" before rule() gives 4 + 1 + 2 = 7 lines for an item with one comment line.
  const std::string item =
      cells({{4, 8, "CD"}, {12, 2, "--"}, {14, 30, "Compact Disc"}, {46, 30, "Artist"}}) + "\n\r" +
      cells({{6, 8, "M1"}, {20, 35, "Title"}}) + "\n\n\r" + cells({{11, 60, kLong60}}) + "\r\n\r" +
      "\n\r" + rule();
  EXPECT_EQ(lines(item), 7);
  EXPECT_EQ(cat.print(Report::A_RPT_MED),
            kProbe + audioHeader() + item + kClosing + footer(7, "  1"));
}

TEST(AudioReports, OwnerNameOfFortyFiveCharactersFillsTheField) {
  Catalogue cat;
  const std::string name45 = "Maximilian Bartholomew Fitzgerald-Hohenstaufe";
  ASSERT_EQ(name45.size(), 45u);
  cat.owner(name45 + "XYZ");  // the buffer holds 45; nothing spills past column 73
  const std::string out = cat.print(Report::A_RPT_COD);
  // 8 blanks, 20 characters of label and 45 of name end at column 73, so no padding follows the
  // name.
  const std::string line4 = blanks(8) + "Personal Library of " + name45 + "\r\n\n\r";
  EXPECT_NE(out.find(line4), std::string::npos);
  EXPECT_EQ(out, kProbe + audioHeader(name45) + kClosing + footer(0, "  1"));
}

TEST(AudioReports, ControlBytesInAFieldArePrintedAsBlanks) {
  Catalogue cat;
  // Each control byte becomes one blank and is not dropped, which keeps columns aligned. "Ti tle"
  // shows this; the blanks after "Art" would look the same as padding. A raw line feed or form
  // feed would also upset the line count.
  cat.audio("Z1", "Art\x0c\x1b\x7f", "Ti\ntle", "", memo({"a\rb"}));
  const std::string body = codDetail("Z1", "Art   ", "Ti tle", "", "", "a b") + rule();
  EXPECT_EQ(cat.print(Report::A_RPT_COD),
            kProbe + audioHeader() + body + kClosing + footer(6, "  1"));
}

}  // namespace
}  // namespace melvora::reports::testing
