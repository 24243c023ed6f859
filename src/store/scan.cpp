// Reading a whole file fast: record-number order, in batches read with one pread per run of
// pages under one shared update byte each, instead of one lock, one journal check and one read
// per page. scanViews lets several threads share each batch.
#include <algorithm>
#include <atomic>
#include <barrier>
#include <exception>
#include <system_error>
#include <thread>

#include "store/impl.h"
#include "store/maintenance.h"
#include "store/memo.h"

namespace melvora::store {

using namespace ondisk;

namespace {

// The pages that hold records [first, last] of one slice, and whether each checked out.
struct Slice {
  std::uint32_t first = 0, last = 0;  // empty when first > last
  std::uint32_t dataPg0 = 0;
  std::vector<std::uint8_t> data;
  std::vector<std::uint8_t> dataOk;
  memo::Run memo;
  std::string memoText;     // the memo of the record being visited
  std::uint64_t epoch = 0;  // how many times the update byte was taken before this slice
  int code = 0;
  bool salvage = false;        // bad pages are skipped (salvage), not the end of the read
  // Only these records of [first, last] are visited, when given (sorted, ascending).
  const std::uint32_t* pick = nullptr;
  const std::uint32_t* pickEnd = nullptr;
  std::uint32_t badData = 0;   // salvage: the last bad data page reported
};

// Records read and visited at a time under the lock: their pages fit a core's cache.
constexpr std::uint32_t kCacheRecords = 128;
// Records a scan reads under one lock: enough to make the lock's cost vanish, few enough that
// a writer waits only a moment (scan: for each batch; scanViews: for each worker's share).
constexpr std::uint32_t kBatch = 512, kChunkPerWorker = 8192;

// Reads the pages of slice s. Runs on any thread: it touches only the descriptors and the
// geometry, never the file's caches. A bad data page fails the slice at once; a bad memo page
// only once a live record needs it (visit), as a single read would.
void readSlice(File::Impl& m, Slice& s) {
  s.code = 0;
  if (s.first > s.last) return;
  const DiskFile& dd = m.pager.disk(DiskId::data());
  const std::uint32_t pa = m.dataPage(s.first), pb = m.dataPage(s.last);
  s.dataPg0 = pa;
  s.data.resize(std::size_t(pb - pa + 1) * dd.pageSize);
  ssize_t n = m.env->pread(dd.fd, s.data.data(), s.data.size(), off_t(pa) * dd.pageSize);
  if (n < 0) {
    s.code = E_IO;
    return;
  }
  // The pages only the journal holds yet are its images; a cut file's pages past its end are
  // bad ones.
  const std::size_t whole = m.pager.patch(DiskId::data(), pa, pb - pa + 1, s.data.data(), n);
  if (whole != pb - pa + 1 && !s.salvage) {
    s.code = E_BAD_DATA_FILE;
    return;
  }
  s.dataOk.assign(pb - pa + 1, 0);
  pagesOk(s.data.data(), whole, dd.pageSize, s.dataOk.data());
  if (!s.salvage)
    for (std::uint8_t ok : s.dataOk)
      if (!ok) {
        s.code = E_BAD_DATA_FILE;
        return;
      }
  if (m.decl.memoSize <= 0) return;
  memo::readRun(m, s.first, s.last, s.epoch, s.memo);
  // Salvage: a memo that cannot be read is a blank one, each named as it is met.
  if (!s.salvage) s.code = s.memo.code;
}

// Calls each for the live records of slice s; false when each asked to stop. Salvage:
// bad(0, page) for each bad data page met, bad(1, record) for each memo that cannot be read.
bool visitSlice(File::Impl& m, Slice& s, const std::function<bool(const RecordView&)>& each,
                const std::function<void(int, std::uint32_t)>* bad = nullptr) {
  if (s.code) return false;
  const std::uint32_t* pick = s.pick;
  for (std::uint32_t r = pick ? (pick < s.pickEnd ? *pick : 0) : s.first;
       r <= s.last && r >= s.first;
       r = pick ? (++pick < s.pickEnd ? *pick : 0) : r + 1) {
    const std::uint32_t di = m.dataPage(r) - s.dataPg0;
    if (!s.dataOk[di]) {  // salvage only: a bad page failed the slice otherwise
      if (s.badData != m.dataPage(r)) (*bad)(0, s.badData = m.dataPage(r));
      continue;
    }
    const std::uint8_t* slot =
        s.data.data() + std::size_t(di) * m.pager.disk(DiskId::data()).pageSize + m.slotOffset(r);
    if (slot[0] != kSlotLive) continue;
    RecordView v;
    v.number = r;
    v.record = std::string_view(reinterpret_cast<const char*>(slot + 1), m.recLen);
    if (m.decl.memoSize > 0) {
      bool read = false;
      try {
        read = (!s.salvage || s.memo.code == 0) && memo::runText(m, s.memo, r, s.memoText);
      } catch (const Fail&) {
        if (!s.salvage) throw;
      }
      if (!read) {
        if (!s.salvage) {
          s.code = E_BAD_MEMO_FILE;
          return false;
        }
        (*bad)(1, r);
        s.memoText.assign(std::size_t(m.decl.memoSize), ' ');
      }
      v.memo = s.memoText;
    }
    if (!each(v)) return false;
  }
  return true;
}

// scan, and salvage when `bad` is given.
int readInOrder(File& f, const std::function<void(int, std::uint32_t)>* bad,
                const std::function<bool(std::int64_t)>& each) {
  File::Impl& m = f.impl();
  Slice s;
  s.salvage = bad != nullptr;
  std::uint32_t r = 1;
  try {
    m.ensureOpen();
    for (;;) {
      m.beginRead();
      ++s.epoch;
      std::uint32_t slots;
      try {
        slots = m.checkedSlots();
        s.first = r;
        s.last = std::uint32_t(std::min<std::uint64_t>(slots, std::uint64_t(r) + kBatch - 1));
        readSlice(m, s);
      } catch (const Fail&) {
        m.unlockUpdate();
        throw;
      }
      m.unlockUpdate();
      r = s.last + 1;
      // The caller works on each record with the lock let go, so writers are not kept waiting.
      const bool more = visitSlice(
          m, s,
          [&](const RecordView& v) {
            m.buffer.record().assign(v.record);
            if (m.decl.memoSize > 0) m.buffer.setMemo(v.memo);
            return each(v.number);
          },
          bad);
      if (s.code) fail(s.code);
      if (!more || r > slots) return 0;
    }
  } catch (const Fail& e) {
    return e.code;
  }
}

}  // namespace

int scan(File& f, const std::function<bool(std::int64_t)>& each) {
  return readInOrder(f, nullptr, each);
}

int salvage(File& f, const std::function<void(int disk, std::uint32_t number)>& bad,
            const std::function<bool(std::int64_t)>& each) {
  return readInOrder(f, &bad, each);
}

int shareForScan(File& f) {
  File::Impl& m = f.impl();
  m.nextOpen.skipBadKeys = true;
  f.SHARE();
  m.nextOpen.skipBadKeys = false;
  return m.store.ERRORCODE();
}

int shareAroundJournal(File& f) {
  File::Impl& m = f.impl();
  m.nextOpen.skipBadKeys = m.nextOpen.readAround = true;
  f.SHARE();
  m.nextOpen.skipBadKeys = m.nextOpen.readAround = false;
  return m.store.ERRORCODE();
}

namespace {
int viewsOf(File& f, unsigned workers, const std::vector<std::uint32_t>* only,
            const std::function<bool(unsigned, const RecordView&)>& each);
}

int scanViews(File& f, unsigned workers,
              const std::function<bool(unsigned, const RecordView&)>& each) {
  return viewsOf(f, workers, nullptr, each);
}

int scanViews(File& f, unsigned workers, const std::vector<std::uint32_t>& only,
              const std::function<bool(unsigned, const RecordView&)>& each) {
  if (workers > 1) return viewsOf(f, workers, &only, each);
  // One thread reads through the station's cache: a search asked again, or of the same few
  // records, reads no page again while nobody changes them.
  File::Impl& m = f.impl();
  std::string rec, memoText;
  try {
    m.ensureOpen();
    for (std::size_t i = 0; i < only.size();) {
      m.beginRead();
      try {
        const std::uint32_t slots = m.slotCount();
        for (const std::size_t end = std::min(only.size(), i + kBatch); i < end; ++i) {
          const std::uint32_t r = only[i];
          if (r == 0 || r > slots || !m.live(r)) continue;
          m.readRecord(r, rec);
          RecordView v;
          v.number = r;
          v.record = rec;
          if (m.decl.memoSize > 0) {
            m.loadMemo(r, memoText);
            v.memo = memoText;
          }
          if (!each(0, v)) i = only.size() - 1;
        }
      } catch (...) {
        m.unlockUpdate();
        throw;
      }
      m.unlockUpdate();
    }
  } catch (const Fail& e) {
    return e.code;
  }
  return 0;
}

namespace {

// scanViews of every record, or of `only`'s: then each worker takes the listed records of a
// span of at most kCacheRecords at a time, and reads only the pages from the first to the last.
int viewsOf(File& f, unsigned workers, const std::vector<std::uint32_t>* only,
            const std::function<bool(unsigned, const RecordView&)>& each) {
  File::Impl& m = f.impl();
  workers = std::clamp(workers, 1u, 64u);
  std::vector<Slice> slices(workers);
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> next{0};  // the first record of the chunk no worker has taken yet
  std::uint64_t chunkEnd = 0;
  std::uint32_t slotsNow = 0;  // the file's slots under the lock held for this chunk
  bool done = false;
  // What a caller's function throws is carried to the calling thread once the chunk is done,
  // so that every thread is always at the same barrier.
  std::vector<std::exception_ptr> thrown(workers);
  // A few pages at a time, taken in turn by whichever worker is free, are read and visited
  // while they are still in that core's cache.
  // With `only`: the spans of listed records, as indexes into it (span i: [span[i], span[i+1])),
  // and next/chunkEnd count spans, not records.
  std::vector<std::size_t> spans;
  if (only) {
    for (std::size_t i = 0; i < only->size(); ++i)
      if (spans.empty() || (*only)[i] - (*only)[spans.back()] >= kCacheRecords) spans.push_back(i);
    spans.push_back(only->size());
  }
  auto work = [&](unsigned w) {
    Slice& s = slices[w];
    try {
      for (;;) {
        if (only) {
          const std::uint64_t i = next.fetch_add(1);
          if (i >= chunkEnd || stop.load(std::memory_order_relaxed)) break;
          s.pick = only->data() + spans[i];
          s.pickEnd = only->data() + spans[i + 1];
          s.first = *s.pick;
          s.last = std::min(s.pickEnd[-1], slotsNow);
          if (s.first > s.last) continue;  // past the file's end now
        } else {
          const std::uint64_t a = next.fetch_add(kCacheRecords);
          if (a > chunkEnd || stop.load(std::memory_order_relaxed)) break;
          s.first = std::uint32_t(a);
          s.last = std::uint32_t(std::min<std::uint64_t>(chunkEnd, a + kCacheRecords - 1));
        }
        readSlice(m, s);
        if (!visitSlice(m, s, [&](const RecordView& v) { return each(w, v); })) {
          stop.store(true, std::memory_order_relaxed);
          break;
        }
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
          if (done) return;
          work(w);
          sync.arrive_and_wait();
        }
      });
  } catch (const std::system_error&) {
    // fewer threads than asked for (a process limit): those started share the work
  }
  for (unsigned w = started; w < workers; ++w) sync.arrive_and_drop();
  auto runChunk = [&] {
    if (workers > 1) sync.arrive_and_wait();
    work(0);
    if (workers > 1) sync.arrive_and_wait();
    for (auto& t : thrown)
      if (t) std::rethrow_exception(t);
  };
  auto release = [&] {  // the workers must leave before the pool is joined
    done = true;
    if (workers > 1) sync.arrive_and_wait();
  };
  int code = 0;
  try {
    m.ensureOpen();
    for (std::uint32_t r = 1, slots = 0;;) {
      if (only && r >= spans.size()) break;  // (r counts spans then, from 1)
      m.beginRead();
      for (auto& s : slices) ++s.epoch;
      try {
        slots = slotsNow = m.checkedSlots();
        if (only) {
          next = r - 1;
          chunkEnd = std::min<std::uint64_t>(spans.size() - 1,
                                             r - 1 + (kChunkPerWorker / kCacheRecords) * started);
          r = std::uint32_t(chunkEnd + 1);
          slots = std::uint32_t(spans.size() - 1);
        } else {
          next = r;
          chunkEnd = std::min<std::uint64_t>(
              slots, std::uint64_t(r) + std::uint64_t(kChunkPerWorker) * started - 1);
          r = std::uint32_t(chunkEnd + 1);
        }
        runChunk();
      } catch (...) {
        m.unlockUpdate();
        throw;
      }
      m.unlockUpdate();
      for (auto& s : slices)
        if (s.code) fail(s.code);
      if (stop.load() || r > slots) break;
    }
  } catch (const Fail& e) {
    code = e.code;
  } catch (...) {
    release();
    throw;
  }
  release();
  return code;
}

}  // namespace

std::string_view viewText(const File& f, const RecordView& v, int field) {
  const File::Impl& m = f.impl();
  if (field < 0 || field >= int(m.decl.fields.size())) return {};
  const FieldDecl& fd = m.decl.fields[field];
  if (isNumber(fd.kind)) return {};
  return v.record.substr(std::size_t(m.off[field]), std::size_t(fieldBytes(fd)));
}

std::int64_t viewNumber(const File& f, const RecordView& v, int field) {
  const File::Impl& m = f.impl();
  if (field < 0 || field >= int(m.decl.fields.size())) return 0;
  const FieldDecl& fd = m.decl.fields[field];
  if (!isNumber(fd.kind)) return 0;
  return decodeNumber(fd, v.record.data() + m.off[field]);
}

}  // namespace melvora::store
