#include "companions/pieces.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <queue>

namespace melvora::companions {

namespace {

constexpr std::size_t kHead = sizeof(SortedPieces::Key) + 4;  // key, then the text's size

// memcmp's order, as two big-endian words
std::uint64_t word(const unsigned char* p) {
  std::uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return __builtin_bswap64(v);
}
bool less(const SortedPieces::Key& a, const SortedPieces::Key& b) {
  const std::uint64_t a0 = word(a.data()), b0 = word(b.data());
  return a0 != b0 ? a0 < b0 : word(a.data() + 8) < word(b.data() + 8);
}

std::string tempDir() {
  const char* d = std::getenv("TMPDIR");
  return d && *d ? d : "/tmp";
}

// A run in the temporary file, read a buffer at a time.
class RunReader {
 public:
  RunReader(int fd, std::uint64_t at, std::uint64_t size, std::size_t buffer)
      : fd_(fd), at_(at), end_(at + size), buf_(buffer) {}

  // The next piece into key and text (valid until the next call); false at the run's end or on
  // a failed read (bad() tells which).
  bool next(SortedPieces::Key& key, std::string_view& text) {
    if (!need(kHead)) return false;
    std::memcpy(key.data(), buf_.data() + pos_, key.size());
    std::uint32_t n;
    std::memcpy(&n, buf_.data() + pos_ + key.size(), 4);
    if (!need(kHead + n)) {
      bad_ = true;  // a run always holds whole pieces
      return false;
    }
    text = std::string_view(buf_.data() + pos_ + kHead, n);
    pos_ += kHead + n;
    return true;
  }
  bool bad() const { return bad_; }

 private:
  // At least n bytes from pos_ are in the buffer.
  bool need(std::size_t n) {
    if (len_ - pos_ >= n) return true;
    std::memmove(buf_.data(), buf_.data() + pos_, len_ - pos_);
    len_ -= pos_, pos_ = 0;
    if (buf_.size() < n) buf_.resize(n);
    while (len_ < n && at_ < end_) {
      const std::size_t want = std::size_t(std::min<std::uint64_t>(buf_.size() - len_, end_ - at_));
      const ssize_t got = ::pread(fd_, buf_.data() + len_, want, off_t(at_));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        bad_ = true;
        return false;
      }
      len_ += std::size_t(got), at_ += std::uint64_t(got);
    }
    return len_ >= n;
  }

  int fd_;
  std::uint64_t at_, end_;
  std::vector<char> buf_;
  std::size_t pos_ = 0, len_ = 0;
  bool bad_ = false;
};

}  // namespace

SortedPieces::SortedPieces(std::size_t budget, unsigned writers)
    : perWriter_(std::max<std::size_t>(budget / std::max(writers, 1u), 64 << 10)),
      shares_(std::max(writers, 1u)) {}

SortedPieces::~SortedPieces() {
  if (fd_ >= 0) ::close(fd_);
}

void SortedPieces::setError(const std::string& e) {
  std::lock_guard<std::mutex> g(mutex_);
  if (error_.empty()) error_ = e;
  failed_ = true;
}

bool SortedPieces::add(unsigned w, const Key& key, std::string_view text) {
  if (failed_.load(std::memory_order_relaxed)) return false;
  Share& s = shares_[w];
  s.entries.push_back({key, std::uint32_t(s.bytes.size())});
  const auto n = std::uint32_t(text.size());
  s.bytes.append(reinterpret_cast<const char*>(key.data()), key.size());
  s.bytes.append(reinterpret_cast<const char*>(&n), 4);
  s.bytes.append(text);
  if (s.bytes.size() + s.entries.size() * sizeof(Entry) < perWriter_) return true;
  return spill(s);
}

bool SortedPieces::extendLast(unsigned w, std::string_view text) {
  Share& s = shares_[w];
  if (failed_.load(std::memory_order_relaxed) || s.entries.empty()) return false;
  char* size = s.bytes.data() + s.entries.back().at + sizeof(Key);
  std::uint32_t n;
  std::memcpy(&n, size, 4);
  n += std::uint32_t(text.size());
  std::memcpy(size, &n, 4);
  s.bytes.append(text);
  if (s.bytes.size() + s.entries.size() * sizeof(Entry) >= perWriter_) spill(s);
  return true;  // a spill that fails leaves its reason in error()
}

void SortedPieces::sortShare(Share& s) {
  std::sort(s.entries.begin(), s.entries.end(),
            [](const Entry& a, const Entry& b) { return less(a.key, b.key); });
}

bool SortedPieces::openFile() {
  std::lock_guard<std::mutex> g(mutex_);
  if (fd_ >= 0) return true;
  const std::string dir = tempDir();
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) {  // a file system without unnamed files: a named one, unlinked at once
    std::string path = dir + "/melvora-XXXXXX";
    fd = ::mkostemp(path.data(), O_CLOEXEC);
    if (fd >= 0) ::unlink(path.c_str());
  }
  if (fd < 0) {
    if (error_.empty())
      error_ = "cannot make a working file in " + dir + ": " + std::strerror(errno);
    failed_ = true;
    return false;
  }
  fd_ = fd;
  return true;
}

