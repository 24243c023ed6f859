// Where a file's walk stands for this station: the order (a key or record numbers), the
// position in it, the ends found, and the record the last operation left current.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "store/common.h"
#include "store/format.h"

namespace melvora::store {

class Cursor {
 public:
  enum class At {
    Ends,      // after SET: NEXT reads the first entry, PREVIOUS the last
    Position,  // just before the first entry >= pos()
    // After SET(key, value, n): as Position, and PREVIOUS first reads the entry SET named
    // when it is there.
    SetEntry,
  };

  int key() const { return key_; }  // -1: record-number order
  At at() const { return at_; }
  bool atEnds() const { return at_ == At::Ends; }
  const std::string& pos() const {
    MELVORA_EXPECTS(at_ != At::Ends);
    return pos_;
  }
  bool eof() const { return eof_; }
  bool bof() const { return bof_; }
  std::int64_t record() const { return record_; }  // 0: none

  // SET, SET(key): the order, at its ends.
  void set(int key) {
    key_ = key;
    at_ = At::Ends;
    pos_.clear();
  }
  // SET(key, value, n): just before `pos`, the entry of that value and record n (n 0: the
  // value followed by record number 0, before all of its entries).
  void setAt(int key, std::string pos, std::int64_t n) {
    MELVORA_EXPECTS(pos.size() >= 4);
    key_ = key;
    at_ = At::SetEntry;
    inclN_ = n;
    pos_ = std::move(pos);
  }
  // Whether entry e is the one SET(key, value, n) named: its value, and record n unless n is 0.
  bool named(std::string_view e) const {
    MELVORA_EXPECTS(at_ == At::SetEntry);
    const std::size_t vl = pos_.size() - 4;
    return e.compare(0, vl, pos_, 0, vl) == 0 &&
           (inclN_ == 0 || ondisk::be32(reinterpret_cast<const std::uint8_t*>(
                               e.data() + e.size() - 4)) == std::uint32_t(inclN_));
  }
  // NEXT found entry e, `more` when another follows it.
  void steppedForward(const std::string& e, bool more) {
    pos_.assign(e).push_back('\0');
    at_ = At::Position;
    eof_ = !more;
    bof_ = false;
  }
  // PREVIOUS found entry e; whether one comes before it is told by setEnds.
  void steppedBack(const std::string& e) {
    pos_ = e;
    at_ = At::Position;
  }
  // SKIP: away from the ends (to `start` when there) and to each position it passes.
  void leaveEnds(std::string start) {
    if (at_ == At::Ends) pos_ = std::move(start);
    at_ = At::Position;
  }
  void moveTo(std::string pos) {
    MELVORA_EXPECTS(at_ == At::Position);
    pos_ = std::move(pos);
  }
  void setEof(bool on) { eof_ = on; }
  void setBof(bool on) { bof_ = on; }
  void setEnds(bool eof, bool bof) {
    eof_ = eof;
    bof_ = bof;
  }
  void setRecord(std::int64_t r) { record_ = r; }

 private:
  int key_ = -1;
  At at_ = At::Ends;
  std::string pos_;
  std::int64_t inclN_ = 0;
  bool eof_ = false, bof_ = false;
  std::int64_t record_ = 0;
};

}  // namespace melvora::store
