// A file layer in memory for the fuzz targets and the tests: one station, no disk, no syncs to wait
// for, so that a damaged catalogue is made, opened and read thousands of times a second.
// Descriptors keep their file across a rename or a remove, as the system's do. Every lock is
// granted: there is never another station.
#pragma once

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "store/env.h"

namespace melvora::testing {

class MemEnv final : public store::Env {
 public:
  using Bytes = std::vector<std::uint8_t>;
  // A file grows no further than this: a full disk, not an exhausted machine.
  static constexpr std::size_t kMaxFile = 64u << 20;

  // The files by path. A copy of the map shares the files' contents; take() copies them.
  std::map<std::string, std::shared_ptr<Bytes>> files;

  std::map<std::string, std::shared_ptr<Bytes>> take() const {
    std::map<std::string, std::shared_ptr<Bytes>> out;
    for (const auto& [path, b] : files) out[path] = std::make_shared<Bytes>(*b);
    return out;
  }
  // Makes the files those of `from` again, reusing this layer's buffers (no allocation once
  // they are large enough), with no descriptor open.
  void reset(const MemEnv& from) {
    for (auto it = files.begin(); it != files.end();)
      it = from.files.count(it->first) ? std::next(it) : files.erase(it);
    for (const auto& [path, b] : from.files) {
      auto& mine = files[path];
      if (!mine || mine.use_count() > 1) mine = std::make_shared<Bytes>();
      mine->assign(b->begin(), b->end());
    }
    fds_.clear();
  }
  Bytes* file(const std::string& path) {
    auto it = files.find(path);
    return it == files.end() ? nullptr : it->second.get();
  }

  int open(const std::string& path, int flags, int) override {
    auto it = files.find(path);
    if (it == files.end()) {
      if (!(flags & O_CREAT)) return fail(ENOENT);
      it = files.emplace(path, std::make_shared<Bytes>()).first;
    } else if ((flags & O_CREAT) && (flags & O_EXCL)) {
      return fail(EEXIST);
    }
    if (flags & O_TRUNC) it->second->clear();
    fds_.push_back(it->second);
    return int(fds_.size()) - 1 + kFirstFd;
  }
  int close(int fd) override {
    if (!at(fd)) return fail(EBADF);
    fds_[std::size_t(fd - kFirstFd)].reset();
    return 0;
  }
  ssize_t pread(int fd, void* buf, size_t n, off_t off) override {
    Bytes* b = at(fd);
    if (!b || off < 0) return fail(EBADF);
    if (std::size_t(off) >= b->size()) return 0;
    const std::size_t k = std::min(n, b->size() - std::size_t(off));
    std::memcpy(buf, b->data() + off, k);
    return ssize_t(k);
  }
  ssize_t pwrite(int fd, const void* buf, size_t n, off_t off) override {
    Bytes* b = at(fd);
    if (!b || off < 0) return fail(EBADF);
    if (std::size_t(off) + n > kMaxFile) return fail(ENOSPC);
    if (b->size() < std::size_t(off) + n) b->resize(std::size_t(off) + n);
    std::memcpy(b->data() + off, buf, n);
    return ssize_t(n);
  }
  int sync(int fd) override { return at(fd) ? 0 : fail(EBADF); }
  int truncate(int fd, off_t size) override {
    Bytes* b = at(fd);
    if (!b || size < 0) return fail(EINVAL);
    if (std::size_t(size) > kMaxFile) return fail(EFBIG);
    b->resize(std::size_t(size));
    return 0;
  }
  off_t size(int fd) override {
    Bytes* b = at(fd);
    return b ? off_t(b->size()) : fail(EBADF);
  }
  int lock(int fd, off_t, off_t, short, bool) override { return at(fd) ? 0 : fail(EBADF); }
  int lockedElsewhere(int fd, off_t, off_t, short) override { return at(fd) ? 0 : fail(EBADF); }
  int remove(const std::string& path) override { return files.erase(path) ? 0 : fail(ENOENT); }
  int rename(const std::string& from, const std::string& to) override {
    auto it = files.find(from);
    if (it == files.end()) return fail(ENOENT);
    auto b = it->second;
    files.erase(it);
    files[to] = std::move(b);
    return 0;
  }
  int syncDir(const std::string&) override { return 0; }
  bool exists(const std::string& path) override { return files.count(path) != 0; }

 private:
  static constexpr int kFirstFd = 3;
  std::vector<std::shared_ptr<Bytes>> fds_;  // by descriptor - kFirstFd; a closed one is empty

  Bytes* at(int fd) {
    const std::size_t i = std::size_t(fd - kFirstFd);
    return fd >= kFirstFd && i < fds_.size() ? fds_[i].get() : nullptr;
  }
  static int fail(int e) {
    errno = e;
    return -1;
  }
};

}  // namespace melvora::testing
