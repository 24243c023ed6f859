// Rows of named cells in CSV (RFC 4180), written and read. The readers take hostile
// input: a broken row is reported with its number and the reader goes on with the next.
#pragma once

#include <istream>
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
  int get();
  std::istream& in_;
  long lineNo_ = 1, startLine_ = 1;
  bool first_ = true;
};

}  // namespace melvora::companions
