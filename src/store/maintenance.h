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
  bool keysOnly = true;  // every problem lies in a key file, which BUILD makes anew
  int stopped = 0;  // the code that stopped the reading (an I/O error: not read, not judged)
};

// Headers and checksums of every page; every key entry names a live record with that value and
// every live record with a non-blank value is in the key; every live record's memo is readable.
// Works on a shared-open file while others work (it reads as a reader does).
CheckReport verify(File& f);

// Copies the data, memo and key files into destDir as one consistent image: waits for a running
// update to finish and holds off new ones only while copying. Returns an error code.
int snapshot(File& f, const std::string& destDir);

// A journal whose header is lost while frames lie behind it: opens the file for this station
// alone, replays every committed update the frames' own checksums and chain prove, writes a
// new header and closes it again. Returns an error code.
int replayLostJournal(File& f);

// Another station has the file open.
bool openElsewhere(File& f);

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

}  // namespace melvora::store
