// A file's record buffer for this station: the record's bytes and its memo, which a read may
// leave to be fetched when it is first asked for.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "store/common.h"

namespace melvora::store {

class RecordBuffer {
 public:
  enum class Memo {
    InBuffer,  // memo() is the buffer's memo
    Unread,    // the memo is record unreadOf()'s as stored, not read yet
  };

  // A blank record of `recordBytes` (its number fields zeroed by the caller) and memo.
  RecordBuffer(std::size_t recordBytes, std::size_t memoBytes)
      : record_(recordBytes, ' '), memo_(memoBytes, ' '), memoBytes_(memoBytes) {}

  // The record's bytes, which the fields are read from and written into.
  std::string& record() { return record_; }
  const std::string& record() const { return record_; }

  Memo memoState() const { return memoState_; }
  const std::string& memo() const {
    MELVORA_EXPECTS(memoState_ == Memo::InBuffer);
    return memo_;
  }
  std::uint32_t unreadOf() const {
    MELVORA_EXPECTS(memoState_ == Memo::Unread);
    return memoRec_;
  }
  bool memoFits(std::string_view text) const { return text.size() == memoBytes_; }

  // The memo given, `memoBytes` long, copied into the buffer's own (which keeps its room from
  // one record to the next).
  void setMemo(std::string_view text) {
    MELVORA_EXPECTS(memoFits(text));
    memo_.assign(text);
    memoState_ = Memo::InBuffer;
  }
  void blankMemo() {
    memo_.assign(memoBytes_, ' ');
    memoState_ = Memo::InBuffer;
  }
  // The unread memo fetched: load(record, memo) fills the buffer's memo with the record's.
  // Should it fail, the memo stays unread.
  template <class Load>
  void fetchMemo(Load&& load) {
    MELVORA_EXPECTS(memoState_ == Memo::Unread);
    load(memoRec_, memo_);
    MELVORA_EXPECTS(memoFits(memo_));
    memoState_ = Memo::InBuffer;
  }
  // Record r read with its memo.
  void loaded(std::uint32_t r, std::string&& record, std::string&& memo) {
    MELVORA_EXPECTS(memoFits(memo));
    record_ = std::move(record);
    memo_ = std::move(memo);
    memoState_ = Memo::InBuffer;
    memoRec_ = r;
  }
  // Record r read without its memo, which is fetched when it is asked for (a file with
  // memos; in one without, there is none to fetch).
  void loadedWithoutMemo(std::uint32_t r, std::string&& record) {
    record_ = std::move(record);
    if (memoBytes_ > 0) memoState_ = Memo::Unread;
    memoRec_ = r;
  }

 private:
  std::string record_, memo_;
  std::size_t memoBytes_;
  Memo memoState_ = Memo::InBuffer;
  std::uint32_t memoRec_ = 0;  // the record the buffer was last read from
};

}  // namespace melvora::store
