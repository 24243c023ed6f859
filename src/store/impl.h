// Internals of the store, shared by its parts (pager, journal, B+tree, opening, holds, memos,
// the public operations) and maintenance.cpp.
#pragma once

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/types.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_set>
#include <vector>

#include "store/btree.h"
#include "store/common.h"
#include "store/env.h"
#include "store/format.h"
#include "store/journal.h"
#include "store/locks.h"
#include "store/pager.h"
#include "store/store.h"

namespace melvora::store {

inline bool isNumber(Kind k) {
  return k == Kind::Decimal || k == Kind::Long;
}
// The value of a number field whose bytes start at p: two bytes for small decimals, else four.
inline std::int64_t decodeNumber(const FieldDecl& f, const char* p) {
  const auto* b = reinterpret_cast<const std::uint8_t*>(p);
  if (fieldBytes(f) == 2) return std::int16_t(ondisk::rd16(b));
  return std::int32_t(ondisk::rd32(b));
}

// Hashes of what a file's headers must match: the fields' kinds and widths and the memo size;
// for a key, that and its components and attributes.
std::uint64_t layoutHash(const FileDecl& d);
std::uint64_t keyHash(const FileDecl& d, const KeyDecl& k);

// The record number at the end of a key entry.
inline std::uint32_t recnoOf(std::string_view e) {
  return ondisk::be32(reinterpret_cast<const std::uint8_t*>(e.data() + e.size() - 4));
}

inline std::string be32s(std::uint32_t v) {
  std::string s(4, '\0');
  s[0] = char(v >> 24);
  s[1] = char(v >> 16);
  s[2] = char(v >> 8);
  s[3] = char(v);
  return s;
}

struct Store::Impl {
  std::string dir;
  std::shared_ptr<Env> env;
  int code = 0;
  std::string text, file;
  double staleLimit = -1;
  bool durable = true;
  Limits limits;
  std::vector<std::unique_ptr<File>> files;
  ReadScopes scopes;
  int updateScopes = 0;        // UpdateScopes open
  File::Impl* kept = nullptr;  // the file whose held read keeps the byte for its update
  // Lets go of the byte a held read kept, unless for `self`'s update.
  void releaseKept(const File::Impl* self = nullptr);
  // Lets go of the shared update byte every file keeps for the open scope (locks.cpp; before a
  // byte is taken exclusively: a station that waits for one while it keeps others could wait
  // on a station that waits on it).
  void releaseScoped();
  void set(int c, std::string f = {}, bool elsewhere = false) {
    code = c;
    text = elsewhere && c == E_ACCESS_DENIED ? IN_USE_TEXT : errorText(c);
    file = std::move(f);
  }
};

// Memory for a large table probed at random (the bulk load's unique values): in the system's
// large pages where it gives them, so that a probe does not also miss the page table.
template <class T>
struct LargePages {
  using value_type = T;
  LargePages() = default;
  template <class U>
  LargePages(const LargePages<U>&) {}
  T* allocate(std::size_t n) {
    constexpr std::size_t large = std::size_t(2) << 20;
    const std::size_t bytes = n * sizeof(T);
    void* p = nullptr;
    if (bytes >= 2 * large) {
      const std::size_t rounded = (bytes + large - 1) / large * large;
      p = std::aligned_alloc(large, rounded);
      if (p) ::madvise(p, rounded, MADV_HUGEPAGE);  // a hint: refused, it stays small pages
    } else {
      p = std::malloc(bytes);
    }
    if (!p) throw std::bad_alloc();
    return static_cast<T*>(p);
  }
  void deallocate(T* p, std::size_t) { std::free(p); }
  friend bool operator==(const LargePages&, const LargePages&) { return true; }
};

struct File::Impl : Pager {
  Store& store;
  FileDecl decl;
  std::vector<int> off;  // byte offset of each field in the record
  int recLen = 0;
  std::string rec, memo;  // the record buffer
  bool memoUnread = false;  // memo is not read yet: it is record memoRec's as stored
  std::uint32_t memoRec = 0;

  // Geometry.
  std::uint32_t slotSize = 0, dataPer = 0;
  std::vector<std::uint32_t> valLen;  // per key: bytes of the value part of an entry

  // Open state, and the parts that follow the other stations: the update byte and the other
  // locks, the journal, a batch's state.
  Opened opened = Opened::Closed;
  OpenMode nextOpen;  // how the next open goes
  bool mayUseKept = false;  // this operation may use the byte its held read kept (run)
  UpdateLock lock;
  Journal journal;
  int holdSlot = -1;
  std::uint64_t token = 0;
  bool isOpen() const { return opened != Opened::Closed; }
  bool openAlone() const { return opened == Opened::Alone; }

  Batch batch;
  bool batchHoldsLock() const { return batch.open() && lock.exclusive(); }
  void spoilBatch(int code);  // forgets the batch's pages and lets the update byte go
  void dropBatch();           // ends the batch with nothing written

