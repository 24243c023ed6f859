// How long a single change waits for the update byte while another station imports a large
// file in batches into a table that holds rows: with the turn a batch writer gives waiting
// stations (invariant 17 of src/store/recovery.md), against the race it replaced (Limits::fairTurns
// off), measured in the same run on the same disk.
//
// A child process adds MELVORA_BENCH_ROWS rows (default 1,000,000) to the audio table, which
// holds MELVORA_BENCH_HELD rows first (default 100,000), in batches as `import` does (a batch
// is committed when BATCH_FULL says so), durable. Meanwhile this process reads a held record
// (GET) and rewrites it (PUT) every few milliseconds, as a form does, and times each; the
// times include the change's own commit. MELVORA_BENCH_DIR: where the files go (default
// /tmp/melvora-wait-bench).
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "data/data.h"
#include "store/common.h"
#include "store/store.h"

namespace fs = std::filesystem;
using melvora::bench::Clock;
using melvora::bench::envLong;
using melvora::bench::mix;
using melvora::bench::since;
namespace store = melvora::store;

namespace {

void setRow(store::File& f, long i, char prefix) {
  static const char* media[] = {"LP", "CD", "TAPE", "DAT"};
  char code[24];
  std::snprintf(code, sizeof code, "%c%07ld", prefix, i);
  const std::uint64_t h = mix(std::uint64_t(i) + 1);
  f.CLEAR();
  f.setText(f.fieldIndex("AUDIO_CODE"), code);
  f.setText(f.fieldIndex("ARTIST"), "The Artist " + std::to_string(h % 5000));
  f.setText(f.fieldIndex("TITLE"), "Song " + std::to_string(h % 100000));
  f.setText(f.fieldIndex("MEDIA"), media[h % 4]);
  f.setMemo(h % 4 ? "Bought in " + std::to_string(1960 + h % 60) : "");
}

// Adds rows [from, to) in batches, as import does; false if any failed.
bool addInBatches(store::Store& st, store::File& f, long from, long to, char prefix) {
  f.BEGIN_BATCH();
  for (long i = from; i < to; ++i) {
    setRow(f, i, prefix);
    f.ADD();
    if (st.ERRORCODE()) return false;
    if (f.BATCH_FULL()) {
      f.COMMIT_BATCH();
      if (st.ERRORCODE()) return false;
      f.BEGIN_BATCH();
    }
  }
  f.COMMIT_BATCH();
  return st.ERRORCODE() == 0;
}

struct Waits {
  std::vector<double> put, get;  // milliseconds
  double importSeconds = 0;
  long batches = 0;
};

double pct(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, std::size_t(p * double(v.size() - 1) + 0.5))];
}

Waits measure(const fs::path& dir, long held, long rows, bool turns) {
  store::Limits limits;
  limits.fairTurns = turns;
  fs::remove_all(dir);
  fs::create_directories(dir);
  {
    store::Store st(dir.string(), nullptr, limits);
    st.setDurable(false);  // the rows held before are not what is measured
    store::File& f = st.declare(melvora::data::audioDecl());
    f.CREATE();
    if (st.ERRORCODE() || !addInBatches(st, f, 0, held, 'H')) {
      std::fprintf(stderr, "could not make the table: %s\n", st.ERROR().c_str());
      std::exit(1);
    }
  }
  int fds[2];
  if (::pipe(fds) != 0) std::exit(1);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    store::Store st(dir.string(), nullptr, limits);
    store::File& f = st.declare(melvora::data::audioDecl());
    f.SHARE();
    char go = 1;
    (void)!::write(fds[1], &go, 1);
    const auto t = Clock::now();
    const bool ok = st.ERRORCODE() == 0 && addInBatches(st, f, 0, rows, 'N');
    const double s = since(t);
    (void)!::write(fds[1], &s, sizeof s);
    ::_exit(ok ? 0 : 1);
  }
  ::close(fds[1]);
  char go = 0;
  if (::read(fds[0], &go, 1) != 1) std::exit(1);
  store::Store st(dir.string(), nullptr, limits);
  store::File& f = st.declare(melvora::data::audioDecl());
  f.SHARE();
  Waits w;
  for (long n = 0;; ++n) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "the import failed\n");
        std::exit(1);
      }
      break;
    }
    const auto t0 = Clock::now();
    f.GET(std::int64_t(1 + mix(std::uint64_t(n)) % std::uint64_t(held)));
    const auto t1 = Clock::now();
    if (st.ERRORCODE()) {
      std::fprintf(stderr, "GET: %s\n", st.ERROR().c_str());
      std::exit(1);
    }
    f.setText(f.fieldIndex("TITLE"), "Changed " + std::to_string(n));
    f.PUT();
    const auto t2 = Clock::now();
    if (st.ERRORCODE()) {
      std::fprintf(stderr, "PUT: %s\n", st.ERROR().c_str());
      std::exit(1);
    }
    w.get.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    w.put.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
    std::this_thread::sleep_for(std::chrono::milliseconds(5));  // a user's pace, many samples
  }
  if (::read(fds[0], &w.importSeconds, sizeof w.importSeconds) != sizeof w.importSeconds)
    std::exit(1);
  ::close(fds[0]);
  return w;
}

}  // namespace

int main() {
  const long rows = envLong("MELVORA_BENCH_ROWS", 1000000);
  const long held = envLong("MELVORA_BENCH_HELD", 100000);
  const char* d = std::getenv("MELVORA_BENCH_DIR");
  const fs::path root = d ? d : "/tmp/melvora-wait-bench";
  std::printf("a GET and a PUT of a held record every 5 ms while %ld rows are added in batches"
              " to a table of %ld; ms\n",
              rows, held);
  const Waits turn = measure(root / "turns", held, rows, true);
  const Waits race = measure(root / "race", held, rows, false);
  std::printf("%-22s %8s %8s %8s %8s %8s %8s %8s %10s\n", "", "changes", "PUT p50", "PUT p99",
              "PUT max", "GET p50", "GET p99", "GET max", "import s");
  for (const auto& [name, w] : {std::pair{"turns (this code)", &turn}, std::pair{"race (before)", &race}})
    std::printf("%-22s %8zu %8.2f %8.2f %8.2f %8.2f %8.2f %8.2f %10.2f\n", name, w->put.size(),
                pct(w->put, 0.5), pct(w->put, 0.99), pct(w->put, 1), pct(w->get, 0.5),
                pct(w->get, 0.99), pct(w->get, 1), w->importSeconds);
  auto ratio = [](double a, double b) { return b > 0 ? a / b : 0; };
  std::printf("%-22s %8s %8.2f %8.2f %8.2f %8.2f %8.2f %8.2f %10.2f\n", "turns/race", "",
              ratio(pct(turn.put, 0.5), pct(race.put, 0.5)),
              ratio(pct(turn.put, 0.99), pct(race.put, 0.99)),
              ratio(pct(turn.put, 1), pct(race.put, 1)),
              ratio(pct(turn.get, 0.5), pct(race.get, 0.5)),
              ratio(pct(turn.get, 0.99), pct(race.get, 0.99)), ratio(pct(turn.get, 1), pct(race.get, 1)),
              ratio(turn.importSeconds, race.importSeconds));
  std::printf("target: PUT p99 at most one batch (250 ms): %s\n",
              pct(turn.put, 0.99) <= 250 ? "met" : "missed");
  fs::remove_all(root);
  return 0;
}
