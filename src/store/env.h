// The file layer: every open, read, write, sync, lock and rename of the store goes through an
// Env, so that tests can put a twin in its place that fails a chosen operation, fills the disk
// or forgets what was not synced.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>

namespace melvora::store {

// One read of a batch (Env::readMany): `n` bytes at `off` into `buf`; `got` is what came back.
struct ReadRange {
  off_t off = 0;
  size_t n = 0;
  void* buf = nullptr;
  ssize_t got = 0;  // bytes read: fewer than n only at the end of the file
  int fd = -1;      // another file of the same file system than the batch's (-1: the batch's)
};

class Env {
 public:
  virtual ~Env() = default;
  // All calls return -1 (or a negative count) and set errno on failure, as the system calls do.
  // open gives only regular files: anything else fails with ENXIO; and opened for writing,
  // only a file with no other name (hard link): one with more fails with EMLINK.
  virtual int open(const std::string& path, int flags, int mode) = 0;
  virtual int close(int fd) = 0;
  virtual ssize_t pread(int fd, void* buf, size_t n, off_t off) = 0;
  virtual ssize_t pwrite(int fd, const void* buf, size_t n, off_t off) = 0;
  virtual int sync(int fd) = 0;  // data and size on stable storage
  virtual int truncate(int fd, off_t size) = 0;
  virtual off_t size(int fd) = 0;
  // Byte-range locks that belong to the open file description: closing another descriptor of
  // the same file drops none of them. type: F_RDLCK, F_WRLCK or F_UNLCK.
  virtual int lock(int fd, off_t start, off_t len, short type, bool wait) = 0;
  // 1 if another description holds a lock on the range that conflicts with `type`, 0 if not.
  virtual int lockedElsewhere(int fd, off_t start, off_t len, short type) = 0;
  // Whether an unlock of fd's file keeps the caller until it has landed (a round trip on a
  // share); the real layer lets one go on its way where its reads go in flight together, and
  // the next lock, close or size of the descriptor waits for it.
  virtual bool waitsForUnlock(int /*fd*/) { return true; }
  // Whether every call on fd's file is a round trip to a server (where the real layer has its
  // reads in flight together): there one larger write beats several that suit a local cache.
  virtual bool remote(int /*fd*/) { return false; }
  virtual int remove(const std::string& path) = 0;
  virtual int rename(const std::string& from, const std::string& to) = 0;
  virtual int syncDir(const std::string& dir) = 0;
  virtual bool exists(const std::string& path) = 0;

  // Copies n bytes (fewer at the end of the source) from one file into another; the count
  // copied, or -1. This one goes through pread and pwrite; the real file system copies inside
  // the kernel.
  virtual ssize_t copy(int from, off_t fromOff, int to, off_t toOff, size_t n);
  // Starts writing a range of a file to disk without waiting for it, so that a sync later has
  // less to wait for. A hint only.
  virtual void startWriteback(int /*fd*/, off_t /*off*/, off_t /*n*/) {}

  // Several reads of one file handed over at once, so that a file layer may have them in
  // flight together (on a network share they overlap: one round trip instead of one each).
  // A range may name another file (ReadRange::fd) of the same file system.
  // Fills every range's `got` (-1 for one that failed); 0, or -1 with errno if any read failed.
  // This one reads the ranges one after another through pread, so a twin that changes pread
  // can route the batch through its own pread by calling Env::readMany.
  virtual int readMany(int fd, std::span<ReadRange> reads);
  // The round trips in series that readMany takes for these reads of fd's file, as a share
  // would see them: this one reads them one after another, one trip each.
  virtual std::size_t readManyTrips(int fd, std::span<const ReadRange> reads);

