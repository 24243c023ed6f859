// The record store beside SQLite on one workload of audio items, measured in one run.
//
// Each side runs in a process of its own (so its peak memory is its own) on the same disk:
// adding every item with each add its own transaction, a lookup page (seek by a key prefix,
// 20 records forward; and backward) read as the table reads it (one read scope, no memo; SQLite
// one statement without the comment column), a walk of a whole key with and without the memos,
// the rebuild of four keys, and durable adds onto the loaded file. MELVORA_BENCH_N sets the
// number of items (1,000,000). MELVORA_BENCH_CASES picks the cases (comma separated, of add,
// page, walk, build, durable; all by default): without add the items go in as one batch after
// another on the store's side and in one transaction on SQLite's, untimed, which leaves the same
// files in a fraction of the time. MELVORA_BENCH_REPEAT (1) times each picked case that many
// times over on the loaded files, each sample printed beside the peer's of the same number.
#include <fcntl.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "bench_util.h"
#include "store/store.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using namespace melvora;

namespace {

using bench::Clock;
using bench::mix;
using bench::since;

// Item i of n, the same on both sides; codes come in a scattered order.
struct Item {
  std::string code, artist, title, media, memo;
};
// Item i depends only on i and n, so the two child processes build identical rows without sharing
// data. n must not be zero, because it is the modulus for the code.
Item item(std::uint64_t i, std::uint64_t n) {
  static const char* words[] = {"Blue", "night",  "Rain",  "river",  "Song",   "of",
                                "the",  "Golden", "heart", "Summer", "Winter", "love",
                                "Road", "home",   "Light", "dark"};
  static const char* media[] = {"LP",   "CD",   "Tape", "DAT",    "MD",
                                "SACD", "Reel", "EP",   "Single", "DVD-A"};
  Item it;
  char buf[64];
  // 999983 is prime, so the codes are all distinct for i below n unless n is a multiple of it, and
  // the unique key needs that. With n = 1,000,000, items 0, 1 and 2 get C0000000, C0999983 and
  // C0999966. Seven digits plus the C fill the 8-character field.
  std::snprintf(buf, sizeof buf, "C%07llu", (unsigned long long)((i * 999983ull) % n));
  it.code = buf;
  // One hash supplies the other varying fields: bit 0 picks the case of the article, the remainder
  // by 5000 the artist number, bits 8 to 23 the title and bits 40 upwards the medium.
  std::uint64_t h = mix(i + 1);
  std::snprintf(buf, sizeof buf, "%s Artist %04u", (h & 1) ? "the" : "The", unsigned(h % 5000));
  it.artist = buf;
  for (int w = 0; w < 4; ++w) {
    if (w) it.title += ' ';
    // Four bits select one of the 16 words: word 0 uses bits 8 to 11, word 3 bits 20 to 23. A word
    // may repeat within a title.
    it.title += words[(h >> (8 + 4 * w)) % 16];
  }
  it.media = media[(h >> 40) % 10];
  it.memo = "Bought at the market in spring; sleeve worn at the corners, record plays well. Item " +
            it.code;
  return it;
}
std::string durableCode(int i) {
  char buf[16];
  // Loaded codes start with C, so a D code cannot collide with them in the unique key.
  std::snprintf(buf, sizeof buf, "D%d", i);
  return buf;
}
std::string prefix(std::uint64_t j) {
  char buf[32];
  // Lower case and three digits against the items' mixed case and four, so the seek lands between
  // artists and relies on a case-blind key. For example, "the artist 123" sorts just after artist
  // 1229 and just before artist 1230.
  std::snprintf(buf, sizeof buf, "the artist %03u", unsigned(mix(j + 77) % 500));
  return buf;
}

store::FileDecl audioDecl() {
  using store::Kind;
  store::FileDecl d;
  d.name = "AUDIO";
  d.diskName = "AUDIO.DAT";
  d.prefix = "AUD";
  // The order matters: the keys below and the setText calls in runStore refer to these fields by
  // position, 0 to 3.
  d.fields = {{"AUDIO_CODE", Kind::Text, 8},
              {"ARTIST", Kind::Text, 30},
              {"TITLE", Kind::Text, 35},
              {"MEDIA", Kind::Text, 8}};
  d.memoSize = 900;
  // These four keys are matched one for one by kIndexes on the SQLite side. A key added or changed
  // here needs the same change there, or the adds and the rebuild no longer compare equal work.
  d.keys = {{"AUDIO_KEY", {0}, true, false},
            {"ARTIST_KEY", {1}, false, true},
            {"TITLE_KEY", {2}, false, true},
            {"MEDIA_KEY", {3}, false, true}};
  return d;
}

using Results = std::map<std::string, double>;

struct Plan {
  bool add = true, page = true, walk = true, build = true, durable = true;
  int repeat = 1;
};
// The name of sample i of a case: the case alone for the first, so one sample reads as before.
std::string nth(const std::string& k, int i) {
  return i == 0 ? k : k + " #" + std::to_string(i + 1);
}

// ---- the store ----
// Bytes this process has caused to be written to the disk so far.
double writeBytes() {
  std::ifstream io("/proc/self/io");
  // The counter is cumulative for the process, so callers subtract a reading taken beforehand. The
  // match is anchored at the start of the line, which keeps cancelled_write_bytes out. If the line
  // cannot be read the result is 0.
  for (std::string line; std::getline(io, line);)
    if (line.rfind("write_bytes:", 0) == 0) return std::stod(line.substr(12));
  return 0;
}

Results runStore(const std::string& dir, std::uint64_t n, int pages, int durableAdds,
                 const Plan& plan) {
  Results r;
  store::Store s(dir);
  auto& f = s.declare(audioDecl());
  f.CREATE();
  f.CLOSE();
  s.setDurable(false);
  f.SHARE();
  if (s.ERRORCODE()) {
    std::fprintf(stderr, "store: %s\n", s.ERROR().c_str());
    std::exit(1);
  }
  auto t = Clock::now();
  if (!plan.add) f.BEGIN_BATCH();
  for (std::uint64_t i = 0; i < n; ++i) {
    Item it = item(i, n);
    f.CLEAR();
    f.setText(0, it.code);
    f.setText(1, it.artist);
    f.setText(2, it.title);
    f.setText(3, it.media);
    f.setMemo(it.memo);
    f.GET(0);
    f.ADD();
    if (!plan.add && f.BATCH_FULL()) {
      f.COMMIT_BATCH();
      f.BEGIN_BATCH();
    }
    if (s.ERRORCODE()) {
      std::fprintf(stderr, "store add: %s\n", s.ERROR().c_str());
      std::exit(1);
    }
  }
  if (!plan.add) f.COMMIT_BATCH();
  if (plan.add) r["add"] = since(t);
  store::KeyRef artist = f.key("ARTIST_KEY");
  long reads = 0;
  for (int rep = 0; rep < plan.repeat && plan.page; ++rep) {
    t = Clock::now();
    // A lookup page as the table reads it: one action (one read scope), the rows' data pages
    // read together, no memo for a row.
    for (int j = 0; j < pages; ++j) {
      store::ReadScope page(s, 21, false);
      f.CLEAR();
      f.setText(1, prefix(j));
      f.SET(artist, artist);
      for (int k = 0; k < 20; ++k) {
        f.NEXT();
        reads += s.ERRORCODE() == 0;
      }
    }
    r[nth("page forward", rep)] = since(t);
    t = Clock::now();
    for (int j = 0; j < pages; ++j) {
      store::ReadScope page(s, 21, false);
      f.CLEAR();
      f.setText(1, prefix(j));
      f.SET(artist, artist);
      for (int k = 0; k < 20; ++k) {
        f.PREVIOUS();
        reads += s.ERRORCODE() == 0;
      }
    }
    r[nth("page backward", rep)] = since(t);
  }
  // The whole key in chunks of 64 records a scope, as a report reads: with the memos, and as
  // table rows read them, without.
  for (int rep = 0; rep < plan.repeat && plan.walk; ++rep)
    for (bool memos : {true, false}) {
      t = Clock::now();
      f.SET(artist);
      std::uint64_t walked = 0, sum = 0;
      for (bool more = true; more;) {
        store::ReadScope chunk(s, 64, memos);
        for (int k = 0; k < 64; ++k) {
          f.NEXT();
          if (s.ERRORCODE()) {
            more = false;
            break;
          }
          if (memos) sum += std::uint8_t(f.memo()[0]);
          ++walked;
        }
      }
      r[nth(memos ? "walk key" : "walk key, no memo", rep)] = since(t);
      if (walked != n || (memos && sum == 0))
        std::fprintf(stderr, "store walk: %llu of %llu\n", (unsigned long long)walked,
                     (unsigned long long)n);
    }
  for (int rep = 0; rep < plan.repeat && plan.build; ++rep) {
    f.OPEN();
    t = Clock::now();
    f.BUILD();
    r[nth("rebuild 4 keys", rep)] = since(t);
    if (s.ERRORCODE()) std::fprintf(stderr, "store build: %s\n", s.ERROR().c_str());
    f.CLOSE();
  }
  f.CLOSE();
  f.SHARE();
  s.setDurable(true);
  // The unsynced load's writeback must not land on the first durable add's sync (SQLite's
  // side syncs too before its durable adds).
  ::sync();
  for (int rep = 0; rep < plan.repeat && plan.durable; ++rep) {
    const double w0 = writeBytes();
    t = Clock::now();
    for (int i = 0; i < durableAdds; ++i) {
      Item it = item(i, n);
      f.CLEAR();
      f.setText(0, durableCode(rep * durableAdds + i));
      f.setText(1, it.artist);
      f.setText(2, it.title);
      f.setText(3, it.media);
      f.setMemo(it.memo);
      f.GET(0);
      f.ADD();
    }
    r[nth("durable add", rep)] = since(t);
    r[nth("durable add bytes", rep)] = (writeBytes() - w0) / durableAdds;
    if (s.ERRORCODE()) std::fprintf(stderr, "store durable add: %s\n", s.ERROR().c_str());
  }
  r["reads"] = double(reads);
  return r;
}

// ---- SQLite ----
void exec(sqlite3* db, const std::string& sql) {
  char* err = nullptr;
  // Exiting here ends the child before it writes to the pipe, so none of its figures reach the
  // parent.
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    std::fprintf(stderr, "sqlite: %s: %s\n", sql.c_str(), err ? err : "?");
    std::exit(1);
  }
}
// Run twice: before the load, so that each insert maintains all four indexes as the store does its
// keys, and again as the timed rebuild.
const char* kIndexes[] = {"CREATE UNIQUE INDEX audio_key ON audio(code)",
                          "CREATE INDEX artist_key ON audio(artist COLLATE NOCASE)",
                          "CREATE INDEX title_key ON audio(title COLLATE NOCASE)",
                          "CREATE INDEX media_key ON audio(media COLLATE NOCASE)"};

