// One SQL statement run on the benchmarks' peer database; a failure ends the benchmark, since
// a peer that did not load measures nothing.
#pragma once

#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>

namespace melvora::bench {

inline void sql(sqlite3* db, const char* s) {
  char* err = nullptr;
  if (sqlite3_exec(db, s, nullptr, nullptr, &err) != SQLITE_OK) {
    std::fprintf(stderr, "sqlite: %s: %s\n", s, err ? err : "?");
    std::exit(1);
  }
}

}  // namespace melvora::bench
