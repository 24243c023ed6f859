// Holds: a table of (station token, record, since) slots in NAME.JNL; slot i belongs to the
// station that holds lock byte kLiveBase + i, so a dead station's slot is seen empty at once.
#include <fcntl.h>

#include <cerrno>

#include "store/impl.h"

namespace melvora::store {

using namespace ondisk;

namespace {
off_t slotAt(int i) {
  return layout::kHoldBase + off_t(i) * off_t(kHoldSlotBytes);
}

// The hold table's lock, for as long as it lives (or as the update byte's, taken with it).
struct TableLock {
  File::Impl& m;
  const bool withUpdate;
  explicit TableLock(File::Impl& f) : m(f), withUpdate(f.lock.tableHeld()) {
    if (!withUpdate &&
        m.env->lock(m.disk(DiskId::data()).fd, layout::kHoldLock, 1, F_WRLCK, true) != 0)
      fail(lockErr(errno));
  }
  ~TableLock() {
    if (!withUpdate) m.env->lock(m.disk(DiskId::data()).fd, layout::kHoldLock, 1, F_UNLCK, false);
  }
  TableLock(const TableLock&) = delete;
  TableLock& operator=(const TableLock&) = delete;
};
}  // namespace

void File::Impl::clearSlot(int i) {
  std::uint8_t b[kHoldSlotBytes] = {};
  journal.dropHolds();
  env->pwrite(journal.fd(), b, sizeof b, slotAt(i));
}

void File::Impl::setMyHold(std::int64_t r) {
  TableLock lock(*this);
  writeMyHold(r);
}

void File::Impl::writeMyHold(std::int64_t r) {
  // REQUIRES: the hold table lock is held.
  std::uint8_t b[kHoldSlotBytes] = {};
  if (r) HoldSlot{token, r, env->nowMs()}.encode(b);
  if (env->pwrite(journal.fd(), b, sizeof b, slotAt(holdSlot)) != ssize_t(sizeof b))
    fail(errnoCode(errno), DiskId::journal());
  heldRec = r;
}

std::int64_t File::Impl::holder(std::uint32_t r, bool take) {
  // Looking and taking happen under one lock of the table, so two stations cannot both take
  // the same record.
  std::uint8_t b[layout::kHoldSlots * kHoldSlotBytes] = {};
  TableLock lock(*this);
  ssize_t n;
  if (!journal.takeHolds(b, n)) n = env->pread(journal.fd(), b, sizeof b, layout::kHoldBase);
  for (int i = 0; n > 0 && i < layout::kHoldSlots && ssize_t((i + 1) * kHoldSlotBytes) <= n; ++i) {
    if (i == holdSlot) continue;
    HoldSlot h;
    if (!HoldSlot::decode(b + i * kHoldSlotBytes, h) || h.rec != std::int64_t(r) || r == 0)
      continue;
    if (env->lockedElsewhere(disk(DiskId::data()).fd, layout::kLiveBase + i, 1, F_WRLCK) == 1)
      return i;
    clearSlot(i);  // its station is gone
  }
  if (take) writeMyHold(r);
  return -1;
}

void File::Impl::breakHold(int i, std::uint32_t r) {
  TableLock lock(*this);
  std::uint8_t s[kHoldSlotBytes] = {};
  const ssize_t n = env->pread(journal.fd(), s, sizeof s, slotAt(i));
  // Only if it still holds the record waited on: it may have been released and taken anew.
  HoldSlot h;
  if (n == ssize_t(sizeof s) && HoldSlot::decode(s, h) && h.rec == std::int64_t(r)) clearSlot(i);
}

}  // namespace melvora::store
