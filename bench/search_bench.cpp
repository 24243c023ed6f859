// Searching the catalogue through its substring indexes, beside SQLite's full-text index with
// the trigram tokenizer over the same rows, in the same run: MELVORA_BENCH_ITEMS audio items
// (default 1,000,000) with two selections each, after another station's updates.
//  - the web search's page (its first SEARCH_SHOWN hits and the count of all), warm and cold
//    (the files' cached pages dropped, a new site), with its CPU time; the peer's first 200 rows
//    of each table;
//  - counting every hit, in this process; the peer's count(*);
//  - `melvora find TEXT | head` as a whole command; the peer's sqlite3 shell the same way;
//  - find's whole output through the indexes against reading every record (as before them);
//  - the indexes' size against the catalogue's, and the peer's index against its database.
// MELVORA_BENCH_COMPARE=N: N random searches, each through the indexes and by reading every
// record, compared byte for byte, with another station's updates every 50 searches.
// MELVORA_BENCH_DIR (default /tmp/melvora-search-bench): where both are built, once.
// MELVORA_BENCH_RUNS (default 5): each time is the median of that many runs.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#ifdef MELVORA_HAVE_SQLITE
#include <sqlite3.h>
#endif

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "bench_catalogue.h"
#ifdef MELVORA_HAVE_SQLITE
#include "sqlite_exec.h"
using melvora::bench::sql;
#endif
#include "companions/common.h"
#include "companions/companions.h"
#include "web/web.h"

namespace fs = std::filesystem;
using namespace melvora;
using bench::Clock;
using bench::envLong;
using bench::since;

namespace {

// The catalogue of bench_catalogue.h, loaded by the bulk path (minutes fewer at a million).
void buildCatalogue(const fs::path& dir, long items) {
  fs::create_directories(dir);
  companions::Station s(dir.string());
  auto& c = s.ctx;
  c.store.setDurable(false);
  for (store::File* f : {&c.AUDIO, &c.AUD_SEL, &c.MEDIA, &c.VIDEO, &c.VID_SEL, &c.USER}) {
    f->CREATE();
    if (c.store.ERRORCODE()) throw std::runtime_error(c.store.ERROR());
  }
  if (!c.AUDIO.BEGIN_BULK(items) || !c.AUD_SEL.BEGIN_BULK(2 * items))
    throw std::runtime_error("no bulk load");
  for (long i = 0; i < items; ++i) {
    const bench::Rows r = bench::rows(i);
    c.AUDIO.CLEAR();
    c.AUD.AUDIO_CODE.set(r.code), c.AUD.ARTIST.set(r.artist), c.AUD.TITLE.set(r.title);
    c.AUD.MEDIA.set(r.media), c.AUD.COMMENT.set(r.comment);
    c.AUDIO.ADD();
    for (int n = 1; n <= 2; ++n) {
      c.AUD_SEL.CLEAR();
      c.SEA.ITEM_CODE.set(r.code), c.SEA.NUMBER.setNum(n), c.SEA.TITLE.set(r.song[n - 1]);
      c.SEA.LENGTH.setNum(r.length[n - 1]);
      c.AUD_SEL.ADD();
    }
    if (c.store.ERRORCODE()) throw std::runtime_error(c.store.ERROR());
  }
  c.AUDIO.COMMIT_BATCH();
  c.AUD_SEL.COMMIT_BATCH();
  if (c.store.ERRORCODE()) throw std::runtime_error(c.store.ERROR());
}

// Another station's updates: n items and n selections get new titles.
void updates(const fs::path& dir, long items, int n, std::mt19937& rng) {
  companions::Station s(dir.string());
  auto& c = s.ctx;
  for (int i = 0; i < n; ++i) {
    for (store::File* f : {&c.AUDIO, &c.AUD_SEL}) {
      const long r = 1 + long(rng() % std::uint32_t(f == &c.AUDIO ? items : 2 * items));
      f->GET(std::int64_t(r));
      if (c.store.ERRORCODE()) continue;
      f->setText(f->fieldIndex("TITLE"), "Changed " + std::to_string(rng() % 100000));
      f->PUT();
      if (c.store.ERRORCODE()) throw std::runtime_error(c.store.ERROR());
    }
  }
}

// The cached pages of every file under dir let go, so the next read goes to the disk.
void dropCaches(const fs::path& dir) {
  for (const auto& e : fs::directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    const int fd = ::open(e.path().c_str(), O_RDONLY);
    if (fd < 0) continue;
    ::fdatasync(fd);
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
  }
}
void dropCache(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY);
  if (fd < 0) return;
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  ::close(fd);
}

double cpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct Timed {
  double seconds = 0, cpu = 0;
};
template <class F>
Timed median(int runs, F&& f) {
  std::vector<Timed> t;
  for (int i = 0; i < runs; ++i) {
    const double c0 = cpuSeconds();
    const auto a = Clock::now();
    f();
    t.push_back({since(a), cpuSeconds() - c0});
  }
  std::sort(t.begin(), t.end(), [](auto& x, auto& y) { return x.seconds < y.seconds; });
  return t[t.size() / 2];
}

// find's hits, counted or kept.
class Counted final : public companions::FindFormat {
 public:
  void heading(std::string&, bool) const override {}
  void item(std::string& out, const companions::FoundItem& it) const override {
    out.append(it.code).append(it.title).append(it.artist);
    for (auto l : it.comment) out.append(l);
  }
  void beforeSelection(std::string& out, bool) const override { out += ','; }
  void selection(std::string& out, const companions::FoundSelection& s) const override {
    out.append(s.title) += std::to_string(s.number);
    for (auto l : s.comment) out.append(l);
  }
  void close(std::string& out, std::size_t) const override { out += '\n'; }
};
class Sink final : public companions::FindSink {
 public:
  explicit Sink(bool keep) : keep_(keep) {}
  void group(bool, std::string_view) override { ++groups; }
  void text(std::string_view t) override {
    bytes += t.size();
    if (keep_) out += t;
  }
  void end(bool) override {}
  std::size_t groups = 0, bytes = 0;
  std::string out;

 private:
  bool keep_;
};
std::size_t findCount(companions::Station& s, const std::string& text, bool indexed,
                      std::string* out = nullptr) {
  Counted f;
  Sink k(out != nullptr);
  bool any = false;
  auto e = companions::findMatches(s.ctx, text, "all", f, k, &any, indexed);
  if (!e.empty()) throw std::runtime_error(e);
  if (out) *out = std::move(k.out);
  return k.groups;
}

