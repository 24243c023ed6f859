// The journal of one file: its header and change counter, the frames of committed updates
// (the write order recovery relies on is stated at the head of journal.cpp), this station's
// view of what other stations committed, replay, reading through, and checkpoint.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "store/common.h"
#include "store/format.h"
#include "store/pager.h"
#include "store/store.h"

namespace melvora::store {

class UpdateLock;

// Frames of one commit, appended to a buffer as the journal lays them out: page images or
// their changed runs, each chained into the commit frame that ends them (invariant 3).
class FrameWriter {
 public:
  FrameWriter(std::vector<std::uint8_t>& out, std::uint64_t gen)
      : out_(out), gen_(gen), chain_(gen) {}
  // A frame for page pg of disk d: its whole image (pageSize bytes), or with `changes` the
  // runs that turn the committed image into it.
  void page(DiskId d, std::uint32_t pg, const std::uint8_t* payload, std::uint32_t len,
            bool changes = false);
  // The commit frame after every page frame; the commit's bytes end there.
  void commit();
  std::uint32_t frames() const { return frames_; }
  // The bytes a commit of these frames takes, before it is written.
  static std::size_t commitBytes() { return ondisk::kFrameHeadBytes + 8; }

 private:
  std::vector<std::uint8_t>& out_;
  std::uint64_t gen_, chain_;
  std::uint32_t frames_ = 0;
};

// The journal's state, checked at its entry points:
//   Closed --open--> Following (or ReadingAround, opened around a journal it cannot replay)
//   Following --readThrough--> ReadingThrough (no room for the pages in place: invariant 20)
//   ReadingThrough --replay, checkpoint, forget--> Following
//   any --close--> Closed
// A commit, checkpoint or replay runs with the update byte held exclusively. A commit may run
// in ReadingThrough too: a first opener that found no room to replay a journal whose header
// has no mark reads through it, and commits on top of it until a checkpoint gets through.
class Journal {
 public:
  enum class State { Closed, Following, ReadingThrough, ReadingAround };
  // The bulk load's recovery (bulk.cpp), which its marks in the header call for at replay:
  // an earlier version's load into an empty file emptied, a committed load's keys renamed
  // into place, the pages a load cut short added cut off.
  struct Recovery {
    std::function<void()> bulkEmpty, bulkRenameKeys, bulkCut;
  };
  // What commit() leaves behind when it returns.
  enum class Committed {
    Done,
    // It stands, but the header does not say so: the file must be let go, and the next
    // operation opens it again as the first opener (whose replay finds it).
    Unsaid,
  };

  Journal(Pager& pager, const UpdateLock& lock, Store::Impl& store)
      : pager_(pager), lock_(lock), store_(store) {}
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;
  void setRecovery(Recovery r) { recovery_ = std::move(r); }

  // ---- the file ----
  State state() const { return state_; }
  bool isOpen() const { return state_ != State::Closed; }
  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  void setPath(std::string p) { path_ = std::move(p); }
  // Takes on the open journal file fd; `around`: reads around a journal it cannot replay
  // (salvage, find): nothing in the journal or in place is written.
  void open(int fd, bool around);
  void close();  // the descriptor closed, every view of it forgotten
  bool readsAround() const { return state_ == State::ReadingAround; }
  // This station's last replay or checkpoint found the disk full.
  bool noRoom() const { return noRoom_; }
  // The next replays may start from frames behind a lost header (a repair).
  void setReplayLostHeader(bool on) { replayLostHeader_ = on; }
  void sync();  // the journal file synced when the store is durable

  // ---- the header ----
  ondisk::JournalHeader& header() { return jh_; }
  const ondisk::JournalHeader& header() const { return jh_; }
  // The header read now. False, with nothing changed, when there is no usable header and the
  // update byte is not held exclusively: the caller asks again holding it so, as a new header
  // (or a replay of frames behind a lost one) must be made alone.
  bool readHeader();
  void writeHeader();
  // The hold table as the last header read brought it, when the table was locked with the
  // update byte and still is (out takes kHoldSlots slots, n what was read). Only this
  // station writes it meanwhile: its own slot, which a look for other holds passes over, and
  // another's cleared (dropHolds).
  bool takeHolds(std::uint8_t* out, ssize_t& n);
  void dropHolds() { holdsGot_ = -1; }
  void newJournal();       // a generation of its own, the header written
  void eraseFirstFrame();  // after a new generation's header is synced
  // The header as it stands is the one this station's pages reflect (after BUILD moved its
  // counter under the exclusive byte).
  void markSeen() {
    seenGen_ = jh_.gen;
    seenCounter_ = jh_.counter;
  }

