#include "store/env.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

namespace melvora::store {
namespace {

std::atomic<ReadsInFlight> inFlightMode{[] {
  const char* e = std::getenv("MELVORA_READS_IN_FLIGHT");
  if (e && std::strcmp(e, "always") == 0) return ReadsInFlight::Always;
  if (e && std::strcmp(e, "never") == 0) return ReadsInFlight::Never;
  return ReadsInFlight::ByFileSystem;
}()};

// File systems where a read is a round trip to a server (or a user-space one), so that reads
// in flight together overlap.
bool remoteFileSystem(long type) {
  switch (static_cast<unsigned long>(type) & 0xffffffffUL) {
    case 0x65735546UL:  // FUSE
    case 0x6969UL:      // NFS
    case 0x517BUL:      // SMB
    case 0xFF534D42UL:  // CIFS
    case 0xFE534D42UL:  // SMB2
    case 0x01021997UL:  // 9p (v9fs)
    case 0x00C36400UL:  // Ceph
    case 0x5346414FUL:  // AFS
    case 0x6B414653UL:  // kAFS
    case 0x73757245UL:  // Coda
    case 0x01161970UL:  // GFS2
    case 0x7461636FUL:  // OCFS2
    case 0x0BD00BD0UL:  // Lustre
      return true;
    default:
      return false;
  }
}

// A batch of reads on their way: runs of neighbouring ranges, each a task any thread may take.
struct Batch {
  int fd = -1;
  std::vector<std::span<ReadRange>> runs;
  std::atomic<std::size_t> next{0};
  std::atomic<int> err{0};  // the errno of a read that failed (the first to be recorded)
  std::size_t helping = 0;  // pool threads at work on it (under the pool's lock)
};

// Reads one range whole: to its end or the end of the file, through EINTR and short counts.
ssize_t readWhole(int fd, void* buf, size_t n, off_t off) {
  size_t done = 0;
  while (done < n) {
    ssize_t r = ::pread(fd, static_cast<char*>(buf) + done, n - done, off + off_t(done));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -1;
    if (r == 0) break;
    done += size_t(r);
  }
  return ssize_t(done);
}

constexpr std::size_t kMaxRun = 64;  // well below IOV_MAX

// Adjacent ranges: one preadv, then whatever a short count left, range by range. Fills every
// range's `got` (-1 for one that failed); 0, or an errno.
int readRun(int fd, std::span<ReadRange> run) {
  if (run[0].fd >= 0) fd = run[0].fd;
  if (run.size() == 1) {
    run[0].got = readWhole(fd, run[0].buf, run[0].n, run[0].off);
    return run[0].got < 0 ? errno : 0;
  }
  iovec iov[kMaxRun];
  std::size_t total = 0;
  for (std::size_t k = 0; k < run.size(); ++k) {
    iov[k] = {run[k].buf, run[k].n};
    total += run[k].n;
  }
  ssize_t r;
  do {
    r = ::preadv(fd, iov, int(run.size()), run[0].off);
  } while (r < 0 && errno == EINTR);
  if (r < 0) {
    const int e = errno;
    for (auto& x : run) x.got = -1;
    return e;
  }
  int e = 0;
  std::size_t left = std::size_t(r);
  for (auto& x : run) {
    const std::size_t have = std::min(left, x.n);
    left -= have;
    x.got = ssize_t(have);
    if (have < x.n && std::size_t(r) < total) {
      // a short read: finish this range on its own (it stops only at the end)
      ssize_t more = readWhole(fd, static_cast<char*>(x.buf) + have, x.n - have,
                               x.off + off_t(have));
      if (more < 0) {
        if (!e) e = errno;
        x.got = -1;
      } else {
        x.got += more;
      }
    }
  }
  return e;
}

// Splits the reads into runs of neighbours in one file, kMaxRun at most each.
std::vector<std::span<ReadRange>> runsOf(std::span<ReadRange> reads) {
  std::vector<std::span<ReadRange>> runs;
  std::size_t i = 0;
  while (i < reads.size()) {
    std::size_t j = i + 1;
    off_t end = reads[i].off + off_t(reads[i].n);
    while (j < reads.size() && j - i < kMaxRun && reads[j].off == end &&
           reads[j].fd == reads[i].fd) {
      end += off_t(reads[j].n);
      ++j;
    }
    runs.push_back(reads.subspan(i, j - i));
    i = j;
  }
  return runs;
}

std::size_t runCount(std::span<const ReadRange> reads) {
  std::size_t runs = 0;
  std::size_t i = 0;
  while (i < reads.size()) {
    std::size_t j = i + 1;
    off_t end = reads[i].off + off_t(reads[i].n);
    while (j < reads.size() && j - i < kMaxRun && reads[j].off == end &&
           reads[j].fd == reads[i].fd)
      end += off_t(reads[j++].n);
    ++runs;
    i = j;
  }
  return runs;
}

// Takes the batch's tasks until none is left.
void work(Batch& b) {
  for (std::size_t i; (i = b.next.fetch_add(1)) < b.runs.size();) {
    if (int e = readRun(b.fd, b.runs[i])) {
      int none = 0;
      b.err.compare_exchange_strong(none, e);
    }
  }
}

// Threads that help with batches, started as they are first needed (kReadsInFlight - 1 at
// most: the caller reads too). The caller waits until every helper that took its batch is
// done with it; a helper that comes too late finds nothing left and never sees it. They also
// run errands nobody waits for (post). The pool lives as long as its process: its threads
// wait for work until the process ends.
class ReadPool {
 public:
  void run(Batch& b) {
    const std::size_t helpers = std::min(b.runs.size() - 1, kReadsInFlight - 1);
    {
      std::lock_guard g(m_);
      while (threads_.size() < helpers) threads_.emplace_back([this] { serve(); });
      for (std::size_t i = 0; i < helpers; ++i) queue_.push_back(&b);
    }
    if (helpers == 1)
      work_.notify_one();
    else
      work_.notify_all();
    work(b);
    std::unique_lock g(m_);
    std::erase(queue_, &b);  // what no helper took: nothing is left for it
    done_.wait(g, [&] { return b.helping == 0; });
  }
  // Around a fork: a child must not inherit the pool's lock taken by one of its threads, which
  // the child does not have.
  void lockForFork() { m_.lock(); }
  void unlockAfterFork() { m_.unlock(); }
  void post(std::function<void()> errand) {
    {
      std::lock_guard g(m_);
      errands_.push_back(std::move(errand));
      if (idle_ < errands_.size() && threads_.size() < kReadsInFlight - 1)
        threads_.emplace_back([this] { serve(); });
    }
    work_.notify_one();
  }

