#include "companions/json.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <iterator>

#include "companions/common.h"
#include "companions/csv.h"

namespace melvora::companions {

using nlohmann::json;

std::string jsonString(std::string_view s) {
  return json(std::string(s)).dump(-1, ' ', false, json::error_handler_t::replace);
}

namespace {

bool numberChar(int c) {
  return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

// -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
bool jsonNumber(std::string_view s) {
  std::size_t i = 0;
  auto digits = [&] {
    const std::size_t from = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    return i > from;
  };
  if (i < s.size() && s[i] == '-') ++i;
  if (i < s.size() && s[i] == '0')
    ++i;
  else if (!digits())
    return false;
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (!digits()) return false;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == s.size();
}

unsigned hexValue(int c) {
  if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<unsigned>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<unsigned>(c - 'A' + 10);
  return 0;
}

bool continuationByte(int c) {
  return c >= 0x80 && c <= 0xBF;
}

}  // namespace

// The text as the library reads it, a character at a time, with two changes that keep hostile
// input to one row. A number is read here, whole, and kept as written (up to MAX_CELL + 1
// characters): the library would turn it into a double, which rounds a long one and fails on
// one beyond a double's range, ending the whole file; it is handed a 0 in its place. A string
// whose text passes MAX_CELL is cut at the next character boundary, the rest skipped to its
// closing quote, so that no value held in memory is larger than that; its row is refused by
// the length that is left.
class JsonReader::Source {
 public:
  explicit Source(std::istream& in) : in_(in) {}

  int peek() {
    if (at_ == out_.size()) fill();
    return at_ < out_.size() ? static_cast<unsigned char>(out_[at_]) : EOF;
  }
  void advance() {
    if (peek() == EOF) return;
    if (out_[at_] == '\n') ++line_;
    ++at_;
  }
  long line() const { return line_; }
  const std::string& number() const { return number_; }

  // What the library's iterator input needs: the character under it and a step on.
  struct Iterator {
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = char;
    Source* src = nullptr;  // null: the end
    char operator*() const { return static_cast<char>(src->peek()); }
    Iterator& operator++() {
      src->advance();
      return *this;
    }
    Iterator operator++(int) {
      Iterator was = *this;
      src->advance();
      return was;
    }
    bool atEnd() const { return src == nullptr || src->peek() == EOF; }
    bool operator==(const Iterator& o) const { return atEnd() == o.atEnd(); }
  };

 private:
  void fill() {
    out_.clear();
    at_ = 0;
    const int c = in_.get();
    if (c == EOF) return;
    if (inString_) {
      stringChar(c);
      return;
    }
    if (c == '"') {
      inString_ = true;
      escape_ = false;
      hexLeft_ = 0;
      textLen_ = 0;
      highSurrogate_ = false;
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      number_.assign(1, static_cast<char>(c));
      while (numberChar(in_.peek())) {
        const int d = in_.get();
        if (number_.size() <= MAX_CELL) number_ += static_cast<char>(d);
      }
      // a blank after it ends the number without the library reading past it
      out_ = jsonNumber(number_) ? "0 " : number_;
      return;
    }
    out_ = static_cast<char>(c);
  }

  void stringChar(int c) {
    out_ = static_cast<char>(c);
    if (hexLeft_ > 0) {
      code_ = code_ * 16 + hexValue(c);  // a bad digit is the library's to report
      if (--hexLeft_ == 0) highSurrogate_ = code_ >= 0xD800 && code_ <= 0xDBFF;
      return;
    }
    if (escape_) {
      escape_ = false;
      if (c == 'u') {
        hexLeft_ = 4;
        code_ = 0;
      } else {
        highSurrogate_ = false;
      }
      return;
    }
    if (c == '"') {
      inString_ = false;
      return;
    }
    // at least one byte of text for each character or escape: cut, MAX_CELL + 1 are held
    const bool boundary = !continuationByte(c) && !(c == '\\' && highSurrogate_);
    if (++textLen_ > MAX_CELL + 1 && boundary) {
      skipToClose();
      return;
    }
    if (c == '\\')
      escape_ = true;
    else
      highSurrogate_ = false;
  }

  // The rest of an over-long string, to its closing quote (or the end of the text).
  void skipToClose() {
    for (int c = in_.get(); c != EOF; c = in_.get()) {
      if (c == '\n') ++line_;
      if (c == '\\') {
        if (in_.get() == '\n') ++line_;
      } else if (c == '"') {
        out_ = "\"";
        inString_ = false;
        return;
      }
    }
    out_.clear();
  }

  std::istream& in_;
  std::string out_;  // what the library reads next
  std::size_t at_ = 0;
  long line_ = 1;
  std::string number_;  // the last number as written
  bool inString_ = false, escape_ = false, highSurrogate_ = false;
  int hexLeft_ = 0;
  unsigned code_ = 0;
  std::size_t textLen_ = 0;
};

namespace {

constexpr int MAX_DEPTH = 64;

// One element of the file: an object's key and value pairs, the first reason it is no row,
// or the reason the text is not JSON.
class Element final : public nlohmann::json_sax<json> {
 public:
  Element(const JsonReader::Source& src, std::vector<std::pair<std::string, std::string>>& obj,
          std::string& error, std::string& fatal)
      : src_(src), obj_(obj), error_(error), fatal_(fatal) {}

