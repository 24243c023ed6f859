// Stations under load and stations killed mid-write, on the catalogue's real files.
//
// Each worker is a forked process with a store of its own on one shared directory. Workers
// report every update the store acknowledged through a pipe, so the parent knows what must
// survive. MELVORA_LONG=1 makes the runs longer (scripts/fuzz --long).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "companions/companions.h"
#include "data/data.h"
#include "screen/screen.h"
#include "shell/shell.h"
#include "store/maintenance.h"
#include "store/store.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using namespace melvora;

namespace {

bool longRun() {
  return std::getenv("MELVORA_LONG") != nullptr;
}

using melvora::testing::TempDir;

struct Station {
  store::Store store;
  store::File& audio;
  explicit Station(const fs::path& dir)
      : store(dir.string()), audio(store.declare(data::audioDecl())) {
    store.setDurable(true);
    audio.SHARE();
  }
  int code() const { return store.ERRORCODE(); }
};

void createCatalogue(const fs::path& dir) {
  store::Store s(dir.string());
  auto& a = s.declare(data::audioDecl());
  a.CREATE();
  ASSERT_EQ(s.ERRORCODE(), 0) << s.ERROR();
  a.CLOSE();
}

// One line per acknowledged update: "A code artist", "P code artist", "D code".
void report(int fd, const std::string& line) {
  std::string l = line + "\n";
  ssize_t n = ::write(fd, l.data(), l.size());
  (void)n;
}

std::string pad(std::string s, std::size_t n) {
  s.resize(n, ' ');
  return s;
}

// A worker's life: random adds, changes, deletes, holds and walks for `seconds`.
// Worker w owns the codes "wwwNNNNN"; it changes and deletes only those, so the parent can
// tell the final state of each. All workers also race for the codes "SHR-NN" and walk,
// hold and try to change every record.
[[noreturn]] void worker(const fs::path& dir, int w, double seconds, int fd) {
  std::mt19937 rng(1000 + w);
  Station st(dir);
  auto& f = st.audio;
  const auto& d = f.decl();
  const int CODE = 0, ARTIST = 1, TITLE = 2;
  store::KeyRef codeKey = f.key(d.keys[0].name);
  store::KeyRef artistKey = f.key(d.keys[1].name);
  if (st.code() != 0) {
    report(fd, "E share " + st.store.ERROR());
    _exit(3);
  }
  std::vector<std::string> mine;
  int next = 0;
  long ops = 0, conflicts = 0, walks = 0;
  auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < until) {
    int op = static_cast<int>(rng() % 100);
    ++ops;
    if (op < 35 || mine.empty()) {  // add one of mine
      char buf[16];
      std::snprintf(buf, sizeof buf, "%03d%05d", w, next++);
      report(fd, "I " + std::string(buf));
      f.CLEAR();
      f.setText(CODE, buf);
      std::string artist = "Artist " + std::to_string(rng() % 50);
      f.setText(ARTIST, artist);
      f.setText(TITLE, "Title");
      f.setMemo("memo of " + std::string(buf));
      f.GET(std::int64_t{0});
      f.ADD();
      if (st.code() == 0) {
        mine.push_back(buf);
        report(fd, "A " + std::string(buf) + " " + artist);
      } else {
        report(fd, "E add " + std::to_string(st.code()) + " " + st.store.ERROR());
      }
    } else if (op < 55) {  // change one of mine
      std::string c = mine[rng() % mine.size()];
      f.CLEAR();
      f.setText(CODE, c);
      f.GET(codeKey);
      if (st.code() != 0) {
        report(fd, "E get " + c + " " + std::to_string(st.code()));
        continue;
      }
      std::string artist = "Changed " + std::to_string(rng() % 1000);
      f.setText(ARTIST, artist);
      report(fd, "I " + c);
      f.PUT();
      if (st.code() == 0)
        report(fd, "P " + c + " " + artist);
      else if (st.code() == store::E_NOT_AVAILABLE)
        ++conflicts;  // held elsewhere
      else
        report(fd, "E put " + std::to_string(st.code()) + " " + st.store.ERROR());
    } else if (op < 65) {  // delete one of mine
      std::size_t i = rng() % mine.size();
      std::string c = mine[i];
      f.CLEAR();
      f.setText(CODE, c);
      f.GET(codeKey);
      if (st.code() != 0) continue;
      report(fd, "I " + c);
      f.DELETE();
      if (st.code() == 0) {
        report(fd, "D " + c);
        mine.erase(mine.begin() + static_cast<long>(i));
      } else if (st.code() == store::E_NOT_AVAILABLE) {
        ++conflicts;
      } else {
        report(fd, "E delete " + std::to_string(st.code()) + " " + st.store.ERROR());
      }
    } else if (op < 72) {  // race for a shared code; the unique key lets one win
      char buf[16];
      std::snprintf(buf, sizeof buf, "SHR-%02d", static_cast<int>(rng() % 40));
      f.CLEAR();
      f.setText(CODE, buf);
      f.GET(std::int64_t{0});
      f.ADD();
      if (st.code() == store::E_DUPLICATE_KEY) ++conflicts;
    } else if (op < 80) {  // hold any record for a moment, then let it go
      std::int64_t n = f.RECORDS();
      if (n <= 0) continue;
      f.HOLD(0.1);
      f.GET(static_cast<std::int64_t>(1 + rng() % static_cast<unsigned>(n + 2)));
      if (st.code() == store::E_ALREADY_HELD) ++conflicts;
      std::this_thread::sleep_for(std::chrono::microseconds(rng() % 2000));
      f.RELEASE();
    } else {  // walk a key a little way; its order must hold
      ++walks;
      store::KeyRef k = (op % 2) ? codeKey : artistKey;
      int field = (op % 2) ? CODE : ARTIST;
      f.CLEAR();
      f.SET(k);
      std::string prev;
      for (int i = 0; i < 50; ++i) {
        f.NEXT();
        if (st.code() != 0) break;
        std::string v = f.text(field);
        if (field == ARTIST)
          for (auto& ch : v) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        if (v < prev) report(fd, "E order " + prev + " > " + v);
        prev = v;
      }
    }
  }
  report(fd, "S " + std::to_string(ops) + " " + std::to_string(conflicts) + " " +
                 std::to_string(walks));
  _exit(0);
}

