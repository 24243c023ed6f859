// On-disk helpers shared by the store and its maintenance tools.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace melvora::store::fmt {

inline std::uint32_t rd32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
         std::uint32_t(p[3]) << 24;
}
inline void wr32(std::uint8_t* p, std::uint32_t v) {
  p[0] = std::uint8_t(v);
  p[1] = std::uint8_t(v >> 8);
  p[2] = std::uint8_t(v >> 16);
  p[3] = std::uint8_t(v >> 24);
}
inline std::uint64_t rd64(const std::uint8_t* p) {
  return std::uint64_t(rd32(p)) | std::uint64_t(rd32(p + 4)) << 32;
}
inline void wr64(std::uint8_t* p, std::uint64_t v) {
  wr32(p, std::uint32_t(v));
  wr32(p + 4, std::uint32_t(v >> 32));
}
inline std::uint16_t rd16(const std::uint8_t* p) {
  return std::uint16_t(p[0] | p[1] << 8);
}
inline void wr16(std::uint8_t* p, std::uint16_t v) {
  p[0] = std::uint8_t(v);
  p[1] = std::uint8_t(v >> 8);
}
inline std::uint32_t be32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}

// A fast 64-bit checksum (four independent lanes so it runs near memory speed); it guards
// against torn and garbled pages, not against an adversary.
inline std::uint64_t hash64(const void* data, std::size_t n, std::uint64_t seed = 0) {
  const std::uint8_t* p = static_cast<const std::uint8_t*>(data);
  constexpr std::uint64_t k1 = 0x9E3779B97F4A7C15ull, k2 = 0xC2B2AE3D27D4EB4Full;
  std::uint64_t h[4] = {seed ^ k1, seed ^ k2, seed + k1, seed - k2};
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    for (int l = 0; l < 4; ++l) {
      std::uint64_t w;
      std::memcpy(&w, p + i + 8 * l, 8);
      h[l] = (h[l] ^ w) * k1;
      h[l] ^= h[l] >> 31;
    }
  }
  std::uint64_t r = h[0] ^ (h[1] * k2) ^ (h[2] >> 7) ^ (h[3] * k1) ^ n;
  for (; i < n; ++i) r = (r ^ p[i]) * k2;
  r ^= r >> 29;
  r *= k1;
  r ^= r >> 32;
  return r;
}
inline std::uint32_t sum32(const void* data, std::size_t n, std::uint64_t seed = 0) {
  return std::uint32_t(hash64(data, n, seed));
}

}  // namespace melvora::store::fmt
