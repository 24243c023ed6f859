// On-disk formats shared by the store and its maintenance tools: checksums and the layout of
// every header and frame.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace melvora::store::ondisk {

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

// Every page of pageSize bytes starts with the checksum of the rest (invariant 10 of recovery.md).
inline void sealPage(std::uint8_t* p, std::uint32_t pageSize) {
  wr32(p, sum32(p + 4, pageSize - 4));
}
inline bool pageOk(const std::uint8_t* p, std::uint32_t pageSize) {
  return rd32(p) == sum32(p + 4, pageSize - 4);
}
// ok[i] = pageOk(page i) for the count pages of pageSize bytes at base, four at a time.
void pagesOk(const std::uint8_t* base, std::size_t count, std::uint32_t pageSize, std::uint8_t* ok);
// The same for pages wherever they lie: ok[i] = pageOk(pages[i]).
void pagesOk(const std::uint8_t* const* pages, std::size_t count, std::uint32_t pageSize,
             std::uint8_t* ok);

// ---- the on-disk layouts: each header and frame is read by its decode and written by its
// encode, nowhere else. Numbers are little-endian; encode leaves the checksum (offset 0) to
// sealPage unless it says otherwise.

constexpr std::uint32_t kVersion = 1;
constexpr std::uint32_t kMagicData = 0x44564C4D;   // "MLVD"
constexpr std::uint32_t kMagicMemo = 0x4D564C4D;   // "MLVM"
constexpr std::uint32_t kMagicKey = 0x4B564C4D;    // "MLVK"
constexpr std::uint32_t kMagicJnl = 0x4E564C4D;    // "MLVN"
constexpr std::uint32_t kMagicFrame = 0x46564C4D;  // "MLVF"

// Page 0 of NAME.DAT: 4 magic, 8 version, 12 record bytes, 16 slot bytes, 20 page bytes,
// 24 first free slot, 28 slots in use, 32 live records, 40 layout hash, 48 memo size.
struct DataHeader {
  std::uint32_t magic = kMagicData, version = kVersion;
  std::uint32_t recordBytes = 0, slotBytes = 0, pageBytes = 0;
  std::uint32_t freeHead = 0, slots = 0, live = 0;
  std::uint64_t layoutHash = 0;
  std::uint32_t memoBytes = 0;
  static DataHeader decode(const std::uint8_t* p) {
    DataHeader h;
    h.magic = rd32(p + 4);
    h.version = rd32(p + 8);
    h.recordBytes = rd32(p + 12);
    h.slotBytes = rd32(p + 16);
    h.pageBytes = rd32(p + 20);
    h.freeHead = rd32(p + 24);
    h.slots = rd32(p + 28);
    h.live = rd32(p + 32);
    h.layoutHash = rd64(p + 40);
    h.memoBytes = rd32(p + 48);
    return h;
  }
  void encode(std::uint8_t* p) const {
    wr32(p + 4, magic);
    wr32(p + 8, version);
    wr32(p + 12, recordBytes);
    wr32(p + 16, slotBytes);
    wr32(p + 20, pageBytes);
    wr32(p + 24, freeHead);
    wr32(p + 28, slots);
    wr32(p + 32, live);
    wr64(p + 40, layoutHash);
    wr32(p + 48, memoBytes);
  }
};

// The data header's record of changes, for the substring index (trigram.cpp): 56 the number of
// updates so far, 64 their chain (a hash over each update's record, number, stamp and
// station), then from kChangeRing a ring of 8-byte entries, one per update (its record, the
// chain after it): update u's entry is at (u - 1) % changeRingSize(pageSize). An index built after
// update c knows which records changed since as long as the ring still holds update c + 1.
constexpr std::uint32_t kChangeCount = 56, kChangeChain = 64, kChangeRing = 128;
inline std::uint32_t changeRingSize(std::uint32_t pageSize) {
  return (pageSize - kChangeRing) / 8;
}
inline std::uint8_t* changeEntry(std::uint8_t* page0, std::uint32_t pageSize, std::uint64_t u) {
  return page0 + kChangeRing + 8 * ((u - 1) % changeRingSize(pageSize));
}

// A data page: 8 bytes of page header (checksum, spare), then its slots. A
// record slot is a status byte (1 live, 0 free) and the record; a free slot holds the number of
// the next free slot right after its status byte.
constexpr std::uint32_t kPageHeader = 8;
constexpr std::uint32_t kSlotLive = 1;
inline std::uint32_t freeNext(const std::uint8_t* slot) {
  return rd32(slot + 1);
}