 private:
  std::mutex m_;
  std::condition_variable work_, done_;
  std::deque<Batch*> queue_;
  std::deque<std::function<void()>> errands_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;  // threads waiting for work

  void serve() {
    std::unique_lock g(m_);
    for (;;) {
      ++idle_;
      work_.wait(g, [&] { return !queue_.empty() || !errands_.empty(); });
      --idle_;
      if (!queue_.empty()) {
        Batch* b = queue_.front();
        queue_.pop_front();
        ++b->helping;
        g.unlock();
        work(*b);
        g.lock();
        if (--b->helping == 0) done_.notify_all();
      } else {
        std::function<void()> errand = std::move(errands_.front());
        errands_.pop_front();
        g.unlock();
        errand();
        g.lock();
      }
    }
  }
};

// One pool for each process: a child of fork has none of its parent's threads, so it starts
// one of its own (the parent's copy is left alone).
std::mutex poolMutex;
pid_t poolOwner = 0;
ReadPool* pool = nullptr;
ReadPool& readPool() {
  std::lock_guard g(poolMutex);
  if (!pool || poolOwner != ::getpid()) {
    pool = new ReadPool;  // never freed: its threads end with the process
    poolOwner = ::getpid();
  }
  return *pool;
}

class PosixEnv final : public Env {
 public:
  int open(const std::string& path, int flags, int mode) override {
    int fd;
    // Non-blocking, so that a FIFO planted under a file's name cannot hold the open up; it
    // changes nothing for a regular file.
    do {
      fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NONBLOCK, mode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return fd;
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd);
      errno = ENXIO;
      return -1;
    }
    // A second name of the file may lie outside the catalogue: writing would change it too.
    if ((flags & O_ACCMODE) != O_RDONLY && st.st_nlink > 1) {
      ::close(fd);
      errno = EMLINK;
      return -1;
    }
    noteFile(fd, st);
    return fd;
  }
  int close(int fd) override {
    settle(fd);
    {
      std::lock_guard g(fsm_);
      remote_.erase(fd);
      file_.erase(fd);
    }
    return ::close(fd);
  }
  ssize_t pread(int fd, void* buf, size_t n, off_t off) override {
    size_t done = 0;
    while (done < n) {
      ssize_t r = ::pread(fd, static_cast<char*>(buf) + done, n - done, off + done);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return -1;
      if (r == 0) break;
      done += r;
    }
    return static_cast<ssize_t>(done);
  }
  ssize_t pwrite(int fd, const void* buf, size_t n, off_t off) override {
    size_t done = 0;
    while (done < n) {
      ssize_t r = ::pwrite(fd, static_cast<const char*>(buf) + done, n - done, off + done);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return -1;
      done += r;
    }
    return static_cast<ssize_t>(done);
  }
  // fdatasync: the data and what is needed to read it back (the size), not the times.
  int sync(int fd) override { return ::fdatasync(fd); }
  int truncate(int fd, off_t size) override { return ::ftruncate(fd, size); }
  off_t size(int fd) override {
    struct stat st;
    if (::fstat(fd, &st) != 0) return -1;
    return st.st_size;
  }
  // On a share nobody waits for an unlock to land: it goes on its way, and the next lock call
  // on that file from this process (any descriptor of it), and the descriptor's close, wait
  // for it first; so it never lands after a lock taken again, nor on another file that reuses
  // the number, and the stations of one process see it as if it had been waited for.
  int lock(int fd, off_t start, off_t len, short type, bool wait) override {
    if (type == F_UNLCK && inFlight(fd)) {
      const std::uint64_t file = fileOf(fd);
      {
        std::lock_guard g(fsm_);
        forgetParents();
        ++unlocking_[file];
      }
      readPool().post([this, fd, file, start, len] {
        setLock(fd, start, len, F_UNLCK, false);
        std::lock_guard g(fsm_);
        if (auto it = unlocking_.find(file); it != unlocking_.end() && --it->second == 0)
          unlocking_.erase(it);
        landed_.notify_all();
      });
      return 0;
    }
    settle(fd);
    return setLock(fd, start, len, type, wait);
  }
  bool waitsForUnlock(int fd) override { return !inFlight(fd); }
  // Around a fork, as the pool's: an unlock landing on a thread of the pool holds this lock.
  void lockForFork() { fsm_.lock(); }
  void unlockAfterFork() { fsm_.unlock(); }
  bool remote(int fd) override { return inFlight(fd); }
  int setLock(int fd, off_t start, off_t len, short type, bool wait) {
    struct flock fl {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = start;
    fl.l_len = len;
    int r;
    do {
      r = ::fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &fl);
    } while (r < 0 && errno == EINTR);
    return r;
  }
  int lockedElsewhere(int fd, off_t start, off_t len, short type) override {
    struct flock fl {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = start;
    fl.l_len = len;
    if (::fcntl(fd, F_OFD_GETLK, &fl) != 0) return -1;
    return fl.l_type == F_UNLCK ? 0 : 1;
  }
  int remove(const std::string& path) override { return ::unlink(path.c_str()); }
  int rename(const std::string& from, const std::string& to) override {
    return ::rename(from.c_str(), to.c_str());
  }
  int syncDir(const std::string& dir) override {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return -1;
    int r = ::fsync(fd);
    const int e = errno;  // the sync's cause, whatever closing does
    ::close(fd);
    errno = e;
    return r;
  }
  bool exists(const std::string& path) override {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
  }
  ssize_t copy(int from, off_t fromOff, int to, off_t toOff, size_t n) override {
    size_t done = 0;
    while (done < n) {
      loff_t in = fromOff + off_t(done), out = toOff + off_t(done);
      ssize_t r = ::copy_file_range(from, &in, to, &out, n - done, 0);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP ||
                    errno == EBADF)) {
        // a file system (or pair of them) that cannot copy in the kernel: through memory
        ssize_t rest = Env::copy(from, fromOff + off_t(done), to, toOff + off_t(done), n - done);
        return rest < 0 ? -1 : ssize_t(done) + rest;
      }
      if (r < 0) return -1;
      if (r == 0) break;
      done += size_t(r);
    }
    return ssize_t(done);
  }
  void startWriteback(int fd, off_t off, off_t n) override {
    ::sync_file_range(fd, off, n, SYNC_FILE_RANGE_WRITE);
  }
  // On a share the runs of neighbours go in flight together; on a local disk threads gain
  // nothing, and they are read one after another.
  int readMany(int fd, std::span<ReadRange> reads) override {
    if (reads.empty()) return 0;
    if (reads.size() > 1 && inFlight(fd)) {
      Batch b;
      b.fd = fd;
      b.runs = runsOf(reads);
      if (b.runs.size() > 1) {
        readPool().run(b);
        if (int e = b.err.load()) {
          errno = e;
          return -1;
        }
        return 0;
      }
    }
    int err = 0;
    for (auto run : runsOf(reads))
      if (int e = readRun(fd, run); e && !err) err = e;
    if (err) {
      errno = err;
      return -1;
    }
    return 0;
  }
  std::size_t readManyTrips(int fd, std::span<const ReadRange> reads) override {
    const std::size_t runs = runCount(reads);
    return runs > 1 && inFlight(fd) ? tripsInFlight(runs) : runs;
  }

