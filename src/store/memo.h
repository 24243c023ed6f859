// The memo file: each record's memo kept in the space its text needs (memo.cpp; the layout is
// fmt::memofmt in format.h).
#pragma once

#include <cstdint>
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

}  // namespace melvora::store::memo