// Runs argv with its output into a pipe, reads `lines` lines (0: all), closes the pipe and
// waits for the program: the time of `argv | head` as a whole.
double pipeline(const fs::path& dir, const std::vector<std::string>& args, int lines) {
  int p[2];
  if (pipe(p) != 0) std::abort();
  const auto t0 = Clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(p[1], 1);
    close(p[0]), close(p[1]);
    if (chdir(dir.c_str()) != 0) _exit(127);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  close(p[1]);
  char buf[1 << 16];
  int seen = 0;
  for (ssize_t n; (n = read(p[0], buf, sizeof buf)) > 0;) {
    seen += int(std::count(buf, buf + n, '\n'));
    if (lines && seen >= lines) break;
  }
  close(p[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return since(t0);
}

std::uintmax_t bytesOf(const fs::path& dir, const std::string& ext, bool only) {
  std::uintmax_t n = 0;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.is_regular_file() && e.path().filename() != "built" &&
        (e.path().extension() == ext) == only)
      n += e.file_size();
  return n;
}

#ifdef MELVORA_HAVE_SQLITE
// The same texts in two full-text tables (an item's five texts, a selection's title, one
// document a row, a line apart so that no match spans two), trigram tokenizer, no positions.
void buildPeer(const fs::path& path, long items) {
  fs::remove(path);
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  sql(db, "PRAGMA journal_mode=OFF");
  sql(db, "PRAGMA synchronous=OFF");
  sql(db, "CREATE VIRTUAL TABLE items USING fts5(doc, tokenize='trigram', detail=none)");
  sql(db, "CREATE VIRTUAL TABLE sels USING fts5(doc, tokenize='trigram', detail=none)");
  sql(db, "BEGIN");
  sqlite3_stmt *a = nullptr, *s = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO items(rowid, doc) VALUES(?1, ?2)", -1, &a, nullptr);
  sqlite3_prepare_v2(db, "INSERT INTO sels(rowid, doc) VALUES(?1, ?2)", -1, &s, nullptr);
  for (long i = 0; i < items; ++i) {
    const bench::Rows r = bench::rows(i);
    const std::string doc =
        r.code + "\n" + r.artist + "\n" + r.title + "\n" + r.media + "\n" + r.comment;
    sqlite3_bind_int64(a, 1, i + 1);
    sqlite3_bind_text(a, 2, doc.c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(a) != SQLITE_DONE) std::exit(1);
    sqlite3_reset(a);
    for (int n = 0; n < 2; ++n) {
      sqlite3_bind_int64(s, 1, 2 * i + n + 1);
      sqlite3_bind_text(s, 2, r.song[n].c_str(), -1, SQLITE_STATIC);
      if (sqlite3_step(s) != SQLITE_DONE) std::exit(1);
      sqlite3_reset(s);
    }
  }
  sqlite3_finalize(a);
  sqlite3_finalize(s);
  sql(db, "COMMIT");
  sqlite3_close(db);
}

struct Peer {
  explicit Peer(const fs::path& p) {
    sqlite3_open_v2(p.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  }
  ~Peer() { sqlite3_close(db); }
  // rows of each table (LIMIT n; 0: all, counted)
  long query(const std::string& text, int limit) {
    long n = 0;
    for (const char* t : {"items", "sels"}) {
      const std::string q = limit ? std::string("SELECT rowid, doc FROM ") + t +
                                        " WHERE doc LIKE ?1 LIMIT " + std::to_string(limit)
                                  : std::string("SELECT count(*) FROM ") + t + " WHERE doc LIKE ?1";
      sqlite3_stmt* st = nullptr;
      sqlite3_prepare_v2(db, q.c_str(), -1, &st, nullptr);
      const std::string like = "%" + text + "%";
      sqlite3_bind_text(st, 1, like.c_str(), -1, SQLITE_TRANSIENT);
      while (sqlite3_step(st) == SQLITE_ROW) n += limit ? 1 : sqlite3_column_int64(st, 0);
      sqlite3_finalize(st);
    }
    return n;
  }
  double indexBytes(const char* which) {
    sqlite3_stmt* st = nullptr;
    const std::string q =
        std::string("SELECT sum(pgsize) FROM dbstat WHERE name IN (") + which + ")";
    sqlite3_prepare_v2(db, q.c_str(), -1, &st, nullptr);
    double b = sqlite3_step(st) == SQLITE_ROW ? sqlite3_column_double(st, 0) : 0;
    sqlite3_finalize(st);
    return b;
  }
  sqlite3* db = nullptr;
};
#endif

void line(const std::string& what, const Timed& ours, double peer, const char* target) {
  std::printf("%-44s %9.2f ms (cpu %7.3f s)  %9.2f ms  ratio %6.2f  %s\n", what.c_str(),
              1e3 * ours.seconds, ours.cpu, 1e3 * peer, peer > 0 ? ours.seconds / peer : 0.0,
              target);
}

// MELVORA_BENCH_COMPARE: random texts from the rows, each searched both ways.
int compare(const fs::path& dir, long items, long searches) {
  std::mt19937 rng(2027);
  companions::Station s(dir.string());
  long same = 0, hits = 0;
  const auto t0 = Clock::now();
  for (long i = 0; i < searches; ++i) {
    if (i % 50 == 0) updates(dir, items, 5, rng);
    const bench::Rows r = bench::rows(long(rng() % std::uint32_t(items)));
    const std::string* texts[] = {&r.code, &r.artist, &r.title, &r.comment, &r.song[0]};
    const std::string& t = *texts[rng() % 5];
    const std::size_t at = rng() % t.size();
    std::string q = t.substr(at, 1 + rng() % 9);
    if (rng() % 2) q = companions::upper(q);
    std::string a, b;
    findCount(s, q, true, &a);
    findCount(s, q, false, &b);
    same += a == b;
    hits += !a.empty();
    if (a != b) std::printf("DIFFERENT: \"%s\"\n", q.c_str());
  }
  std::printf("%ld random searches, indexed and read whole: %ld the same, %ld with hits (%.0f s)\n",
              searches, same, hits, since(t0));
  return same == searches ? 0 : 1;
}

}  // namespace

int main() {
  const long items = envLong("MELVORA_BENCH_ITEMS", 1000000);
  const int runs = int(envLong("MELVORA_BENCH_RUNS", 5));
  const char* d = std::getenv("MELVORA_BENCH_DIR");
  const fs::path root = d ? d : "/tmp/melvora-search-bench";
  const fs::path dir = root / ("catalogue-" + std::to_string(items));
  if (!fs::exists(dir / "built")) {
    fs::remove_all(dir);
    const auto t = Clock::now();
    buildCatalogue(dir, items);
    std::fprintf(stderr, "catalogue of %ld items built in %.1f s\n", items, since(t));
    std::FILE* f = std::fopen((dir / "built").c_str(), "w");
    if (f) std::fclose(f);
  }
  std::mt19937 rng(27);
  updates(dir, items, 100, rng);  // another station's, which every index then has to allow for
  if (const long n = envLong("MELVORA_BENCH_COMPARE", 0); n > 0) return compare(dir, items, n);

  const fs::path self = fs::read_symlink("/proc/self/exe");
  const std::string program = (self.parent_path() / "melvora").string();
  const long i0 = items / 3 + 7;
  struct Text {
    const char* kind;
    std::string text;
  };
  const Text texts[] = {{"rare", "number " + std::to_string(i0)},
                        {"a page", "Artist 4242"},
                        {"common", "sleeve worn"},
                        {"everywhere", "album"}};

  // The indexes built (or found current), and their first answers checked against reading
  // every record.
  {
    companions::Station s(dir.string());
    const auto t = Clock::now();
    findCount(s, "zzz", true);
    std::printf("catalogue: %ld audio items, %ld selections; indexes ready in %.2f s\n", items,
                2 * items, since(t));
    for (const auto& x : texts) {
      std::string a, b;
      const std::size_t n = findCount(s, x.text, true, &a);
      findCount(s, x.text, false, &b);
      std::printf("  %-10s \"%s\": %zu items, indexed %s reading every record\n", x.kind,
                  x.text.c_str(), n, a == b ? "the same as" : "DIFFERENT FROM");
    }
  }
#ifdef MELVORA_HAVE_SQLITE
  const fs::path dbPath = root / ("fts-" + std::to_string(items) + ".db");
  if (!fs::exists(dbPath)) {
    const auto t = Clock::now();
    buildPeer(dbPath, items);
    std::fprintf(stderr, "peer built in %.1f s\n", since(t));
  }
#endif
  const double tri = double(bytesOf(dir, ".TRI", true)), cat = double(bytesOf(dir, ".TRI", false));
  std::printf("%-44s %9.1f MB of a catalogue of %.1f MB: %.3fx (target 0.35x)\n", "the indexes",
              tri / 1e6, cat / 1e6, tri / cat);
#ifdef MELVORA_HAVE_SQLITE
  {
    Peer p(dbPath);
    const double idx = p.indexBytes("'items_data','items_idx','sels_data','sels_idx'");
    std::printf("%-44s %9.1f MB (its database %.1f MB); ours/peer %.2f\n", "peer's index",
                idx / 1e6, double(fs::file_size(dbPath)) / 1e6, tri / idx);
  }
#endif
  std::printf("\n%-44s %12s %15s %12s\n", "", "ours", "", "SQLite FTS5");
  for (const auto& x : texts) {
    const std::string target = "/search?q=" + web::urlEncode(x.text);
    double peerWarm = 0, peerCold = 0, peerCount = 0, peerHead = 0;
#ifdef MELVORA_HAVE_SQLITE
    {
      Peer p(dbPath);
      p.query(x.text, 200);
      peerWarm = median(runs, [&] { p.query(x.text, 200); }).seconds;
      peerCount = median(runs, [&] { p.query(x.text, 0); }).seconds;
    }
    peerCold = median(runs, [&] {
                 dropCache(dbPath);
                 Peer p(dbPath);
                 p.query(x.text, 200);
               }).seconds;
    const std::string like = "'%" + x.text + "%'";
    peerHead = median(runs, [&] {
                 pipeline(root,
                          {"sqlite3", dbPath.string(),
                           "SELECT doc FROM items WHERE doc LIKE " + like +
                               "; SELECT doc FROM sels WHERE doc LIKE " + like},
                          10);
               }).seconds;
#endif
    web::Site site(dir.string());
    if (site.answer("GET", target).status != 200) return 1;
    const Timed warm = median(runs, [&] { site.answer("GET", target); });
    const Timed cold = median(runs, [&] {
      dropCaches(dir);
      web::Site fresh(dir.string());
      fresh.answer("GET", target);
    });
    companions::Station s(dir.string());
    findCount(s, x.text, true);
    const Timed count = median(runs, [&] { findCount(s, x.text, true); });
    const Timed head = median(runs, [&] { pipeline(dir, {program, "find", x.text}, 10); });
    const Timed all = median(runs, [&] { pipeline(dir, {program, "find", x.text}, 0); });
    const Timed scan = median(runs, [&] { findCount(s, x.text, false); });
    std::printf("%s \"%s\"\n", x.kind, x.text.c_str());
    line("  web search page, warm", warm, peerWarm, "(target 2 ms, 0.01 cpu-s)");
    line("  web search page, cold", cold, peerCold, "(target 20 ms)");
    line("  every hit counted", count, peerCount, "(target 50 ms)");
    line("  melvora find TEXT | head", head, peerHead, "(target 30 ms)");
    line("  melvora find TEXT, all of it", all, 0, "");
    line("  find's hits; right: read every record", count, scan.seconds, "(target: not slower)");
  }
  return 0;
}
