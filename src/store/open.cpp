// Opening and creating a file's disk files: the open byte, the first opener's replay
// (invariant 6 of docs/store.md), the headers judged, the hold slot taken; and closing.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <random>
#include <thread>

#include "store/impl.h"

namespace melvora::store {

using namespace fmt;

namespace {
// A whole page of disk file d with a good checksum, read apart from the cache; `bad` when it
// is short or garbled.
std::vector<std::uint8_t> readWholePage(Env& env, const Disk& k, int d, std::uint32_t pg,
                                        int bad) {
  std::vector<std::uint8_t> buf(k.P);
  ssize_t n = env.pread(k.fd, buf.data(), k.P, off_t(pg) * k.P);
  if (n < 0) fail(E_IO, d);
  if (std::uint32_t(n) != k.P || !pageOk(buf.data(), k.P)) fail(bad, d);
  return buf;
}

int openErr(int e) {
  if (e == ENOENT) return E_FILE_NOT_FOUND;
  if (e == EROFS) return E_READ_ONLY;
  if (e == EACCES || e == EPERM) return E_ACCESS_DENIED;
  return E_IO;
}
// Making a file that should be there: not finding its directory is an I/O error.
int createErr(int e) {
  return openErr(e) == E_FILE_NOT_FOUND ? E_IO : openErr(e);
}
}  // namespace

int lockErr(int e) {
  if (e == EAGAIN || e == EACCES) return E_ACCESS_DENIED;
  if (e == ENOLCK || e == EINVAL || e == EOPNOTSUPP || e == ENOSYS || e == EBADF) return E_NO_LOCKS;
  return E_IO;
}

void File::Impl::closeFiles() {
  if (jnlFd >= 0 && disks[0].fd >= 0 && holdSlot >= 0) {
    try {
      setMyHold(0);
    } catch (const Fail&) {
    }
  }
  // The last station to leave empties the journal, so a file at rest needs no replay.
  if (open && jnlFd >= 0 && disks[0].fd >= 0) {
    try {
      lockUpdate(F_WRLCK);
      if (env->lockedElsewhere(disks[0].fd, lay::kOpenLock, 1, F_WRLCK) == 0) {
        readJournalHeader();
        if (jh.dirty)
          replay();
        else if (jh.tail > std::uint64_t(lay::kFrameBase))
          checkpoint();
        // Every frame is checkpointed now: their space goes back to the disk (the header and
        // the hold table stay).
        if (!jh.dirty && env->size(jnlFd) > lay::kFrameBase) env->truncate(jnlFd, lay::kFrameBase);
      }
    } catch (const Fail&) {
    }
  }
  unlockUpdate();
  for (auto& k : disks) {
    if (k.fd >= 0) env->close(k.fd);
    k.fd = -1;
    k.present = false;
    k.cache.clear();
    k.dirty.clear();
  }
  if (jnlFd >= 0) env->close(jnlFd);
  jnlFd = -1;
  open = exclusive = false;
  holdSlot = -1;
  heldRec = 0;
  holdArmed = false;
  seenGen = seenCounter = ~0ull;
}

void File::Impl::takeHoldSlot() {
  for (int i = 0; i < lay::kHoldSlots; ++i) {
    if (env->lock(disks[0].fd, lay::kLiveBase + i, 1, F_WRLCK, false) == 0) {
      holdSlot = i;
      setMyHold(0);  // whatever a dead station left there is gone
      return;
    }
  }
  fail(E_ACCESS_DENIED);
}

// Invariant 6.
void File::Impl::recoverAtOpen() {
  // REQUIRES: the update byte held exclusively, the open byte not yet taken by us.
  readJournalHeader();
  int others = env->lockedElsewhere(disks[0].fd, lay::kOpenLock, 1, F_WRLCK);
  if (others < 0) fail(E_NO_LOCKS);
  if (others == 0 || jh.dirty) replay();
}

namespace {
// The file is open for this station: give the station its token for the hold table once.
void markOpen(File::Impl& m, bool excl) {
  if (!m.token)
    m.token =
        (std::uint64_t(nowMs()) << 20) ^ (std::uint64_t(::getpid()) << 1) ^ std::random_device{}();
  m.open = true;
  m.exclusive = excl;
}
}  // namespace

void File::Impl::openFiles(bool excl) {
  if (open) closeFiles();
  Disk& dat = disks[0];
  dat.fd = env->open(dat.path, O_RDWR, 0);
  if (dat.fd < 0) {
    int e = errno;
    if (e == EACCES || e == EPERM || e == EROFS) {
      int ro = env->open(dat.path, O_RDONLY, 0);
      if (ro >= 0) {
        env->close(ro);
        fail(E_READ_ONLY);
      }
    }
    fail(openErr(e));
  }
  dat.present = true;
  try {
    // Taking the update byte first makes "am I the only station?" and the open byte one step.
    // A station that starts while another creates the file finds it empty, or finds the open
    // byte taken for the moment of the creation: it waits a little for the creation to end
    // instead of reporting a catalogue that is only being made.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    for (;;) {
      lockUpdate(F_WRLCK);
      const bool empty = env->size(dat.fd) == 0;
      int lk = empty ? -1 : env->lock(dat.fd, lay::kOpenLock, 1, excl ? F_WRLCK : F_RDLCK, false);
      if (lk == 0) break;
      // Still empty after the wait: no creation is running, the file was emptied.
      int c = empty ? E_BAD_DATA_FILE : lockErr(errno);
      bool creating = empty || (!excl && c == E_ACCESS_DENIED);
      if (!creating || std::chrono::steady_clock::now() >= until) fail(c);
      unlockUpdate();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The open byte of ours never conflicts with a test of our own description, so test for
    // others after taking it.
    jnlFd = env->open(jnlPath, O_RDWR | O_CREAT, 0666);
    if (jnlFd < 0) fail(createErr(errno));

    // Open everything first: the journal may have to be replayed into these files before
    // their headers can be judged (after a power loss a header may be one of the lost pages).
    auto openPart = [&](int i, int missingCode) {
      Disk& d = disks[std::size_t(i)];
      d.fd = env->open(d.path, O_RDWR, 0);
      if (d.fd >= 0) {
        d.present = true;
        return true;
      }
      int e = errno;
      if (e == ENOENT) {
        if (missingCode) fail(missingCode, i);
        return false;
      }
      if (e == EACCES || e == EPERM || e == EROFS) {
        int ro = env->open(d.path, O_RDONLY, 0);
        if (ro >= 0) {
          env->close(ro);
          fail(E_READ_ONLY, i);
        }
      }
      fail(openErr(e), i);
    };
    if (decl.memoSize > 0) openPart(1, E_MEMO_NOT_FOUND);
    bool missing = false;
    for (std::size_t k = 0; k < decl.keys.size(); ++k)
      if (!openPart(2 + int(k), 0)) missing = true;

    recoverAtOpen();

    std::uint32_t slots = 0;
    {
      const auto page0 = readWholePage(*env, dat, 0, 0, E_BAD_DATA_FILE);
      const DataHeader h = DataHeader::decode(page0.data());
      if (h.magic != kMagicData || h.version != kVersion || h.recordBytes != std::uint32_t(recLen) ||
          h.pageBytes != dat.P || h.layoutHash != layoutHash(decl))
        fail(E_BAD_DATA_FILE, 0);
      slots = h.slots;
      if (env->size(dat.fd) < off_t(1 + (slots + dataPer - 1) / dataPer) * dat.P)
        fail(E_BAD_DATA_FILE, 0);
    }
    if (decl.memoSize > 0) checkMemoFile(slots);
    for (std::size_t k = 0; k < decl.keys.size(); ++k) {
      Disk& kd = key(int(k));
      if (!kd.present) continue;
      try {
        checkKeyHeader(int(k));
      } catch (const Fail&) {
        if (!skipBadKeys) throw;
        env->close(kd.fd);
        kd.fd = -1;
        kd.present = false;
      }
    }
    if (missing && !excl && !skipBadKeys) fail(E_KEY_FILE_MISSING);

    dropCaches();
    takeHoldSlot();
    unlockUpdate();
  } catch (const Fail&) {
    unlockUpdate();
    closeFiles();
    throw;
  }
  markOpen(*this, excl);
}

void File::Impl::checkKeyHeader(int k) {
  Disk& kd = key(k);
  const int d = 2 + k;
  const KeyHeader h = KeyHeader::decode(readWholePage(*env, kd, d, 0, E_INVALID_KEY_FILE).data());
  if (h.magic != kMagicKey || h.version != kVersion || h.keyHash != keyHash(decl, decl.keys[k]) ||
      h.entryBytes != entryLen(k) || h.pageBytes != kd.P)
    fail(E_INVALID_KEY_FILE, d);
  if (h.pages < 2 || h.root == 0 || h.root >= h.pages || env->size(kd.fd) < off_t(h.pages) * kd.P)
    fail(E_INVALID_KEY_FILE, d);
  std::vector<std::uint8_t> rb(kd.P);
  if (env->pread(kd.fd, rb.data(), kd.P, off_t(h.root) * kd.P) != ssize_t(kd.P) ||
      !pageOk(rb.data(), kd.P))
    fail(E_INVALID_KEY_FILE, d);
}

void File::Impl::createFiles() {
  if (open) closeFiles();
  auto& s = store.impl();
  Disk& dat = disks[0];
  dat.fd = env->open(dat.path, O_RDWR | O_CREAT, 0666);
  if (dat.fd < 0) fail(createErr(errno));
  dat.present = true;
  try {
    lockUpdate(F_WRLCK);
    if (env->size(dat.fd) > 0) {
      // Another station made the file since this one found it missing: never empty a file
      // that holds a catalogue; open it as it is instead.
      unlockUpdate();
      closeFiles();
      openFiles(true);
      return;
    }
    if (env->lock(dat.fd, lay::kOpenLock, 1, F_WRLCK, false) != 0) fail(lockErr(errno));
    jnlFd = env->open(jnlPath, O_RDWR | O_CREAT, 0666);
    if (jnlFd < 0) fail(createErr(errno));
    auto writeFile = [&](Disk& k, std::vector<std::vector<std::uint8_t>> pages) {
      if (k.fd < 0) {
        k.fd = env->open(k.path, O_RDWR | O_CREAT, 0666);
        if (k.fd < 0) fail(createErr(errno));
      }
      k.present = true;
      if (env->truncate(k.fd, 0) != 0) fail(errnoCode(errno));
      for (std::size_t i = 0; i < pages.size(); ++i) {
        sealPage(pages[i].data(), k.P);
        if (env->pwrite(k.fd, pages[i].data(), k.P, off_t(i) * k.P) != ssize_t(k.P))
          fail(errnoCode(errno));
      }
      if (env->sync(k.fd) != 0) fail(E_IO);
    };
    {
      std::vector<std::uint8_t> h(dat.P, 0);
      DataHeader dh;
      dh.recordBytes = std::uint32_t(recLen);
      dh.slotBytes = slotSize;
      dh.pageBytes = dat.P;
      dh.layoutHash = layoutHash(decl);
      dh.memoBytes = std::uint32_t(decl.memoSize);
      dh.encode(h.data());
      writeFile(dat, {h});
    }
    if (decl.memoSize > 0) writeFile(disks[1], {newMemoHeader()});
    for (std::size_t k = 0; k < decl.keys.size(); ++k) {
      Disk& kd = key(int(k));
      std::vector<std::uint8_t> h(kd.P, 0), root(kd.P, 0);
      KeyHeader kh;  // an empty tree: the root is an empty leaf at page 1
      kh.keyHash = keyHash(decl, decl.keys[k]);
      kh.entryBytes = entryLen(int(k));
      kh.pageBytes = kd.P;
      kh.encode(h.data());
      KeyPageHead{kLeaf, 0, 0, 0}.encode(root.data());
      writeFile(kd, {h, root});
    }
    if (env->truncate(jnlFd, 0) != 0) fail(errnoCode(errno));
    newJournal();
    if (env->sync(jnlFd) != 0) fail(E_IO);
    env->syncDir(s.dir);
    dropCaches();
    takeHoldSlot();
    unlockUpdate();
  } catch (const Fail&) {
    unlockUpdate();
    closeFiles();
    throw;
  }
  markOpen(*this, true);
}

void File::Impl::ensureOpen() {
  if (!open) openFiles(false);
}

}  // namespace melvora::store
