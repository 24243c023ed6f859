// Rows of named values in JSON, written and read through the JSON library. The reader takes
// hostile input: an element that is no object of plain values is reported as a broken row and
// the reader goes on with the next; only text that is not JSON ends the reading.
#pragma once

#include <istream>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace melvora::companions {

std::string jsonString(std::string_view utf8);  // quoted, escaped; broken UTF-8 as U+FFFD

// A JSON array of objects (or objects one after another, one per line), an object at a time.
// Values may be strings, numbers (kept as written, however long), null (blank) or true/false.
class JsonReader {
 public:
  explicit JsonReader(std::istream& in);
  ~JsonReader();
  JsonReader(const JsonReader&) = delete;
  JsonReader& operator=(const JsonReader&) = delete;
  // false at the end; `fatal` set when the text is not JSON, after which nothing more is read;
  // `error` when this element is not an object of plain values (reading goes on).
  bool next(std::vector<std::pair<std::string, std::string>>& object, std::string& error,
            std::string& fatal);
  long line() const { return startLine_; }  // line on which the last element began

  class Source;  // the text as the library reads it

 private:
  std::unique_ptr<Source> src_;
  long startLine_ = 1;
  enum class State { Start, InArray, Lines, Done } state_ = State::Start;
};

}  // namespace melvora::companions
