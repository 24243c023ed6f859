// The real printers: a file, /dev/full, a path that cannot be opened, a spooler command.
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "fixture.h"

namespace melvora::reports::testing {
namespace {

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Sets MELVORA_PRINTER for one test and puts the old value back.
struct PrinterSetting {
  std::string old;
  bool had;
  explicit PrinterSetting(const std::string& v) {
    const char* o = std::getenv("MELVORA_PRINTER");
    had = o != nullptr;
    if (had) old = o;
    if (v.empty())
      unsetenv("MELVORA_PRINTER");
    else
      setenv("MELVORA_PRINTER", v.c_str(), 1);
  }
  ~PrinterSetting() {
    if (had)
      setenv("MELVORA_PRINTER", old.c_str(), 1);
    else
      unsetenv("MELVORA_PRINTER");
  }
};

struct Library : Catalogue {
  Library() {
    media("CD", "Compact Disc");
    audio("A1", "Artist", "Title", "CD", memo({"one", "two"}));
    audio("A2", "Other", "Second", "CD", "");
  }
  std::string expected(Report r) {  // what the twin gets
    return print(r);
  }
};

TEST(Printers, FileGetsReportsAppendedInOrder) {
  Library cat;
  const fs::path out = cat.dir.path / "out.prn";
  { std::ofstream(out, std::ios::binary) << "before"; }
  PrinterSetting s(out.string());
  A_RPT_COD(cat.ctx);
  V_RPT_DIR(cat.ctx);
  EXPECT_EQ(slurp(out),
            "before" + cat.expected(Report::A_RPT_COD) + cat.expected(Report::V_RPT_DIR));
}

TEST(Printers, UnsetMeansPrinterPrnInTheCurrentDirectory) {
  Library cat;
  PrinterSetting s("");
  const fs::path here = fs::current_path();
  fs::current_path(cat.dir.path);
  A_RPT_ART(cat.ctx);
  fs::current_path(here);
  EXPECT_EQ(slurp(cat.dir.path / "PRINTER.PRN"), cat.expected(Report::A_RPT_ART));
  EXPECT_EQ(systemPrinter()->name(), "PRINTER.PRN");
}

TEST(Printers, DevFullIsOutOfPaper) {
  auto p = filePrinter("/dev/full");
  ASSERT_TRUE(p->open().ok());
  Printer::Result r = p->write("\r");
  EXPECT_EQ(r.fault, Printer::Fault::OutOfPaper);
  EXPECT_EQ(r.written, 0u);

  // Through a report: every section brings up the prompt; Fail goes on, Ignore too.
  Library cat;
  PrinterSetting s("/dev/full");
  cat.desk.answer({'F', 'I', 'F', 'F', 'I', 'F', 'F', 'F', 'F', 'F', 'F', 'F', 'F', 'F'});
  A_RPT_MED(cat.ctx);
  EXPECT_GE(cat.desk.prompts.size(), 5u);
  for (const screen::Grid& g : cat.desk.prompts) {
    std::string all;
    for (const auto& r : g)
      for (const auto& c : r) all += static_cast<char>(c.ch);
    EXPECT_NE(all.find("Error on /dev/full"), std::string::npos);
    EXPECT_NE(all.find("Printer out of paper"), std::string::npos);
  }
  cat.desk.answer({'A'});
  EXPECT_THROW(A_RPT_MED(cat.ctx), screen::ProgramExit);
}

TEST(Printers, UnopenablePathPromptsAndRetryPrintsOnceItOpens) {
  Library cat;
  const fs::path dir = cat.dir.path / "not-yet";
  const fs::path out = dir / "job.prn";
  PrinterSetting s(out.string());
  // The user fixes it (here: the folder appears) and presses R.
  cat.desk.onPrompt = [&] { fs::create_directories(dir); };
  cat.desk.answer({'R'});
  A_RPT_TIT(cat.ctx);
  EXPECT_EQ(cat.desk.prompts.size(), 1u);
  EXPECT_EQ(slurp(out), cat.expected(Report::A_RPT_TIT));
}

TEST(Printers, UnopenablePathFailedThroughoutPrintsNothing) {
  Library cat;
  PrinterSetting s((cat.dir.path / "missing" / "job.prn").string());
  cat.desk.answer({'F', 'F', 'F', 'F', 'F', 'F', 'F', 'F', 'F', 'F', 'F', 'F', 'F', 'F', 'F'});
  A_RPT_COD(cat.ctx);
  // The opening, the probe and the first header; then each of the six sections of the two
  // items and the closing line brings its page header, refused again.
  EXPECT_EQ(cat.desk.prompts.size(), 9u);
}

// A file that stops taking bytes part way (a size limit stands in for a full disk): after a
// retry, or after failing the refused section, the file holds every byte reported as sent,
// once and in order, and nothing else.
TEST(Printers, RefusedFileWriteLosesAndRepeatsNothing) {
  for (bool retry : {true, false}) {
    SCOPED_TRACE(retry ? "retry" : "fail");
    TempDir dir;
    const fs::path out = dir.path / "limited.prn";
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      signal(SIGXFSZ, SIG_IGN);
      rlimit lim;
      getrlimit(RLIMIT_FSIZE, &lim);
      const rlim_t hard = lim.rlim_max;
      lim.rlim_cur = 100000;
      setrlimit(RLIMIT_FSIZE, &lim);
      auto p = filePrinter(out.string());
      if (!p->open().ok()) _exit(2);
      std::string sent;
      int faults = 0;
      for (int i = 0; i < 300; ++i) {
        std::string sec = "section " + std::to_string(i) + " ";
        sec.resize(998, static_cast<char>('a' + i % 26));
        sec += "\r\n";
        Printer::Result r = p->write(sec);
        if (r.ok()) {
          sent += sec;
          continue;
        }
        ++faults;
        if (r.fault != Printer::Fault::OffLine) _exit(3);
        sent += sec.substr(0, r.written);
        lim.rlim_cur = hard;  // the disk has room again
        setrlimit(RLIMIT_FSIZE, &lim);
        if (retry) {
          if (!p->write(std::string_view(sec).substr(r.written)).ok()) _exit(4);
          sent += sec.substr(r.written);
        }
      }
      if (faults != 1) _exit(5);
      if (!p->close().ok()) _exit(6);
      _exit(slurp(out) == sent ? 0 : 7);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
}

TEST(Printers, NothingIsCreatedUnderDev) {
  auto p = filePrinter("/dev/melvora-no-such-printer");
  EXPECT_EQ(p->open().fault, Printer::Fault::OffLine);
  EXPECT_EQ(p->write("x").fault, Printer::Fault::OffLine);
  EXPECT_FALSE(fs::exists("/dev/melvora-no-such-printer"));
}

TEST(Printers, CommandGetsEachReportAsOneJob) {
  Library cat;
  const fs::path out = cat.dir.path / "spool.prn";
  const fs::path jobs = cat.dir.path / "jobs";
  PrinterSetting s("|cat >> '" + out.string() + "'; echo job >> '" + jobs.string() + "'");
  V_RPT_ACT(cat.ctx);
  A_RPT_COD(cat.ctx);
  EXPECT_EQ(slurp(out), cat.expected(Report::V_RPT_ACT) + cat.expected(Report::A_RPT_COD));
  EXPECT_EQ(slurp(jobs), "job\njob\n");
  EXPECT_TRUE(cat.desk.prompts.empty());
}

TEST(Printers, FailingCommandPromptsAndRetryHandsTheWholeJobAgain) {
  Library cat;
  const fs::path out = cat.dir.path / "spool.prn";
  const fs::path ready = cat.dir.path / "ready";
  PrinterSetting s("|test -e '" + ready.string() + "' && cat >> '" + out.string() + "'");
  cat.desk.onPrompt = [&] { std::ofstream(ready) << "y"; };
  cat.desk.answer({'R', 'R', 'R'});
  A_RPT_COD(cat.ctx);
  ASSERT_GE(cat.desk.prompts.size(), 1u);
  std::string all;
  for (const auto& r : cat.desk.prompts[0])
    for (const auto& c : r) all += static_cast<char>(c.ch);
  EXPECT_NE(all.find("Error on |test -e"), std::string::npos);
  EXPECT_NE(all.find("Printer off-line"), std::string::npos);
  EXPECT_EQ(slurp(out), cat.expected(Report::A_RPT_COD));
}

TEST(Printers, CommandThatExitsWithAnErrorCanBeFailed) {
  Library cat;
  PrinterSetting s("|exit 3");
  cat.desk.answer({'F', 'F', 'F', 'F', 'F', 'F', 'F', 'F', 'F', 'F', 'F', 'F', 'F', 'F'});
  V_RPT_COD(cat.ctx);
  EXPECT_GE(cat.desk.prompts.size(), 1u);
  EXPECT_EQ(systemPrinter()->name(), "|exit 3");
}

}  // namespace
}  // namespace melvora::reports::testing
