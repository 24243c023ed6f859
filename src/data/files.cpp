/*
 * Opens files kept beside the catalogue under strict checks, and writes others so that they appear
 * complete or not at all. WholeFile's constructor settles the route: a directory is refused, a
 * device or FIFO is written directly, anything else goes to a temporary file. write() and stream()
 * feed one descriptor, and the first error stays in error_ and stops later writes. commit() comes
 * last: without it the destructor deletes the temporary file.
 */
#include "data/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <streambuf>

namespace melvora::data {

namespace {

int openRetry(const std::string& path, int flags, int mode = 0666) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

std::string parentOf(const std::string& p) {
  const auto s = p.rfind('/');
  if (s == std::string::npos) return ".";
  return s == 0 ? "/" : p.substr(0, s);
}

bool sameFile(const std::string& a, const std::string& b) {
  struct stat x, y;
  return ::stat(a.c_str(), &x) == 0 && ::stat(b.c_str(), &y) == 0 && x.st_dev == y.st_dev &&
         x.st_ino == y.st_ino;
}

}  // namespace

int openPlain(const std::string& path, int flags, bool oneName) {
  // Looked at first, so that a device is not even opened (opening some does something).
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    errno = S_ISLNK(st.st_mode) ? ELOOP : ENXIO;
    return -1;
  }
  // O_NOFOLLOW covers the time since lstat: a link put there meanwhile makes the open fail with
  // ELOOP.
  const int fd = openRetry(path, flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return -1;
  int err = 0;
  if (::fstat(fd, &st) != 0)
    err = errno;
  else if (!S_ISREG(st.st_mode))
    err = ENXIO;  // put there since it was looked at
  else if (oneName && st.st_nlink > 1)
    err = EMLINK;
  if (err) {
    ::close(fd);
    // close() may change errno, so the reason is put back after it.
    errno = err;
    return -1;
  }
  return fd;
}

std::string plainError(int err) {
  switch (err) {
    case ELOOP:
      return "is a link, which is not followed";
    case ENXIO:
      return "is not a regular file";
    case EMLINK:
      return "has other hard links: writing it would change those files too";
    default:
      return std::strerror(err);
  }
}

struct WholeFile::Buf : std::streambuf {
  explicit Buf(WholeFile& f) : file(f) { setp(bytes, bytes + sizeof bytes); }
  int flushOut() {
    const std::ptrdiff_t n = pptr() - pbase();
    setp(bytes, bytes + sizeof bytes);
    return n > 0 && !file.write(std::string_view(bytes, std::size_t(n))) ? -1 : 0;
  }
  // Called when the 64 KiB are full: c did not fit, so it becomes the first byte of the emptied
  // buffer. Returning eof is how the stream learns of a failed write.
  int_type overflow(int_type c) override {
    if (flushOut() != 0) return traits_type::eof();
    if (!traits_type::eq_int_type(c, traits_type::eof())) {
      *pptr() = traits_type::to_char_type(c);
      pbump(1);
    }
    return traits_type::not_eof(c);
  }
  int sync() override { return flushOut(); }
  WholeFile& file;
  char bytes[1 << 16];
};

WholeFile::WholeFile(std::string path) : path_(std::move(path)) {
  struct stat st;
  // stat follows links, so a link to a device counts as a device and a dangling link as nothing
  // there.
  const bool there = ::stat(path_.c_str(), &st) == 0;
  if (there && S_ISDIR(st.st_mode)) {
    error_ = path_ + " is a directory";
    return;
  }
  if (there && !S_ISREG(st.st_mode)) {
    // A device or FIFO: written through, never replaced. A FIFO waits for its reader here, as
    // a shell's redirection does.
    fd_ = openRetry(path_, O_WRONLY | O_CLOEXEC | O_NOCTTY);
    if (fd_ < 0) {
      failed("cannot open " + path_, errno);
    } else if (::fstat(fd_, &st) != 0 || S_ISREG(st.st_mode)) {
      failed("cannot open " + path_, EAGAIN);  // it changed under the name meanwhile
    }
    return;
  }
  target_ = path_;
  struct stat lst;
  if (::lstat(path_.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode) &&
      !sameFile(parentOf(path_), ".")) {
    // Resolving the link puts the temporary file in the target's own directory, as rename() cannot
    // cross file systems. A dangling link has no real path, so the link itself is replaced.
    if (char* real = ::realpath(path_.c_str(), nullptr)) {
      target_ = real;
      std::free(real);
    }
  }
  // Made afresh under a name of its own: never a file (or link) found there.
  temp_ = target_ + ".part-XXXXXX";
  fd_ = ::mkostemp(temp_.data(), O_CLOEXEC);
  if (fd_ < 0) {
    temp_.clear();
    failed("cannot create a file beside " + path_, errno);
    return;
  }
  mode_t mode;
  if (there) {
    mode = st.st_mode & 07777;
  } else {
    // The umask can only be read by setting it, so it is put back at once; 022 gives 0644.
    // mkostemp made the file 0600, hence the fchmod below.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    mode = 0666 & ~mask;
  }
  if (::fchmod(fd_, mode) != 0) failed("cannot create " + path_, errno);
}

WholeFile::~WholeFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!done_ && !temp_.empty()) ::unlink(temp_.c_str());
}

void WholeFile::failed(const std::string& what, int err) {
  // The first cause is kept: a later failure, such as close() after fsync(), must not hide it.
  if (error_.empty()) error_ = what + ": " + std::strerror(err);
}

bool WholeFile::write(std::string_view bytes) {
  if (!error_.empty() || fd_ < 0) return false;
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      failed("cannot write " + path_, n < 0 ? errno : EIO);
      return false;
    }
    bytes.remove_prefix(std::size_t(n));
  }
  return true;
}

// Bytes put here wait in the buffer, so a direct write() made before a flush lands ahead of them.
std::ostream& WholeFile::stream() {
  if (!stream_) {
    buf_ = std::make_unique<Buf>(*this);
    stream_ = std::make_unique<std::ostream>(buf_.get());
  }
  return *stream_;
}

bool WholeFile::commit() {
  // The buffered tail goes out through write(), so its failure shows in error_ just below.
  if (stream_) stream_->flush();
  if (!error_.empty() || fd_ < 0) return false;
  if (temp_.empty()) {  // written through
    const int r = ::close(fd_);
    fd_ = -1;
    if (r != 0) failed("cannot write " + path_, errno);
    done_ = error_.empty();
    return done_;
  }
  // The data must be on disk before the rename, or a crash could leave the name on an incomplete
  // file. close() runs even if fsync() failed, so the descriptor is released.
  if (::fsync(fd_) != 0) failed("cannot write " + path_, errno);
  if (::close(fd_) != 0) failed("cannot write " + path_, errno);
  fd_ = -1;
  if (!error_.empty()) return false;
  if (::rename(temp_.c_str(), target_.c_str()) != 0) {
    failed("cannot put " + path_ + " in place", errno);
    return false;
  }
  done_ = true;
  // Its name on disk too; some shares refuse to sync a directory, and the file is synced.
  if (const int dir = openRetry(parentOf(target_), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return true;
}

}  // namespace melvora::data
