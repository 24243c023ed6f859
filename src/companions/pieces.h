// Pieces of output made on several threads, given back in the order of their keys within a
// fixed memory budget: what does not fit is sorted and set aside in an unnamed temporary file,
// and merged back from there, so that a search that matches everything needs no more memory
// than one that matches little.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace melvora::companions {

class SortedPieces {
 public:
  // Compared byte by byte (memcmp); pieces of equal keys come back in no set order.
  using Key = std::array<unsigned char, 16>;

  // budget: bytes of pieces held in memory before a writer sets its share aside.
  // writers: threads that add at once, numbered from 0.
  SortedPieces(std::size_t budget, unsigned writers);
  ~SortedPieces();
  SortedPieces(const SortedPieces&) = delete;
  SortedPieces& operator=(const SortedPieces&) = delete;

  // Writer w adds a piece; only writer w uses that number at any one time. false once the
  // temporary file could not be written (error() says why); later adds do nothing.
  bool add(unsigned w, const Key& key, std::string_view text);
  // Writer w adds text to the end of the piece it added last, if that piece is still in memory
  // (false: it was set aside, or there is none; nothing is added).
  bool extendLast(unsigned w, std::string_view text);

  // After every add: calls each in key order; each returns false to stop. false (and error())
  // when a piece could not be read back.
  bool forEach(const std::function<bool(const Key&, std::string_view)>& each);

  const std::string& error() const { return error_; }
  // Pieces set aside in the temporary file so far (0: everything stayed in memory).
  std::size_t setAside() const { return spilled_; }

 private:
  // A piece is kept as it is written to the file: key, size, text.
  struct Entry {
    Key key;
    std::uint32_t at;  // where the piece starts in bytes
  };
  struct Share {
    std::string bytes;
    std::vector<Entry> entries;
  };
  struct Run {
    std::uint64_t at, size;
  };
  bool spill(Share& s);
  void sortShare(Share& s);
  bool openFile();
  void setError(const std::string& e);

  std::size_t perWriter_;
  std::vector<Share> shares_;
  std::mutex mutex_;  // the file's opening, the runs and the error
  int fd_ = -1;
  std::atomic<std::uint64_t> end_{0};
  std::atomic<bool> failed_{false};
  std::vector<Run> runs_;
  std::size_t spilled_ = 0;
  std::string error_;
};

}  // namespace melvora::companions
