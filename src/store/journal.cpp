// The journal (journal.h). The write order here is what recovery relies on (invariants 1 to 8
// of src/store/recovery.md, and invariant 16 for what an update reports):
//   commit      the frames (page images or their changed runs, then a commit frame chained
//               over them) appended; the header's counter and tail moved; the journal synced,
//               which is the commit point. Nothing in place changes.
//   checkpoint  the header marked; every journalled page written in place, in page order; every
//               file synced; only then a new generation's header, synced, and the first frame
//               of the old generation erased.
//   replay      every whole commit of the header's generation written in place again, in order
//               (a torn or garbled frame, another generation, a broken chain or a page past its
//               file's bound ends it: that update never happened); the files synced; then a new
//               generation, as a checkpoint ends.
// So a station that dies at any point leaves either the frames that prove an update (which
// replay writes again, whole pages and runs alike, however often it starts over) or none.
// The update byte decides who writes (locks.cpp): a commit, a checkpoint and a replay run with
// it held exclusively; other stations read the header under it, shared.
#include "store/journal.h"

#include <algorithm>
#include <new>
#include <cerrno>
#include <cstring>
#include <random>

#include "store/impl.h"
#include "store/locks.h"

namespace melvora::store {

using namespace ondisk;

void FrameWriter::page(DiskId d, std::uint32_t pg, const std::uint8_t* payload, std::uint32_t len,
                       bool changes) {
  const std::size_t at = out_.size();
  out_.resize(at + kFrameHeadBytes + len);
  FrameHead f{kMagicFrame, changes ? kFrameChanges : kFramePage, gen_, std::uint32_t(d.index()),
              pg, len, 0};
  f.encode(&out_[at], payload);
  chain_ = FrameHead::decode(&out_[at]).chain(chain_);
  std::memcpy(&out_[at + kFrameHeadBytes], payload, len);
  ++frames_;
}

void FrameWriter::commit() {
  std::uint8_t tailBytes[8];
  wr64(tailBytes, chain_);
  const std::size_t at = out_.size();
  out_.resize(at + commitBytes());
  std::memcpy(&out_[at + kFrameHeadBytes], tailBytes, 8);
  FrameHead{kMagicFrame, kFrameCommit, gen_, 0, frames_, 8, 0}.encode(&out_[at], tailBytes);
  chain_ = gen_;
  frames_ = 0;
}

bool Journal::durable() const {
  return store_.durable;
}

void Journal::open(int fd, bool around) {
  MELVORA_EXPECTS(state_ == State::Closed && fd >= 0);
  fd_ = fd;
  state_ = around ? State::ReadingAround : State::Following;
}

bool Journal::takeHolds(std::uint8_t* out, ssize_t& n) {
  if (holdsGot_ < 0 || !lock_.tableHeld()) return false;
  n = holdsGot_;
  std::memcpy(out, holds_.data() + layout::kHoldBase, std::size_t(n));
  return true;
}

void Journal::close() {
  holdsGot_ = -1;
  if (fd_ >= 0) pager_.env().close(fd_);
  fd_ = -1;
  size_ = -1;
  state_ = State::Closed;
  readTail_ = layout::kFrameBase;
  noRoom_ = false;
  seenGen_ = seenCounter_ = ~0ull;
}

void Journal::sync() {
  if (durable() && pager_.env().sync(fd_) != 0) fail(errnoCode(errno), DiskId::journal());
}

void Journal::setThrough(bool on) {
  if (on && state_ == State::Following) state_ = State::ReadingThrough;
  if (!on && state_ == State::ReadingThrough) state_ = State::Following;
}

bool Journal::readingThrough() const {
  return (state_ == State::ReadingThrough || state_ == State::ReadingAround) &&
         jh_.gen == seenGen_ && jh_.counter == seenCounter_;
}

// ---- the header ----

bool Journal::readHeader() {
  MELVORA_EXPECTS(isOpen());
  std::uint8_t b[kJournalHeaderBytes] = {};
  ssize_t n;
  holdsGot_ = -1;
  if (lock_.tableHeld()) {
    // The hold table is locked with the update byte: it comes in the same read.
    static_assert(layout::kJnlHeader == 0 && kJournalHeaderBytes <= layout::kHoldBase);
    holds_.resize(std::size_t(layout::kHoldBase) + layout::kHoldSlots * kHoldSlotBytes);
    n = pager_.env().pread(fd_, holds_.data(), holds_.size(), layout::kJnlHeader);
    if (n < 0) fail(errnoCode(errno), DiskId::journal());
    std::memcpy(b, holds_.data(), std::size_t(std::min<ssize_t>(n, sizeof b)));
    holdsGot_ = std::max<ssize_t>(0, n - ssize_t(layout::kHoldBase));
    n = std::min<ssize_t>(n, sizeof b);
  } else {
    n = pager_.env().pread(fd_, b, sizeof b, layout::kJnlHeader);
    if (n < 0) fail(errnoCode(errno), DiskId::journal());
  }
  if (JournalHeader::decode(b, std::size_t(n), jh_)) {
    jh_.tail = std::max<std::uint64_t>(jh_.tail, layout::kFrameBase);
    return true;
  }
  // No usable header: a journal that was never written, was cut or was garbled.
  if (readsAround()) {
    // Read around it: the frames behind it count from the generation of the first, and
    // nothing is written.
    jh_ = JournalHeader{};
    if (const auto gen = firstFrameGeneration()) jh_.gen = jh_.counter = *gen;
    jh_.tail = layout::kFrameBase;
    return true;
  }
  if (!lock_.exclusive()) return false;
  // Frames behind it may hold committed updates not yet written in place: a new header would
  // lose them for good. The journal is reported instead, until a repair replays what the
  // frames' own checksums and chain prove, from the generation of the first frame.
  if (const auto gen = firstFrameGeneration()) {
    if (!replayLostHeader_) fail(E_BAD_JOURNAL, DiskId::journal());
    jh_ = JournalHeader{};
    jh_.gen = jh_.counter = *gen;
    jh_.tail = layout::kFrameBase;
    jh_.dirty = 1;
    replay();  // ends with a header of a new generation
    return true;
  }
  newJournal();
  return true;
}

std::optional<std::uint64_t> Journal::firstFrameGeneration() {
  Env& env = pager_.env();
  std::uint8_t h[kFrameHeadBytes] = {};
  if (env.pread(fd_, h, sizeof h, layout::kFrameBase) != ssize_t(sizeof h)) return std::nullopt;
  const FrameHead f = FrameHead::decode(h);
  if (f.magic != kMagicFrame ||
      (f.type != kFramePage && f.type != kFrameCommit && f.type != kFrameChanges) ||
      f.len > (1u << 24))
    return std::nullopt;
  // A page image's check covers its first 8 bytes, a changes frame's all of them.
  const std::uint32_t want = f.type == kFrameChanges ? f.len : std::min<std::uint32_t>(f.len, 8);
  std::vector<std::uint8_t> payload(want);
  if (env.pread(fd_, payload.data(), want, layout::kFrameBase + off_t(kFrameHeadBytes)) !=
          ssize_t(want) ||
      f.check != FrameHead::checkOf(h, payload.data(), f.len))
    return std::nullopt;
  return f.gen;
}

// A journal of a generation of its own, so that frames of an old one are never replayed.
void Journal::newJournal() {
  MELVORA_EXPECTS(isOpen() && !readsAround());
  jh_ = JournalHeader{};
  jh_.tail = layout::kFrameBase;
  jh_.gen = (std::uint64_t(pager_.env().nowMs()) << 16) ^ std::random_device{}();
  jh_.counter = jh_.gen;
  writeHeader();
}

void Journal::writeHeader() {
  MELVORA_EXPECTS(isOpen() && !readsAround());
  std::uint8_t b[kJournalHeaderBytes];
  jh_.encode(b);
  if (pager_.env().pwrite(fd_, b, sizeof b, layout::kJnlHeader) != ssize_t(sizeof b))
    fail(errnoCode(errno), DiskId::journal());
}

// Once a new generation's header is on disk, the frames of the old one stay behind it until
// new frames cover them. Should the header be lost later, the first of them would be taken
// for updates not yet in place (invariant 15) and replayed over pages that have gone past
// them (keys built again, a bulk load): so the first is erased. Nothing depends on it
// landing: the header alone says which frames count.
void Journal::eraseFirstFrame() {
  static const std::uint8_t zero[kFrameHeadBytes] = {};
  pager_.env().pwrite(fd_, zero, sizeof zero, layout::kFrameBase);
}

// ---- other stations' commits ----

// What this station has cached is good only while no other station has committed since
// (invariant 9): a commit in the same generation adds its frames to the journalled pages, a
// new generation (a checkpoint put them in place) or a change the frames do not tell starts
// over from the pages in place.
void Journal::refresh() {
  MELVORA_EXPECTS(isOpen());
  if (jh_.gen == seenGen_ && jh_.counter == seenCounter_) return;
  if (readsAround()) return readThrough(true);
  if (jh_.gen != seenGen_ || jh_.tail <= readTail_) forget();
  if (jh_.tail > readTail_) {
    try {
      readNewFrames();
    } catch (...) {
      forget();
      throw;
    }
  }
  markSeen();
}

void Journal::forget() {
  pager_.dropJournalled();
  pager_.dropCaches();
  for (auto& k : pager_.disks()) k.heldPages = 0;
  setThrough(false);
  readTail_ = layout::kFrameBase;
  seenGen_ = seenCounter_ = ~0ull;
}

void Journal::syncFiles() {
  if (!durable()) return;
  for (std::size_t d = 0; d < pager_.disks().size(); ++d) {
    const DiskFile& k = pager_.disks()[d];
    if (k.present && k.fd >= 0 && pager_.env().sync(k.fd) != 0)
      fail(errnoCode(errno), DiskId::at(d));
  }
}

// ---- checkpoint ----

// Invariant 7: every page the journal holds written in place and every file on disk before
// the new generation is.
void Journal::checkpoint() {
  MELVORA_EXPECTS(lock_.exclusive() && isOpen() && !readsAround());
  refresh();  // the header just read
  if (pager_.journalledPages()) {
    // Invariant 4: a station that finds the mark knows a checkpoint stopped half way.
    const std::uint32_t was = jh_.dirty;
    jh_.dirty = 1;
    writeHeader();
    try {
      writeJournalledInPlace();
      syncFiles();
    } catch (const Fail& e) {
      // Invariant 8: every page in place is still one of this generation's images, and the
      // frames hold the newest: the generation stays, and the next checkpoint tries again.
      if (e.code == E_DISK_FULL) noRoom_ = true;
      jh_.dirty = was;
      try {
        writeHeader();
      } catch (const Fail&) {
      }
      throw;
    }
  } else {
    syncFiles();
  }
  jh_.gen += 1;
  jh_.tail = layout::kFrameBase;
  jh_.dirty = 0;
  jh_.counter += 1;
  writeHeader();
  sync();
  eraseFirstFrame();
  noRoom_ = false;
  setThrough(false);
  // The pages are in place now: what was journalled is this station's clean cache.
  pager_.keepJournalledAsClean();
  readTail_ = layout::kFrameBase;
  markSeen();
}

// The journalled pages of each disk file in page order, a run of neighbouring pages a write.
void Journal::writeJournalledInPlace() {
  std::vector<std::uint32_t> order;
  std::vector<std::uint8_t> run;
  for (std::size_t d = 0; d < pager_.disks().size(); ++d) {
    DiskFile& k = pager_.disks()[d];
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
      if (pager_.env().pwrite(k.fd, run.data(), run.size(), off_t(first) * k.pageSize) !=
          ssize_t(run.size()))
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

// ---- commit ----

Journal::Committed Journal::commit() {
  MELVORA_EXPECTS(lock_.exclusive() && isOpen() && !readsAround());
  const std::span<DiskFile> disks = pager_.disks();
  Env& env = pager_.env();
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
  runBuf_.clear();
  std::size_t bytes = 0;
  for (std::size_t d = 0; d < disks.size(); ++d)
    for (auto& [pg, data] : disks[d].dirty) {
      sealPage(data.data(), disks[d].pageSize);
      const std::size_t at = runBuf_.size();
      const std::vector<std::uint8_t>* before = nullptr;
      if (auto j = disks[d].journalled.find(pg); j != disks[d].journalled.end()) {
        if (j->second.ok) before = &j->second.data;
      } else if (auto c = disks[d].cache.find(pg); c != disks[d].cache.end()) {
        before = &c->second.data;
      }
      const bool runs = before && before->size() == disks[d].pageSize &&
                        changedRuns(before->data(), data.data(), disks[d].pageSize, runBuf_);
      // (A page written back unchanged has no runs and goes whole.)
      pieces.push_back({d, pg, at, runs ? runBuf_.size() - at : 0});
      bytes += kFrameHeadBytes + (pieces.back().len ? pieces.back().len : disks[d].pageSize);
    }
  const std::size_t pages = pieces.size();
  if (!pages) return Committed::Done;
  bytes += FrameWriter::commitBytes();
  // A checkpoint that failed after an earlier commit is tried again here; failing again, it
  // fails this update, which has changed nothing yet.
  if ((jh_.tail > std::uint64_t(layout::kFrameBase) &&
       jh_.tail + bytes > std::uint64_t(layout::kJournalLimit)) ||
      pager_.journalledPages() > store_.limits.journalledPages)
    checkpoint();

  // Invariant 3: the page images or their changes and the commit frame, appended and synced.
  std::vector<std::uint8_t>& buf = jbuf_;
  buf.clear();
  buf.reserve(bytes);
  FrameWriter frames(buf, jh_.gen);
  for (const Piece& p : pieces) {
    if (p.len)
      frames.page(DiskId::at(p.d), p.pg, &runBuf_[p.runs], std::uint32_t(p.len), true);
    else
      frames.page(DiskId::at(p.d), p.pg, disks[p.d].dirty[p.pg].data(), disks[p.d].pageSize);
  }
  const off_t commitAt = off_t(buf.size());  // where the commit frame lies in buf
  frames.commit();

  const off_t start = off_t(jh_.tail);
  const bool durable = this->durable();
  const std::size_t frameBytes = buf.size();
  std::size_t pad = 0;  // zeros the journal grows by that go with the frames
  if (durable && start + off_t(frameBytes) > size_) pad = growJournal(start + off_t(frameBytes));
  // Invariant 16: what the update reports is what every later station sees. Until the sync
  // below it is not durable, and a failure takes it back: a frame write that failed left no
  // whole commit frame; after that the commit frame is erased and the old header put back,
  // synced. Where the commit frame cannot be erased but can be synced and no other station has
  // the file open, every later station is a first opener, whose replay finds it: it stands.
  // Where neither can be made sure, nobody can say what a later station will find.
  const std::uint64_t oldTail = jh_.tail, oldCounter = jh_.counter;
  auto takeBack = [&](int code, bool syncFailed) {
    const std::uint64_t newTail = jh_.tail, newCounter = jh_.counter;
    jh_.counter = oldCounter;
    jh_.tail = oldTail;
    const Erase e = eraseCommit(start + commitAt);
    pager_.abandon();
    if (e == Erase::Done) fail(code, DiskId::journal());
    if (e == Erase::Untouched && !syncFailed && lock_.othersOpen() == 0 &&
        (!durable || env.sync(fd_) == 0)) {
      jh_.counter = newCounter;
      jh_.tail = newTail;
      return Committed::Unsaid;
    }
    fail(E_OUTCOME_UNKNOWN, DiskId::journal());
  };
  bool written = false;
  if (pad) {
    // Nothing names what lies past the tail until the header does, so frames and zeros
    // written in part are no commit; a disk too full for the zeros takes the frames alone.
    buf.resize(frameBytes + pad, 0);
    written = env.pwrite(fd_, buf.data(), buf.size(), start) == ssize_t(buf.size());
    buf.resize(frameBytes);
    size_ = written ? start + off_t(frameBytes + pad) : -1;
  }
  if (!written && env.pwrite(fd_, buf.data(), frameBytes, start) != ssize_t(frameBytes)) {
    const int c = errnoCode(errno);
    pager_.abandon();
    fail(c, DiskId::journal());
  }
  // Invariant 4: the header tells the other stations where the frames end; it is synced with
  // them, so that once the commit point is passed nothing is left to write for them to see it.
  jh_.counter += 1;
  jh_.tail += frameBytes;
  try {
    writeHeader();
  } catch (const Fail& f) {
    return takeBack(f.code, false);
  }
  // Invariant 3: the commit point.
  if (durable && env.sync(fd_) != 0) takeBack(errnoCode(errno), true);
  // The update is done from here on; what follows only tidies up and cannot undo it.
  markSeen();
  readTail_ = jh_.tail;
  try {
    pager_.keepAsJournalled();
  } catch (const std::bad_alloc&) {
    // Committed all the same (invariant 16). Out of memory the pages were not moved: this
    // station forgets what it holds of the journal and reads the frames again at its next
    // operation, so that it never writes in place journalled pages that miss this commit.
    pager_.abandon();
    forget();
    return Committed::Done;
  }
  try {
    if (jh_.tail > std::uint64_t(layout::kJournalLimit) ||
        pager_.journalledPages() > store_.limits.journalledPages)
      checkpoint();
  } catch (const Fail&) {
    // Committed all the same: the pages stay journalled until a checkpoint gets through.
  } catch (const std::bad_alloc&) {
    // The same: a checkpoint out of memory leaves the journal as the next one finds it.
  }
  return Committed::Done;
}

// Takes back a commit not yet known durable (invariant 16): its commit frame erased and the
// header as it was before (jh_ holds it again), both synced. Untouched: the erase could not be
// written, the commit frame stands as it was; Unsure: the erase was written, the rest failed.
Journal::Erase Journal::eraseCommit(off_t at) {
  Env& env = pager_.env();
  static const std::uint8_t zero[kFrameHeadBytes] = {};
  if (env.pwrite(fd_, zero, sizeof zero, at) != ssize_t(sizeof zero)) return Erase::Untouched;
  std::uint8_t b[kJournalHeaderBytes];
  jh_.encode(b);
  if (env.pwrite(fd_, b, sizeof b, layout::kJnlHeader) != ssize_t(sizeof b)) return Erase::Unsure;
  if (durable() && env.sync(fd_) != 0) return Erase::Unsure;
  return Erase::Done;
}

// A sync of a journal that an append made longer also writes the file's new length: the
// journal grows ahead instead, by zeros as long as its frames so far (at most a megabyte), so
// that most commits' syncs write their frames alone. The zeros go a page per write: one large
// write would leave large pages in the system's cache, and every later append would dirty
// (and write) a whole one. They lie past every frame, where replay stops at the first one that
// is no frame. A disk too full for them takes the append alone. On a share, where each write
// is a round trip and no cache of ours keeps the pages, they go with the frames in their one
// write instead: what is returned is the count of zeros to append to the frames ending at end.
std::size_t Journal::growJournal(off_t end) {
  Env& env = pager_.env();
  size_ = env.size(fd_);  // another station may have grown it
  if (size_ < 0 || end <= size_) return 0;
  constexpr off_t kPage = 4096;
  const off_t step = std::clamp<off_t>(end - layout::kFrameBase, kPage, 1 << 20);
  const off_t target = (end + step + kPage - 1) / kPage * kPage;
  if (env.remote(fd_)) return std::size_t(target - end);
  static const std::uint8_t zeros[kPage] = {};
  for (off_t at = std::max(size_, off_t(jh_.tail)); at < target;) {
    const off_t n = std::min(target, (at / kPage + 1) * kPage) - at;
    if (env.pwrite(fd_, zeros, std::size_t(n), at) != ssize_t(n)) {
      size_ = -1;
      return 0;
    }
    at += n;
  }
  size_ = target;
  return 0;
}

// ---- reading frames ----

// Walks the frames of generation gen in b (n bytes, from the frame base or a header's tail)
// and calls each(frames) with the page frames of every whole commit, in order; returns the
// bytes of those commits, and in `walked.valid` those of every frame that checked out. A torn
// or garbled frame, one of another generation, runs that do not fit the page, or a commit
// whose chain does not match end the walk: that update never happened (invariant 5). A whole
// commit that names a page its file cannot hold (invariant 19) ends it too, and sets
// `walked.garbled`: no update made that commit.
template <class Each>
std::size_t Journal::walkCommits(const std::uint8_t* b, std::size_t n, std::uint64_t gen,
                                 Walked& walked, Each&& each) {
  const std::span<DiskFile> disks = pager_.disks();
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
      if (!frameFits(DiskId::at(f.disk), f.page, grown[f.disk], asked[f.disk])) outside = true;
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

// Invariant 19: a generation makes a file longer only by pages framed whole, each new page the
// one just past the file as it then was. So a frame may name a page of disk d only below the
// pages the file held when the walk began (its length, or past it the journalled pages) plus
// the pages framed whole so far in the walk (`grown`, this frame's among them): anything past
// that no update wrote, and replaying it would make the file as long as the page number says.
// The file's length is asked only for a page past what this station already knows it holds,
// once a walk (it does not change while other stations' frames are read; replay asks first).
bool Journal::frameFits(DiskId d, std::uint64_t pg, std::uint64_t grown, char& asked) {
  DiskFile& k = pager_.disk(d);
  if (!k.present || k.fd < 0) return true;  // its frames are passed over
  if (pg < k.heldPages + grown) return true;
  if (asked) return false;
  asked = 1;
  const off_t size = pager_.env().size(k.fd);
  if (size < 0) fail(E_IO, d);
  k.heldPages =
      std::max<std::uint64_t>(k.heldPages, (std::uint64_t(size) + k.pageSize - 1) / k.pageSize);
  return pg < k.heldPages + grown;
}

// A changes frame applies to the journalled page, else to the page as it stands in its file;
// the result is checked once the frames are all applied, for the reason replay gives
// (invariant 5).
std::size_t Journal::takeFrames(const std::uint8_t* b, std::size_t n, bool& garbled) {
  const std::span<DiskFile> disks = pager_.disks();
  std::vector<std::pair<std::size_t, std::uint32_t>> touched;
  Walked walked;
  const std::size_t done = walkCommits(b, n, jh_.gen, walked, [&](const std::vector<Frame>& fs) {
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
            if (pager_.env().pread(k.fd, img.data(), k.pageSize, off_t(fr.f.page) * k.pageSize) < 0)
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
void Journal::readNewFrames() {
  const std::uint64_t from = readTail_, to = jh_.tail;
  if (to - from > (std::uint64_t(1) << 30)) fail(E_BAD_JOURNAL, DiskId::journal());  // no journal's
  std::vector<std::uint8_t> buf(to - from);
  const ssize_t n = pager_.env().pread(fd_, buf.data(), buf.size(), off_t(from));
  if (n < 0) fail(E_IO, DiskId::journal());
  if (std::size_t(n) != buf.size()) fail(E_BAD_JOURNAL, DiskId::journal());
  bool garbled = false;
  if (takeFrames(buf.data(), buf.size(), garbled) != buf.size())
    fail(E_BAD_JOURNAL, DiskId::journal());
  readTail_ = to;
}

// Every frame of the journal, `size` long. A journal that cannot be read is no empty one: its
// updates would be given up.
std::vector<std::uint8_t> Journal::journalFrames(off_t size) {
  std::vector<std::uint8_t> buf;
  if (size > layout::kFrameBase) {
    buf.resize(std::size_t(size - layout::kFrameBase));
    const ssize_t n = pager_.env().pread(fd_, buf.data(), buf.size(), layout::kFrameBase);
    if (n < 0) fail(E_IO, DiskId::journal());
    buf.resize(std::size_t(n));
  }
  return buf;
}

// ---- reading through, replay ----

// Invariant 20.
void Journal::readThrough(bool around) {
  MELVORA_EXPECTS(isOpen() && (around || lock_.exclusive()));
  forget();
  const off_t size = pager_.env().size(fd_);
  if (size < 0) fail(E_IO, DiskId::journal());
  if (size - layout::kFrameBase > (off_t(1) << 30))
    fail(E_BAD_JOURNAL, DiskId::journal());  // no journal's
  std::vector<std::uint8_t> buf = journalFrames(size);
  bool garbled = false;
  const std::uint64_t end = layout::kFrameBase + takeFrames(buf.data(), buf.size(), garbled);
  if (garbled && !around) fail(E_BAD_JOURNAL, DiskId::journal());
  if (!around && end > jh_.tail) {
    // Commits synced past the header's tail (its write lost with the power): a replay would
    // have put them in place, so the header takes them in for every station to read.
    jh_.tail = end;
    jh_.counter += 1;
    writeHeader();
  }
  readTail_ = std::max(jh_.tail, end);
  markSeen();
  setThrough(true);
}

// Invariant 20, the header just read.
void Journal::replayOrReadThrough(bool again) {
  MELVORA_EXPECTS(lock_.exclusive() && isOpen());
  if (!again && readingThrough()) return;  // no room for this journal's pages, found before
  if (readsAround()) return readThrough(true);
  const JournalHeader was = jh_;
  try {
    replay();
    noRoom_ = false;
  } catch (const Fail& e) {
    // A bulk load's recovery cuts and renames files: it is done whole or not at all.
    if (e.code != E_DISK_FULL || was.dirty > 1) throw;
    // Every page in place is still one of the generation's images (invariant 5), as after a
    // checkpoint cut short: the frames read over them give every committed update.
    noRoom_ = true;
    jh_ = was;
    readThrough(false);
  }
}

// Invariant 5.
void Journal::replay() {
  MELVORA_EXPECTS(lock_.exclusive() && isOpen() && !readsAround());
  const std::span<DiskFile> disks = pager_.disks();
  Env& env = pager_.env();
  pager_.abandon();
  forget();
  // Invariant 13: a bulk load cut short is undone by the frames below, one committed is finished.
  if (jh_.dirty == kBulkIntoEmpty) return recovery_.bulkEmpty();
  if (jh_.dirty == kBulkCommitted) return recovery_.bulkRenameKeys();
  std::vector<std::uint8_t> buf = journalFrames(env.size(fd_));
  // The files' lengths before the walk writes anything: the frames' bound starts there (a
  // journal at rest has no frame to judge).
  for (std::size_t d = 0; d < disks.size(); ++d) {
    DiskFile& k = disks[d];
    if (!k.present || k.fd < 0 || buf.size() < kFrameHeadBytes) continue;
    const off_t len = env.size(k.fd);
    if (len < 0) fail(E_IO, DiskId::at(d));
    k.heldPages = (std::uint64_t(len) + k.pageSize - 1) / k.pageSize;
  }
  std::vector<std::uint8_t> page;
  Walked walked;
  walked.sized = true;
  walkCommits(buf.data(), buf.size(), jh_.gen, walked, [&](const std::vector<Frame>& fs) {
    for (const Frame& fr : fs) {
      DiskFile& k = disks[fr.f.disk];
      if (!k.present || k.fd < 0) continue;
      const std::uint8_t* image = fr.payload;
      if (fr.f.type == kFrameChanges) {
        // The page in place holds, byte for byte, what this or a later update of the
        // generation left there: once the later ones are applied too, every byte is theirs.
        // So the page checks out only at the end of the replay, not here.
        page.assign(k.pageSize, 0);
        if (env.pread(k.fd, page.data(), k.pageSize, off_t(fr.f.page) * k.pageSize) < 0)
          fail(errnoCode(errno), DiskId::at(fr.f.disk));
        FrameHead::applyRuns(fr.payload, fr.f.len, page.data(), k.pageSize);
        image = page.data();
      }
      if (env.pwrite(k.fd, image, k.pageSize, off_t(fr.f.page) * k.pageSize) != ssize_t(k.pageSize))
        fail(errnoCode(errno), DiskId::at(fr.f.disk));
    }
  });
  // Invariant 19: a garbled commit is reported, and the journal left as it is; the repair
  // replays the commits before it.
  if (walked.garbled && !replayLostHeader_) fail(E_BAD_JOURNAL, DiskId::journal());
  // An empty journal: nothing to redo (a tail past the frames starts a new generation).
  if (!walked.valid && !jh_.dirty && jh_.tail == std::uint64_t(layout::kFrameBase)) return;
  // A bulk load cut short: the pages it wrote over are back, the rest goes.
  if (jh_.dirty == kBulkLoading) recovery_.bulkCut();
  // The replayed pages must be on disk before the journal that holds them is given up.
  for (std::size_t d = 0; d < disks.size(); ++d)
    if (disks[d].present && disks[d].fd >= 0 && env.sync(disks[d].fd) != 0)
      fail(errnoCode(errno), DiskId::at(d));
  jh_.gen += 1;
  jh_.tail = layout::kFrameBase;
  jh_.dirty = 0;
  jh_.counter += 1;
  writeHeader();
  if (env.sync(fd_) != 0 && durable()) fail(errnoCode(errno), DiskId::journal());
  eraseFirstFrame();
  pager_.dropCaches();
  for (auto& k : disks) k.heldPages = 0;  // a bulk load cut short left shorter files
  markSeen();
}

}  // namespace melvora::store
