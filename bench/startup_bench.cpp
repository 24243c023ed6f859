// Start-up cost against catalogue size, and the rebuild of a large file's keys.
//
// Start-up (opening the six files and reaching the title screen) is measured at 1,000 and at
// 1,000,000 items in AUDIO and VIDEO with as many selections, and printed as a ratio: it must
// not grow with the number of records. The rebuild of AUDIO's four keys after its key files
// were deleted is measured at the large size beside SQLite building the same four indexes
// over the same rows. MELVORA_BENCH_ITEMS sets the large size.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "data/data.h"
#include "screen/screen.h"
#include "shell/shell.h"
#include "support/temp_dir.h"

#ifdef MELVORA_HAVE_SQLITE
#include <sqlite3.h>
#endif

namespace fs = std::filesystem;
using namespace melvora;

namespace {

constexpr int SMALL = 1000;
int large() {
  const char* e = std::getenv("MELVORA_BENCH_ITEMS");
  const int n = e ? std::atoi(e) : 0;
  return n > SMALL ? n : 1000000;
}

using melvora::testing::TempDir;

// The item's fields, the same for the store and for SQLite.
struct ItemText {
  char code[16], artist[40], title[48], media[16];
  explicit ItemText(int i) {
    std::snprintf(code, sizeof code, "C%07d", i);
    std::snprintf(artist, sizeof artist, "Artist %05d", (i * 7919) % 50000);
    std::snprintf(title, sizeof title, "Title %07d", static_cast<int>((i * 104729LL) % 1000003));
    std::snprintf(media, sizeof media, "%s", i % 3 ? "CD" : "LP");
  }
};

// Fills one of the four big files with n records, on a station of its own.
void fill(const fs::path& dir, const std::string& which, int n) {
  screen::Headless head;
  screen::Console con(head);
  data::Context ctx(dir.string(), con);
  ctx.store.setDurable(false);
  store::File& f = which == "AUDIO"     ? ctx.AUDIO
                   : which == "VIDEO"   ? ctx.VIDEO
                   : which == "AUD_SEL" ? ctx.AUD_SEL
                                        : ctx.VID_SEL;
  f.CREATE();
  for (int i = 0; i < n; ++i) {
    const ItemText t(i);
    f.CLEAR();
    if (which == "AUDIO") {
      ctx.AUD.AUDIO_CODE.set(t.code), ctx.AUD.ARTIST.set(t.artist), ctx.AUD.TITLE.set(t.title),
          ctx.AUD.MEDIA.set(t.media);
    } else if (which == "VIDEO") {
      ctx.VID.VIDEO_CODE.set(t.code), ctx.VID.ARTIST.set(t.artist), ctx.VID.TITLE.set(t.title),
          ctx.VID.MEDIA.set(t.media);
    } else if (which == "AUD_SEL") {
      ctx.SEA.ITEM_CODE.set(t.code), ctx.SEA.NUMBER.setNum(1), ctx.SEA.TITLE.set(t.title);
    } else {
      ctx.SEL.ITEM_CODE.set(t.code), ctx.SEL.NUMBER.setNum(1), ctx.SEL.TITLE.set(t.title);
      ctx.SEL.ACTOR.set(t.artist), ctx.SEL.ACTRESS.set(t.artist), ctx.SEL.DIRECTOR.set(t.artist);
    }
    f.ADD();
    if (ctx.store.ERRORCODE() != 0) {
      std::fprintf(stderr, "filling %s: %s\n", which.c_str(), ctx.store.ERROR().c_str());
      std::exit(1);
    }
  }
  f.CLOSE();
}

struct Catalogue {
  TempDir dir;
  int items;
  explicit Catalogue(int n) : items(n) {
    const auto t0 = std::chrono::steady_clock::now();
    std::vector<std::thread> fillers;
    for (const char* f : {"AUDIO", "VIDEO", "AUD_SEL", "VID_SEL"})
      fillers.emplace_back(fill, dir.path, std::string(f), n);
    for (auto& t : fillers) t.join();
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::fprintf(stderr, "catalogue of %d items and %d selections per library built in %.1f s\n", n,
                 n, s);
  }
};

Catalogue* small;
Catalogue* big;

// Row 25 at every present, to see the rebuild notice while it is up.
class Watch : public screen::Backend {
 public:
  screen::Headless head;
  bool noticeSeen = false;
  void present(const screen::Grid& g, int r, int c, bool v) override {
    head.present(g, r, c, v);
    if (head.row(25).find("REBUILDING KEY FILES FOR AUDIO") != std::string::npos) noticeSeen = true;
  }
  screen::Key readKey(int t) override { return head.readKey(t); }
  screen::Key peekKey() override { return head.peekKey(); }
  void beep() override {}
};

void BM_StartupToTitleScreen(benchmark::State& state, Catalogue* c) {
  Catalogue& cat = *c;
  // Dirty pages left by whatever ran before (the bulk load, a rebuild) would slow this run's
  // syncs: measure from a disk at rest.
  ::sync();
  for (auto _ : state) {
    screen::Headless head;
    screen::Console con(head);
    data::Context ctx(cat.dir.path.string(), con);
    const auto t0 = std::chrono::steady_clock::now();
    try {
      shell::MELVORA(ctx);
    } catch (const screen::Headless::ScriptExhausted&) {
      // waiting for Enter on the title screen: start-up is over
    }
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    if (head.row(22).find("Press ENTER to begin") == std::string::npos) {
      state.SkipWithError("the title screen did not come");
      break;
    }
  }
  state.counters["items"] = static_cast<double>(cat.items);
}

void BM_RebuildAudioKeys(benchmark::State& state) {
  Catalogue& cat = *big;
  ::sync();
  for (auto _ : state) {
    for (int k = 1; k <= 4; ++k) fs::remove(cat.dir.path / ("AUDIO.K0" + std::to_string(k)));
    Watch w;
    screen::Console con(w);
    data::Context ctx(cat.dir.path.string(), con);
    const auto t0 = std::chrono::steady_clock::now();
    shell::G_OPENFILES(ctx);
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    w.head.present(con.grid(), 1, 1, false);
    const bool blankAfter = w.head.row(25).find_first_not_of(' ') == std::string::npos;
    ctx.AUDIO.SET(ctx.AUD.ARTIST_KEY);
    ctx.AUDIO.NEXT();
    if (!w.noticeSeen || !blankAfter || ctx.store.ERRORCODE() != 0 ||
        ctx.AUDIO.RECORDS() != cat.items) {
      state.SkipWithError("rebuild: notice not shown, row 25 not blank, or keys unusable");
      break;
    }
  }
  state.counters["items"] = static_cast<double>(cat.items);
}

#ifdef MELVORA_HAVE_SQLITE
// The peer: SQLite building four indexes over the same rows (one table, no journal).
void BM_SqliteBuildFourIndexes(benchmark::State& state) {
  TempDir dir;
  sqlite3* db = nullptr;
  sqlite3_open((dir.path / "peer.db").c_str(), &db);
  sqlite3_exec(db, "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF;", nullptr, nullptr, nullptr);
  sqlite3_exec(db, "CREATE TABLE audio(code TEXT, artist TEXT, title TEXT, media TEXT)", nullptr,
               nullptr, nullptr);
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* ins = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO audio VALUES(?,?,?,?)", -1, &ins, nullptr);
  for (int i = 0; i < big->items; ++i) {
    const ItemText t(i);
    sqlite3_bind_text(ins, 1, t.code, -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(ins, 2, t.artist, -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(ins, 3, t.title, -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(ins, 4, t.media, -1, SQLITE_TRANSIENT);
    sqlite3_step(ins);
    sqlite3_reset(ins);
  }
  sqlite3_finalize(ins);
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  for (auto _ : state) {
    sqlite3_exec(db,
                 "DROP INDEX IF EXISTS k1; DROP INDEX IF EXISTS k2; DROP INDEX IF EXISTS k3;"
                 "DROP INDEX IF EXISTS k4;",
                 nullptr, nullptr, nullptr);
    const auto t0 = std::chrono::steady_clock::now();
    const int rc = sqlite3_exec(db,
                                "CREATE UNIQUE INDEX k1 ON audio(code);"
                                "CREATE INDEX k2 ON audio(upper(artist));"
                                "CREATE INDEX k3 ON audio(upper(title));"
                                "CREATE INDEX k4 ON audio(upper(media));",
                                nullptr, nullptr, nullptr);
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    if (rc != SQLITE_OK) {
      state.SkipWithError(sqlite3_errmsg(db));
      break;
    }
  }
  sqlite3_close(db);
  state.counters["items"] = static_cast<double>(big->items);
}
#endif

// Keeps each benchmark's times (ms) for the side-by-side lines at the end: the median of
// its repetitions.
class Collect : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, std::vector<double>> ms, cpu;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs)
      if (!r.error_occurred && r.aggregate_name.empty()) {
        ms[r.run_name.function_name].push_back(r.GetAdjustedRealTime());
        cpu[r.run_name.function_name].push_back(r.GetAdjustedCPUTime());
      }
    ConsoleReporter::ReportRuns(runs);
  }
  double median(const std::string& name, bool cpuTime = false) const {
    const auto& times = cpuTime ? cpu : ms;
    auto it = times.find(name);
    if (it == times.end() || it->second.empty()) return -1;
    std::vector<double> v = it->second;
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  const int n = large();
  Catalogue smallCat(SMALL), bigCat(n);
  small = &smallCat;
  big = &bigCat;
  // The catalogue at rest, as a program start finds it on disk: the bulk load's dirty pages
  // written back now rather than under the timed starts' syncs.
  ::sync();
  // A first start creates MEDIA and USER, so that every timed start only opens.
  for (Catalogue* c : {small, big}) {
    screen::Headless head;
    screen::Console con(head);
    data::Context ctx(c->dir.path.string(), con);
    shell::G_OPENFILES(ctx);
  }

  const std::string startSmall = "startup_small";
  const std::string startBig = "startup_large";
  benchmark::RegisterBenchmark(startSmall.c_str(), BM_StartupToTitleScreen, small)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark(startBig.c_str(), BM_StartupToTitleScreen, big)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("rebuild_audio_keys", BM_RebuildAudioKeys)
      ->UseManualTime()
      ->Iterations(3)
      ->Unit(benchmark::kMillisecond);
#ifdef MELVORA_HAVE_SQLITE
  benchmark::RegisterBenchmark("peer_sqlite_four_indexes", BM_SqliteBuildFourIndexes)
      ->UseManualTime()
      ->Iterations(3)
      ->Unit(benchmark::kMillisecond);
#endif
  Collect report;
  benchmark::RunSpecifiedBenchmarks(&report);

  auto get = [&](const std::string& name) { return report.median(name); };
  const double a = get(startSmall), b = get(startBig);
  std::printf(
      "\nstart-up to the title screen: %d items %.3f ms | %d items %.3f ms | ratio %.2f "
      "(target <= 1.2)\n",
      SMALL, a, n, b, a > 0 ? b / a : 0.0);
  // The wall time is mostly the opening's syncs, which the disk decides; the CPU time is ours.
  const double ac = report.median(startSmall, true), bc = report.median(startBig, true);
  std::printf("  the same in CPU time: %d items %.3f ms | %d items %.3f ms | ratio %.2f\n", SMALL,
              ac, n, bc, ac > 0 ? bc / ac : 0.0);
  const double r = get("rebuild_audio_keys");
  const double p = get("peer_sqlite_four_indexes");
  std::printf("rebuild of AUDIO's four keys, %d items: %.0f ms (target < 3000 ms)", n, r);
  if (p > 0)
    std::printf(" | SQLite, four indexes on the same rows: %.0f ms | ratio %.2f", p, r / p);
  std::printf("\n");
  benchmark::Shutdown();
  return 0;
}
