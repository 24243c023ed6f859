// The lookup table's key actions at 1,000, 100,000 and 1,000,000 audio items, in one run,
// through A_C_LKP with the real item form. Each figure is the median time from the table
// taking a key to its asking for the next one, with the file reads it made; the peer of each
// size is the 1,000-item library measured beside it.
// Targets: every action under 1 ms at 1,000,000 items, and within 3x of its cost at 1,000.
//
// The libraries are built once (store not durable) under $MELVORA_BENCH_DIR, default
// /tmp/melvora-lookup-bench, and reused by later runs. MELVORA_BENCH_SAMPLES: samples per
// action (default 300).
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "data/data.h"
#include "lookup/lookup.h"
#include "screen/screen.h"
#include "scripted_keys.h"
#include "store/env.h"
#include "support/counting_env.h"
#include "wiring.h"

namespace fs = std::filesystem;
using namespace melvora;
using screen::Key;
using Clock = std::chrono::steady_clock;
using testing::CountingEnv;

namespace {

int samples() {
  const char* e = std::getenv("MELVORA_BENCH_SAMPLES");
  const int n = e ? std::atoi(e) : 0;
  return n > 0 ? n : 300;
}

fs::path benchDir() {
  const char* e = std::getenv("MELVORA_BENCH_DIR");
  return e ? fs::path(e) : fs::path("/tmp/melvora-lookup-bench");
}

std::string code(long i) {
  char b[32];
  std::snprintf(b, sizeof b, "C%07ld", i);
  return b;
}

// A keyboard that plays a script and times what the program does between two keys. Keys
// tagged with a sample number count towards that sample. Nothing is ever waiting, as when
// the user types slowly: every locator key positions the list.
class Driver : public bench::ScriptedKeys {
 public:
  std::vector<double> micros;
  std::vector<long> reads;
  CountingEnv* env = nullptr;

