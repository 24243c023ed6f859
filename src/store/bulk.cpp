// The bulk path: many ADDs into an empty file that this station holds alone. The journal
// header is marked first (synced), the records and memos are written in place as they come,
// without journal frames, and the keys are built once at the end from sorted runs. Only then
// is the mark cleared, and that is the commit point: a station that finds the mark empties the
// file again (invariant 13 in docs/store.md), so a kill leaves the file as before the load.
#include <cerrno>
#include <cstring>
#include <functional>

#include "store/impl.h"

namespace melvora::store {

using namespace fmt;

namespace {
// A key value is a few dozen bytes and the hash lives only in memory: eight bytes at a time
// is enough, where the pages' checksum costs more than the probe.
std::uint64_t valueHash(const std::string& v) {
  constexpr std::uint64_t k = 0x9e3779b97f4a7c15ull;
  std::uint64_t h = k ^ v.size();
  std::size_t i = 0;
  for (; i + 8 <= v.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, v.data() + i, 8);
    h = (h ^ w) * 0xff51afd7ed558ccdull;
    h ^= h >> 32;
  }
  std::uint64_t tail = 0;
  std::memcpy(&tail, v.data() + i, v.size() - i);
  h = (h ^ tail) * 0xc4ceb9fe1a85ec53ull;
  h ^= h >> 29;
  h *= k;
  h ^= h >> 32;
  return h | 1;  // 0 marks a free cell
}
}  // namespace

bool File::BEGIN_BULK() {
  auto& m = *impl_;
  bool started = false;
  run(m, [&] {
    if (m.inBatch || !m.exclusive) return;
    m.beginWrite();
    if (m.slotCount() != 0) return;
    m.checkpoint();  // nothing of earlier updates is left to replay
    m.jh.dirty = kBulkLoading;
    m.writeJournalHeader();
    if (m.store.impl().durable && m.env->sync(m.jnlFd) != 0) fail(E_IO);
    m.inBatch = true;
    m.batchFailed = 0;
    m.batchEndsHold = 0;
    m.batchSince = m.env->steadyMs();
    m.bulk = true;
    m.bulkSeen.assign(m.decl.keys.size(), {});
    m.bulkCount.assign(m.decl.keys.size(), 0);
    m.bulkLast.assign(m.decl.keys.size(), {});
    started = true;
  });
  return started;
}

// Open addressing: a cell is a 32-bit tag of the value's hash (never 0) over the record
// number, 0 free; at most half full. The cell is found from the tag alone, so that the table
// can grow without the values; a tag shared by two values is told apart by the record.
namespace {
std::uint32_t tagOf(std::uint64_t h) { return std::uint32_t(h >> 32) | 1; }
std::size_t cellOf(std::uint32_t tag) {
  return std::size_t((std::uint64_t(tag) * 0x9e3779b97f4a7c15ull) >> 16);
}
}  // namespace

bool File::Impl::bulkTaken(int k, const std::string& v) {
  auto& last = bulkLast[std::size_t(k)];
  if (last.hash && last.value == v) return last.taken;
  auto& t = bulkSeen[std::size_t(k)];
  const std::uint64_t h = valueHash(v);
  last = {v, h, false};
  if (t.empty()) return false;
  const std::size_t mask = t.size() - 1;
  const std::uint32_t tag = tagOf(h);
  std::string rec;
  for (std::size_t i = cellOf(tag) & mask; t[i]; i = (i + 1) & mask) {
    if (std::uint32_t(t[i] >> 32) != tag) continue;
    const std::uint8_t* p = slot(std::uint32_t(t[i]));
    rec.assign(reinterpret_cast<const char*>(p + 1), std::size_t(recLen));
    if (value(k, rec) == v) return last.taken = true;
  }
  return false;
}

void File::Impl::bulkNote(const std::string& record, std::uint32_t r) {
  for (std::size_t k = 0; k < decl.keys.size(); ++k) {
    if (!decl.keys[k].unique || blank(int(k), record)) continue;
    auto& t = bulkSeen[k];
    if (2 * (bulkCount[k] + 1) > t.size()) {
      std::vector<std::uint64_t, LargePages<std::uint64_t>> bigger(
          std::max<std::size_t>(1024, 2 * t.size()));
      const std::size_t mask = bigger.size() - 1;
      for (const auto c : t) {
        if (!c) continue;
        std::size_t i = cellOf(std::uint32_t(c >> 32)) & mask;
        while (bigger[i]) i = (i + 1) & mask;
        bigger[i] = c;
      }
      t.swap(bigger);
    }
    auto& last = bulkLast[k];
    std::string v = value(int(k), record);
    const std::uint64_t h = last.hash && last.value == v ? last.hash : valueHash(v);
    last = {std::move(v), h, true};
    const std::size_t mask = t.size() - 1;
    const std::uint32_t tag = tagOf(h);
    std::size_t i = cellOf(tag) & mask;
    while (t[i]) i = (i + 1) & mask;
    t[i] = std::uint64_t(tag) << 32 | r;
    ++bulkCount[k];
  }
}

void File::Impl::bulkFlush() {
  for (auto& k : disks)
    for (auto& [pg, data] : k.dirty) {
      sealPage(data.data(), k.P);
      if (env->pwrite(k.fd, data.data(), k.P, off_t(pg) * k.P) != ssize_t(k.P))
        fail(errnoCode(errno));
    }
  settle();
  trimCaches();
}

void File::Impl::bulkFinish() {
  bulkFlush();
  syncAll();
  buildKeys();  // reads the data file as written above
  checkpoint();  // clears the mark, synced: the load is done
  bulk = false;
  bulkSeen.clear();
  bulkCount.clear();
  bulkLast.clear();
  dropCaches();
}

void File::Impl::bulkEmpty() {
  bulk = false;
  bulkSeen.clear();
  bulkCount.clear();
  bulkLast.clear();
  abandon();
  dropCaches();
  writeEmptyFiles();
  checkpoint();  // a new generation, the mark cleared
}

void File::Impl::bulkAbandon() {
  if (!bulk) return;
  try {
    bulkEmpty();
  } catch (const Fail&) {
    // The mark stays on disk: the next station to open the file empties it.
    bulk = false;
    bulkSeen.clear();
    bulkCount.clear();
    bulkLast.clear();
    abandon();
    dropCaches();
  }
}

}  // namespace melvora::store
