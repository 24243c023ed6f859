// Reading a whole file fast: record-number order, in chunks read with one pread per run of
// pages under one shared update byte each, instead of one lock, one journal check and one read
// per page. Several threads may share a chunk: each reads, checks and visits a slice of it.
#include <algorithm>
#include <atomic>
#include <barrier>
#include <exception>
#include <system_error>
#include <thread>

#include "store/impl.h"
#include "store/maintenance.h"

namespace melvora::store {

using namespace fmt;

namespace {

// The pages that hold records [first, last] of one slice, and whether each checked out.
struct Slice {
  std::uint32_t first = 0, last = 0;  // empty when first > last
  std::uint32_t dataPg0 = 0, memoPg0 = 0;
  std::vector<std::uint8_t> data, memo;
  std::vector<std::uint8_t> dataOk;
  std::vector<std::uint8_t> memoOk;  // per memo page: read whole with a good checksum
  int code = 0;
};

// Records read and visited at a time under the lock: their memo pages fit a core's cache.
constexpr std::uint32_t kCacheRecords = 128;

// ok[i]: page i of the count pages of P bytes at base has the checksum it carries.
void checkPages(const std::uint8_t* base, std::size_t count, std::uint32_t P, std::uint8_t* ok) {
  std::size_t i = 0;
  for (; i + 4 <= count; i += 4) {
    const void* at[4];
    for (int j = 0; j < 4; ++j) at[j] = base + (i + j) * P + 4;
    std::uint64_t h[4];
    hash64x4(at, P - 4, 0, h);
    for (int j = 0; j < 4; ++j) ok[i + j] = rd32(base + (i + j) * P) == std::uint32_t(h[j]);
  }
  for (; i < count; ++i) ok[i] = rd32(base + i * P) == sum32(base + i * P + 4, P - 4);
}

// Reads the pages of slice s. Runs on any thread: it touches only the descriptors and the
// geometry, never the file's caches. A bad data page fails the slice at once; a bad memo page
// only once a live record needs it (visit), as a single read would.
void readSlice(File::Impl& m, Slice& s) {
  s.code = 0;
  if (s.first > s.last) return;
  const Disk& dd = m.disks[0];
  const std::uint32_t pa = 1 + (s.first - 1) / m.dataPer, pb = 1 + (s.last - 1) / m.dataPer;
  s.dataPg0 = pa;
  s.data.resize(std::size_t(pb - pa + 1) * dd.P);
  ssize_t n = m.env->pread(dd.fd, s.data.data(), s.data.size(), off_t(pa) * dd.P);
  if (n < 0) {
    s.code = E_IO;
    return;
  }
  if (std::size_t(n) != s.data.size()) {
    s.code = E_BAD_DATA_FILE;
    return;
  }
  s.dataOk.resize(pb - pa + 1);
  checkPages(s.data.data(), s.dataOk.size(), dd.P, s.dataOk.data());
  for (std::uint8_t ok : s.dataOk)
    if (!ok) {
      s.code = E_BAD_DATA_FILE;
      return;
    }
  if (m.decl.memoSize <= 0) return;
  const Disk& md = m.disks[1];
  const std::uint32_t ma = 1 + (s.first - 1) / m.memoPer, mb = 1 + (s.last - 1) / m.memoPer;
  s.memoPg0 = ma;
  s.memoOk.assign(mb - ma + 1, 0);
  if (!md.present || md.fd < 0) return;
  s.memo.resize(std::size_t(mb - ma + 1) * md.P);
  n = m.env->pread(md.fd, s.memo.data(), s.memo.size(), off_t(ma) * md.P);
  if (n < 0) {
    s.code = E_IO;
    return;
  }
  checkPages(s.memo.data(), std::min(s.memoOk.size(), std::size_t(n) / md.P), md.P,
             s.memoOk.data());
}

// Calls each for the live records of slice s; false when each asked to stop.
bool visitSlice(File::Impl& m, Slice& s, const std::function<bool(const RecordView&)>& each) {
  if (s.code) return false;
  for (std::uint32_t r = s.first; r <= s.last && r >= s.first; ++r) {
    const std::uint32_t pg = 1 + (r - 1) / m.dataPer;
    const std::uint8_t* slot = s.data.data() + std::size_t(pg - s.dataPg0) * m.disks[0].P +
                               lay::kPageHeader + ((r - 1) % m.dataPer) * m.slotSize;
    if (slot[0] != 1) continue;
    RecordView v;
    v.number = r;
    v.record = std::string_view(reinterpret_cast<const char*>(slot + 1), m.recLen);
    if (m.decl.memoSize > 0) {
      const std::uint32_t mi = (r - 1) / m.memoPer + 1 - s.memoPg0;
      if (!s.memoOk[mi]) {
        s.code = E_BAD_MEMO_FILE;
        return false;
      }
      v.memo = std::string_view(reinterpret_cast<const char*>(s.memo.data()) +
                                    std::size_t(mi) * m.disks[1].P + lay::kPageHeader +
                                    ((r - 1) % m.memoPer) * m.decl.memoSize,
                                std::size_t(m.decl.memoSize));
    }
    if (!each(v)) return false;
  }
  return true;
}

// underLock: records are visited as soon as their pages are read, with the update byte still
// held, instead of once the whole chunk is read and the byte let go.
int scanSlices(File& f, unsigned workers, std::uint32_t perSlice, bool underLock,
               const std::function<bool(unsigned, const RecordView&)>& each) {
  File::Impl& m = f.impl();
  workers = std::clamp(workers, 1u, 64u);
  std::vector<Slice> slices(workers);
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> next{0};  // underLock: the first record no worker has taken yet
  std::uint64_t chunkEnd = 0;
  std::uint32_t r = 1, slots = 0;

  // One chunk: the lock, every slice read, the lock let go; then every slice visited, with the
  // lock let go so that writers are not kept waiting while the caller works.
  enum class Phase { Read, Visit, Done };
  Phase phase = Phase::Read;
  // What a caller's function throws is carried to the calling thread once the phase is over,
  // so that every thread is always at the same barrier.
  std::vector<std::exception_ptr> thrown(workers);
  auto work = [&](unsigned w) {
    Slice& s = slices[w];
    try {
      if (phase == Phase::Read && !underLock) {
        readSlice(m, s);
      } else if (phase == Phase::Read) {
        // A few pages at a time, taken in turn by whichever worker is free, are read and
        // visited while they are still in that core's cache.
        for (;;) {
          const std::uint64_t a = next.fetch_add(kCacheRecords);
          if (a > chunkEnd || stop.load(std::memory_order_relaxed)) break;
          s.first = std::uint32_t(a);
          s.last = std::uint32_t(std::min<std::uint64_t>(chunkEnd, a + kCacheRecords - 1));
          readSlice(m, s);
          if (!visitSlice(m, s, [&](const RecordView& v) { return each(w, v); })) {
            stop.store(true, std::memory_order_relaxed);
            break;
          }
        }
      } else if (!stop.load(std::memory_order_relaxed)) {
        if (!visitSlice(m, s, [&](const RecordView& v) { return each(w, v); }))
          stop.store(true, std::memory_order_relaxed);
      }
    } catch (...) {
      thrown[w] = std::current_exception();
      stop.store(true);
    }
  };
  std::barrier sync(static_cast<std::ptrdiff_t>(workers));
  std::vector<std::jthread> pool;
  unsigned started = 1;
  try {
    for (unsigned w = 1; w < workers; ++w, ++started)
      pool.emplace_back([&, w] {
        for (;;) {
          sync.arrive_and_wait();
          if (phase == Phase::Done) return;
          work(w);
          sync.arrive_and_wait();
        }
      });
  } catch (const std::system_error&) {
    // fewer threads than asked for (a process limit): those started share the work
  }
  for (unsigned w = started; w < workers; ++w) sync.arrive_and_drop();
  auto runPhase = [&](Phase p) {
    phase = p;
    if (workers > 1) sync.arrive_and_wait();
    work(0);
    if (workers > 1) sync.arrive_and_wait();
    for (auto& t : thrown)
      if (t) std::rethrow_exception(t);
  };
  int code = 0;
  try {
    m.ensureOpen();
    for (;;) {
      m.beginRead();
      try {
        slots = m.slotCount();
      } catch (const Fail&) {
        m.unlockUpdate();
        throw;
      }
      if (underLock) {
        next = r;
        chunkEnd = std::min<std::uint64_t>(
            slots, std::uint64_t(r) + std::uint64_t(perSlice) * started - 1);
        r = std::uint32_t(chunkEnd + 1);
      } else {
        for (unsigned w = 0; w < workers; ++w) {
          Slice& s = slices[w];
          if (w >= started) {  // no thread to read it
            s.first = 1, s.last = 0;
            continue;
          }
          s.first = r;
          s.last = std::uint32_t(std::min<std::uint64_t>(slots, std::uint64_t(r) + perSlice - 1));
          r = s.last + 1;
        }
      }
      try {
        runPhase(Phase::Read);
      } catch (...) {
        m.unlockUpdate();
        throw;
      }
      m.unlockUpdate();
      for (auto& s : slices)
        if (s.code) fail(s.code);
      if (!underLock) {
        runPhase(Phase::Visit);
        for (auto& s : slices)
          if (s.code) fail(s.code);
      }
      if (stop.load() || r > slots) break;
    }
  } catch (const Fail& e) {
    code = e.code;
  } catch (...) {
    phase = Phase::Done;  // the workers must leave before the pool is joined
    if (workers > 1) sync.arrive_and_wait();
    throw;
  }
  phase = Phase::Done;
  if (workers > 1) sync.arrive_and_wait();
  return code;
}

}  // namespace

int scan(File& f, const std::function<bool(std::int64_t)>& each) {
  File::Impl& m = f.impl();
  // Enough records under one lock to make the lock's cost vanish, few enough that a writer
  // waits only a moment.
  return scanSlices(f, 1, 512, false, [&](unsigned, const RecordView& v) {
    m.rec.assign(v.record);
    if (m.decl.memoSize > 0) m.memo.assign(v.memo);
    return each(v.number);
  });
}

int scanViews(File& f, unsigned workers,
              const std::function<bool(unsigned, const RecordView&)>& each) {
  return scanSlices(f, workers, 8192, true, each);
}

std::string_view viewText(const File& f, const RecordView& v, int field) {
  const File::Impl& m = f.impl();
  if (field < 0 || field >= int(m.decl.fields.size())) return {};
  const FieldDecl& fd = m.decl.fields[field];
  if (fd.kind == Kind::Decimal || fd.kind == Kind::Long) return {};
  return v.record.substr(std::size_t(m.off[field]), std::size_t(fieldBytes(fd)));
}

std::int64_t viewNumber(const File& f, const RecordView& v, int field) {
  const File::Impl& m = f.impl();
  if (field < 0 || field >= int(m.decl.fields.size())) return 0;
  const FieldDecl& fd = m.decl.fields[field];
  if (fd.kind != Kind::Decimal && fd.kind != Kind::Long) return 0;
  const auto* p = reinterpret_cast<const std::uint8_t*>(v.record.data() + m.off[field]);
  if (fieldBytes(fd) == 2) return std::int16_t(rd16(p));
  return std::int32_t(rd32(p));
}

}  // namespace melvora::store
