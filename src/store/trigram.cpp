// The substring index (NAME.TRI): for every trigram of a file's texts, the records that hold it,
// so that a search for a text reads only the records that hold all of its trigrams. The index is
// built whole (like a key file: NAME.TRI.NEW, synced, renamed) after some update c; the data
// header's ring of changes (format.h) names every record updated since, and those are candidates
// whatever the index says. So an index is never wrong, only stale: when the ring no longer
// reaches back to c, or the file's history is not the one it was built on (a restored copy), it
// is built again.
#include <fcntl.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "store/impl.h"
#include "store/maintenance.h"

namespace melvora::store {

using namespace ondisk;

namespace {

constexpr std::uint32_t kMagicTri = 0x54564C4D;  // "MLVT"
constexpr std::uint32_t kTriVersion = 1;
constexpr std::uint32_t kTriPage = 4096;
constexpr std::uint32_t kPayload = kTriPage - 4;  // each page: its checksum, then the stream
constexpr std::uint32_t kDirEntry = 16;           // trigram, count, stream offset of its list
constexpr std::uint32_t kBlock = 256;             // directory entries per entry of the top list
constexpr std::size_t kEnough = 16;  // candidates so few that checking them beats another list

// Page 0 of NAME.TRI: 0 checksum, 4 magic, 8 version, 12 page bytes, 16 the index's hash (the
// texts it covers and the file's layout), 24 updates of the data file when built, 32 their
// chain, 36 slots, 40 live records then, 44 lists, 48 stream bytes, 56 offset of the top list,
// 64 offset of the first posting list. The stream (the pages after it, less their checksums):
// the directory (one kDirEntry per trigram, in trigram order), the top list (the trigram of
// every kBlock-th directory entry), then each trigram's record numbers as varint differences.
struct TriHeader {
  std::uint64_t hash = 0, updates = 0;
  std::uint32_t chain = 0, slots = 0, live = 0, lists = 0;
  std::uint64_t streamBytes = 0, topOff = 0, postOff = 0;
  static bool decode(const std::uint8_t* p, TriHeader& h) {
    if (!pageOk(p, kTriPage) || rd32(p + 4) != kMagicTri || rd32(p + 8) != kTriVersion ||
        rd32(p + 12) != kTriPage)
      return false;
    h.hash = rd64(p + 16), h.updates = rd64(p + 24), h.chain = rd32(p + 32);
    h.slots = rd32(p + 36), h.live = rd32(p + 40), h.lists = rd32(p + 44);
    h.streamBytes = rd64(p + 48), h.topOff = rd64(p + 56), h.postOff = rd64(p + 64);
    return h.topOff == std::uint64_t(h.lists) * kDirEntry &&
           h.postOff == h.topOff + 4 * ((std::uint64_t(h.lists) + kBlock - 1) / kBlock) &&
           h.postOff <= h.streamBytes;
  }
  void encode(std::uint8_t* p) const {
    std::memset(p, 0, kTriPage);
    wr32(p + 4, kMagicTri), wr32(p + 8, kTriVersion), wr32(p + 12, kTriPage);
    wr64(p + 16, hash), wr64(p + 24, updates), wr32(p + 32, chain);
    wr32(p + 36, slots), wr32(p + 40, live), wr32(p + 44, lists);
    wr64(p + 48, streamBytes), wr64(p + 56, topOff), wr64(p + 64, postOff);
    sealPage(p, kTriPage);
  }
};

inline std::uint8_t fold(std::uint8_t c) {
  return (c >= 'a' && c <= 'z') ? std::uint8_t(c - 'a' + 'A') : c;
}

// The trigrams of one line of text without its trailing blanks (a match never reaches into
// them), folded a-z to A-Z as the search folds; of a text searched for, all of them.
template <class F>
void trigramsOf(std::string_view line, F&& each, bool trim = true) {
  std::size_t n = line.size();
  while (trim && n > 0 && line[n - 1] == ' ') --n;
  if (n < 3) return;
  const auto* p = reinterpret_cast<const std::uint8_t*>(line.data());
  std::uint32_t t = (std::uint32_t(fold(p[0])) << 8) | fold(p[1]);
  for (std::size_t i = 2; i < n; ++i) {
    t = ((t << 8) | fold(p[i])) & 0xFFFFFF;
    each(t);
  }
}

std::uint64_t indexedTextsHash(const File::Impl& m, const TextIndex& texts) {
  std::string s;
  auto put = [&](std::uint64_t v) { s.append(reinterpret_cast<const char*>(&v), sizeof v); };
  put(layoutHash(m.decl));
  put(std::uint64_t(texts.memoLine));
  for (int f : texts.fields) put(std::uint64_t(f));
  return hash64(s.data(), s.size(), 0x545249);
}

// The texts the index covers, valid fields only.
std::vector<int> indexedFields(const File::Impl& m, const TextIndex& texts) {
  std::vector<int> r;
  for (int f : texts.fields)
    if (f >= 0 && f < int(m.decl.fields.size()) && !isNumber(m.decl.fields[f].kind)) r.push_back(f);
  return r;
}

// The data file's record of changes, as read under the update byte.
struct Changes {
  std::uint64_t updates = 0;
  std::uint32_t chain = 0, slots = 0, live = 0;
  std::vector<std::uint8_t> page0;
};
Changes readChanges(File::Impl& m) {
  Changes c;
  m.ensureOpen();
  m.beginRead();
  try {
    const std::uint8_t* p = m.pager.page(DiskId::data(), 0);
    c.page0.assign(p, p + m.pager.disk(DiskId::data()).pageSize);
  } catch (const Fail&) {
    m.unlockUpdate();
    throw;
  }
  m.unlockUpdate();
  const DataHeader h = DataHeader::decode(c.page0.data());
  c.updates = rd64(c.page0.data() + kChangeCount);
  c.chain = rd32(c.page0.data() + kChangeChain);
  c.slots = h.slots, c.live = h.live;
  return c;
}

// The records the ring names for the updates after `since`; false when the ring no longer
// holds them all or the history is not the one the index was built on.
bool changedSince(const File::Impl& m, Changes& c, const TriHeader& h,
                  std::vector<std::uint32_t>& out) {
  const std::uint32_t pageSize = m.pager.disk(DiskId::data()).pageSize;
  if (h.updates > c.updates) return false;
  if (h.updates == c.updates) return h.chain == c.chain && h.slots == c.slots && h.live == c.live;
  // An index built before any update knows nothing to tie it to this file's history.
  if (h.updates == 0 || c.updates - h.updates >= changeRingSize(pageSize)) return false;
  if (rd32(changeEntry(c.page0.data(), pageSize, h.updates) + 4) != h.chain) return false;
  for (std::uint64_t u = h.updates + 1; u <= c.updates; ++u)
    out.push_back(rd32(changeEntry(c.page0.data(), pageSize, u)));
  return true;
}

std::string triPath(const File::Impl& m) {
  return m.store.impl().dir + "/" + textIndexName(m.decl);
}

// An open NAME.TRI and its header.
class Reader {
 public:
  explicit Reader(Env& env) : env_(env) {}
  ~Reader() {
    if (fd_ >= 0) env_.close(fd_);
  }
  bool open(const std::string& path) {
    fd_ = env_.open(path, O_RDONLY | O_NOFOLLOW, 0);
    if (fd_ < 0) return false;
    std::vector<std::uint8_t> p(kTriPage);
    if (env_.pread(fd_, p.data(), kTriPage, 0) != ssize_t(kTriPage)) return false;
    return TriHeader::decode(p.data(), h_);
  }
  const TriHeader& header() const { return h_; }
  // Bytes [off, off + len) of the stream, every page they lie on checked.
  bool range(std::uint64_t off, std::uint64_t len, std::vector<std::uint8_t>& out) {
    out.clear();
    if (len == 0) return true;
    if (off + len > h_.streamBytes) return false;
    const std::uint64_t a = off / kPayload, b = (off + len - 1) / kPayload;
    buf_.resize(std::size_t(b - a + 1) * kTriPage);
    if (env_.pread(fd_, buf_.data(), buf_.size(), off_t((1 + a) * kTriPage)) !=
        ssize_t(buf_.size()))
      return false;
    ok_.resize(std::size_t(b - a + 1));
    pagesOk(buf_.data(), ok_.size(), kTriPage, ok_.data());
    for (auto k : ok_)
      if (!k) return false;
    out.reserve(std::size_t(len));
    for (std::uint64_t pg = a; pg <= b; ++pg) {
      const std::uint64_t from = std::max(off, pg * kPayload),
                          to = std::min(off + len, (pg + 1) * kPayload);
      const std::uint8_t* p =
          buf_.data() + std::size_t(pg - a) * kTriPage + 4 + (from - pg * kPayload);
      out.insert(out.end(), p, p + (to - from));
    }
    return true;
  }
  struct List {
    std::uint32_t count = 0;
    std::uint64_t off = 0, len = 0;
  };
  // The posting list of trigram t; count 0 when no record holds it. False: a bad page.
  bool find(std::uint32_t t, List& l) {
    l = {};
    if (h_.lists == 0) return true;
    if (top_.empty() && !range(h_.topOff, h_.postOff - h_.topOff, top_)) return false;
    const std::size_t blocks = top_.size() / 4;
    std::size_t lo = 0, hi = blocks;  // the last block whose first trigram is <= t
    while (hi - lo > 1) {
      const std::size_t mid = (lo + hi) / 2;
      (rd32(top_.data() + 4 * mid) <= t ? lo : hi) = mid;
    }
    const std::uint64_t first = std::uint64_t(lo) * kBlock;
    const std::uint64_t n =
        std::min<std::uint64_t>(kBlock + 1, h_.lists - first);  // and the next one's start
    if (!range(first * kDirEntry, n * kDirEntry, dir_)) return false;
    const std::size_t inBlock = std::size_t(std::min<std::uint64_t>(kBlock, h_.lists - first));
    std::size_t a = 0, z = inBlock;
    while (a < z) {
      const std::size_t mid = (a + z) / 2;
      if (rd32(dir_.data() + kDirEntry * mid) < t)
        a = mid + 1;
      else
        z = mid;
    }
    if (a >= inBlock || rd32(dir_.data() + kDirEntry * a) != t) return true;
    const std::uint8_t* e = dir_.data() + kDirEntry * a;
    l.count = rd32(e + 4);
    l.off = rd64(e + 8);
    const std::uint64_t end = a + 1 < n ? rd64(e + kDirEntry + 8) : h_.streamBytes;
    if (l.off < h_.postOff || end < l.off || end > h_.streamBytes) return false;
    l.len = end - l.off;
    return true;
  }

