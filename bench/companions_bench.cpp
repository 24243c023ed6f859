// The companions at scale, each beside a peer measured in the same run:
//  - find over 1,000,000 audio items with two selections each, against grep -i -c over an
//    export of the same data (target: within 3x of grep), in this process and as the command
//    started by the shell as grep is;
//  - backup of that catalogue, against cp of the same files (target: within 2x of cp), and
//    against cp followed by sync of the copies, since the backup syncs what it writes.
// Each figure is the median of MELVORA_BENCH_RUNS runs (default 3).
//
// The catalogue is built once (store not durable) under $MELVORA_BENCH_DIR, default
// /tmp/melvora-companions-bench, and reused; MELVORA_BENCH_ITEMS sets its size.
#include <stdlib.h>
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

namespace fs = std::filesystem;
using namespace melvora;
using Clock = std::chrono::steady_clock;
using bench::envLong;

namespace {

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

  // a text that occurs in a few records only, so printing does not dominate
  const std::string text = "OF ALBUM 77777";
  const double find = median(runs, [&] { runMelvora(dir, {"find", text, "--in", "audio"}); });
  const double grep = median(runs, [&] {
    if (std::system(("grep -i -c '" + text + "' '" + csv.string() + "' > /dev/null").c_str()) < 0)
      std::abort();
  });
  row("melvora find", find, "grep -i -c", grep, 3);
  // the command as a user runs it, started by the shell as grep is: the program built beside
  // this benchmark
  const fs::path self = fs::read_symlink("/proc/self/exe");
  const fs::path program = self.parent_path() / "melvora";
  if (fs::exists(program)) {
    const double cmd = median(runs, [&] {
      if (std::system(("cd '" + dir.string() + "' && '" + program.string() + "' find '" + text +
                       "' --in audio > /dev/null")
                          .c_str()) < 0)
        std::abort();
    });
    row("melvora find (the command)", cmd, "grep -i -c", grep, 3);
  }

  std::string files;
  for (const auto& f : fs::directory_iterator(dir))
    if (f.path().filename() != "built") files += " '" + f.path().string() + "'";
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
