// The record store: keyed files of fixed-length records numbered from 1, each with an
// optional memo and one key file per declared key, shared between stations (processes on one
// machine or over a network file share).
//
// Every operation leaves an error code and text behind (ERRORCODE / ERROR, 0 and "" after
// success); none throws. The store knows nothing of the catalogue: files are declared as data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace melvora::store {

class Env;  // the file layer (env.h); tests put a faulty twin in its place

// Error codes the callers test for.
enum : int {
  E_OK = 0,
  E_FILE_NOT_FOUND = 2,     // "FILE NOT FOUND"
  E_ACCESS_DENIED = 5,      // "ACCESS DENIED"; IN_USE_TEXT when another station holds the file
  E_NOT_AVAILABLE = 33,     // "RECORD NOT AVAILABLE"
  E_NOT_FOUND = 35,         // "RECORD NOT FOUND"
  E_INVALID_KEY_FILE = 38,  // "INVALID KEY FILE"
  E_DUPLICATE_KEY = 40,     // "CREATES DUPLICATE KEY"
  E_ALREADY_HELD = 43,      // "RECORD IS ALREADY HELD"
  E_KEY_FILE_MISSING = 46,  // "KEY FILE MUST BE REBUILT"
  E_READ_ONLY = 67,         // "FILE OPENED READ-ONLY"
  E_MEMO_NOT_FOUND = 73,    // "MEMO FILE NOT FOUND"
  // Codes of our own for what the table above does not name; ERROR gives a clear text.
  E_DISK_FULL = 80,      // "DISK FULL"
  E_IO = 81,             // "I/O ERROR"
  E_BAD_DATA_FILE = 82,  // "INVALID DATA FILE"
  E_BAD_MEMO_FILE = 83,  // "INVALID MEMO FILE"
  E_NO_LOCKS = 84,       // "FILE SYSTEM REFUSES LOCKS"
  E_NOT_OPEN = 85,       // "FILE NOT OPEN"
  E_NOT_REGULAR = 86,    // "NOT A REGULAR FILE" (a link, a directory, a device: never followed)
  E_BAD_JOURNAL = 87,    // "INVALID JOURNAL FILE" (its header lost, frames behind it)
  // "MAY NOT BE SAVED": the update's outcome is unknown (its commit's sync or header write
  // failed and it could not be taken back); the file is closed for this station, and the next
  // opener finds what the disk holds.
  E_OUTCOME_UNKNOWN = 88,
  E_FILE_TOO_LARGE = 89,  // "FILE TOO LARGE" (a write past what the file system lets a file hold)
  E_LINKED = 90,         // "FILE HAS OTHER HARD LINKS" (writing would change another name's file)
};

// Text of an error code: the texts above; "UNKNOWN ERROR" for codes the table does not name.
std::string errorText(int code);
// ERROR's text for 5 when the refusal is another station's lock, not a permission: OPEN or
// CREATE while another station has the file open, SHARE while one has it alone (a rebuild,
// a bulk load), every hold slot taken.
inline constexpr const char* IN_USE_TEXT = "IN USE BY ANOTHER STATION";

enum class Kind : std::uint8_t {
  Text,         // width characters, blank padded on the right
  Decimal,      // signed, `digits` digits, `places` after the point; held scaled by 10^places
  Long,         // signed 32-bit
  TimeText,     // 8 characters (the time picture's text)
  PatternText,  // 10 characters ("#####-####")
};

struct FieldDecl {
  std::string name;  // "AUDIO_CODE"
  Kind kind = Kind::Text;
  int width = 0;   // characters for Text; 8 for TimeText; 10 for PatternText
  int digits = 0;  // Decimal
  int places = 0;  // Decimal
};

struct KeyDecl {
  std::string name;             // "AUDIO_KEY"
  std::vector<int> components;  // field indexes, in order of significance
  bool unique = false;
  bool caseInsensitive = false;  // folds a-z to A-Z only
};

struct FileDecl {
  std::string name;      // "AUDIO"
  std::string diskName;  // "AUDIO.DAT"; the memo is "AUDIO.MEM", keys "AUDIO.K01", ...
  std::string prefix;    // "AUD"
  std::vector<FieldDecl> fields;
  int memoSize = 0;  // characters; 0: no memo
  std::vector<KeyDecl> keys;
};

// The names of the file's disk files: data, memo, one per key, then the journal ("AUDIO.DAT",
// "AUDIO.MEM", "AUDIO.K01" ... "AUDIO.JNL").
std::vector<std::string> diskFiles(const FileDecl& d);

// Bytes a field takes in the record: Text width; Decimal 2 for up to 4 digits, else 4;
// Long 4; TimeText 8; PatternText 10.
int fieldBytes(const FieldDecl& f);

// A key of a file, by its index in FileDecl::keys.
struct KeyRef {
  int index = -1;
};

class Store;

