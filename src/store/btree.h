// The B+tree of one key file, over its pages: seek, walk, insert and remove, and the bulk
// writer BUILD uses. Entries are fixed-length byte strings ordered by memcmp.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "store/format.h"
#include "store/pager.h"

namespace melvora::store {

// Where things are in a key page of pageSize bytes holding entries of entryBytes bytes.
struct KeyGeo {
  std::uint32_t pageSize, entryBytes, leafCap, intCap;
  static KeyGeo of(std::uint32_t pageSize, std::uint32_t entryBytes) {
    return KeyGeo{pageSize, entryBytes, (pageSize - ondisk::kKeyPageHead) / entryBytes, (pageSize - ondisk::kKeyPageHead - 4) / (entryBytes + 4)};
  }
  template <class Byte>
  Byte* leafAt(Byte* p) const {
    return p + ondisk::kKeyPageHead;
  }
  template <class Byte>
  Byte* childAt(Byte* p) const {
    return p + ondisk::kKeyPageHead;
  }
  template <class Byte>
  Byte* keysAt(Byte* p) const {
    return p + ondisk::kKeyPageHead + (intCap + 1) * 4;
  }
};

class Tree {
 public:
  Tree(PageView pages, std::uint32_t entryBytes)
      : v_(pages), g_(KeyGeo::of(pages.pageSize(), entryBytes)) {}
  std::optional<std::string> seekGE(const std::string& t);  // the first entry >= t
  std::optional<std::string> seekLT(const std::string& t);  // the last entry < t
  // Up to n entries in walking order: forward from the first >= t, or backward from the last
  // < t; one descent for them all.
  void collect(const std::string& t, bool forward, std::size_t n, std::vector<std::string>& out);
  // Every entry in order, leaf by leaf, until `each` returns false; a garbled chain fails
  // with E_INVALID_KEY_FILE.
  void walk(const std::function<bool(std::string_view)>& each);
  void insert(const std::string& e);
  void remove(const std::string& e);  // nothing if it is not there

 private:
  using Path = std::vector<std::pair<std::uint32_t, std::uint32_t>>;  // inner page, child index
  std::uint32_t leafFor(const std::string& t, Path* path = nullptr);
  std::uint32_t newPage(std::uint8_t type);
  PageView v_;
  KeyGeo g_;
};

// Writes a tree from entries given in ascending order into a new key file (pages 1 on; the
// caller writes the header): leaves nine tenths full so that the next adds do not split at
// once, then each inner level above them.
class TreeWriter {
 public:
  TreeWriter(KeyGeo geo, Env* env, int fd, std::uint32_t count);
  void add(const std::uint8_t* e);
  struct Shape {
    std::uint32_t root, pages, height;
  };
  Shape finish();

 private:
  void emitLeaf();
  void put(std::uint32_t pg);
  void flush(std::uint32_t nextFirst);
  KeyGeo g_;
  Env* env_;
  int fd_;
  std::uint32_t count_, perLeaf_, leaves_, leafNo_ = 0, next_ = 1, fill_ = 0;
  std::vector<std::uint8_t> page_;
  std::vector<std::pair<std::uint32_t, std::string>> level_;  // page, lowest entry
  std::vector<std::uint8_t> out_;                              // pages not yet written
  std::uint32_t outFirst_ = 1;                                 // page number of out_'s first
};

}  // namespace melvora::store
