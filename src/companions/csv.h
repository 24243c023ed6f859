// Rows of named cells in CSV (RFC 4180), written and read. The readers take hostile
// input: a broken row is reported with its number and the reader goes on with the next.
#pragma once

#include <istream>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace melvora::companions {

// A cell longer than this is refused rather than held in memory.
constexpr std::size_t MAX_CELL = 1 << 20;
constexpr std::size_t MAX_CELLS = 4096;

void writeCsvRow(std::ostream& out, const std::vector<std::string>& cells);

class CsvReader {
 public:
  explicit CsvReader(std::istream& in) : in_(in) {}
  // Reads the next record. Returns false at the end of the input. `error` is set (and the
  // cells are not to be used) when the record is broken; reading goes on after it.
  bool next(std::vector<std::string>& cells, std::string& error);
  long line() const { return startLine_; }  // line on which the last record began

 private:
  // Read through a buffer of its own: a stream's get() per byte cost more than the rest of
  // an import's parsing.
  int get() {
    if (pos_ == end_ && !fill()) return EOF;
    const int c = static_cast<unsigned char>(buf_[pos_++]);
    if (c == '\n') ++lineNo_;
    return c;
  }
  int peek() {
    if (pos_ == end_ && !fill()) return EOF;
    return static_cast<unsigned char>(buf_[pos_]);
  }
  bool fill();
  std::istream& in_;
  std::unique_ptr<char[]> buf_;
  std::size_t pos_ = 0, end_ = 0;
  long lineNo_ = 1, startLine_ = 1;
  bool first_ = true;
};

}  // namespace melvora::companions
