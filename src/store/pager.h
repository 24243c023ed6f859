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

// The newest committed image of a page the journal holds and its file may not: the page as
// the frames of the journal's current generation leave it. `ok` false: it failed its checksum
// (a read of it fails as a bad page read from the file would).
struct JournalPage {
  std::vector<std::uint8_t> data;
  bool ok = true;
};

struct DiskFile {
  std::string path;
  int fd = -1;
  std::uint32_t pageSize = 4096;
  bool present = false;
  std::unordered_map<std::uint32_t, CachedPage> cache;       // clean pages
  std::map<std::uint32_t, std::vector<std::uint8_t>> dirty;  // this update's pages
  std::unordered_map<std::uint32_t, JournalPage> journalled;  // committed since the last checkpoint
  std::vector<std::vector<std::uint8_t>> spare;              // evicted buffers, reused
  // Pages the file was found to hold (with the journalled ones) in the journal's current
  // generation: where the bound on the pages its frames may name starts (invariant 19).
  std::uint64_t heldPages = 0;
};

// DiskFile 0 is the data file, 1 the memo file, 2 + k the file of key k.
class Pager {
 public:
  Env* env = nullptr;
  std::vector<DiskFile> disks;
  std::uint64_t tick = 0;
  bool touched = false;  // writable() or fresh() called since the caller last cleared it

  int corruptCode(int d) const;
  // A page as this update sees it: its changed image, else the cached one, else its
  // journalled one, else the one read now.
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
  // REQUIRES: no page pointer is held. Keeps the most recently used pages of a full cache, and
  // always the clean image of a page this update changed (the commit journals its changes
  // against it).
  void trimCaches();
  void abandon();  // forgets this update's pages
  void keepAsClean();   // this update's pages, now on disk, become the clean cache
  // This update's pages, now committed to the journal, become the journalled pages.
  void keepAsJournalled();
  void dropJournalled();
  std::size_t journalledPages() const;
  // Whether the page is at hand without a read.
  bool cached(int d, std::uint32_t pg) const;
  // Brings pages [first, first + count) of disk file d, read straight from the file into buf
  // (`got` bytes, as the read returned), up to date with the journalled pages. Returns how many
  // of them there are whole: the file may not hold yet the pages only the journal has.
  std::size_t patch(int d, std::uint32_t first, std::size_t count, std::uint8_t* buf,
                    ssize_t got) const;
  // The bytes of disk file d with the pages only the journal holds yet; < 0 when its size
  // cannot be had.
  off_t extent(int d) const;
  std::size_t dirtyBytes() const;
};

// The pages of one disk file, as the B+tree sees them.
struct PageView {
  Pager& pager;
  int d;
  std::uint32_t pageSize() const { return pager.disks[std::size_t(d)].pageSize; }
  const std::uint8_t* page(std::uint32_t pg) const { return pager.page(d, pg); }
  std::uint8_t* writable(std::uint32_t pg) const { return pager.writable(d, pg); }
  std::uint8_t* fresh(std::uint32_t pg) const { return pager.fresh(d, pg); }
  void trim() const { pager.trimCaches(); }
};

}  // namespace melvora::store
