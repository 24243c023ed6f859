// The locking protocol of a file, all on bytes of its data file far past any data
// (layout::kOpenLock and on): the open byte, the update byte (invariant 1 of src/store/recovery.md),
// the wait byte (invariant 17); the read scopes that keep the shared update byte through one
// user action; a batch's hold of the update byte; and whether the file is open. The hold
// slots' bytes are the holds' (holds.cpp).
#pragma once

#include <cstdint>

#include "store/common.h"
#include "store/pager.h"
#include "store/store.h"

namespace melvora::store {

// The ReadScopes a station has open now, and what the innermost asks for.
struct ReadScopes {
  int depth = 0;
  int rows = 1;
  bool memos = true;
};

// The update byte of one file as this station holds it:
//   None --takeShared--> Shared --keepForScope--> Scoped (until the outermost ReadScope ends)
//   None, Shared, Scoped --takeExclusive--> Exclusive --takeShared--> Shared
//   any --release--> None
// Taking it exclusively first lets go of every byte the station keeps for a scope, and of this
// one: two readers upgrading in place would wait on each other, and a station that waits for
// one byte while it keeps others could wait on a station that waits on it.
class UpdateLock {
 public:
  enum class State { None, Shared, Scoped, Exclusive };
  UpdateLock(const Pager& pager, Store::Impl& store) : pager_(pager), store_(store) {}
  UpdateLock(const UpdateLock&) = delete;
  UpdateLock& operator=(const UpdateLock&) = delete;

  State state() const { return state_; }
  bool held() const { return state_ != State::None; }
  bool shared() const { return state_ == State::Shared || state_ == State::Scoped; }
  bool scoped() const { return state_ == State::Scoped; }
  bool exclusive() const { return state_ == State::Exclusive; }

  // Waits for the byte (as the stale limit allows, else fails with E_NOT_AVAILABLE), saying on
  // the wait byte meanwhile that this station waits.
  void takeShared() { take(State::Shared); }
  void takeExclusive() { take(State::Exclusive); }
  // Exclusively, and the hold table's byte (its neighbour) with it in one call when both are
  // free: an update that checks the holds and ends its own saves a lock of the table each
  // time. Taken: the table stays locked until the update byte is let go.
  void takeExclusiveWithTable();
  bool tableHeld() const { return table_; }
  void keepForScope();
  void release();
  // Invariant 17: before a batch takes the byte, every station waiting for it has had it.
  void giveWaitersTheirTurn();

  // The open byte: shared by every station that has the file open, exclusive for one that has
  // it alone. False, with errno set, when it is taken elsewhere or refused.
  bool takeOpen(bool alone);
  // Whether another station has the file open: 1 yes, 0 no, < 0 not known.
  int othersOpen() const;

 private:
  void take(State want);
  int fd() const { return pager_.disk(DiskId::data()).fd; }

  const Pager& pager_;
  Store::Impl& store_;
  State state_ = State::None;
  bool table_ = false;  // the hold table's byte is held with this one
};

// A batch (BEGIN_BATCH ... COMMIT_BATCH) of one file:
//   None --begin--> Open --spoil (an update failed part way)--> Failed
//   Open, Failed --end (COMMIT_BATCH, ABANDON_BATCH, CLOSE, BUILD)--> None
// An open batch's updates collect in the pager and commit once; the update byte stays held
// from its first operation to its commit. A failed one fails every update after it with the
// failure's code, until it ends.
class Batch {
 public:
  enum class State { None, Open, Failed };
  State state() const { return state_; }
  bool any() const { return state_ != State::None; }
  bool open() const { return state_ == State::Open; }
  bool failed() const { return state_ == State::Failed; }
  int failure() const { return failure_; }  // the code that emptied it; 0 unless failed

  void begin() {
    MELVORA_EXPECTS(state_ == State::None);
    state_ = State::Open;
    endsHold = 0;
  }
  void spoil(int code) {
    MELVORA_EXPECTS(state_ == State::Open && code != 0);
    state_ = State::Failed;
    failure_ = code;
    endsHold = 0;
  }
  // A batch begun as a failed one (BEGIN_BATCH, or an operation in it, could not open the
  // file), so that its later updates and COMMIT_BATCH say so.
  void beginFailed(int code) {
    MELVORA_EXPECTS(state_ == State::None && code != 0);
    state_ = State::Failed;
    failure_ = code;
    endsHold = 0;
  }
  void end() {
    state_ = State::None;
    failure_ = 0;
    endsHold = 0;
  }

  std::int64_t since = 0;     // Env::steadyMs when it last took the update byte
  std::int64_t endsHold = 0;  // the held record a PUT in it rewrote

 private:
  State state_ = State::None;
  int failure_ = 0;
};

// How this station has a file open.
enum class Opened { Closed, Shared, Alone };

// How the next open of a file goes; the maintenance tools ask for these.
struct OpenMode {
  bool skipBadKeys = false;       // key files it cannot use are left out (shareForScan)
  bool replayLostHeader = false;  // frames behind a lost journal header are replayed (a repair)
  bool readAround = false;        // a journal it cannot replay is read around (salvage, find)
};

}  // namespace melvora::store
