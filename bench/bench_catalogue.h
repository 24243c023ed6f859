// The catalogue the companions' and the web view's benchmarks share: audio items with two
// selections each, built once (store not durable) and reused.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "data/data.h"
#include "screen/screen.h"

namespace melvora::bench {

inline long envLong(const char* name, long dflt) {
  const char* e = std::getenv(name);
  long n = e ? std::atol(e) : 0;
  return n > 0 ? n : dflt;
}

inline void build(const std::filesystem::path& dir, long items) {
  using Clock = std::chrono::steady_clock;
  std::filesystem::create_directories(dir);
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

// The catalogue of `items` items under root (MELVORA_BENCH_DIR, default
// /tmp/melvora-companions-bench), built the first time it is asked for.
inline std::filesystem::path catalogue(long items) {
  const char* e = std::getenv("MELVORA_BENCH_DIR");
  const std::filesystem::path root = e ? e : "/tmp/melvora-companions-bench";
  const std::filesystem::path dir = root / ("catalogue-" + std::to_string(items));
  if (!std::filesystem::exists(dir / "built")) {
    std::fprintf(stderr, "building a catalogue of %ld items in %s\n", items, dir.c_str());
    std::filesystem::remove_all(dir);
    build(dir, items);
    std::FILE* f = std::fopen((dir / "built").c_str(), "w");
    if (f) std::fclose(f);
  }
  return dir;
}

}  // namespace melvora::bench
