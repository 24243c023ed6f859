// The audio report by code against walking the same key through the store without printing,
// at 1,000 and 100,000 items with full comments, in one run. The report goes to a file.
// Targets: the report within 2x of the bare walk, and a cost per item that does not grow
// with the number of items. MELVORA_BENCH_REPORT_ITEMS sets the large size.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>

#include "data/data.h"
#include "reports/printer.h"
#include "reports/reports.h"
#include "screen/screen.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using namespace melvora;

namespace {

constexpr int SMALL = 1000;
int large() {
  const char* e = std::getenv("MELVORA_BENCH_REPORT_ITEMS");
  const int n = e ? std::atoi(e) : 0;
  return n > SMALL ? n : 100000;
}

using melvora::testing::TempDir;

// A station on a library of n audio items, each with all 15 comment lines used.
struct Library {
  TempDir dir;
  screen::Headless head;
  screen::Console con{head};
  data::Context ctx{dir.path.string(), con};
  int items;

  explicit Library(int n) : items(n) {
    const auto t0 = std::chrono::steady_clock::now();
    ctx.store.setDurable(false);
    for (store::File* f : {&ctx.AUDIO, &ctx.MEDIA, &ctx.USER}) f->CREATE();
    for (auto [code, name] : {std::pair{"CD", "Compact Disc"}, {"LP", "Long Player"}}) {
      ctx.MEDIA.CLEAR();
      ctx.MED.MEDIA_CODE.set(code);
      ctx.MED.MEDIA_NAME.set(name);
      ctx.MEDIA.ADD();
    }
    ctx.USE.NAME.set("Bench Collector");
    std::string comment;
    for (int l = 1; l <= data::ITEM_MEMO_LINES; ++l) {
      char line[64];
      std::snprintf(line, sizeof line, "Comment line %02d of a well documented item, padded out.",
                    l);
      std::string s = line;
      s.resize(data::ITEM_MEMO_WIDTH, '.');
      comment += s;
    }
    for (int i = 0; i < n; ++i) {
      char code[16], artist[40], title[48];
      // Codes added out of key order, so the walk follows the key, not the file.
      std::snprintf(code, sizeof code, "C%07d", static_cast<int>((i * 7919LL) % n));
      std::snprintf(artist, sizeof artist, "Artist %05d", (i * 31) % 5000);
      std::snprintf(title, sizeof title, "Title %07d", i);
      ctx.AUDIO.CLEAR();
      ctx.AUD.AUDIO_CODE.set(code);
      ctx.AUD.ARTIST.set(artist);
      ctx.AUD.TITLE.set(title);
      ctx.AUD.MEDIA.set(i % 3 ? "CD" : "LP");
      ctx.AUD.COMMENT.set(comment);
      ctx.AUDIO.ADD();
      if (ctx.store.ERRORCODE() != 0) {
        std::fprintf(stderr, "filling AUDIO: %s\n", ctx.store.ERROR().c_str());
        std::exit(1);
      }
    }
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::fprintf(stderr, "library of %d items built in %.1f s\n", n, s);
  }
};

std::map<int, Library*> libraries;

Library& library(int n) {
  Library*& l = libraries[n];
  if (!l) l = new Library(n);
  return *l;
}

void BM_BareWalk(benchmark::State& state) {
  Library& lib = library(static_cast<int>(state.range(0)));
  store::File& F = lib.ctx.AUDIO;
  for (auto _ : state) {
    int read = 0;
    F.SET(lib.ctx.AUD.AUDIO_KEY);
    while (!F.EOF_()) {
      F.NEXT();
      if (lib.ctx.store.ERRORCODE() != 0) break;
      benchmark::DoNotOptimize(F.memo());
      ++read;
    }
    if (read != lib.items) {
      state.SkipWithError("the walk did not read every item");
      break;
    }
  }
  state.counters["items"] = lib.items;
}

void BM_ReportToFile(benchmark::State& state) {
  Library& lib = library(static_cast<int>(state.range(0)));
  const fs::path out = lib.dir.path / "report.prn";
  // Every item takes 20 lines: detail 4, comment lines 2 to 15, rule 2.
  const std::uintmax_t pages = (static_cast<std::uintmax_t>(lib.items) * 20 + 46) / 47;
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove(out);
    auto printer = reports::filePrinter(out.string());
    state.ResumeTiming();
    reports::printReport(lib.ctx, reports::Report::A_RPT_COD, *printer);
    state.PauseTiming();
    const std::uintmax_t size = fs::file_size(out);
    state.ResumeTiming();
    // An item's detail, 14 comment lines and rule take 1,350 bytes; pages add their frames.
    if (size < static_cast<std::uintmax_t>(lib.items) * 1350 + pages * 176) {
      state.SkipWithError("the report is shorter than its items");
      break;
    }
  }
  state.counters["items"] = lib.items;
}

