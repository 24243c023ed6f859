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

// A fast 64-bit checksum of pages: sixteen lanes of position-weighted sums over 32-bit words
// (so it vectorises), folded by a multiply-mix. It guards against torn and garbled pages, not
// against an adversary.
std::uint64_t hash64(const void* data, std::size_t n, std::uint64_t seed = 0);
// hash64 of four areas of n bytes each, at once: out[j] == hash64(data[j], n, seed).
void hash64x4(const void* const data[4], std::size_t n, std::uint64_t seed, std::uint64_t out[4]);
inline std::uint32_t sum32(const void* data, std::size_t n, std::uint64_t seed = 0) {
  return std::uint32_t(hash64(data, n, seed));
}

// Every page of P bytes starts with the checksum of the rest.
inline void sealPage(std::uint8_t* p, std::uint32_t P) {
  wr32(p, sum32(p + 4, P - 4));
}
inline bool pageOk(const std::uint8_t* p, std::uint32_t P) {
  return rd32(p) == sum32(p + 4, P - 4);
}
// ok[i] = pageOk(page i) for the count pages of P bytes at base, four at a time.
void pagesOk(const std::uint8_t* base, std::size_t count, std::uint32_t P, std::uint8_t* ok);

}  // namespace melvora::store::fmt
