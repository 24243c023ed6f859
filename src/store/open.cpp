// Opening and creating a file's disk files: the open byte, the first opener's replay
// (invariant 6 of recovery.md), the headers judged, the hold slot taken; and closing.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <random>
#include <utility>

#include "store/impl.h"

namespace melvora::store {

using namespace ondisk;

namespace {
// Pages an opening read ahead together (in flight at once on a share) for its header checks,
// which take them from here instead of reading each in turn: disk file, page -> bytes, count.
using ReadAhead =
    std::map<std::pair<std::size_t, std::uint32_t>, std::pair<std::vector<std::uint8_t>, ssize_t>>;
thread_local ReadAhead* readAhead = nullptr;

// A whole page of disk file d with a good checksum, read apart from the cache (the journal's
// image where it holds one); `bad` when it is short or garbled.
std::vector<std::uint8_t> readWholePage(const File::Impl& m, DiskId d, std::uint32_t pg, int bad) {
  const Pager& pager = m.pager;
  const DiskFile& k = pager.disk(d);
  std::vector<std::uint8_t> buf;
  ssize_t n;
  if (!takeReadAhead(d, pg, buf, n)) {
    buf.resize(k.pageSize);
    n = m.env->pread(k.fd, buf.data(), k.pageSize, off_t(pg) * k.pageSize);
  }
  if (n < 0) fail(E_IO, d);
  if (pager.patch(d, pg, 1, buf.data(), n) != 1 || !pageOk(buf.data(), k.pageSize)) fail(bad, d);
  return buf;
}

// Reads the pages (disk file, page) in one batch into ra; a batch that fails leaves nothing
// there, so each page is read again on its own and its failure told as before.
void readAheadPages(const Pager& pager, ReadAhead& ra,
                    const std::vector<std::pair<std::size_t, std::uint32_t>>& which) {
  std::vector<ReadRange> reads;
  for (auto [d, pg] : which) {
    const DiskFile& k = pager.disk(DiskId::at(d));
    auto& [bytes, got] = ra[{d, pg}];
    bytes.resize(k.pageSize);
    reads.push_back({off_t(pg) * k.pageSize, k.pageSize, bytes.data(), 0, k.fd});
  }
  if (reads.size() < 2) return ra.clear();  // one read: as it always was
  const bool ok = pager.env().readMany(reads[0].fd, reads) == 0;
  for (std::size_t i = 0; i < which.size(); ++i) {
    if (ok)
      ra[which[i]].second = reads[i].got;
    else
      ra.erase(which[i]);
  }
}

}  // namespace

bool takeReadAhead(DiskId d, std::uint32_t pg, std::vector<std::uint8_t>& out, ssize_t& n) {
  if (!readAhead) return false;
  auto it = readAhead->find({d.index(), pg});
  if (it == readAhead->end()) return false;
  out = std::move(it->second.first);
  n = it->second.second;
  readAhead->erase(it);
  return true;
}

bool reaches(const File::Impl& m, DiskId d, off_t bytes) {
  const std::uint32_t pageSize = m.pager.disk(d).pageSize;
  if (readAhead && bytes > 0 && bytes % pageSize == 0)
    if (auto it = readAhead->find({d.index(), std::uint32_t(bytes / pageSize - 1)});
        it != readAhead->end() && it->second.second == ssize_t(pageSize))
      return true;
  return m.pager.extent(d) >= bytes;
}

namespace {

// The first page of the data file and of each key file, then the root each key's header names
// and the last page each header says its file has (so that a length need not be asked), in
// two batches; what the header checks make of them is theirs as before (a page named by a
// header found wrong is only a read wasted).
void readAheadHeaders(const File::Impl& m, ReadAhead& ra) {
  std::vector<std::pair<std::size_t, std::uint32_t>> heads{{DiskId::data().index(), 0}};
  if (m.decl.memoSize > 0)
    if (const DiskFile& memo = m.pager.disk(DiskId::memo()); memo.present && memo.fd >= 0)
      heads.push_back({DiskId::memo().index(), 0});
  for (std::size_t k = 0; k < m.decl.keys.size(); ++k)
    if (const DiskFile& f = m.pager.disk(DiskId::key(k)); f.present && f.fd >= 0)
      heads.push_back({DiskId::key(k).index(), 0});
  readAheadPages(m.pager, ra, heads);
  ReadAhead roots;
  std::vector<std::pair<std::size_t, std::uint32_t>> which;
  for (auto& [at, page] : ra) {
    if (page.second != ssize_t(page.first.size())) continue;
    if (DiskId::at(at.first).isKey()) {
      const KeyHeader h = KeyHeader::decode(page.first.data());
      if (h.root != 0) which.push_back({at.first, h.root});
      if (h.pages > 1 && h.pages - 1 != h.root) which.push_back({at.first, h.pages - 1});
    } else if (at.first == DiskId::memo().index()) {
      // The memo file's check takes its header from here (a file of the one-slot format, of
      // other pages, is read as ever).
      const MemoHeader h = MemoHeader::decode(page.first.data());
      if (h.pageBytes == page.first.size() && h.pages > 1) which.push_back({at.first, h.pages - 1});
    } else if (at.first == DiskId::data().index() && m.dataPer) {
      const std::uint64_t pages =
          1 +
          (DataHeader::decode(page.first.data()).slots + std::uint64_t(m.dataPer) - 1) / m.dataPer;
      if (pages > 1 && pages <= std::uint64_t(UINT32_MAX))
        which.push_back({at.first, std::uint32_t(pages - 1)});
    }
  }
  readAheadPages(m.pager, roots, which);
  ra.merge(roots);
}

// Every file of the catalogue is opened without following a link in its name (ELOOP), and the
// file layer gives only regular files (ENXIO) with no other name (EMLINK): a name planted by
// someone else never makes a station read or write through it.
constexpr int kNoFollow = O_NOFOLLOW;

int openErr(int e) {
  if (e == ENOENT) return E_FILE_NOT_FOUND;
  if (e == EROFS) return E_READ_ONLY;
  if (e == EACCES || e == EPERM) return E_ACCESS_DENIED;
  if (e == ELOOP || e == ENXIO || e == EISDIR) return E_NOT_REGULAR;
  if (e == EMLINK) return E_LINKED;
  return E_IO;
}
// Making a file that should be there: not finding its directory is an I/O error, no room for
// it a full disk.
int createErr(int e) {
  if (e == ENOSPC || e == EDQUOT) return E_DISK_FULL;
  return openErr(e) == E_FILE_NOT_FOUND ? E_IO : openErr(e);
}
}  // namespace

int lockErr(int e) {
  if (e == EAGAIN || e == EACCES) return E_ACCESS_DENIED;
  if (e == ENOLCK || e == EINVAL || e == EOPNOTSUPP || e == ENOSYS || e == EBADF) return E_NO_LOCKS;
  return E_IO;
}
void failLock(int e, DiskId disk) {
  const int code = lockErr(e);
  throw Fail{code, disk, code == E_ACCESS_DENIED};
}
void failInUse(DiskId disk) {
  throw Fail{E_ACCESS_DENIED, disk, true};
}

void File::Impl::closeFiles(bool tidy) {
  const std::span<DiskFile> disks = pager.disks();
  dropBatch();  // rows of an uncommitted batch were never reported
  if (journal.isOpen() && pager.disk(DiskId::data()).fd >= 0 &&
      holds.slot() == Holds::Slot::Taken) {
    try {
      holds.setMine(holdFiles(), 0);
    } catch (const Fail&) {
    }
  }
  // The last station to leave empties the journal, so a file at rest needs no replay (one
  // read around its journal leaves it as it found it).
  if (tidy && isOpen() && journal.isOpen() && pager.disk(DiskId::data()).fd >= 0 &&
      !journal.readsAround()) {
    try {
      lock.takeExclusive();
      if (lock.othersOpen() == 0) {
        readJournalHeader();
        const JournalHeader& jh = journal.header();
        // A station that left out a key file (shareForScan) cannot put its pages in place: the
        // next station to open the file whole replays them.
        bool whole = decl.memoSize <= 0 || pager.disk(DiskId::memo()).present;
        for (std::size_t k = 0; k < decl.keys.size(); ++k) whole = whole && key(int(k)).present;
        if (jh.dirty && whole)
          journal.replay();
        else if (jh.tail > std::uint64_t(layout::kFrameBase) && whole)
          journal.checkpoint();
        // Every frame is checkpointed now: their space goes back to the disk (the header and
        // the hold table stay).
        if (!jh.dirty && jh.tail == std::uint64_t(layout::kFrameBase) &&
            env->size(journal.fd()) > layout::kFrameBase)
          env->truncate(journal.fd(), layout::kFrameBase);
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
    k.journalled.clear();
    k.heldPages = 0;
  }
  slotsChecked = 0;
  journal.close();
  opened = Opened::Closed;
  holds.leave();
}

// Invariant 6.
void File::Impl::recoverAtOpen() {
  // The open byte is not taken by this station yet.
  MELVORA_EXPECTS(lock.exclusive() && !isOpen());
  readJournalHeader();
  const int others = lock.othersOpen();
  if (others < 0) fail(E_NO_LOCKS);
  if (others == 0 || journal.header().dirty) journal.replayOrReadThrough(false);
}

namespace {
// The file is open for this station: give the station its token for the hold table once.
void markOpen(File::Impl& m, bool excl) {
  MELVORA_EXPECTS(m.opened == Opened::Closed && m.journal.isOpen() && !m.lock.held());
  if (!m.holds.hasToken())
    m.holds.giveToken((std::uint64_t(m.env->nowMs()) << 20) ^ (std::uint64_t(::getpid()) << 1) ^
                      std::random_device{}());
  m.opened = excl ? Opened::Alone : Opened::Shared;
}
}  // namespace

void File::Impl::openFiles(bool excl) {
  // A repair's replay of frames behind a lost header holds for this opening alone.
  journal.setReplayLostHeader(nextOpen.replayLostHeader);
  struct Reset {
    Journal& journal;
    ~Reset() { journal.setReplayLostHeader(false); }
  } reset{journal};
  if (isOpen()) closeFiles();
  finishSwap(store.impl());
  DiskFile& dat = pager.disk(DiskId::data());
  dat.fd = env->open(dat.path, O_RDWR | kNoFollow, 0);
  if (dat.fd < 0) {
    int e = errno;
    if (e == EACCES || e == EPERM || e == EROFS) {
      int ro = env->open(dat.path, O_RDONLY | kNoFollow, 0);
      if (ro >= 0) {
        env->close(ro);
        fail(E_READ_ONLY, DiskId::data());
      }
    }
    fail(openErr(e), DiskId::data());
  }
  dat.present = true;
  try {
    // A data file appears whole (createFiles renames it into place), so an empty one is what
    // a creation of an older kind left when it was cut short: no catalogue, made again.
    if (env->size(dat.fd) == 0) fail(E_FILE_NOT_FOUND, DiskId::data());
    // Taking the update byte first makes "am I the only station?" and the open byte one step.
    // A station that starts while another has just created the file finds the open byte
    // taken until the creator closes it: it waits a little for that instead of reporting a
    // catalogue that is only being made.
    // The two seconds count only the time between tries, not the waits for the update byte
    // (a bulk load or a rebuild holds it throughout and lets the file go soon after).
    std::int64_t left = 2000;
    for (;;) {
      // The hold table's byte with it, where free: the hold slot is taken under it below.
      lock.takeExclusiveWithTable();
      if (lock.takeOpen(excl)) break;
      const int e = errno;
      if (excl || lockErr(e) != E_ACCESS_DENIED || left <= 0) failLock(e);
      unlockUpdate();
      const std::int64_t slept = env->steadyMs();
      env->sleepMs(20);
      left -= std::max<std::int64_t>(1, env->steadyMs() - slept);
    }
    // The open byte of ours never conflicts with a test of our own description, so test for
    // others after taking it.
    const int jfd = env->open(journal.path(), O_RDWR | O_CREAT | kNoFollow, 0666);
    if (jfd < 0) fail(createErr(errno), DiskId::journal());
    journal.open(jfd, nextOpen.readAround);

    // Open everything first: the journal may have to be replayed into these files before
    // their headers can be judged (after a power loss a header may be one of the lost pages).
    auto openPart = [&](DiskId i, int missingCode) {
      DiskFile& d = pager.disk(i);
      d.fd = env->open(d.path, O_RDWR | kNoFollow, 0);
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
        int ro = env->open(d.path, O_RDONLY | kNoFollow, 0);
        if (ro >= 0) {
          env->close(ro);
          fail(E_READ_ONLY, i);
        }
      }
      fail(openErr(e), i);
    };
    if (decl.memoSize > 0) openPart(DiskId::memo(), E_MEMO_NOT_FOUND);
    bool missing = false;
    for (std::size_t k = 0; k < decl.keys.size(); ++k)
      if (!openPart(DiskId::key(k), 0)) missing = true;

    recoverAtOpen();
    journal.refresh();  // the pages only the journal holds, before any page is judged

    // The headers and roots checked below, read ahead together.
    ReadAhead ahead;
    struct Ahead {
      explicit Ahead(ReadAhead& ra) { readAhead = &ra; }
      ~Ahead() { readAhead = nullptr; }
    } aheadInUse(ahead);
    readAheadHeaders(*this, ahead);

    std::uint32_t slots = 0;
    {
      const auto page0 = readWholePage(*this, DiskId::data(), 0, E_BAD_DATA_FILE);
      const DataHeader h = DataHeader::decode(page0.data());
      if (h.magic != kMagicData || h.version != kVersion || h.recordBytes != std::uint32_t(recLen) ||
          h.pageBytes != dat.pageSize || h.layoutHash != layoutHash(decl))
        fail(E_BAD_DATA_FILE, DiskId::data());
      slots = h.slots;
      if (!reaches(*this, DiskId::data(),
                   off_t(1 + (slots + dataPer - 1) / dataPer) * dat.pageSize))
        fail(E_BAD_DATA_FILE, DiskId::data());
      slotsChecked = slots;
    }
    if (decl.memoSize > 0) checkMemoFile(slots);
    for (std::size_t k = 0; k < decl.keys.size(); ++k) {
      DiskFile& kd = key(int(k));
      if (!kd.present) continue;
      try {
        checkKeyHeader(int(k));
      } catch (const Fail&) {
        if (!nextOpen.skipBadKeys) throw;
        env->close(kd.fd);
        kd.fd = -1;
        kd.present = false;
      }
    }
    if (missing && !excl && !nextOpen.skipBadKeys) fail(E_KEY_FILE_MISSING);

    pager.dropCaches();
    holds.takeSlot(holdFiles());
    unlockUpdate();
  } catch (const Fail&) {
    unlockUpdate();
    closeFiles();
    throw;
  }
  markOpen(*this, excl);
}

void File::Impl::checkKeyHeader(int k) {
  DiskFile& kd = key(k);
  const DiskId d = DiskId::key(std::size_t(k));
  const KeyHeader h = KeyHeader::decode(readWholePage(*this, d, 0, E_INVALID_KEY_FILE).data());
  if (h.magic != kMagicKey || h.version != kVersion || h.keyHash != keyHash(decl, decl.keys[k]) ||
      h.entryBytes != entryLen(k) || h.pageBytes != kd.pageSize)
    fail(E_INVALID_KEY_FILE, d);
  if (h.pages < 2 || h.root == 0 || h.root >= h.pages ||
      !reaches(*this, d, off_t(h.pages) * kd.pageSize))
    fail(E_INVALID_KEY_FILE, d);
  readWholePage(*this, d, h.root, E_INVALID_KEY_FILE);
}

// All or nothing: every disk file is written under a temporary name (NAME.xxx.NEW, made
// afresh, never one found there) and synced, the memo, key and journal files are renamed into
// place, and the data file last. Until the data file is there the file is missing, so a
// creation cut short by a full disk or a crash leaves no catalogue that looks damaged, only
// temporary files that the next creation removes. Stations that create at once take turns
// on NAME.DAT.LCK; the one that comes second finds the data file made and opens it instead.
void File::Impl::createFiles() {
  if (isOpen()) closeFiles();
  auto& s = store.impl();
  finishSwap(s);
  DiskFile& dat = pager.disk(DiskId::data());
  const std::string lockPath = dat.path + ".LCK";
  int lockFd = env->open(lockPath, O_RDWR | O_CREAT | kNoFollow, 0666);
  if (lockFd < 0) fail(createErr(errno), DiskId::data());
  auto letGo = [&] {
    if (lockFd >= 0) env->close(lockFd);
    lockFd = -1;
  };
  std::vector<std::string> temps;  // made and not yet renamed into place
  try {
    if (env->lock(lockFd, 0, 1, F_WRLCK, true) != 0) failLock(errno, DiskId::data());
    // Made meanwhile by another station (an empty data file is none: see openFiles): opened
    // as any station opens it, shared. That station may well have it open, and asking for it
    // alone would refuse a catalogue that is only being made.
    if (const int fd = env->open(dat.path, O_RDONLY | kNoFollow, 0); fd >= 0) {
      const bool whole = env->size(fd) > 0;
      env->close(fd);
      if (whole) {
        // The file is there, so whoever takes the lock next finds it too: nobody needs the
        // lock file any more (its maker removed the name it had; this one opened it anew).
        env->remove(lockPath);
        letGo();
        openFiles(false);
        return;
      }
    } else if (errno != ENOENT) {
      fail(openErr(errno), DiskId::data());
    }
    // A part under its temporary name, its pages written and synced; its descriptor.
    auto writePart = [&](const std::string& path, DiskId d, std::uint32_t pageSize,
                         std::vector<std::vector<std::uint8_t>> pages) {
      const std::string tmp = path + ".NEW";
      env->remove(tmp);
      const int fd = env->open(tmp, O_RDWR | O_CREAT | O_EXCL | kNoFollow, 0666);
      if (fd < 0) fail(createErr(errno), d);
      temps.push_back(tmp);
      for (std::size_t i = 0; i < pages.size(); ++i) {
        sealPage(pages[i].data(), pageSize);
        if (env->pwrite(fd, pages[i].data(), pageSize, off_t(i) * pageSize) != ssize_t(pageSize)) {
          const int e = errno;
          env->close(fd);
          fail(errnoCode(e), d);
        }
      }
      if (env->sync(fd) != 0) {
        const int e = errno;
        env->close(fd);
        fail(errnoCode(e), d);
      }
      return fd;
    };
    if (decl.memoSize > 0) {
      DiskFile& mem = pager.disk(DiskId::memo());
      mem.fd = writePart(mem.path, DiskId::memo(), mem.pageSize, {newMemoHeader()});
      mem.present = true;
    }
    for (std::size_t k = 0; k < decl.keys.size(); ++k) {
      DiskFile& kd = key(int(k));
      kd.fd = writePart(kd.path, DiskId::key(k), kd.pageSize, newKeyFile(int(k)));
      kd.present = true;
    }
    journal.open(writePart(journal.path(), DiskId::journal(), 64, {}), false);
    journal.newJournal();
    if (env->sync(journal.fd()) != 0) fail(errnoCode(errno), DiskId::journal());
    dat.fd = writePart(dat.path, DiskId::data(), dat.pageSize, {newDataHeader()});
    dat.present = true;
    // The locks of a file live on its data file: taken before any other station can see it.
    lock.takeExclusive();
    if (!lock.takeOpen(true))
      failLock(errno, DiskId::data());
    auto putInPlace = [&](const std::string& tmp, DiskId d) {
      if (env->rename(tmp, tmp.substr(0, tmp.size() - 4)) != 0) fail(errnoCode(errno), d);
      temps.erase(std::find(temps.begin(), temps.end(), tmp));
    };
    if (decl.memoSize > 0) putInPlace(pager.disk(DiskId::memo()).path + ".NEW", DiskId::memo());
    for (std::size_t k = 0; k < decl.keys.size(); ++k)
      putInPlace(key(int(k)).path + ".NEW", DiskId::key(k));
    putInPlace(journal.path() + ".NEW", DiskId::journal());
    // The other names are on disk before the one that makes the file exist.
    if (env->syncDir(s.dir) != 0) fail(dirSyncCode(errno), DiskId::directory());
    putInPlace(dat.path + ".NEW", DiskId::data());
    env->syncDir(s.dir);
    env->remove(lockPath);
    letGo();
    pager.dropCaches();
    holds.takeSlot(holdFiles());
    unlockUpdate();
  } catch (const Fail&) {
    unlockUpdate();
    closeFiles();
    // The lock file stays when nothing was made: a station waiting on it must find no data
    // file and make it itself, not race one that opened a new lock file.
    for (const auto& t : temps) env->remove(t);
    letGo();
    throw;
  }
  markOpen(*this, true);
}

// Page 0 of an empty data file.
std::vector<std::uint8_t> File::Impl::newDataHeader() {
  std::vector<std::uint8_t> h(pager.disk(DiskId::data()).pageSize, 0);
  DataHeader dh;
  dh.recordBytes = std::uint32_t(recLen);
  dh.slotBytes = slotSize;
  dh.pageBytes = pager.disk(DiskId::data()).pageSize;
  dh.layoutHash = layoutHash(decl);
  dh.memoBytes = std::uint32_t(decl.memoSize);
  dh.encode(h.data());
  return h;
}

// The pages of key k's empty file: its header, and the root, an empty leaf at page 1.
std::vector<std::vector<std::uint8_t>> File::Impl::newKeyFile(int k) {
  DiskFile& kd = key(k);
  std::vector<std::uint8_t> h(kd.pageSize, 0), root(kd.pageSize, 0);
  KeyHeader kh;
  kh.keyHash = keyHash(decl, decl.keys[std::size_t(k)]);
  kh.entryBytes = entryLen(k);
  kh.pageBytes = kd.pageSize;
  kh.encode(h.data());
  KeyPageHead{kLeaf, 0, 0, 0}.encode(root.data());
  return {h, root};
}

// Data, memo and key files as CREATE makes them: no records, empty trees; each synced.
void File::Impl::writeEmptyFiles() {
  const std::span<DiskFile> disks = pager.disks();
  auto writeFile = [&](DiskFile& k, std::vector<std::vector<std::uint8_t>> pages) {
    const DiskId d = DiskId::at(std::size_t(&k - disks.data()));
    if (k.fd < 0) {
      k.fd = env->open(k.path, O_RDWR | O_CREAT | kNoFollow, 0666);
      if (k.fd < 0) fail(createErr(errno), d);
    }
    k.present = true;
    if (env->truncate(k.fd, 0) != 0) fail(errnoCode(errno), d);
    for (std::size_t i = 0; i < pages.size(); ++i) {
      sealPage(pages[i].data(), k.pageSize);
      if (env->pwrite(k.fd, pages[i].data(), k.pageSize, off_t(i) * k.pageSize) != ssize_t(k.pageSize))
        fail(errnoCode(errno), d);
    }
    if (env->sync(k.fd) != 0) fail(errnoCode(errno), d);
  };
  writeFile(pager.disk(DiskId::data()), {newDataHeader()});
  if (decl.memoSize > 0) writeFile(pager.disk(DiskId::memo()), {newMemoHeader()});
  for (std::size_t k = 0; k < decl.keys.size(); ++k) writeFile(key(int(k)), newKeyFile(int(k)));
}

void File::Impl::ensureOpen() {
  if (isOpen()) return;
  // An opening that fails closes the file, which forgets a batch: one begun stays failed, so
  // that its later updates and COMMIT_BATCH say so rather than go on outside it.
  const bool inBatch = batch.any();
  const int failed = batch.failure();
  try {
    openFiles(false);
  } catch (const Fail& f) {
    if (inBatch) {
      batch.end();
      batch.beginFailed(failed ? failed : f.code);
    }
    throw;
  }
}

}  // namespace melvora::store
