// The pager: a file's disk files as numbered pages, each checked when read, kept in a bounded
// cache of clean pages, and an update's changed pages collected apart until the journal takes
// them (invariant 2 in recovery.md).
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "store/common.h"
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

// The data file, the memo file, then the key files, at their DiskId's index.
class Pager {
 public:
  explicit Pager(Env* env) : env_(env) {}
  // Disk files are added once, in their DiskId's order, before any page is asked for.
  DiskFile& addDisk(std::string path, std::uint32_t pageSize);

  DiskFile& disk(DiskId d) {
    MELVORA_EXPECTS(d.index() < disks_.size());
    return disks_[d.index()];
  }
  const DiskFile& disk(DiskId d) const {
    MELVORA_EXPECTS(d.index() < disks_.size());
    return disks_[d.index()];
  }
  std::size_t diskCount() const { return disks_.size(); }
  Env& env() const { return *env_; }
  // Every disk file in DiskId order, for a walk over them all (index i is DiskId::at(i)).
  std::span<DiskFile> disks() { return disks_; }
  std::span<const DiskFile> disks() const { return disks_; }

  // Whether writable() or fresh() was called since clearTouched().
  bool touched() const { return touched_; }
  void clearTouched() { touched_ = false; }

  static int corruptCode(DiskId d);
  // A page as this update sees it: its changed image, else the cached one, else its
  // journalled one, else the one read now.
  // The pointer stays good until the next page call that may read.
  const std::uint8_t* page(DiskId d, std::uint32_t pg);
  // The page's image in this update, to change.
  std::uint8_t* writable(DiskId d, std::uint32_t pg);
  // A zeroed page in this update, for one beyond the file's end.
  std::uint8_t* fresh(DiskId d, std::uint32_t pg);
  // Reads those of the pages that are not cached with one batched read (Env::readMany), so
  // that they are in flight together, and caches the good ones; a page that fails is left for
  // page() to read again and report.
  void readTogether(DiskId d, std::vector<std::uint32_t> pgs);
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
  // The journalled pages, now written in place, become the clean cache (a bad one is dropped).
  void keepJournalledAsClean();
  std::size_t journalledPages() const;
  // Whether the page is at hand without a read.
  bool cached(DiskId d, std::uint32_t pg) const;
  // Brings pages [first, first + count) of disk file d, read straight from the file into buf
  // (`got` bytes, as the read returned), up to date with the journalled pages. Returns how many
  // of them there are whole: the file may not hold yet the pages only the journal has.
  std::size_t patch(DiskId d, std::uint32_t first, std::size_t count, std::uint8_t* buf,
                    ssize_t got) const;
  // The bytes of disk file d with the pages only the journal holds yet; < 0 when its size
  // cannot be had.
  off_t extent(DiskId d) const;
  std::size_t dirtyBytes() const;

 private:
  // The entries of `pages` (cache or journalled) that this update's pages will take, made
  // empty beforehand, and room for the spare buffers: all of it or, out of memory, none.
  template <class Map>
  void makeRoomToKeep(Map DiskFile::*pages);

  Env* env_;
  std::vector<DiskFile> disks_;
  std::uint64_t tick_ = 0;
  bool touched_ = false;
};

// The pages of one disk file, as the B+tree sees them.
struct PageView {
  Pager& pager;
  DiskId d;
  std::uint32_t pageSize() const { return pager.disk(d).pageSize; }
  const std::uint8_t* page(std::uint32_t pg) const { return pager.page(d, pg); }
  std::uint8_t* writable(std::uint32_t pg) const { return pager.writable(d, pg); }
  std::uint8_t* fresh(std::uint32_t pg) const { return pager.fresh(d, pg); }
  void trim() const { pager.trimCaches(); }
};

}  // namespace melvora::store