// One declared file of a station: its record buffer, its current record and position.
class File {
 public:
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  const FileDecl& decl() const;
  int fieldIndex(std::string_view name) const;  // -1 if none
  KeyRef key(std::string_view name) const;      // index -1 if none

  // ---- the record buffer ----
  std::string text(int field) const;            // full width, raw code page 437 bytes
  void setText(int field, std::string_view v);  // cut or blank padded to the width
  std::int64_t number(int field) const;         // Decimal (scaled) and Long
  void setNumber(int field, std::int64_t v);    // clamped to what the field can hold
  // memoSize characters, blank padded. A record read in a ReadScope without memos has its
  // memo read here, when first asked for (as it is stored then); a failure gives blanks, and
  // the PUT or ADD of that buffer fails with the store's code rather than write them.
  std::string memo() const;
  void setMemo(std::string_view v);             // cut or blank padded

  // A whole copy of the buffer (fields and memo), for forms that compare versions.
  struct Buffer {
    std::string record;
    std::string memo;
    bool operator==(const Buffer&) const = default;
  };
  Buffer buffer() const;
  void setBuffer(const Buffer& b);

  // ---- operations ----
  void SHARE();             // open; other stations may open too. 2, 46, 67, 5, 38, 73 ...
  void OPEN();              // open for this station alone; a missing key file is no error here
  // Empty data, memo and key files, left open as by OPEN; when another station made the file
  // meanwhile (stations that start together), it is opened as by SHARE instead.
  void CREATE();
  void CLOSE();             // releases holds; a later operation on a closed file opens it by SHARE
  void BUILD();             // rebuilds every key from the data file (after OPEN)
  void CLEAR(int how = 0);  // 0: blanks and zeros; -1: lowest values; 1: highest values

  void GET(KeyRef key);      // the record whose key value equals the buffer's; 35 if none
  void GET(std::int64_t n);  // record n; 0: no read (35), no current record

  void SET();            // record-number order: NEXT reads record 1 onwards
  void SET(KeyRef key);  // NEXT reads the first in key order, PREVIOUS the last
  // At the first entry not below the buffer's value of `value` (which must be `key`);
  // n > 0 decides among equal values by record number. NEXT reads that entry; PREVIOUS reads
  // it if it equals the value (and n), else the one before.
  void SET(KeyRef key, KeyRef value, std::int64_t n = 0);
  void NEXT();
  void PREVIOUS();
  void SKIP(std::int64_t n);  // moves n entries (back if negative) without reading
  bool EOF_() const;
  bool BOF() const;

  void ADD();     // 40 and nothing written if a unique key would repeat; becomes current
  void PUT();     // rewrites the current record; 33 if none or held elsewhere; 40 as ADD
  void DELETE();  // deletes the current record; 33 if none or held elsewhere

  // ---- batches ----
  // Between BEGIN_BATCH and COMMIT_BATCH, this file's ADDs, PUTs and DELETEs collect their
  // changes and commit together as one update: other stations see all of them or none, and
  // wait meanwhile, as the batch holds the update byte from its first operation to its commit.
  // Each keeps its error codes, and every unique key is checked against the batch's own rows
  // too. An update refused before it changed anything (40, 33, 46) leaves the batch as it was;
  // one that failed part way (an I/O error, a damaged page) empties it, and every update after
  // it until COMMIT_BATCH fails with the same code. Reads see the batch's changes; a HOLD of a
  // record held elsewhere gives 43 at once. CLOSE, BUILD and ABANDON_BATCH forget the batch.
  //
  // BEGIN_BULK starts a batch of ADDs into a file this station has alone (OPEN): the records
  // and memos go straight to their files in order and every key is built once, from sorted
  // runs as BUILD does, at COMMIT_BATCH. Until then a key walk or GET by key does not see the
  // load's rows (DUPLICATE and ADD's unique checks do); other stations wait, or are told the
  // file is busy (5). A failure, a kill or ABANDON_BATCH leaves the file as before the load.
  // A file that holds records takes this path only when `expectedRows` (the rows the caller
  // means to add) is at least 1/kBulkShare of the records it holds (below that, building every
  // key again costs more than batches) and it has no free slot (none deleted), so the rows get
  // the record numbers ADDs outside the load would give them; an empty file always. False
  // (code 0) otherwise or when the file is not held alone: use BEGIN_BATCH then.
  static constexpr std::int64_t kBulkShare = 8;
  bool BEGIN_BULK(std::int64_t expectedRows = 0);
  void BEGIN_BATCH();
  void COMMIT_BATCH();         // 0: every update since BEGIN_BATCH is on disk; else none is
  void ABANDON_BATCH();
  bool BATCH_FULL() const;     // time to commit: the Limits' batch bytes or time, or failed

  void HOLD(double seconds);  // the next read also holds; waits whole seconds if held elsewhere
  void HOLD();                // the next read holds, waiting until the record is released
  void RELEASE();

