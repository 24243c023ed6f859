// The journal: the update byte, the journal header and its change counter, commit, replay and
// checkpoint. The write order here is what recovery relies on: invariants 1 to 8 of
// docs/store.md.
#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>

#include "store/impl.h"

namespace melvora::store {

using namespace fmt;

// The update byte: shared for a read, exclusive for an update (invariant 1).
void File::Impl::lockUpdate(short type) {
  if (lockHeld == type) return;
  if (type == F_WRLCK) {
    store.impl().releaseScoped();
    releaseUpdate();  // never upgrade in place: two readers upgrading would wait on each other
  }
  const double limit = store.impl().staleLimit;
  if (limit < 0) {
    if (env->lock(disks[0].fd, lay::kUpdateLock, 1, type, true) != 0)
      fail(errno == ENOLCK || errno == EINVAL || errno == EOPNOTSUPP ? E_NO_LOCKS : E_IO);
    lockHeld = type;
    return;
  }
  // With a stale limit nobody waits for ever on a station that stopped inside an update. A
  // dead station's lock is gone already (the system drops it); a live one's cannot be broken,
  // so after the limit the operation fails instead.
  const std::int64_t start = env->steadyMs();
  for (int i = 0;; ++i) {
    if (env->lock(disks[0].fd, lay::kUpdateLock, 1, type, false) == 0) break;
    if (errno != EAGAIN && errno != EACCES)
      fail(errno == ENOLCK || errno == EINVAL || errno == EOPNOTSUPP ? E_NO_LOCKS : E_IO);
    if (double(env->steadyMs() - start) / 1000 > limit) fail(E_NOT_AVAILABLE);
    env->sleepMs(i < 10 ? 1 : 20);
  }
  lockHeld = type;
}

void File::Impl::unlockUpdate() {
  if (!batchHoldsLock()) releaseUpdate();
}

void File::Impl::releaseUpdate() {
  scoped = false;
  if (lockHeld < 0) return;
  env->lock(disks[0].fd, lay::kUpdateLock, 1, F_UNLCK, false);
  lockHeld = -1;
}

void File::Impl::readJournalHeader() {
  std::uint8_t b[kJournalHeaderBytes] = {};
  ssize_t n = env->pread(jnlFd, b, sizeof b, lay::kJnlHeader);
  if (n < 0) fail(E_IO);
  if (JournalHeader::decode(b, std::size_t(n), jh)) {
    jh.tail = std::max<std::uint64_t>(jh.tail, lay::kFrameBase);
    return;
  }
  // No usable header: a journal that was never written, was cut or was garbled.
  if (lockHeld != F_WRLCK) {
    // Let go before asking for the exclusive lock: two readers upgrading at once would wait
    // on each other for ever.
    const int was = lockHeld;
    unlockUpdate();
    lockUpdate(F_WRLCK);
    readJournalHeader();
    if (was == F_RDLCK) lockUpdate(F_RDLCK);
    return;
  }
  // Frames behind it may hold committed updates not yet written in place: a new header would
  // lose them for good. The journal is reported instead, until a repair replays what the
  // frames' own checksums and chain prove, from the generation of the first frame.
  if (const auto gen = firstFrameGeneration()) {
    if (!replayLostHeader) fail(E_BAD_JOURNAL, kJournalDisk);
    jh = JournalHeader{};
    jh.gen = jh.counter = *gen;
    jh.tail = lay::kFrameBase;
    jh.dirty = 1;
    replay();  // ends with a header of a new generation
    return;
  }
  newJournal();
}

std::optional<std::uint64_t> File::Impl::firstFrameGeneration() {
  std::uint8_t h[kFrameHeadBytes] = {};
  if (env->pread(jnlFd, h, sizeof h, lay::kFrameBase) != ssize_t(sizeof h)) return std::nullopt;
  const FrameHead f = FrameHead::decode(h);
  if (f.magic != kMagicFrame ||
      (f.type != kFramePage && f.type != kFrameCommit && f.type != kFrameChanges) ||
      f.len > (1u << 24))
    return std::nullopt;
  // A page image's check covers its first 8 bytes, a changes frame's all of them.
  const std::uint32_t want = f.type == kFrameChanges ? f.len : std::min<std::uint32_t>(f.len, 8);
  std::vector<std::uint8_t> payload(want);
  if (env->pread(jnlFd, payload.data(), want, lay::kFrameBase + off_t(kFrameHeadBytes)) !=
          ssize_t(want) ||
      f.check != FrameHead::checkOf(h, payload.data(), f.len))
    return std::nullopt;
  return f.gen;
}

// A journal of a generation of its own, so that frames of an old one are never replayed.
void File::Impl::newJournal() {
  jh = JournalHeader{};
  jh.tail = lay::kFrameBase;
  jh.gen = (std::uint64_t(env->nowMs()) << 16) ^ std::random_device{}();
  jh.counter = jh.gen;
  writeJournalHeader();
}

void File::Impl::writeJournalHeader() {
  std::uint8_t b[kJournalHeaderBytes];
  jh.encode(b);
  if (env->pwrite(jnlFd, b, sizeof b, lay::kJnlHeader) != ssize_t(sizeof b))
    fail(errnoCode(errno));
}

void File::Impl::beginRead() {
  // A batch reads under its own exclusive byte and sees its own changes.
  if (inBatch && !batchFailed) return beginWrite();
  trimCaches();
  auto& s = store.impl();
  if (scoped && lockHeld == F_RDLCK && s.scopes > 0) return;  // checked for this action
  lockUpdate(F_RDLCK);
  readJournalHeader();
  if (jh.dirty) {
    unlockUpdate();  // never upgrade in place (see readJournalHeader)
    lockUpdate(F_WRLCK);
    readJournalHeader();
    if (jh.dirty) replay();
    lockUpdate(F_RDLCK);
  }
  noteJournal();
  scoped = s.scopes > 0;
}

void File::Impl::endOp() {
  if (scoped && lockHeld == F_RDLCK && store.impl().scopes > 0) return;
  unlockUpdate();
}

void Store::Impl::releaseScoped() {
  for (auto& f : files) {
    File::Impl& m = f->impl();
    if (m.scoped) m.releaseUpdate();
  }
}

ReadScope::ReadScope(Store& store, int rows, bool memos)
    : store_(store), rows_(store.impl().scopeRows), memos_(store.impl().scopeMemos) {
  auto& s = store_.impl();
  ++s.scopes;
  s.scopeRows = std::max(1, rows);
  s.scopeMemos = memos;
}

ReadScope::~ReadScope() {
  auto& s = store_.impl();
  s.scopeRows = rows_;
  s.scopeMemos = memos_;
  if (--s.scopes == 0) s.releaseScoped();
}

// What this station has cached is good only while no other station has committed since
// (invariant 9).
void File::Impl::noteJournal() {
  if (jh.gen != seenGen || jh.counter != seenCounter) {
    dropCaches();
    seenGen = jh.gen;
    seenCounter = jh.counter;
  }
}

void File::Impl::beginWrite() {
  if (inBatch && batchFailed) fail(batchFailed);
  trimCaches();
  // Nobody else can have committed while the batch holds the byte.
  if (batchHoldsLock()) return;
  lockUpdate(F_WRLCK);
  readJournalHeader();
  if (jh.dirty) replay();
  noteJournal();
  if (inBatch) batchSince = env->steadyMs();
}

void File::Impl::spoilBatch(int code) {
  bulkAbandon();
  abandon();
  batchFailed = code;
  batchEndsHold = 0;
  releaseUpdate();
}

void File::Impl::syncAll() {
  if (!store.impl().durable) return;
  for (auto& k : disks)
    if (k.present && k.fd >= 0 && env->sync(k.fd) != 0) fail(E_IO);
}

// Invariant 7: every file on disk before the new generation is.
void File::Impl::checkpoint() {
  syncAll();
  jh.gen += 1;
  jh.tail = lay::kFrameBase;
  jh.dirty = 0;
  jh.counter += 1;
  writeJournalHeader();
  if (store.impl().durable && env->sync(jnlFd) != 0) fail(E_IO);
  seenGen = jh.gen;
  seenCounter = jh.counter;
}

namespace {

// The runs that turn `before` into `after`, appended to out; false when they would not be
// smaller than the page itself. Runs closer than a run head apart are joined.
bool changedRuns(const std::uint8_t* before, const std::uint8_t* after, std::uint32_t P,
                 std::vector<std::uint8_t>& out) {
  if (P > 65536) return false;
  const std::size_t start = out.size();
  // Most of a page is unchanged: skip it a block, then a word at a time.
  auto nextChange = [&](std::uint32_t i) {
    while (i + 64 <= P && std::memcmp(before + i, after + i, 64) == 0) i += 64;
    for (std::uint64_t x, y; i + 8 <= P; i += 8) {
      std::memcpy(&x, before + i, 8);
      std::memcpy(&y, after + i, 8);
      if (x != y) break;
    }
    while (i < P && before[i] == after[i]) ++i;
    return i;
  };
  for (std::uint32_t i = nextChange(0); i < P; i = nextChange(i)) {
    std::uint32_t end = i + 1;  // one past the last changed byte of the run
    for (std::uint32_t j = end; j < P && j - end <= kRunHeadBytes; ++j)
      if (before[j] != after[j]) end = j + 1;
    const std::uint32_t n = end - i;
    if (out.size() - start + kRunHeadBytes + n >= P) {
      out.resize(start);
      return false;
    }
    const std::uint8_t head[kRunHeadBytes] = {std::uint8_t(i), std::uint8_t(i >> 8), std::uint8_t(n),
                                              std::uint8_t(n >> 8)};
    out.insert(out.end(), head, head + kRunHeadBytes);
    out.insert(out.end(), after + i, after + end);
    i = end;
  }
  return true;
}

}  // namespace

void File::Impl::commit() {
  if (inBatch) return;  // COMMIT_BATCH commits the whole batch
  // A page this station holds the committed image of goes to the journal as its changed runs
  // when they are smaller; any other (a new page) whole. Replay applies the runs to the page
  // in place, which is the image before, the one after, or (a write cut short, or sectors lost
  // with the power) a mix of the two: every byte the runs do not cover is the same in both.
  struct Piece {
    std::size_t d;
    std::uint32_t pg;
    std::size_t runs, len;  // len 0: the whole page
  };
  std::vector<Piece> pieces;
  runBuf.clear();
  std::size_t bytes = 0;
  for (std::size_t d = 0; d < disks.size(); ++d)
    for (auto& [pg, data] : disks[d].dirty) {
      sealPage(data.data(), disks[d].P);
      const std::size_t at = runBuf.size();
      auto it = disks[d].cache.find(pg);
      const bool runs = it != disks[d].cache.end() && it->second.data.size() == disks[d].P &&
                        changedRuns(it->second.data.data(), data.data(), disks[d].P, runBuf);
      // (A page written back unchanged has no runs and goes whole.)
      pieces.push_back({d, pg, at, runs ? runBuf.size() - at : 0});
      bytes += kFrameHeadBytes + (pieces.back().len ? pieces.back().len : disks[d].P);
    }
  const std::size_t pages = pieces.size();
  if (!pages) return;
  bytes += kFrameHeadBytes + 8;
  if (jh.tail > std::uint64_t(lay::kFrameBase) &&
      jh.tail + bytes > std::uint64_t(lay::kJournalLimit))
    checkpoint();

  // Invariant 3: the page images or their changes and the commit frame, appended and synced.
  std::vector<std::uint8_t>& buf = jbuf;
  buf.resize(bytes);
  std::size_t at = 0;
  std::uint64_t chain = jh.gen;
  for (const Piece& p : pieces) {
    const std::uint8_t* payload = p.len ? &runBuf[p.runs] : disks[p.d].dirty[p.pg].data();
    const std::uint32_t len = p.len ? std::uint32_t(p.len) : disks[p.d].P;
    FrameHead f{kMagicFrame, p.len ? kFrameChanges : kFramePage, jh.gen, std::uint32_t(p.d),
                p.pg, len, 0};
    f.encode(&buf[at], payload);
    chain = FrameHead::decode(&buf[at]).chain(chain);
    std::memcpy(&buf[at + kFrameHeadBytes], payload, len);
    at += kFrameHeadBytes + len;
  }
  std::uint8_t tailBytes[8];
  wr64(tailBytes, chain);
  std::memcpy(&buf[at + kFrameHeadBytes], tailBytes, 8);
  FrameHead{kMagicFrame, kFrameCommit, jh.gen, 0, std::uint32_t(pages), 8, 0}.encode(&buf[at],
                                                                                tailBytes);

  const off_t start = off_t(jh.tail);
  const bool durable = store.impl().durable;
  if (env->pwrite(jnlFd, buf.data(), buf.size(), start) != ssize_t(buf.size())) {
    int c = errnoCode(errno);
    abandon();
    fail(c);
  }
  if (durable && env->sync(jnlFd) != 0) {
    // The commit may or may not be on disk: erase it so that it is never replayed.
    std::uint8_t zero[kFrameHeadBytes] = {};
    env->pwrite(jnlFd, zero, sizeof zero, start + off_t(at));
    env->sync(jnlFd);
    abandon();
    fail(E_IO);
  }
  jh.dirty = 1;
  jh.counter += 1;
  const std::uint64_t oldTail = jh.tail;
  jh.tail += buf.size();
  try {
    writeJournalHeader();
  } catch (const Fail&) {
    // Nothing is written in place yet; only the frames need erasing.
    std::uint8_t zero[kFrameHeadBytes] = {};
    env->pwrite(jnlFd, zero, sizeof zero, start + off_t(at));
    if (durable) env->sync(jnlFd);
    jh.dirty = 0;
    jh.tail = oldTail;
    abandon();
    throw;
  }

  // Invariant 4: marked, written in place, then the mark cleared.
  int failed = 0;
  for (std::size_t d = 0; d < disks.size() && !failed; ++d)
    for (auto& [pg, data] : disks[d].dirty)
      if (env->pwrite(disks[d].fd, data.data(), disks[d].P, off_t(pg) * disks[d].P) !=
          ssize_t(disks[d].P)) {
        failed = errnoCode(errno);
        break;
      }
  if (failed) {
    // Invariant 8: put the clean images back and forget the commit.
    bool restored = true;
    for (std::size_t d = 0; d < disks.size(); ++d)
      for (auto& [pg, data] : disks[d].dirty) {
        auto it = disks[d].cache.find(pg);
        if (it == disks[d].cache.end()) continue;  // a page beyond the old end: unreferenced
        if (env->pwrite(disks[d].fd, it->second.data.data(), disks[d].P, off_t(pg) * disks[d].P) !=
            ssize_t(disks[d].P))
          restored = false;
      }
    abandon();
    dropCaches();
    if (restored) {
      std::uint8_t zero[kFrameHeadBytes] = {};
      env->pwrite(jnlFd, zero, sizeof zero, start + off_t(at));
      if (durable) env->sync(jnlFd);
      jh.dirty = 0;
      jh.tail = oldTail;
      try {
        writeJournalHeader();
      } catch (const Fail&) {
      }
    }
    // If the clean images could not go back, the journal stays marked: the next station
    // replays it and the update appears whole.
    fail(failed);
  }
  // The update is done from here on; what follows only tidies up and cannot undo it.
  seenCounter = jh.counter;
  seenGen = jh.gen;
  settle();
  try {
    jh.dirty = 0;
    writeJournalHeader();  // if this fails the mark stays and the next station replays: harmless
    if (jh.tail > std::uint64_t(lay::kJournalLimit)) checkpoint();
  } catch (const Fail&) {
    jh.dirty = 1;
  }
}

// Invariant 5.
void File::Impl::replay() {
  // REQUIRES: the update byte is held exclusively.
  abandon();
  dropCaches();
  // Invariant 13: a bulk load cut short is undone by the frames below, one committed is finished.
  if (jh.dirty == kBulkIntoEmpty) return bulkEmpty();
  if (jh.dirty == kBulkCommitted) return bulkRenameKeys();
  off_t at = lay::kFrameBase;
  std::vector<std::pair<FrameHead, std::vector<std::uint8_t>>> pending;
  std::vector<std::uint8_t> page;
  std::uint64_t chain = jh.gen;
  for (;;) {
    std::uint8_t h[kFrameHeadBytes];
    if (env->pread(jnlFd, h, kFrameHeadBytes, at) != ssize_t(kFrameHeadBytes)) break;
    const FrameHead f = FrameHead::decode(h);
    if (f.magic != kMagicFrame || f.gen != jh.gen || f.len > (1u << 24)) break;
    std::vector<std::uint8_t> payload(f.len);
    if (env->pread(jnlFd, payload.data(), f.len, at + off_t(kFrameHeadBytes)) != ssize_t(f.len)) break;
    if (f.check != FrameHead::checkOf(h, payload.data(), f.len)) break;
    if (f.type == kFramePage && (f.len < 8 || !pageOk(payload.data(), f.len))) break;
    at += off_t(kFrameHeadBytes + f.len);
    if (f.type == kFramePage || f.type == kFrameChanges) {
      if (f.disk >= disks.size()) break;
      if (f.type == kFramePage && f.len != disks[f.disk].P) break;
      if (f.type == kFrameChanges) {
        page.assign(disks[f.disk].P, 0);
        if (!FrameHead::applyRuns(payload.data(), f.len, page.data(), page.size())) break;
      }
      chain = f.chain(chain);
      pending.emplace_back(f, std::move(payload));
    } else if (f.type == kFrameCommit) {
      if (f.len != 8 || rd64(payload.data()) != chain || f.page != pending.size()) break;
      for (auto& [ph, data] : pending) {
        Disk& k = disks[ph.disk];
        if (!k.present || k.fd < 0) continue;
        const std::uint8_t* image = data.data();
        if (ph.type == kFrameChanges) {
          // The page in place holds, byte for byte, what this or a later update of the
          // generation left there: once the later ones are applied too, every byte is theirs.
          // So the page checks out only at the end of the replay, not here.
          page.assign(k.P, 0);
          if (env->pread(k.fd, page.data(), k.P, off_t(ph.page) * k.P) < 0) fail(errnoCode(errno));
          FrameHead::applyRuns(data.data(), ph.len, page.data(), k.P);
          image = page.data();
        }
        if (env->pwrite(k.fd, image, k.P, off_t(ph.page) * k.P) != ssize_t(k.P))
          fail(errnoCode(errno));
      }
      pending.clear();
      chain = jh.gen;
    } else {
      break;
    }
  }
  if (at == lay::kFrameBase && !jh.dirty) return;  // an empty journal: nothing to redo
  if (jh.dirty == kBulkLoading) bulkCut();  // the pages it wrote over are back: the rest goes
  bool durable = store.impl().durable;
  // The replayed pages must be on disk before the journal that holds them is given up.
  for (auto& k : disks)
    if (k.present && k.fd >= 0 && env->sync(k.fd) != 0) fail(E_IO);
  jh.gen += 1;
  jh.tail = lay::kFrameBase;
  jh.dirty = 0;
  jh.counter += 1;
  writeJournalHeader();
  if (env->sync(jnlFd) != 0 && durable) fail(E_IO);
  dropCaches();
  seenGen = jh.gen;
  seenCounter = jh.counter;
}

}  // namespace melvora::store