 private:
  std::mutex fsm_;
  std::unordered_map<int, bool> remote_;      // descriptors opened here: on a share?
  std::unordered_map<dev_t, bool> remoteDev_;  // file systems asked about (fstatfs)
  std::unordered_map<int, std::uint64_t> file_;      // descriptors opened here: their file
  std::unordered_map<std::uint64_t, int> unlocking_;  // unlocks on their way, by file
  std::condition_variable landed_;
  pid_t pid_ = ::getpid();  // the process whose threads take the unlocks on their way

  static std::uint64_t fileKey(const struct stat& st) {
    return (std::uint64_t(st.st_dev) << 40) ^ std::uint64_t(st.st_ino);
  }
  // The file a descriptor is of (one not opened here: told apart by its number).
  std::uint64_t fileOf(int fd) {
    std::lock_guard g(fsm_);
    auto it = file_.find(fd);
    return it != file_.end() ? it->second : ~std::uint64_t(unsigned(fd));
  }
  // Waits until the unlocks on their way of the descriptor's file have landed. A child of
  // fork has no threads taking them there: its parent's land in the parent (on the open file
  // descriptions the two share), and the child waits for none of them.
  void settle(int fd) {
    const std::uint64_t file = fileOf(fd);
    std::unique_lock g(fsm_);
    forgetParents();
    landed_.wait(g, [&] { return unlocking_.count(file) == 0; });
  }
  void forgetParents() {
    // REQUIRES: fsm_ held.
    if (const pid_t self = ::getpid(); self != pid_) {
      unlocking_.clear();
      pid_ = self;
    }
  }

