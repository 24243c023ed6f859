// The companions at scale, each beside a peer measured in the same run:
//  - find over 1,000,000 audio items with two selections each, as the command started with its
//    output going to a pipe that this program reads, against grep -i over an export of the same
//    data writing to such a pipe (target: within 2x of grep, and at most 100 MB), for a common
//    word, one found in every record and a rare one;
//  - check of that catalogue, against cat of its files into such a pipe (check reads them all);
//  - backup of that catalogue, against cp of the same files (target: within 2x of cp), and
//    against cp followed by sync of the copies, since the backup syncs what it writes.
// Each time is the median of MELVORA_BENCH_RUNS runs (default 3); each memory figure the largest
// peak resident size of those runs.
#include <stdlib.h>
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

namespace fs = std::filesystem;
using namespace melvora;
using Clock = std::chrono::steady_clock;

namespace {

long envLong(const char* name, long dflt) {
  const char* e = std::getenv(name);
  long n = e ? std::atol(e) : 0;
  return n > 0 ? n : dflt;
}

void build(const fs::path& dir, long items) {
  fs::create_directories(dir);
  screen::Headless backend;
  screen::Console con(backend);
  data::Context ctx(dir.string(), con);
  ctx.store.setDurable(false);
  for (store::File* f :
       {&ctx.AUDIO, &ctx.AUD_SEL, &ctx.MEDIA, &ctx.VIDEO, &ctx.VID_SEL, &ctx.USER}) {
    f->CREATE();
    if (ctx.store.ERRORCODE()) throw std::runtime_error(ctx.store.ERROR());
  }
  char b[96];
  const auto t0 = Clock::now();
  for (long i = 0; i < items; ++i) {
    ctx.AUDIO.CLEAR();
    std::snprintf(b, sizeof b, "A%07ld", i);
    ctx.AUD.AUDIO_CODE.set(b);
    std::snprintf(b, sizeof b, "Artist %ld", i % 50000);
    ctx.AUD.ARTIST.set(b);
    std::snprintf(b, sizeof b, "Album number %ld", i);
    ctx.AUD.TITLE.set(b);
    ctx.AUD.MEDIA.set(i % 3 ? "CD" : "LP");
    std::snprintf(b, sizeof b, "Bought in %ld, sleeve %s", 1960 + i % 60, i % 2 ? "worn" : "fine");
    ctx.AUD.COMMENT.set(b);
    ctx.AUDIO.ADD();
    if (ctx.store.ERRORCODE()) throw std::runtime_error(ctx.store.ERROR());
    for (int n = 1; n <= 2; ++n) {
      ctx.AUD_SEL.CLEAR();
      ctx.SEA.ITEM_CODE.set(ctx.AUD.AUDIO_CODE.get());
      ctx.SEA.NUMBER.setNum(n);
      std::snprintf(b, sizeof b, "Song %d of album %ld", n, i);
      ctx.SEA.TITLE.set(b);
      ctx.SEA.LENGTH.setNum(1 + 6000 * (3 + n));
      ctx.AUD_SEL.ADD();
      if (ctx.store.ERRORCODE()) throw std::runtime_error(ctx.store.ERROR());
    }
    if (i % 100000 == 99999)
      std::fprintf(stderr, "  built %ld items (%.0f s)\n", i + 1,
                   std::chrono::duration<double>(Clock::now() - t0).count());
  }
  ctx.store.closeAll();
}

// Runs "melvora ARGS" in dir with standard output going to /dev/null.
int runMelvora(const fs::path& dir, std::vector<std::string> args) {
  args.insert(args.begin(), "melvora");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const fs::path old = fs::current_path();
  fs::current_path(dir);
  std::ofstream null("/dev/null");
  auto* o = std::cout.rdbuf(null.rdbuf());
  int st = companions::run(static_cast<int>(args.size()), argv.data());
  std::cout.rdbuf(o);
  fs::current_path(old);
  return st;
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
  const char* e = std::getenv("MELVORA_BENCH_DIR");
  const fs::path root = e ? fs::path(e) : fs::path("/tmp/melvora-companions-bench");
  const fs::path dir = root / ("catalogue-" + std::to_string(items));
  if (!fs::exists(dir / "built")) {
    std::fprintf(stderr, "building a catalogue of %ld items in %s\n", items, dir.c_str());
    fs::remove_all(dir);
    build(dir, items);
    std::ofstream(dir / "built") << items << "\n";
  }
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
