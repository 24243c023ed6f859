// The seven video reports, byte for byte.
#include "fixture.h"

namespace melvora::reports::testing {
namespace {

// The number of blanks is passed in, not worked out from the title, so the tests pin the column
// itself.
std::string videoHeader(int titleBlanks, const std::string& title) {
  return header("MELVORA", titleBlanks, title, "Pat Collector");
}

// The title is centred in 80 columns, with a half rounded up. "Video Library report by Director"
// has 32 characters, so (80 - 32) / 2 = 24 blanks; the Actor title has 29, which gives 25.5 and so
// 26.
TEST(VideoReports, EmptyFilesPrintOnePageWithTheCentredTitle) {
  Catalogue cat;
  // Selection reports walk VID_SEL only: items in VIDEO do not make them longer.
  cat.video("V1", "Artist", "Title", "VHS", "");
  struct Case {
    Report report;
    int titleBlanks;  // title column - 1
    const char* title;
  };
  for (const Case& c : {Case{Report::V_RPT_DIR, 24, "Video Library report by Director"},
                        Case{Report::V_RPT_ACT, 26, "Video Library report by Actor"},
                        Case{Report::V_RPT_ATRS, 25, "Video Library report by Actress"}}) {
    SCOPED_TRACE(c.title);
    EXPECT_EQ(cat.print(c.report),
              kProbe + videoHeader(c.titleBlanks, c.title) + kClosing + footer(0, "  1"));
  }
  // The item reports need a catalogue of their own, since they would print V1.
  Catalogue empty;
  for (const Case& c : {Case{Report::V_RPT_COD, 26, "Video Library report by Code"},
                        Case{Report::V_RPT_ART, 25, "Video Library report by Artist"},
                        Case{Report::V_RPT_TIT, 26, "Video Library report by Title"},
                        Case{Report::V_RPT_MED, 26, "Video Library report by Media"}}) {
    SCOPED_TRACE(c.title);
    EXPECT_EQ(empty.print(c.report),
              kProbe + videoHeader(c.titleBlanks, c.title) + kClosing + footer(0, "  1"));
  }
}

// The items are added out of code order, so the order on paper has to come from the report's key.
// VC1 comes before VC2 by code, artist and media but after it by title. VC3 has a blank artist,
// title and media and therefore appears in the code report alone.
TEST(VideoReports, ItemReportsPrintTheirLayouts) {
  Catalogue cat;
  cat.video("VC2", "Director Guild", "Silent Film", "VHS", memo({"only line one"}));
  cat.video("VC1", "Aardvark Pictures", "Zoo Story", "BETA", memo({"c1", "", "", "c4"}));
  cat.video("VC3", "", "", "", memo({"in code order only"}));

  const std::string vc2c = cells({{11, 60, "only line one"}}) + "\r\n\r";
  // V_RPT_COD, comment column 11
  auto cod = [](const std::string& code, const std::string& title, const std::string& artist,
                const std::string& media, const std::string& c1) {
    return cells({{1, 8, code}, {12, 35, title}, {48, 30, artist}}) + "\n\r" +
           cells({{3, 8, media}}) + "\n\r" + cells({{11, 60, c1}}) + "\r\n\r";
  };
  auto codLine = [](const std::string& c) { return cells({{11, 60, c}}) + "\r\n\r"; };
  const std::string codBody = cod("VC1", "Zoo Story", "Aardvark Pictures", "BETA", "c1") +
                              codLine("") + codLine("") + codLine("c4") + rule() +
                              cod("VC2", "Silent Film", "Director Guild", "VHS", "only line one") +
                              rule() + cod("VC3", "", "", "", "in code order only") + rule();
  EXPECT_EQ(lines(codBody), 8 + 5 + 5);  // an item with only comment line 1 takes 5
  EXPECT_EQ(cat.print(Report::V_RPT_COD), kProbe + videoHeader(26, "Video Library report by Code") +
                                              codBody + kClosing + footer(18, "  1"));

  // V_RPT_ART, comment column 10; artists come in upper-case order
  auto art = [](const std::string& artist, const std::string& title, const std::string& code,
                const std::string& media) {
    return cells({{1, 30, artist}, {33, 35, title}}) + "\n\r" +
           cells({{3, 8, code}, {13, 8, media}}) + "\n\r";
  };
  auto line10 = [](const std::string& c) { return cells({{10, 60, c}}) + "\r\n\r"; };
  // VC1 takes 2 + 4 + 2 = 8 lines and VC2 takes 2 + 1 + 2 = 5, which gives the 13 in the footer.
  // The title and media reports print the same two items and reach the same count.
  const std::string artBody = art("Aardvark Pictures", "Zoo Story", "VC1", "BETA") + line10("c1") +
                              line10("") + line10("") + line10("c4") + rule() +
                              art("Director Guild", "Silent Film", "VC2", "VHS") +
                              line10("only line one") + rule();
  EXPECT_EQ(cat.print(Report::V_RPT_ART), kProbe +
                                              videoHeader(25, "Video Library report by Artist") +
                                              artBody + kClosing + footer(13, "  1"));

  // V_RPT_TIT, comment column 10
  auto tit = [](const std::string& title, const std::string& artist, const std::string& code,
                const std::string& media) {
    return cells({{1, 35, title}, {38, 30, artist}}) + "\n\r" +
           cells({{3, 8, code}, {13, 8, media}}) + "\n\r";
  };
  // VC2 leads here, because "Silent Film" sorts before "Zoo Story".
  const std::string titBody = tit("Silent Film", "Director Guild", "VC2", "VHS") +
                              line10("only line one") + rule() +
                              tit("Zoo Story", "Aardvark Pictures", "VC1", "BETA") + line10("c1") +
                              line10("") + line10("") + line10("c4") + rule();
  EXPECT_EQ(cat.print(Report::V_RPT_TIT), kProbe +
                                              videoHeader(26, "Video Library report by Title") +
                                              titBody + kClosing + footer(13, "  1"));

  // V_RPT_MED, comment column 11
  auto med = [](const std::string& media, const std::string& title, const std::string& artist,
                const std::string& code) {
    return cells({{1, 8, media}, {12, 35, title}, {49, 30, artist}}) + "\n\r" +
           cells({{3, 8, code}}) + "\n\r";
  };
  const std::string medBody = med("BETA", "Zoo Story", "Aardvark Pictures", "VC1") + codLine("c1") +
                              codLine("") + codLine("") + codLine("c4") + rule() +
                              med("VHS", "Silent Film", "Director Guild", "VC2") + vc2c + rule();
  EXPECT_EQ(cat.print(Report::V_RPT_MED), kProbe +
                                              videoHeader(26, "Video Library report by Media") +
                                              medBody + kClosing + footer(13, "  1"));
}

// The selection reports' detail: lead person and item title, then the title, two labelled
// people, a blank line and comment line 1 at column 16.
std::string selDetail(const std::string& lead, const std::string& itemTitle,
                      const std::string& title, int labelWidth, const std::string& label1,
                      const std::string& p1, const std::string& label2, const std::string& p2,
                      int valueCol, const std::string& c1) {
  // The rows add up to 6 lines, the blank one included, and the comment row is printed even when
  // c1 is empty. People's names start right after their label, so valueCol has to be 2 +
  // labelWidth: 10 for labels of 8 characters, 11 for labels of 9.
  return cells({{1, 40, lead}, {42, 35, itemTitle}}) + "\n\r" + cells({{2, 60, title}}) + "\n\r" +
         cells({{2, labelWidth, label1}, {valueCol, 40, p1}}) + "\n\r" +
         cells({{2, labelWidth, label2}, {valueCol, 40, p2}}) + "\n\n\r" + cells({{16, 50, c1}}) +
         "\r\n\r";
}
// Selection comments are 50 columns wide, not 60 as for items, so their memos have to be built
// with a width of 50.
std::string selLine(const std::string& c) {
  return cells({{16, 50, c}}) + "\r\n\r";
}

// The three selections cover the gaps a report can meet. "Orphan Reel" refers to an item code that
// has no video record and names no actor; "No Director" has neither director nor actress. A
// selection is left out of the report whose lead person it lacks, so each of the three reports
// prints two of them.
struct SelectionCatalogue : Catalogue {
  SelectionCatalogue() {
    video("TAPE1", "Studio", "Sunday Matinee", "VHS", "");
    selection("TAPE1", 1, "The Long Road", "Ann Direct", "Bob Actor", "Cay Actress",
              memo({"s1", "s2", "s3", "s4", "s5", "s6"}, 50));
    selection("GONE", 1, "Orphan Reel", "Ann Direct", "", "Dee Actress", memo({"lost"}, 50));
    selection("TAPE1", 2, "No Director", "", "Eve Actor", "", "");
  }
};

TEST(VideoReports, ByDirectorWithSixCommentLinesAndAMissingItem) {
  SelectionCatalogue cat;
  const std::string first =
      selDetail("Ann Direct", "Sunday Matinee", "The Long Road", 8, "Actor  :", "Bob Actor",
                "Actress:", "Cay Actress", 10, "s1") +
      selLine("s2") + selLine("s3") + selLine("s4") + selLine("s5") + selLine("s6") + rule();
  EXPECT_EQ(lines(first), 13);
  // The missing item leaves its title column blank; "Sunday Matinee" from the selection before
  // must not carry over. Both selections have the same director, and they come in the order they
  // were added, not by title or item code. This one takes 6 + 2 = 8 lines, so the footer says 21.
  const std::string second = selDetail("Ann Direct", "", "Orphan Reel", 8, "Actor  :", "",
                                       "Actress:", "Dee Actress", 10, "lost") +
                             rule();
  EXPECT_EQ(cat.print(Report::V_RPT_DIR), kProbe +
                                              videoHeader(24, "Video Library report by Director") +
                                              first + second + kClosing + footer(21, "  1"));
}

TEST(VideoReports, ByActorIncludesTheSelectionWithoutDirector) {
  SelectionCatalogue cat;
  const std::string body =
      selDetail("Bob Actor", "Sunday Matinee", "The Long Road", 9, "Director:", "Ann Direct",
                "Actress :", "Cay Actress", 11, "s1") +
      selLine("s2") + selLine("s3") + selLine("s4") + selLine("s5") + selLine("s6") + rule() +
      selDetail("Eve Actor", "Sunday Matinee", "No Director", 9, "Director:", "", "Actress :", "",
                11, "") +
      rule();
  EXPECT_EQ(cat.print(Report::V_RPT_ACT), kProbe +
                                              videoHeader(26, "Video Library report by Actor") +
                                              body + kClosing + footer(21, "  1"));
}

TEST(VideoReports, ByActress) {
  SelectionCatalogue cat;
  // Director moves to the second label here, and "No Director" is absent because it names no
  // actress.
  const std::string body =
      selDetail("Cay Actress", "Sunday Matinee", "The Long Road", 9, "Actor   :", "Bob Actor",
                "Director:", "Ann Direct", 11, "s1") +
      selLine("s2") + selLine("s3") + selLine("s4") + selLine("s5") + selLine("s6") + rule() +
      selDetail("Dee Actress", "", "Orphan Reel", 9, "Actor   :", "", "Director:", "Ann Direct", 11,
                "lost") +
      rule();
  const std::string out = cat.print(Report::V_RPT_ATRS);
  // The header is written out in full instead of through videoHeader, which checks the helper's
  // layout against literal text: 36 blanks centre the 8 columns of the first row, and the owner's
  // name fills 45 columns.
  EXPECT_EQ(out, kProbe + blanks(36) + "MELVORA " + "\n\r" + blanks(25) +
                     "Video Library report by Actress" + "\n\n\r" + blanks(8) +
                     "Personal Library of " + cells({{1, 45, "Pat Collector"}}) + "\r\n\n\r" +
                     body + kClosing + footer(21, "  1"));
  // The looked-up file keeps the last item looked up (blanks: the missing one).
  EXPECT_EQ(cat.ctx.VID.TITLE.get(), blanks(35));
}

}  // namespace
}  // namespace melvora::reports::testing