  // The store's clock, the only one it reads, so that waits run on a test's clock.
  // Wall time in milliseconds since the epoch: stamps (journal generations, station tokens,
  // the time a hold was taken).
  virtual std::int64_t nowMs();
  // Milliseconds on a clock that never goes back, for measuring waits (holds, stale limits).
  virtual std::int64_t steadyMs();
  // Waits ms milliseconds (a poll between two tries of a lock or a held record).
  virtual void sleepMs(int ms);
};

// An Env that hands every call to another one, so that a twin overrides only what it changes.
// A twin that changes what pread or pwrite do should also send readMany and copy through them
// (return Env::readMany(...) / Env::copy(...)), or the batched forms of the wrapped Env go
// around it.
class EnvWrapper : public Env {
 public:
  explicit EnvWrapper(std::shared_ptr<Env> target);  // nullptr: the real one
  Env& target() const { return *target_; }

  int open(const std::string& path, int flags, int mode) override {
    return target_->open(path, flags, mode);
  }
  int close(int fd) override { return target_->close(fd); }
  ssize_t pread(int fd, void* buf, size_t n, off_t off) override {
    return target_->pread(fd, buf, n, off);
  }
  ssize_t pwrite(int fd, const void* buf, size_t n, off_t off) override {
    return target_->pwrite(fd, buf, n, off);
  }
  int sync(int fd) override { return target_->sync(fd); }
  int truncate(int fd, off_t size) override { return target_->truncate(fd, size); }
  off_t size(int fd) override { return target_->size(fd); }
  int lock(int fd, off_t start, off_t len, short type, bool wait) override {
    return target_->lock(fd, start, len, type, wait);
  }
  int lockedElsewhere(int fd, off_t start, off_t len, short type) override {
    return target_->lockedElsewhere(fd, start, len, type);
  }
  bool waitsForUnlock(int fd) override { return target_->waitsForUnlock(fd); }
  bool remote(int fd) override { return target_->remote(fd); }
  int remove(const std::string& path) override { return target_->remove(path); }
  int rename(const std::string& from, const std::string& to) override {
    return target_->rename(from, to);
  }
  int syncDir(const std::string& dir) override { return target_->syncDir(dir); }
  bool exists(const std::string& path) override { return target_->exists(path); }
  ssize_t copy(int from, off_t fromOff, int to, off_t toOff, size_t n) override {
    return target_->copy(from, fromOff, to, toOff, n);
  }
  void startWriteback(int fd, off_t off, off_t n) override { target_->startWriteback(fd, off, n); }
  int readMany(int fd, std::span<ReadRange> reads) override { return target_->readMany(fd, reads); }
  std::size_t readManyTrips(int fd, std::span<const ReadRange> reads) override {
    return target_->readManyTrips(fd, reads);
  }
  std::int64_t nowMs() override { return target_->nowMs(); }
  std::int64_t steadyMs() override { return target_->steadyMs(); }
  void sleepMs(int ms) override { target_->sleepMs(ms); }

 private:
  std::shared_ptr<Env> target_;
};

// The real file system and clock.
//
// Its readMany has the reads in flight together (threads of its own, up to kReadsInFlight at
// once) where the file lies on a network share or a user-space file system (NFS, SMB/CIFS,
// FUSE, 9p, Ceph and the like, told by fstatfs as the file is opened): there each read is a
// round trip and they overlap. On a local disk it reads them one after another, neighbours in
// one preadv, which is faster there. Where it has reads in flight it does not wait for an
// unlock either (Env::waitsForUnlock). MELVORA_READS_IN_FLIGHT=always|never (or
// setReadsInFlight) overrides that choice, for tests and benchmarks.
std::shared_ptr<Env> defaultEnv();

inline constexpr std::size_t kReadsInFlight = 32;
enum class ReadsInFlight { ByFileSystem, Always, Never };
void setReadsInFlight(ReadsInFlight how);
// The round trips in series of n reads in flight together, kReadsInFlight at a time.
inline std::size_t tripsInFlight(std::size_t n) {
  return n == 0 ? 0 : (n + kReadsInFlight - 1) / kReadsInFlight;
}

}  // namespace melvora::store