// The memo file. Page 0 is its header; every other page is a top page (the directory pages of
// a range of records), a directory page (where the memo of each record of a range is) or a
// heap page (the memos, as variable-length chunks). A blank memo has no chunk, and a range of
// records without any memo has no directory page.
//
// Page 0 of NAME.MEM: 4 magic, 8 version, 12 zero (the one-slot format of version 1 kept the
// memo size here, so a reader of that format refuses this one), 16 page bytes, 20 memo bytes,
// 24 layout hash, 32 first page of the free list, 36 pages in use; from 64 the top pages'
// numbers (0: none).
constexpr std::uint32_t kMemoVersion = 2, kOneSlotMemoVersion = 1;
constexpr std::uint32_t kMemoTops = 64;
struct MemoHeader {
  std::uint32_t magic = kMagicMemo, version = kMemoVersion;
  std::uint32_t oneSlotMemoBytes = 0;  // version 1: the memo size; 0 since
  std::uint32_t pageBytes = 0, memoBytes = 0;
  std::uint64_t layoutHash = 0;
  std::uint32_t freeHead = 0, pages = 1;
  static MemoHeader decode(const std::uint8_t* p) {
    MemoHeader h;
    h.magic = rd32(p + 4);
    h.version = rd32(p + 8);
    h.oneSlotMemoBytes = rd32(p + 12);
    h.pageBytes = rd32(p + 16);
    h.memoBytes = rd32(p + 20);
    h.layoutHash = rd64(p + 24);
    h.freeHead = rd32(p + 32);
    h.pages = rd32(p + 36);
    return h;
  }
  void encode(std::uint8_t* p) const {
    wr32(p + 4, magic);
    wr32(p + 8, version);
    wr32(p + 12, oneSlotMemoBytes);
    wr32(p + 16, pageBytes);
    wr32(p + 20, memoBytes);
    wr64(p + 24, layoutHash);
    wr32(p + 32, freeHead);
    wr32(p + 36, pages);
  }
};
// The header fields that change as memos are stored, for the memo code that works on page 0
// in place.
constexpr std::uint32_t kMemoFreeHeadAt = 32, kMemoPagesAt = 36;
// Every other memo page: 0 checksum, 4 kind.
enum MemoPageKind : std::uint8_t { kMemoTop = 1, kMemoDir = 2, kMemoHeap = 3 };
constexpr std::uint32_t kMemoKindAt = 4;
// Top and directory pages: entries from byte 8; a top entry is a directory page's number
// (0: none), a directory entry a chunk's place: heap page (0: blank memo), entry index (16 bits).
constexpr std::uint32_t kMemoTableBase = 8, kMemoTopEntry = 4, kMemoDirEntry = 6;
// A heap page: 5 on the free list (0/1), 6 entries, 8 next page of the free list, 12 lowest
// chunk byte; from 16 the entries (16-bit chunk offset and length; length 0: unused), the
// chunks packed from the end of the page down.
constexpr std::uint32_t kMemoOnListAt = 5, kMemoCountAt = 6, kMemoNextAt = 8, kMemoLowAt = 12,
                        kMemoEntries = 16, kMemoEntry = 4;
// A chunk: the text without its trailing blanks, as tokens: a byte t < 0x80 followed by t + 1
// literal bytes, or t >= 0x80 for t - 0x7F blanks.
constexpr std::uint8_t kMemoBlankRun = 0x80;

// Page 0 of a key file: 4 magic, 8 root page, 12 page count, 16 entries when built, 20 height,
// 24 version, 28 key hash, 36 entry bytes, 40 page bytes.
struct KeyHeader {
  std::uint32_t magic = kMagicKey, root = 1, pages = 2, entries = 0, height = 1;
  std::uint32_t version = kVersion;
  std::uint64_t keyHash = 0;
  std::uint32_t entryBytes = 0, pageBytes = 0;
  static KeyHeader decode(const std::uint8_t* p) {
    KeyHeader h;
    h.magic = rd32(p + 4);
    h.root = rd32(p + 8);
    h.pages = rd32(p + 12);
    h.entries = rd32(p + 16);
    h.height = rd32(p + 20);
    h.version = rd32(p + 24);
    h.keyHash = rd64(p + 28);
    h.entryBytes = rd32(p + 36);
    h.pageBytes = rd32(p + 40);
    return h;
  }
  void encode(std::uint8_t* p) const {
    wr32(p + 4, magic);
    wr32(p + 8, root);
    wr32(p + 12, pages);
    wr32(p + 16, entries);
    wr32(p + 20, height);
    wr32(p + 24, version);
    wr64(p + 28, keyHash);
    wr32(p + 36, entryBytes);
    wr32(p + 40, pageBytes);
  }
};

