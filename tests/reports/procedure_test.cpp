// The report walk: keyboard checks, restoring the walked record, and what a refused write
// does to the page (through a printer twin).
#include <algorithm>
#include <cerrno>
#include <memory>

#include "fixture.h"
#include "store/env.h"

namespace melvora::reports::testing {
namespace {

using screen::K_CTRL_ESC;

std::string codDetail(const std::string& code, const std::string& c1) {
  return cells({{3, 8, code}, {13, 30, "Art"}, {44, 35, "Tit"}}) + "\n\r" +
         cells({{4, 8, ""}, {12, 2, "--"}, {14, 30, ""}}) + "\n\n\r" + cells({{14, 60, c1}}) +
         "\r\n\r";
}
std::string codLine(const std::string& c) {
  return cells({{14, 60, c}}) + "\r\n\r";
}

// Queued keys stay hidden until the given number of keyboard checks has passed, so that number
// selects the check that ends the report. A page cut short still gets its footer, with the lines
// printed so far, but not kClosing, which belongs to a report that ran to its end.
TEST(ReportWalk, CtrlEscEndsTheReportAtTheNextCheckWithAFooter) {
  struct Case {
    const char* name;
    int visibleAfter;  // keyboard checks before the keys show
    std::string printed;
    int bodyLines;
  };
  const std::string d1 = codDetail("A1", "one");
  const std::string lines234 = codLine("two") + codLine("three") + codLine("four");
  // Body lines add up as 4 for a detail, 1 for each further comment line and 2 for a rule, so the
  // last case is 4 + 3 + 2 + 4 = 13. Going from 4 checks to 5 moves the stop from before the rule
  // to after A2's detail: no check falls between a rule and the detail that follows it.
  for (const Case& c : {Case{"after the detail", 0, d1, 4},
                        Case{"after a comment line", 2, d1 + codLine("two") + codLine("three"), 6},
                        Case{"after the last comment line, before the rule", 4, d1 + lines234, 7},
                        Case{"after the next item's detail", 5,
                             d1 + lines234 + rule() + codDetail("A2", ""), 13}}) {
    SCOPED_TRACE(c.name);
    Catalogue cat;
    cat.audio("A1", "Art", "Tit", "", memo({"one", "two", "three", "four"}));
    cat.audio("A2", "Art", "Tit", "", "");
    cat.desk.typeAfter(c.visibleAfter, 'x');  // dropped
    cat.desk.typeAfter(c.visibleAfter, K_CTRL_ESC);
    EXPECT_EQ(cat.print(Report::A_RPT_COD),
              kProbe + audioHeader() + c.printed + footer(c.bodyLines, "  1"));
    // Ctrl-Esc ends the report without asking for confirmation.
    EXPECT_TRUE(cat.desk.prompts.empty());
  }
}

TEST(ReportWalk, OtherKeysAreDroppedAndTheReportGoesOn) {
  Catalogue cat;
  cat.audio("A1", "Art", "Tit", "", memo({"one"}));
  cat.desk.typeAfter(0, 'q');
  cat.desk.typeAfter(0, screen::K_ESC);
  cat.desk.typeAfter(0, screen::K_ENTER);
  EXPECT_EQ(cat.print(Report::A_RPT_COD),
            kProbe + audioHeader() + codDetail("A1", "one") + rule() + kClosing + footer(6, "  1"));
  // The keys must be taken off the queue, not just passed over, or they would reach whatever reads
  // the keyboard after the report.
  EXPECT_EQ(cat.desk.pending(), 0u);
}

// The report walks the same file object and record buffer its caller uses, so it has to put back
// both position and contents. Record 2 is the middle one in title order, so a walk that left the
// file at its first or last record would show.
TEST(ReportWalk, RestoresTheWalkedFilesRecordAndBuffer) {
  Catalogue cat;
  cat.audio("A1", "Art", "First", "", "");
  cat.audio("A2", "Art", "Second", "", memo({"kept"}));
  cat.audio("A3", "Art", "Third", "", "");
  store::File& F = cat.ctx.AUDIO;

  F.GET(std::int64_t{2});
  ASSERT_EQ(F.POINTER(), 2);
  const store::File::Buffer before = F.buffer();
  cat.print(Report::A_RPT_TIT);
  EXPECT_EQ(F.POINTER(), 2);
  EXPECT_EQ(F.buffer(), before);
  // The file still walks on from its record as if the report had not run.
  F.SET(cat.ctx.AUD.AUDIO_KEY);
  F.NEXT();
  // Setting by key starts at the front of the code order, so the next read gives A1, not A3.
  EXPECT_EQ(cat.ctx.AUD.AUDIO_CODE.get(), cells({{1, 8, "A1"}}));

  // No current record: the file is left without one, its buffer as it was.
  F.GET(std::int64_t{0});
  F.CLEAR();
  // This text exists in the buffer and in no stored record, so the report could not get it back by
  // reading the file again.
  cat.ctx.AUD.TITLE.set("typed, not saved");
  const store::File::Buffer typed = F.buffer();
  cat.print(Report::A_RPT_ART);
  EXPECT_EQ(F.POINTER(), 0);
  EXPECT_EQ(F.buffer(), typed);
}

TEST(ReportWalk, SelectionReportRestoresVidSel) {
  Catalogue cat;
  cat.selection("V1", 1, "One", "Dir", "Act", "Acs", "");
  cat.selection("V1", 2, "Two", "Dir", "Act", "Acs", "");
  cat.ctx.VID_SEL.GET(std::int64_t{1});
  cat.print(Report::V_RPT_DIR);
  EXPECT_EQ(cat.ctx.VID_SEL.POINTER(), 1);
  EXPECT_EQ(cat.ctx.SEL.TITLE.get(), cells({{1, 60, "One"}}));
}

// ---- refused writes ----

// Writes of a one-item report: 1 probe, 2 header, 3 detail, 4 rule, 5 closing line, 6 footer.
struct OneItem : Catalogue {
  // With a single comment line no comment write follows the detail, which keeps the rule at write
  // 4 and the footer at write 6.
  OneItem() { audio("A1", "Art", "Tit", "", memo({"one"})); }
  // When printReport throws, nothing is returned, so such a caller has to look at p.bytes itself.
  std::string run(MemPrinter& p) {
    printReport(ctx, Report::A_RPT_COD, p);
    return p.bytes;
  }
};

// Rows count from 1 on the screen and from 0 in the grid, so r must lie between 1 and ROWS.
std::string row(const screen::Grid& g, int r) {
  std::string s;
  for (const screen::Cell& c : g[static_cast<std::size_t>(r - 1)]) s += static_cast<char>(c.ch);
  return s;
}
// Rows are searched one at a time, so text that runs over into the next row is not found.
bool gridHas(const screen::Grid& g, const std::string& text) {
  for (int r = 1; r <= screen::ROWS; ++r)
    if (row(g, r).find(text) != std::string::npos) return true;
  return false;
}

TEST(RefusedWrite, PromptShowsItsTextsAndRestoresTheScreen) {
  for (auto [fault, message] : {std::pair{Printer::Fault::OffLine, "Printer off-line"},
                                std::pair{Printer::Fault::OutOfPaper, "Printer out of paper"}}) {
    SCOPED_TRACE(message);
    OneItem cat;
    cat.con.showText(1, 1, "The report menu stays on display");
    cat.con.refresh();
    const screen::Grid before = cat.desk.shown;
    MemPrinter p;
    // Write 3 is the detail. The retry goes out as write 4, which is not in the set, so one answer
    // is enough.
    p.refuse = {3};
    p.fault = fault;
    cat.desk.answer({'r'});
    cat.run(p);
    ASSERT_EQ(cat.desk.prompts.size(), 1u);
    const screen::Grid& box = cat.desk.prompts[0];
    for (const char* t : {"Error on PRN", message, "Action:", "(R)etry  - After correcting error",
                          "(A)bort  - End this program!", "(F)ail   - Return error to program",
                          "(I)gnore - Error is not important"})
      EXPECT_TRUE(gridHas(box, t)) << t;
    EXPECT_TRUE(gridHas(box, "The report menu stays on display"));
    EXPECT_EQ(cat.desk.shown, before);
  }
}

TEST(RefusedWrite, EachChoice) {
  const std::string head = kProbe + audioHeader();
  const std::string detail = codDetail("A1", "one");
  struct Case {
    const char* name;
    std::set<int> refuse;
    std::vector<screen::Key> answers;
    std::string expected;
  };
  for (const Case& c : {
           Case{"retry sends the same bytes",
                {3},
                {'R'},
                head + detail + rule() + kClosing + footer(6, "  1")},
           Case{"retry twice",
                {3, 4},
                {'r', 'R'},
                head + detail + rule() + kClosing + footer(6, "  1")},
           Case{"ignore counts them printed",
                {3},
                {'I'},
                head + rule() + kClosing + footer(6, "  1")},
           Case{"fail leaves them off the page",
                {3},
                {'F'},
                head + rule() + kClosing + footer(2, "  1")},
           Case{"a failing probe",
                {1},
                {'f'},
                audioHeader() + detail + rule() + kClosing + footer(6, "  1")},
           Case{"a failed first header is left out, its page still counted",
                {2},
                {'F'},
                kProbe + detail + rule() + kClosing + footer(6, "  1")},
           Case{"a failed last footer is left out",
                {6},
                {'F'},
                head + detail + rule() + kClosing},
       }) {
    SCOPED_TRACE(c.name);
    OneItem cat;
    MemPrinter p;
    p.refuse = c.refuse;
    cat.desk.answer(c.answers);
    EXPECT_EQ(cat.run(p), c.expected);
    // As many prompts as answers means that no refusal was asked about twice and no answer was
    // left over.
    EXPECT_EQ(cat.desk.prompts.size(), c.answers.size());
    // The printer has to be closed whichever choice was made, even when the last footer was the
    // write that failed.
    EXPECT_TRUE(p.closed);
  }
}

// Esc and Enter pick no default choice; like 'x' they beep and the prompt waits again. The desk
// records the prompt for each key it waits for, so 3 refused keys and 1 valid one give 4.
TEST(RefusedWrite, OtherKeysInThePromptAreRefused) {
  OneItem cat;
  MemPrinter p;
  p.refuse = {3};
  cat.desk.answer({'x', screen::K_ESC, screen::K_ENTER, 'i'});
  cat.run(p);
  EXPECT_EQ(cat.desk.prompts.size(), 4u);
  EXPECT_EQ(cat.desk.beeps, 3);
}

// The exception leaves printReport at once, so neither a closing line nor a footer follows the
// header.
TEST(RefusedWrite, AbortEndsTheProgram) {
  OneItem cat;
  MemPrinter p;
  p.refuse = {3};
  cat.desk.answer({'A'});
  EXPECT_THROW(cat.run(p), screen::ProgramExit);
  EXPECT_EQ(p.bytes, kProbe + audioHeader());
}

TEST(RefusedWrite, FailedPageBreakLeavesOutTheSectionThatCausedIt) {
  auto full = [](const std::string& tag) {
    std::string m;
    for (int i = 1; i <= 15; ++i) {
      std::string x = tag + " line " + std::to_string(i);
      // Comment lines are cut from the memo by position, 60 columns each, so without the padding
      // the texts would run together.
      x.resize(60, ' ');
      m += x;
    }
    return m;
  };
  auto detail = [](const std::string& c) {
    return cells({{3, 8, c}, {13, 30, "A"}, {44, 35, "T"}}) + "\n\r" +
           cells({{4, 8, ""}, {12, 2, "--"}, {14, 30, ""}}) + "\n\n\r" +
           cells({{14, 60, c + " line 1"}}) + "\r\n\r";
  };
  auto comments = [](const std::string& c, int from, int to) {
    std::string s;
    for (int i = from; i <= to; ++i) s += codLine(c + " line " + std::to_string(i));
    return s;
  };
  const std::string page1 = detail("X1") + comments("X1", 2, 15) + rule() + detail("X2") +
                            comments("X2", 2, 15) + rule() + detail("X3") + comments("X3", 2, 4);
  // X3's comment line 5 brings the break and is lost with it; the break is not tried again,
  // line 6 opens page 2 whatever became of its header.
  const std::string page2 = comments("X3", 6, 15) + rule() + kClosing + footer(12, "  2");
  // Write 39 is the footer of page 1, write 40 the header of page 2.
  for (auto [refused, expected] :
       {std::pair{39, kProbe + audioHeader() + page1 + audioHeader() + page2},
        std::pair{40, kProbe + audioHeader() + page1 + footer(47, "  1") + page2}}) {
    SCOPED_TRACE(refused);
    Catalogue cat;
    for (const char* c : {"X1", "X2", "X3"}) cat.audio(c, "A", "T", "", full(c));
    MemPrinter p;
    p.refuse = {refused};
    cat.desk.answer({'F'});
    printReport(cat.ctx, Report::A_RPT_COD, p);
    EXPECT_EQ(p.bytes, expected);
    EXPECT_EQ(cat.desk.prompts.size(), 1u);
  }
}

// A refusal is handled per write, so a section spread over two writes could be repeated or dropped
// by half. The vector counts from 0: writes[2] is write 3.
TEST(RefusedWrite, EverySectionIsOneWrite) {
  OneItem cat;
  MemPrinter p;
  cat.run(p);
  ASSERT_EQ(p.writes.size(), 6u);
  EXPECT_EQ(p.writes[2], codDetail("A1", "one"));
  EXPECT_EQ(p.writes[5], footer(6, "  1"));
}

}  // namespace
}  // namespace melvora::reports::testing

