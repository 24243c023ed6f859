// The companions at scale, each beside a peer measured in the same run:
//  - find over 1,000,000 audio items with two selections each, as the command started with its
//    output going to a pipe that this program reads, against grep -i over an export of the same
//    data writing to such a pipe (target: within 2x of grep, and at most 100 MB), for a common
//    word, one found in every record and a rare one;
//  - the catalogue's size on disk against an SQLite database of the same rows and indexes;
//  - export audio, against cat of the whole export;
//  - check of that catalogue, against cat of its files into such a pipe (check reads them all);
//  - backup of that catalogue, against cp of the same files (target: within 2x of cp), and
//    against cp followed by sync of the copies, since the backup syncs what it writes.
// Each time is the median of MELVORA_BENCH_RUNS runs (default 3); each memory figure the largest
// peak resident size of those runs.
#include <stdlib.h>
#ifdef MELVORA_HAVE_SQLITE
#include <sqlite3.h>
#endif
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "companions/companions.h"
#include "data/data.h"
#include "screen/screen.h"
#include "bench_catalogue.h"
#ifdef MELVORA_HAVE_SQLITE
#include "sqlite_exec.h"
using melvora::bench::sql;
#endif

namespace fs = std::filesystem;
using namespace melvora;
using Clock = std::chrono::steady_clock;
using bench::envLong;
using bench::Rows;
using bench::rows;

