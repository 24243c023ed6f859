// Internals of the store, shared by store.cpp and maintenance.cpp.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "store/env.h"
#include "store/format.h"
#include "store/store.h"

namespace melvora::store {

// Failure inside the store; caught at the edge of every public operation. `disk` is the disk
// file it concerns (0 data, 1 memo, 2 + k key k), -1 when it is none in particular.
struct Fail {
  int code;
  int disk = -1;
};
[[noreturn]] inline void fail(int code, int disk = -1) {
  throw Fail{code, disk};
}

namespace lay {
constexpr std::uint32_t kVersion = 1;
constexpr std::uint32_t kMagicData = 0x44564C4D;   // "MLVD"
constexpr std::uint32_t kMagicMemo = 0x4D564C4D;   // "MLVM"
constexpr std::uint32_t kMagicKey = 0x4B564C4D;    // "MLVK"
constexpr std::uint32_t kMagicJnl = 0x4A564C4D;    // "MLVJ"
constexpr std::uint32_t kMagicFrame = 0x46564C4D;  // "MLVF"
// Lock bytes, all on the data file and far beyond any data.
constexpr off_t kOpenLock = 0x40000000;
constexpr off_t kUpdateLock = kOpenLock + 1;
constexpr off_t kHoldLock = kOpenLock + 2;
constexpr off_t kLiveBase = kOpenLock + 0x1000;
constexpr int kHoldSlots = 128;
constexpr int kHoldSlotSize = 32;
// Journal file: header, hold table, then the frames.
constexpr off_t kJnlHeader = 0;
constexpr off_t kHoldBase = 4096;
constexpr off_t kFrameBase = 65536;
constexpr off_t kJournalLimit = 4 << 20;
constexpr std::uint32_t kPageHeader = 8;  // data and memo pages: checksum, spare
constexpr std::uint32_t kKeyHeader = 16;  // key pages: checksum, type, count, prev, next
constexpr std::size_t kCachePages = 256;  // per disk file: 1 MiB at 4 KiB pages
// Entries BUILD sorts in memory at once; tests make it small to exercise the merge.
inline std::size_t buildRunBytes = 4u << 20;
// Key entries verify checks in record order at once; tests make it small to cross blocks.
inline std::size_t verifyBlockEntries = 1u << 18;
}  // namespace lay

inline bool isNumber(Kind k) {
  return k == Kind::Decimal || k == Kind::Long;
}
// The value of a number field whose bytes start at p: two bytes for small decimals, else four.
inline std::int64_t decodeNumber(const FieldDecl& f, const char* p) {
  const auto* b = reinterpret_cast<const std::uint8_t*>(p);
  if (fieldBytes(f) == 2) return std::int16_t(fmt::rd16(b));
  return std::int32_t(fmt::rd32(b));
}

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

struct JournalHeader {
  std::uint32_t dirty = 0;
  std::uint64_t gen = 0;
  std::uint64_t counter = 0;
  std::uint64_t tail = lay::kFrameBase;
};

struct File::Impl {
  Store& store;
  FileDecl decl;
  Env* env = nullptr;
  std::vector<int> off;  // byte offset of each field in the record
  int recLen = 0;
  std::string rec, memo;  // the record buffer

  // Geometry.
  std::uint32_t slotSize = 0, dataPer = 0, memoPer = 0;
  std::vector<std::uint32_t> valLen;  // per key: bytes of the value part of an entry

  // Open state.
  bool open = false, exclusive = false;
  bool skipBadKeys = false;  // the next open leaves out key files it cannot use (shareForScan)
  std::vector<Disk> disks;  // 0 data, 1 memo, 2 + k key k
  int jnlFd = -1;
  std::uint64_t tick = 0;
  std::vector<std::uint8_t> jbuf;  // frames of the update being committed
  std::string jnlPath;
  JournalHeader jh;
  std::uint64_t seenGen = ~0ull, seenCounter = ~0ull;
  int lockHeld = -1;  // -1 none, F_RDLCK (which is 0) or F_WRLCK on the update byte
  int holdSlot = -1;
  std::uint64_t token = 0;