// The head of a B+tree page: 0 checksum, 4 type (1 leaf, 2 inner), 6 count, 8 previous leaf,
// 12 next leaf. A leaf's entries follow it; an inner page's count+1 child numbers and then its
// count separators.
constexpr std::uint32_t kKeyPageHead = 16;
enum : std::uint8_t { kLeaf = 1, kInner = 2 };
struct KeyPageHead {
  std::uint8_t type = 0;
  std::uint32_t count = 0, prev = 0, next = 0;
  static KeyPageHead decode(const std::uint8_t* p) {
    return KeyPageHead{p[4], rd16(p + 6), rd32(p + 8), rd32(p + 12)};
  }
  void encode(std::uint8_t* p) const {
    p[4] = type;
    wr16(p + 6, std::uint16_t(count));
    wr32(p + 8, prev);
    wr32(p + 12, next);
  }
};

// The journal header (offset 0 of NAME.JNL, 64 bytes, its own checksum at 0): 4 magic,
// 8 version, 12 dirty mark, 16 generation, 24 change counter, 32 tail (where the next frame
// goes); while a bulk load runs, 40 and 48 the sizes in bytes of the data and memo files
// before it.
//
// Version 2 (magic "MLVN"): the pages of committed frames are written in place only at a
// checkpoint, so the journal holds the newest image of the pages it names. Version 1 (magic
// "MLVJ") wrote them in place at every commit. A program of version 1 takes a version 2
// header for a lost one, so it never reads pages in place that only the journal holds; a
// version 1 header is still read (its frames are in place already, or replayed).
constexpr std::size_t kJournalHeaderBytes = 64;
constexpr std::uint32_t kJournalVersion = 2;
constexpr std::uint32_t kMagicJnlV1 = 0x4A564C4D, kJournalVersionV1 = 1;  // "MLVJ"
// The journal header's mark: 0 nothing to do; 1 a checkpoint was writing in place (replay);
// kBulkIntoEmpty a bulk load into an empty file, as an earlier version made it, was writing
// (empty the file: none of its rows was reported); kBulkLoading a bulk load is writing: the
// generation's frames are the clean images of the pages it wrote over (replay them, cut the
// data and memo files to their sizes before, remove the keys' NAME.Knn.NEW); kBulkCommitted
// the load is whole, its keys in NAME.Knn.NEW (rename those still there).
constexpr std::uint32_t kBulkIntoEmpty = 2, kBulkLoading = 3, kBulkCommitted = 4;
struct JournalHeader {
  std::uint32_t version = kJournalVersion;  // as read; encode always writes the current one
  std::uint32_t dirty = 0;
  std::uint64_t gen = 0;
  std::uint64_t counter = 0;
  std::uint64_t tail = 0;
  std::uint64_t bulkDataBytes = 0, bulkMemoBytes = 0;
  // False when the bytes are no journal header (cut, garbled or never written).
  static bool decode(const std::uint8_t* p, std::size_t n, JournalHeader& h) {
    if (n != kJournalHeaderBytes || !pageOk(p, kJournalHeaderBytes)) return false;
    const std::uint32_t magic = rd32(p + 4);
    if (magic == kMagicJnl && rd32(p + 8) == kJournalVersion)
      h.version = kJournalVersion;
    else if (magic == kMagicJnlV1)
      h.version = kJournalVersionV1;
    else
      return false;
    h.dirty = rd32(p + 12);
    h.gen = rd64(p + 16);
    h.counter = rd64(p + 24);
    h.tail = rd64(p + 32);
    h.bulkDataBytes = rd64(p + 40);
    h.bulkMemoBytes = rd64(p + 48);
    return true;
  }
  void encode(std::uint8_t* p) const {  // sealed
    std::memset(p, 0, kJournalHeaderBytes);
    wr32(p + 4, kMagicJnl);
    wr32(p + 8, kJournalVersion);
    wr32(p + 12, dirty);
    wr64(p + 16, gen);
    wr64(p + 24, counter);
    wr64(p + 32, tail);
    wr64(p + 40, bulkDataBytes);
    wr64(p + 48, bulkMemoBytes);
    sealPage(p, kJournalHeaderBytes);
  }
};