namespace {

#ifdef MELVORA_HAVE_SQLITE
// The same rows in one SQLite database, with an index for each key the catalogue's two files
// declare; the size peer of the catalogue.
void buildSqlite(const fs::path& path, long items) {
  fs::remove(path);
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  sql(db, "PRAGMA journal_mode=DELETE");
  sql(db, "PRAGMA cache_size=-262144");
  sql(db, "CREATE TABLE audio(code TEXT, artist TEXT, title TEXT, media TEXT, comment TEXT)");
  sql(db,
      "CREATE TABLE audio_sel(number INTEGER, item_code TEXT, media_type TEXT, title TEXT, "
      "length INTEGER, comment TEXT)");
  // The indexes are there while the rows go in, as the catalogue's keys are.
  sql(db, "CREATE UNIQUE INDEX audio_key ON audio(code)");
  sql(db, "CREATE INDEX artist_key ON audio(artist COLLATE NOCASE)");
  sql(db, "CREATE INDEX title_key ON audio(title COLLATE NOCASE)");
  sql(db, "CREATE INDEX media_key ON audio(media COLLATE NOCASE)");
  sql(db,
      "CREATE UNIQUE INDEX sel_key ON audio_sel(item_code COLLATE NOCASE, number, media_type "
      "COLLATE NOCASE)");
  sql(db, "BEGIN");
  sqlite3_stmt *a = nullptr, *s = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO audio VALUES(?1, ?2, ?3, ?4, ?5)", -1, &a, nullptr);
  sqlite3_prepare_v2(db, "INSERT INTO audio_sel VALUES(?1, ?2, '', ?3, ?4, '')", -1, &s, nullptr);
  for (long i = 0; i < items; ++i) {
    const Rows r = rows(i);
    const std::string* t[] = {&r.code, &r.artist, &r.title, &r.media, &r.comment};
    for (int c = 0; c < 5; ++c) sqlite3_bind_text(a, c + 1, t[c]->c_str(), -1, SQLITE_STATIC);
    if (sqlite3_step(a) != SQLITE_DONE) std::exit(1);
    sqlite3_reset(a);
    for (int n = 0; n < 2; ++n) {
      sqlite3_bind_int(s, 1, n + 1);
      sqlite3_bind_text(s, 2, r.code.c_str(), -1, SQLITE_STATIC);
      sqlite3_bind_text(s, 3, r.song[n].c_str(), -1, SQLITE_STATIC);
      sqlite3_bind_int64(s, 4, r.length[n]);
      if (sqlite3_step(s) != SQLITE_DONE) std::exit(1);
      sqlite3_reset(s);
    }
  }
  sqlite3_finalize(a);
  sqlite3_finalize(s);
  sql(db, "COMMIT");
  sqlite3_close(db);
}
#endif

// Runs "melvora ARGS" in dir with standard output discarded.
int runMelvora(const fs::path& dir, std::vector<std::string> args) {
  return bench::runCommand(dir, std::move(args));
}

template <class F>
double median(int runs, F f) {
  std::vector<double> t;
  for (int i = 0; i < runs; ++i) {
    const auto a = Clock::now();
    f();
    t.push_back(std::chrono::duration<double>(Clock::now() - a).count());
  }
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

void row(const char* what, double ours, const char* peerName, double peer, double target) {
  std::printf("%-34s %9.3f s   %-16s %9.3f s   ratio %5.2f  (target %.0fx)\n", what, ours, peerName,
              peer, ours / peer, target);
}

struct Run {
  double seconds = 0, peakMb = 0;
  std::uint64_t bytes = 0;  // what it wrote to the pipe
};

// Runs argv in dir with standard output into a pipe that is read here to its end, as a shell
// pipeline's next command would; its time and peak resident size.
Run spawnToPipe(const fs::path& dir, const std::vector<std::string>& args) {
  int p[2];
  if (pipe(p) != 0) std::abort();
  const auto t0 = Clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(p[1], 1);
    close(p[0]), close(p[1]);
    if (chdir(dir.c_str()) != 0) _exit(127);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  close(p[1]);
  Run r;
  static char buf[1 << 16];
  for (ssize_t n; (n = read(p[0], buf, sizeof buf)) != 0;)
    if (n > 0) r.bytes += std::uint64_t(n);
  close(p[0]);
  int status = 0;
  rusage ru{};
  wait4(pid, &status, 0, &ru);
  r.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  r.peakMb = double(ru.ru_maxrss) / 1024.0;
  if (!WIFEXITED(status) || WEXITSTATUS(status) == 127) {
    std::fprintf(stderr, "%s did not run\n", args[0].c_str());
    std::exit(1);
  }
  return r;
}

Run medianRun(int runs, const fs::path& dir, const std::vector<std::string>& args) {
  std::vector<Run> rs;
  for (int i = 0; i < runs; ++i) rs.push_back(spawnToPipe(dir, args));
  std::sort(rs.begin(), rs.end(), [](const Run& a, const Run& b) { return a.seconds < b.seconds; });
  Run m = rs[rs.size() / 2];
  for (const auto& r : rs) m.peakMb = std::max(m.peakMb, r.peakMb);
  return m;
}

void pipeRow(const std::string& what, const Run& ours, const std::string& peerName, const Run& peer,
             double target) {
  std::printf("%-26s %7.3f s %6.1f MB   %-14s %7.3f s %5.1f MB   ratio %5.2f", what.c_str(),
              ours.seconds, ours.peakMb, peerName.c_str(), peer.seconds, peer.peakMb,
              ours.seconds / peer.seconds);
  if (target > 0)
    std::printf("  (target %.0fx, 100 MB)\n", target);
  else
    std::printf("\n");
}

}  // namespace

int main() {
  const long items = envLong("MELVORA_BENCH_ITEMS", 1000000);
  const int runs = static_cast<int>(envLong("MELVORA_BENCH_RUNS", 3));
  const fs::path dir = bench::catalogue(items);
  const fs::path root = dir.parent_path();
  // the peer's input: an export of the same data
  const fs::path csv = root / ("export-" + std::to_string(items) + ".csv");
  if (!fs::exists(csv)) {
    const fs::path a = root / "a.csv", s = root / "s.csv";
    if (runMelvora(dir, {"export", "audio", "-o", a.string()}) ||
        runMelvora(dir, {"export", "audio-selections", "-o", s.string()}))
      return 1;
    if (std::system(
            ("cat '" + a.string() + "' '" + s.string() + "' > '" + csv.string() + "'").c_str()) !=
        0)
      return 1;
    fs::remove(a), fs::remove(s);
  }
  std::printf("catalogue: %ld audio items, %ld selections; export %.1f MB\n", items, 2 * items,
              static_cast<double>(fs::file_size(csv)) / 1e6);

  // disk size: every file of the catalogue against one SQLite database of the same rows
  std::uintmax_t bytes = 0, memoBytes = 0;
  for (const auto& f : fs::directory_iterator(dir)) {
    if (f.path().filename() == "built") continue;
    bytes += f.file_size();
    if (f.path().extension() == ".MEM") memoBytes += f.file_size();
  }
#ifdef MELVORA_HAVE_SQLITE
  const fs::path db = root / ("sqlite-" + std::to_string(items) + ".db");
  if (!fs::exists(db)) buildSqlite(db, items);
  const double dbBytes = static_cast<double>(fs::file_size(db));
  std::printf("%-34s %9.1f MB  %-16s %9.1f MB  ratio %5.2f  (target 2x; memo files %.1f MB)\n",
              "catalogue on disk", double(bytes) / 1e6, "SQLite database", dbBytes / 1e6,
              double(bytes) / dbBytes, double(memoBytes) / 1e6);
#else
  std::printf("catalogue on disk %.1f MB (memo files %.1f MB); built without SQLite, no peer\n",
              double(bytes) / 1e6, double(memoBytes) / 1e6);
#endif
  // export reads every record and its memo; the peer reads the export once
  const double exportTime = median(runs, [&] {
    runMelvora(dir, {"export", "audio", "-o", (root / "x.csv").string()});
    fs::remove(root / "x.csv");
  });
  const double catExport = median(runs, [&] {
    if (std::system(("cat '" + csv.string() + "' > '" + (root / "x.csv").string() + "'").c_str()))
      std::abort();
    fs::remove(root / "x.csv");
  });
  row("melvora export audio", exportTime, "cat of export", catExport, 2);

  // The command as a user runs it, started as grep is: the program built beside this benchmark.
  const fs::path self = fs::read_symlink("/proc/self/exe");
  const std::string program = (self.parent_path() / "melvora").string();
  if (!fs::exists(program)) {
    std::fprintf(stderr, "%s is not built\n", program.c_str());
    return 1;
  }
  struct Word {
    const char* what;
    const char* text;
  };
  // worn: in half the items' comments; album: in every title; the last in a few records only
  for (const Word& w : {Word{"find (common word)", "worn"}, Word{"find (in every record)", "album"},
                        Word{"find (rare)", "of album 77777"}}) {
    const Run ours = medianRun(runs, dir, {program, "find", w.text});
    const Run peer = medianRun(runs, dir, {"grep", "-i", w.text, csv.string()});
    pipeRow(std::string(w.what), ours, "grep -i", peer, 2);
    std::printf("%-26s %9.1f MB written; grep %.1f MB\n", "", double(ours.bytes) / 1e6,
                double(peer.bytes) / 1e6);
  }

  std::string files;
  std::vector<std::string> cat = {"cat"};
  for (const auto& f : fs::directory_iterator(dir))
    if (f.path().filename() != "built") {
      files += " '" + f.path().string() + "'";
      cat.push_back(f.path().string());
    }
  pipeRow("check", medianRun(runs, dir, {program, "check"}), "cat its files",
          medianRun(runs, dir, cat), 0);
  int n = 0;
  const double backup = median(runs, [&] {
    const fs::path to = root / ("backup-" + std::to_string(n++));
    fs::remove_all(to);
    if (runMelvora(dir, {"backup", to.string()}) != 0) std::abort();
    fs::remove_all(to);
  });
  const double cp = median(runs, [&] {
    const fs::path to = root / "cp";
    fs::remove_all(to);
    fs::create_directories(to);
    if (std::system(("cp" + files + " '" + to.string() + "'").c_str()) != 0) std::abort();
    fs::remove_all(to);
  });
  row("melvora backup", backup, "cp", cp, 2);
  // the backup syncs what it wrote; cp leaves it in the page cache, so also against cp + sync
  const double cpSync = median(runs, [&] {
    const fs::path to = root / "cp";
    fs::remove_all(to);
    fs::create_directories(to);
    if (std::system(
            ("cp" + files + " '" + to.string() + "' && sync '" + to.string() + "'/*").c_str()) != 0)
      std::abort();
    fs::remove_all(to);
  });
  row("melvora backup", backup, "cp + sync", cpSync, 2);
  return 0;
}
