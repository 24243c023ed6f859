// The public File operations: the record buffer, then each operation, which catches the
// store's failures and leaves the code behind.
#include <fcntl.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "store/impl.h"

namespace melvora::store {

using namespace ondisk;

namespace {
// Largest value a number field takes: the smaller of what its digits and its storage allow. In 2
// bytes, 4 digits give 9999, while 5 digits are held to 32767 instead of 99999. A Long ignores its
// digits.
std::int64_t fieldMax(const FieldDecl& f) {
  if (f.kind == Kind::Long) return INT32_MAX;
  std::int64_t m = 1;
  for (int i = 0; i < f.digits; ++i) m *= 10;
  std::int64_t cap = fieldBytes(f) == 2 ? INT16_MAX : INT32_MAX;
  return std::min(m - 1, cap);
}
}  // namespace

// ---------------------------------------------------------------------------------------------
// File: the buffer

File::File(Store& store, FileDecl decl) : impl_(std::make_unique<Impl>(store, std::move(decl))) {}
File::~File() = default;

const FileDecl& File::decl() const {
  return impl_->decl;
}
// The -1 for an unknown name can be passed on: text and number then give an empty string and 0,
// and the setters do nothing.
int File::fieldIndex(std::string_view name) const {
  for (std::size_t i = 0; i < impl_->decl.fields.size(); ++i)
    if (impl_->decl.fields[i].name == name) return int(i);
  return -1;
}
// An unknown name gives index -1, which GET and SET by key refuse with E_NOT_FOUND.
KeyRef File::key(std::string_view name) const {
  for (std::size_t i = 0; i < impl_->decl.keys.size(); ++i)
    if (impl_->decl.keys[i].name == name) return KeyRef{int(i)};
  return KeyRef{-1};
}

std::string File::text(int field) const {
  auto& m = *impl_;
  if (field < 0 || field >= int(m.decl.fields.size())) return {};
  return m.buffer.record().substr(m.off[field], fieldBytes(m.decl.fields[field]));
}
void File::setText(int field, std::string_view v) {
  auto& m = *impl_;
  if (field < 0 || field >= int(m.decl.fields.size())) return;
  const FieldDecl& f = m.decl.fields[field];
  if (isNumber(f.kind)) return;
  // In place, cut or blank padded: an import sets every cell of every row through here.
  const std::size_t n = std::size_t(fieldBytes(f)), k = std::min(n, v.size());
  char* at = m.buffer.record().data() + m.off[field];
  if (k) std::memmove(at, v.data(), k);  // v may be a view of this very buffer
  std::memset(at + k, ' ', n - k);
}
std::int64_t File::number(int field) const {
  auto& m = *impl_;
  if (field < 0 || field >= int(m.decl.fields.size())) return 0;
  const FieldDecl& f = m.decl.fields[field];
  if (!isNumber(f.kind)) return 0;
  return decodeNumber(f, m.buffer.record().data() + m.off[field]);
}
void File::setNumber(int field, std::int64_t v) {
  auto& m = *impl_;
  if (field < 0 || field >= int(m.decl.fields.size())) return;
  const FieldDecl& f = m.decl.fields[field];
  if (!isNumber(f.kind)) return;
  std::int64_t mx = fieldMax(f);
  v = std::clamp(v, f.kind == Kind::Long ? std::int64_t(INT32_MIN) : -mx, mx);
  auto* p = reinterpret_cast<std::uint8_t*>(&m.buffer.record()[m.off[field]]);
  if (fieldBytes(f) == 2)
    wr16(p, std::uint16_t(std::int16_t(v)));
  else
    wr32(p, std::uint32_t(std::int32_t(v)));
}
std::string File::memo() const {
  if (!impl_->fetchMemo()) return std::string(std::size_t(impl_->decl.memoSize), ' ');
  return impl_->buffer.memo();
}
void File::setMemo(std::string_view v) {
  std::string s(v.substr(0, std::size_t(impl_->decl.memoSize)));
  s.resize(std::size_t(impl_->decl.memoSize), ' ');
  impl_->buffer.setMemo(s);
}
File::Buffer File::buffer() const {
  return Buffer{impl_->buffer.record(), memo()};
}
void File::setBuffer(const Buffer& b) {
  RecordBuffer& buf = impl_->buffer;
  if (b.record.size() == buf.record().size()) buf.record() = b.record;
  if (buf.memoFits(b.memo)) buf.setMemo(b.memo);
}

void File::CLEAR(int how) {
  auto& m = *impl_;
  std::string& rec = m.buffer.record();
  for (std::size_t i = 0; i < m.decl.fields.size(); ++i) {
    const FieldDecl& f = m.decl.fields[i];
    if (isNumber(f.kind)) {
      std::int64_t mx = fieldMax(f);
      std::int64_t lo = f.kind == Kind::Long ? std::int64_t(INT32_MIN) : -mx;
      setNumber(int(i), how < 0 ? lo : how > 0 ? mx : 0);
    } else {
      std::memset(&rec[m.off[i]], how < 0 ? 0x00 : how > 0 ? 0xFF : ' ', fieldBytes(f));
    }
  }
  m.buffer.blankMemo();
  m.store.impl().set(E_OK);
}

// ---------------------------------------------------------------------------------------------
// File: operations. Each catches the store's failures and leaves the code behind.


void File::SHARE() {
  run(
      *impl_, [&] { impl_->openFiles(false); }, false);
}
void File::OPEN() {
  auto& m = *impl_;
  const bool wasShared = m.opened == Opened::Shared;
  run(
      m, [&] { m.openFiles(true); }, false);
  // An OPEN refused on a file this station had shared leaves it shared, with OPEN's error.
  if (wasShared && !m.isOpen()) {
    try {
      m.openFiles(false);
    } catch (const Fail&) {
    }
    m.unlockUpdate();
  }
}
void File::CREATE() {
  run(
      *impl_, [&] { impl_->createFiles(); }, false);
}
void File::CLOSE() {
  run(
      *impl_, [&] { impl_->closeFiles(); }, false);
}
bool File::isOpen() const {
  return impl_->isOpen();
}
std::int64_t File::POINTER() const {
  return impl_->cursor.record();
}
bool File::EOF_() const {
  return impl_->cursor.eof();
}
bool File::BOF() const {
  return impl_->cursor.bof();
}

std::int64_t File::RECORDS() {
  // Stays 0 when the count fails; the code left behind tells that from an empty file.
  std::int64_t n = 0;
  run(*impl_, [&] {
    impl_->beginRead();
    n = impl_->liveCount();
  });
  return n;
}

std::uint64_t File::CHANGES() {
  std::uint64_t n = 0;
  run(*impl_, [&] {
    impl_->beginRead();
    // a checkpoint moves the counter too, and a new journal starts both afresh
    const ondisk::JournalHeader& jh = impl_->journal.header();
    n = jh.counter * 0x9E3779B97F4A7C15ull ^ jh.gen;
  });
  return n;
}

namespace {
// A read: finds a record under the read lock, holds it when a HOLD is armed (waiting as the
// caller asked, with the update byte let go while waiting), and only then fills the buffer.
// `find` returns the record number (0: none) and may note where it was found.
template <class Find, class Done>
void readOp(File::Impl& m, Find&& find, Done&& done) {
  auto& s = m.store.impl();
  // Only a held read can wait; the others need no clock.
  const std::int64_t start = m.holds.armed() ? m.env->steadyMs() : 0;
  const bool forUpdate = m.holds.armed() && s.updateScopes > 0 && s.scopes.depth == 0 && !m.batch.any();
  int tries = 0;
  for (;;) {
    m.beginRead(forUpdate);
    std::uint32_t r;
    try {
      r = find();
    } catch (const Fail&) {
      m.holds.disarm();  // the read that HOLD armed found nothing
      throw;
    }
    if (!r) return;
    // A held record is about to be changed: its memo comes with it.
    const bool withMemo = s.scopes.memos || m.holds.armed();
    std::string rec, memo;
    m.readRecord(r, rec);
    if (withMemo) m.loadMemo(r, memo);
    if (m.holds.armed()) {
      std::int64_t who = m.holds.holder(m.holdFiles(), r, true);
      if (who >= 0) {
        // A batch keeps the update byte, which the holder may need before it lets go.
        if (m.batch.open()) {
          m.holds.disarm();
          fail(E_ALREADY_HELD);
        }
        m.unlockUpdate();
        ++tries;
        const double waited = double(m.env->steadyMs() - start) / 1000;
        if (s.staleLimit >= 0 && waited > s.staleLimit) {
          m.holds.breakHold(m.holdFiles(), int(who),
                            r);  // waited on longer than the limit: the hold is stale
          continue;
        }
        if (m.holds.seconds() >= 0 && waited >= std::floor(m.holds.seconds()) && tries >= 2) {
          m.holds.disarm();
          fail(E_ALREADY_HELD);
        }
        m.env->sleepMs(tries < 2 ? 1 : 50);
        continue;
      }
      m.holds.disarm();
    }
    if (withMemo)
      m.buffer.loaded(r, std::move(rec), std::move(memo));
    else
      m.buffer.loadedWithoutMemo(r, std::move(rec));
    m.cursor.setRecord(r);
    done(r);
    if (forUpdate && m.lock.exclusive()) s.kept = &m;
    return;
  }
}
}  // namespace

void File::GET(std::int64_t n) {
  auto& m = *impl_;
  run(m, [&]() -> int {
    if (n <= 0 || n > INT32_MAX) {
      m.cursor.setRecord(0);
      return E_NOT_FOUND;
    }
    readOp(
        m,
        [&]() -> std::uint32_t {
          if (!m.live(std::uint32_t(n))) fail(E_NOT_FOUND);
          return std::uint32_t(n);
        },
        [](std::uint32_t) {});
    return E_OK;
  });
}

void File::GET(KeyRef key) {
  auto& m = *impl_;
  run(m, [&] {
    int k = key.index;
    if (k < 0 || k >= int(m.decl.keys.size())) fail(E_NOT_FOUND);
    if (!m.key(k).present) fail(E_KEY_FILE_MISSING);
    readOp(
        m,
        [&]() -> std::uint32_t {
          if (m.blank(k, m.buffer.record())) fail(E_NOT_FOUND);
          std::string v = m.value(k, m.buffer.record());
          auto e = m.seekGE(k, v + be32s(0));
          if (!e || e->compare(0, v.size(), v) != 0) fail(E_NOT_FOUND);
          return be32(reinterpret_cast<const std::uint8_t*>(e->data() + v.size()));
        },
        [](std::uint32_t) {});
  });
}

void File::SET() {
  auto& m = *impl_;
  run(m, [&] {
    m.beginRead();
    m.cursor.set(-1);
    const bool none = m.liveCount() == 0;
    m.cursor.setEnds(none, none);
  });
}

void File::SET(KeyRef key) {
  auto& m = *impl_;
  run(m, [&] {
    int k = key.index;
    if (k < 0 || k >= int(m.decl.keys.size())) fail(E_NOT_FOUND);
    if (!m.key(k).present) fail(E_KEY_FILE_MISSING);
    m.beginRead();
    m.cursor.set(k);
    const bool none = !m.seekGE(k, "");
    m.cursor.setEnds(none, none);
  });
}

void File::SET(KeyRef key, KeyRef value, std::int64_t n) {
  auto& m = *impl_;
  run(m, [&] {
    int k = key.index;
    if (k < 0 || k >= int(m.decl.keys.size()) || value.index != k) fail(E_NOT_FOUND);
    if (!m.key(k).present) fail(E_KEY_FILE_MISSING);
    m.beginRead();
    const std::int64_t incl = std::clamp<std::int64_t>(n, 0, INT32_MAX);
    m.cursor.setAt(k, m.value(k, m.buffer.record()) + be32s(std::uint32_t(incl)), incl);
    const bool none = !m.seekGE(k, "");
    m.cursor.setEnds(none, none);
  });
}

namespace {
std::string endPos(File::Impl& m) {
  const int k = m.cursor.key();
  return std::string(k < 0 ? 5 : m.entryLen(k) + 1, '\xFF');
}
}  // namespace

void File::NEXT() {
  auto& m = *impl_;
  run(m, [&] {
    if (m.cursor.key() >= 0 && !m.key(m.cursor.key()).present) fail(E_KEY_FILE_MISSING);
    std::string found;
    bool more = false;  // an entry follows the one found
    readOp(
        m,
        [&]() -> std::uint32_t {
          const Cursor& c = m.cursor;
          auto es = m.step(c.key(), c.atEnds() ? std::string() : c.pos(), true);
          if (es.empty()) {
            m.cursor.setEof(true);
            fail(E_NOT_AVAILABLE);
          }
          found = std::move(es[0]);
          more = es.size() > 1;
          return recnoOf(found);
        },
        [&](std::uint32_t) { m.cursor.steppedForward(found, more); });
  });
}

void File::PREVIOUS() {
  auto& m = *impl_;
  run(m, [&] {
    if (m.cursor.key() >= 0 && !m.key(m.cursor.key()).present) fail(E_KEY_FILE_MISSING);
    std::string found;
    std::optional<bool> more;  // an entry comes before the one found; unset: not known yet
    readOp(
        m,
        [&]() -> std::uint32_t {
          more.reset();
          const Cursor& c = m.cursor;
          if (c.at() == Cursor::At::SetEntry) {
            auto ge = m.seekGE(c.key(), c.pos());
            if (ge && c.named(*ge)) {
              found = *ge;
              return recnoOf(found);
            }
          }
          auto es = m.step(c.key(), c.atEnds() ? endPos(m) : c.pos(), false);
          if (es.empty()) {
            m.cursor.setBof(true);
            fail(E_NOT_AVAILABLE);
          }
          found = std::move(es[0]);
          more = es.size() > 1;
          return recnoOf(found);
        },
        [&](std::uint32_t) {
          m.cursor.steppedBack(found);
          const bool before = more ? *more : m.seekLT(m.cursor.key(), found).has_value();
          m.cursor.setEnds(false, !before);
        });
  });
}

void File::SKIP(std::int64_t n) {
  auto& m = *impl_;
  run(m, [&] {
    if (m.cursor.key() >= 0 && !m.key(m.cursor.key()).present) fail(E_KEY_FILE_MISSING);
    m.beginRead();
    Cursor& c = m.cursor;
    c.leaveEnds(n >= 0 || !c.atEnds() ? std::string() : endPos(m));
    for (std::int64_t i = 0; i < n; ++i) {
      auto e = m.seekGE(c.key(), c.pos());
      if (!e) break;
      c.moveTo(*e + '\0');
    }
    for (std::int64_t i = 0; i > n; --i) {
      auto e = m.seekLT(c.key(), c.pos());
      if (!e) break;
      c.moveTo(std::move(*e));
    }
    c.setEof(!m.seekGE(c.key(), c.pos()));
    c.setBof(!m.seekLT(c.key(), c.pos()));
  });
}

bool File::DUPLICATE(KeyRef key) const {
  auto& m = *impl_;
  bool dup = false;
  run(m, [&] {
    int k = key.index;
    if (k < 0 || k >= int(m.decl.keys.size())) return;
    if (!m.decl.keys[k].unique) return;
    if (!m.key(k).present) fail(E_KEY_FILE_MISSING);
    m.beginRead();
    const std::string& rec = m.buffer.record();
    if (m.blank(k, rec)) return;
    dup = m.valueTaken(k, m.value(k, rec), std::uint32_t(m.cursor.record()));
  });
  return dup;
}

bool File::DUPLICATE() const {
  auto& m = *impl_;
  bool dup = false;
  run(m, [&] {
    m.beginRead();
    for (std::size_t k = 0; k < m.decl.keys.size() && !dup; ++k) {
      if (!m.decl.keys[k].unique) continue;
      if (!m.key(int(k)).present) fail(E_KEY_FILE_MISSING);
      const std::string& rec = m.buffer.record();
      if (m.blank(int(k), rec)) continue;
      dup = m.valueTaken(int(k), m.value(int(k), rec), std::uint32_t(m.cursor.record()));
    }
  });
  return dup;
}

void File::HOLD(double seconds) {
  auto& m = *impl_;
  run(m, [&] { m.holds.arm(std::max(0.0, seconds)); });
}
void File::HOLD() {
  auto& m = *impl_;
  run(m, [&] { m.holds.arm(-1); });
}
void File::RELEASE() {
  auto& m = *impl_;
  run(m, [&] {
    m.holds.disarm();
    if (m.holds.held()) m.holds.setMine(m.holdFiles(), 0);
  });
}

// ---------------------------------------------------------------------------------------------
// Updates

namespace {
void checkKeysPresent(File::Impl& m) {
  for (std::size_t k = 0; k < m.decl.keys.size(); ++k)
    if (!m.key(int(k)).present) fail(E_KEY_FILE_MISSING);
}
void checkUnique(File::Impl& m, const std::string& rec, std::uint32_t self) {
  for (std::size_t k = 0; k < m.decl.keys.size(); ++k) {
    if (!m.decl.keys[k].unique || m.blank(int(k), rec)) continue;
    if (m.valueTaken(int(k), m.value(int(k), rec), self)) fail(E_DUPLICATE_KEY);
  }
}
void writeSlot(File::Impl& m, std::uint32_t r, std::uint8_t status, const std::string& rec) {
  const std::uint32_t pg = m.dataPage(r), o = m.slotOffset(r);
  std::uint8_t* p = (r - 1) % m.dataPer == 0 && pg > (m.slotCount() + m.dataPer - 1) / m.dataPer
                        ? m.pager.fresh(DiskId::data(), pg)
                        : m.pager.writable(DiskId::data(), pg);
  p[o] = status;
  std::memcpy(p + o + 1, rec.data(), std::min<std::size_t>(rec.size(), m.slotSize - 1));
}
// Every update names its record in the data header's ring of changes, in the same pages as
// the update itself, so that a substring index built before it knows what it may be wrong
// about (format.h, trigram.cpp). The chain takes in what the update wrote, so two histories
// of a file (a copy put back, then changed otherwise) part at their first different update.
void noteChange(File::Impl& m, std::uint32_t r, std::string_view rec, std::string_view memo) {
  const std::uint32_t pageSize = m.pager.disk(DiskId::data()).pageSize;
  std::uint8_t* p = m.pager.writable(DiskId::data(), 0);
  const std::uint64_t u = rd64(p + kChangeCount) + 1;
  std::uint8_t mix[32];
  wr32(mix, rd32(p + kChangeChain));
  wr32(mix + 4, r);
  wr64(mix + 8, u);
  wr64(mix + 16, hash64(rec.data(), rec.size()));
  wr64(mix + 24, hash64(memo.data(), memo.size()));
  const std::uint32_t chain = sum32(mix, sizeof mix);
  wr64(p + kChangeCount, u);
  wr32(p + kChangeChain, chain);
  std::uint8_t* e = changeEntry(p, pageSize, u);
  wr32(e, r);
  wr32(e + 4, chain);
}
// A successful PUT or DELETE of the held record ends the hold (in a batch, once it commits);
// the update stands even if the hold table cannot be written (the hold then ends with this
// station).
void endHold(File::Impl& m, std::int64_t r) {
  if (m.holds.held() != r || r == 0) return;
  if (m.batch.any()) {
    m.batch.endsHold = r;
    return;
  }
  try {
    m.holds.setMine(m.holdFiles(), 0);
  } catch (const Fail&) {
    m.holds.forgetHeld();
  }
}
}  // namespace

void File::ADD() {
  auto& m = *impl_;
  run(m, [&] {
    checkKeysPresent(m);
    m.beginWrite();
    m.fetchMemoLocked();
    const std::string& rec = m.buffer.record();
    const std::string& memo = m.buffer.memo();
    checkUnique(m, rec, 0);
    DataHeader h = DataHeader::decode(m.pager.writable(DiskId::data(), 0));
    std::uint32_t r = h.freeHead;
    bool grows = false;
    if (r) {
      const std::uint8_t* p = m.slot(r);
      if (p[0] != 0 || r > h.slots) fail(E_BAD_DATA_FILE);
      h.freeHead = freeNext(p);
    } else {
      if (h.slots >= std::uint32_t(INT32_MAX)) fail(E_FILE_TOO_LARGE, DiskId::data());
      r = h.slots + 1;
      grows = true;
    }
    writeSlot(m, r, kSlotLive, rec);
    if (grows) h.slots = r;
    h.live += 1;
    h.encode(m.pager.writable(DiskId::data(), 0));
    noteChange(m, r, rec, memo);
    m.writeMemo(r, memo);
    if (m.bulk.active()) {
      m.bulk.note(m, rec, r);
      m.cursor.setRecord(r);
      if (m.pager.dirtyBytes() >= m.store.impl().limits.batchBytes) m.bulk.flush(m);
      return;
    }
    for (std::size_t k = 0; k < m.decl.keys.size(); ++k)
      if (!m.blank(int(k), rec)) m.insertEntry(int(k), m.entry(int(k), rec, r));
    m.commit();
    m.cursor.setRecord(r);
  });
}

void File::PUT() {
  auto& m = *impl_;
  run(m, [&] {
    if (m.cursor.record() <= 0 || m.bulk.active()) fail(E_NOT_AVAILABLE);  // a bulk load only adds
    checkKeysPresent(m);
    m.beginWrite(true);
    m.fetchMemoLocked();
    const std::string& rec = m.buffer.record();
    const std::string& memo = m.buffer.memo();
    std::uint32_t r = std::uint32_t(m.cursor.record());
    if (!m.live(r) || m.holds.holder(m.holdFiles(), r, false) >= 0) fail(E_NOT_AVAILABLE);
    checkUnique(m, rec, r);
    std::string old, om;
    m.loadRecord(r, old, om);
    for (std::size_t k = 0; k < m.decl.keys.size(); ++k) {
      std::string oe = m.blank(int(k), old) ? std::string() : m.entry(int(k), old, r);
      std::string ne = m.blank(int(k), rec) ? std::string() : m.entry(int(k), rec, r);
      if (oe == ne) continue;
      if (!oe.empty()) m.removeEntry(int(k), oe);
      if (!ne.empty()) m.insertEntry(int(k), ne);
    }
    writeSlot(m, r, kSlotLive, rec);
    m.writeMemo(r, memo);
    noteChange(m, r, rec, memo);
    m.commit();
    endHold(m, r);
  });
}

void File::DELETE() {
  auto& m = *impl_;
  run(m, [&] {
    if (m.cursor.record() <= 0 || m.bulk.active()) fail(E_NOT_AVAILABLE);
    checkKeysPresent(m);
    m.beginWrite(true);
    std::uint32_t r = std::uint32_t(m.cursor.record());
    if (!m.live(r) || m.holds.holder(m.holdFiles(), r, false) >= 0) fail(E_NOT_AVAILABLE);
    std::string old, om;
    m.loadRecord(r, old, om);
    for (std::size_t k = 0; k < m.decl.keys.size(); ++k)
      if (!m.blank(int(k), old)) m.removeEntry(int(k), m.entry(int(k), old, r));
    DataHeader h = m.dataHeader();
    std::string link(std::size_t(m.slotSize - 1), '\0');
    wr32(reinterpret_cast<std::uint8_t*>(link.data()), h.freeHead);  // see freeNext
    writeSlot(m, r, 0, link);
    h.freeHead = r;
    h.live -= 1;
    h.encode(m.pager.writable(DiskId::data(), 0));
    m.writeMemo(r, {});  // the slot's next record starts with no memo
    noteChange(m, r, link, {});
    m.commit();
    endHold(m, r);
    m.cursor.setRecord(0);
  });
}

}  // namespace melvora::store