struct Expected {
  std::map<std::string, std::string> live;  // code -> artist of the last acknowledged update
  std::set<std::string> deleted;
  std::set<std::string> uncertain;  // an update was in flight when its writer died
  std::vector<std::string> errors;
  std::string pending;
  long ops = 0, conflicts = 0;

  // The writer died: the update it had begun may or may not have happened.
  void writerDied() {
    if (pending.empty()) return;
    live.erase(pending);
    deleted.erase(pending);
    uncertain.insert(pending);
    pending.clear();
  }
};

void applyLine(Expected& e, const std::string& line) {
  std::istringstream in(line);
  std::string op, code;
  in >> op;
  if (op == "S") {
    long o, c;
    in >> o >> c;
    e.ops += o;
    e.conflicts += c;
    return;
  }
  if (op == "E") {
    e.errors.push_back(line);
    return;
  }
  in >> code;
  if (op == "I") {
    e.pending = code;
    return;
  }
  e.pending.clear();
  std::string artist;
  std::getline(in, artist);
  if (!artist.empty() && artist[0] == ' ') artist.erase(0, 1);
  if (op == "A" || op == "P") {
    e.live[code] = artist;
    e.deleted.erase(code);
  } else if (op == "D") {
    e.live.erase(code);
    e.deleted.insert(code);
  }
}

// Everything acknowledged is on disk, the keys verify, and the unique key holds.
void checkCatalogue(const fs::path& dir, const Expected& e, bool exact) {
  Station st(dir);
  ASSERT_EQ(st.code(), 0) << st.store.ERROR();
  auto& f = st.audio;
  auto rep = store::verify(f);
  EXPECT_TRUE(rep.ok) << (rep.problems.empty() ? "" : rep.problems.front());
  store::KeyRef codeKey = f.key(f.decl().keys[0].name);
  for (const auto& [code, artist] : e.live) {
    f.CLEAR();
    f.setText(0, code);
    f.GET(codeKey);
    ASSERT_EQ(st.code(), 0) << "lost " << code;
    if (exact) {
      EXPECT_EQ(f.text(1), pad(artist, 30)) << code;
    }
    EXPECT_EQ(f.memo().substr(0, 8 + code.size()), "memo of " + code);
  }
  if (exact)
    for (const auto& code : e.deleted) {
      f.CLEAR();
      f.setText(0, code);
      f.GET(codeKey);
      EXPECT_EQ(st.code(), store::E_NOT_FOUND) << "deleted " << code << " came back";
    }
  // Walk the code key: strictly ascending, so no code is there twice.
  f.CLEAR();
  f.SET(codeKey);
  std::string prev;
  std::int64_t n = 0;
  for (;;) {
    f.NEXT();
    if (st.code() != 0) break;
    std::string c = f.text(0);
    EXPECT_LT(prev, c);
    prev = c;
    ++n;
  }
  EXPECT_EQ(n, f.RECORDS());
}

