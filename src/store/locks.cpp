// The locking protocol (locks.h): the update byte and its waiting turn, the read scopes, and the
// order in which an operation takes the byte and checks the journal under it (invariants 1, 9
// and 17 of src/store/recovery.md).
#include "store/locks.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "store/impl.h"

namespace melvora::store {

void UpdateLock::take(State want) {
  MELVORA_EXPECTS(want == State::Shared || want == State::Exclusive);
  if (want == State::Shared ? shared() : exclusive()) return;
  if (want == State::Exclusive) {
    store_.releaseScoped();
    release();  // never upgrade in place: two readers upgrading would wait on each other
  }
  const short type = want == State::Exclusive ? F_WRLCK : F_RDLCK;
  Env& env = *store_.env;
  const int fd = this->fd();
  auto lockFailed = [] {
    fail(errno == ENOLCK || errno == EINVAL || errno == EOPNOTSUPP ? E_NO_LOCKS : E_IO);
  };
  if (env.lock(fd, layout::kUpdateLock, 1, type, false) == 0) {
    state_ = want;
    return;
  }
  if (errno != EAGAIN && errno != EACCES) lockFailed();
  // Taken: this station says on the wait byte that it waits, so that a batch writer lets it
  // have the byte before its next batch (invariant 17), and lets go of it once it has it.
  struct Waiting {
    Env& env;
    int fd;
    bool on;
    ~Waiting() {
      if (on) env.lock(fd, layout::kWaitLock, 1, F_UNLCK, false);
    }
  } waiting{env, fd,
            store_.limits.fairTurns && env.lock(fd, layout::kWaitLock, 1, F_RDLCK, true) == 0};
  const double limit = store_.staleLimit;
  if (limit < 0) {
    if (env.lock(fd, layout::kUpdateLock, 1, type, true) != 0) lockFailed();
    state_ = want;
    return;
  }
  // With a stale limit nobody waits for ever on a station that stopped inside an update. A
  // dead station's lock is gone already (the system drops it); a live one's cannot be broken,
  // so after the limit the operation fails instead.
  const std::int64_t start = env.steadyMs();
  for (int i = 0;; ++i) {
    if (env.lock(fd, layout::kUpdateLock, 1, type, false) == 0) break;
    if (errno != EAGAIN && errno != EACCES) lockFailed();
    if (double(env.steadyMs() - start) / 1000 > limit) fail(E_NOT_AVAILABLE);
    env.sleepMs(i < 10 ? 1 : 20);
  }
  state_ = want;
}

void UpdateLock::takeExclusiveWithTable() {
  if (exclusive()) return;
  store_.releaseScoped();
  release();
  // Without waiting: when either is taken, the bytes go one by one as ever.
  if (store_.env->lock(fd(), layout::kUpdateLock, 2, F_WRLCK, false) == 0) {
    static_assert(layout::kHoldLock == layout::kUpdateLock + 1);
    state_ = State::Exclusive;
    table_ = true;
    return;
  }
  take(State::Exclusive);
}

void UpdateLock::keepForScope() {
  MELVORA_EXPECTS(shared());
  state_ = State::Scoped;
}

void UpdateLock::release() {
  if (state_ == State::None) return;
  store_.env->lock(fd(), layout::kUpdateLock, table_ ? 2 : 1, F_UNLCK, false);
  state_ = State::None;
  table_ = false;
}

// The exclusive wait byte is granted only once each waiting station has let go of it, which it
// does once it holds the update byte; this station holds no byte meanwhile.
void UpdateLock::giveWaitersTheirTurn() {
  Env& env = *store_.env;
  const int fd = this->fd();
  if (!store_.limits.fairTurns || env.lockedElsewhere(fd, layout::kWaitLock, 1, F_WRLCK) != 1)
    return;
  store_.releaseScoped();
  release();
  if (env.lock(fd, layout::kWaitLock, 1, F_WRLCK, true) == 0)
    env.lock(fd, layout::kWaitLock, 1, F_UNLCK, false);
}

bool UpdateLock::takeOpen(bool alone) {
  return store_.env->lock(fd(), layout::kOpenLock, 1, alone ? F_WRLCK : F_RDLCK, false) == 0;
}

int UpdateLock::othersOpen() const {
  return store_.env->lockedElsewhere(fd(), layout::kOpenLock, 1, F_WRLCK);
}

void Store::Impl::releaseKept(const File::Impl* self) {
  if (!kept || kept == self) return;
  kept->lock.release();
  kept = nullptr;
}

UpdateScope::UpdateScope(Store& store) : store_(store) {
  ++store_.impl().updateScopes;
}

UpdateScope::~UpdateScope() {
  Store::Impl& s = store_.impl();
  if (--s.updateScopes == 0) s.releaseKept();
}

void Store::Impl::releaseScoped() {
  for (auto& f : files) {
    UpdateLock& lock = f->impl().lock;
    if (lock.scoped()) lock.release();
  }
}

ReadScope::ReadScope(Store& store, int rows, bool memos)
    : store_(store), rows_(store.impl().scopes.rows), memos_(store.impl().scopes.memos) {
  ReadScopes& s = store_.impl().scopes;
  ++s.depth;
  s.rows = std::max(1, rows);
  s.memos = memos;
}

ReadScope::~ReadScope() {
  Store::Impl& s = store_.impl();
  s.scopes.rows = rows_;
  s.scopes.memos = memos_;
  if (--s.scopes.depth == 0) s.releaseScoped();
}

// ---- an operation's byte and journal check ----

void File::Impl::unlockUpdate() {
  if (!batchHoldsLock()) lock.release();
}

void File::Impl::readJournalHeader() {
  if (journal.readHeader()) return;
  // A new header must be made alone. Let go before asking for the exclusive byte: two readers
  // upgrading at once would wait on each other for ever.
  const bool wasShared = lock.shared();
  unlockUpdate();
  lock.takeExclusive();
  journal.readHeader();
  if (wasShared) lock.takeShared();
}

void File::Impl::beginRead(bool forUpdate) {
  MELVORA_EXPECTS(journal.isOpen());
  store.impl().releaseKept(this);
  mayUseKept = false;
  // A batch reads under its own exclusive byte and sees its own changes.
  if (batch.open()) return beginWrite();
  pager.trimCaches();
  const ReadScopes& scopes = store.impl().scopes;
  if (lock.scoped() && scopes.depth > 0) return;  // checked for this action
  if (forUpdate && !journal.readsAround()) {
    lock.takeExclusiveWithTable();
    readJournalHeader();
    if (journal.header().dirty) journal.replayOrReadThrough(false);
    journal.refresh();
    return;
  }
  lock.takeShared();
  readJournalHeader();
  if (journal.header().dirty && !journal.readingThrough()) {
    unlockUpdate();  // never upgrade in place (see readJournalHeader)
    lock.takeExclusive();
    readJournalHeader();
    if (journal.header().dirty) journal.replayOrReadThrough(false);
    lock.takeShared();
  }
  journal.refresh();
  if (scopes.depth > 0) lock.keepForScope();
}

void File::Impl::endOp() {
  if (lock.scoped() && store.impl().scopes.depth > 0) return;
  if (store.impl().kept == this) return;  // kept for the update that follows
  unlockUpdate();
}

void File::Impl::beginWrite(bool holds) {
  MELVORA_EXPECTS(journal.isOpen());
  if (batch.failed()) fail(batch.failure());
  pager.trimCaches();
  store.impl().releaseKept(this);
  // Nobody else can have committed while the batch holds the byte.
  if (batchHoldsLock()) return;
  if (journal.readsAround()) fail(E_BAD_JOURNAL, DiskId::journal());
  // Nor since the held read that kept it read the header.
  if (std::exchange(mayUseKept, false) && lock.exclusive() && !batch.any()) return;
  if (batch.open()) lock.giveWaitersTheirTurn();
  // A batch keeps its byte from one update to the next: the table goes apart from it.
  if (holds && !batch.any())
    lock.takeExclusiveWithTable();
  else
    lock.takeExclusive();
  readJournalHeader();
  if (journal.header().dirty) {
    // An update goes on from the pages in place: with no room to put the journal's there,
    // it fails (the station reads through the journal meanwhile).
    journal.replayOrReadThrough(true);
    if (journal.state() == Journal::State::ReadingThrough) fail(E_DISK_FULL);
  }
  journal.refresh();
  if (batch.open()) batch.since = env->steadyMs();
}

}  // namespace melvora::store
