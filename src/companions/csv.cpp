#include "companions/csv.h"

#include <cctype>
#include <cstdio>

#include "companions/common.h"
#include "screen/cp437.h"

namespace melvora::companions {

void writeCsvRow(std::ostream& out, const std::vector<std::string>& cells) {
  bool firstCell = true;
  for (const auto& c : cells) {
    if (!firstCell) out << ',';
    firstCell = false;
    bool quote = c.find_first_of(",\"\r\n") != std::string::npos ||
                 (!c.empty() && (c.front() == ' ' || c.back() == ' '));
    if (!quote) {
      out << c;
      continue;
    }
    // in runs between the quotes, each doubled
    out << '"';
    for (std::size_t a = 0;;) {
      const std::size_t q = c.find('"', a);
      out.write(c.data() + a,
                static_cast<std::streamsize>((q == std::string::npos ? c.size() : q) - a));
      if (q == std::string::npos) break;
      out << "\"\"";
      a = q + 1;
    }
    out << '"';
  }
  out << '\n';
}

std::string jsonString(std::string_view s) {
  std::string out = "\"";
  std::size_t i = 0;
  while (i < s.size()) {
    auto ch = static_cast<unsigned char>(s[i]);
    if (ch < 0x80) {
      switch (ch) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          if (ch < 0x20 || ch == 0x7F) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", ch);
            out += buf;
          } else {
            out += static_cast<char>(ch);
          }
      }
      ++i;
      continue;
    }
    auto u = screen::decodeUtf8(s.substr(i));
    if (!u) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.substr(i, u->len));
      i += u->len;
    }
  }
  return out + "\"";
}

// ---- CSV ----

int CsvReader::get() {
  int c = in_.get();
  if (c == '\n') ++lineNo_;
  return c;
}

bool CsvReader::next(std::vector<std::string>& cells, std::string& error) {
  cells.clear();
  error.clear();
  if (first_) {
    first_ = false;
    if (in_.peek() == 0xEF) {  // a byte order mark
      char bom[3];
      in_.read(bom, 3);
      if (std::string_view(bom, 3) != "\xEF\xBB\xBF") {
        in_.clear();
        in_.seekg(0);
      }
    }
  }
  // blank lines between records are no records
  while (in_.peek() == '\n' || in_.peek() == '\r') get();
  if (in_.peek() == EOF) return false;
  startLine_ = lineNo_;
  std::string cur;
  bool tooLong = false;
  auto push = [&](char ch) {
    if (cur.size() < MAX_CELL)
      cur += ch;
    else
      tooLong = true;
  };
  auto endCell = [&] {
    if (cells.size() < MAX_CELLS)
      cells.push_back(std::move(cur));
    else if (error.empty())
      error = "more than " + std::to_string(MAX_CELLS) + " cells";
    cur.clear();
  };
  auto skipLine = [&] {
    for (int c = get(); c != EOF && c != '\n'; c = get()) {
    }
  };
  for (;;) {
    int c = get();
    if (c == '"' && cur.empty()) {
      long opened = lineNo_;
      for (;;) {
        c = get();
        if (c == EOF) {
          error = "a quoted cell opened on line " + std::to_string(opened) + " is never closed";
          return true;
        }
        if (c == '"') {
          if (in_.peek() == '"') {
            get();
            push('"');
            continue;
          }
          break;
        }
        push(static_cast<char>(c));
      }
      c = get();
      if (c == '\r' && in_.peek() == '\n') c = get();
      if (c != ',' && c != '\n' && c != EOF) {
        error = "text after the closing quote of cell " + std::to_string(cells.size() + 1);
        if (c != '\n') skipLine();
        return true;
      }
    } else {
      while (c != ',' && c != '\n' && c != EOF) {
        if (c == '\r' && in_.peek() == '\n') {
          c = get();
          break;
        }
        push(static_cast<char>(c));
        c = get();
      }
    }
    endCell();
    if (c == ',') continue;
    break;
  }
  if (tooLong && error.empty()) error = "a cell longer than " + std::to_string(MAX_CELL) + " bytes";
  return true;
}

// ---- JSON ----

int JsonReader::peek() {
  return in_.peek();
}
int JsonReader::get() {
  int c = in_.get();
  if (c == '\n') ++lineNo_;
  return c;
}
void JsonReader::ws() {
  while (peek() == ' ' || peek() == '\n' || peek() == '\r' || peek() == '\t') get();
}