namespace melvora::reports::testing {
namespace {

// Fails every read once armed, as a disk going bad would.
class FailingReads : public store::EnvWrapper {
 public:
  FailingReads() : EnvWrapper(store::defaultEnv()) {}
  bool armed = false;
  ssize_t pread(int fd, void* b, size_t n, off_t o) override {
    if (armed) {
      errno = EIO;
      return -1;
    }
    return EnvWrapper::pread(fd, b, n, o);
  }
  // Naming Env runs its own version instead of EnvWrapper's; virtual pread calls made from there
  // on this object reach the override above.
  int readMany(int fd, std::span<store::ReadRange> r) override { return Env::readMany(fd, r); }
};

TEST(ReportWalk, AFileThatCannotBeReadIsReportedNotPrintedAsComplete) {
  for (screen::Key answer : {screen::K_ENTER, screen::K_ESC}) {
    SCOPED_TRACE(screen::keyName(answer));
    Catalogue cat;
    for (int i = 0; i < 3; ++i) cat.audio("A" + std::to_string(i), "Art", "Tit", "", "");
    // Closed here because a second context opens the same directory below, through the failing
    // environment.
    cat.ctx.AUDIO.CLOSE();
    auto env = std::make_shared<FailingReads>();
    Desk desk;
    screen::Console con(desk);
    data::Context station(cat.dir.path.string(), con, env);
    station.AUDIO.SHARE();
    ASSERT_EQ(station.store.ERRORCODE(), 0) << station.store.ERROR();
    station.USE.NAME.set("Pat Collector");
    // Armed only after SHARE, which has to succeed for the failure to fall within the report.
    env->armed = true;
    desk.answer({answer});
    MemPrinter p;
    if (answer == screen::K_ESC) {
      EXPECT_THROW(printReport(station, Report::A_RPT_COD, p), screen::ProgramExit);
    } else {
      // Enter lets the report end normally. The 8 bytes compared are the tail of the footer: 3 for
      // the page number, 3 for the line end and 2 for the form feed with its carriage return.
      printReport(station, Report::A_RPT_COD, p);
      // The page that was begun is finished.
      EXPECT_EQ(p.bytes.substr(p.bytes.size() - 8), "  1\r\n\r\f\r");
    }
    ASSERT_EQ(desk.prompts.size(), 1u);
    EXPECT_TRUE(gridHas(desk.prompts[0], "Cannot read AUDIO - Error: "));
    // Reads work again before the station is destroyed, so its clean-up does not run into the
    // error.
    env->armed = false;
  }
}

// B1 has a blank artist, title and media, and a blank value gives the record no entry in that key.
// The page is still complete: header, closing line, and a footer counting 0 lines.
TEST(ReportWalk, KeyWithoutEntriesPrintsAnEmptyPage) {
  Catalogue cat;
  cat.audio("B1", "", "", "", memo({"in no key but the code"}));
  for (Report r : {Report::A_RPT_ART, Report::A_RPT_TIT, Report::A_RPT_MED}) {
    SCOPED_TRACE(static_cast<int>(r));
    EXPECT_EQ(cat.print(r), kProbe + audioHeader() + kClosing + footer(0, "  1"));
  }
}

}  // namespace
}  // namespace melvora::reports::testing

