/*
 * Turns rows into CSV text and CSV text back into rows. The reader takes bytes through get() and
 * peek(), which call fill() once the buffer is used up, and next() gathers one record from them. A
 * broken record still returns true with the error set, so a caller has to test both results; false
 * means that the input has ended.
 */
#include "companions/csv.h"

#include <cstring>

#include "companions/common.h"

namespace melvora::companions {

void writeCsvRow(std::ostream& out, const std::vector<std::string>& cells) {
  bool firstCell = true;
  for (const auto& c : cells) {
    if (!firstCell) out << ',';
    firstCell = false;
    // one pass over the cell (find_first_of asks memchr of the set for every character)
    bool quote = !c.empty() && (c.front() == ' ' || c.back() == ' ');
    for (std::size_t i = 0; i < c.size() && !quote; ++i)
      quote = c[i] == ',' || c[i] == '"' || c[i] == '\r' || c[i] == '\n';
    if (!quote) {
      out << c;
      continue;
    }
    // in runs between the quotes, each doubled
    out << '"';
    // For a"b the first turn writes a and two quotes, the second writes b and leaves the loop.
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

// ---- CSV ----

namespace {
constexpr std::size_t kReadBuffer = 1 << 16;
}

// Overwrites the buffer from its start, so it may be called only when pos_ has reached end_. With
// nothing read both become 0, which get() and peek() report as EOF.
bool CsvReader::fill() {
  if (!buf_) buf_ = std::make_unique<char[]>(kReadBuffer);
  const auto n = in_.rdbuf() ? in_.rdbuf()->sgetn(buf_.get(), kReadBuffer) : 0;
  pos_ = 0;
  end_ = n > 0 ? static_cast<std::size_t>(n) : 0;
  return end_ > 0;
}

bool CsvReader::next(std::vector<std::string>& cells, std::string& error) {
  cells.clear();
  error.clear();
  if (first_) {
    first_ = false;
    if (peek() == 0xEF) {  // a byte order mark, skipped only when whole
      // Moves the bytes held to the front and asks for those lacking, until three are there or the
      // input ends. An incomplete mark stays in the text as data.
      while (end_ - pos_ < 3) {  // the buffer's first fill may be short (a pipe)
        const std::size_t have = end_ - pos_;
        std::memmove(buf_.get(), buf_.get() + pos_, have);
        pos_ = 0;
        end_ = have;
        const auto n = in_.rdbuf()->sgetn(buf_.get() + have, 3 - static_cast<std::streamsize>(have));
        if (n <= 0) break;
        end_ += static_cast<std::size_t>(n);
      }
      if (std::string_view(buf_.get() + pos_, end_ - pos_).substr(0, 3) == "\xEF\xBB\xBF") pos_ += 3;
    }
  }
  // blank lines between records are no records
  while (peek() == '\n' || peek() == '\r') get();
  if (peek() == EOF) return false;
  startLine_ = lineNo_;
  std::string cur;
  bool tooLong = false;
  // Bytes beyond the limit are dropped and just flagged, so the record is still read to its end
  // and the next one starts in the right place.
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
          if (peek() == '"') {
            get();
            push('"');
            continue;
          }
          break;
        }
        push(static_cast<char>(c));
      }
      c = get();
      // CRLF ends a record like a bare LF; a CR without LF after a closing quote is an error.
      if (c == '\r' && peek() == '\n') c = get();
      if (c != ',' && c != '\n' && c != EOF) {
        error = "text after the closing quote of cell " + std::to_string(cells.size() + 1);
        if (c != '\n') skipLine();
        return true;
      }
    } else {
      while (c != ',' && c != '\n' && c != EOF) {
        if (c == '\r' && peek() == '\n') {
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

}  // namespace melvora::companions