  // The bulk path (bulk.cpp): a batch of ADDs into a file held alone, records and memos
  // written in place as they come (the clean image of each page that was there before goes
  // to the journal first), the keys built once at its end. Unique values are found meanwhile
  // by a table of (a tag of the value's hash, record) per unique key, and in the old keys.
  bool bulk = false;
  bool bulkOld = false;  // the file held records before the load
  bool bulkPast = false;  // its commit mark was written
  bool bulkDurable = false;  // ... and synced: the load stands whatever fails after
  std::uint32_t bulkExtent[2] = {0, 0};  // data and memo pages in use before the load
  std::unordered_set<std::uint32_t> bulkSaved[2];  // of those, the ones in the journal
  std::vector<std::vector<std::uint64_t, LargePages<std::uint64_t>>> bulkSeen;
  std::vector<std::size_t> bulkCount;
  struct BulkLast {  // the value last looked up in a key's table, as ADD asks after DUPLICATE
    std::string value;
    std::uint64_t hash = 0;
    bool taken = false;
  };
  std::vector<BulkLast> bulkLast;
  bool bulkTaken(int k, const std::string& v);
  void bulkNote(const std::string& record, std::uint32_t r);
  void bulkSaveClean();  // the clean images of the old pages about to be written, synced
  void bulkFlush();      // the changed pages in place, after bulkSaveClean
  void bulkFinish();     // flush, sync, the keys' new trees, the commit point, the renames
  void bulkReset();      // forgets the load's state and pages
  // Recovery, with the update byte held exclusively: the file emptied (an earlier version's
  // load into an empty file), the old sizes and keys back (after replay put the clean images
  // back), or the new keys renamed into place; each ends with the mark cleared.
  void bulkEmpty();
  void bulkCut();
  void bulkRenameKeys();
  // The load given up: put right at once if the files allow, else by the next station. True
  // when the load had passed its commit point and is now whole.
  bool bulkAbandon();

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

  DiskFile& key(int k) { return disk(DiskId::key(std::size_t(k))); }

  // ---- an operation's byte and journal check (locks.cpp) ----
  void unlockUpdate();  // at the end of an operation; a good batch keeps the byte
  // The journal header read now; where none can be used, read again holding the byte
  // exclusively (a new journal or a repair's replay is made alone), then as before.
  void readJournalHeader();
  // forUpdate: a held read in an UpdateScope, which keeps the byte exclusively for the update.
  void beginRead(bool forUpdate = false);
  // The end of an operation: the update byte is let go, unless a ReadScope keeps it shared.
  void endOp();
  // holds: the update looks at the hold table (PUT, DELETE), which is locked with the byte.
  void beginWrite(bool holds = false);
  // The update's pages committed, unless a batch collects them (file.cpp); a commit whose
  // outcome cannot be made sure, or that stands unsaid, lets the file go.
  void commit();
  // Neither outcome of an update can be made sure: the file is closed for this station without
  // a write more (the next opener replays what the journal holds), and the code says so.
  [[noreturn]] void outcomeUnknown(DiskId disk = DiskId::journal());

  // ---- records ----
  // Where record r lives: its data page and the offset of its slot (status byte, then the
  // record) in that page. Its memo is found through the memo file's directory (memo.cpp).
  std::uint32_t dataPage(std::uint32_t r) const { return 1 + (r - 1) / dataPer; }
  std::uint32_t slotOffset(std::uint32_t r) const {
    return ondisk::kPageHeader + ((r - 1) % dataPer) * slotSize;
  }
  const std::uint8_t* slot(std::uint32_t r) {
    return page(DiskId::data(), dataPage(r)) + slotOffset(r);
  }
  ondisk::DataHeader dataHeader() { return ondisk::DataHeader::decode(page(DiskId::data(), 0)); }
  std::uint32_t slotCount() { return dataHeader().slots; }
  // As slotCount, checked against the data pages the file holds (or the journal past it) when
  // it is larger than any count checked before: a header page may come from a frame whose
  // checks are right but that no update wrote, and a whole-file read must not walk its count.
  std::uint32_t checkedSlots();
  std::uint32_t slotsChecked = 0;
  std::uint32_t liveCount() { return dataHeader().live; }
  bool live(std::uint32_t r);
  void readRecord(std::uint32_t r, std::string& out);  // without the memo
  void loadRecord(std::uint32_t r, std::string& out, std::string& memoOut);

  // ---- memos (memo.cpp) ----
  void loadMemo(std::uint32_t r, std::string& out);
  // An unread memo read now: under a lock already held (Locked), or as a read of its own.
  void fetchMemoLocked();
  bool fetchMemo();
  void writeMemo(std::uint32_t r, std::string_view text);  // text as record r's memo
  // The memo header at opening; converts a memo file of the one-slot format (memo.h).
  void checkMemoFile(std::uint32_t slots);
  std::vector<std::uint8_t> newMemoHeader();  // page 0 of an empty memo file

