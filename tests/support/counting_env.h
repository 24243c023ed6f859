// A file layer that counts what a network file share would carry to its server: every open,
// close, lock and unlock, read, write, sync, size and rename is a round trip; the reads of one
// batched call (readMany) count as the round trips in series the layer below takes for them
// (Env::readManyTrips: the real one has them in flight together on a share, so one trip for
// up to kReadsInFlight of them, and reads them one after another on a local disk). A counter
// that stands for a share over a local disk (setAsShare) counts them as the real layer would
// on the share. An unlock the layer below lets go on its way (Env::waitsForUnlock) is a call
// but no round trip in series. It can also wait a while at each round trip, as a share's
// latency would.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "store/env.h"

namespace melvora::testing {

class CountingEnv : public store::EnvWrapper {
 public:
  struct Counts {
    long open = 0, close = 0, lock = 0, unlock = 0, read = 0, write = 0, sync = 0, size = 0,
         rename = 0, other = 0;
    long trips = 0;  // round trips in series
    long calls() const {
      return open + close + lock + unlock + read + write + sync + size + rename + other;
    }
    Counts operator-(const Counts& b) const {
      return {open - b.open,     close - b.close, lock - b.lock,  unlock - b.unlock,
              read - b.read,     write - b.write, sync - b.sync,  size - b.size,
              rename - b.rename, other - b.other, trips - b.trips};
    }
  };

  explicit CountingEnv(std::shared_ptr<store::Env> target = store::defaultEnv())
      : EnvWrapper(std::move(target)) {}

  Counts counts() const {
    Counts c;
    long* out[] = {&c.open, &c.close, &c.lock,   &c.unlock, &c.read, &c.write,
                   &c.sync, &c.size,  &c.rename, &c.other,  &c.trips};
    for (int i = 0; i < kKinds; ++i) *out[i] = n_[i].load(std::memory_order_relaxed);
    return c;
  }
  // Each round trip waits this long from now on (0: none).
  void setDelay(std::chrono::microseconds d) { delayUs_ = d.count(); }
  // Counts a batch of reads as the real layer takes them on a share, whatever the disk below.
  void setAsShare(bool on) { asShare_ = on; }

  int open(const std::string& p, int f, int m) override {
    trip(kOpen);
    return EnvWrapper::open(p, f, m);
  }
  int close(int fd) override {
    trip(kClose);
    return EnvWrapper::close(fd);
  }
  ssize_t pread(int fd, void* b, size_t n, off_t o) override {
    trip(kRead);
    return EnvWrapper::pread(fd, b, n, o);
  }
  int readMany(int fd, std::span<store::ReadRange> r) override {
    const std::size_t trips =
        asShare_ ? store::tripsInFlight(r.size()) : EnvWrapper::readManyTrips(fd, r);
    n_[kRead].fetch_add(long(r.size()), std::memory_order_relaxed);
    for (std::size_t i = 0; i < trips; ++i) trip(kRead, 0);
    return EnvWrapper::readMany(fd, r);
  }
  ssize_t pwrite(int fd, const void* b, size_t n, off_t o) override {
    trip(kWrite);
    return EnvWrapper::pwrite(fd, b, n, o);
  }
  int sync(int fd) override {
    trip(kSync);
    return EnvWrapper::sync(fd);
  }
  int syncDir(const std::string& d) override {
    trip(kSync);
    return EnvWrapper::syncDir(d);
  }
  int truncate(int fd, off_t s) override {
    trip(kOther);
    return EnvWrapper::truncate(fd, s);
  }
  off_t size(int fd) override {
    trip(kSize);
    return EnvWrapper::size(fd);
  }
  int lock(int fd, off_t s, off_t l, short t, bool w) override {
    if (t == F_UNLCK && (asShare_ || !EnvWrapper::waitsForUnlock(fd)))
      n_[kUnlock].fetch_add(1, std::memory_order_relaxed);  // on its way: nobody waits for it
    else
      trip(t == F_UNLCK ? kUnlock : kLock);
    return EnvWrapper::lock(fd, s, l, t, w);
  }
  int lockedElsewhere(int fd, off_t s, off_t l, short t) override {
    trip(kLock);  // asking the server who holds a range is a round trip too
    return EnvWrapper::lockedElsewhere(fd, s, l, t);
  }
  int remove(const std::string& p) override {
    trip(kOther);
    return EnvWrapper::remove(p);
  }
  int rename(const std::string& a, const std::string& b) override {
    trip(kRename);
    return EnvWrapper::rename(a, b);
  }
  bool exists(const std::string& p) override {
    trip(kOther);
    return EnvWrapper::exists(p);
  }
  // A share copies on the server: one request.
  ssize_t copy(int from, off_t fromOff, int to, off_t toOff, size_t n) override {
    trip(kOther);
    return EnvWrapper::copy(from, fromOff, to, toOff, n);
  }

 private:
  enum Kind { kOpen, kClose, kLock, kUnlock, kRead, kWrite, kSync, kSize, kRename, kOther };
  static constexpr int kKinds = 11;  // the kinds, then the round trips
  std::atomic<long> n_[kKinds] = {};
  std::atomic<long> delayUs_{0};
  std::atomic<bool> asShare_{false};

  void trip(Kind k, long calls = 1) {
    n_[k].fetch_add(calls, std::memory_order_relaxed);
    n_[kKinds - 1].fetch_add(1, std::memory_order_relaxed);
    if (long us = delayUs_.load(std::memory_order_relaxed))
      std::this_thread::sleep_for(std::chrono::microseconds(us));
  }
};

}  // namespace melvora::testing
