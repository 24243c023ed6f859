// BUILD: every key bulk-loaded from sorted entries into a new file that replaces the old one
// by rename, so a key file is always either the old one or the complete new one. Entries are
// sorted in runs of bounded size; more than one run is spilled to a scratch file and merged,
// so the memory BUILD needs does not grow with the file.
#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "store/impl.h"

namespace melvora::store {

using namespace ondisk;

namespace {

// The order of `n` entries of `E` bytes (a value, then its record number big-endian) that
// were collected in ascending record order, so that among equal values the earlier comes
// first. Only the value bytes that differ somewhere in the run can order it: the first
// sixteen of them, packed into two words, sort it without a look at the entries; the rest,
// when there are more, decide ties by memcmp.
std::vector<std::uint32_t> sortedOrder(const std::vector<std::uint8_t>& flat, std::uint32_t n,
                                       std::uint32_t E) {
  const std::uint32_t V = E >= 4 ? E - 4 : 0;
  const std::uint8_t* base = flat.data();
  std::vector<std::uint8_t> differs(V, 0);
  for (std::uint32_t i = 1; i < n; ++i) {
    const std::uint8_t* e = base + std::size_t(i) * E;
    for (std::uint32_t b = 0; b < V; ++b) differs[b] |= std::uint8_t(e[b] ^ base[b]);
  }
  std::vector<std::uint32_t> at;
  for (std::uint32_t b = 0; b < V; ++b)
    if (differs[b]) at.push_back(b);
  const std::size_t packed = std::min<std::size_t>(at.size(), 16);
  const std::uint32_t rest = packed < at.size() ? at[packed] : V;  // ties: memcmp from here
  struct Item {
    std::uint64_t hi, lo;
    std::uint32_t i;
  };
  std::vector<Item> items(n);
  for (std::uint32_t i = 0; i < n; ++i) {
    const std::uint8_t* e = base + std::size_t(i) * E;
    std::uint64_t w[2] = {0, 0};
    for (std::size_t j = 0; j < packed; ++j)
      w[j / 8] |= std::uint64_t(e[at[j]]) << (56 - 8 * (j % 8));
    items[i] = {w[0], w[1], i};
  }
  std::sort(items.begin(), items.end(), [&](const Item& a, const Item& b) {
    if (a.hi != b.hi) return a.hi < b.hi;
    if (a.lo != b.lo) return a.lo < b.lo;
    if (rest < V) {
      const int c = std::memcmp(base + std::size_t(a.i) * E + rest,
                                base + std::size_t(b.i) * E + rest, V - rest);
      if (c) return c < 0;
    }
    return a.i < b.i;
  });
  std::vector<std::uint32_t> out(n);
  for (std::uint32_t i = 0; i < n; ++i) out[i] = items[i].i;
  return out;
}

struct RunReader {
  Env* env;
  int fd;
  off_t at, end;
  std::uint32_t E;
  std::vector<std::uint8_t> buf;
  std::size_t pos = 0;
  bool next() {  // moves to the next entry; false at the end of the run
    pos += E;
    if (pos < buf.size()) return true;
    if (at >= end) return false;
    std::size_t n = std::min<std::size_t>(std::size_t(end - at), std::size_t(E) * 2048);
    buf.resize(n);
    if (env->pread(fd, buf.data(), n, at) != ssize_t(n)) fail(E_IO);
    at += off_t(n);
    pos = 0;
    return true;
  }
  const std::uint8_t* cur() const { return buf.data() + pos; }
};
}  // namespace

// Every key written anew from the data file as it is on disk, each into NAME.Knn.NEW, synced
// and renamed over the old one (invariant 11); without `rename`, the old ones stay in use and
// the new ones wait under their temporary names (a bulk load renames them after its commit).
void File::Impl::buildKeys(bool rename) {
  auto& m = *this;
  const std::uint32_t slots = m.slotCount();
  DiskFile& dat = m.pager.disk(DiskId::data());
  for (std::size_t k = 0; k < m.decl.keys.size(); ++k) {
    const int ki = int(k);
    const std::uint32_t E = m.entryLen(ki);
    DiskFile& kd = m.key(ki);
    const std::string tmp = kd.path + ".NEW", scratch = kd.path + ".SRT";
    int sfd = -1;
    std::vector<std::pair<off_t, off_t>> runs;  // spilled runs: start, end
    std::vector<std::uint8_t> flat;
    std::uint32_t inRun = 0, count = 0;
    const std::uint32_t runMax =
        std::max<std::uint32_t>(1, std::uint32_t(m.store.impl().limits.buildRunBytes / E));
    flat.reserve(std::size_t(std::min(runMax, slots)) * E);
    auto spill = [&] {
      if (sfd < 0) {
        // Made afresh, never a file (or a link) found under the name.
        m.env->remove(scratch);
        sfd = m.env->open(scratch, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0666);
        if (sfd < 0) fail(errnoCode(errno));
      }
      auto order = sortedOrder(flat, inRun, E);
      std::vector<std::uint8_t> out(std::size_t(inRun) * E);
      for (std::uint32_t i = 0; i < inRun; ++i)
        std::memcpy(&out[std::size_t(i) * E], &flat[std::size_t(order[i]) * E], E);
      off_t start = runs.empty() ? 0 : runs.back().second;
      if (m.env->pwrite(sfd, out.data(), out.size(), start) != ssize_t(out.size()))
        fail(errnoCode(errno));
      runs.emplace_back(start, start + off_t(out.size()));
      flat.clear();
      inRun = 0;
    };
    int fd = -1;
    try {
      // Collect the entries, reading the data file in large runs of pages.
      const std::uint32_t dataPages = (slots + m.dataPer - 1) / m.dataPer;
      const std::uint32_t chunkPages = std::max<std::uint32_t>(1, (1u << 20) / dat.pageSize);
      std::vector<std::uint8_t> chunk;
      std::string rec(std::size_t(m.recLen), ' ');
      for (std::uint32_t pg = 1; pg <= dataPages; pg += chunkPages) {
        std::uint32_t n = std::min(chunkPages, dataPages - pg + 1);
        chunk.resize(std::size_t(n) * dat.pageSize);
        const ssize_t got =
            m.env->pread(dat.fd, chunk.data(), chunk.size(), off_t(pg) * dat.pageSize);
        if (got < 0) fail(E_IO, DiskId::data());
        if (got != ssize_t(chunk.size())) fail(E_BAD_DATA_FILE, DiskId::data());
        for (std::uint32_t i = 0; i < n; ++i) {
          const std::uint8_t* p = chunk.data() + std::size_t(i) * dat.pageSize;
          if (!pageOk(p, dat.pageSize)) fail(E_BAD_DATA_FILE, DiskId::data());
          for (std::uint32_t s = 0; s < m.dataPer; ++s) {
            std::uint32_t r = (pg + i - 1) * m.dataPer + s + 1;
            if (r > slots) break;
            const std::uint8_t* slot = p + kPageHeader + s * m.slotSize;
            if (slot[0] != kSlotLive) continue;
            rec.assign(reinterpret_cast<const char*>(slot + 1), std::size_t(m.recLen));
            if (m.blank(ki, rec)) continue;
            const std::string v = m.value(ki, rec);
            flat.insert(flat.end(), v.begin(), v.end());
            const std::uint8_t be[4] = {std::uint8_t(r >> 24), std::uint8_t(r >> 16),
                                        std::uint8_t(r >> 8), std::uint8_t(r)};
            flat.insert(flat.end(), be, be + 4);
            ++count;
            if (++inRun == runMax) spill();
          }
        }
      }
      if (!runs.empty() && inRun) spill();

      m.env->remove(tmp);
      fd = m.env->open(tmp, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0666);
      if (fd < 0) fail(errnoCode(errno));
      TreeWriter tw(KeyGeo::of(kd.pageSize, E), m.env, fd, count);
      if (runs.empty()) {
        auto order = sortedOrder(flat, inRun, E);
        for (std::uint32_t i = 0; i < inRun; ++i) tw.add(&flat[std::size_t(order[i]) * E]);
      } else {
        std::vector<RunReader> rd;
        for (auto& [from, to] : runs) rd.push_back(RunReader{m.env, sfd, from, to, E, {}, 0});
        auto later = [&](std::size_t a, std::size_t b) {
          return std::memcmp(rd[a].cur(), rd[b].cur(), E) > 0;
        };
        std::vector<std::size_t> heap;
        for (std::size_t i = 0; i < rd.size(); ++i) {
          rd[i].pos = 0;
          rd[i].buf.clear();
          rd[i].pos = std::size_t(0) - E;  // next() steps onto the first entry
          if (rd[i].next()) heap.push_back(i);
        }
        std::make_heap(heap.begin(), heap.end(), later);
        while (!heap.empty()) {
          std::pop_heap(heap.begin(), heap.end(), later);
          std::size_t i = heap.back();
          tw.add(rd[i].cur());
          if (rd[i].next())
            std::push_heap(heap.begin(), heap.end(), later);
          else
            heap.pop_back();
        }
      }
      flat = {};
      const TreeWriter::Shape shape = tw.finish();
      std::vector<std::uint8_t> hdr(kd.pageSize, 0);
      KeyHeader kh;
      kh.root = shape.root;
      kh.pages = shape.pages;
      kh.entries = count;
      kh.height = shape.height;
      kh.keyHash = keyHash(m.decl, m.decl.keys[k]);
      kh.entryBytes = E;
      kh.pageBytes = kd.pageSize;
      kh.encode(hdr.data());
      sealPage(hdr.data(), kd.pageSize);
      if (m.env->pwrite(fd, hdr.data(), kd.pageSize, 0) != ssize_t(kd.pageSize))
        fail(errnoCode(errno));
      if (m.store.impl().durable && m.env->sync(fd) != 0) fail(errnoCode(errno));
      if (rename && m.env->rename(tmp, kd.path) != 0) fail(errnoCode(errno));
    } catch (const Fail& f) {
      if (fd >= 0) m.env->close(fd);
      m.env->remove(tmp);
      if (sfd >= 0) {
        m.env->close(sfd);
        m.env->remove(scratch);
      }
      // What failed without naming a file was this key's new tree or its sorted runs.
      if (f.disk.none()) throw Fail{f.code, DiskId::key(k)};
      throw;
    }
    if (sfd >= 0) {
      m.env->close(sfd);
      m.env->remove(scratch);
    }
    if (!rename) {
      m.env->close(fd);
      continue;
    }
    if (kd.fd >= 0) m.env->close(kd.fd);
    kd.fd = fd;
    kd.present = true;
    kd.cache.clear();
  }
  if (rename) m.env->syncDir(m.store.impl().dir);
}

void File::BUILD() {
  auto& m = *impl_;
  run(m, [&] {
    if (!m.openAlone()) fail(E_ACCESS_DENIED);
    m.dropBatch();  // its pages belong to the trees about to be replaced
    m.beginWrite();
    m.journal.checkpoint();  // invariant 11: no frame may refer to a key file about to be replaced
    m.buildKeys();
    // Invariant 9: other stations drop what they cached of the old keys.
    m.journal.header().counter += 1;
    m.journal.writeHeader();
    m.pager.dropCaches();
    for (auto& k : m.pager.disks()) k.heldPages = 0;  // a new tree may be shorter than the old
    m.journal.markSeen();
  });
}

}  // namespace melvora::store
