// One SQL statement run on the benchmarks' peer database; a failure ends the benchmark, since
// a peer that did not load measures nothing.
#pragma once

#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

namespace melvora::bench {

inline void sql(sqlite3* db, const char* s) {
  char* err = nullptr;
  if (sqlite3_exec(db, s, nullptr, nullptr, &err) != SQLITE_OK) {
    std::fprintf(stderr, "sqlite: %s: %s\n", s, err ? err : "?");
    std::exit(1);
  }
}

// A prepared statement of the peer that steps through every row, reading every column; it keeps
// the first and last rows' first column (rowid) and second (the key value). A failure throws,
// so that a benchmark can tidy up (a mounted share) before it ends.
struct Stmt {
  sqlite3_stmt* s = nullptr;
  Stmt(sqlite3* db, const char* sql) {
    if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) != SQLITE_OK)
      throw std::runtime_error(std::string("sqlite: ") + sql + ": " + sqlite3_errmsg(db));
  }
  ~Stmt() { sqlite3_finalize(s); }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  Stmt& text(int i, const std::string& v) {
    sqlite3_bind_text(s, i, v.c_str(), -1, SQLITE_TRANSIENT);
    return *this;
  }
  Stmt& num(int i, sqlite3_int64 v) {
    sqlite3_bind_int64(s, i, v);
    return *this;
  }
  long run() {
    long rows = 0;
    int rc;
    for (; (rc = sqlite3_step(s)) == SQLITE_ROW; ++rows) {
      const int cols = sqlite3_column_count(s);
      for (int c = 0; c < cols; ++c) (void)sqlite3_column_text(s, c);
      if (cols > 1) {
        const char* k = reinterpret_cast<const char*>(sqlite3_column_text(s, 1));
        if (!rows) first = k ? k : "", firstId = sqlite3_column_int64(s, 0);
        last = k ? k : "", lastId = sqlite3_column_int64(s, 0);
      }
    }
    if (rc != SQLITE_DONE)
      throw std::runtime_error(std::string("sqlite: ") + sqlite3_sql(s) + ": " +
                               sqlite3_errmsg(sqlite3_db_handle(s)));
    sqlite3_reset(s);
    sqlite3_clear_bindings(s);
    return rows;
  }
  std::string first, last;
  sqlite3_int64 firstId = 0, lastId = 0;
};

}  // namespace melvora::bench