std::string readAll(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t r = ::read(fd, buf, sizeof buf);
    if (r > 0) {
      out.append(buf, static_cast<std::size_t>(r));
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    break;
  }
  return out;
}

}  // namespace

TEST(Stations, EightStationsUnderLoadLoseNothing) {
  TempDir dir;
  createCatalogue(dir.path);
  const int N = 8;
  const double seconds = longRun() ? 60 : 4;
  int pipes[N][2];
  std::vector<pid_t> pids;
  for (int w = 0; w < N; ++w) {
    ASSERT_EQ(pipe(pipes[w]), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(pipes[w][0]);
      worker(dir.path, w, seconds, pipes[w][1]);
    }
    close(pipes[w][1]);
    pids.push_back(pid);
  }
  Expected e;
  for (int w = 0; w < N; ++w) {
    std::istringstream lines(readAll(pipes[w][0]));
    close(pipes[w][0]);
    for (std::string l; std::getline(lines, l);) applyLine(e, l);
  }
  // No station may hang: all have reported their end by now (the pipes closed), or died.
  for (pid_t pid : pids) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "station status " << status;
  }
  for (const auto& err : e.errors) ADD_FAILURE() << err;
  checkCatalogue(dir.path, e, true);
  std::printf(
      "[ soak     ] %d stations, %.0f s: %ld operations (%.0f/s), %ld conflicts, "
      "%zu records live\n",
      N, seconds, e.ops, e.ops / seconds, e.conflicts, e.live.size());
}

TEST(Stations, KilledWritersLeaveConsistentFilesAndLoseNoAcknowledgedUpdate) {
  TempDir dir;
  createCatalogue(dir.path);
  std::mt19937 rng(7);
  const int rounds = longRun() ? 200 : 25;
  Expected e;
  for (int round = 0; round < rounds; ++round) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(p[0]);
      worker(dir.path, 100 + round, 30, p[1]);
    }
    close(p[1]);
    // Let it write for a random while, then kill it wherever it is.
    std::this_thread::sleep_for(std::chrono::microseconds(2000 + rng() % 40000));
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    std::istringstream lines(readAll(p[0]));
    close(p[0]);
    // A line cut by the kill carries no newline: it was not acknowledged.
    std::string all = lines.str();
    std::size_t end = all.rfind('\n');
    std::istringstream whole(end == std::string::npos ? "" : all.substr(0, end + 1));
    for (std::string l; std::getline(whole, l);) applyLine(e, l);
    e.writerDied();
    for (const auto& err : e.errors) ADD_FAILURE() << "round " << round << ": " << err;
    e.errors.clear();
    // The update in flight when the writer died may or may not be there: compare only what
    // was acknowledged, and not the value of a record whose later change was in flight.
    checkCatalogue(dir.path, e, false);
    if (HasFailure()) break;
  }
  std::printf(
      "[ crashes  ] %d writers killed mid-work; %zu acknowledged records all found, "
      "%zu updates in flight at the kill\n",
      rounds, e.live.size(), e.uncertain.size());
}

// Stations started at the same moment on an empty directory: each finds the files missing,
// creates them or finds them created, and all end up sharing them.
TEST(Stations, StartedTogetherOnAnEmptyDirectoryAllShareTheFiles) {
  for (int round = 0; round < (longRun() ? 50 : 10); ++round) {
    TempDir dir;
    const int N = 6;
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    std::vector<pid_t> pids;
    for (int w = 0; w < N; ++w) {
      pid_t pid = fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        close(go[1]);
        char c;
        if (::read(go[0], &c, 1) < 0) _exit(4);  // all start when the pipe closes
        store::Store s(dir.path.string());
        auto& f = s.declare(data::audSelDecl());
        f.SHARE();
        if (s.ERRORCODE() == store::E_FILE_NOT_FOUND) {
          f.CREATE();
          f.CLOSE();
          f.SHARE();
        }
        _exit(s.ERRORCODE() == 0 ? 0 : 10 + s.ERRORCODE() % 100);
      }
      pids.push_back(pid);
    }
    close(go[0]);
    close(go[1]);
    for (pid_t pid : pids) {
      int status = 0;
      ASSERT_EQ(waitpid(pid, &status, 0), pid);
      ASSERT_TRUE(WIFEXITED(status));
      EXPECT_EQ(WEXITSTATUS(status), 0)
          << "round " << round << ": error code " << WEXITSTATUS(status) - 10;
    }
  }
}