  bool remoteOf(int fd, dev_t dev) {
    // REQUIRES: fsm_ held.
    if (auto it = remoteDev_.find(dev); it != remoteDev_.end()) return it->second;
    struct statfs sf;
    const bool remote = ::fstatfs(fd, &sf) == 0 && remoteFileSystem(long(sf.f_type));
    remoteDev_[dev] = remote;
    return remote;
  }
  void noteFile(int fd, const struct stat& st) {
    std::lock_guard g(fsm_);
    remote_[fd] = remoteOf(fd, st.st_dev);
    file_[fd] = fileKey(st);
  }
  bool inFlight(int fd) {
    const ReadsInFlight how = inFlightMode.load(std::memory_order_relaxed);
    if (how != ReadsInFlight::ByFileSystem) return how == ReadsInFlight::Always;
    std::lock_guard g(fsm_);
    if (auto it = remote_.find(fd); it != remote_.end()) return it->second;
    struct stat st;  // a descriptor not opened here
    return ::fstat(fd, &st) == 0 && remoteOf(fd, st.st_dev);
  }
};

}  // namespace

ssize_t Env::copy(int from, off_t fromOff, int to, off_t toOff, size_t n) {
  // At most 1 MiB is in memory at a time, less for a smaller copy.
  std::vector<char> buf(std::min<size_t>(n, 1 << 20));
  size_t done = 0;
  while (done < n) {
    ssize_t r = pread(from, buf.data(), std::min(buf.size(), n - done), fromOff + off_t(done));
    if (r < 0) return -1;
    if (r == 0) break;
    // Writes only what was read, so a short read at the end of the source puts no stale buffer
    // bytes into the target.
    if (pwrite(to, buf.data(), size_t(r), toOff + off_t(done)) != r) return -1;
    done += size_t(r);
  }
  return ssize_t(done);
}

int Env::readMany(int fd, std::span<ReadRange> reads) {
  int err = 0;
  for (auto& r : reads) {
    r.got = pread(r.fd >= 0 ? r.fd : fd, r.buf, r.n, r.off);
    if (r.got < 0 && !err) err = errno;
  }
  if (err) {
    errno = err;
    return -1;
  }
  return 0;
}

std::size_t Env::readManyTrips(int, std::span<const ReadRange> reads) {
  return reads.size();
}

void setReadsInFlight(ReadsInFlight how) {
  inFlightMode.store(how);
}

std::int64_t Env::nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::int64_t Env::steadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void Env::sleepMs(int ms) {
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// After this target_ is set even for a null argument, so the forwarding calls need no check.
EnvWrapper::EnvWrapper(std::shared_ptr<Env> target) : target_(std::move(target)) {
  if (!target_) target_ = defaultEnv();
}

namespace {
PosixEnv* realEnv = nullptr;
// A fork taken while a thread of the pool holds one of the layer's locks would leave the child
// a lock nobody there lets go of: each is taken before the fork and let go on both sides.
void lockForFork() {
  poolMutex.lock();
  if (pool) pool->lockForFork();
  if (realEnv) realEnv->lockForFork();
}
void unlockAfterFork() {
  if (realEnv) realEnv->unlockAfterFork();
  if (pool) pool->unlockAfterFork();
  poolMutex.unlock();
}
}  // namespace

std::shared_ptr<Env> defaultEnv() {
  // Never destroyed: an unlock on its way may still reach it as the process ends.
  static auto* env = [] {
    auto e = std::make_shared<PosixEnv>();
    realEnv = e.get();
    ::pthread_atfork(lockForFork, unlockAfterFork, unlockAfterFork);
    return new std::shared_ptr<Env>(std::move(e));
  }();
  return *env;
}

}  // namespace melvora::store
