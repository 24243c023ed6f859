// The bulk path: many ADDs into a file that this station holds alone. The journal header is
// marked first (synced, with the data and memo files' sizes), the records and memos are
// written in place as they come, each page that was there before the load only after its
// clean image is in the journal (synced), and the keys are built once at the end from sorted
// runs into NAME.Knn.NEW. Marking the load committed is the commit point; the new keys are
// renamed into place after it. A station that finds the first mark puts the clean images
// back and cuts the files to their old sizes; one that finds the second does the renames
// (invariant 13 in docs/store.md). So a kill leaves the file as before the load or whole.
#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <functional>

#include "store/impl.h"

namespace melvora::store {

using namespace ondisk;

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

bool File::BEGIN_BULK(std::int64_t expectedRows) {
  auto& m = *impl_;
  bool started = false;
  run(m, [&] {
    if (m.batch.any() || !m.openAlone()) return;
    m.beginWrite();
    const DataHeader h = m.dataHeader();
    // Into a file that holds records, only when the rows to come are many against them (every
    // key is built again from all of them) and no slot is free, so that each row takes the
    // slot an ADD outside the load would give it.
    if (h.slots != 0 && (h.freeHead != 0 || expectedRows * kBulkShare < std::int64_t(h.live)))
      return;
    m.journal.checkpoint();  // nothing of earlier updates is left to replay: the journal is free
    const bool memo = m.decl.memoSize > 0;
    const off_t dataBytes = m.env->size(m.pager.disk(DiskId::data()).fd);
    const off_t memoBytes = memo ? m.env->size(m.pager.disk(DiskId::memo()).fd) : 0;
    if (dataBytes <= 0 || memoBytes < 0) fail(E_IO);
    const std::uint32_t dataPages = 1 + (h.slots + m.dataPer - 1) / m.dataPer;
    const std::uint32_t memoPages =
        memo ? MemoHeader::decode(m.pager.page(DiskId::memo(), 0)).pages : 0;
    JournalHeader& jh = m.journal.header();
    jh.dirty = kBulkLoading;
    jh.bulkDataBytes = std::uint64_t(dataBytes);
    jh.bulkMemoBytes = std::uint64_t(memoBytes);
    m.journal.writeHeader();
    m.journal.sync();
    m.batch.begin();
    m.batch.since = m.env->steadyMs();
    m.bulk.begin(h.live > 0, dataPages, memoPages, m.decl.keys.size());
    started = true;
  });
  return started;
}

void BulkLoad::begin(bool old, std::uint32_t dataPages, std::uint32_t memoPages, std::size_t keys) {
  MELVORA_EXPECTS(state_ == State::None);
  state_ = old ? State::OverRecords : State::IntoEmpty;
  extent_[0] = dataPages;
  extent_[1] = memoPages;
  saved_[0].clear();
  saved_[1].clear();
  seen_.assign(keys, {});
  count_.assign(keys, 0);
  last_.assign(keys, {});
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

bool BulkLoad::taken(File::Impl& m, int k, const std::string& v) {
  MELVORA_EXPECTS(loading());
  auto& last = last_[std::size_t(k)];
  if (last.hash && last.value == v) return last.taken;
  auto& t = seen_[std::size_t(k)];
  const std::uint64_t h = valueHash(v);
  last = {v, h, false};
  if (t.empty()) return false;
  const std::size_t mask = t.size() - 1;
  const std::uint32_t tag = tagOf(h);
  std::string rec;
  for (std::size_t i = cellOf(tag) & mask; t[i]; i = (i + 1) & mask) {
    if (std::uint32_t(t[i] >> 32) != tag) continue;
    const std::uint8_t* p = m.slot(std::uint32_t(t[i]));
    rec.assign(reinterpret_cast<const char*>(p + 1), std::size_t(m.recLen));
    if (m.value(k, rec) == v) return last.taken = true;
  }
  return false;
}

void BulkLoad::note(File::Impl& m, const std::string& record, std::uint32_t r) {
  MELVORA_EXPECTS(loading());
  for (std::size_t k = 0; k < m.decl.keys.size(); ++k) {
    if (!m.decl.keys[k].unique || m.blank(int(k), record)) continue;
    auto& t = seen_[k];
    if (2 * (count_[k] + 1) > t.size()) {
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
    auto& last = last_[k];
    std::string v = m.value(int(k), record);
    const std::uint64_t h = last.hash && last.value == v ? last.hash : valueHash(v);
    last = {std::move(v), h, true};
    const std::size_t mask = t.size() - 1;
    const std::uint32_t tag = tagOf(h);
    std::size_t i = cellOf(tag) & mask;
    while (t[i]) i = (i + 1) & mask;
    t[i] = std::uint64_t(tag) << 32 | r;
    ++count_[k];
  }
}

// The clean images of the pages the load is about to write over, as committed frames of the
// journal's generation (so that replay puts them back), synced before any of them is written.
void BulkLoad::saveClean(File::Impl& m) {
  std::vector<std::uint8_t>& buf = m.journal.frameBuffer();
  JournalHeader& jh = m.journal.header();
  buf.clear();
  FrameWriter frames(buf, jh.gen);
  std::vector<std::uint8_t> read;
  for (std::size_t d = 0; d < 2; ++d) {
    DiskFile& k = m.pager.disk(DiskId::at(d));
    for (auto& [pg, data] : k.dirty) {
      if (pg >= extent_[d] || saved_[d].count(pg)) continue;
      const std::uint32_t pageSize = k.pageSize;
      const std::uint8_t* image;
      if (auto it = k.cache.find(pg); it != k.cache.end()) {
        image = it->second.data.data();
      } else {  // not kept: it is still as it was on disk
        read.resize(pageSize);
        const ssize_t n = m.env->pread(k.fd, read.data(), pageSize, off_t(pg) * pageSize);
        if (n < 0) fail(E_IO, DiskId::at(d));
        if (n != ssize_t(pageSize) || !pageOk(read.data(), pageSize))
          fail(Pager::corruptCode(DiskId::at(d)), DiskId::at(d));
        image = read.data();
      }
      frames.page(DiskId::at(d), pg, image, pageSize);
    }
  }
  if (!frames.frames()) return;
  frames.commit();
  if (m.env->pwrite(m.journal.fd(), buf.data(), buf.size(), off_t(jh.tail)) != ssize_t(buf.size()))
    fail(errnoCode(errno), DiskId::journal());
  m.journal.sync();
  jh.tail += buf.size();
  for (std::size_t d = 0; d < 2; ++d)
    for (auto& [pg, data] : m.pager.disk(DiskId::at(d)).dirty)
      if (pg < extent_[d]) saved_[d].insert(pg);
}

void BulkLoad::flush(File::Impl& m) {
  MELVORA_EXPECTS(loading());
  saveClean(m);
  for (std::size_t d = 0; d < m.pager.diskCount(); ++d) {
    DiskFile& k = m.pager.disk(DiskId::at(d));
    for (auto& [pg, data] : k.dirty) {
      sealPage(data.data(), k.pageSize);
      if (m.env->pwrite(k.fd, data.data(), k.pageSize, off_t(pg) * k.pageSize) !=
          ssize_t(k.pageSize))
        fail(errnoCode(errno), DiskId::at(d));
    }
  }
  m.pager.keepAsClean();
  m.pager.trimCaches();
}

void BulkLoad::finish(File::Impl& m) {
  MELVORA_EXPECTS(loading() && m.lock.exclusive());
  flush(m);
  m.journal.syncFiles();
  m.buildKeys(false);  // reads the data file as written above; the old keys stay in place
  // The new trees' names too are on disk before the mark that says to rename them.
  if (m.env->syncDir(m.store.impl().dir) != 0) fail(dirSyncCode(errno), DiskId::directory());
  // The commit point, in a generation of its own: the clean images are never replayed again.
  JournalHeader& jh = m.journal.header();
  jh.dirty = kBulkCommitted;
  jh.gen += 1;
  jh.tail = layout::kFrameBase;
  jh.counter += 1;
  m.journal.writeHeader();
  state_ = State::Committed;
  m.journal.sync();
  state_ = State::Durable;
  m.journal.eraseFirstFrame();
  renameKeys(m);
  reset(m);
}

void BulkLoad::reset(File::Impl& m) {
  state_ = State::None;
  saved_[0].clear();
  saved_[1].clear();
  seen_.clear();
  count_.clear();
  last_.clear();
  m.pager.abandon();
  m.pager.dropCaches();
}

// A load into an empty file by an earlier version left no clean images: the file is emptied.
void BulkLoad::empty(File::Impl& m) {
  MELVORA_EXPECTS(state_ == State::None && m.lock.exclusive());
  reset(m);
  m.writeEmptyFiles();
  m.journal.checkpoint();  // a new generation, the mark cleared
}

// After replay has put the clean images back: the pages the load added go, and its keys.
void BulkLoad::cut(File::Impl& m) {
  MELVORA_EXPECTS(state_ == State::None && m.lock.exclusive());
  Env& env = *m.env;
  const DiskFile& dat = m.pager.disk(DiskId::data());
  const DiskFile& mem = m.pager.disk(DiskId::memo());
  const JournalHeader& jh = m.journal.header();
  if (jh.bulkDataBytes && env.truncate(dat.fd, off_t(jh.bulkDataBytes)) != 0)
    fail(errnoCode(errno), DiskId::data());
  if (mem.present && mem.fd >= 0 && jh.bulkMemoBytes &&
      env.truncate(mem.fd, off_t(jh.bulkMemoBytes)) != 0)
    fail(errnoCode(errno), DiskId::memo());
  for (std::size_t k = 0; k < m.decl.keys.size(); ++k) {
    env.remove(m.key(int(k)).path + ".NEW");
    env.remove(m.key(int(k)).path + ".SRT");
  }
}

// Past the commit point every key's new tree is complete under NAME.Knn.NEW or renamed
// already (invariant 11): the ones still there are renamed, then the mark is cleared.
void BulkLoad::renameKeys(File::Impl& m) {
  MELVORA_EXPECTS((state_ == State::None || state_ == State::Durable) && m.lock.exclusive());
  Env& env = *m.env;
  m.pager.abandon();
  m.pager.dropCaches();
  for (std::size_t k = 0; k < m.decl.keys.size(); ++k) {
    DiskFile& kd = m.key(int(k));
    const std::string tmp = kd.path + ".NEW";
    if (env.exists(tmp) && env.rename(tmp, kd.path) != 0) fail(errnoCode(errno), DiskId::key(k));
  }
  if (env.syncDir(m.store.impl().dir) != 0) fail(dirSyncCode(errno), DiskId::directory());
  for (std::size_t k = 0; k < m.decl.keys.size(); ++k) {
    DiskFile& kd = m.key(int(k));
    if (kd.fd >= 0) env.close(kd.fd);
    kd.fd = env.open(kd.path, O_RDWR | O_NOFOLLOW, 0);
    kd.present = kd.fd >= 0;
    kd.cache.clear();
  }
  m.journal.checkpoint();  // moves the counter: other stations drop what they cached of the old keys
  m.pager.dropCaches();
}

bool BulkLoad::abandon(File::Impl& m) {
  if (!active()) return false;
  const bool past = state_ == State::Committed || state_ == State::Durable;
  reset(m);
  try {
    m.readJournalHeader();
    // Cleared after the load wrote its commit mark: only the last checkpoint failed.
    const std::uint32_t mark = m.journal.header().dirty;
    const bool committed = mark == kBulkCommitted || (mark == 0 && past);
    if (mark) m.journal.replay();
    return committed;
  } catch (const Fail&) {
    // The mark stays on disk: the next station to open the file puts it right.
    return false;
  }
}

}  // namespace melvora::store
