// The bulk path (bulk.cpp): a batch of ADDs into a file held alone, records and memos written
// in place as they come (the clean image of each page that was there before goes to the
// journal first), the keys built once at its end. Unique values are found meanwhile by a
// table of (a tag of the value's hash, record) per unique key, and in the old keys.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <string>
#include <unordered_set>
#include <vector>

#include "store/store.h"

namespace melvora::store {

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

// A load of this station, and the recovery of one that any station left unfinished. The
// steps that write are given the file they work on.
class BulkLoad {
 public:
  enum class State {
    None,         // no load
    IntoEmpty,    // loading into a file that held no records
    OverRecords,  // loading into one that held records: its keys hold values too
    Committed,    // the commit mark written, not yet known to be on disk
    Durable,      // the mark synced: the load stands whatever fails after
  };

  State state() const { return state_; }
  bool active() const { return state_ != State::None; }
  bool loading() const { return state_ == State::IntoEmpty || state_ == State::OverRecords; }

  // The load begun, the journal marked: `old`, the file held records; the data and memo
  // pages it held then.
  void begin(bool old, std::uint32_t dataPages, std::uint32_t memoPages, std::size_t keys);
  // Whether value v of unique key k is among the load's rows.
  bool taken(File::Impl& m, int k, const std::string& v);
  void note(File::Impl& m, const std::string& record, std::uint32_t r);  // row r added
  void flush(File::Impl& m);   // the changed pages in place, their clean images saved first
  void finish(File::Impl& m);  // flush, sync, the keys' new trees, the commit point, the renames
  // The load given up: put right at once if the files allow, else by the next station. True
  // when the load had passed its commit point and is now whole.
  bool abandon(File::Impl& m);

  // Recovery, with the update byte held exclusively: the file emptied (an earlier version's
  // load into an empty file), the old sizes and keys back (after replay put the clean images
  // back), or the new keys renamed into place; each ends with the mark cleared.
  void empty(File::Impl& m);
  void cut(File::Impl& m);
  void renameKeys(File::Impl& m);

 private:
  void saveClean(File::Impl& m);  // the clean images of the old pages about to be written
  void reset(File::Impl& m);      // forgets the load's state and pages

  State state_ = State::None;
  // Per data and memo file: the pages in use before the load, and of those the ones whose
  // clean image is in the journal.
  std::uint32_t extent_[2] = {0, 0};
  std::unordered_set<std::uint32_t> saved_[2];
  std::vector<std::vector<std::uint64_t, LargePages<std::uint64_t>>> seen_;
  std::vector<std::size_t> count_;
  struct Last {  // the value last looked up in a key's table, as ADD asks after DUPLICATE
    std::string value;
    std::uint64_t hash = 0;
    bool taken = false;
  };
  std::vector<Last> last_;
};

}  // namespace melvora::store
