// The audio items and selections the round-trip and share benchmarks build and look for, the
// same rows in the store and in SQLite.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "bench_util.h"

namespace melvora::bench {

inline const char* const kWords[] = {"Blue",   "Night", "Rain",  "River",  "Song", "Amber",
                              "Golden", "Heart", "Ocean", "Winter", "Love", "Road",
                              "Home",   "Light", "Dark",  "Echo"};
inline const char* const kMedia[] = {"CD", "LP", "TAPE"};

struct Item {
  std::string code, artist, title, media, comment;
};
// Item i of n's code and title: the keys the benchmarks look for.
inline std::string codeOf(long i, long n) {
  char b[32];
  std::snprintf(b, sizeof b, "A%07ld", (i * 7919L) % n);
  return b;
}
inline std::string titleOf(long i) {
  const std::uint64_t h = mix(std::uint64_t(i) + 1);
  char b[96];
  std::snprintf(b, sizeof b, "%s %s %ld", kWords[(h >> 20) % 16], kWords[(h >> 24) % 16], i);
  return b;
}
inline Item item(long i, long n) {
  Item it;
  char b[96];
  it.code = codeOf(i, n);
  const std::uint64_t h = mix(std::uint64_t(i) + 1);
  std::snprintf(b, sizeof b, "Artist %05u", unsigned(h % 20000));
  it.artist = b;
  it.title = titleOf(i);
  it.media = kMedia[i % 3];
  std::snprintf(b, sizeof b, "Bought in %ld, sleeve %s", 1960 + i % 60, i % 2 ? "worn" : "fine");
  it.comment = b;
  return it;
}
struct Selection {
  int number;
  std::string title;
  long length;
};
inline Selection selection(long i, int k) {
  return {k, "Song " + std::to_string(k) + " of item " + std::to_string(i), 6000L * (3 + k) + 1};
}

}  // namespace melvora::bench