 private:
  Env& env_;
  int fd_ = -1;
  TriHeader h_;
  std::vector<std::uint8_t> buf_, ok_, top_, dir_;
};

bool readVarint(const std::uint8_t*& p, const std::uint8_t* end, std::uint32_t& v) {
  v = 0;
  for (int shift = 0; shift < 35; shift += 7) {
    if (p == end) return false;
    const std::uint8_t b = *p++;
    v |= std::uint32_t(b & 0x7F) << shift;
    if (!(b & 0x80)) return true;
  }
  return false;
}
void putVarint(std::vector<std::uint8_t>& out, std::uint32_t v) {
  while (v >= 0x80) {
    out.push_back(std::uint8_t(v | 0x80));
    v >>= 7;
  }
  out.push_back(std::uint8_t(v));
}

// The lists as they are built, records in ascending order: slot[t] is 1 + the list of trigram
// t. The table is allocated lazily by the system, so only the trigrams' neighbourhoods cost
// memory.
class Builder {
 public:
  Builder() : slot_(static_cast<std::uint32_t*>(std::calloc(std::size_t(1) << 24, 4))) {
    if (!slot_) throw std::bad_alloc();
  }
  ~Builder() { std::free(slot_); }
  Builder(const Builder&) = delete;
  Builder& operator=(const Builder&) = delete;
  void add(std::uint32_t t, std::uint32_t r) {
    std::uint32_t& s = slot_[t];
    if (!s) {
      lists_.push_back(List{t, 0, 0, {}});
      s = std::uint32_t(lists_.size());
    }
    List& l = lists_[s - 1];
    if (l.count && l.last == r) return;  // once per record
    putVarint(l.bytes, r - l.last);
    l.last = r;
    ++l.count;
  }
  struct List {
    std::uint32_t tri, count, last;
    std::vector<std::uint8_t> bytes;
  };
  std::vector<List>& lists() { return lists_; }

