#include "store/maintenance.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

#include "store/impl.h"
#include "store/memo.h"

namespace melvora::store {

using namespace ondisk;

namespace {
std::string name(const std::string& path) {
  auto s = path.rfind('/');
  return s == std::string::npos ? path : path.substr(s + 1);
}
}  // namespace

CheckReport verify(File& f) {
  CheckReport rep;
  File::Impl& m = f.impl();
  auto problem = [&](std::string p, bool inKey = false) {
    if (!inKey) rep.mendable = false;
    if (rep.problems.size() < 100) rep.problems.push_back(std::move(p));
  };
  auto placeProblem = [&](std::string p) {
    rep.memoPlaces = true;
    problem(std::move(p), true);
  };
  // A failure's text, led by the disk file it names.
  auto failed = [&](const Fail& e) {
    const std::string file = failedFile(m, e);
    return (file.empty() ? name(m.pager.disk(DiskId::data()).path) : file) + ": " +
           (e.elsewhere ? std::string(IN_USE_TEXT) : errorText(e.code));
  };
  try {
    m.ensureOpen();
    m.beginRead();
    const std::uint32_t slots = m.checkedSlots();
    const std::uint32_t liveHdr = m.liveCount();
    std::uint32_t live = 0;
    std::vector<bool> isLive(std::size_t(slots) + 1, false);
    std::string rec, memo;
    // what each key should hold, counted on the same pass
    std::vector<std::uint32_t> expected(m.decl.keys.size(), 0);
    const bool memos = m.decl.memoSize > 0;
    memo::Places places(m.env, m.store.impl().limits.memoPlaceRunBytes);
    for (std::uint32_t r = 1; r <= slots; ++r) {
      if (r % 4096 == 0) m.pager.trimCaches();
      try {
        if (m.live(r)) {
          isLive[r] = true;
          ++live;
          m.loadRecord(r, rec, memo);  // memo page must read and verify
          if (memos)
            if (const std::uint64_t at = memo::placeOf(m, r)) places.add(at, r);
          for (std::size_t k = 0; k < expected.size(); ++k)
            if (!m.blank(int(k), rec)) ++expected[k];
        }
      } catch (const Fail& e) {
        if (e.code == E_IO) throw;  // not read is not damaged: the rest cannot be judged
        problem("record " + std::to_string(r) + ": " + failed(e), e.disk.isKey());
      }
    }
    // A memo two records name is rewritten for both by the next change of either.
    if (memos) {
      const std::string mn = name(m.pager.disk(DiskId::memo()).path) + ": ";
      try {
        places.shared([&](std::uint64_t at, std::uint32_t a, std::uint32_t b) {
          placeProblem(mn + "records " + std::to_string(a) + " and " + std::to_string(b) +
                       " name one memo (page " + std::to_string(at >> 16) + ", entry " +
                       std::to_string(at & 0xFFFF) + ")");
        });
      } catch (const Fail& e) {
        // The temporary file of the sorted places (a full or read-only temporary directory)
        // says nothing of the catalogue: the file is not called damaged for it.
        rep.notes.push_back(mn + "shared memos not looked for: " + errorText(e.code) +
                            " in the temporary directory");
      }
      try {
        memo::checkFreeList(m, [&](std::string p) { placeProblem(mn + p); });
      } catch (const Fail& e) {
        if (e.code == E_IO) throw;
        problem(failed(e));
      }
    }
    if (live != liveHdr)
      problem(name(m.pager.disk(DiskId::data()).path) + ": header counts " +
              std::to_string(liveHdr) + " records, " + std::to_string(live) + " found");
    // The free list must reach exactly the free slots.
    {
      std::uint32_t r = m.dataHeader().freeHead, n = 0;
      while (r && n <= slots) {
        if (r > slots || isLive[r]) {
          problem("free list reaches record " + std::to_string(r));
          break;
        }
        r = freeNext(m.slot(r));
        ++n;
      }
      if (n != slots - live)
        problem("free list holds " + std::to_string(n) + " of " + std::to_string(slots - live) +
                " free slots");
    }
    rep.records = live;
    for (std::size_t k = 0; k < m.decl.keys.size(); ++k) {
      const int ki = int(k);
      DiskFile& kd = m.key(ki);
      const std::string kn = name(kd.path);
      if (!kd.present) {
        problem(kn + ": missing", true);
        continue;
      }
      try {
        std::uint32_t found = 0;
        std::string last;
        // Entries come in key order and their records are anywhere: a block of them at a time
        // is checked in record order, so that each data page is read once per block.
        const std::uint32_t entryBytes = m.entryLen(ki);
        std::vector<char> entries;
        std::vector<std::pair<std::uint32_t, std::uint32_t>> order;  // record, entry index
        auto checkBlock = [&] {
          std::sort(order.begin(), order.end());
          for (std::size_t n = 0; n < order.size(); ++n) {
            if (n % 4096 == 4095) m.pager.trimCaches();
            const auto [r, i] = order[n];
            rec.assign(reinterpret_cast<const char*>(m.slot(r) + 1), std::size_t(m.recLen));
            if (m.blank(ki, rec) ||
                m.entry(ki, rec, r) != std::string_view(entries.data() + std::size_t(i) * entryBytes, entryBytes))
              problem(kn + ": entry does not match record " + std::to_string(r), true);
          }
          entries.clear();
          order.clear();
        };
        m.walkKey(ki, [&](std::string_view e) {
          ++found;
          if (!last.empty() && !(last < e)) problem(kn + ": entries out of order", true);
          const std::uint32_t r = be32(reinterpret_cast<const std::uint8_t*>(e.data() + entryBytes - 4));
          if (r == 0 || r > slots || !isLive[r]) {
            problem(kn + ": entry for missing record " + std::to_string(r), true);
          } else {
            order.push_back({r, std::uint32_t(order.size())});
            entries.insert(entries.end(), e.begin(), e.end());
            if (order.size() >= m.store.impl().limits.verifyBlockEntries) checkBlock();
          }
          last.assign(e);
          if (found > slots + 1) {
            problem(kn + ": more entries than records", true);
            return false;
          }
          return true;
        });
        checkBlock();
        if (found != expected[k])
          problem(kn + ": " + std::to_string(found) + " entries for " +
                      std::to_string(expected[k]) + " records",
                  true);
      } catch (const Fail& e) {
        if (e.code == E_IO) throw;
        // Reading records for the entries may fail in the data file too.
        problem(
            e.disk == DiskId::key(k) || !e.disk.paged() ? kn + ": " + errorText(e.code) : failed(e),
            !e.disk.paged() || e.disk.isKey());
      }
    }
    m.unlockUpdate();
  } catch (const Fail& e) {
    m.unlockUpdate();
    rep.stopped = e.code;
    problem(failed(e), e.disk.isKey() && e.code != E_IO);
  }
  m.pager.trimCaches();
  rep.ok = rep.problems.empty();
  return rep;
}

int snapshot(File& f, const std::string& destDir) {
  File::Impl& m = f.impl();
  std::vector<int> outs;
  auto closeOuts = [&] {
    for (int fd : outs) m.env->close(fd);
    outs.clear();
  };
  auto writeErr = [] { return errno == ENOSPC ? E_DISK_FULL : E_IO; };
  try {
    m.ensureOpen();
    // Shared: other readers go on, writers wait until the copy is done, but not while the
    // copy goes to disk: what was copied between two updates stays that image.
    m.beginRead();
    try {
      for (auto& d : m.pager.disks()) {
        if (d.fd < 0 || !d.present) continue;
        std::string to = destDir + "/" + name(d.path);
        int out = m.env->open(to, O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW, 0666);
        if (out < 0) fail(errno == ENOSPC ? E_DISK_FULL : errno == EACCES ? E_ACCESS_DENIED : E_IO);
        outs.push_back(out);
        const off_t size = m.env->size(d.fd);
        if (size < 0) fail(E_IO);
        constexpr off_t kPiece = 64 << 20;  // then the disk is set to work on it meanwhile
        for (off_t at = 0; at < size; at += kPiece) {
          const off_t n = std::min(kPiece, size - at);
          if (m.env->copy(d.fd, at, out, at, size_t(n)) != n) fail(writeErr());
          m.env->startWriteback(out, at, n);
        }
        // The pages committed since the last checkpoint are in the journal, not yet here.
        for (const auto& [pg, j] : d.journalled)
          if (m.env->pwrite(out, j.data.data(), d.pageSize, off_t(pg) * d.pageSize) != ssize_t(d.pageSize))
            fail(writeErr());
      }
    } catch (const Fail&) {
      m.unlockUpdate();
      throw;
    }
    m.unlockUpdate();
    for (int fd : outs)
      if (m.env->sync(fd) != 0) fail(writeErr());
    closeOuts();
    m.env->syncDir(destDir);  // some shares refuse to sync a directory; the files are synced
    return E_OK;
  } catch (const Fail& e) {
    closeOuts();
    return e.code;
  }
}

int replayLostJournal(File& f) {
  File::Impl& m = f.impl();
  f.CLOSE();
  m.nextOpen.replayLostHeader = true;
  f.OPEN();
  m.nextOpen.replayLostHeader = false;
  const int code = m.store.ERRORCODE();
  f.CLOSE();
  return code;
}

int rebuildKeys(File& f) {
  File::Impl& m = f.impl();
  f.CLOSE();
  m.nextOpen.skipBadKeys = true;  // a key that cannot be used counts as missing, which OPEN accepts
  f.OPEN();
  m.nextOpen.skipBadKeys = false;
  if (m.store.ERRORCODE()) return m.store.ERRORCODE();
  f.BUILD();
  return m.store.ERRORCODE();
}

// ---- swapping files (invariant 18) ----

namespace {

constexpr const char* kSwapHead = "MELVORA SWAP 1";
constexpr const char* kStagedSuffix = ".restoring";

// One name of a swap: `staged` (when not empty) takes its place, the old file goes to `aside`.
struct SwapEntry {
  std::string name, staged, aside;
};

std::string swapText(const std::vector<SwapEntry>& es) {
  std::string t = std::string(kSwapHead) + "\n";
  for (const auto& e : es) t += e.name + '\t' + e.staged + '\t' + e.aside + '\n';
  return t + "END\n";
}

// false when the text is not a whole log as swapText writes it
bool parseSwap(const std::string& t, std::vector<SwapEntry>& es) {
  std::size_t at = 0;
  bool head = false;
  while (at < t.size()) {
    const std::size_t nl = t.find('\n', at);
    if (nl == std::string::npos) return false;
    const std::string line = t.substr(at, nl - at);
    at = nl + 1;
    if (!head) {
      if (line != kSwapHead) return false;
      head = true;
      continue;
    }
    if (line == "END") return at == t.size();
    const std::size_t a = line.find('\t'), b = a == std::string::npos ? a : line.find('\t', a + 1);
    if (b == std::string::npos || a == 0) return false;
    es.push_back({line.substr(0, a), line.substr(a + 1, b - a - 1), line.substr(b + 1)});
  }
  return false;
}

// What opening a file gives: a link or anything but a regular file, or a file with another
// name, is refused as the catalogue's own files are.
int openCode(int e) {
  if (e == ELOOP || e == ENXIO || e == EISDIR) return E_NOT_REGULAR;
  if (e == EMLINK) return E_LINKED;
  return errnoCode(e);
}

std::string parentOf(const std::string& p) {
  const auto s = p.rfind('/');
  return s == std::string::npos ? std::string() : p.substr(0, s);
}

// Moves the old files aside and the staged ones into place. Done again after a crash, it does
// only what is left: a name whose staged file is gone has been put in place.
void applySwap(Env& env, const std::string& dir, const std::vector<SwapEntry>& es) {
  auto at = [&](const std::string& n) { return dir + "/" + n; };
  std::set<std::string> dirs = {dir};
  for (const auto& e : es) {
    if (!e.staged.empty() && !env.exists(at(e.staged))) continue;
    if (!e.aside.empty() && env.exists(at(e.name))) {
      if (env.rename(at(e.name), at(e.aside)) != 0) fail(errnoCode(errno), DiskId::swapLog());
      dirs.insert(at(parentOf(e.aside)));
    }
    if (!e.staged.empty() && env.rename(at(e.staged), at(e.name)) != 0)
      fail(errnoCode(errno), DiskId::swapLog());
  }
  for (const auto& d : dirs)
    if (env.syncDir(d) != 0) fail(errnoCode(errno), DiskId::swapLog());
}

// Reads the log on fd (its lock held) and finishes what it names; an empty log was finished.
void finishLog(Env& env, const std::string& dir, int fd) {
  const off_t n = env.size(fd);
  if (n < 0) fail(E_IO, DiskId::swapLog());
  if (n == 0) return;
  std::string t(std::size_t(n), '\0');
  if (env.pread(fd, t.data(), t.size(), 0) != ssize_t(n)) fail(E_IO, DiskId::swapLog());
  std::vector<SwapEntry> es;
  if (!parseSwap(t, es)) fail(E_IO, DiskId::swapLog());
  applySwap(env, dir, es);
  // Emptied first: a station that waited for the lock on this log finds nothing left to do.
  if (env.truncate(fd, 0) != 0) fail(errnoCode(errno), DiskId::swapLog());
}

}  // namespace

void finishSwap(Store::Impl& s) {
  Env& env = *s.env;
  const std::string log = s.dir + "/" + kSwapLog;
  if (!env.exists(log)) return;
  const int fd = env.open(log, O_RDWR | O_NOFOLLOW, 0);
  if (fd < 0) {
    if (errno == ENOENT) return;  // finished meanwhile
    fail(openCode(errno), DiskId::swapLog());
  }
  try {
    // One station at a time: the one that made the log holds this lock while it renames. One
    // that does not let go (stopped, or on a share that keeps a dead station's locks) is not
    // waited for without end.
    for (const std::int64_t until = env.steadyMs() + 5000;;) {
      if (env.lock(fd, 0, 1, F_WRLCK, false) == 0) break;
      const int c = lockErr(errno);
      if (c != E_ACCESS_DENIED || env.steadyMs() >= until) fail(c, DiskId::swapLog());
      env.sleepMs(20);
    }
    const bool had = env.size(fd) > 0;
    finishLog(env, s.dir, fd);
    if (had) {
      env.remove(log);
      env.syncDir(s.dir);
    } else if (const int again = env.open(log, O_RDONLY | O_NOFOLLOW, 0); again >= 0) {
      // Empty: finished while this station waited (a new log may have its name since) or by a
      // station that died before it removed it: removed only if what the name holds is empty.
      if (env.size(again) == 0) env.remove(log);
      env.close(again);
    }
  } catch (const Fail&) {
    env.close(fd);
    throw;
  }
  env.close(fd);
}

int replaceFiles(Store& st, const std::string& from, const std::vector<std::string>& names,
                 const std::string& aside, std::string* failedName, bool* committed) {
  Store::Impl& s = st.impl();
  Env& env = *s.env;
  auto at = [&](const std::string& n) { return s.dir + "/" + n; };
  *committed = false;
  failedName->clear();
  std::vector<SwapEntry> es;
  std::vector<std::string> made;  // staged files not yet in place
  int logFd = -1;
  const std::string log = at(kSwapLog), logNew = log + ".NEW";
  try {
    finishSwap(s);  // one cut short goes first
    // Every new file whole and synced beside its name.
    for (const auto& n : names) {
      *failedName = n;
      SwapEntry e{n, "", aside + "/" + n};
      const int in = env.open(from + "/" + n, O_RDONLY | O_NOFOLLOW, 0);
      if (in < 0) {
        if (errno != ENOENT) fail(openCode(errno));
        es.push_back(e);
        continue;
      }
      e.staged = n + kStagedSuffix;
      env.remove(at(e.staged));
      const int out = env.open(at(e.staged), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0666);
      if (out < 0) {
        const int err = errno;
        env.close(in);
        fail(err == ENOENT ? E_IO : openCode(err));
      }
      made.push_back(e.staged);
      const off_t size = env.size(in);
      const bool copied = size >= 0 && env.copy(in, 0, out, 0, size_t(size)) == size;
      const int err = errno;
      const bool synced = copied && env.sync(out) == 0;
      const int syncErr = errno;
      env.close(in);
      env.close(out);
      if (!copied) fail(size < 0 ? E_IO : errnoCode(err));
      if (!synced) fail(errnoCode(syncErr));
      es.push_back(e);
    }
    // The copies' names (and the aside directory) are on disk before the log that names them.
    *failedName = kSwapLog;
    if (env.syncDir(s.dir) != 0) fail(errnoCode(errno));
    const std::string text = swapText(es);
    env.remove(logNew);
    logFd = env.open(logNew, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0666);
    if (logFd < 0) fail(openCode(errno));
    if (env.lock(logFd, 0, 1, F_WRLCK, false) != 0) fail(lockErr(errno));
    if (env.pwrite(logFd, text.data(), text.size(), 0) != ssize_t(text.size()) ||
        env.sync(logFd) != 0)
      fail(errnoCode(errno));
    // The commit point: from here on every station that opens a file finishes the swap.
    if (env.rename(logNew, log) != 0) fail(errnoCode(errno));
    *committed = true;
    made.clear();
    if (env.syncDir(s.dir) != 0) fail(errnoCode(errno));
    applySwap(env, s.dir, es);
    if (env.truncate(logFd, 0) != 0) fail(errnoCode(errno));
    env.remove(log);
    env.syncDir(s.dir);
    env.close(logFd);
    failedName->clear();
    return E_OK;
  } catch (const Fail& e) {
    if (logFd >= 0) env.close(logFd);
    if (!*committed) {
      for (const auto& t : made) env.remove(at(t));
      env.remove(logNew);
    }
    return e.code;
  }
}

int repairMemos(File& f) {
  File::Impl& m = f.impl();
  run(m, [&] {
    if (!m.openAlone()) fail(E_ACCESS_DENIED);
    if (m.decl.memoSize <= 0) return;
    m.dropBatch();
    m.beginWrite();
    // The free list first: the copies take their room from it.
    memo::rebuildFreeList(m);
    m.beginWrite();
    memo::Places places(m.env, m.store.impl().limits.memoPlaceRunBytes);
    const std::uint32_t slots = m.slotCount();
    for (std::uint32_t r = 1; r <= slots; ++r) {
      if (r % 4096 == 0) m.pager.trimCaches();
      if (!m.live(r)) continue;
      if (const std::uint64_t at = memo::placeOf(m, r)) places.add(at, r);
    }
    places.shared([&](std::uint64_t, std::uint32_t, std::uint32_t r) {
      memo::copyOwn(m, r);
      if (m.pager.dirtyBytes() >= m.store.impl().limits.batchBytes) {
        m.commit();
        m.beginWrite();
      }
    });
    m.commit();
  });
  return m.store.ERRORCODE();
}

JournalBacklog journalBacklog(File& f) {
  File::Impl& m = f.impl();
  JournalBacklog b;
  if (!m.journal.noRoom()) return b;  // what waits goes in place at the next checkpoint: nothing to tell
  try {
    m.ensureOpen();
    m.beginRead();
    try {
      for (std::size_t d = 0; d < m.pager.diskCount(); ++d) {
        const DiskFile& k = m.pager.disk(DiskId::at(d));
        if (!k.present || k.fd < 0) continue;
        b.pages += k.journalled.size();
        const off_t size = m.env->size(k.fd), end = m.pager.extent(DiskId::at(d));
        if (size < 0 || end < 0) fail(E_IO, DiskId::at(d));
        b.growBytes += std::uint64_t(end - size);
      }
    } catch (const Fail&) {
      m.unlockUpdate();
      throw;
    }
    m.unlockUpdate();
    b.noRoom = m.journal.noRoom();
  } catch (const Fail& e) {
    b.code = e.code;
  }
  return b;
}

bool openElsewhere(File& f) {
  File::Impl& m = f.impl();
  try {
    m.ensureOpen();
  } catch (const Fail&) {
    return false;
  }
  return m.lock.othersOpen() == 1;
}

}  // namespace melvora::store