  // ---- other stations' commits ----
  // This station's journalled and cached pages brought to the header just read (invariant 9).
  void refresh();
  // Journalled and cached pages dropped, read again from the frame base.
  void forget();
  // Reading through the journal instead of replaying it, for the header seen then.
  bool readingThrough() const;

  // ---- updates ----
  // The pager's changed pages committed (invariants 3, 4 and 16). Fails, the update taken
  // back, with the store's code; E_OUTCOME_UNKNOWN when it cannot be said whether it stands
  // (the caller lets the file go).
  Committed commit();
  void checkpoint();  // invariant 7: every journalled page in place, a new generation
  void replay();      // invariant 5
  // Invariant 20: replays the journal, or reads through it when the disk has no room for its
  // pages in place. `again`: tries the replay even if it found no room for this header before.
  void replayOrReadThrough(bool again);
  // The journalled pages built from every commit the frames prove, the journal read to its end
  // as replay reads it; around: a garbled commit ends them instead of failing, and nothing is
  // written.
  void readThrough(bool around);
  // The buffer a commit's frames are laid out in (a bulk load's clean images use it too).
  std::vector<std::uint8_t>& frameBuffer() { return jbuf_; }
  void syncFiles();  // every disk file of the pager, when the store is durable

 private:
  enum class Erase { Done, Untouched, Unsure };
  std::optional<std::uint64_t> firstFrameGeneration();  // of a frame that checks out
  void readNewFrames();  // the journalled pages brought up to the header's tail
  Erase eraseCommit(off_t at);  // the commit frame at `at` erased, the header put back, synced
  std::size_t growJournal(off_t end);  // zeros to write with the frames (on a share)
  std::vector<std::uint8_t> journalFrames(off_t size);
  struct Frame {
    ondisk::FrameHead f;
    const std::uint8_t* payload;
  };
  struct Walked {
    bool sized = false;  // the files' lengths before the walk are known (replay asks first)
    std::size_t valid = 0;
    bool garbled = false;
  };
  template <class Each>
  std::size_t walkCommits(const std::uint8_t* b, std::size_t n, std::uint64_t gen, Walked& walked,
                          Each&& each);
  // The commits in b (n bytes of frames) applied to the journalled pages; returns the bytes of
  // the whole commits; `garbled`: a commit that checks out names a page its file cannot hold.
  std::size_t takeFrames(const std::uint8_t* b, std::size_t n, bool& garbled);
  // Invariant 19: whether page pg of disk d may be framed, `grown` pages framed whole so far
  // in the walk; `asked`: the file's length was asked in this walk.
  bool frameFits(DiskId d, std::uint64_t pg, std::uint64_t grown, char& asked);
  void writeJournalledInPlace();
  bool durable() const;
  void setThrough(bool on);

  Pager& pager_;
  const UpdateLock& lock_;
  Store::Impl& store_;
  Recovery recovery_;
  State state_ = State::Closed;
  int fd_ = -1;
  std::string path_;
  ondisk::JournalHeader jh_;
  std::vector<std::uint8_t> jbuf_;    // frames of the update being committed
  std::vector<std::uint8_t> runBuf_;  // the changed runs of the pages being committed
  std::uint64_t seenGen_ = ~0ull, seenCounter_ = ~0ull;
  // Where this station's journalled pages end in the journal: the frames before it (of
  // generation seenGen_) are in them.
  std::uint64_t readTail_ = layout::kFrameBase;
  std::vector<std::uint8_t> holds_;  // the header's read when it brought the hold table
  ssize_t holdsGot_ = -1;            // the table's bytes in it; -1: none to take
  off_t size_ = -1;  // the journal's length as this station last knew it; -1 not known
  bool noRoom_ = false;
  bool replayLostHeader_ = false;
};

}  // namespace melvora::store