namespace melvora::store {

// ---------------------------------------------------------------------------------------------
// Batches

void File::Impl::dropBatch() {
  if (!batch.any()) return;
  bulk.abandon(*this);
  pager.abandon();
  batch.end();
  lock.release();
}

void File::Impl::spoilBatch(int code) {
  bulk.abandon(*this);
  pager.abandon();
  batch.spoil(code);
  lock.release();
}

void File::Impl::commit() {
  if (batch.any()) return;  // COMMIT_BATCH commits the whole batch
  try {
    if (journal.commit() == Journal::Committed::Unsaid) closeFiles(false);
  } catch (const Fail& f) {
    if (f.code == E_OUTCOME_UNKNOWN) closeFiles(false);
    throw;
  }
}

void File::Impl::outcomeUnknown(DiskId disk) {
  pager.abandon();
  closeFiles(false);
  fail(E_OUTCOME_UNKNOWN, disk);
}

void File::BEGIN_BATCH() {
  auto& m = *impl_;
  run(m, [&] {
    if (m.batch.any()) return;
    m.batch.begin();
  });
  // A batch that could not open the file is a failed one, so that COMMIT_BATCH says so too.
  if (!m.batch.any()) m.batch.beginFailed(m.store.impl().code);
}

void File::COMMIT_BATCH() {
  auto& m = *impl_;
  run(
      m,
      [&] {
        if (!m.batch.any()) return;
        const int failed = m.batch.failure();
        const std::int64_t held = m.batch.endsHold;
        const bool locked = m.lock.exclusive();
        m.batch.end();
        if (failed) fail(failed);
        if (m.bulk.active()) {
          try {
            m.bulk.finish(m);
          } catch (const Fail&) {
            // Invariant 16: past a synced commit mark the load stands, and a station that
            // could not finish it is closed (the next opener renames the keys); with the mark
            // written but its sync failed, the load stands once finishing it got through,
            // and otherwise nobody can say. Before the mark it is undone.
            const BulkLoad::State was = m.bulk.state();
            const bool durable = was == BulkLoad::State::Durable;
            const bool marked = durable || was == BulkLoad::State::Committed;
            if (m.bulk.abandon(m)) return;
            if (durable) return m.closeFiles(false);
            if (marked) m.outcomeUnknown();
            throw;
          }
          return;
        }
        if (locked) m.commit();  // a failure forgets every page of the batch
        endHold(m, held);
      },
      false);
}

void File::ABANDON_BATCH() {
  auto& m = *impl_;
  run(
      m, [&] { m.dropBatch(); }, false);
}

bool File::BATCH_FULL() const {
  auto& m = *impl_;
  if (!m.batch.any()) return false;
  if (m.batch.failed()) return true;
  if (m.bulk.active()) return false;  // flushes as it goes; others are kept out anyway
  const Limits& limits = m.store.impl().limits;
  if (m.pager.dirtyBytes() >= limits.batchBytes) return true;
  return m.lock.exclusive() && m.env->steadyMs() - m.batch.since >= limits.batchMs;
}

}  // namespace melvora::store
