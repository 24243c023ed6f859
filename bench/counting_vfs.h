// A VFS for SQLite that wraps the default one and counts what a network share would carry to
// its server, as tests/support/counting_env.h counts the store's calls: opens, closes, reads,
// writes, syncs, sizes, deletes and existence tests, and the locks as the fcntl calls the unix
// layer makes (one xLock may be several). Each call is a round trip: SQLite hands over no
// batches.
#pragma once

#include <fcntl.h>
#include <sqlite3.h>

#include <atomic>
#include <cstdarg>

#include "support/counting_env.h"

namespace melvora::bench {

using Counts = testing::CountingEnv::Counts;

namespace vfs {

struct SqlCounts {
  std::atomic<long> n[11] = {};  // as Counts: open close lock unlock read write sync size rename
                                 // other, trips
  Counts get() const {
    Counts c;
    long* out[] = {&c.open, &c.close, &c.lock,   &c.unlock, &c.read, &c.write,
                   &c.sync, &c.size,  &c.rename, &c.other,  &c.trips};
    for (int i = 0; i < 11; ++i) *out[i] = n[i].load();
    return c;
  }
  void trip(int kind) {
    ++n[kind];
    ++n[10];
  }
};
inline SqlCounts sq;
enum { kOpen, kClose, kLock, kUnlock, kRead, kWrite, kSync, kSize, kRename, kOther };
inline sqlite3_vfs* realVfs = nullptr;
inline bool fcntlCounted = false;  // locks counted as the fcntl calls the unix layer makes

struct CFile {
  sqlite3_file base;
  sqlite3_file* real;
};
inline sqlite3_file* R(sqlite3_file* f) {
  return reinterpret_cast<CFile*>(f)->real;
}

inline int cClose(sqlite3_file* f) {
  sq.trip(kClose);
  return R(f)->pMethods->xClose(R(f));
}
inline int cRead(sqlite3_file* f, void* b, int n, sqlite3_int64 o) {
  sq.trip(kRead);
  return R(f)->pMethods->xRead(R(f), b, n, o);
}
inline int cWrite(sqlite3_file* f, const void* b, int n, sqlite3_int64 o) {
  sq.trip(kWrite);
  return R(f)->pMethods->xWrite(R(f), b, n, o);
}
inline int cTruncate(sqlite3_file* f, sqlite3_int64 s) {
  sq.trip(kOther);
  return R(f)->pMethods->xTruncate(R(f), s);
}
inline int cSync(sqlite3_file* f, int flags) {
  sq.trip(kSync);
  return R(f)->pMethods->xSync(R(f), flags);
}
inline int cFileSize(sqlite3_file* f, sqlite3_int64* s) {
  sq.trip(kSize);
  return R(f)->pMethods->xFileSize(R(f), s);
}
inline int cLock(sqlite3_file* f, int l) {
  if (!fcntlCounted) sq.trip(kLock);
  return R(f)->pMethods->xLock(R(f), l);
}
inline int cUnlock(sqlite3_file* f, int l) {
  if (!fcntlCounted) sq.trip(kUnlock);
  return R(f)->pMethods->xUnlock(R(f), l);
}
inline int cCheckReserved(sqlite3_file* f, int* out) {
  if (!fcntlCounted) sq.trip(kLock);
  return R(f)->pMethods->xCheckReservedLock(R(f), out);
}
inline int cFileControl(sqlite3_file* f, int op, void* a) {
  return R(f)->pMethods->xFileControl(R(f), op, a);
}
inline int cSectorSize(sqlite3_file* f) {
  return R(f)->pMethods->xSectorSize(R(f));
}
inline int cDevice(sqlite3_file* f) {
  return R(f)->pMethods->xDeviceCharacteristics(R(f));
}
inline int cShmMap(sqlite3_file* f, int a, int b, int c, void volatile** p) {
  return R(f)->pMethods->xShmMap(R(f), a, b, c, p);
}
inline int cShmLock(sqlite3_file* f, int a, int b, int c) {
  return R(f)->pMethods->xShmLock(R(f), a, b, c);
}
inline void cShmBarrier(sqlite3_file* f) {
  R(f)->pMethods->xShmBarrier(R(f));
}
inline int cShmUnmap(sqlite3_file* f, int d) {
  return R(f)->pMethods->xShmUnmap(R(f), d);
}
inline int cFetch(sqlite3_file* f, sqlite3_int64 o, int n, void** p) {
  return R(f)->pMethods->xFetch(R(f), o, n, p);
}
inline int cUnfetch(sqlite3_file* f, sqlite3_int64 o, void* p) {
  return R(f)->pMethods->xUnfetch(R(f), o, p);
}
inline const sqlite3_io_methods kMethods = {
    3,        cClose,      cRead,          cWrite,       cTruncate,   cSync,   cFileSize,
    cLock,    cUnlock,     cCheckReserved, cFileControl, cSectorSize, cDevice, cShmMap,
    cShmLock, cShmBarrier, cShmUnmap,      cFetch,       cUnfetch};

inline int vOpen(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* outFlags) {
  sq.trip(kOpen);
  auto* c = reinterpret_cast<CFile*>(f);
  c->real = reinterpret_cast<sqlite3_file*>(c + 1);
  const int rc = realVfs->xOpen(realVfs, name, c->real, flags, outFlags);
  c->base.pMethods = c->real->pMethods ? &kMethods : nullptr;
  return rc;
}
inline int vDelete(sqlite3_vfs*, const char* name, int syncDir) {
  sq.trip(kOther);
  return realVfs->xDelete(realVfs, name, syncDir);
}
inline int vAccess(sqlite3_vfs*, const char* name, int flags, int* out) {
  sq.trip(kOther);
  return realVfs->xAccess(realVfs, name, flags, out);
}
inline int vFullPathname(sqlite3_vfs*, const char* name, int n, char* out) {
  return realVfs->xFullPathname(realVfs, name, n, out);
}

// The unix layer's fcntl, counted when it takes, tests or lets go of a lock: one xLock may be
// several of them, and each is a round trip on a share.
inline sqlite3_syscall_ptr realFcntl = nullptr;
inline int countingFcntl(int fd, int op, ...) {
  va_list ap;
  va_start(ap, op);
  void* arg = va_arg(ap, void*);
  va_end(ap);
  if (op == F_SETLK || op == F_SETLKW || op == F_GETLK) {
    const auto* fl = static_cast<const struct flock*>(arg);
    sq.trip(op != F_GETLK && fl->l_type == F_UNLCK ? kUnlock : kLock);
  }
  return reinterpret_cast<int (*)(int, int, ...)>(realFcntl)(fd, op, arg);
}

inline sqlite3_vfs countingVfs;
inline void install() {
  realVfs = sqlite3_vfs_find(nullptr);
  countingVfs = *realVfs;
  countingVfs.zName = "counting";
  countingVfs.szOsFile = int(sizeof(CFile)) + realVfs->szOsFile;
  countingVfs.xOpen = vOpen;
  countingVfs.xDelete = vDelete;
  countingVfs.xAccess = vAccess;
  countingVfs.xFullPathname = vFullPathname;
  countingVfs.pNext = nullptr;
  if (realVfs->iVersion >= 3 && realVfs->xGetSystemCall) {
    realFcntl = realVfs->xGetSystemCall(realVfs, "fcntl");
    fcntlCounted =
        realFcntl &&
        realVfs->xSetSystemCall(realVfs, "fcntl",
                                reinterpret_cast<sqlite3_syscall_ptr>(countingFcntl)) == SQLITE_OK;
  }
  sqlite3_vfs_register(&countingVfs, 0);
}

}  // namespace vfs

// Registers the VFS as "counting" (open a database with it by name).
inline void registerCountingVfs() {
  vfs::install();
}
// Whether locks are counted as fcntl calls (else as xLock/xUnlock calls).
inline bool locksCountedAsFcntl() {
  return vfs::fcntlCounted;
}
// What SQLite has asked of the files so far.
inline Counts sqliteCounts() {
  return vfs::sq.get();
}

}  // namespace melvora::bench
