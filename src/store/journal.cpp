// The journal: the update byte, the journal header and its change counter, commit, replay and
// checkpoint. The write order here is what recovery relies on: invariants 1 to 8 of
// docs/store.md, and what an update reports, invariant 16.
#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>

#include "store/impl.h"

namespace melvora::store {

using namespace ondisk;

// The update byte: shared for a read, exclusive for an update (invariant 1).
void File::Impl::lockUpdate(short type) {
  if (lockHeld == type) return;
  if (type == F_WRLCK) {
    store.impl().releaseScoped();
    releaseUpdate();  // never upgrade in place: two readers upgrading would wait on each other
  }
  const int fd = pager.disk(DiskId::data()).fd;
  auto lockFailed = [] {
    fail(errno == ENOLCK || errno == EINVAL || errno == EOPNOTSUPP ? E_NO_LOCKS : E_IO);
  };
  if (env->lock(fd, layout::kUpdateLock, 1, type, false) == 0) {
    lockHeld = type;
    return;
  }
  if (errno != EAGAIN && errno != EACCES) lockFailed();
  // Taken: this station says on the wait byte that it waits, so that a batch writer lets it
  // have the byte before its next batch (invariant 17), and lets go of it once it has it.
  struct Waiting {
    Env* env;
    int fd;
    bool on;
    ~Waiting() {
      if (on) env->lock(fd, layout::kWaitLock, 1, F_UNLCK, false);
    }
  } waiting{env, fd, layout::fairTurns && env->lock(fd, layout::kWaitLock, 1, F_RDLCK, true) == 0};
  const double limit = store.impl().staleLimit;
  if (limit < 0) {
    if (env->lock(fd, layout::kUpdateLock, 1, type, true) != 0) lockFailed();
    lockHeld = type;
    return;
  }
  // With a stale limit nobody waits for ever on a station that stopped inside an update. A
  // dead station's lock is gone already (the system drops it); a live one's cannot be broken,
  // so after the limit the operation fails instead.
  const std::int64_t start = env->steadyMs();
  for (int i = 0;; ++i) {
    if (env->lock(fd, layout::kUpdateLock, 1, type, false) == 0) break;
    if (errno != EAGAIN && errno != EACCES) lockFailed();
    if (double(env->steadyMs() - start) / 1000 > limit) fail(E_NOT_AVAILABLE);
    env->sleepMs(i < 10 ? 1 : 20);
  }
  lockHeld = type;
}

// Invariant 17: before a batch takes the update byte, every station that waits for it (on
// the wait byte) has had it. The exclusive wait byte is granted only once each of them has let
// go of it, which it does once it holds the update byte; this station holds no byte meanwhile.
void File::Impl::giveWaitersTheirTurn() {
  const int fd = pager.disk(DiskId::data()).fd;
  if (!layout::fairTurns || env->lockedElsewhere(fd, layout::kWaitLock, 1, F_WRLCK) != 1) return;
  store.impl().releaseScoped();
  releaseUpdate();
  if (env->lock(fd, layout::kWaitLock, 1, F_WRLCK, true) == 0)
    env->lock(fd, layout::kWaitLock, 1, F_UNLCK, false);
}

void File::Impl::unlockUpdate() {
  if (!batchHoldsLock()) releaseUpdate();
}

void File::Impl::releaseUpdate() {
  scoped = false;
  if (lockHeld < 0) return;
  env->lock(pager.disk(DiskId::data()).fd, layout::kUpdateLock, 1, F_UNLCK, false);
  lockHeld = -1;
}

void File::Impl::readJournalHeader() {
  std::uint8_t b[kJournalHeaderBytes] = {};
  ssize_t n = env->pread(jnlFd, b, sizeof b, layout::kJnlHeader);
  if (n < 0) fail(errnoCode(errno), DiskId::journal());
  if (JournalHeader::decode(b, std::size_t(n), jh)) {
    jh.tail = std::max<std::uint64_t>(jh.tail, layout::kFrameBase);
    return;
  }
  // No usable header: a journal that was never written, was cut or was garbled.
  if (readsAround) {
    // Read around it: the frames behind it count from the generation of the first, and
    // nothing is written.
    jh = JournalHeader{};
    if (const auto gen = firstFrameGeneration()) jh.gen = jh.counter = *gen;
    jh.tail = layout::kFrameBase;
    return;
  }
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
    if (!replayLostHeader) fail(E_BAD_JOURNAL, DiskId::journal());
    jh = JournalHeader{};
    jh.gen = jh.counter = *gen;
    jh.tail = layout::kFrameBase;
    jh.dirty = 1;
    replay();  // ends with a header of a new generation
    return;
  }
  newJournal();
}