  // Station state of this file.
  std::int64_t current = 0;
  std::int64_t heldRec = 0;
  bool holdArmed = false;
  double holdSeconds = -1;  // -1: wait until released
  int curKey = -1;          // -1: record-number order
  bool atEnds = true;       // SET(key): NEXT reads the first, PREVIOUS the last
  std::string pos;          // the position: just before the first entry >= pos
  bool prevIncl = false;    // after SET(key, key, n)
  std::int64_t inclN = 0;
  bool eof = false, bof = false;

  Impl(Store& s, FileDecl d);

  // ---- pages ----
  Disk& key(int k) { return disks[2 + k]; }
  int corruptCode(int d) const {
    return d == 0 ? E_BAD_DATA_FILE : d == 1 ? E_BAD_MEMO_FILE : E_INVALID_KEY_FILE;
  }
  const std::uint8_t* page(int d, std::uint32_t pg);
  std::uint8_t* writable(int d, std::uint32_t pg);
  std::uint8_t* fresh(int d, std::uint32_t pg);
  void dropCaches();
  void trimCaches();

  // ---- locks and journal ----
  void lockUpdate(short type);
  void unlockUpdate();
  void readJournalHeader();
  void writeJournalHeader();
  void newJournal();
  void noteJournal();
  void beginRead();
  void beginWrite();
  void commit();
  void abandon();
  void replay();
  void checkpoint();
  void syncAll();

  // ---- records ----
  // Where record r lives: its data page and the offset of its slot (status byte, then the
  // record) in that page; its memo page and the memo's offset in it.
  std::uint32_t dataPage(std::uint32_t r) const { return 1 + (r - 1) / dataPer; }
  std::uint32_t slotOffset(std::uint32_t r) const {
    return lay::kPageHeader + ((r - 1) % dataPer) * slotSize;
  }
  std::uint32_t memoPage(std::uint32_t r) const { return 1 + (r - 1) / memoPer; }
  std::uint32_t memoOffset(std::uint32_t r) const {
    return lay::kPageHeader + ((r - 1) % memoPer) * std::uint32_t(decl.memoSize);
  }
  const std::uint8_t* slot(std::uint32_t r) { return page(0, dataPage(r)) + slotOffset(r); }
  std::uint32_t slotCount() { return fmt::rd32(page(0, 0) + 28); }
  std::uint32_t liveCount() { return fmt::rd32(page(0, 0) + 32); }
  bool live(std::uint32_t r);
  void loadRecord(std::uint32_t r, std::string& out, std::string& memoOut);

  // ---- keys ----
  std::string value(int k, const std::string& record) const;  // folded, encoded
  bool blank(int k, const std::string& record) const;
  std::string entry(int k, const std::string& record, std::uint32_t r) const;
  std::optional<std::string> seekGE(int k, const std::string& t);
  std::optional<std::string> seekLT(int k, const std::string& t);
  // Every entry of key k in order, leaf by leaf, until `each` returns false; a garbled chain
  // fails with E_INVALID_KEY_FILE.
  void walkKey(int k, const std::function<bool(std::string_view)>& each);
  void insertEntry(int k, const std::string& e);
  void removeEntry(int k, const std::string& e);
  bool valueTaken(int k, const std::string& v, std::uint32_t except);
  std::uint32_t entryLen(int k) const { return valLen[k] + 4; }

  // ---- opening ----
  void openFiles(bool excl);
  void checkKeyHeader(int k);
  void closeFiles();
  void createFiles();
  void ensureOpen();
  void takeHoldSlot();
  void recoverAtOpen();

  // ---- holds ----
  // Slot of a live other station holding r, or -1; with `take`, takes r when it is free.
  std::int64_t holder(std::uint32_t r, bool take);
  void breakHold(int slot, std::uint32_t r);  // clears another station's stale hold of r
  void setMyHold(std::int64_t r);             // 0: none
  void writeMyHold(std::int64_t r);
  void clearSlot(int i);
};

}  // namespace melvora::store
