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

// The memo file. Page 0 is the header; every other page is a top page (the directory pages of
// a range of records), a directory page (where each record's memo lives) or a heap page (the
// memos themselves, as variable-length chunks). A record whose memo is blank has no chunk, and
// a range of records without any memo has no directory page.
namespace memofmt {
constexpr std::uint32_t kVersion = 2;  // 1: a fixed slot of memoSize bytes per record
// Header: 0 checksum, 4 magic, 8 version, 12 zero (the one-slot format kept the memo size here,
// so a reader of that format refuses this one), 16 page bytes, 20 memo bytes, 24 layout hash,
// 32 first page of the free list, 36 pages in use; from 64 the top pages' numbers.
constexpr std::uint32_t kHdrVersion = 8, kHdrOldMemo = 12, kHdrPage = 16, kHdrMemo = 20,
                        kHdrLayout = 24, kHdrFreeHead = 32, kHdrPages = 36, kHdrTops = 64;
// Every other page: 0 checksum, 4 kind.
enum Kind : std::uint8_t { kTop = 1, kDir = 2, kHeap = 3 };
constexpr std::uint32_t kKind = 4;
// Top and directory pages: entries from byte 8; a top entry is a directory page's number
// (0: none), a directory entry a chunk's place (heap page, entry index; page 0: blank memo).
constexpr std::uint32_t kTableBase = 8, kTopEntry = 4, kDirEntry = 6;
// Heap page: 5 on the free list (0/1), 6 entries, 8 next page of the free list, 12 lowest
// chunk byte; from 16 the entries (chunk offset, chunk length; length 0: unused), chunks packed
// from the end of the page down.
constexpr std::uint32_t kOnList = 5, kCount = 6, kNext = 8, kLow = 12, kEntries = 16, kEntry = 4;
// Chunk text: a token byte t < 0x80 is followed by t + 1 literal bytes; t >= 0x80 stands for
// t - 0x7F blanks. Trailing blanks are left out.
constexpr std::uint8_t kBlankRun = 0x80;
}  // namespace memofmt

}  // namespace melvora::store::fmt
