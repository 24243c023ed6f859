#include "store/holds.h"

#include <fcntl.h>

#include <cerrno>

#include "store/format.h"
#include "store/journal.h"

namespace melvora::store {

using namespace ondisk;

namespace {
off_t slotAt(int i) {
  return layout::kHoldBase + off_t(i) * off_t(kHoldSlotBytes);
}

// The hold table's lock, for as long as it lives (or as the update byte's, taken with it).
struct TableLock {
  const Holds::Files& f;
  const bool withUpdate;
  explicit TableLock(const Holds::Files& files) : f(files), withUpdate(files.tableHeld) {
    if (!withUpdate && f.env.lock(f.dataFd, layout::kHoldLock, 1, F_WRLCK, true) != 0)
      fail(lockErr(errno));
  }
  ~TableLock() {
    if (!withUpdate) f.env.lock(f.dataFd, layout::kHoldLock, 1, F_UNLCK, false);
  }
  TableLock(const TableLock&) = delete;
  TableLock& operator=(const TableLock&) = delete;
};
}  // namespace

void Holds::clearSlot(const Files& f, int i) {
  std::uint8_t b[kHoldSlotBytes] = {};
  if (f.journal) f.journal->dropHolds();
  f.env.pwrite(f.jnlFd, b, sizeof b, slotAt(i));
}

void Holds::takeSlot(const Files& f) {
  MELVORA_EXPECTS(slot() == Slot::None);
  for (int i = 0; i < layout::kHoldSlots; ++i) {
    if (f.env.lock(f.dataFd, layout::kLiveBase + i, 1, F_WRLCK, false) == 0) {
      slot_ = i;
      setMine(f, 0);  // whatever a dead station left there is gone
      return;
    }
  }
  failInUse();  // every slot belongs to a live station
}

void Holds::setMine(const Files& f, std::int64_t r) {
  TableLock lock(f);
  writeMine(f, r);
}

void Holds::writeMine(const Files& f, std::int64_t r) {
  MELVORA_EXPECTS(slot() == Slot::Taken && (r == 0 || hasToken()));
  std::uint8_t b[kHoldSlotBytes] = {};
  if (r) HoldSlot{token_, r, f.env.nowMs()}.encode(b);
  if (f.env.pwrite(f.jnlFd, b, sizeof b, slotAt(slot_)) != ssize_t(sizeof b))
    fail(errnoCode(errno), DiskId::journal());
  held_ = r;
}

std::int64_t Holds::holder(const Files& f, std::uint32_t r, bool take) {
  MELVORA_EXPECTS(slot() == Slot::Taken);
  // Looking and taking happen under one lock of the table, so two stations cannot both take
  // the same record.
  std::uint8_t b[layout::kHoldSlots * kHoldSlotBytes] = {};
  TableLock lock(f);
  ssize_t n;
  if (!f.journal || !f.journal->takeHolds(b, n))
    n = f.env.pread(f.jnlFd, b, sizeof b, layout::kHoldBase);
  for (int i = 0; n > 0 && i < layout::kHoldSlots && ssize_t((i + 1) * kHoldSlotBytes) <= n; ++i) {
    if (i == slot_) continue;
    HoldSlot h;
    if (!HoldSlot::decode(b + i * kHoldSlotBytes, h) || h.rec != std::int64_t(r) || r == 0)
      continue;
    if (f.env.lockedElsewhere(f.dataFd, layout::kLiveBase + i, 1, F_WRLCK) == 1) return i;
    clearSlot(f, i);  // its station is gone
  }
  if (take) writeMine(f, r);
  return -1;
}

void Holds::breakHold(const Files& f, int i, std::uint32_t r) {
  MELVORA_EXPECTS(slot() == Slot::Taken && i != slot_);
  TableLock lock(f);
  std::uint8_t s[kHoldSlotBytes] = {};
  const ssize_t n = f.env.pread(f.jnlFd, s, sizeof s, slotAt(i));
  // Only if it still holds the record waited on: it may have been released and taken anew.
  HoldSlot h;
  if (n == ssize_t(sizeof s) && HoldSlot::decode(s, h) && h.rec == std::int64_t(r)) clearSlot(f, i);
}

}  // namespace melvora::store