 private:
  std::uint32_t* slot_;
  std::vector<List> lists_;
};

// Writes the stream into pages of fd from page 1 on, a few hundred pages at a time.
class PageWriter {
 public:
  PageWriter(Env& env, int fd) : env_(env), fd_(fd) {}
  void put(const std::uint8_t* p, std::size_t n) {
    while (n > 0) {
      if (buf_.empty() || fill_ == kPayload) nextPage();
      const std::size_t k = std::min<std::size_t>(n, kPayload - fill_);
      std::memcpy(buf_.data() + buf_.size() - kTriPage + 4 + fill_, p, k);
      fill_ += std::uint32_t(k), p += k, n -= k;
    }
  }
  void finish() {
    if (!buf_.empty()) flush(buf_.size() / kTriPage);
  }

 private:
  void nextPage() {
    if (buf_.size() >= 256 * kTriPage) flush(buf_.size() / kTriPage);
    buf_.resize(buf_.size() + kTriPage, 0);
    fill_ = 0;
  }
  void flush(std::size_t pages) {
    for (std::size_t i = 0; i < pages; ++i) sealPage(buf_.data() + i * kTriPage, kTriPage);
    if (env_.pwrite(fd_, buf_.data(), buf_.size(), off_t(next_) * kTriPage) != ssize_t(buf_.size()))
      fail(errnoCode(errno));
    next_ += pages;
    buf_.clear();
  }
  Env& env_;
  int fd_;
  std::vector<std::uint8_t> buf_;
  std::uint32_t fill_ = 0;
  std::uint64_t next_ = 1;
};

void build(File& f, const TextIndex& texts, int fd);

// Builds NAME.TRI anew; the caller holds the building lock.
void build(File& f, const TextIndex& texts) {
  File::Impl& m = f.impl();
  Env& env = *m.env;
  const std::string path = triPath(m), tmp = path + ".NEW";
  env.remove(tmp);  // what a builder cut short left: ours to replace, under the lock
  // opened first, so that a directory that takes no file costs no read of the records
  const int fd = env.open(tmp, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0666);
  if (fd < 0) fail(errnoCode(errno));
  try {
    build(f, texts, fd);
  } catch (...) {
    env.close(fd);
    env.remove(tmp);
    throw;
  }
  env.close(fd);
  if (env.rename(tmp, path) != 0) {
    const int e = errno;
    env.remove(tmp);
    fail(errnoCode(e));
  }
  if (m.store.impl().durable) env.syncDir(m.store.impl().dir);
}

// The index written into fd.
void build(File& f, const TextIndex& texts, int fd) {
  File::Impl& m = f.impl();
  Changes c = readChanges(m);  // every update after this one is named by the ring
  const std::vector<int> fields = indexedFields(m, texts);
  const std::size_t line =
      texts.memoLine > 0 && m.decl.memoSize > 0 ? std::size_t(texts.memoLine) : 0;
  Builder b;
  int code = scanViews(f, 1, [&](unsigned, const RecordView& v) {
    const std::uint32_t r = std::uint32_t(v.number);
    auto add = [&](std::uint32_t t) { b.add(t, r); };
    for (int fi : fields) trigramsOf(viewText(f, v, fi), add);
    if (line)
      for (std::size_t at = 0; at < v.memo.size(); at += line)
        trigramsOf(v.memo.substr(at, line), add);
    return true;
  });
  if (code) fail(code);
  auto& lists = b.lists();
  std::sort(lists.begin(), lists.end(), [](const auto& x, const auto& y) { return x.tri < y.tri; });

  TriHeader h;
  h.hash = indexedTextsHash(m, texts);
  h.updates = c.updates, h.chain = c.chain, h.slots = c.slots, h.live = c.live;
  h.lists = std::uint32_t(lists.size());
  h.topOff = std::uint64_t(h.lists) * kDirEntry;
  h.postOff = h.topOff + 4 * ((std::uint64_t(h.lists) + kBlock - 1) / kBlock);
  std::uint64_t total = h.postOff;
  for (auto& l : lists) total += l.bytes.size();
  h.streamBytes = total;

  Env& env = *m.env;
  {
    PageWriter w(env, fd);
    std::uint8_t e[kDirEntry];
    std::uint64_t off = h.postOff;
    for (auto& l : lists) {
      wr32(e, l.tri), wr32(e + 4, l.count), wr64(e + 8, off);
      w.put(e, kDirEntry);
      off += l.bytes.size();
    }
    for (std::size_t i = 0; i < lists.size(); i += kBlock) {
      wr32(e, lists[i].tri);
      w.put(e, 4);
    }
    for (auto& l : lists) {
      w.put(l.bytes.data(), l.bytes.size());
      std::vector<std::uint8_t>().swap(l.bytes);
    }
    w.finish();
    std::vector<std::uint8_t> p0(kTriPage);
    h.encode(p0.data());
    if (env.pwrite(fd, p0.data(), kTriPage, 0) != ssize_t(kTriPage)) fail(errnoCode(errno));
    if (m.store.impl().durable && env.sync(fd) != 0) fail(errnoCode(errno));
  }
}

// Takes the building lock without waiting; false when another station builds.
bool lockBuilding(File::Impl& m) {
  m.ensureOpen();
  return m.env->lock(m.pager.disk(DiskId::data()).fd, layout::kIndexLock, 1, F_WRLCK, false) == 0;
}
void unlockBuilding(File::Impl& m) {
  m.env->lock(m.pager.disk(DiskId::data()).fd, layout::kIndexLock, 1, F_UNLCK, false);
}

}  // namespace

std::string textIndexName(const FileDecl& d) {
  return d.diskName.substr(0, d.diskName.rfind('.')) + ".TRI";
}

int buildTextIndex(File& f, const TextIndex& texts) {
  File::Impl& m = f.impl();
  try {
    if (!lockBuilding(m)) return E_ACCESS_DENIED;
    try {
      build(f, texts);
    } catch (...) {
      unlockBuilding(m);
      throw;
    }
    unlockBuilding(m);
    return 0;
  } catch (const Fail& e) {
    return e.code;
  } catch (const std::bad_alloc&) {
    return E_IO;
  }
}

bool textCandidates(File& f, const TextIndex& texts, std::string_view folded,
                    std::vector<std::uint32_t>& out, std::size_t most) {
  out.clear();
  if (folded.size() < 3) return false;
  File::Impl& m = f.impl();
  const std::uint64_t want = indexedTextsHash(m, texts);
  try {
    bool built = false, lookedAgain = false;
    for (;;) {
      Changes c = readChanges(m);
      Reader rd(*m.env);
      std::vector<std::uint32_t> changed;
      const bool opened = rd.open(triPath(m)) && rd.header().hash == want;
      if (!opened || !changedSince(m, c, rd.header(), changed)) {
        // built by another station since the count was read: read it again
        if (opened && rd.header().updates > c.updates && !lookedAgain) {
          lookedAgain = true;
          continue;
        }
        // missing, damaged, of other texts, or stale: built again, once
        if (built || buildTextIndex(f, texts) != 0) return false;
        built = true;
        continue;
      }
      // The query's trigrams, rarest first; each list narrows the candidates until the next
      // costs more to read than checking the records it would rule out.
      std::vector<std::uint32_t> tris;
      trigramsOf(
          folded, [&](std::uint32_t t) { tris.push_back(t); }, false);
      std::sort(tris.begin(), tris.end());
      tris.erase(std::unique(tris.begin(), tris.end()), tris.end());
      std::vector<Reader::List> lists(tris.size());
      bool bad = false, none = false;
      for (std::size_t i = 0; i < tris.size() && !bad; ++i) {
        bad = !rd.find(tris[i], lists[i]);
        none = none || lists[i].count == 0;
      }
      if (bad) {
        if (built || buildTextIndex(f, texts) != 0) return false;
        built = true;
        continue;
      }
      std::vector<std::uint32_t> cand;
      if (!none && !tris.empty()) {
        std::sort(lists.begin(), lists.end(), [](auto& x, auto& y) { return x.count < y.count; });
        if (lists[0].count > most) return false;  // the caller reads every record, then
        std::vector<std::uint8_t> bytes;
        for (std::size_t i = 0; i < lists.size() && !bad; ++i) {
          // A list costs a few nanoseconds an entry, a candidate a record read: a longer
          // list than this rules out too little for its cost.
          if (i > 0 && (cand.size() <= kEnough || lists[i].count / 16 > cand.size())) break;
          if (!rd.range(lists[i].off, lists[i].len, bytes)) {
            bad = true;
            break;
          }
          const std::uint8_t *p = bytes.data(), *end = p + bytes.size();
          std::uint32_t r = 0, d = 0;
          if (i == 0) {
            cand.reserve(lists[i].count);
            while (p < end && readVarint(p, end, d)) cand.push_back(r += d);
            bad = p != end || cand.size() != lists[i].count;
          } else {
            std::size_t keep = 0, j = 0;
            while (p < end && j < cand.size()) {
              if (!readVarint(p, end, d)) {
                bad = true;
                break;
              }
              r += d;
              while (j < cand.size() && cand[j] < r) ++j;
              if (j < cand.size() && cand[j] == r) cand[keep++] = cand[j++];
            }
            cand.resize(keep);
          }
        }
        if (bad) {
          if (built || buildTextIndex(f, texts) != 0) return false;
          built = true;
          continue;
        }
      }
      std::sort(changed.begin(), changed.end());
      changed.erase(std::unique(changed.begin(), changed.end()), changed.end());
      out.reserve(cand.size() + changed.size());
      std::set_union(cand.begin(), cand.end(), changed.begin(), changed.end(),
                     std::back_inserter(out));
      return true;
    }
  } catch (const Fail&) {
  } catch (const std::bad_alloc&) {
  }
  out.clear();
  return false;
}

}  // namespace melvora::store
