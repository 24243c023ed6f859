// Rows of named cells in CSV (RFC 4180) and JSON, written and read. The readers take hostile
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
std::string jsonString(std::string_view utf8);  // quoted, escaped; broken UTF-8 as U+FFFD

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

// A JSON array of objects (or objects one after another, one per line), an object at a time.
// Values may be strings, numbers (kept as written), null (blank) or true/false.
class JsonReader {
 public:
  explicit JsonReader(std::istream& in) : in_(in) {}
  // false at the end; `fatal` set when the text is not JSON, after which nothing more is read;
  // `error` when this element is not an object of plain values (reading goes on).
  bool next(std::vector<std::pair<std::string, std::string>>& object, std::string& error,
            std::string& fatal);
  long line() const { return startLine_; }

 private:
  int peek();
  int get();
  void ws();
  bool string(std::string& out, std::string& fatal);
  bool value(std::string& out, bool& plain, std::string& fatal, int depth);
  std::istream& in_;
  long lineNo_ = 1, startLine_ = 1;
  enum class State { Start, InArray, Lines, Done } state_ = State::Start;
};

}  // namespace melvora::companions
