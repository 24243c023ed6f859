// The memo file: each record's memo kept in the space its text needs (memo.cpp; the layout is
// ondisk::memofmt in format.h).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "store/impl.h"

namespace melvora::store::memo {

// Page bytes of the memo file for memos of memoSize characters.
std::uint32_t pageBytes(int memoSize);

// Record r's memo, memoSize characters, blank padded. Anything in the file that does not hold
// together fails with E_BAD_MEMO_FILE.
void load(File::Impl& m, std::uint32_t r, std::string& out);

// The directory and heap pages the memos of `records` lie on, read into the cache with a
// batched read each (Pager::readTogether), so that their loads find them there. Damage is
// left for the loads to report.
void readAhead(File::Impl& m, const std::vector<std::uint32_t>& records);

// Makes text record r's memo in the pages of the update being collected; a blank text frees
// the record's chunk.
void store(File::Impl& m, std::uint32_t r, std::string_view text);

// Page 0 of an empty memo file.
std::vector<std::uint8_t> emptyHeader(const File::Impl& m, std::uint64_t layout);

// At opening, with the update byte held exclusively and the data header judged: checks the
// memo file's header against the file's `slots` record slots. A memo file of the earlier
// one-slot-per-record format is converted when no other station has the file open (another
// station keeps it: E_ACCESS_DENIED); dir is the catalogue's directory.
void openCheck(File::Impl& m, std::uint32_t slots, std::uint64_t layout, const std::string& dir);

// The memos of records [first, last] read straight from the file, without the file's caches,
// so that scan threads can read them at once: the directory entries of the range, then every
// heap page they name, with one read per run of neighbouring pages. The header, top and
// directory pages are kept for the next range while `epoch` is the same (the caller's count of
// times it took the update byte: the pages cannot change while it is held).
struct Run {
  std::uint64_t epoch = ~0ull;
  std::vector<std::uint8_t> hdr, top, dir;
  std::uint32_t topHave = 0, dirHave = 0;
  std::uint32_t first = 0, pageCount = 0;
  std::vector<std::uint8_t> refs;    // 6 bytes per record from first
  std::vector<std::uint32_t> pages;  // heap pages read, in order
  std::vector<std::uint8_t> buf;     // their bytes
  std::vector<std::uint8_t> ok;      // per page: read whole with a good checksum
  bool bad = false;                  // the header, a top or a directory page is damaged
  int code = 0;                      // a read failed (E_IO)
};
void readRun(const File::Impl& m, std::uint32_t first, std::uint32_t last, std::uint64_t epoch,
             Run& run);
// Record r's memo from a run into out; false when the pages it needs are damaged.
bool runText(const File::Impl& m, const Run& run, std::uint32_t r, std::string& out);

// ---- where the memos lie: verify's look and check --repair's mending ----

// Record r's memo place (its heap page and entry as page << 16 | entry); 0 for a blank memo.
std::uint64_t placeOf(File::Impl& m, std::uint32_t r);

// The memo places of records, sorted in bounded memory as BUILD sorts key entries: runs of at
// most runBytes (Limits::memoPlaceRunBytes), and when there is more than one, spilled to an
// unnamed file in the temporary directory and merged.
class Places {
 public:
  Places(Env* env, std::size_t runBytes);
  ~Places();
  Places(const Places&) = delete;
  Places& operator=(const Places&) = delete;
  // A temporary file that cannot be made or written fails `shared` (the adds after it are left
  // out), not the caller's pass over the records.
  void add(std::uint64_t place, std::uint32_t r);
  // After every add: for each place more than one record names, each(place, first, other) for
  // every record `other` after the first that names it (in record order).
  void shared(const std::function<void(std::uint64_t, std::uint32_t, std::uint32_t)>& each);

 private:
  struct Item {
    std::uint64_t place;
    std::uint32_t record, pad;
  };
  void spill();
  Env* env_;
  std::size_t runBytes_;
  int fd_ = -1;
  int failed_ = 0;
  std::vector<Item> items_;
  std::vector<std::pair<off_t, off_t>> runs_;  // spilled runs: start, end
};

// The free list walked from the header, and every heap page's mark held against it: `each`
// gets a text for every fault (a page beyond the file, a page that is no heap page, one
// reached twice or not marked, a page marked that the list does not reach).
void checkFreeList(File::Impl& m, const std::function<void(std::string)>& each);

// With the update byte held exclusively: the free list made anew from every heap page's room,
// committed a piece at a time (each piece leaves a sound list).
void rebuildFreeList(File::Impl& m);

// Record r's memo copied into a chunk of its own, its directory entry moved to it; the chunk
// it named is left to the record that shares it. Needs a sound free list.
void copyOwn(File::Impl& m, std::uint32_t r);

}  // namespace melvora::store::memo