  // ---- keys (keys.cpp) ----
  std::string value(int k, const std::string& record) const;  // folded, encoded
  bool blank(int k, const std::string& record) const;
  std::string entry(int k, const std::string& record, std::uint32_t r) const;
  Tree tree(int k) { return Tree(PageView{*this, DiskId::key(std::size_t(k))}, entryLen(k)); }
  // k < 0: record-number order, the "entries" being the big-endian live record numbers.
  std::optional<std::string> seekGE(int k, const std::string& t);
  std::optional<std::string> seekLT(int k, const std::string& t);
  void walkKey(int k, const std::function<bool(std::string_view)>& each) { tree(k).walk(each); }
  void insertEntry(int k, const std::string& e) { tree(k).insert(e); }
  void removeEntry(int k, const std::string& e) { tree(k).remove(e); }
  bool valueTaken(int k, const std::string& v, std::uint32_t except);
  // The next entries of key k (k < 0: record numbers) in walking order from t, as
  // Tree::collect: at least the next two, so a read knows whether one follows; in a ReadScope
  // for several rows, when the first's data page is not cached, as many as the scope's rows,
  // their data pages read together.
  std::vector<std::string> step(int k, const std::string& t, bool forward);
  std::uint32_t entryLen(int k) const { return valLen[k] + 4; }

  // ---- opening (open.cpp) ----
  void openFiles(bool excl);
  void checkKeyHeader(int k);  // the header and root page, as opening judges them
  void closeFiles(bool tidy = true);  // tidy: the last station to leave checkpoints
  void createFiles();
  void writeEmptyFiles();
  std::vector<std::uint8_t> newDataHeader();              // page 0 of an empty data file
  std::vector<std::vector<std::uint8_t>> newKeyFile(int k);  // an empty tree's pages
  // build.cpp: every key's tree built anew from the data file into NAME.Knn.NEW, synced;
  // renamed over NAME.Knn at once unless the caller does that later.
  void buildKeys(bool rename = true);
  void ensureOpen();
  void takeHoldSlot();
  void recoverAtOpen();

  // ---- holds (holds.cpp) ----
  // Slot of a live other station holding r, or -1; with `take`, takes r when it is free.
  std::int64_t holder(std::uint32_t r, bool take);
  void breakHold(int slot, std::uint32_t r);  // clears another station's stale hold of r
  void setMyHold(std::int64_t r);             // 0: none
  void writeMyHold(std::int64_t r);
  void clearSlot(int i);
};

// Finishes a swap of files cut short (invariant 18; maintenance.cpp), if the directory holds
// one: called before any file of it is opened or created.
void finishSwap(Store::Impl& s);

// The disk file's name for ERRORFILE: the one the failure names, else the one its code does.
std::string failedFile(const File::Impl& m, const Fail& f);

// While a file opens (open.cpp): the page of disk file d it read ahead, taken (false: none,
// read it as ever); and whether d is known to hold `bytes` (its last page came back whole),
// else its length asked.
bool takeReadAhead(DiskId d, std::uint32_t pg, std::vector<std::uint8_t>& out, ssize_t& n);
bool reaches(const File::Impl& m, DiskId d, off_t bytes);

// Runs an operation's body: opens the file first if asked, catches the store's failures,
// forgets a half-made update, lets the update byte go and leaves the code behind.
// Inside a batch, an operation refused before it changed a page (a duplicate, a record held
// elsewhere) leaves the batch as it was; one that failed part way, or failed to read or lock,
// empties it. A body may instead return its code: a refusal asked for on every row (GET(0))
// then costs no exception.
template <class F>
inline void run(File::Impl& m, F&& body, bool needOpen = true) {
  auto& s = m.store.impl();
  auto failed = [&](int code, std::string file = {}, bool elsewhere = false) {
    if (!m.batch.open()) {
      m.abandon();
      m.endOp();  // a read scope keeps its shared byte through a read that found nothing
    } else if (m.touched || !(code == E_DUPLICATE_KEY || code == E_NOT_AVAILABLE ||
                              code == E_NOT_FOUND || code == E_ALREADY_HELD ||
                              code == E_KEY_FILE_MISSING)) {
      m.spoilBatch(code);
    } else {
      m.unlockUpdate();
    }
    s.set(code, std::move(file), elsewhere);
  };
  m.touched = false;
  // A byte kept for this file's update is this operation's to use; anyone else's goes first.
  s.releaseKept(&m);
  m.mayUseKept = s.kept == &m;
  s.kept = nullptr;
  struct Unkept {
    File::Impl& m;
    ~Unkept() {
      // Not used, nor kept again by this operation's own held read: let go.
      if (m.mayUseKept && m.store.impl().kept != &m) m.lock.release();
      m.mayUseKept = false;
    }
  } unkept{m};
  try {
    if (needOpen) m.ensureOpen();
    if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
      body();
    } else if (const int code = body(); code != E_OK) {
      failed(code);
      return;
    }
    m.endOp();
    s.set(E_OK);
  } catch (const Fail& f) {
    failed(f.code, failedFile(m, f), f.elsewhere);
  } catch (const std::bad_alloc&) {
    failed(E_IO);
  }
}

}  // namespace melvora::store