Results runSqlite(const std::string& dir, std::uint64_t n, int pages, int durableAdds,
                  const Plan& plan) {
  Results r;
  sqlite3* db = nullptr;
  sqlite3_open((dir + "/audio.db").c_str(), &db);
  exec(db, "PRAGMA journal_mode=WAL");
  exec(db, "PRAGMA synchronous=OFF");
  exec(db, "CREATE TABLE audio(code TEXT, artist TEXT, title TEXT, media TEXT, comment TEXT)");
  for (auto* ix : kIndexes) exec(db, ix);
  sqlite3_stmt* ins = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO audio VALUES(?1, ?2, ?3, ?4, ?5)", -1, &ins, nullptr);
  auto add = [&](const Item& it) {
    sqlite3_bind_text(ins, 1, it.code.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(ins, 2, it.artist.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(ins, 3, it.title.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(ins, 4, it.media.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(ins, 5, it.memo.c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(ins) != SQLITE_DONE) {
      std::fprintf(stderr, "sqlite insert: %s\n", sqlite3_errmsg(db));
      std::exit(1);
    }
    sqlite3_reset(ins);
  };
  auto t = Clock::now();
  if (!plan.add) exec(db, "BEGIN");
  for (std::uint64_t i = 0; i < n; ++i) add(item(i, n));
  if (!plan.add) exec(db, "COMMIT");
  if (plan.add) r["add"] = since(t);
  long reads = 0;
  auto page = [&](const char* sql, double& out) {
    sqlite3_stmt* q = nullptr;
    sqlite3_prepare_v2(db, sql, -1, &q, nullptr);
    auto t0 = Clock::now();
    for (int j = 0; j < pages; ++j) {
      std::string p = prefix(j);
      sqlite3_bind_text(q, 1, p.c_str(), -1, SQLITE_TRANSIENT);
      while (sqlite3_step(q) == SQLITE_ROW) {
        for (int c = 0; c < 5; ++c) (void)sqlite3_column_text(q, c);
        ++reads;
      }
      sqlite3_reset(q);
    }
    out = since(t0);
    sqlite3_finalize(q);
  };
  for (int rep = 0; rep < plan.repeat && plan.page; ++rep) {
    page(
        "SELECT rowid, code, artist, title, media FROM audio WHERE artist >= ?1 COLLATE "
        "NOCASE "
        "ORDER BY artist COLLATE NOCASE, rowid LIMIT 20",
        r[nth("page forward", rep)]);
    page(
        "SELECT rowid, code, artist, title, media FROM audio WHERE artist <= ?1 COLLATE "
        "NOCASE "
        "ORDER BY artist COLLATE NOCASE DESC, rowid DESC LIMIT 20",
        r[nth("page backward", rep)]);
  }
  for (int rep = 0; rep < plan.repeat && plan.walk; ++rep)
    for (bool memos : {true, false}) {
      sqlite3_stmt* q = nullptr;
      sqlite3_prepare_v2(db,
                         memos
                             ? "SELECT rowid, code, artist, title, media, comment FROM audio ORDER "
                               "BY artist COLLATE NOCASE, rowid"
                             : "SELECT rowid, code, artist, title, media FROM audio ORDER BY "
                               "artist COLLATE NOCASE, rowid",
                         -1, &q, nullptr);
      t = Clock::now();
      const int cols = memos ? 6 : 5;
      while (sqlite3_step(q) == SQLITE_ROW)
        for (int c = 0; c < cols; ++c) (void)sqlite3_column_text(q, c);
      r[nth(memos ? "walk key" : "walk key, no memo", rep)] = since(t);
      sqlite3_finalize(q);
    }
  for (int rep = 0; rep < plan.repeat && plan.build; ++rep) {
    exec(db,
         "DROP INDEX audio_key; DROP INDEX artist_key; DROP INDEX title_key; DROP INDEX media_key");
    t = Clock::now();
    for (auto* ix : kIndexes) exec(db, ix);
    r[nth("rebuild 4 keys", rep)] = since(t);
  }

  auto durable = [&](const char* mode, const std::string& name, int rep, int from) {
    exec(db, std::string("PRAGMA journal_mode=") + mode);
    exec(db, "PRAGMA synchronous=FULL");
    const double w0 = writeBytes();
    auto t0 = Clock::now();
    for (int i = 0; i < durableAdds; ++i) {
      Item it = item(i, n);
      it.code = durableCode(from + i);
      add(it);
    }
    r[nth(name, rep)] = since(t0);
    r[nth(name + " bytes", rep)] = (writeBytes() - w0) / durableAdds;
  };
  if (plan.durable) ::sync();  // as on the store's side
  for (int rep = 0; rep < plan.repeat && plan.durable; ++rep) {
    durable("DELETE", "durable add", rep, 2 * rep * durableAdds);
    durable("WAL", "durable add (WAL)", rep, (2 * rep + 1) * durableAdds);
  }
  sqlite3_finalize(ins);
  sqlite3_close(db);
  r["reads"] = double(reads);
  return r;
}

// Runs `body` in a child process; its figures come back through a pipe, with its peak memory.
Results inChild(const std::function<Results()>& body) {
  int p[2];
  if (::pipe(p) != 0) std::exit(1);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(p[0]);
    Results r = body();
    std::string out;
    // One name=value line per figure, so a name may contain neither '=' nor a newline. to_string
    // keeps six decimals, which is microseconds for the times.
    for (auto& [k, v] : r) out += k + "=" + std::to_string(v) + "\n";
    (void)!::write(p[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(p[1]);
  std::string in;
  char buf[4096];
  // Reads until the child's end of the pipe closes, which requires the parent's own write end to
  // be closed first. Draining before the wait also means a child blocked on a full pipe cannot
  // hang both.
  for (ssize_t k; (k = ::read(p[0], buf, sizeof buf)) > 0;) in.append(buf, size_t(k));
  ::close(p[0]);
  int status = 0;
  struct rusage ru {};
  ::wait4(pid, &status, 0, &ru);
  Results r;
  for (size_t at = 0; at < in.size();) {
    size_t nl = in.find('\n', at), eq = in.find('=', at);
    r[in.substr(at, eq - at)] = std::stod(in.substr(eq + 1, nl - eq - 1));
    at = nl + 1;
  }
  // wait4 reports this child alone, and Linux gives ru_maxrss in KiB, hence the division.
  r["peak memory MiB"] = double(ru.ru_maxrss) / 1024.0;
  return r;
}

}  // namespace

int main() {
  std::uint64_t n = 1000000;
  if (const char* e = std::getenv("MELVORA_BENCH_N")) n = std::strtoull(e, nullptr, 10);
  const int pages = 20000, durableAdds = 2000;
  Plan plan;
  if (const char* e = std::getenv("MELVORA_BENCH_CASES")) {
    const std::string c = std::string(",") + e + ",";
    auto has = [&](const char* w) {
      return c.find(std::string(",") + w + ",") != std::string::npos;
    };
    plan = Plan{has("add"), has("page"), has("walk"), has("build"), has("durable"), 1};
  }
  plan.repeat = int(bench::envLong("MELVORA_BENCH_REPEAT", 1));
  std::string base = std::getenv("MELVORA_BENCH_DIR") ? std::getenv("MELVORA_BENCH_DIR") : "/tmp";
  const melvora::testing::TempDir tmp(base);
  const fs::path& dir = tmp.path;
  fs::create_directories(dir / "store");
  fs::create_directories(dir / "sqlite");
  std::printf("%llu audio items, %d lookup pages of 20, %d durable adds\n", (unsigned long long)n,
              pages, durableAdds);
  std::fflush(stdout);
  Results st =
      inChild([&] { return runStore((dir / "store").string(), n, pages, durableAdds, plan); });
  Results sq =
      inChild([&] { return runSqlite((dir / "sqlite").string(), n, pages, durableAdds, plan); });
  std::printf("%-40s %12s %12s %10s\n", "", "store", "SQLite", "store/SQLite");
  // One line per sample of a case, the sample's number after its label from the second on.
  auto row = [&](const char* label, const std::string& k, const std::string& sk, bool time) {
    for (int i = 0; i < plan.repeat; ++i) {
      if (!st.count(nth(k, i)) || !sq.count(nth(sk, i))) continue;
      const double a = st[nth(k, i)], b = sq[nth(sk, i)];
      const std::string l = i ? std::string(label) + " #" + std::to_string(i + 1) : label;
      std::printf("%-40s %11.3f%s %11.3f%s %10.2f\n", l.c_str(), a, time ? "s" : " ", b,
                  time ? "s" : " ", b > 0 ? a / b : 0.0);
    }
  };
  row("add all (no sync; SQLite WAL, OFF)", "add", "add", true);
  row("lookup page forward", "page forward", "page forward", true);
  row("lookup page backward", "page backward", "page backward", true);
  row("walk the artist key, with memos", "walk key", "walk key", true);
  row("walk the artist key, no memo", "walk key, no memo", "walk key, no memo", true);
  row("rebuild four keys", "rebuild 4 keys", "rebuild 4 keys", true);
  row("durable adds (SQLite DELETE, FULL)", "durable add", "durable add", true);
  row("durable adds (SQLite WAL, FULL)", "durable add", "durable add (WAL)", true);
  row("bytes written per durable add (DELETE)", "durable add bytes", "durable add bytes", false);
  row("bytes written per durable add (WAL)", "durable add bytes", "durable add (WAL) bytes", false);
  row("records read in pages (both ways)", "reads", "reads", false);
  row("peak memory, MiB", "peak memory MiB", "peak memory MiB", false);
  std::printf("(ratio below 1: the store took less time or memory)\n");
  return 0;
}