  bool DUPLICATE(KeyRef key) const;  // buffer's value of this unique key is another record's
  bool DUPLICATE() const;            // ... of any unique key

  std::int64_t POINTER() const;  // current record number, 0: none
  std::int64_t RECORDS();        // number of records in the file
  // Where the file's updates stand, read now: it moves with every update any station
  // commits (and with a new journal), so an equal value means the same contents. For callers
  // that keep what they read from the file while nothing has changed.
  std::uint64_t CHANGES();

  bool isOpen() const;

  // Internals (impl.h), for the store's own maintenance tools.
  struct Impl;
  Impl& impl() const { return *impl_; }

 private:
  friend class Store;
  explicit File(Store& store, FileDecl decl);
  std::unique_ptr<Impl> impl_;
};

// What bounds a station's memory and other stations' waits. The defaults suit every station;
// tests make them small to reach the paths they bound (a checkpoint, a merge of sorted runs).
struct Limits {
  // Pages of a file (all its disk files) the journal may hold that are not in place yet: past
  // it a checkpoint writes them. It bounds every station's memory, which holds them all.
  std::size_t journalledPages = 2048;
  // A batch is full when its changed pages reach this many bytes or it has held the update
  // byte this long: other stations wait at most that for one batch.
  std::size_t batchBytes = 4u << 20;
  int batchMs = 200;
  // A batch writer gives waiting stations their turn between batches; off only to measure the
  // race it replaces.
  bool fairTurns = true;
  // Entries BUILD sorts in memory at once; more are spilled in sorted runs and merged.
  std::size_t buildRunBytes = 4u << 20;
  // Key entries verify checks in record order at once.
  std::size_t verifyBlockEntries = 1u << 18;
  // Memo places verify sorts in memory at once; more go to a temporary file in sorted runs.
  std::size_t memoPlaceRunBytes = 4u << 20;
};

// A station: the set of files it works on, its error state and stale limit.
class Store {
 public:
  // dir: where the files live. env: the file layer (nullptr: the real one).
  explicit Store(std::string dir = ".", std::shared_ptr<Env> env = nullptr, Limits limits = {});
  ~Store();  // closes every file and releases every hold
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  File& declare(const FileDecl& decl);  // not opened yet
  const std::string& dir() const;

  int ERRORCODE() const;
  const std::string& ERROR() const;
  // The disk file the last error concerns ("AUDIO.K02"), "" when it is none in particular.
  const std::string& ERRORFILE() const;
  void SET_STALE_LIMIT(double seconds);  // -1: off

  // Off: updates are not fsynced (bulk loading, benchmarks). On by default.
  void setDurable(bool on);
  const Limits& limits() const;
  void setLimits(const Limits& limits);

  void closeAll();

  struct Impl;
  Impl& impl();

 private:
  std::unique_ptr<Impl> impl_;
};

// The reads of one user action: a table page, a form's opening, a report's chunk of records.
// Inside it each file takes the shared update byte and checks the journal header once, at its
// first read, and keeps them until the outermost scope ends; so a writer elsewhere waits for
// at most one action's reads, and every read still sees every update finished before the
// action began. Never hold one across the user's input. An update inside a scope lets go of
// every file's shared byte first (it needs the byte exclusively) and the reads after it take
// them again. `rows`: the records the action is about to read along a key; the data pages
// they need are read together when the first of them is not cached. Without `memos`, reads
// leave the memo until File::memo asks for it (a table row shows none).
class ReadScope {
 public:
  explicit ReadScope(Store& store, int rows = 1, bool memos = true);
  ~ReadScope();
  ReadScope(const ReadScope&) = delete;
  ReadScope& operator=(const ReadScope&) = delete;

 private:
  Store& store_;
  int rows_;
  bool memos_;
};

// The save of one record: a held read (HOLD, then GET) and the PUT, ADD or DELETE of the same
// file that follows it. Inside it the held read takes the update byte exclusively, with the
// hold table's, and keeps them for that update, which then neither waits for the byte again
// nor reads the journal header again; any other operation lets them go first, as does the end
// of the scope. Readers elsewhere wait meanwhile: never hold one across the user's input.
class UpdateScope {
 public:
  explicit UpdateScope(Store& store);
  ~UpdateScope();
  UpdateScope(const UpdateScope&) = delete;
  UpdateScope& operator=(const UpdateScope&) = delete;

 private:
  Store& store_;
};

// A handle on one field of a file's record buffer, as the catalogue names them (AUD.TITLE).
struct Field {
  File* file = nullptr;
  int index = -1;
  std::string get() const { return file->text(index); }
  void set(std::string_view v) const { file->setText(index, v); }
  std::int64_t num() const { return file->number(index); }
  void setNum(std::int64_t v) const { file->setNumber(index, v); }
};

struct Memo {
  File* file = nullptr;
  std::string get() const { return file->memo(); }
  void set(std::string_view v) const { file->setMemo(v); }
};

}  // namespace melvora::store