// The text of the piece at `at` in a share's bytes.
std::string_view pieceText(const std::string& bytes, std::uint32_t at) {
  std::uint32_t n;
  std::memcpy(&n, bytes.data() + at + sizeof(SortedPieces::Key), 4);
  return std::string_view(bytes).substr(at + kHead, n);
}

// Sorts writer s's pieces and writes them as one run at the end of the file, straight from
// where they are kept.
bool SortedPieces::spill(Share& s) {
  if (s.entries.empty()) return true;
  if (!openFile()) return false;
  sortShare(s);
  const std::uint64_t start = end_.fetch_add(s.bytes.size());
  std::uint64_t at = start;
  constexpr std::size_t kVecs = 512;
  iovec vec[kVecs];
  for (std::size_t i = 0; i < s.entries.size();) {
    std::size_t n = 0, bytes = 0;
    for (; n < kVecs && i < s.entries.size(); ++n, ++i) {
      const std::uint32_t from = s.entries[i].at;
      vec[n].iov_base = s.bytes.data() + from;
      vec[n].iov_len = kHead + pieceText(s.bytes, from).size();
      bytes += vec[n].iov_len;
    }
    // A short write (a full disk) leaves the rest of the vectors to a second call.
    std::size_t first = 0;
    while (bytes > 0) {
      const ssize_t w = ::pwritev(fd_, vec + first, int(n - first), off_t(at));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        setError("cannot write its working file in " + tempDir() + ": " +
                 std::strerror(w < 0 ? errno : ENOSPC));
        return false;
      }
      at += std::uint64_t(w), bytes -= std::size_t(w);
      for (std::size_t left = std::size_t(w); left > 0;) {
        const std::size_t k = std::min(left, vec[first].iov_len);
        vec[first].iov_base = static_cast<char*>(vec[first].iov_base) + k;
        vec[first].iov_len -= k;
        left -= k;
        if (vec[first].iov_len == 0) ++first;
      }
    }
  }
  {
    std::lock_guard<std::mutex> g(mutex_);
    runs_.push_back({start, s.bytes.size()});
    spilled_ += s.entries.size();
  }
  s.entries.clear();
  s.bytes.clear();
  return true;
}

bool SortedPieces::forEach(const std::function<bool(const Key&, std::string_view)>& each) {
  if (failed_) return false;
  // Each source is a run in the file or a writer's share still in memory.
  struct Source {
    Key key;
    std::string_view text;
    RunReader* reader = nullptr;
    Share* share = nullptr;
    std::size_t i = 0;
  };
  std::vector<RunReader> readers;
  readers.reserve(runs_.size());
  const std::size_t buffer = std::clamp<std::size_t>(
      (8u << 20) / std::max<std::size_t>(runs_.size(), 1), 16 << 10, 1 << 20);
  for (const Run& r : runs_) readers.emplace_back(fd_, r.at, r.size, buffer);
  std::vector<Source> sources;
  for (auto& r : readers) sources.push_back({{}, {}, &r, nullptr, 0});
  for (auto& s : shares_) {
    sortShare(s);
    if (!s.entries.empty()) sources.push_back({{}, {}, nullptr, &s, 0});
  }
  auto advance = [](Source& s) {
    if (s.reader) return s.reader->next(s.key, s.text);
    if (s.i >= s.share->entries.size()) return false;
    const Entry& e = s.share->entries[s.i++];
    s.key = e.key;
    s.text = pieceText(s.share->bytes, e.at);
    return true;
  };
  auto later = [&](std::size_t a, std::size_t b) { return less(sources[b].key, sources[a].key); };
  std::priority_queue<std::size_t, std::vector<std::size_t>, decltype(later)> heap(later);
  auto failed = [&](const Source& s) {
    if (!s.reader || !s.reader->bad()) return false;
    setError("cannot read back its working file");
    return true;
  };
  for (std::size_t i = 0; i < sources.size(); ++i) {
    if (advance(sources[i]))
      heap.push(i);
    else if (failed(sources[i]))
      return false;
  }
  while (!heap.empty()) {
    const std::size_t i = heap.top();
    heap.pop();
    // A run gives its pieces while they come before every other run's next one: runs made of
    // neighbouring records seldom interleave piece by piece.
    Source& s = sources[i];
    for (;;) {
      if (!each(s.key, s.text)) return true;
      if (!advance(s)) {
        if (failed(s)) return false;
        break;
      }
      if (!heap.empty() && less(sources[heap.top()].key, s.key)) {
        heap.push(i);
        break;
      }
    }
  }
  return true;
}

}  // namespace melvora::companions
