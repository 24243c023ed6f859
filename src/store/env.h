// The file layer: every open, read, write, sync, lock and rename of the store goes through an
// Env, so that tests can put a twin in its place that fails a chosen operation, fills the disk
// or forgets what was not synced.
#pragma once

#include <sys/types.h>

#include <memory>
#include <span>
#include <string>

namespace melvora::store {

// One read of a batch (Env::readMany): `n` bytes at `off` into `buf`; `got` is what came back.
struct ReadRange {
  off_t off = 0;
  size_t n = 0;
  void* buf = nullptr;
  ssize_t got = 0;  // bytes read: fewer than n only at the end of the file
};

class Env {
 public:
  virtual ~Env() = default;
  // All calls return -1 (or a negative count) and set errno on failure, as the system calls do.
  // open gives only regular files: anything else fails with ENXIO.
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
  // Fills every range's `got`; 0, or -1 with errno if any read failed (the others' `got` are
  // then unspecified). This one reads the ranges one after another through pread, so a twin
  // that changes pread can route the batch through its own pread by calling Env::readMany.
  virtual int readMany(int fd, std::span<ReadRange> reads);
};

// The real file system.
std::shared_ptr<Env> defaultEnv();

}  // namespace melvora::store
