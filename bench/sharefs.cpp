// A network share on this machine, for the benchmarks: a FUSE file system that mirrors a
// directory and waits a set time at every request it serves, as a file server a round trip
// away would. Requests are served on several threads (libfuse's multithreaded loop), so that
// reads a client has in flight together overlap as they do on a real share. Byte-range locks
// go to the mirrored file (as open-file-description locks on the descriptor the mount opened
// for that open), so each costs a round trip and they conflict between processes on the mount.
// By default the kernel caches nothing (direct I/O, entry and attribute timeouts 0), as a share
// with several writers behaves.
//
//   sharefs SOURCE MOUNTPOINT [--delay-us=N | --delay-ms=N] [--cache] [FUSE options: -f, -s, -d]
//
// Unmount with `fusermount3 -u MOUNTPOINT` (or umount as root). Built only where libfuse3 is
// found (bench/CMakeLists.txt), as a benchmark's tool: no test uses it.
#define FUSE_USE_VERSION 31

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <fuse.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <time.h>
#include <unistd.h>

#include <string>

namespace {

struct Options {
  char* source = nullptr;
  long delayUs = 0;
  long delayMs = -1;
  int cache = 0;
  int help = 0;
};
Options opt;
int srcFd = -1;  // the mirrored directory

#define OPT(t, p) {t, offsetof(Options, p), 1}
const fuse_opt kSpec[] = {OPT("--delay-us=%ld", delayUs), OPT("--delay-ms=%ld", delayMs),
                          OPT("--cache", cache), OPT("-h", help), OPT("--help", help),
                          FUSE_OPT_END};

// The first argument that is no option is the directory to mirror; the next the mount point.
int takeArg(void*, const char* arg, int key, fuse_args*) {
  if (key == FUSE_OPT_KEY_NONOPT && !opt.source) {
    opt.source = strdup(arg);
    return 0;
  }
  return 1;
}

// One round trip to the server.
void trip() {
  if (opt.delayUs <= 0) return;
  timespec t{opt.delayUs / 1000000, (opt.delayUs % 1000000) * 1000};
  while (nanosleep(&t, &t) != 0 && errno == EINTR) {
  }
}

// The path under the mirrored directory ("." for its root).
std::string rel(const char* path) {
  if (!path) return ".";  // only where a descriptor is used instead
  while (*path == '/') ++path;
  return *path ? std::string(path) : std::string(".");
}

int fdOf(fuse_file_info* fi) {
  return int(fi->fh);
}

void* sInit(fuse_conn_info*, fuse_config* cfg) {
  cfg->use_ino = 1;
  cfg->hard_remove = 1;  // no .fuse_hidden files: an open file removed stays readable by its fd
  cfg->nullpath_ok = 1;
  if (!opt.cache) {
    cfg->entry_timeout = 0;
    cfg->attr_timeout = 0;
    cfg->negative_timeout = 0;
    cfg->direct_io = 1;
    cfg->kernel_cache = 0;
    cfg->auto_cache = 0;
  } else {
    cfg->kernel_cache = 1;
  }
  return nullptr;
}

int sGetattr(const char* path, struct stat* st, fuse_file_info* fi) {
  trip();
  const int r = fi ? fstat(fdOf(fi), st) : fstatat(srcFd, rel(path).c_str(), st, AT_SYMLINK_NOFOLLOW);
  return r == 0 ? 0 : -errno;
}

int sAccess(const char* path, int mask) {
  trip();
  return faccessat(srcFd, rel(path).c_str(), mask, 0) == 0 ? 0 : -errno;
}

int sReaddir(const char*, void* buf, fuse_fill_dir_t fill, off_t, fuse_file_info* fi,
             fuse_readdir_flags) {
  trip();
  const int fd = openat(fdOf(fi), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -errno;
  DIR* d = fdopendir(fd);
  if (!d) {
    const int e = errno;
    close(fd);
    return -e;
  }
  while (dirent* e = readdir(d)) {
    struct stat st {};
    st.st_ino = e->d_ino;
    st.st_mode = mode_t(e->d_type) << 12;
    if (fill(buf, e->d_name, &st, 0, fuse_fill_dir_flags(0))) break;
  }
  closedir(d);
  return 0;
}

int sMkdir(const char* path, mode_t mode) {
  trip();
  return mkdirat(srcFd, rel(path).c_str(), mode) == 0 ? 0 : -errno;
}
int sUnlink(const char* path) {
  trip();
  return unlinkat(srcFd, rel(path).c_str(), 0) == 0 ? 0 : -errno;
}
int sRmdir(const char* path) {
  trip();
  return unlinkat(srcFd, rel(path).c_str(), AT_REMOVEDIR) == 0 ? 0 : -errno;
}
int sRename(const char* from, const char* to, unsigned int flags) {
  trip();
  if (flags) return -EINVAL;
  return renameat(srcFd, rel(from).c_str(), srcFd, rel(to).c_str()) == 0 ? 0 : -errno;
}
int sLink(const char* from, const char* to) {
  trip();
  return linkat(srcFd, rel(from).c_str(), srcFd, rel(to).c_str(), 0) == 0 ? 0 : -errno;
}
int sSymlink(const char* target, const char* path) {
  trip();
  return symlinkat(target, srcFd, rel(path).c_str()) == 0 ? 0 : -errno;
}
int sReadlink(const char* path, char* buf, size_t n) {
  trip();
  const ssize_t r = readlinkat(srcFd, rel(path).c_str(), buf, n - 1);
  if (r < 0) return -errno;
  buf[r] = 0;
  return 0;
}
int sChmod(const char* path, mode_t mode, fuse_file_info* fi) {
  trip();
  const int r = fi ? fchmod(fdOf(fi), mode) : fchmodat(srcFd, rel(path).c_str(), mode, 0);
  return r == 0 ? 0 : -errno;
}
int sChown(const char* path, uid_t u, gid_t g, fuse_file_info* fi) {
  trip();
  const int r = fi ? fchown(fdOf(fi), u, g)
                   : fchownat(srcFd, rel(path).c_str(), u, g, AT_SYMLINK_NOFOLLOW);
  return r == 0 ? 0 : -errno;
}
int sTruncate(const char* path, off_t size, fuse_file_info* fi) {
  trip();
  if (fi) return ftruncate(fdOf(fi), size) == 0 ? 0 : -errno;
  const int fd = openat(srcFd, rel(path).c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return -errno;
  const int r = ftruncate(fd, size) == 0 ? 0 : -errno;
  close(fd);
  return r;
}
int sUtimens(const char* path, const timespec tv[2], fuse_file_info* fi) {
  trip();
  const int r = fi ? futimens(fdOf(fi), tv)
                   : utimensat(srcFd, rel(path).c_str(), tv, AT_SYMLINK_NOFOLLOW);
  return r == 0 ? 0 : -errno;
}

int sCreate(const char* path, mode_t mode, fuse_file_info* fi) {
  trip();
  const int fd = openat(srcFd, rel(path).c_str(), (fi->flags | O_CLOEXEC) & ~O_NOFOLLOW, mode);
  if (fd < 0) return -errno;
  fi->fh = uint64_t(fd);
  if (!opt.cache) fi->direct_io = 1;
  return 0;
}
int sOpen(const char* path, fuse_file_info* fi) {
  trip();
  // O_NONBLOCK means nothing to a regular file here; what the mount was asked for is the
  // client's, the descriptor below is the server's own.
  const int fd = openat(srcFd, rel(path).c_str(), (fi->flags | O_CLOEXEC) & ~O_NONBLOCK);
  if (fd < 0) return -errno;
  fi->fh = uint64_t(fd);
  if (!opt.cache) fi->direct_io = 1;
  else fi->keep_cache = 1;
  return 0;
}
int sRead(const char*, char* buf, size_t n, off_t off, fuse_file_info* fi) {
  trip();
  const ssize_t r = pread(fdOf(fi), buf, n, off);
  return r < 0 ? -errno : int(r);
}
int sWrite(const char*, const char* buf, size_t n, off_t off, fuse_file_info* fi) {
  trip();
  const ssize_t r = pwrite(fdOf(fi), buf, n, off);
  return r < 0 ? -errno : int(r);
}
int sStatfs(const char*, struct statvfs* st) {
  trip();
  return fstatvfs(srcFd, st) == 0 ? 0 : -errno;
}

// libfuse follows every flush with a lock call that lets go of the closing owner's locks; that
// is one request from the client, so it waits once.
thread_local bool flushing = false;
int sFlush(const char*, fuse_file_info*) {
  trip();
  flushing = true;
  return 0;
}
int sRelease(const char*, fuse_file_info* fi) {
  // The client does not wait for a release: no round trip in series.
  close(fdOf(fi));
  return 0;
}
int sFsync(const char*, int datasync, fuse_file_info* fi) {
  trip();
  const int r = datasync ? fdatasync(fdOf(fi)) : fsync(fdOf(fi));
  return r == 0 ? 0 : -errno;
}
// A directory opened keeps its descriptor, so that a sync of it (which comes without a path)
// reaches the mirrored one.
int sOpendir(const char* path, fuse_file_info* fi) {
  trip();
  const int fd = openat(srcFd, rel(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -errno;
  fi->fh = uint64_t(fd);
  return 0;
}
int sReleasedir(const char*, fuse_file_info* fi) {
  close(fdOf(fi));
  return 0;
}
int sFsyncdir(const char*, int, fuse_file_info* fi) {
  trip();
  return fsync(fdOf(fi)) == 0 ? 0 : -errno;
}

// The client's lock, taken on the server's descriptor for this open: an open file description
// there stands for the client's, so locks of two opens (two stations) conflict, and closing
// one open lets go of its locks only.
int sLock(const char*, fuse_file_info* fi, int cmd, struct flock* fl) {
  if (flushing) {
    flushing = false;  // the unlock after a flush: part of that request
  } else {
    trip();
  }
  const int ofd = cmd == F_GETLK ? F_OFD_GETLK : cmd == F_SETLKW ? F_OFD_SETLKW : F_OFD_SETLK;
  fl->l_pid = 0;
  int r;
  do {
    r = fcntl(fdOf(fi), ofd, fl);
  } while (r < 0 && errno == EINTR && ofd == F_OFD_SETLKW);
  if (r < 0) return -errno;
  if (cmd == F_GETLK && fl->l_type != F_UNLCK) fl->l_pid = 0;
  return 0;
}

int sFallocate(const char*, int mode, off_t off, off_t n, fuse_file_info* fi) {
  trip();
  return fallocate(fdOf(fi), mode, off, n) == 0 ? 0 : -errno;
}

}  // namespace

int main(int argc, char** argv) {
  fuse_args args = FUSE_ARGS_INIT(argc, argv);
  if (fuse_opt_parse(&args, &opt, kSpec, takeArg) != 0) return 2;
  if (opt.help || !opt.source) {
    std::fprintf(stderr,
                 "usage: %s SOURCE MOUNTPOINT [--delay-us=N | --delay-ms=N] [--cache] "
                 "[FUSE options]\n",
                 argv[0]);
    return opt.help ? 0 : 2;
  }
  if (opt.delayMs >= 0) opt.delayUs = opt.delayMs * 1000;
  srcFd = open(opt.source, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (srcFd < 0) {
    std::perror(opt.source);
    return 1;
  }
  fuse_operations ops{};
  ops.init = sInit;
  ops.getattr = sGetattr;
  ops.access = sAccess;
  ops.readdir = sReaddir;
  ops.mkdir = sMkdir;
  ops.unlink = sUnlink;
  ops.rmdir = sRmdir;
  ops.rename = sRename;
  ops.link = sLink;
  ops.symlink = sSymlink;
  ops.readlink = sReadlink;
  ops.chmod = sChmod;
  ops.chown = sChown;
  ops.truncate = sTruncate;
  ops.utimens = sUtimens;
  ops.create = sCreate;
  ops.open = sOpen;
  ops.read = sRead;
  ops.write = sWrite;
  ops.statfs = sStatfs;
  ops.flush = sFlush;
  ops.release = sRelease;
  ops.fsync = sFsync;
  ops.opendir = sOpendir;
  ops.releasedir = sReleasedir;
  ops.fsyncdir = sFsyncdir;
  ops.lock = sLock;
  ops.fallocate = sFallocate;
  // Enough server threads kept waiting that a batch of reads is served at once, not as threads
  // are started for it (libfuse's default lets idle ones go).
  fuse_opt_add_arg(&args, "-omax_threads=64,max_idle_threads=64");
  const int r = fuse_main(args.argc, args.argv, &ops, nullptr);
  fuse_opt_free_args(&args);
  return r;
}
