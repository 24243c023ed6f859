// The memo file: a directory from record number to chunk, and heap pages of chunks.
//
// A chunk is the memo's text with its blank runs folded (most memos are a line or two of a
// page of lines), so a blank memo costs nothing and a short one a few bytes plus its entry.
// Space: a heap page whose free bytes reach one largest chunk (the threshold) is on the free
// list, and new chunks go into the list's first page; a changed memo stays in its page when it
// fits there. So a page off the list is full but for less than one chunk, deleted and shrunk
// memos leave room that the next chunks take, and the file grows only when the pages on the
// list are full. Pages are never given back to the file system: an emptied page stays on the
// list for the next memos.
//
// Every change goes through the pages of the update being collected (File::Impl::writable and
// fresh), so the journal makes memo, data and key changes one all-or-nothing update
// (invariants 2-4 in recovery.md). Layout: MemoHeader and the kMemo constants in format.h.
#include "store/memo.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <tuple>
#include <unordered_map>

namespace melvora::store::memo {

using namespace ondisk;

namespace {

std::uint32_t maxChunk(int memoSize) {
  return std::uint32_t(memoSize) + std::uint32_t(memoSize) / 128 + 2;
}

struct Geo {
  std::uint32_t pageSize, memoSize, perDir, perTop, tops, threshold;
  Geo(std::uint32_t p, int size)
      : pageSize(p),
        memoSize(std::uint32_t(size)),
        perDir((p - kMemoTableBase) / kMemoDirEntry),
        perTop((p - kMemoTableBase) / kMemoTopEntry),
        tops((p - kMemoTops) / 4),
        threshold(maxChunk(size) + kMemoEntry) {}
  explicit Geo(const File::Impl& m) : Geo(m.pager.disk(DiskId::memo()).pageSize, m.decl.memoSize) {}
};

std::string encode(std::string_view t) {
  std::size_t n = t.size();
  // eight blanks at a time: most memos are blank or short in a buffer of the whole size
  for (std::uint64_t w; n >= 8; n -= 8) {
    std::memcpy(&w, t.data() + n - 8, 8);
    if (w != 0x2020202020202020ull) break;
  }
  while (n && t[n - 1] == ' ') --n;
  auto blanks = [&](std::size_t at) {
    std::size_t k = at;
    while (k < n && t[k] == ' ') ++k;
    return k - at;
  };
  std::string out;
  std::size_t i = 0;
  while (i < n) {
    std::size_t b = blanks(i);
    if (b >= 3) {
      while (b) {
        const std::size_t k = std::min<std::size_t>(b, 128);
        out += char(kMemoBlankRun + k - 1);
        b -= k;
        i += k;
      }
      continue;
    }
    std::size_t j = i;
    while (j < n && j - i < 128 && blanks(j) < 3) ++j;
    out += char(j - i - 1);
    out.append(t.substr(i, j - i));
    i = j;
  }
  return out;
}

bool decode(const std::uint8_t* p, std::size_t len, std::size_t memoSize, std::string& out) {
  out.clear();
  if (len == 0) return false;  // a blank memo has no chunk
  for (std::size_t i = 0; i < len;) {
    const std::uint8_t t = p[i++];
    if (t < kMemoBlankRun) {
      const std::size_t k = std::size_t(t) + 1;
      if (k > len - i || out.size() + k > memoSize) return false;
      out.append(reinterpret_cast<const char*>(p + i), k);
      i += k;
    } else {
      const std::size_t k = std::size_t(t - kMemoBlankRun) + 1;
      if (out.size() + k > memoSize) return false;
      out.append(k, ' ');
    }
  }
  out.resize(memoSize, ' ');
  return true;
}

// ---- heap pages ----

std::uint32_t count(const std::uint8_t* p) {
  return rd16(p + kMemoCountAt);
}
std::uint32_t low(const std::uint8_t* p) {
  return rd16(p + kMemoLowAt);
}
std::uint32_t entryAt(std::uint32_t e) {
  return kMemoEntries + e * kMemoEntry;
}
// A heap page whose header holds together.
bool heapOk(const std::uint8_t* p, std::uint32_t pageSize) {
  return p[kMemoKindAt] == kMemoHeap && entryAt(count(p)) <= low(p) && low(p) <= pageSize;
}
// Chunk e of heap page p, or nullptr when the page does not hold one there.
const std::uint8_t* chunk(const std::uint8_t* p, std::uint32_t pageSize, std::uint32_t e,
                          std::uint32_t& len) {
  if (!heapOk(p, pageSize) || e >= count(p)) return nullptr;
  const std::uint32_t off = rd16(p + entryAt(e));
  len = rd16(p + entryAt(e) + 2);
  if (len == 0 || off < low(p) || off + len > pageSize) return nullptr;
  return p + off;
}
std::uint32_t freeBytes(const std::uint8_t* p, std::uint32_t pageSize) {
  std::uint32_t used = 0;
  for (std::uint32_t e = 0; e < count(p); ++e) used += rd16(p + entryAt(e) + 2);
  return pageSize - entryAt(count(p)) - used;
}

// Packs the chunks against the end of the page, so the free bytes lie in one piece.
void compact(std::uint8_t* p, std::uint32_t pageSize) {
  std::vector<std::uint8_t> copy(p, p + pageSize);
  std::uint32_t at = pageSize;
  for (std::uint32_t e = 0; e < count(p); ++e) {
    const std::uint32_t len = rd16(p + entryAt(e) + 2);
    if (!len) continue;
    at -= len;
    std::memcpy(p + at, copy.data() + rd16(p + entryAt(e)), len);
    wr16(p + entryAt(e), std::uint16_t(at));
  }
  std::memset(p + entryAt(count(p)), 0, at - entryAt(count(p)));
  wr16(p + kMemoLowAt, std::uint16_t(at));
}

// Puts chunk c into heap page p: its entry index, or -1 when it does not fit.
int place(std::uint8_t* p, std::uint32_t pageSize, std::string_view c) {
  const std::uint32_t n = count(p);
  std::uint32_t e = 0;
  while (e < n && rd16(p + entryAt(e) + 2) != 0) ++e;
  const std::uint32_t entries = e == n ? n + 1 : n;
  if (freeBytes(p, pageSize) < c.size() + (e == n ? kMemoEntry : 0)) return -1;
  if (low(p) < entryAt(entries) + c.size()) compact(p, pageSize);
  wr16(p + kMemoCountAt, std::uint16_t(entries));
  const std::uint32_t at = low(p) - std::uint32_t(c.size());
  std::memcpy(p + at, c.data(), c.size());
  wr16(p + entryAt(e), std::uint16_t(at));
  wr16(p + entryAt(e) + 2, std::uint16_t(c.size()));
  wr16(p + kMemoLowAt, std::uint16_t(at));
  return int(e);
}

void removeChunk(std::uint8_t* p, std::uint32_t e) {
  std::memset(p + rd16(p + entryAt(e)), 0, rd16(p + entryAt(e) + 2));
  wr32(p + entryAt(e), 0);
  std::uint32_t n = count(p);
  while (n && rd16(p + entryAt(n - 1) + 2) == 0) --n;
  wr16(p + kMemoCountAt, std::uint16_t(n));
}

// ---- pages, through the update being collected or (converting) a plain file ----

struct Pages {
  virtual ~Pages() = default;
  virtual const std::uint8_t* read(std::uint32_t pg) = 0;
  virtual std::uint8_t* write(std::uint32_t pg) = 0;
  virtual std::uint8_t* fresh(std::uint32_t pg) = 0;
};

struct UpdatePages : Pages {
  File::Impl& m;
  explicit UpdatePages(File::Impl& f) : m(f) {}
  const std::uint8_t* read(std::uint32_t pg) override { return m.pager.page(DiskId::memo(), pg); }
  std::uint8_t* write(std::uint32_t pg) override { return m.pager.writable(DiskId::memo(), pg); }
  std::uint8_t* fresh(std::uint32_t pg) override { return m.pager.fresh(DiskId::memo(), pg); }
};

std::uint32_t pageCount(Pages& pg) {
  return rd32(pg.read(0) + kMemoPagesAt);
}

// A page named by another: inside the file and of the kind expected.
const std::uint8_t* named(Pages& pg, std::uint32_t n, std::uint8_t kind) {
  if (n == 0 || n >= pageCount(pg)) fail(E_BAD_MEMO_FILE);
  const std::uint8_t* p = pg.read(n);
  if (p[kMemoKindAt] != kind) fail(E_BAD_MEMO_FILE);
  return p;
}

std::uint32_t newPage(Pages& pg, const Geo& g, std::uint8_t kind) {
  std::uint8_t* h = pg.write(0);
  const std::uint32_t n = rd32(h + kMemoPagesAt);
  if (n >= std::uint32_t(INT32_MAX) / g.pageSize) fail(E_FILE_TOO_LARGE, DiskId::memo());
  wr32(h + kMemoPagesAt, n + 1);
  std::uint8_t* p = pg.fresh(n);
  p[kMemoKindAt] = kind;
  if (kind == kMemoHeap) wr16(p + kMemoLowAt, std::uint16_t(g.pageSize));
  return n;
}

// Where record r's directory entry is: its page (0: none, so the memo is blank) and offset.
// With make, the top and directory pages it needs are made.
struct Place {
  std::uint32_t page = 0, at = 0;
};
Place locate(Pages& pg, const Geo& g, std::uint32_t r, bool make) {
  const std::uint32_t i = r - 1, d = i / g.perDir, t = d / g.perTop;
  if (t >= g.tops) {
    if (make) fail(E_FILE_TOO_LARGE, DiskId::memo());  // more records than the top pages can name
    return {};
  }
  std::uint32_t top = rd32(pg.read(0) + kMemoTops + 4 * t);
  if (!top) {
    if (!make) return {};
    top = newPage(pg, g, kMemoTop);
    wr32(pg.write(0) + kMemoTops + 4 * t, top);
  }
  const std::uint32_t at = kMemoTableBase + kMemoTopEntry * (d % g.perTop);
  std::uint32_t dir = rd32(named(pg, top, kMemoTop) + at);
  if (!dir) {
    if (!make) return {};
    dir = newPage(pg, g, kMemoDir);
    wr32(pg.write(top) + at, dir);
  }
  named(pg, dir, kMemoDir);
  return {dir, kMemoTableBase + kMemoDirEntry * (i % g.perDir)};
}

// Heap page n with a header that holds together, for changing.
std::uint8_t* heapPage(Pages& pg, const Geo& g, std::uint32_t n) {
  named(pg, n, kMemoHeap);
  std::uint8_t* p = pg.write(n);
  if (!heapOk(p, g.pageSize)) fail(E_BAD_MEMO_FILE);
  return p;
}

void pop(Pages& pg, std::uint32_t n) {
  std::uint8_t* p = pg.write(n);
  wr32(pg.write(0) + kMemoFreeHeadAt, rd32(p + kMemoNextAt));
  p[kMemoOnListAt] = 0;
  wr32(p + kMemoNextAt, 0);
}

void pushIfRoomy(Pages& pg, const Geo& g, std::uint32_t n) {
  std::uint8_t* p = pg.write(n);
  if (p[kMemoOnListAt] || freeBytes(p, g.pageSize) < g.threshold) return;
  std::uint8_t* h = pg.write(0);
  wr32(p + kMemoNextAt, rd32(h + kMemoFreeHeadAt));
  p[kMemoOnListAt] = 1;
  wr32(h + kMemoFreeHeadAt, n);
}

// A page and entry for chunk c: page `prefer` when it fits there, else the free list's first
// page (dropping from the list, at most a few at a time, pages that have run out of room), else
// a new page.
std::pair<std::uint32_t, int> alloc(Pages& pg, const Geo& g, std::string_view c,
                                    std::uint32_t prefer) {
  if (prefer) {
    int e = place(heapPage(pg, g, prefer), g.pageSize, c);
    if (e >= 0) return {prefer, e};
  }
  for (int tries = 0; tries < 4; ++tries) {
    const std::uint32_t head = rd32(pg.read(0) + kMemoFreeHeadAt);
    if (!head) break;
    std::uint8_t* p = heapPage(pg, g, head);
    const int e = place(p, g.pageSize, c);
    if (e >= 0) {
      if (freeBytes(p, g.pageSize) < g.threshold) pop(pg, head);
      return {head, e};
    }
    pop(pg, head);
  }
  const std::uint32_t n = newPage(pg, g, kMemoHeap);
  const int e = place(pg.write(n), g.pageSize, c);
  if (e < 0) fail(E_BAD_MEMO_FILE);  // cannot be: a page holds two largest chunks
  pushIfRoomy(pg, g, n);
  return {n, e};
}

void storeIn(Pages& pg, const Geo& g, std::uint32_t r, std::string_view text) {
  const std::string c = encode(text.substr(0, g.memoSize));
  if (c.size() + kMemoEntry > g.pageSize - kMemoEntries) fail(E_DISK_FULL);
  const Place pl = locate(pg, g, r, !c.empty());
  if (!pl.page) return;  // blank, and no memo in its range
  const std::uint8_t* d = pg.read(pl.page) + pl.at;
  const std::uint32_t old = rd32(d), oldE = rd16(d + 4);
  if (!old && c.empty()) return;
  if (old) {
    std::uint8_t* p = heapPage(pg, g, old);
    std::uint32_t len = 0;
    if (!chunk(p, g.pageSize, oldE, len)) fail(E_BAD_MEMO_FILE);
    removeChunk(p, oldE);
  }
  std::uint32_t to = 0;
  int e = 0;
  if (!c.empty()) std::tie(to, e) = alloc(pg, g, c, old);
  if (old && to != old) pushIfRoomy(pg, g, old);
  std::uint8_t* w = pg.write(pl.page) + pl.at;
  wr32(w, to);
  wr16(w + 4, std::uint16_t(e));
}

// ---- conversion from one slot per record ----

// Pages of the new memo file while it is written: kept in memory a bounded number at a time,
// sealed and written out when there are too many.
struct FilePages : Pages {
  Env* env;
  int fd;
  std::uint32_t pageSize;
  std::unordered_map<std::uint32_t, std::vector<std::uint8_t>> pages;
  FilePages(Env* e, int f, std::uint32_t p) : env(e), fd(f), pageSize(p) {}
  const std::uint8_t* read(std::uint32_t pg) override { return write(pg); }
  std::uint8_t* write(std::uint32_t pg) override {
    auto it = pages.find(pg);
    if (it != pages.end()) return it->second.data();
    std::vector<std::uint8_t> b(pageSize);
    const ssize_t n = env->pread(fd, b.data(), pageSize, off_t(pg) * pageSize);
    if (n < 0) fail(E_IO, DiskId::memo());
    if (std::uint32_t(n) != pageSize || !pageOk(b.data(), pageSize)) fail(E_BAD_MEMO_FILE);
    return (pages[pg] = std::move(b)).data();
  }
  std::uint8_t* fresh(std::uint32_t pg) override {
    auto& b = pages[pg];
    b.assign(pageSize, 0);
    return b.data();
  }
  // REQUIRES: no page pointer is held.
  void flush(bool all) {
    if (!all && pages.size() < 256) return;
    for (auto& [pg, b] : pages) {
      sealPage(b.data(), pageSize);
      if (env->pwrite(fd, b.data(), pageSize, off_t(pg) * pageSize) != ssize_t(pageSize))
        fail(errnoCode(errno), DiskId::memo());
    }
    for (auto it = pages.begin(); it != pages.end();) it = it->first ? pages.erase(it) : ++it;
  }
};

std::uint32_t oldPageBytes(int memoSize) {
  std::uint32_t p = 4096;
  while (p < kPageHeader + std::uint32_t(memoSize)) p <<= 1;
  return p;
}

// Invariant 12: alone with the file, after the replay at opening, the new file written whole
// beside the old one and renamed over it.
void convert(File::Impl& m, std::uint32_t slots, std::uint64_t layout, const std::string& dir) {
  if (m.lock.othersOpen() != 0) failInUse();
  DiskFile& d = m.pager.disk(DiskId::memo());
  const std::uint32_t oldP = oldPageBytes(m.decl.memoSize);
  const std::uint32_t oldPer = (oldP - kPageHeader) / std::uint32_t(m.decl.memoSize);
  const std::string tmp = d.path + ".NEW";
  // Made afresh, never a file (or a link) found under the name.
  m.env->remove(tmp);
  const int fd = m.env->open(tmp, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0666);
  if (fd < 0)
    fail(errno == ENOSPC ? E_DISK_FULL : errno == EACCES ? E_ACCESS_DENIED : E_IO, DiskId::memo());
  try {
    FilePages out(m.env, fd, d.pageSize);
    std::memcpy(out.fresh(0), emptyHeader(m, layout).data(), d.pageSize);
    const Geo g(m);
    std::vector<std::uint8_t> old(oldP);
    std::uint32_t have = 0;  // the old page in `old`
    for (std::uint32_t r = 1; r <= slots; ++r) {
      if (r % 4096 == 0) {
        m.pager.trimCaches();
        out.flush(false);
      }
      if (!m.live(r)) continue;
      const std::uint32_t pg = 1 + (r - 1) / oldPer;
      if (pg != have) {
        const ssize_t n = m.env->pread(d.fd, old.data(), oldP, off_t(pg) * oldP);
        if (n < 0) fail(E_IO, DiskId::memo());
        if (std::uint32_t(n) != oldP || !pageOk(old.data(), oldP)) fail(E_BAD_MEMO_FILE);
        have = pg;
      }
      const std::size_t at = kPageHeader + std::size_t((r - 1) % oldPer) * m.decl.memoSize;
      storeIn(out, g, r,
              std::string_view(reinterpret_cast<const char*>(old.data()) + at,
                               std::size_t(m.decl.memoSize)));
    }
    out.flush(true);
    if (m.env->sync(fd) != 0) fail(E_IO, DiskId::memo());
  } catch (const Fail&) {
    m.env->close(fd);
    m.env->remove(tmp);
    throw;
  }
  m.env->close(fd);
  // The new file takes the old one's name whole: a crash before this leaves the old file as it
  // was (and a stale .NEW that the next conversion overwrites).
  m.env->close(d.fd);
  d.fd = -1;
  d.present = false;
  d.cache.clear();
  if (m.env->rename(tmp, d.path) != 0) fail(E_IO, DiskId::memo());
  m.env->syncDir(dir);
  d.fd = m.env->open(d.path, O_RDWR | O_NOFOLLOW, 0);
  if (d.fd < 0) fail(E_IO, DiskId::memo());
  d.present = true;
}

}  // namespace

std::uint32_t pageBytes(int memoSize) {
  // Offsets in a heap page are 16 bits: pages of at most 32 KiB, so memos of up to about 16,000
  // characters (a longer one is refused when it is stored).
  std::uint32_t p = 4096;
  while (p < 32768 && p < kMemoEntries + 2 * (maxChunk(std::max(memoSize, 1)) + kMemoEntry))
    p <<= 1;
  return p;
}

void load(File::Impl& m, std::uint32_t r, std::string& out) {
  UpdatePages pg(m);
  const Geo g(m);
  const Place pl = locate(pg, g, r, false);
  const std::uint8_t* d = pl.page ? pg.read(pl.page) + pl.at : nullptr;
  if (!d || rd32(d) == 0) {
    out.assign(g.memoSize, ' ');
    return;
  }
  std::uint32_t len = 0;
  const std::uint8_t* c = chunk(named(pg, rd32(d), kMemoHeap), g.pageSize, rd16(d + 4), len);
  if (!c || !decode(c, len, g.memoSize, out)) fail(E_BAD_MEMO_FILE);
}

void readAhead(File::Impl& m, const std::vector<std::uint32_t>& records) {
  if (m.decl.memoSize <= 0 || records.size() < 2) return;
  const Geo g(m);
  try {
    const std::uint32_t pages = rd32(m.pager.page(DiskId::memo(), 0) + kMemoPagesAt);
    // The top pages are few and stay cached: the directory pages first, then the heap pages
    // their entries name. Page numbers outside the file are left to the loads.
    std::vector<std::uint32_t> dirOf(records.size(), 0), heaps;
    for (std::size_t j = 0; j < records.size(); ++j) {
      const std::uint32_t r = records[j];
      if (r == 0) continue;
      const std::uint32_t d = (r - 1) / g.perDir, t = d / g.perTop;
      if (t >= g.tops) continue;
      const std::uint32_t top = rd32(m.pager.page(DiskId::memo(), 0) + kMemoTops + 4 * t);
      if (top == 0 || top >= pages) continue;
      const std::uint8_t* tp = m.pager.page(DiskId::memo(), top);
      if (tp[kMemoKindAt] != kMemoTop) continue;
      const std::uint32_t dir = rd32(tp + kMemoTableBase + kMemoTopEntry * (d % g.perTop));
      if (dir != 0 && dir < pages) dirOf[j] = dir;
    }
    m.pager.readTogether(DiskId::memo(), dirOf);
    for (std::size_t j = 0; j < records.size(); ++j) {
      if (dirOf[j] == 0 || !m.pager.cached(DiskId::memo(), dirOf[j])) continue;
      const std::uint8_t* dp = m.pager.page(DiskId::memo(), dirOf[j]);
      if (dp[kMemoKindAt] != kMemoDir) continue;
      const std::uint32_t heap =
          rd32(dp + kMemoTableBase + kMemoDirEntry * ((records[j] - 1) % g.perDir));
      if (heap != 0 && heap < pages) heaps.push_back(heap);
    }
    m.pager.readTogether(DiskId::memo(), std::move(heaps));
  } catch (const Fail&) {
    // a damaged page: the load that needs it reads it again and reports it
  }
}

void store(File::Impl& m, std::uint32_t r, std::string_view text) {
  UpdatePages pg(m);
  storeIn(pg, Geo(m), r, text);
}

std::vector<std::uint8_t> emptyHeader(const File::Impl& m, std::uint64_t layout) {
  std::vector<std::uint8_t> h(m.pager.disk(DiskId::memo()).pageSize, 0);
  MemoHeader mh;
  mh.pageBytes = m.pager.disk(DiskId::memo()).pageSize;
  mh.memoBytes = std::uint32_t(m.decl.memoSize);
  mh.layoutHash = layout;
  mh.encode(h.data());
  return h;
}

void openCheck(File::Impl& m, std::uint32_t slots, std::uint64_t layout, const std::string& dir) {
  DiskFile& d = m.pager.disk(DiskId::memo());
  std::uint8_t head[64];
  ssize_t n = 0;
  std::vector<std::uint8_t> ahead;  // page 0 as the opening read it ahead
  ssize_t aheadGot = -1;
  if (!takeReadAhead(DiskId::memo(), 0, ahead, aheadGot)) aheadGot = -1;
  if (auto j = d.journalled.find(0); j != d.journalled.end()) {
    std::memcpy(head, j->second.data.data(), sizeof head);  // the journal's image of the header
    n = sizeof head;
  } else if (aheadGot >= 0) {
    n = std::min<ssize_t>(aheadGot, sizeof head);
    std::memcpy(head, ahead.data(), std::size_t(n));
  } else {
    n = m.env->pread(d.fd, head, sizeof head, 0);
  }
  if (n < 0) fail(E_IO, DiskId::memo());
  if (n != ssize_t(sizeof head)) fail(E_BAD_MEMO_FILE);
  const MemoHeader h = MemoHeader::decode(head);
  if (h.magic != kMagicMemo) fail(E_BAD_MEMO_FILE);
  const bool oneSlot = h.version == kOneSlotMemoVersion;
  const std::uint32_t pageSize = oneSlot ? oldPageBytes(m.decl.memoSize) : d.pageSize;
  std::vector<std::uint8_t> buf;
  if (aheadGot >= 0 && ahead.size() == pageSize) {
    buf = std::move(ahead);
    n = aheadGot;
  } else {
    buf.resize(pageSize);
    n = m.env->pread(d.fd, buf.data(), pageSize, 0);
  }
  if (n < 0) fail(E_IO, DiskId::memo());
  if (!oneSlot && n >= 0)
    n = ssize_t(m.pager.patch(DiskId::memo(), 0, 1, buf.data(), n) * pageSize);
  if (std::uint32_t(n) != pageSize || !pageOk(buf.data(), pageSize)) fail(E_BAD_MEMO_FILE);
  if (oneSlot) {
    // What the one-slot format's reader checked, then the conversion.
    const std::uint32_t per = (pageSize - kPageHeader) / std::uint32_t(m.decl.memoSize);
    if (h.oneSlotMemoBytes != std::uint32_t(m.decl.memoSize) || h.pageBytes != pageSize ||
        m.env->size(d.fd) < off_t(1 + (slots + per - 1) / per) * pageSize)
      fail(E_BAD_MEMO_FILE);
    convert(m, slots, layout, dir);
    return;
  }
  if (h.version != kMemoVersion || h.oneSlotMemoBytes != 0 || h.pageBytes != pageSize ||
      h.memoBytes != std::uint32_t(m.decl.memoSize) || h.layoutHash != layout || h.pages < 1 ||
      h.freeHead >= h.pages || !reaches(m, DiskId::memo(), off_t(h.pages) * pageSize))
    fail(E_BAD_MEMO_FILE);
}

// ---- where the memos lie ----

std::uint64_t placeOf(File::Impl& m, std::uint32_t r) {
  UpdatePages pg(m);
  const Place pl = locate(pg, Geo(m), r, false);
  if (!pl.page) return 0;
  const std::uint8_t* d = pg.read(pl.page) + pl.at;
  return rd32(d) ? std::uint64_t(rd32(d)) << 16 | rd16(d + 4) : 0;
}

Places::Places(Env* env, std::size_t runBytes) : env_(env), runBytes_(runBytes) {}
Places::~Places() {
  if (fd_ >= 0) env_->close(fd_);
}

void Places::add(std::uint64_t place, std::uint32_t r) {
  if (failed_) return;
  items_.push_back({place, r, 0});
  if (items_.size() * sizeof(Item) < runBytes_) return;
  try {
    spill();
  } catch (const Fail& f) {
    failed_ = f.code;
    items_ = {};
  }
}

void Places::spill() {
  if (fd_ < 0) {
    // Unnamed, so that checks running at once never meet and a kill leaves nothing behind;
    // where the file system has no unnamed files, a named one removed at once.
    const char* t = std::getenv("TMPDIR");
    const std::string dir = t && *t ? t : "/tmp";
    fd_ = env_->open(dir, O_TMPFILE | O_RDWR, 0600);
    for (int i = 0; fd_ < 0 && i < 100; ++i) {
      const std::string name = dir + "/melvora-places-" + std::to_string(::getpid()) + "-" +
                               std::to_string(env_->nowMs() + i);
      fd_ = env_->open(name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
      if (fd_ >= 0) env_->remove(name);
    }
    if (fd_ < 0) fail(errnoCode(errno));
  }
  std::sort(items_.begin(), items_.end(), [](const Item& a, const Item& b) {
    return a.place != b.place ? a.place < b.place : a.record < b.record;
  });
  const off_t start = runs_.empty() ? 0 : runs_.back().second;
  const std::size_t n = items_.size() * sizeof(Item);
  if (env_->pwrite(fd_, items_.data(), n, start) != ssize_t(n)) fail(errnoCode(errno));
  runs_.emplace_back(start, start + off_t(n));
  items_.clear();
}

void Places::shared(const std::function<void(std::uint64_t, std::uint32_t, std::uint32_t)>& each) {
  auto less = [](const Item& a, const Item& b) {
    return a.place != b.place ? a.place < b.place : a.record < b.record;
  };
  if (failed_) fail(failed_);
  std::uint64_t place = 0;
  std::uint32_t first = 0;
  auto visit = [&](const Item& it) {
    if (it.place == place && first) {
      each(place, first, it.record);
    } else {
      place = it.place;
      first = it.record;
    }
  };
  if (runs_.empty()) {
    std::sort(items_.begin(), items_.end(), less);
    for (const Item& it : items_) visit(it);
    return;
  }
  if (!items_.empty()) spill();
  items_ = {};
  // One buffer per run, refilled from the file as it empties.
  struct Reader {
    off_t at, end;
    std::vector<Item> buf;
    std::size_t pos = 0;
  };
  std::vector<Reader> rd;
  auto fill = [&](Reader& r) {
    const std::size_t n = std::min<std::size_t>(std::size_t(r.end - r.at) / sizeof(Item), 4096);
    r.buf.resize(n);
    r.pos = 0;
    if (n && env_->pread(fd_, r.buf.data(), n * sizeof(Item), r.at) != ssize_t(n * sizeof(Item)))
      fail(E_IO);
    r.at += off_t(n * sizeof(Item));
    return n > 0;
  };
  for (const auto& [from, to] : runs_) rd.push_back({from, to, {}, 0});
  std::vector<std::size_t> heap;
  for (std::size_t i = 0; i < rd.size(); ++i)
    if (fill(rd[i])) heap.push_back(i);
  auto later = [&](std::size_t a, std::size_t b) {
    return less(rd[b].buf[rd[b].pos], rd[a].buf[rd[a].pos]);
  };
  std::make_heap(heap.begin(), heap.end(), later);
  while (!heap.empty()) {
    std::pop_heap(heap.begin(), heap.end(), later);
    Reader& r = rd[heap.back()];
    visit(r.buf[r.pos]);
    if (++r.pos < r.buf.size() || fill(r))
      std::push_heap(heap.begin(), heap.end(), later);
    else
      heap.pop_back();
  }
}

void checkFreeList(File::Impl& m, const std::function<void(std::string)>& each) {
  UpdatePages pg(m);
  const std::uint32_t pages = pageCount(pg);
  auto kindOf = [](std::uint8_t k) {
    return k == kMemoDir ? "a directory page" : k == kMemoTop ? "a top page" : "no heap page";
  };
  std::vector<bool> reached(pages, false);
  std::uint32_t n = rd32(pg.read(0) + kMemoFreeHeadAt);
  for (std::uint32_t steps = 0; n; ++steps) {
    const std::string at = "the free list reaches page " + std::to_string(n);
    if (n >= pages) {
      each(at + ", beyond the file");
      break;
    }
    if (reached[n]) {
      each(at + " a second time");
      break;
    }
    if (steps % 4096 == 4095) m.pager.trimCaches();
    const std::uint8_t* p = pg.read(n);
    if (p[kMemoKindAt] != kMemoHeap) {
      each(at + ", " + kindOf(p[kMemoKindAt]));
      break;
    }
    if (!p[kMemoOnListAt]) each(at + ", which is not marked as on it");
    reached[n] = true;
    n = rd32(p + kMemoNextAt);
  }
  for (std::uint32_t i = 1; i < pages; ++i) {
    if (i % 4096 == 0) m.pager.trimCaches();
    const std::uint8_t* p = pg.read(i);
    if (p[kMemoKindAt] == kMemoHeap && p[kMemoOnListAt] && !reached[i])
      each("page " + std::to_string(i) + " is marked as on the free list, which does not reach it");
  }
}

void rebuildFreeList(File::Impl& m) {
  UpdatePages pg(m);
  const Geo g(m);
  const std::uint32_t pages = pageCount(pg);
  // An empty list first: from then on every piece committed leaves a list that holds together
  // (the pages from n up), and a page still marked from before only wastes its room.
  wr32(pg.write(0) + kMemoFreeHeadAt, 0);
  m.commit();
  m.beginWrite();
  std::uint32_t head = 0;
  for (std::uint32_t n = pages; n-- > 1;) {
    if (n % 4096 == 0) m.pager.trimCaches();
    const std::uint8_t* p = pg.read(n);
    if (p[kMemoKindAt] != kMemoHeap) continue;
    const bool roomy = heapOk(p, g.pageSize) && freeBytes(p, g.pageSize) >= g.threshold;
    const std::uint32_t next = roomy ? head : 0;
    if (p[kMemoOnListAt] != std::uint8_t(roomy) || rd32(p + kMemoNextAt) != next) {
      std::uint8_t* w = pg.write(n);
      w[kMemoOnListAt] = std::uint8_t(roomy);
      wr32(w + kMemoNextAt, next);
    }
    if (roomy) head = n;
    if (m.pager.dirtyBytes() >= m.store.impl().limits.batchBytes) {
      wr32(pg.write(0) + kMemoFreeHeadAt, head);
      m.commit();
      m.beginWrite();
    }
  }
  wr32(pg.write(0) + kMemoFreeHeadAt, head);
  m.commit();
}

void copyOwn(File::Impl& m, std::uint32_t r) {
  UpdatePages pg(m);
  const Geo g(m);
  std::string text;
  load(m, r, text);
  const std::string c = encode(text);
  const Place pl = locate(pg, g, r, false);
  if (!pl.page) return;
  std::uint32_t to = 0;
  int e = 0;
  if (!c.empty()) std::tie(to, e) = alloc(pg, g, c, 0);  // else blank: no chunk at all
  std::uint8_t* w = pg.write(pl.page) + pl.at;
  wr32(w, to);
  wr16(w + 4, std::uint16_t(e));
}

// ---- scans ----

namespace {
// 0, or the code of a page that cannot be used.
int readPage(const File::Impl& m, std::uint32_t pg, std::uint8_t* to) {
  const DiskFile& d = m.pager.disk(DiskId::memo());
  const ssize_t n = m.env->pread(d.fd, to, d.pageSize, off_t(pg) * d.pageSize);
  if (n < 0) return E_IO;
  return m.pager.patch(DiskId::memo(), pg, 1, to, n) == 1 && pageOk(to, d.pageSize)
             ? 0
             : E_BAD_MEMO_FILE;
}
}  // namespace

void readRun(const File::Impl& m, std::uint32_t first, std::uint32_t last, std::uint64_t epoch,
             Run& run) {
  const DiskFile& d = m.pager.disk(DiskId::memo());
  const Geo g(m);
  const bool again = run.epoch == epoch && !run.bad && !run.code;
  run.epoch = epoch;
  run.first = first;
  run.refs.assign(std::size_t(last - first + 1) * kMemoDirEntry, 0);
  run.pages.clear();
  run.bad = false;
  run.code = 0;
  if (!d.present || d.fd < 0) {
    run.bad = true;
    return;
  }
  auto& hdr = run.hdr;
  auto& top = run.top;
  auto& dir = run.dir;
  auto failed = [&](int c) {
    if (c == E_IO) run.code = E_IO;
    run.bad = true;
  };
  if (!again) {
    hdr.resize(g.pageSize);
    top.resize(g.pageSize);
    dir.resize(g.pageSize);
    run.topHave = run.dirHave = 0;
    if (int c = readPage(m, 0, hdr.data())) return failed(c);
  }
  run.pageCount = rd32(hdr.data() + kMemoPagesAt);
  // Page n of the kind expected into buf, unless buf holds it already (have).
  auto follow = [&](std::uint32_t n, std::vector<std::uint8_t>& buf, std::uint32_t& have,
                    std::uint8_t kind) {
    if (n == have) return 0;
    have = 0;
    if (n >= run.pageCount) return int(E_BAD_MEMO_FILE);
    if (int c = readPage(m, n, buf.data())) return c;
    if (buf[kMemoKindAt] != kind) return int(E_BAD_MEMO_FILE);
    have = n;
    return 0;
  };
  for (std::uint32_t di = (first - 1) / g.perDir; di <= (last - 1) / g.perDir; ++di) {
    const std::uint32_t t = di / g.perTop;
    if (t >= g.tops) break;
    const std::uint32_t tp = rd32(hdr.data() + kMemoTops + 4 * t);
    if (!tp) continue;
    if (int c = follow(tp, top, run.topHave, kMemoTop)) return failed(c);
    const std::uint32_t dp = rd32(top.data() + kMemoTableBase + kMemoTopEntry * (di % g.perTop));
    if (!dp) continue;
    if (int c = follow(dp, dir, run.dirHave, kMemoDir)) return failed(c);
    const std::uint32_t a = std::max(first, di * g.perDir + 1);
    const std::uint32_t b = std::min(last, (di + 1) * g.perDir);
    std::memcpy(run.refs.data() + std::size_t(a - first) * kMemoDirEntry,
                dir.data() + kMemoTableBase + std::size_t((a - 1) % g.perDir) * kMemoDirEntry,
                std::size_t(b - a + 1) * kMemoDirEntry);
  }
  for (std::size_t i = 0; i < run.refs.size(); i += kMemoDirEntry)
    if (std::uint32_t pg = rd32(run.refs.data() + i); pg && pg < run.pageCount)
      run.pages.push_back(pg);
  std::sort(run.pages.begin(), run.pages.end());
  run.pages.erase(std::unique(run.pages.begin(), run.pages.end()), run.pages.end());
  run.buf.resize(run.pages.size() * g.pageSize);
  run.ok.assign(run.pages.size(), 0);
  // Memos added one after another lie in neighbouring pages: one read for each run of them.
  for (std::size_t i = 0; i < run.pages.size();) {
    std::size_t j = i + 1;
    while (j < run.pages.size() && run.pages[j] == run.pages[j - 1] + 1) ++j;
    std::uint8_t* to = run.buf.data() + i * g.pageSize;
    const ssize_t n =
        m.env->pread(d.fd, to, (j - i) * g.pageSize, off_t(run.pages[i]) * g.pageSize);
    if (n < 0) {
      run.code = E_IO;
      return;
    }
    pagesOk(to, m.pager.patch(DiskId::memo(), run.pages[i], j - i, to, n), g.pageSize,
            run.ok.data() + i);
    i = j;
  }
}

bool runText(const File::Impl& m, const Run& run, std::uint32_t r, std::string& out) {
  const Geo g(m);
  if (run.bad) return false;
  const std::uint8_t* d = run.refs.data() + std::size_t(r - run.first) * kMemoDirEntry;
  const std::uint32_t pg = rd32(d);
  if (!pg) {
    out.assign(g.memoSize, ' ');
    return true;
  }
  auto it = std::lower_bound(run.pages.begin(), run.pages.end(), pg);
  if (it == run.pages.end() || *it != pg) return false;  // beyond the file's pages
  const std::size_t i = std::size_t(it - run.pages.begin());
  if (!run.ok[i]) return false;
  std::uint32_t len = 0;
  const std::uint8_t* c = chunk(run.buf.data() + i * g.pageSize, g.pageSize, rd16(d + 4), len);
  return c && decode(c, len, g.memoSize, out);
}

}  // namespace melvora::store::memo

namespace melvora::store {

void File::Impl::loadMemo(std::uint32_t r, std::string& out) {
  if (decl.memoSize <= 0) {
    out.clear();
    return;
  }
  memo::load(*this, r, out);
}

void File::Impl::fetchMemoLocked() {
  if (buffer.memoState() != RecordBuffer::Memo::Unread) return;
  if (!live(buffer.unreadOf())) return buffer.blankMemo();  // gone since: as after CLEAR
  buffer.fetchMemo([&](std::uint32_t r, std::string& memo) { loadMemo(r, memo); });
}

bool File::Impl::fetchMemo() {
  if (buffer.memoState() != RecordBuffer::Memo::Unread) return true;
  if (!isOpen()) return false;
  try {
    beginRead();
    fetchMemoLocked();
    endOp();
    return true;
  } catch (const Fail&) {
  } catch (const std::bad_alloc&) {
  }
  endOp();
  return false;
}

void File::Impl::writeMemo(std::uint32_t r, std::string_view text) {
  if (decl.memoSize > 0) memo::store(*this, r, text);
}

void File::Impl::checkMemoFile(std::uint32_t slots) {
  memo::openCheck(*this, slots, layoutHash(decl), store.impl().dir);
}

std::vector<std::uint8_t> File::Impl::newMemoHeader() {
  return memo::emptyHeader(*this, layoutHash(decl));
}

}  // namespace melvora::store