 private:
  void start() override {
    readsSince_ = env->counts().read;
    since_ = Clock::now();
  }
  void stop(int sample) override {
    micros[sample] += std::chrono::duration<double, std::micro>(Clock::now() - since_).count();
    reads[sample] += env->counts().read - readsSince_;
  }
  long readsSince_ = 0;
  Clock::time_point since_;
};

// A library of n audio items, codes added out of key order.
void build(const fs::path& dir, long n) {
  fs::create_directories(dir);
  {
    screen::Headless head;
    screen::Console con(head);
    data::Context ctx(dir.string(), con);
    ctx.AUDIO.SHARE();
    if (ctx.store.ERRORCODE() == 0 && ctx.AUDIO.RECORDS() == n) return;
  }
  for (auto& e : fs::directory_iterator(dir)) fs::remove(e.path());
  std::printf("building %ld items in %s ...\n", n, dir.c_str());
  std::fflush(stdout);
  const auto t0 = Clock::now();
  screen::Headless head;
  screen::Console con(head);
  data::Context ctx(dir.string(), con);
  ctx.store.setDurable(false);
  for (store::File* f :
       {&ctx.AUDIO, &ctx.VIDEO, &ctx.MEDIA, &ctx.AUD_SEL, &ctx.VID_SEL, &ctx.USER}) {
    f->CREATE();
    if (ctx.store.ERRORCODE() != 0) {
      std::fprintf(stderr, "create: %s\n", ctx.store.ERROR().c_str());
      std::exit(1);
    }
  }
  for (long i = 0; i < n; ++i) {
    char artist[40], title[48];
    std::snprintf(artist, sizeof artist, "Artist %05ld", (i * 31) % 5000);
    std::snprintf(title, sizeof title, "Title %07ld", i);
    ctx.AUDIO.CLEAR();
    ctx.AUD.AUDIO_CODE.set(code((i * 7919L) % n));
    ctx.AUD.ARTIST.set(artist);
    ctx.AUD.TITLE.set(title);
    ctx.AUD.MEDIA.set(i % 2 ? "CD" : "LP");
    ctx.AUDIO.ADD();
    if (ctx.store.ERRORCODE() != 0) {
      std::fprintf(stderr, "add: %s\n", ctx.store.ERROR().c_str());
      std::exit(1);
    }
  }
  std::printf("  built in %.1f s\n", std::chrono::duration<double>(Clock::now() - t0).count());
}

const std::vector<std::string> ACTIONS = {"PgDn",
                                          "PgUp",
                                          "Down at the page's end",
                                          "Ctrl-PgDn",
                                          "Ctrl-PgUp",
                                          "locator keystroke",
                                          "Enter, then Esc on the form"};

struct Figures {
  std::map<std::string, double> micros;  // median
  std::map<std::string, double> reads;   // median
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

Figures measure(const fs::path& dir, long n) {
  auto env = std::make_shared<CountingEnv>();
  Driver drv;
  drv.env = env.get();
  screen::Console con(drv);
  data::Context ctx(dir.string(), con, env);
  wire(ctx.proc);
  ctx.AUDIO.SHARE();
  if (ctx.store.ERRORCODE() != 0) {
    std::fprintf(stderr, "share: %s\n", ctx.store.ERROR().c_str());
    std::exit(1);
  }

  // Each sample: the locator puts the list at a random item in the middle of the file (not
  // measured), then the action's keys.
  std::mt19937 rng(42);
  std::uniform_int_distribution<long> pick(n / 10, n - n / 10);
  const int S = samples();
  int sample = 0;
  std::map<std::string, std::vector<int>> of;
  auto unmeasured = [&](Key k) { drv.script.push_back({k, -1}); };
  auto measured = [&](const std::string& action, std::initializer_list<Key> keys) {
    for (Key k : keys) drv.script.push_back({k, sample});
    of[action].push_back(sample++);
  };
  auto somewhere = [&] {
    unmeasured(screen::K_CTRL_PGUP);
    for (char c : code(pick(rng))) unmeasured(c);
  };
  for (int s = 0; s < S; ++s) {
    somewhere();
    measured("PgDn", {screen::K_PGDN});
    somewhere();
    measured("PgUp", {screen::K_PGUP});
    somewhere();
    unmeasured(screen::K_END);
    measured("Down at the page's end", {screen::K_DOWN});
    somewhere();
    measured("Ctrl-PgDn", {screen::K_CTRL_PGDN});
    somewhere();
    measured("Ctrl-PgUp", {screen::K_CTRL_PGUP});
    unmeasured(screen::K_CTRL_PGUP);
    const std::string c = code(pick(rng));
    for (std::size_t i = 0; i + 1 < c.size(); ++i) unmeasured(c[i]);
    measured("locator keystroke", {static_cast<Key>(c.back())});
    somewhere();
    measured("Enter, then Esc on the form", {screen::K_ENTER, screen::K_ESC});
  }
  drv.script.push_back({screen::K_ESC, -1});
  drv.script.push_back({screen::K_ESC, -1});
  drv.micros.assign(static_cast<std::size_t>(sample), 0);
  drv.reads.assign(static_cast<std::size_t>(sample), 0);

  try {
    lookup::A_C_LKP(ctx);
  } catch (const Driver::Done&) {
    std::fprintf(stderr, "the table asked for more keys than the script holds\n");
  }

  Figures f;
  for (const auto& a : ACTIONS) {
    std::vector<double> t, r;
    for (int i : of[a]) {
      t.push_back(drv.micros[static_cast<std::size_t>(i)]);
      r.push_back(static_cast<double>(drv.reads[static_cast<std::size_t>(i)]));
    }
    f.micros[a] = median(t);
    f.reads[a] = median(r);
  }
  return f;
}

}  // namespace

int main() {
  const std::vector<long> sizes = {1000, 100000, 1000000};
  const fs::path base = benchDir();
  std::vector<Figures> figs;
  for (long n : sizes) build(base / std::to_string(n), n);
  for (long n : sizes) figs.push_back(measure(base / std::to_string(n), n));

  std::printf("\nA_C_LKP, median of %d samples per action: microseconds (file reads)\n", samples());
  std::printf("%-28s %16s %16s %16s %9s  %s\n", "action", "1,000", "100,000", "1,000,000",
              "1M / 1K", "targets (<1 ms, <3x)");
  bool ok = true;
  for (const auto& a : ACTIONS) {
    std::printf("%-28s", a.c_str());
    for (const auto& f : figs) {
      char cell[32];
      std::snprintf(cell, sizeof cell, "%.1f (%.0f)", f.micros.at(a), f.reads.at(a));
      std::printf(" %16s", cell);
    }
    const double big = figs.back().micros.at(a), small = figs.front().micros.at(a);
    const double ratio = small > 0 ? big / small : 0;
    const bool met = big < 1000 && ratio <= 3;
    ok = ok && met;
    std::printf(" %8.2fx  %s\n", ratio, met ? "met" : "MISSED");
  }
  std::printf("\n%s\n", ok ? "all targets met" : "some targets missed");
  return 0;
}