// The head of a journal frame (40 bytes, then `len` bytes of payload): 0 magic, 4 type (1 page
// image, 2 commit, 3 page changes), 8 generation, 16 file index (0 data, 1 memo, 2+k key k),
// 20 page number (a commit: the count of page frames before it), 24 length, 32 check. The
// check covers the head and the payload's first 8 bytes: a page image is sealed, so its
// checksum covers the rest; a commit's payload is the chained check of its page frames. A
// changes frame is not sealed, so its check covers the whole payload: runs of (16-bit offset,
// 16-bit length, bytes) that turn the page's image before the commit into the one after it.
constexpr std::size_t kFrameHeadBytes = 40;
constexpr std::size_t kRunHeadBytes = 4;
enum : std::uint32_t { kFramePage = 1, kFrameCommit = 2, kFrameChanges = 3 };
struct FrameHead {
  std::uint32_t magic = kMagicFrame, type = 0;
  std::uint64_t gen = 0;
  std::uint32_t disk = 0, page = 0, len = 0;
  std::uint64_t check = 0;
  static FrameHead decode(const std::uint8_t* h) {
    FrameHead f;
    f.magic = rd32(h);
    f.type = rd32(h + 4);
    f.gen = rd64(h + 8);
    f.disk = rd32(h + 16);
    f.page = rd32(h + 20);
    f.len = rd32(h + 24);
    f.check = rd64(h + 32);
    return f;
  }
  // The check the head at h with this payload should carry.
  static std::uint64_t checkOf(const std::uint8_t* h, const std::uint8_t* payload,
                               std::uint32_t len) {
    const std::uint32_t type = rd32(h + 4);
    return hash64(payload, type == kFrameChanges || len < 8 ? len : 8, hash64(h, 28));
  }
  // The runs of a changes frame applied to a page of pageSize bytes; false (the page partly changed)
  // when they do not fit it.
  static bool applyRuns(const std::uint8_t* runs, std::size_t len, std::uint8_t* page,
                        std::size_t pageSize) {
    for (std::size_t at = 0; at < len;) {
      if (len - at < kRunHeadBytes) return false;
      const std::size_t off = std::size_t(runs[at]) | std::size_t(runs[at + 1]) << 8;
      const std::size_t n = std::size_t(runs[at + 2]) | std::size_t(runs[at + 3]) << 8;
      at += kRunHeadBytes;
      if (n == 0 || off + n > pageSize || len - at < n) return false;
      std::memcpy(page + off, runs + at, n);
      at += n;
    }
    return true;
  }
  // The chain of checks a commit carries, after this page frame.
  std::uint64_t chain(std::uint64_t before) const {
    std::uint8_t b[8];
    wr64(b, check);
    return hash64(b, 8, before);
  }
  // Writes the head and its check over the payload.
  void encode(std::uint8_t* h, const std::uint8_t* payload) const {
    std::memset(h, 0, kFrameHeadBytes);
    wr32(h, magic);
    wr32(h + 4, type);
    wr64(h + 8, gen);
    wr32(h + 16, disk);
    wr32(h + 20, page);
    wr32(h + 24, len);
    wr64(h + 32, checkOf(h, payload, len));
  }
};

// A slot of the hold table (32 bytes): 0 station token, 8 record, 16 since (ms), 24 checksum of
// the 24 bytes before. An all-zero slot holds nothing.
constexpr std::size_t kHoldSlotBytes = 32;
struct HoldSlot {
  std::uint64_t token = 0;
  std::int64_t rec = 0, since = 0;
  // False when the slot's checksum does not match (empty slots fail too).
  static bool decode(const std::uint8_t* s, HoldSlot& h) {
    if (rd32(s + 24) != sum32(s, 24)) return false;
    h.token = rd64(s);
    h.rec = std::int64_t(rd64(s + 8));
    h.since = std::int64_t(rd64(s + 16));
    return true;
  }
  void encode(std::uint8_t* s) const {
    std::memset(s, 0, kHoldSlotBytes);
    wr64(s, token);
    wr64(s + 8, std::uint64_t(rec));
    wr64(s + 16, std::uint64_t(since));
    wr32(s + 24, sum32(s, 24));
  }
};

}  // namespace melvora::store::ondisk
