// Checks and copies of a store file for the companion tools.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "store/store.h"

namespace melvora::store {

struct CheckReport {
  bool ok = false;
  std::vector<std::string> problems;
  std::int64_t records = 0;
  // Every problem lies in a key file, which BUILD makes anew, or where the memos lie
  // (memoPlaces), which repairMemos mends.
  bool mendable = true;
  bool memoPlaces = false;  // a memo place two records name, or a fault of the memo free list
  int stopped = 0;  // the code that stopped the reading (an I/O error: not read, not judged)
  std::vector<std::string> notes;  // what was not looked at, and why: no damage found there
};

// Headers and checksums of every page; every key entry names a live record with that value and
// every live record with a non-blank value is in the key; every live record's memo is readable,
// no two records name one memo place (sorted in bounded memory) and the memo file's free list
// reaches heap pages only, each once, and every page marked as on it.
// Works on a shared-open file while others work (it reads as a reader does).
CheckReport verify(File& f);

// Mends where the memos lie, on a file this station holds alone (OPEN): the memo file's free
// list is made anew from the room of its heap pages, then every record that names the memo
// place of a record before it gets a copy of that memo of its own. Each step is committed as
// updates are, so a kill leaves a sound file that a second run mends further. Returns an error
// code (5 when the file is not held alone).
int repairMemos(File& f);

// Copies the data, memo and key files into destDir as one consistent image: waits for a running
// update to finish and holds off new ones only while copying. Returns an error code.
int snapshot(File& f, const std::string& destDir);

// A journal whose header is lost while frames lie behind it: opens the file for this station
// alone, replays every committed update the frames' own checksums and chain prove, writes a
// new header and closes it again. Returns an error code.
int replayLostJournal(File& f);

// Another station has the file open.
bool openElsewhere(File& f);

// Builds every key of the file anew, for a repair: opens it for this station alone with every
// key file that cannot be used left out, then BUILD (invariant 11: each key written whole
// under a temporary name, synced and renamed over the old one). Leaves the file open when it
// opened. Returns an error code.
int rebuildKeys(File& f);

// Puts the files `names` of the directory `from` in place of the store directory's own, all
// in one step (invariant 18): the files replaced, and those of `names` that `from` lacks, are
// moved into `aside`, a directory (in the store's) made beforehand. A crash leaves the old
// files or the new ones: a station that opens a file finishes a swap it finds cut short.
// `failedName`: the file a failure concerns; `committed`: the swap got past its commit point,
// so a failure after it is finished by the next station that opens a file. Returns an error
// code.
int replaceFiles(Store& st, const std::string& from, const std::vector<std::string>& names,
                 const std::string& aside, std::string* failedName, bool* committed);

// Reads every live record, in record-number order, into the file's buffer and calls `each`
// with its number; `each` returns false to stop. Records are read in batches under the shared
// update byte, so the updates other stations finish are seen between batches and a writer
// waits at most one batch. Returns an error code (0: every record read, or stopped).
int scan(File& f, const std::function<bool(std::int64_t)>& each);

// A live record as scanViews hands it out: views into pages read for the scan, valid only
// during the call.
struct RecordView {
  std::int64_t number = 0;
  std::string_view record;  // the record's bytes
  std::string_view memo;    // memoSize characters; empty when the file has no memo
};
// A field of a viewed record: full-width text (empty for a number field) or number (0 for a
// text field), as File::text and File::number give them.
std::string_view viewText(const File& f, const RecordView& v, int field);
std::int64_t viewNumber(const File& f, const RecordView& v, int field);

// Opens the file shared as SHARE does, for reading in record order (scan, scanViews, salvage):
// a key file that is missing or cannot be read is left out instead of failing the open, and
// every read or update that needs it fails with E_KEY_FILE_MISSING. Returns an error code.
int shareForScan(File& f);

// Opens the file as shareForScan does, around a journal that cannot be replayed (a commit
// that names a page its file cannot hold, a lost header: E_BAD_JOURNAL at SHARE): the pages in
// place are read with every commit the frames prove before the damage laid over them, nothing
// of the journal or the files is written, and every update fails with E_BAD_JOURNAL, until
// CLOSE. Returns an error code.
int shareAroundJournal(File& f);

// Whether this station found no room to write the journal's committed pages into the file's
// own disk files (its replay or checkpoint failed with E_DISK_FULL: it reads through the
// journal meanwhile), and then how many pages wait and by how much the files must grow to
// take them (read as a reader reads; nothing is read when it found room).
struct JournalBacklog {
  bool noRoom = false;
  std::uint64_t pages = 0;
  std::uint64_t growBytes = 0;
  int code = 0;  // an error code when the file could not be read
};
JournalBacklog journalBacklog(File& f);

// As scan, for a damaged file: a data page that cannot be read is skipped with its records, a
// memo that cannot be read is given blank; `bad` is called for each (disk 0 and the data page's
// number, once per page; disk 1 and the record's number) before the records after it. Returns
// an error code for what stops the whole read (a bad header, an I/O error): 0 when everything
// that could be read was.
int salvage(File& f, const std::function<void(int disk, std::uint32_t number)>& bad,
            const std::function<bool(std::int64_t)>& each);

// As scan, but without copying into the file's buffer, and with `workers` threads sharing each
// batch: each(worker, view) is called on several threads at once (worker < workers), each live
// record exactly once, in record-number order within a worker's share. `each` runs while the
// update byte is held shared, so that the pages it sees are read once: writers wait for it, so
// it must be quick and must not work on any store file. Returns an error code (0: every record
// read, or stopped).
int scanViews(File& f, unsigned workers,
              const std::function<bool(unsigned, const RecordView&)>& each);

// As scanViews, for the records listed in `only` (ascending) alone; numbers past the file's end
// and of deleted records are passed over. Each worker reads the pages from the first to the last
// listed record of a span of a few pages, so a list of scattered records reads a page or two
// for each.
int scanViews(File& f, unsigned workers, const std::vector<std::uint32_t>& only,
              const std::function<bool(unsigned, const RecordView&)>& each);

// ---- The substring index (NAME.TRI) ----
// What a file's substring index covers: the text fields named, each one line, and the memo in
// lines of memoLine characters (0: not the memo). A text's trigrams are those of each line
// without its trailing blanks, a-z folded to A-Z.
struct TextIndex {
  std::vector<int> fields;
  int memoLine = 0;
};
// The records whose covered texts may hold `folded` (folded a-z to A-Z, at least three
// characters) within one line, in ascending order: every record that does, and some that do
// not, so each must be checked against the record. An index that is missing, damaged, of
// other texts or stale (more updates since it was built than the data file's ring of changes
// names, or another history: a restored copy) is built again first. False when no index can
// be used (a shorter text, a directory that takes no file, another station building it) or
// when more than `most` records hold its rarest trigram: the caller reads every record then.
bool textCandidates(File& f, const TextIndex& texts, std::string_view folded,
                    std::vector<std::uint32_t>& out, std::size_t most = SIZE_MAX);
// Builds the index anew into NAME.TRI.NEW, synced and renamed over NAME.TRI. Another station
// building it at the same time: E_ACCESS_DENIED. Returns an error code.
int buildTextIndex(File& f, const TextIndex& texts);
// The index's disk name: "AUDIO.TRI" for "AUDIO.DAT".
std::string textIndexName(const FileDecl& d);

}  // namespace melvora::store
