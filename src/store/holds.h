// Holds: a table of (station token, record, since) slots in NAME.JNL; slot i belongs to the
// station that holds lock byte kLiveBase + i, so a dead station's slot is seen empty at once.
#pragma once

#include <cstdint>

#include "store/common.h"
#include "store/env.h"

namespace melvora::store {

class Journal;

// This station's part in the hold table of one file: its slot, what it holds there, and
// whether the next read is to hold its record (HOLD arms it).
class Holds {
 public:
  // Where the table lives: its lock and the slots' liveness bytes on the data file, the slots
  // in the journal.
  struct Files {
    Env& env;
    int dataFd;
    int jnlFd;
    bool tableHeld = false;      // the table's lock taken with the update byte
    Journal* journal = nullptr;  // whose last header read may have brought the table
  };
  enum class Slot { None, Taken };

  Slot slot() const { return slot_ < 0 ? Slot::None : Slot::Taken; }
  std::int64_t held() const { return held_; }  // 0: none
  bool armed() const { return armed_; }
  double seconds() const { return seconds_; }  // how long an armed read waits; -1 until released

  // HOLD: the next read holds the record it finds, waiting `seconds` at most (-1: until it is
  // released).
  void arm(double seconds) {
    MELVORA_EXPECTS(slot() == Slot::Taken);
    armed_ = true;
    seconds_ = seconds;
  }
  void disarm() { armed_ = false; }
  // The station's token in the table, given once for as long as the station lives.
  void giveToken(std::uint64_t t) {
    MELVORA_EXPECTS(!hasToken());
    token_ = t;
  }
  bool hasToken() const { return token_ != 0; }

  // A free slot taken (its liveness byte locked) and cleared of what a dead station left;
  // fails in use when every slot belongs to a live station.
  void takeSlot(const Files& f);
  // Slot of a live other station holding r, or -1; with `take`, takes r when it is free.
  std::int64_t holder(const Files& f, std::uint32_t r, bool take);
  void breakHold(const Files& f, int slot, std::uint32_t r);  // another station's stale hold
  void setMine(const Files& f, std::int64_t r);               // 0: none
  // The record is no longer held, though the table may still say so (it could not be
  // written): the station's leaving clears it.
  void forgetHeld() { held_ = 0; }
  // The file closed: the slot went with the liveness byte; the token stays.
  void leave() {
    slot_ = -1;
    held_ = 0;
    armed_ = false;
  }

 private:
  void writeMine(const Files& f, std::int64_t r);  // under the table's lock
  static void clearSlot(const Files& f, int i);

  int slot_ = -1;
  std::uint64_t token_ = 0;
  std::int64_t held_ = 0;
  bool armed_ = false;
  double seconds_ = -1;
};

}  // namespace melvora::store
