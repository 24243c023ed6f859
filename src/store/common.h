// What every part of the store shares: its failure, its constants and error mapping.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

// A precondition of a part's entry point: the state it must be in. Checked in the sanitizer
// build (MELVORA_CHECKED), where a wrong sequence stops at once with where and what; the
// release build leaves it out, as a comment would.
#ifdef MELVORA_CHECKED
#define MELVORA_EXPECTS(cond) \
  ((cond) ? void(0) : ::melvora::store::expectsFailed(#cond, __FILE__, __LINE__))
#else
#define MELVORA_EXPECTS(cond) ((void)0)
#endif

namespace melvora::store {

[[noreturn]] void expectsFailed(const char* what, const char* file, int line);

// One of a file's disk files: the data file, the memo file, key k's file (the pager holds
// these three kinds, at index() in its list), or one it does not: the journal, a swap's log
// (SWAP.LOG, invariant 18), the directory. The default is none in particular.
class DiskId {
 public:
  constexpr DiskId() = default;
  static constexpr DiskId data() { return DiskId(0); }
  static constexpr DiskId memo() { return DiskId(1); }
  static constexpr DiskId key(std::size_t k) { return DiskId(kFirstKey + int(k)); }
  static constexpr DiskId journal() { return DiskId(-2); }
  static constexpr DiskId swapLog() { return DiskId(-3); }
  static constexpr DiskId directory() { return DiskId(-4); }
  // The pager's disk file at index i: how the journal's frames and a walk over all name them.
  static constexpr DiskId at(std::size_t i) { return DiskId(int(i)); }

  constexpr bool none() const { return v_ == -1; }
  constexpr bool paged() const { return v_ >= 0; }
  constexpr bool isKey() const { return v_ >= kFirstKey; }
  constexpr std::size_t index() const {
    MELVORA_EXPECTS(paged());
    return std::size_t(v_);
  }
  friend constexpr bool operator==(DiskId, DiskId) = default;

 private:
  static constexpr int kFirstKey = 2;
  explicit constexpr DiskId(int v) : v_(v) {}
  int v_ = -1;
};

// Failure inside the store; caught at the edge of every public operation. `disk` is the disk
// file it concerns, none when it is none in particular.
struct Fail {
  int code;
  DiskId disk{};
  bool elsewhere = false;  // refused by a lock another station holds: ERROR says so
};
[[noreturn]] inline void fail(int code, DiskId disk = {}) {
  throw Fail{code, disk};
}
inline constexpr const char* kSwapLog = "SWAP.LOG";

// The store's code for a failed write or sync's errno (ENOSPC: disk full, EFBIG: file too
// large, ...).
int errnoCode(int e);
// The same for a failed sync of the directory: the directory the store works in is there, so
// what it reports is the cause, never a missing file.
int dirSyncCode(int e);
// The store's code for a failed lock call's errno (EAGAIN: taken elsewhere, ENOLCK: none).
int lockErr(int e);
// Fails with lockErr(e); a lock taken elsewhere says that the file is in use by another
// station rather than that access is denied (the code stays 5 for callers that test it).
[[noreturn]] void failLock(int e, DiskId disk = {});
// Fails with 5 because another station has the file (open alone, every hold slot taken).
[[noreturn]] void failInUse(DiskId disk = {});

namespace layout {
// Lock bytes, all on the data file and far beyond any data.
constexpr off_t kOpenLock = 0x40000000;
constexpr off_t kUpdateLock = kOpenLock + 1;
constexpr off_t kHoldLock = kOpenLock + 2;
constexpr off_t kIndexLock = kOpenLock + 0x100;  // a station building NAME.TRI
// Held shared by every station waiting for the update byte: a batch writer lets them have
// it before its next batch (invariant 17).
constexpr off_t kWaitLock = kOpenLock + 3;
constexpr off_t kLiveBase = kOpenLock + 0x1000;
constexpr int kHoldSlots = 128;
// Journal file: header, hold table, then the frames.
constexpr off_t kJnlHeader = 0;
constexpr off_t kHoldBase = 4096;
constexpr off_t kFrameBase = 65536;
constexpr off_t kJournalLimit = 4 << 20;
constexpr std::size_t kCachePages = 256;  // per disk file: 1 MiB at 4 KiB pages
}  // namespace layout

}  // namespace melvora::store
