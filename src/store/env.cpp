#include "store/env.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>
#include <vector>

namespace melvora::store {
namespace {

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
    return fd;
  }
  int close(int fd) override { return ::close(fd); }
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
  int lock(int fd, off_t start, off_t len, short type, bool wait) override {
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
  // A local disk gains nothing from threads here; ranges that follow each other in the file
  // go in one preadv.
  int readMany(int fd, std::span<ReadRange> reads) override {
    std::size_t i = 0;
    while (i < reads.size()) {
      std::size_t j = i + 1;
      off_t end = reads[i].off + off_t(reads[i].n);
      while (j < reads.size() && j - i < kMaxRun && reads[j].off == end) {
        end += off_t(reads[j].n);
        ++j;
      }
      if (j == i + 1) {
        reads[i].got = pread(fd, reads[i].buf, reads[i].n, reads[i].off);
        if (reads[i].got < 0) return -1;
      } else if (readRun(fd, reads.subspan(i, j - i)) != 0) {
        return -1;
      }
      i = j;
    }
    return 0;
  }

 private:
  static constexpr std::size_t kMaxRun = 64;  // well below IOV_MAX

  // Adjacent ranges: one preadv, then whatever a short count left, range by range.
  int readRun(int fd, std::span<ReadRange> run) {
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
    if (r < 0) return -1;
    std::size_t left = std::size_t(r);
    for (auto& x : run) {
      const std::size_t have = std::min(left, x.n);
      left -= have;
      x.got = ssize_t(have);
      if (have < x.n && std::size_t(r) < total) {
        // a short read: finish this range on its own (pread stops only at the end)
        ssize_t more = pread(fd, static_cast<char*>(x.buf) + have, x.n - have, x.off + off_t(have));
        if (more < 0) return -1;
        x.got += more;
      }
    }
    return 0;
  }
};

}  // namespace

ssize_t Env::copy(int from, off_t fromOff, int to, off_t toOff, size_t n) {
  std::vector<char> buf(std::min<size_t>(n, 1 << 20));
  size_t done = 0;
  while (done < n) {
    ssize_t r = pread(from, buf.data(), std::min(buf.size(), n - done), fromOff + off_t(done));
    if (r < 0) return -1;
    if (r == 0) break;
    if (pwrite(to, buf.data(), size_t(r), toOff + off_t(done)) != r) return -1;
    done += size_t(r);
  }
  return ssize_t(done);
}

int Env::readMany(int fd, std::span<ReadRange> reads) {
  for (auto& r : reads) {
    r.got = pread(fd, r.buf, r.n, r.off);
    if (r.got < 0) return -1;
  }
  return 0;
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

EnvWrapper::EnvWrapper(std::shared_ptr<Env> target) : target_(std::move(target)) {
  if (!target_) target_ = defaultEnv();
}

std::shared_ptr<Env> defaultEnv() {
  static std::shared_ptr<Env> env = std::make_shared<PosixEnv>();
  return env;
}

}  // namespace melvora::store