  bool null() override { return plain(""); }
  bool boolean(bool v) override { return plain(v ? "true" : "false"); }
  bool number_integer(number_integer_t) override { return plain(src_.number()); }
  bool number_unsigned(number_unsigned_t) override { return plain(src_.number()); }
  bool number_float(number_float_t, const string_t&) override { return plain(src_.number()); }
  bool string(string_t& v) override { return plain(std::move(v)); }
  bool binary(binary_t&) override { return plain(""); }
  bool key(string_t& k) override {
    key_ = std::move(k);
    return true;
  }
  bool start_object(std::size_t) override { return open(true); }
  bool start_array(std::size_t) override { return open(false); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const json::exception& e) override {
    fatal_ = reason(e.what());
    return false;
  }

 private:
  // The library's message without its prefix and without the text it last read (which is the
  // file's, and may be anything): "invalid string: missing closing quote".
  static std::string reason(std::string_view what) {
    if (auto c = what.find(": "); c != std::string_view::npos) what.remove_prefix(c + 2);
    if (auto d = what.find(" - "); what.starts_with("syntax error") && d != std::string_view::npos)
      what.remove_prefix(d + 3);
    std::string r(what);
    if (auto lr = r.find("; last read: '"); lr != std::string::npos) {
      const auto ex = r.rfind("'; expected ");
      r = r.substr(0, lr) + (ex != std::string::npos && ex > lr ? r.substr(ex + 1) : "");
    }
    return shown(r, 200);
  }

  bool plain(std::string v) {
    if (depth_ == 0) {  // a value alone where an object belongs
      noRow("not an object");
      return true;
    }
    if (depth_ != 1 || !topIsObject_) return true;  // inside a nested value
    add(std::move(v));
    return true;
  }
  void add(std::string v) {
    if (key_.size() > MAX_CELL || v.size() > MAX_CELL)
      noRow("a value longer than " + std::to_string(MAX_CELL) + " bytes");
    if (obj_.size() < MAX_CELLS)
      obj_.emplace_back(std::move(key_), std::move(v));
    else
      noRow("more than " + std::to_string(MAX_CELLS) + " values");
  }
  bool open(bool object) {
    if (depth_ == 0) {
      topIsObject_ = object;
      if (!object) noRow("not an object");
    } else if (depth_ == 1 && topIsObject_) {
      noRow("\"" + shown(key_) + "\" holds a list or an object");
      add("");
    }
    if (++depth_ > MAX_DEPTH) {
      fatal_ = "nested too deeply";
      return false;
    }
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }
  void noRow(std::string why) {
    if (error_.empty()) error_ = std::move(why);
  }

  const JsonReader::Source& src_;
  std::vector<std::pair<std::string, std::string>>& obj_;
  std::string& error_;
  std::string& fatal_;
  std::string key_;
  int depth_ = 0;
  bool topIsObject_ = false;
};

}  // namespace

JsonReader::JsonReader(std::istream& in) : src_(std::make_unique<Source>(in)) {}
JsonReader::~JsonReader() = default;

bool JsonReader::next(std::vector<std::pair<std::string, std::string>>& object, std::string& error,
                      std::string& fatal) {
  object.clear();
  error.clear();
  fatal.clear();
  Source& s = *src_;
  auto broken = [&](const std::string& why) {
    fatal = "line " + std::to_string(s.line()) + ": not JSON (" + why + ")";
    state_ = State::Done;
    return true;
  };
  auto ws = [&] {
    while (s.peek() == ' ' || s.peek() == '\n' || s.peek() == '\r' || s.peek() == '\t')
      s.advance();
  };
  if (state_ == State::Done) return false;
  ws();
  if (state_ == State::Start) {
    if (s.peek() == EOF) return false;
    if (s.peek() == '[') {
      s.advance();
      ws();
      if (s.peek() == ']') {
        state_ = State::Done;
        return false;
      }
      state_ = State::InArray;
    } else if (s.peek() == '{') {
      state_ = State::Lines;
    } else {
      return broken("expected an array of objects");
    }
  }
  if (state_ == State::Lines && s.peek() == EOF) {
    state_ = State::Done;
    return false;
  }
  startLine_ = s.line();
  Element e(s, object, error, fatal);
  // one element at a time: the library stops at its end (not strict about what follows)
  if (!json::sax_parse(Source::Iterator{&s}, Source::Iterator{}, &e, json::input_format_t::json,
                       false))
    return broken(fatal.empty() ? "not JSON" : fatal);
  ws();
  if (state_ == State::InArray) {
    const int c = s.peek();
    s.advance();
    if (c == ']')
      state_ = State::Done;
    else if (c != ',')
      return broken("a ',' or ']' is missing");
  } else if (s.peek() == ',') {
    s.advance();
  }
  return true;
}

}  // namespace melvora::companions