std::optional<std::uint64_t> File::Impl::firstFrameGeneration() {
  std::uint8_t h[kFrameHeadBytes] = {};
  if (env->pread(jnlFd, h, sizeof h, layout::kFrameBase) != ssize_t(sizeof h)) return std::nullopt;
  const FrameHead f = FrameHead::decode(h);
  if (f.magic != kMagicFrame ||
      (f.type != kFramePage && f.type != kFrameCommit && f.type != kFrameChanges) ||
      f.len > (1u << 24))
    return std::nullopt;
  // A page image's check covers its first 8 bytes, a changes frame's all of them.
  const std::uint32_t want = f.type == kFrameChanges ? f.len : std::min<std::uint32_t>(f.len, 8);
  std::vector<std::uint8_t> payload(want);
  if (env->pread(jnlFd, payload.data(), want, layout::kFrameBase + off_t(kFrameHeadBytes)) !=
          ssize_t(want) ||
      f.check != FrameHead::checkOf(h, payload.data(), f.len))
    return std::nullopt;
  return f.gen;
}

// A journal of a generation of its own, so that frames of an old one are never replayed.
void File::Impl::newJournal() {
  jh = JournalHeader{};
  jh.tail = layout::kFrameBase;
  jh.gen = (std::uint64_t(env->nowMs()) << 16) ^ std::random_device{}();
  jh.counter = jh.gen;
  writeJournalHeader();
}

void File::Impl::writeJournalHeader() {
  std::uint8_t b[kJournalHeaderBytes];
  jh.encode(b);
  if (env->pwrite(jnlFd, b, sizeof b, layout::kJnlHeader) != ssize_t(sizeof b))
    fail(errnoCode(errno), DiskId::journal());
}

