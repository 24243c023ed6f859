// The real printers: a file, /dev/full, a path that cannot be opened, a spooler command.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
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

// PRINTER.PRN is a file beside the catalogue: a link or FIFO planted under its name is
// off-line, and nothing goes through it. A device named in MELVORA_PRINTER is used as ever.
TEST(Printers, DefaultPrinterPrnThatIsALinkOrFifoIsOffLineAndGetsNothing) {
  Library cat;
  PrinterSetting s("");
  const fs::path here = fs::current_path(), outside = cat.dir.path / "notes.txt";
  fs::current_path(cat.dir.path);
  { std::ofstream(outside) << "my notes\n"; }
  fs::create_symlink(outside, "PRINTER.PRN");
  {
    auto p = systemPrinter();
    EXPECT_EQ(p->write("report\n").fault, Printer::Fault::OffLine);
    p->close();
  }
  EXPECT_EQ(slurp(outside), "my notes\n");
  fs::remove("PRINTER.PRN");
  ASSERT_EQ(::mkfifo("PRINTER.PRN", 0600), 0);
  const int reader = ::open("PRINTER.PRN", O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  {
    auto p = systemPrinter();
    EXPECT_EQ(p->write("report\n").fault, Printer::Fault::OffLine);
    p->close();
  }
  char c;
  EXPECT_LE(::read(reader, &c, 1), 0);  // nothing came through
  ::close(reader);
  fs::current_path(here);
  PrinterSetting dev("/dev/null");
  EXPECT_TRUE(systemPrinter()->write("report\n").ok());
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

// An empty report is four writes: the probe, the header, the closing line and the footer.
// Each refused one is left out, and a printer that is back gets the rest, the footer and its
// form feed included.
TEST(Printers, UnopenablePathLeavesOutEachRefusedWriteAndGetsTheRestOnceItOpens) {
  struct Case {
    const char* name;
    screen::Key answer;
    int appearsAt;  // the prompt at which the folder appears (0: never)
    std::size_t prompts;
    std::string printed;
  };
  for (const Case& c :
       {Case{"fail throughout", 'F', 0, 4, ""}, Case{"ignore throughout", 'I', 0, 4, ""},
        Case{"back after the header failed", 'F', 2, 2, kClosing + footer(0, "  1")}}) {
    SCOPED_TRACE(c.name);
    Catalogue cat;
    const fs::path dir = cat.dir.path / "not-yet";
    PrinterSetting s((dir / "job.prn").string());
    cat.desk.onPrompt = [&] {
      if (cat.desk.prompts.size() == static_cast<std::size_t>(c.appearsAt))
        fs::create_directories(dir);
    };
    cat.desk.answer(std::vector<screen::Key>(4, c.answer));
    A_RPT_COD(cat.ctx);
    EXPECT_EQ(cat.desk.prompts.size(), c.prompts);
    EXPECT_EQ(slurp(dir / "job.prn"), c.printed);
  }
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

// ---- printers that stop taking bytes, go away or do not end ----

using namespace std::chrono_literals;
// Long enough that a wait which only its time limit ends would outlast the test's timeout.
constexpr std::chrono::milliseconds kForever = 24h;

// What the reader of a pipe has been given so far.
std::string drain(int fd) {
  std::string got;
  char buf[65536];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) got.append(buf, static_cast<std::size_t>(n));
  return got;
}

// A named pipe as the printer, with a reader that takes what it is given only when asked.
struct Fifo {
  fs::path path;
  int reader = -1;
  explicit Fifo(const fs::path& p, int capacity = 0) : path(p) {
    EXPECT_EQ(mkfifo(path.c_str(), 0600), 0);
    openReader();
    if (capacity) {
      EXPECT_GE(fcntl(reader, F_SETPIPE_SZ, capacity), capacity);
    }
  }
  ~Fifo() { closeReader(); }
  void openReader() { reader = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC); }
  // Prints the report by code on the FIFO; what the reader is given is added to `got`.
  void print(Catalogue& cat, std::string& got, std::chrono::milliseconds stall) {
    auto p = filePrinter(path.string());
    p->setStall(stall);
    printReport(cat.ctx, Report::A_RPT_COD, *p);
    p.reset();  // the end of the job closes the pipe
    got += drain(reader);
  }
  void closeReader() {
    if (reader >= 0) ::close(reader);
    reader = -1;
  }
};

// The process id a spooler command wrote to `file`, once it is there; -1 if it never came.
pid_t pidIn(const fs::path& file) {
  for (int i = 0; i < 2000; ++i) {
    const std::string s = slurp(file);
    if (!s.empty() && s.back() == '\n') return static_cast<pid_t>(std::stol(s));
    usleep(10000);
  }
  return -1;
}

bool processGone(pid_t pid) {
  return kill(pid, 0) != 0 && errno == ESRCH;
}

bool allShow(const std::vector<screen::Grid>& prompts, const std::string& text) {
  for (const screen::Grid& g : prompts) {
    std::string all;
    for (const auto& r : g)
      for (const auto& c : r) all += static_cast<char>(c.ch);
    if (all.find(text) == std::string::npos) return false;
  }
  return true;
}

// Tells when the printer it stands before is in a write, that is waiting for it.
class Watched : public Printer {
 public:
  explicit Watched(std::unique_ptr<Printer> p) : real_(std::move(p)) {}
  bool writing = false;
  const std::string& name() const override { return real_->name(); }
  Result open() override { return real_->open(); }
  Result write(std::string_view b) override {
    real_->setIdle(idle_);
    writing = true;
    Result r = real_->write(b);
    writing = false;
    return r;
  }
  Result close() override { return real_->close(); }
  void reset() { real_.reset(); }  // the printer's end, as when the program unwinds

 private:
  std::unique_ptr<Printer> real_;
};

// Items with every comment line used, 1,350 bytes each in the report.
void fullItems(Catalogue& cat, int n) {
  std::string full;
  for (int i = 1; i <= 15; ++i) full += cells({{1, 60, "comment line " + std::to_string(i)}});
  for (int i = 0; i < n; ++i) cat.audio("F" + std::to_string(i), "Artist", "Title", "CD", full);
}

TEST(StalledPrinters, FifoWhoseReaderLeavesIsOffLineAndRetryFindsTheNextReader) {
  Library cat;
  const std::string expected = cat.expected(Report::A_RPT_COD);
  Fifo fifo(cat.dir.path / "lp");
  std::string got;
  // After the first detail the reader goes away with what it had; the user starts another.
  cat.desk.onCheck = [&] {
    if (fifo.reader < 0 || !got.empty()) return;
    got = drain(fifo.reader);
    fifo.closeReader();
  };
  cat.desk.onPrompt = [&] { fifo.openReader(); };
  cat.desk.answer({'R'});
  fifo.print(cat, got, Printer::kStall);
  EXPECT_EQ(got, expected);
  ASSERT_EQ(cat.desk.prompts.size(), 1u);
  EXPECT_TRUE(allShow(cat.desk.prompts, "Printer off-line"));
}

TEST(StalledPrinters, FifoThatStopsTakingBytesIsOffLineAndRetryWaitsAgain) {
  Library cat;
  for (int i = 0; i < 30; ++i) cat.audio("B" + std::to_string(i), "Artist", "Title", "CD", "");
  const std::string expected = cat.expected(Report::A_RPT_COD);
  ASSERT_GT(expected.size(), 8192u);
  Fifo fifo(cat.dir.path / "lp", 4096);
  std::string got;
  cat.desk.onPrompt = [&] { got += drain(fifo.reader); };  // the printer takes the page in
  cat.desk.answer(std::vector<screen::Key>(40, 'R'));
  fifo.print(cat, got, 50ms);
  EXPECT_EQ(got, expected);
  EXPECT_GE(cat.desk.prompts.size(), 2u);
  EXPECT_TRUE(allShow(cat.desk.prompts, "Printer off-line"));
}

// The printer takes nothing at all, and no time limit would end the wait: Ctrl-Esc brings the
// prompt up at once, and once the printer is back the report ends at its next keyboard check.
TEST(StalledPrinters, CtrlEscWhileThePrinterTakesNothingPromptsAtOnceAndEndsTheReport) {
  Library cat;
  cat.desk.typeAfter(0, screen::K_CTRL_ESC);
  const std::string expected = cat.expected(Report::A_RPT_COD);  // ended after the detail
  Fifo fifo(cat.dir.path / "lp", 4096);
  {
    const int w = ::open(fifo.path.c_str(), O_WRONLY | O_NONBLOCK);
    ASSERT_GE(w, 0);
    while (::write(w, std::string(512, 'x').data(), 512) > 0) {
    }
    ::close(w);
  }
  const int checks = cat.desk.checks;
  cat.desk.typeAfter(checks, 'f');  // not an answer to the prompt
  cat.desk.typeAfter(checks, screen::K_CTRL_ESC);
  std::string got;
  cat.desk.onPrompt = [&] { got += drain(fifo.reader); };
  cat.desk.answer({'R'});
  fifo.print(cat, got, kForever);
  EXPECT_EQ(got.substr(got.find_first_not_of('x')), expected);
  EXPECT_EQ(cat.desk.prompts.size(), 1u);
  EXPECT_EQ(cat.desk.beeps, 0);
}

// A spooler that stops reading part way: off-line after the time without progress. Abort,
// or the program's end while it waits, ends the program and the command, whose job would be
// cut off.
TEST(StalledPrinters, SpoolerThatStopsReadingIsOffLineAndEndsWithTheProgram) {
  for (bool hangup : {false, true}) {
    SCOPED_TRACE(hangup ? "the terminal hangs up while it waits" : "abort at the prompt");
    Catalogue cat;
    fullItems(cat, 80);  // more than a pipe holds
    const fs::path pid = cat.dir.path / "pid";
    auto spooler = commandPrinter("echo $$ > '" + pid.string() + "'; exec sleep 60");
    spooler->setStall(hangup ? kForever : 50ms);
    Watched p(std::move(spooler));
    if (hangup) {  // while a write waits for the spooler
      cat.desk.onCheck = [&] {
        if (p.writing && cat.desk.typedLeft() == 0)
          cat.desk.typeAfter(cat.desk.checks, screen::K_HANGUP);
      };
    } else {
      cat.desk.onPrompt = [&] { pidIn(pid); };
      cat.desk.answer({'A'});
    }
    EXPECT_THROW(printReport(cat.ctx, Report::A_RPT_COD, p), screen::ProgramExit);
    p.reset();
    const pid_t spoolerPid = pidIn(pid);
    ASSERT_GT(spoolerPid, 0);
    EXPECT_TRUE(processGone(spoolerPid));
    EXPECT_EQ(cat.desk.prompts.size(), hangup ? 0u : 1u);
  }
}

// A spooler that has taken the whole job is busy, not off-line, however long it takes: no
// prompt, the report returns after the finish time (or at once on Ctrl-Esc) and the spooler
// is left to finish. One that fails within that time is a refused job.
TEST(StalledPrinters, SpoolerWithTheWholeJobIsLeftToFinishAndPromptsOnlyWhenItFails) {
  struct Case {
    const char* name;
    const char* tail;  // what the spooler does once it has the job
    std::chrono::milliseconds finish;
    bool ctrlEsc;
    bool prompts, finishing;
  };
  const Case cases[] = {
      {"does not end", "exec sleep 60", 50ms, false, false, true},
      {"does not end, Ctrl-Esc", "exec sleep 60", kForever, true, false, true},
      {"ends well", "exit 0", kForever, false, false, false},
      {"fails", "exit 3", kForever, false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Library cat;
    const std::string expected = cat.expected(Report::A_RPT_COD);
    const fs::path out = cat.dir.path / "spool.prn";
    const fs::path pid = cat.dir.path / "pid";
    auto p =
        commandPrinter("cat > '" + out.string() + "'; echo $$ > '" + pid.string() + "'; " + c.tail);
    // A stall limit shorter than the finish time: the spooler's wait is no stall.
    p->setStall(20ms);
    p->setFinish(c.finish);
    if (c.ctrlEsc) {
      cat.desk.onCheck = [&] {
        if (cat.desk.typedLeft() == 0 && !slurp(pid).empty())
          cat.desk.typeAfter(cat.desk.checks, screen::K_CTRL_ESC);
      };
    }
    cat.desk.answer({'F'});
    printReport(cat.ctx, Report::A_RPT_COD, *p);
    EXPECT_EQ(p->finishing(), c.finishing);
    p.reset();
    EXPECT_EQ(cat.desk.prompts.size(), c.prompts ? 1u : 0u);
    if (c.prompts) {
      EXPECT_TRUE(allShow(cat.desk.prompts, "Printer off-line"));
    }
    EXPECT_EQ(slurp(out), expected);
    const pid_t spooler = pidIn(pid);
    ASSERT_GT(spooler, 0);
    if (c.finishing) {
      EXPECT_FALSE(processGone(spooler));
      // In a group of its own, so that a signal to the program's group does not reach it.
      EXPECT_EQ(getpgid(spooler), spooler);
      kill(spooler, SIGKILL);
      waitpid(spooler, nullptr, 0);
    }
  }
}

TEST(StalledPrinters, HangupWhileASpoolerWithTheWholeJobRunsEndsTheProgramNotTheSpooler) {
  Library cat;
  const fs::path pid = cat.dir.path / "pid";
  auto p = commandPrinter("cat > /dev/null; echo $$ > '" + pid.string() + "'; exec sleep 60");
  p->setStall(kForever);
  p->setFinish(kForever);
  cat.desk.onCheck = [&] {
    if (cat.desk.typedLeft() == 0 && !slurp(pid).empty())
      cat.desk.typeAfter(cat.desk.checks, screen::K_HANGUP);
  };
  EXPECT_THROW(printReport(cat.ctx, Report::A_RPT_COD, *p), screen::ProgramExit);
  p.reset();
  const pid_t spooler = pidIn(pid);
  ASSERT_GT(spooler, 0);
  EXPECT_FALSE(processGone(spooler));
  kill(spooler, SIGKILL);
  waitpid(spooler, nullptr, 0);
}

}  // namespace
}  // namespace melvora::reports::testing
