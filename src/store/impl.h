// Internals of the store, shared by its parts (pager, journal, B+tree, opening, holds, memos,
// the public operations) and maintenance.cpp.
#pragma once

#include <fcntl.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "store/btree.h"
#include "store/bulk.h"
#include "store/common.h"
#include "store/cursor.h"
#include "store/env.h"
#include "store/format.h"
#include "store/holds.h"
#include "store/journal.h"
#include "store/locks.h"
#include "store/pager.h"
#include "store/record.h"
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

struct File::Impl {
  Store& store;
  FileDecl decl;
  Env* env;
  Pager pager;           // the data, memo and key files' pages
  std::vector<int> off;  // byte offset of each field in the record
  int recLen = 0;
  RecordBuffer buffer;  // the record and memo the fields read and write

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
  bool isOpen() const { return opened != Opened::Closed; }
  bool openAlone() const { return opened == Opened::Alone; }

  Batch batch;
  bool batchHoldsLock() const { return batch.open() && lock.exclusive(); }
  void spoilBatch(int code);  // forgets the batch's pages and lets the update byte go
  void dropBatch();           // ends the batch with nothing written

  // A bulk load (bulk.cpp), in the batch it runs in.
  BulkLoad bulk;

  // Where this station's walk of the file stands.
  Cursor cursor;

  Impl(Store& s, FileDecl d);

  DiskFile& key(int k) { return pager.disk(DiskId::key(std::size_t(k))); }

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
    return pager.page(DiskId::data(), dataPage(r)) + slotOffset(r);
  }
  ondisk::DataHeader dataHeader() {
    return ondisk::DataHeader::decode(pager.page(DiskId::data(), 0));
  }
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
  Tree tree(int k) { return Tree(PageView{pager, DiskId::key(std::size_t(k))}, entryLen(k)); }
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
  void recoverAtOpen();

  // ---- holds ----
  Holds holds;
  Holds::Files holdFiles() {
    return {*env, pager.disk(DiskId::data()).fd, journal.fd(), lock.tableHeld(), &journal};
  }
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
      m.pager.abandon();
      m.endOp();  // a read scope keeps its shared byte through a read that found nothing
    } else if (m.pager.touched() ||
               !(code == E_DUPLICATE_KEY || code == E_NOT_AVAILABLE || code == E_NOT_FOUND ||
                 code == E_ALREADY_HELD || code == E_KEY_FILE_MISSING)) {
      m.spoilBatch(code);
    } else {
      m.unlockUpdate();
    }
    s.set(code, std::move(file), elsewhere);
  };
  m.pager.clearTouched();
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
