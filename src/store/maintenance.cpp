#include "store/maintenance.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

#include "store/impl.h"

namespace melvora::store {

using namespace fmt;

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
    if (!inKey) rep.keysOnly = false;
    if (rep.problems.size() < 100) rep.problems.push_back(std::move(p));
  };
  // A failure's text, led by the disk file it names.
  auto failed = [&](const Fail& e) {
    const std::string file = failedFile(m, e);
    return (file.empty() ? name(m.disks[0].path) : file) + ": " + errorText(e.code);
  };
  try {
    m.ensureOpen();
    m.beginRead();
    const std::uint32_t slots = m.slotCount();
    const std::uint32_t liveHdr = m.liveCount();
    std::uint32_t live = 0;
    std::vector<bool> isLive(std::size_t(slots) + 1, false);
    std::string rec, memo;
    // what each key should hold, counted on the same pass
    std::vector<std::uint32_t> expected(m.decl.keys.size(), 0);
    for (std::uint32_t r = 1; r <= slots; ++r) {
      if (r % 4096 == 0) m.trimCaches();
      try {
        if (m.live(r)) {
          isLive[r] = true;
          ++live;
          m.loadRecord(r, rec, memo);  // memo page must read and verify
          for (std::size_t k = 0; k < expected.size(); ++k)
            if (!m.blank(int(k), rec)) ++expected[k];
        }
      } catch (const Fail& e) {
        if (e.code == E_IO) throw;  // not read is not damaged: the rest cannot be judged
        problem("record " + std::to_string(r) + ": " + failed(e), e.disk >= 2);
      }
    }
    if (live != liveHdr)
      problem(name(m.disks[0].path) + ": header counts " + std::to_string(liveHdr) + " records, " +
              std::to_string(live) + " found");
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
      Disk& kd = m.key(ki);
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
        const std::uint32_t E = m.entryLen(ki);
        std::vector<char> entries;
        std::vector<std::pair<std::uint32_t, std::uint32_t>> order;  // record, entry index
        auto checkBlock = [&] {
          std::sort(order.begin(), order.end());
          for (std::size_t n = 0; n < order.size(); ++n) {
            if (n % 4096 == 4095) m.trimCaches();
            const auto [r, i] = order[n];
            rec.assign(reinterpret_cast<const char*>(m.slot(r) + 1), std::size_t(m.recLen));
            if (m.blank(ki, rec) ||
                m.entry(ki, rec, r) != std::string_view(entries.data() + std::size_t(i) * E, E))
              problem(kn + ": entry does not match record " + std::to_string(r), true);
          }
          entries.clear();
          order.clear();
        };
        m.walkKey(ki, [&](std::string_view e) {
          ++found;
          if (!last.empty() && !(last < e)) problem(kn + ": entries out of order", true);
          const std::uint32_t r = be32(reinterpret_cast<const std::uint8_t*>(e.data() + E - 4));
          if (r == 0 || r > slots || !isLive[r]) {
            problem(kn + ": entry for missing record " + std::to_string(r), true);
          } else {
            order.push_back({r, std::uint32_t(order.size())});
            entries.insert(entries.end(), e.begin(), e.end());
            if (order.size() >= lay::verifyBlockEntries) checkBlock();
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
        problem(e.disk == 2 + ki || e.disk < 0 ? kn + ": " + errorText(e.code) : failed(e),
                e.disk < 0 || e.disk >= 2);
      }
    }
    m.unlockUpdate();
  } catch (const Fail& e) {
    m.unlockUpdate();
    rep.stopped = e.code;
    problem(failed(e), e.disk >= 2 && e.code != E_IO);
  }
  m.trimCaches();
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
      for (auto& d : m.disks) {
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
          if (m.env->pwrite(out, j.data.data(), d.P, off_t(pg) * d.P) != ssize_t(d.P))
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
  m.replayLostHeader = true;
  f.OPEN();
  m.replayLostHeader = false;
  const int code = m.store.ERRORCODE();
  f.CLOSE();
  return code;
}

bool openElsewhere(File& f) {
  File::Impl& m = f.impl();
  try {
    m.ensureOpen();
  } catch (const Fail&) {
    return false;
  }
  return m.env->lockedElsewhere(m.disks[0].fd, lay::kOpenLock, 1, F_WRLCK) == 1;
}

}  // namespace melvora::store
