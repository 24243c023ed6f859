// The pager: a file's disk files as numbered pages, each checked when read, kept in a bounded
// cache of clean pages, and an update's changed pages collected apart until the journal takes
// them (invariant 2 in docs/store.md).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "store/env.h"

namespace melvora::store {

struct CachedPage {
  std::vector<std::uint8_t> data;
  std::uint64_t used = 0;  // the tick of its last use, for eviction
};

struct Disk {
  std::string path;
  int fd = -1;
  std::uint32_t P = 4096;
  bool present = false;
  std::unordered_map<std::uint32_t, CachedPage> cache;       // clean pages
  std::map<std::uint32_t, std::vector<std::uint8_t>> dirty;  // this update's pages
  std::vector<std::vector<std::uint8_t>> spare;              // evicted buffers, reused
};

// Disk 0 is the data file, 1 the memo file, 2 + k the file of key k.
class Pager {
 public:
  Env* env = nullptr;
  std::vector<Disk> disks;
  std::uint64_t tick = 0;
  bool touched = false;  // writable() or fresh() called since the caller last cleared it

  int corruptCode(int d) const;
  // A page as this update sees it: its changed image, else the cached or freshly read one.
  // The pointer stays good until the next page call that may read.
  const std::uint8_t* page(int d, std::uint32_t pg);
  // The page's image in this update, to change.
  std::uint8_t* writable(int d, std::uint32_t pg);
  // A zeroed page in this update, for one beyond the file's end.
  std::uint8_t* fresh(int d, std::uint32_t pg);
  // Reads those of the pages that are not cached with one batched read (Env::readMany), so
  // that they are in flight together, and caches the good ones; a page that fails is left for
  // page() to read again and report.
  void readTogether(int d, std::vector<std::uint32_t> pgs);
  void dropCaches();
  // REQUIRES: no page pointer is held. Keeps the recently used half of a full cache, and
  // always the clean image of a page this update changed (a failed commit writes it back).
  void trimCaches();
  void abandon();  // forgets this update's pages
  void settle();   // this update's pages, now on disk, become the clean cache
  std::size_t dirtyBytes() const;
};

// The pages of one disk file, as the B+tree sees them.
struct PageView {
  Pager& pager;
  int d;
  std::uint32_t P() const { return pager.disks[std::size_t(d)].P; }
  const std::uint8_t* page(std::uint32_t pg) const { return pager.page(d, pg); }
  std::uint8_t* writable(std::uint32_t pg) const { return pager.writable(d, pg); }
  std::uint8_t* fresh(std::uint32_t pg) const { return pager.fresh(d, pg); }
  void trim() const { pager.trimCaches(); }
};

}  // namespace melvora::store
