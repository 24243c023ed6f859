// A twin of the file layer for tests: counts the calls that change files, can make the n-th
// of them fail (or every one from then on, as a full disk does), can die at the n-th (nothing
// more reaches the disk, as when the process is killed), and can forget what was not synced,
// sector by sector, as a machine losing power may.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <random>
#include <set>
#include <string>

#include "store/env.h"
#include "store/store.h"

namespace melvora::testing {

class FaultEnv : public store::EnvWrapper {
 public:
  static constexpr off_t kSector = 512;

  FaultEnv() : EnvWrapper(store::defaultEnv()) {}
  store::Env* real = &target();
  long mutations = 0;       // pwrite, sync, truncate, rename so far
  long failAt = -1;         // this mutation fails with failErrno
  bool failOnward = false;  // ... and every one after it
  bool spareSyncs = false;  // ... but syncs (a device that takes no more writes) go through
  int failErrno = EIO;
  long dieAt = -1;  // from this mutation on nothing reaches the disk; calls fail
  bool dead = false;
  int openErrnoRw = 0, openErrnoRo = 0;  // make opening of matching paths fail
  std::string openFailSuffix;
  int lockErrno = 0;
  bool diskFull = false;  // writes that would make a file longer fail with ENOSPC
  bool realSync = false;  // syncs are simulated: losePower decides what they kept
  long reads = 0;         // preads so far
  long readFailAt = -1;   // this pread fails with EIO
  int syncDirErrno = 0;   // directory syncs fail with it

  int open(const std::string& path, int flags, int mode) override {
    if (dead) return fail(EIO);
    if (!openFailSuffix.empty() && path.size() >= openFailSuffix.size() &&
        path.compare(path.size() - openFailSuffix.size(), openFailSuffix.size(), openFailSuffix) ==
            0) {
      int e = (flags & O_ACCMODE) == O_RDONLY ? openErrnoRo : openErrnoRw;
      if (e) return fail(e);
    }
    int fd = real->open(path, flags, mode);
    if (fd >= 0) {
      paths_[fd] = path;
      if (!files_.count(path)) files_[path].syncedSize = real->size(fd);
    }
    return fd;
  }
  int close(int fd) override {
    paths_.erase(fd);
    return real->close(fd);
  }
  ssize_t pread(int fd, void* buf, size_t n, off_t off) override {
    if (dead || ++reads == readFailAt) return fail(EIO);
    return real->pread(fd, buf, n, off);
  }
  ssize_t pwrite(int fd, const void* buf, size_t n, off_t off) override {
    if (int e = mutate()) return fail(e);
    if (diskFull && off + off_t(n) > real->size(fd)) return fail(ENOSPC);
    remember(fd, off, off + off_t(n));
    return real->pwrite(fd, buf, n, off);
  }
  int sync(int fd) override {
    if (int e = mutate(true)) return fail(e);
    int r = realSync ? real->sync(fd) : 0;
    if (r == 0) {
      auto& f = files_[paths_[fd]];
      f.sectors.clear();
      f.syncedSize = real->size(fd);
    }
    return r;
  }
  int truncate(int fd, off_t size) override {
    if (int e = mutate()) return fail(e);
    remember(fd, std::min(size, real->size(fd)), real->size(fd));
    return real->truncate(fd, size);
  }
  off_t size(int fd) override { return dead ? fail(EIO) : real->size(fd); }
  int lock(int fd, off_t start, off_t len, short type, bool wait) override {
    if (lockErrno) return fail(lockErrno);
    // A dead process's locks are let go, so unlocking keeps working.
    if (dead && type != F_UNLCK) return fail(EIO);
    return real->lock(fd, start, len, type, wait);
  }
  int lockedElsewhere(int fd, off_t start, off_t len, short type) override {
    if (lockErrno) return fail(lockErrno);
    return real->lockedElsewhere(fd, start, len, type);
  }
  int remove(const std::string& path) override {
    if (dead) return fail(EIO);
    return real->remove(path);
  }
  int rename(const std::string& from, const std::string& to) override {
    if (int e = mutate()) return fail(e);
    Tracked t;
    if (auto it = files_.find(from); it != files_.end()) {
      t = it->second;
      files_.erase(it);
    } else if (struct stat st; ::stat(from.c_str(), &st) == 0) {
      t.syncedSize = st.st_size;  // not written through this layer: as synced as it was found
    }
    files_[to] = t;
    return real->rename(from, to);
  }
  int syncDir(const std::string& dir) override {
    if (dead) return fail(EIO);
    if (syncDirErrno) return fail(syncDirErrno);
    return realSync ? real->syncDir(dir) : 0;
  }
  // The batched forms go through the faulty reads and writes above.
  int readMany(int fd, std::span<store::ReadRange> reads) override {
    return Env::readMany(fd, reads);
  }
  ssize_t copy(int from, off_t fromOff, int to, off_t toOff, size_t n) override {
    return Env::copy(from, fromOff, to, toOff, n);
  }

  // The machine loses power: every sector written since its file's last sync keeps its new
  // contents or gets its old ones back, at random; a file may fall back to its synced size.
  void losePower(std::mt19937& rng) {
    for (auto& [path, f] : files_) {
      int fd = real->open(path, O_RDWR, 0);
      if (fd < 0) continue;
      for (auto& [sector, old] : f.sectors)
        if (rng() % 2 && old.size()) real->pwrite(fd, old.data(), old.size(), sector * kSector);
      if (rng() % 2 && real->size(fd) > f.syncedSize) real->truncate(fd, f.syncedSize);
      real->close(fd);
      f.sectors.clear();
    }
  }

 private:
  struct Tracked {
    off_t syncedSize = 0;
    std::map<off_t, std::string> sectors;  // contents at the last sync, of sectors written since
  };
  std::map<int, std::string> paths_;
  std::map<std::string, Tracked> files_;

  static int fail(int e) {
    errno = e;
    return -1;
  }
  int mutate(bool isSync = false) {
    if (dead) return EIO;
    long n = ++mutations;
    if (dieAt >= 0 && n >= dieAt) {
      dead = true;
      return EIO;
    }
    if (failAt >= 0 && (n == failAt || (failOnward && n > failAt)) && !(isSync && spareSyncs))
      return failErrno;
    return 0;
  }
  void remember(int fd, off_t from, off_t to) {
    auto it = paths_.find(fd);
    if (it == paths_.end()) return;
    auto& f = files_[it->second];
    off_t size = real->size(fd);
    for (off_t s = from / kSector; s * kSector < to; ++s) {
      if (f.sectors.count(s)) continue;
      std::string old;
      off_t start = s * kSector;
      if (start < size && start < f.syncedSize) {
        old.resize(size_t(std::min<off_t>(kSector, size - start)));
        real->pread(fd, old.data(), old.size(), start);
      }
      f.sectors[s] = old;
    }
  }
};

// For a loop that faults the at-th write or sync of a run in turn: closes the file when the
// run has not reached that point, and says whether the closing did (false: every point of the
// run has been tried).
inline bool reachedFault(store::File& f, const FaultEnv& env, long at) {
  if (env.mutations >= at) return true;
  f.CLOSE();
  return env.mutations >= at;
}

}  // namespace melvora::testing