// The same on every file of the catalogue, with what the stations run: the program's opening
// (which creates the six files), imports (which create the table they fill) and check, all
// started at once on an empty directory. Every one succeeds and the files verify, holding
// every imported row.
TEST(Stations, ProgramImportsAndCheckStartedTogetherOnAnEmptyDirectory) {
  constexpr int kRows = 150;
  TempDir rows;
  for (const char* t : {"audio0", "audio1", "audio2", "video"}) {
    std::ofstream out(rows.path / (std::string(t) + ".csv"));
    out << (t[0] == 'a' ? "AUDIO_CODE" : "VIDEO_CODE") << ",ARTIST,TITLE,COMMENT\n";
    for (int i = 0; i < kRows; ++i)  // codes A0-0 ... V-149
      out << char(t[0] - 32) << (t[5] ? std::string(1, t[5]) : "") << "-" << i << ",Artist "
          << i % 9 << ",T,c " << i << "\n";
  }
  enum Role { kProgram, kImport, kCheck };
  struct Who {
    Role role;
    std::vector<std::string> args;
  };
  const std::vector<Who> stations = {
      {kProgram, {}},
      {kProgram, {}},
      {kImport, {"import", "audio", (rows.path / "audio0.csv").string()}},
      {kImport, {"import", "audio", (rows.path / "audio1.csv").string()}},
      {kImport, {"import", "audio", (rows.path / "audio2.csv").string()}},
      {kImport, {"import", "video", (rows.path / "video.csv").string()}},
      {kCheck, {"check"}},
  };
  for (int round = 0; round < (longRun() ? 20 : 4); ++round) {
    TempDir dir;
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    std::vector<pid_t> pids;
    for (std::size_t w = 0; w < stations.size(); ++w) {
      const std::string said = (rows.path / ("said" + std::to_string(w))).string();
      pid_t pid = fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        close(go[1]);
        const int out = ::open(said.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(out, 1);
        dup2(out, 2);
        char c;
        if (::read(go[0], &c, 1) < 0) _exit(4);  // all start when the pipe closes
        if (chdir(dir.path.c_str()) != 0) _exit(5);
        const Who& who = stations[w];
        if (who.role == kProgram) {
          screen::Headless term;  // no keys: a program-stop box ends the run
          screen::Console con(term);
          data::Context ctx(".", con);
          try {
            shell::G_OPENFILES(ctx);
          } catch (const screen::Headless::ScriptExhausted&) {
            std::printf("stopped in a box:\n%s\n", term.dump().c_str());
            std::fflush(stdout);
            _exit(6);
          }
          for (store::File* f :
               {&ctx.AUDIO, &ctx.VIDEO, &ctx.MEDIA, &ctx.AUD_SEL, &ctx.VID_SEL, &ctx.USER})
            if (!f->isOpen()) _exit(7);
          _exit(0);
        }
        std::vector<std::string> args = who.args;
        args.insert(args.begin(), "melvora");
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::ostringstream shown;
        auto* was = std::cout.rdbuf(shown.rdbuf());
        int status = companions::run(static_cast<int>(args.size()), argv.data());
        std::cout.rdbuf(was);
        std::cout << shown.str() << std::flush;
        std::cerr << std::flush;
        if (who.role == kCheck && shown.str().find("DAMAGED") != std::string::npos) status = 8;
        _exit(status);
      }
      pids.push_back(pid);
    }
    close(go[0]);
    close(go[1]);
    for (std::size_t w = 0; w < pids.size(); ++w) {
      int status = 0;
      ASSERT_EQ(waitpid(pids[w], &status, 0), pids[w]);
      std::ifstream said(rows.path / ("said" + std::to_string(w)));
      std::string text{std::istreambuf_iterator<char>(said), {}};
      if (text.size() > 2000) text = text.substr(text.size() - 2000);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
          << "round " << round << ", station " << w << ": status " << status << "\n"
          << text;
    }
    store::Store st(dir.path.string());
    for (const store::FileDecl* d : {&data::audioDecl(), &data::videoDecl(), &data::mediaDecl(),
                                     &data::audSelDecl(), &data::vidSelDecl(), &data::userDecl()}) {
      store::File& f = st.declare(*d);
      f.SHARE();
      ASSERT_EQ(st.ERRORCODE(), 0) << d->diskName << ": " << st.ERROR();
      const auto rep = store::verify(f);
      EXPECT_TRUE(rep.ok) << d->diskName << ": " << (rep.problems.empty() ? "" : rep.problems[0]);
      const std::int64_t want = d->name == "AUDIO" ? 3 * kRows : d->name == "VIDEO" ? kRows : 0;
      EXPECT_EQ(rep.records, want) << d->diskName;
    }
    for (const auto& e : fs::directory_iterator(dir.path)) {
      const std::string n = e.path().filename().string();
      EXPECT_EQ(n.find(".LCK"), std::string::npos) << n;
      EXPECT_EQ(n.find(".NEW"), std::string::npos) << n;
    }
  }
}