// The same report with a printer that drops the bytes: the walk and the layout alone.
class Discard : public reports::Printer {
 public:
  std::uintmax_t bytes = 0;
  const std::string& name() const override { return name_; }
  Result open() override { return {}; }
  Result write(std::string_view b) override {
    bytes += b.size();
    return {};
  }
  Result close() override { return {}; }

 private:
  std::string name_ = "discard";
};

void BM_ReportNoDevice(benchmark::State& state) {
  Library& lib = library(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    Discard d;
    reports::printReport(lib.ctx, reports::Report::A_RPT_COD, d);
    if (d.bytes < static_cast<std::uintmax_t>(lib.items) * 1350) {
      state.SkipWithError("the report is shorter than its items");
      break;
    }
  }
  state.counters["items"] = lib.items;
}

BENCHMARK(BM_BareWalk)->Arg(SMALL)->Arg(large())->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_ReportNoDevice)->Arg(SMALL)->Arg(large())->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_ReportToFile)->Arg(SMALL)->Arg(large())->Unit(benchmark::kMillisecond)->MinTime(1.0);

// Keeps each run's time per iteration, to print them side by side at the end.
class Collect : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> ms;  // "BM_BareWalk/1000" -> milliseconds
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs)
      if (!r.error_occurred && r.run_type == Run::RT_Iteration)
        ms[r.benchmark_name().substr(0, r.benchmark_name().find("/min_time"))] =
            r.GetAdjustedRealTime() * (r.time_unit == benchmark::kMillisecond ? 1.0 : 1e-6);
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Collect rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  // "own" is the report's cost beyond the walk: the layout, the lookups and the device.
  std::printf("\n%8s %10s %12s %11s %7s %13s %15s %12s\n", "items", "walk ms", "no-device ms",
              "report ms", "ratio", "walk us/item", "report us/item", "own us/item");
  double perItem[2] = {0, 0}, own[2] = {0, 0};
  int i = 0;
  for (int n : {SMALL, large()}) {
    const std::string a = "BM_BareWalk/" + std::to_string(n);
    const std::string b = "BM_ReportToFile/" + std::to_string(n);
    const std::string c = "BM_ReportNoDevice/" + std::to_string(n);
    if (!rep.ms.count(a) || !rep.ms.count(b) || !rep.ms.count(c)) continue;
    const double w = rep.ms[a], r = rep.ms[b], nd = rep.ms[c];
    perItem[i] = r * 1000.0 / n;
    own[i] = (r - w) * 1000.0 / n;
    ++i;
    std::printf("%8d %10.2f %12.2f %11.2f %7.2f %13.3f %15.3f %12.3f\n", n, w, nd, r, r / w,
                w * 1000.0 / n, r * 1000.0 / n, (r - w) * 1000.0 / n);
  }
  if (i == 2)
    std::printf("per item, %d items against %d: report %.2fx, own %.2fx\n", large(), SMALL,
                perItem[1] / perItem[0], own[1] / own[0]);
  for (auto& [n, l] : libraries) delete l;
  return 0;
}
