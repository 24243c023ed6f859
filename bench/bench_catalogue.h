// The catalogue the companions' and the web view's benchmarks share: audio items with two
// selections each, built once (store not durable) and reused.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "bench_util.h"
#include "data/data.h"
#include "screen/screen.h"

namespace melvora::bench {


// The rows of item i and its two selections, the same for the catalogue and its SQLite twin.
struct Rows {
  std::string code, artist, title, media, comment, song[2];
  long length[2];
};
inline Rows rows(long i) {
  Rows r;
  char b[96];
  std::snprintf(b, sizeof b, "A%07ld", i);
  r.code = b;
  std::snprintf(b, sizeof b, "Artist %ld", i % 50000);
  r.artist = b;
  std::snprintf(b, sizeof b, "Album number %ld", i);
  r.title = b;
  r.media = i % 3 ? "CD" : "LP";
  std::snprintf(b, sizeof b, "Bought in %ld, sleeve %s", 1960 + i % 60, i % 2 ? "worn" : "fine");
  r.comment = b;
  for (int n = 1; n <= 2; ++n) {
    std::snprintf(b, sizeof b, "Song %d of album %ld", n, i);
    r.song[n - 1] = b;
    r.length[n - 1] = 1 + 6000 * (3 + n);
  }
  return r;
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
  const auto t0 = Clock::now();
  for (long i = 0; i < items; ++i) {
    const Rows r = rows(i);
    ctx.AUDIO.CLEAR();
    ctx.AUD.AUDIO_CODE.set(r.code);
    ctx.AUD.ARTIST.set(r.artist);
    ctx.AUD.TITLE.set(r.title);
    ctx.AUD.MEDIA.set(r.media);
    ctx.AUD.COMMENT.set(r.comment);
    ctx.AUDIO.ADD();
    if (ctx.store.ERRORCODE()) throw std::runtime_error(ctx.store.ERROR());
    for (int n = 1; n <= 2; ++n) {
      ctx.AUD_SEL.CLEAR();
      ctx.SEA.ITEM_CODE.set(r.code);
      ctx.SEA.NUMBER.setNum(n);
      ctx.SEA.TITLE.set(r.song[n - 1]);
      ctx.SEA.LENGTH.setNum(r.length[n - 1]);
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