namespace melvora::reports::testing {
namespace {

// The 2351 items of 20 lines make 47,020 lines. At 47 lines to a full page that alone is just over
// 1,000 pages, and the lines left unused at page ends add more.
TEST(ReportWalk, PageNumbersFromOneThousandShowTheirLastThreeDigits) {
  Catalogue cat;
  std::string full;
  for (int i = 1; i <= 15; ++i) full += cells({{1, 60, "line " + std::to_string(i)}});
  // 20 lines an item, and a detail does not start within its last 3 lines of a page: well
  // over 1,000 pages.
  for (int i = 0; i < 2351; ++i) cat.audio("N" + std::to_string(i), "A", "T", "", full);
  const std::string out = cat.print(Report::A_RPT_COD);
  std::vector<std::string> numbers;
  // The leading blanks are part of the mark so that it matches the footer's layout; the page
  // number is the 3 columns right after it.
  const std::string mark = blanks(70) + "PAGE ";
  for (std::size_t at = out.find(mark); at != std::string::npos; at = out.find(mark, at + 1))
    numbers.push_back(out.substr(at + mark.size(), 3));
  ASSERT_GT(numbers.size(), 1001u);
  // Entry i belongs to page i + 1, so numbers[998] is page 999 and numbers[999] is page 1000,
  // printed as 000.
  EXPECT_EQ(numbers[0], "  1");
  EXPECT_EQ(numbers[98], " 99");
  EXPECT_EQ(numbers[998], "999");
  EXPECT_EQ(numbers[999], "000");
  EXPECT_EQ(numbers[1000], "001");
  // One form feed per page, the last page included.
  EXPECT_EQ(std::count(out.begin(), out.end(), '\f'), static_cast<long>(numbers.size()));
}

}  // namespace
}  // namespace melvora::reports::testing