void File::Impl::beginRead() {
  // A batch reads under its own exclusive byte and sees its own changes.
  if (inBatch && !batchFailed) return beginWrite();
  pager.trimCaches();
  auto& s = store.impl();
  if (scoped && lockHeld == F_RDLCK && s.scopes > 0) return;  // checked for this action
  lockUpdate(F_RDLCK);
  readJournalHeader();
  if (jh.dirty && !readingThrough()) {
    unlockUpdate();  // never upgrade in place (see readJournalHeader)
    lockUpdate(F_WRLCK);
    readJournalHeader();
    if (jh.dirty) replayOrReadThrough(false);
    lockUpdate(F_RDLCK);
  }
  refreshFromJournal();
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
// (invariant 9): a commit in the same generation adds its frames to the journalled pages, a
// new generation (a checkpoint put them in place) or a change the frames do not tell starts
// over from the pages in place.
void File::Impl::refreshFromJournal() {
  if (jh.gen == seenGen && jh.counter == seenCounter) return;
  if (readsAround) return readThrough(true);
  if (jh.gen != seenGen || jh.tail <= readTail) forgetJournal();
  if (jh.tail > readTail) {
    try {
      readNewFrames();
    } catch (...) {
      forgetJournal();
      throw;
    }
  }
  seenGen = jh.gen;
  seenCounter = jh.counter;
}

void File::Impl::forgetJournal() {
  const std::span<DiskFile> disks = pager.disks();
  pager.dropJournalled();
  pager.dropCaches();
  for (auto& k : disks) k.heldPages = 0;
  through = false;
  readTail = layout::kFrameBase;
  seenGen = seenCounter = ~0ull;
}

void File::Impl::beginWrite() {
  if (inBatch && batchFailed) fail(batchFailed);
  pager.trimCaches();
  // Nobody else can have committed while the batch holds the byte.
  if (batchHoldsLock()) return;
  if (readsAround) fail(E_BAD_JOURNAL, DiskId::journal());
  if (inBatch) giveWaitersTheirTurn();
  lockUpdate(F_WRLCK);
  readJournalHeader();
  if (jh.dirty) {
    // An update goes on from the pages in place: with no room to put the journal's there,
    // it fails (the station reads through the journal meanwhile).
    replayOrReadThrough(true);
    if (through) fail(E_DISK_FULL);
  }
  refreshFromJournal();
  if (inBatch) batchSince = env->steadyMs();
}

void File::Impl::spoilBatch(int code) {
  bulk.abandon(*this);
  pager.abandon();
  batchFailed = code;
  batchEndsHold = 0;
  releaseUpdate();
}

void File::Impl::syncAll() {
  const std::span<DiskFile> disks = pager.disks();
  if (!store.impl().durable) return;
  for (std::size_t d = 0; d < disks.size(); ++d)
    if (disks[d].present && disks[d].fd >= 0 && env->sync(disks[d].fd) != 0)
      fail(errnoCode(errno), DiskId::at(d));
}

// Invariant 7: every page the journal holds written in place and every file on disk before
// the new generation is.
void File::Impl::checkpoint() {
  refreshFromJournal();  // REQUIRES: the update byte exclusively, the header just read
  if (pager.journalledPages()) {
    // Invariant 4: a station that finds the mark knows a checkpoint stopped half way.
    const std::uint32_t was = jh.dirty;
    jh.dirty = 1;
    writeJournalHeader();
    try {
      writeJournalledInPlace();
      syncAll();
    } catch (const Fail& e) {
      // Invariant 8: every page in place is still one of this generation's images, and the
      // frames hold the newest: the generation stays, and the next checkpoint tries again.
      if (e.code == E_DISK_FULL) noRoom = true;
      jh.dirty = was;
      try {
        writeJournalHeader();
      } catch (const Fail&) {
      }
      throw;
    }
  } else {
    syncAll();
  }
  jh.gen += 1;
  jh.tail = layout::kFrameBase;
  jh.dirty = 0;
  jh.counter += 1;
  writeJournalHeader();
  if (store.impl().durable && env->sync(jnlFd) != 0) fail(errnoCode(errno), DiskId::journal());
  eraseFirstFrame();
  noRoom = through = false;
  // The pages are in place now: what was journalled is this station's clean cache.
  pager.keepJournalledAsClean();
  readTail = layout::kFrameBase;
  seenGen = jh.gen;
  seenCounter = jh.counter;
}

// Once a new generation's header is on disk, the frames of the old one stay behind it until
// new frames cover them. Should the header be lost later, the first of them would be taken
// for updates not yet in place (invariant 15) and replayed over pages that have gone past
// them (keys built again, a bulk load): so the first is erased. Nothing depends on it
// landing: the header alone says which frames count.
void File::Impl::eraseFirstFrame() {
  static const std::uint8_t zero[kFrameHeadBytes] = {};
  env->pwrite(jnlFd, zero, sizeof zero, layout::kFrameBase);
}

// The journalled pages of each disk file in page order, a run of neighbouring pages a write.
void File::Impl::writeJournalledInPlace() {
  const std::span<DiskFile> disks = pager.disks();
  std::vector<std::uint32_t> order;
  std::vector<std::uint8_t> run;
  for (std::size_t d = 0; d < disks.size(); ++d) {
    DiskFile& k = disks[d];
    if (!k.present || k.fd < 0) continue;
    order.clear();
    for (const auto& [pg, j] : k.journalled) order.push_back(pg);
    std::sort(order.begin(), order.end());
    for (std::size_t i = 0; i < order.size();) {
      const std::uint32_t first = order[i];
      run.clear();
      for (std::uint32_t next = first;
           i < order.size() && order[i] == next && run.size() < (1u << 20); ++i, ++next) {
        const auto& data = k.journalled.at(order[i]).data;
        run.insert(run.end(), data.begin(), data.end());
      }
      if (env->pwrite(k.fd, run.data(), run.size(), off_t(first) * k.pageSize) != ssize_t(run.size()))
        fail(errnoCode(errno), DiskId::at(d));
    }
  }
}

namespace {

// The runs that turn `before` into `after`, appended to out; false when they would not be
// smaller than the page itself. Runs closer than a run head apart are joined.
bool changedRuns(const std::uint8_t* before, const std::uint8_t* after, std::uint32_t pageSize,
                 std::vector<std::uint8_t>& out) {
  if (pageSize > 65536) return false;
  const std::size_t start = out.size();
  // Most of a page is unchanged: skip it a block, then a word at a time.
  auto nextChange = [&](std::uint32_t i) {
    while (i + 64 <= pageSize && std::memcmp(before + i, after + i, 64) == 0) i += 64;
    for (std::uint64_t x, y; i + 8 <= pageSize; i += 8) {
      std::memcpy(&x, before + i, 8);
      std::memcpy(&y, after + i, 8);
      if (x != y) break;
    }
    while (i < pageSize && before[i] == after[i]) ++i;
    return i;
  };
  for (std::uint32_t i = nextChange(0); i < pageSize; i = nextChange(i)) {
    std::uint32_t end = i + 1;  // one past the last changed byte of the run
    for (std::uint32_t j = end; j < pageSize && j - end <= kRunHeadBytes; ++j)
      if (before[j] != after[j]) end = j + 1;
    const std::uint32_t n = end - i;
    if (out.size() - start + kRunHeadBytes + n >= pageSize) {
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
  const std::span<DiskFile> disks = pager.disks();
  if (inBatch) return;  // COMMIT_BATCH commits the whole batch
  // A page this station holds the committed image of goes to the journal as its changed runs
  // when they are smaller; any other (a new page) whole. Whoever applies the runs has that
  // image: in its journalled pages, or the page in place (a checkpoint cut short left there a
  // mix of this generation's images, and every byte the runs do not cover is the same in all).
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
      sealPage(data.data(), disks[d].pageSize);
      const std::size_t at = runBuf.size();
      const std::vector<std::uint8_t>* before = nullptr;
      if (auto j = disks[d].journalled.find(pg); j != disks[d].journalled.end()) {
        if (j->second.ok) before = &j->second.data;
      } else if (auto c = disks[d].cache.find(pg); c != disks[d].cache.end()) {
        before = &c->second.data;
      }
      const bool runs = before && before->size() == disks[d].pageSize &&
                        changedRuns(before->data(), data.data(), disks[d].pageSize, runBuf);
      // (A page written back unchanged has no runs and goes whole.)
      pieces.push_back({d, pg, at, runs ? runBuf.size() - at : 0});
      bytes += kFrameHeadBytes + (pieces.back().len ? pieces.back().len : disks[d].pageSize);
    }
  const std::size_t pages = pieces.size();
  if (!pages) return;
  bytes += kFrameHeadBytes + 8;
  // A checkpoint that failed after an earlier commit is tried again here; failing again, it
  // fails this update, which has changed nothing yet.
  if ((jh.tail > std::uint64_t(layout::kFrameBase) &&
       jh.tail + bytes > std::uint64_t(layout::kJournalLimit)) ||
      pager.journalledPages() > layout::journalledPages)
    checkpoint();

  // Invariant 3: the page images or their changes and the commit frame, appended and synced.
  std::vector<std::uint8_t>& buf = jbuf;
  buf.resize(bytes);
  std::size_t at = 0;
  std::uint64_t chain = jh.gen;
  for (const Piece& p : pieces) {
    const std::uint8_t* payload = p.len ? &runBuf[p.runs] : disks[p.d].dirty[p.pg].data();
    const std::uint32_t len = p.len ? std::uint32_t(p.len) : disks[p.d].pageSize;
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
  if (durable && start + off_t(buf.size()) > jnlSize) growJournal(start + off_t(buf.size()));
  // Invariant 16: what the update reports is what every later station sees. Until the sync
  // below it is not durable, and a failure takes it back: a frame write that failed left no
  // whole commit frame; after that the commit frame is erased and the old header put back,
  // synced. Where the commit frame cannot be erased but can be synced and no other station has
  // the file open, every later station is a first opener, whose replay finds it: it stands.
  // Where neither can be made sure, nobody can say what a later station will find.
  const std::uint64_t oldTail = jh.tail, oldCounter = jh.counter;
  auto takeBack = [&](int code, bool syncFailed) {
    const std::uint64_t newTail = jh.tail, newCounter = jh.counter;
    jh.counter = oldCounter;
    jh.tail = oldTail;
    const Erase e = eraseCommit(start + off_t(at));
    if (e == Erase::Done) {
      pager.abandon();
      fail(code, DiskId::journal());
    }
    if (e == Erase::Untouched && !syncFailed &&
        env->lockedElsewhere(pager.disk(DiskId::data()).fd, layout::kOpenLock, 1, F_WRLCK) == 0 &&
        (!durable || env->sync(jnlFd) == 0)) {
      // It stands, but the header does not say so: this station lets the file go, and its
      // next operation opens it again as the first opener.
      jh.counter = newCounter;
      jh.tail = newTail;
      pager.abandon();
      closeFiles(false);
      return;
    }
    outcomeUnknown();
  };
  if (env->pwrite(jnlFd, buf.data(), buf.size(), start) != ssize_t(buf.size())) {
    const int c = errnoCode(errno);
    pager.abandon();
    fail(c, DiskId::journal());
  }
  // Invariant 4: the header tells the other stations where the frames end; it is synced with
  // them, so that once the commit point is passed nothing is left to write for them to see it.
  jh.counter += 1;
  jh.tail += buf.size();
  try {
    writeJournalHeader();
  } catch (const Fail& f) {
    takeBack(f.code, false);
    return;  // it stands, and the file is closed for this station
  }
  // Invariant 3: the commit point.
  if (durable && env->sync(jnlFd) != 0) takeBack(errnoCode(errno), true);
  // The update is done from here on; what follows only tidies up and cannot undo it.
  seenCounter = jh.counter;
  seenGen = jh.gen;
  readTail = jh.tail;
  pager.keepAsJournalled();
  try {
    if (jh.tail > std::uint64_t(layout::kJournalLimit) ||
        pager.journalledPages() > layout::journalledPages)
      checkpoint();
  } catch (const Fail&) {
    // Committed all the same: the pages stay journalled until a checkpoint gets through.
  }
}

// Takes back a commit not yet known durable (invariant 16): its commit frame erased and the
// header as it was before (jh holds it again), both synced. Untouched: the erase could not be
// written, the commit frame stands as it was; Unsure: the erase was written, the rest failed.
File::Impl::Erase File::Impl::eraseCommit(off_t at) {
  static const std::uint8_t zero[kFrameHeadBytes] = {};
  if (env->pwrite(jnlFd, zero, sizeof zero, at) != ssize_t(sizeof zero)) return Erase::Untouched;
  std::uint8_t b[kJournalHeaderBytes];
  jh.encode(b);
  if (env->pwrite(jnlFd, b, sizeof b, layout::kJnlHeader) != ssize_t(sizeof b)) return Erase::Unsure;
  if (store.impl().durable && env->sync(jnlFd) != 0) return Erase::Unsure;
  return Erase::Done;
}

// Neither outcome of an update can be made sure: the file is closed for this station without
// a write more (the next opener replays what the journal holds), and the code says so.
void File::Impl::outcomeUnknown(DiskId disk) {
  pager.abandon();
  closeFiles(false);
  fail(E_OUTCOME_UNKNOWN, disk);
}

// A sync of a journal that an append made longer also writes the file's new length: the
// journal grows ahead instead, by zeros as long as its frames so far (at most a megabyte), so
// that most commits' syncs write their frames alone. The zeros go a page per write: one large
// write would leave large pages in the system's cache, and every later append would dirty
// (and write) a whole one. They lie past every frame, where replay stops at the first one that
// is no frame. A disk too full for them takes the append alone.
void File::Impl::growJournal(off_t end) {
  jnlSize = env->size(jnlFd);  // another station may have grown it
  if (jnlSize < 0 || end <= jnlSize) return;
  constexpr off_t kPage = 4096;
  const off_t step = std::clamp<off_t>(end - layout::kFrameBase, kPage, 1 << 20);
  const off_t target = (end + step + kPage - 1) / kPage * kPage;
  static const std::uint8_t zeros[kPage] = {};
  for (off_t at = std::max(jnlSize, off_t(jh.tail)); at < target;) {
    const off_t n = std::min(target, (at / kPage + 1) * kPage) - at;
    if (env->pwrite(jnlFd, zeros, std::size_t(n), at) != ssize_t(n)) {
      jnlSize = -1;
      return;
    }
    at += n;
  }
  jnlSize = target;
}

namespace {

struct Frame {
  FrameHead f;
  const std::uint8_t* payload;
};

// Walks the frames of generation gen in b (n bytes, from the frame base or a header's tail)
// and calls each(frames) with the page frames of every whole commit, in order; returns the
// bytes of those commits, and in `walked.valid` those of every frame that checked out. A torn
// or garbled frame, one of another generation, runs that do not fit the page, or a commit
// whose chain does not match end the walk: that update never happened (invariant 5). A whole
// commit that names a page its file cannot hold (invariant 19) ends it too, and sets
// `walked.garbled`: no update made that commit.
struct Walked {
  bool sized = false;  // the files' lengths before the walk are known (replay asks first)
  std::size_t valid = 0;
  bool garbled = false;
};
template <class Each>
std::size_t walkCommits(const std::uint8_t* b, std::size_t n, std::uint64_t gen, File::Impl& m,
                        Walked& walked, Each&& each) {
  const std::span<DiskFile> disks = m.pager.disks();
  std::size_t& valid = walked.valid;
  std::vector<Frame> pending;
  std::vector<std::uint8_t> scratch;
  std::vector<std::uint64_t> grown(disks.size(), 0);
  std::vector<char> asked(disks.size(), walked.sized);  // a file's length: once a walk at most
  bool outside = false;  // a frame of the commit in hand names a page past its file's bound
  std::uint64_t chain = gen;
  std::size_t at = 0, done = 0;
  valid = 0;
  walked.garbled = false;
  while (n - at >= kFrameHeadBytes) {
    const FrameHead f = FrameHead::decode(b + at);
    if (f.magic != kMagicFrame || f.gen != gen || f.len > (1u << 24) ||
        n - at - kFrameHeadBytes < f.len)
      break;
    const std::uint8_t* payload = b + at + kFrameHeadBytes;
    if (f.check != FrameHead::checkOf(b + at, payload, f.len)) break;
    if (f.type == kFramePage && (f.len < 8 || !pageOk(payload, f.len))) break;
    at += kFrameHeadBytes + f.len;
    valid = at;
    if (f.type == kFramePage || f.type == kFrameChanges) {
      if (f.disk >= disks.size()) break;
      if (f.type == kFramePage && f.len != disks[f.disk].pageSize) break;
      if (f.type == kFrameChanges) {
        scratch.assign(disks[f.disk].pageSize, 0);
        if (!FrameHead::applyRuns(payload, f.len, scratch.data(), scratch.size())) break;
      }
      // A frame past the bound may be what is left of an update that never happened (an
      // erased commit's frames behind a shorter one): only a whole commit is judged by it.
      if (f.type == kFramePage) ++grown[f.disk];
      if (!m.frameFits(DiskId::at(f.disk), f.page, grown[f.disk], asked[f.disk])) outside = true;
      chain = f.chain(chain);
      pending.push_back({f, payload});
    } else if (f.type == kFrameCommit) {
      if (f.len != 8 || rd64(payload) != chain || f.page != pending.size()) break;
      if (outside) {
        walked.garbled = true;
        break;
      }
      each(pending);
      pending.clear();
      chain = gen;
      done = at;
    } else {
      break;
    }
  }
  return done;
}

}  // namespace

// Invariant 19: a generation makes a file longer only by pages framed whole, each new page the
// one just past the file as it then was. So a frame may name a page of disk d only below the
// pages the file held when the walk began (its length, or past it the journalled pages) plus
// the pages framed whole so far in the walk (`grown`, this frame's among them): anything past
// that no update wrote, and replaying it would make the file as long as the page number says.
// The file's length is asked only for a page past what this station already knows it holds,
// once a walk (it does not change while other stations' frames are read; replay asks first).
bool File::Impl::frameFits(DiskId d, std::uint64_t pg, std::uint64_t grown, char& asked) {
  DiskFile& k = pager.disk(d);
  if (!k.present || k.fd < 0) return true;  // its frames are passed over
  if (pg < k.heldPages + grown) return true;
  if (asked) return false;
  asked = 1;
  const off_t size = env->size(k.fd);
  if (size < 0) fail(E_IO, d);
  k.heldPages = std::max<std::uint64_t>(k.heldPages, (std::uint64_t(size) + k.pageSize - 1) / k.pageSize);
  return pg < k.heldPages + grown;
}

// A changes frame applies to the journalled page, else to the page as it stands in its file;
// the result is checked once the frames are all applied, for the reason replay gives
// (invariant 5).
std::size_t File::Impl::takeFrames(const std::uint8_t* b, std::size_t n, bool& garbled) {
  const std::span<DiskFile> disks = pager.disks();
  std::vector<std::pair<std::size_t, std::uint32_t>> touched;
  Walked walked;
  const std::size_t done =
      walkCommits(b, n, jh.gen, *this, walked, [&](const std::vector<Frame>& fs) {
        for (const Frame& fr : fs) {
          DiskFile& k = disks[fr.f.disk];
          if (!k.present || k.fd < 0) continue;
          auto [it, fresh] = k.journalled.try_emplace(fr.f.page);
          std::vector<std::uint8_t>& img = it->second.data;
          if (fr.f.type == kFramePage) {
            img.assign(fr.payload, fr.payload + k.pageSize);
          } else {
            if (fresh) {
              if (auto c = k.cache.find(fr.f.page); c != k.cache.end()) {
                img = c->second.data;
              } else {
                img.assign(k.pageSize, 0);
                if (env->pread(k.fd, img.data(), k.pageSize, off_t(fr.f.page) * k.pageSize) < 0)
                  fail(E_IO, DiskId::at(fr.f.disk));
              }
            }
            FrameHead::applyRuns(fr.payload, fr.f.len, img.data(), k.pageSize);
          }
          touched.emplace_back(fr.f.disk, fr.f.page);
        }
      });
  garbled = walked.garbled;
  for (auto [d, pg] : touched) {
    DiskFile& k = disks[d];
    k.heldPages = std::max<std::uint64_t>(k.heldPages, std::uint64_t(pg) + 1);
    JournalPage& j = k.journalled[pg];
    j.ok = pageOk(j.data.data(), k.pageSize);
    if (auto c = k.cache.find(pg); c != k.cache.end()) {
      if (k.spare.size() < 64) k.spare.push_back(std::move(c->second.data));
      k.cache.erase(c);
    }
  }
  return done;
}

// The frames other stations committed since this station last read the journal, applied to
// its journalled pages (one read: on a share every call is a round trip).
void File::Impl::readNewFrames() {
  const std::uint64_t from = readTail, to = jh.tail;
  if (to - from > (std::uint64_t(1) << 30)) fail(E_BAD_JOURNAL, DiskId::journal());  // no journal's
  std::vector<std::uint8_t> buf(to - from);
  const ssize_t n = env->pread(jnlFd, buf.data(), buf.size(), off_t(from));
  if (n < 0) fail(E_IO, DiskId::journal());
  if (std::size_t(n) != buf.size()) fail(E_BAD_JOURNAL, DiskId::journal());
  bool garbled = false;
  if (takeFrames(buf.data(), buf.size(), garbled) != buf.size())
    fail(E_BAD_JOURNAL, DiskId::journal());
  readTail = to;
}

// Every frame of the journal, `size` long. A journal that cannot be read is no empty one: its
// updates would be given up.
std::vector<std::uint8_t> File::Impl::journalFrames(off_t size) {
  std::vector<std::uint8_t> buf;
  if (size > layout::kFrameBase) {
    buf.resize(std::size_t(size - layout::kFrameBase));
    const ssize_t n = env->pread(jnlFd, buf.data(), buf.size(), layout::kFrameBase);
    if (n < 0) fail(E_IO, DiskId::journal());
    buf.resize(std::size_t(n));
  }
  return buf;
}

// Invariant 20. REQUIRES: the update byte exclusively, unless around.
void File::Impl::readThrough(bool around) {
  forgetJournal();
  const off_t size = env->size(jnlFd);
  if (size < 0) fail(E_IO, DiskId::journal());
  if (size - layout::kFrameBase > (off_t(1) << 30))
    fail(E_BAD_JOURNAL, DiskId::journal());  // no journal's
  std::vector<std::uint8_t> buf = journalFrames(size);
  bool garbled = false;
  const std::uint64_t end = layout::kFrameBase + takeFrames(buf.data(), buf.size(), garbled);
  if (garbled && !around) fail(E_BAD_JOURNAL, DiskId::journal());
  if (!around && end > jh.tail) {
    // Commits synced past the header's tail (its write lost with the power): a replay would
    // have put them in place, so the header takes them in for every station to read.
    jh.tail = end;
    jh.counter += 1;
    writeJournalHeader();
  }
  readTail = std::max(jh.tail, end);
  seenGen = jh.gen;
  seenCounter = jh.counter;
  through = true;
}

// Invariant 20. REQUIRES: the update byte exclusively, the header just read.
void File::Impl::replayOrReadThrough(bool again) {
  if (!again && readingThrough()) return;  // no room for this journal's pages, found before
  if (readsAround) return readThrough(true);
  const JournalHeader was = jh;
  try {
    replay();
    noRoom = false;
  } catch (const Fail& e) {
    // A bulk load's recovery cuts and renames files: it is done whole or not at all.
    if (e.code != E_DISK_FULL || was.dirty > 1) throw;
    // Every page in place is still one of the generation's images (invariant 5), as after a
    // checkpoint cut short: the frames read over them give every committed update.
    noRoom = true;
    jh = was;
    readThrough(false);
  }
}

// Invariant 5.
void File::Impl::replay() {
  const std::span<DiskFile> disks = pager.disks();
  // REQUIRES: the update byte is held exclusively.
  pager.abandon();
  forgetJournal();
  // Invariant 13: a bulk load cut short is undone by the frames below, one committed is finished.
  if (jh.dirty == kBulkIntoEmpty) return bulk.empty(*this);
  if (jh.dirty == kBulkCommitted) return bulk.renameKeys(*this);
  std::vector<std::uint8_t> buf = journalFrames(env->size(jnlFd));
  // The files' lengths before the walk writes anything: the frames' bound starts there (a
  // journal at rest has no frame to judge).
  for (auto& k : disks) {
    if (!k.present || k.fd < 0 || buf.size() < kFrameHeadBytes) continue;
    const off_t len = env->size(k.fd);
    if (len < 0) fail(E_IO, DiskId::at(std::size_t(&k - disks.data())));
    k.heldPages = (std::uint64_t(len) + k.pageSize - 1) / k.pageSize;
  }
  std::vector<std::uint8_t> page;
  Walked walked;
  walked.sized = true;
  walkCommits(buf.data(), buf.size(), jh.gen, *this, walked, [&](const std::vector<Frame>& fs) {
    for (const Frame& fr : fs) {
      DiskFile& k = disks[fr.f.disk];
      if (!k.present || k.fd < 0) continue;
      const std::uint8_t* image = fr.payload;
      if (fr.f.type == kFrameChanges) {
        // The page in place holds, byte for byte, what this or a later update of the
        // generation left there: once the later ones are applied too, every byte is theirs.
        // So the page checks out only at the end of the replay, not here.
        page.assign(k.pageSize, 0);
        if (env->pread(k.fd, page.data(), k.pageSize, off_t(fr.f.page) * k.pageSize) < 0)
          fail(errnoCode(errno), DiskId::at(fr.f.disk));
        FrameHead::applyRuns(fr.payload, fr.f.len, page.data(), k.pageSize);
        image = page.data();
      }
      if (env->pwrite(k.fd, image, k.pageSize, off_t(fr.f.page) * k.pageSize) != ssize_t(k.pageSize))
        fail(errnoCode(errno), DiskId::at(fr.f.disk));
    }
  });
  // Invariant 19: a garbled commit is reported, and the journal left as it is; the repair
  // replays the commits before it.
  if (walked.garbled && !replayLostHeader) fail(E_BAD_JOURNAL, DiskId::journal());
  // An empty journal: nothing to redo (a tail past the frames starts a new generation).
  if (!walked.valid && !jh.dirty && jh.tail == std::uint64_t(layout::kFrameBase)) return;
  if (jh.dirty == kBulkLoading) bulk.cut(*this);  // the pages it wrote over are back: the rest goes
  bool durable = store.impl().durable;
  // The replayed pages must be on disk before the journal that holds them is given up.
  for (std::size_t d = 0; d < disks.size(); ++d)
    if (disks[d].present && disks[d].fd >= 0 && env->sync(disks[d].fd) != 0)
      fail(errnoCode(errno), DiskId::at(d));
  jh.gen += 1;
  jh.tail = layout::kFrameBase;
  jh.dirty = 0;
  jh.counter += 1;
  writeJournalHeader();
  if (env->sync(jnlFd) != 0 && durable) fail(errnoCode(errno), DiskId::journal());
  eraseFirstFrame();
  pager.dropCaches();
  for (auto& k : disks) k.heldPages = 0;  // a bulk load cut short left shorter files
  seenGen = jh.gen;
  seenCounter = jh.counter;
}

}  // namespace melvora::store
