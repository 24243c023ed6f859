#include "store/format.h"

#include <algorithm>

namespace melvora::store::ondisk {

namespace {

constexpr std::uint64_t k1 = 0x9E3779B97F4A7C15ull, k2 = 0xC2B2AE3D27D4EB4Full;

// The sixteen lanes' sums over the whole 64-byte blocks of p, kept in vector registers.
#if defined(__GNUC__)
__attribute__((always_inline))
#endif
inline void
blockSums(const std::uint8_t* p, std::size_t full, std::uint64_t s1[16], std::uint64_t s2[16]) {
  using U32x4 = std::uint32_t __attribute__((vector_size(16)));
  using U64x4 = std::uint64_t __attribute__((vector_size(32)));
  U64x4 a1[4] = {}, a2[4] = {};
  for (std::size_t i = 0; i < full; i += 64)
    for (int q = 0; q < 4; ++q) {
      U32x4 w;
      std::memcpy(&w, p + i + 16 * q, 16);
      a1[q] += __builtin_convertvector(w, U64x4);
      a2[q] += a1[q];
    }
  for (int l = 0; l < 16; ++l) {
    s1[l] = a1[l / 4][l % 4];
    s2[l] = a2[l / 4][l % 4];
  }
}

}  // namespace

// Every page read is checked with it, so it is built for wider vectors as well, chosen by the
// processor at start; the sums, and so the checksum, are the same either way. (Not under
// ThreadSanitizer: the chooser runs before the sanitizer is set up, and crashes.)
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__) && !defined(__SANITIZE_THREAD__)
#define MELVORA_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define MELVORA_CLONES
#endif
MELVORA_CLONES
std::uint64_t hash64(const void* data, std::size_t n, std::uint64_t seed) {
  const std::uint8_t* p = static_cast<const std::uint8_t*>(data);
  std::uint64_t s1[16], s2[16];
  const std::size_t full = n / 64 * 64;
  blockSums(p, full, s1, s2);
  std::uint64_t h = seed ^ k1 ^ n;
  for (int l = 0; l < 16; ++l) {
    h = (h ^ s1[l]) * k2;
    h = (h ^ s2[l]) * k1;
    h ^= h >> 29;
  }
  for (std::size_t i = full; i < n; ++i) h = (h ^ p[i]) * k2;
  h ^= h >> 32;
  h *= k1;
  h ^= h >> 29;
  return h;
}

// The fold and the tail of hash64 are chains of dependent multiplies, which leave the
// processor idle for most of a short page; four pages side by side keep it busy.
MELVORA_CLONES
void hash64x4(const void* const data[4], std::size_t n, std::uint64_t seed, std::uint64_t out[4]) {
  constexpr int W = 4;
  const std::uint8_t* p[W];
  std::uint64_t s1[W][16], s2[W][16];
  const std::size_t full = n / 64 * 64;
  for (int j = 0; j < W; ++j) {
    p[j] = static_cast<const std::uint8_t*>(data[j]);
    blockSums(p[j], full, s1[j], s2[j]);
  }
  std::uint64_t h0 = seed ^ k1 ^ n, h1 = h0, h2 = h0, h3 = h0;
  auto fold = [](std::uint64_t h, std::uint64_t a, std::uint64_t b) {
    h = (h ^ a) * k2;
    h = (h ^ b) * k1;
    return h ^ (h >> 29);
  };
  for (int l = 0; l < 16; ++l) {
    h0 = fold(h0, s1[0][l], s2[0][l]);
    h1 = fold(h1, s1[1][l], s2[1][l]);
    h2 = fold(h2, s1[2][l], s2[2][l]);
    h3 = fold(h3, s1[3][l], s2[3][l]);
  }
  for (std::size_t i = full; i < n; ++i) {
    h0 = (h0 ^ p[0][i]) * k2;
    h1 = (h1 ^ p[1][i]) * k2;
    h2 = (h2 ^ p[2][i]) * k2;
    h3 = (h3 ^ p[3][i]) * k2;
  }
  auto finish = [](std::uint64_t h) {
    h ^= h >> 32;
    h *= k1;
    return h ^ (h >> 29);
  };
  out[0] = finish(h0), out[1] = finish(h1), out[2] = finish(h2), out[3] = finish(h3);
}

void pagesOk(const std::uint8_t* const* pages, std::size_t count, std::uint32_t pageSize,
             std::uint8_t* ok) {
  std::size_t i = 0;
  for (; i + 4 <= count; i += 4) {
    const void* at[4];
    for (int j = 0; j < 4; ++j) at[j] = pages[i + j] + 4;
    std::uint64_t h[4];
    hash64x4(at, pageSize - 4, 0, h);
    for (int j = 0; j < 4; ++j) ok[i + j] = rd32(pages[i + j]) == std::uint32_t(h[j]);
  }
  for (; i < count; ++i) ok[i] = pageOk(pages[i], pageSize);
}

void pagesOk(const std::uint8_t* base, std::size_t count, std::uint32_t pageSize,
             std::uint8_t* ok) {
  constexpr std::size_t kAtOnce = 64;
  const std::uint8_t* at[kAtOnce];
  for (std::size_t i = 0; i < count; i += kAtOnce) {
    const std::size_t n = std::min(kAtOnce, count - i);
    for (std::size_t j = 0; j < n; ++j) at[j] = base + (i + j) * pageSize;
    pagesOk(at, n, pageSize, ok + i);
  }
}

}  // namespace melvora::store::ondisk