namespace {
void putUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}
int hexValue(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

bool JsonReader::string(std::string& out, std::string& fatal) {
  out.clear();
  get();  // the opening quote
  bool tooLong = false;
  auto put = [&](std::string_view s) {
    if (out.size() + s.size() <= MAX_CELL)
      out.append(s);
    else
      tooLong = true;
  };
  auto hex4 = [&]() -> long {
    long v = 0;
    for (int i = 0; i < 4; ++i) {
      int h = hexValue(get());
      if (h < 0) return -1;
      v = v * 16 + h;
    }
    return v;
  };
  for (;;) {
    int c = get();
    if (c == EOF) {
      fatal = "a string is never closed";
      return false;
    }
    if (c == '"') break;
    if (c != '\\') {
      char ch = static_cast<char>(c);
      put(std::string_view(&ch, 1));
      continue;
    }
    c = get();
    std::string u;
    switch (c) {
      case '"':
        u = "\"";
        break;
      case '\\':
        u = "\\";
        break;
      case '/':
        u = "/";
        break;
      case 'b':
        u = "\b";
        break;
      case 'f':
        u = "\f";
        break;
      case 'n':
        u = "\n";
        break;
      case 'r':
        u = "\r";
        break;
      case 't':
        u = "\t";
        break;
      case 'u': {
        long v = hex4();
        if (v < 0) {
          fatal = "a bad \\u escape";
          return false;
        }
        if (v >= 0xD800 && v <= 0xDBFF && peek() == '\\') {
          get();
          if (get() != 'u') {
            fatal = "a bad \\u escape";
            return false;
          }
          long lo = hex4();
          if (lo < 0xDC00 || lo > 0xDFFF) {
            fatal = "a bad surrogate pair";
            return false;
          }
          v = 0x10000 + ((v - 0xD800) << 10) + (lo - 0xDC00);
        } else if (v >= 0xD800 && v <= 0xDFFF) {
          v = 0xFFFD;  // a lone surrogate: no character
        }
        putUtf8(u, static_cast<char32_t>(v));
        break;
      }
      default:
        fatal = "a bad escape in a string";
        return false;
    }
    put(u);
  }
  if (tooLong) out = std::string(MAX_CELL + 1, ' ');  // flagged by its size
  return true;
}

bool JsonReader::value(std::string& out, bool& plain, std::string& fatal, int depth) {
  if (depth > 64) {
    fatal = "nested too deeply";
    return false;
  }
  ws();
  int c = peek();
  out.clear();
  if (c == '"') return string(out, fatal);
  if (c == '{' || c == '[') {
    plain = false;
    int close = c == '{' ? '}' : ']';
    get();
    ws();
    if (peek() == close) {
      get();
      return true;
    }
    for (;;) {
      std::string tmp;
      if (close == '}') {
        ws();
        if (peek() != '"') {
          fatal = "an object key is not a string";
          return false;
        }
        if (!string(tmp, fatal)) return false;
        ws();
        if (get() != ':') {
          fatal = "a ':' is missing";
          return false;
        }
      }
      bool p = true;
      if (!value(tmp, p, fatal, depth + 1)) return false;
      ws();
      int s = get();
      if (s == close) return true;
      if (s != ',') {
        fatal = "a ',' is missing";
        return false;
      }
    }
  }
  // numbers, true, false, null: a run of word characters, read to its end however long (a
  // long number is a bad cell of its row, not the end of the file); what is kept is bounded
  // as a string's cell is, and flagged by its size beyond that.
  std::string word;
  while (peek() != EOF &&
         (std::isalnum(peek()) || peek() == '-' || peek() == '+' || peek() == '.')) {
    const int ch = get();
    if (word.size() <= MAX_CELL) word += static_cast<char>(ch);
  }
  if (word == "null") return true;
  if (word == "true" || word == "false") {
    out = word;
    return true;
  }
  bool number = !word.empty();
  for (char ch : word)
    if (!std::isdigit(static_cast<unsigned char>(ch)) && ch != '-' && ch != '+' && ch != '.' &&
        ch != 'e' && ch != 'E')
      number = false;
  if (!number) {
    fatal = word.empty() ? "a value is missing" : "\"" + shown(word) + "\" is not a JSON value";
    return false;
  }
  out = word;
  return true;
}

bool JsonReader::next(std::vector<std::pair<std::string, std::string>>& object, std::string& error,
                      std::string& fatal) {
  object.clear();
  error.clear();
  fatal.clear();
  auto broken = [&](const std::string& why) {
    fatal = "line " + std::to_string(lineNo_) + ": not JSON (" + why + ")";
    state_ = State::Done;
    return true;
  };
  if (state_ == State::Done) return false;
  ws();
  if (state_ == State::Start) {
    if (peek() == EOF) return false;
    if (peek() == '[') {
      get();
      ws();
      if (peek() == ']') {
        state_ = State::Done;
        return false;
      }
      state_ = State::InArray;
    } else if (peek() == '{') {
      state_ = State::Lines;
    } else {
      return broken("expected an array of objects");
    }
  }
  ws();
  if (state_ == State::Lines && peek() == EOF) {
    state_ = State::Done;
    return false;
  }
  startLine_ = lineNo_;
  if (peek() == '{') {
    get();
    ws();
    if (peek() == '}') {
      get();
    } else {
      for (;;) {
        ws();
        if (peek() != '"') return broken("an object key is not a string");
        std::string key, val;
        if (!string(key, fatal)) return broken(fatal);
        ws();
        if (get() != ':') return broken("a ':' is missing");
        bool plain = true;
        if (!value(val, plain, fatal, 1)) return broken(fatal);
        if (!plain && error.empty()) error = "\"" + shown(key) + "\" holds a list or an object";
        if ((key.size() > MAX_CELL || val.size() > MAX_CELL) && error.empty())
          error = "a value longer than " + std::to_string(MAX_CELL) + " bytes";
        if (object.size() < MAX_CELLS)
          object.emplace_back(std::move(key), std::move(val));
        else if (error.empty())
          error = "more than " + std::to_string(MAX_CELLS) + " values";
        ws();
        int s = get();
        if (s == '}') break;
        if (s != ',') return broken("a ',' is missing");
      }
    }
  } else {
    std::string val;
    bool plain = true;
    if (!value(val, plain, fatal, 1)) return broken(fatal);
    error = "not an object";
  }
  if (state_ == State::InArray) {
    ws();
    int s = get();
    if (s == ']')
      state_ = State::Done;
    else if (s != ',')
      return broken("a ',' or ']' is missing");
  } else {
    ws();
    if (peek() == ',') get();
  }
  return true;
}

}  // namespace melvora::companions
