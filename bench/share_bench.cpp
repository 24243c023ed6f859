// What a user action costs over a real network share: the program's own procedures run over a
// share mounted for the run (bench/sharefs: a FUSE mirror of a directory that waits at every
// request, serving them on several threads), timed with a wall clock, beside SQLite (DELETE
// journal, FULL sync) doing the same work on the same mount. For each action it prints the
// calls the store sent (counted by tests/support/counting_env.h over the real file layer), the round
// trips in series they made (a batch of reads as the real layer takes it there), the time
// (median of the samples), SQLite's calls and time, and the ratio of the two times; the same
// actions on the local disk; and a PgDn while another station (a process of its own) saves a
// change every 0.2 s, beside the quiet figure.
//
// Catalogues are roundtrip_bench's (built by it where missing, under $MELVORA_BENCH_DIR,
// default /tmp/melvora-roundtrip-bench) and copied for each run to a directory the share
// mirrors, so a run leaves them as built. Sizes: the arguments, or MELVORA_BENCH_ITEMS
// (default 100000). MELVORA_BENCH_DELAYS: the waits a request, in microseconds (default
// "500,2000"). MELVORA_BENCH_SAMPLES: samples of each action (default 7).
//
// Needs root or a user who may mount FUSE file systems, and sharefs built beside this program
// (the target "benchmarks" builds both). bench/share.md has figures.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "audio_rows.h"
#include "bench_util.h"
#include "support/counting_env.h"
#include "counting_vfs.h"
#include "data/data.h"
#include "lookup/lookup.h"
#include "screen/screen.h"
#include "scripted_keys.h"
#include "sqlite_exec.h"
#include "shell/shell.h"
#include "wiring.h"

extern char** environ;

namespace fs = std::filesystem;
using namespace melvora;
using bench::Clock;
using bench::codeOf;
using bench::kWords;
using bench::mix;
using bench::Stmt;
using bench::titleOf;
using screen::Key;
using Counts = testing::CountingEnv::Counts;

namespace {

double ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// ---- the share ----

const char* mountPoint = nullptr;  // for the signal handler: what to let go of

void onSignal(int sig) {
  if (mountPoint) ::umount2(mountPoint, MNT_DETACH);
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

pid_t spawn(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
    throw std::runtime_error("cannot start " + args[0]);
  return pid;
}

int waitFor(pid_t pid) {
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  return st;
}

// sharefs over `back` at `mnt`, serving in the foreground as a child, for as long as this
// lives; let go of at the end, also when a measurement throws.
class Share {
 public:
  Share(const fs::path& sharefs, const fs::path& back, const fs::path& mnt, long delayUs)
      : mnt_(mnt.string()) {
    fs::create_directories(mnt);
    pid_ = spawn({sharefs.string(), back.string(), mnt_, "--delay-us=" + std::to_string(delayUs),
                  "-f"});
    mountPoint = mnt_.c_str();
    for (int i = 0; i < 500; ++i) {
      struct statfs sf;
      if (::statfs(mnt_.c_str(), &sf) == 0 && sf.f_type == 0x65735546) return;
      int st;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        pid_ = -1;
        throw std::runtime_error("sharefs did not mount " + mnt_);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    unmount();
    throw std::runtime_error("sharefs did not mount " + mnt_ + " in 5 s");
  }
  ~Share() { unmount(); }
  Share(const Share&) = delete;

 private:
  std::string mnt_;
  pid_t pid_ = -1;
  void unmount() {
    if (pid_ < 0) return;
    if (waitFor(spawn({"/usr/bin/fusermount3", "-u", mnt_})) != 0) {
      // still in use (a measurement that failed left a file open): detached, and the server
      // told to stop
      ::umount2(mnt_.c_str(), MNT_DETACH);
      ::kill(pid_, SIGTERM);
    }
    waitFor(pid_);
    pid_ = -1;
    mountPoint = nullptr;
  }
};

// ---- the figures ----

struct Sample {
  Counts counts;
  double ms = 0;
};
struct Figures {
  std::map<std::string, std::vector<Sample>> samples;
  void add(const std::string& a, const Sample& s) { samples[a].push_back(s); }
  bool has(const std::string& a) const { return samples.count(a) != 0; }
  double medianMs(const std::string& a) const {
    auto it = samples.find(a);
    if (it == samples.end() || it->second.empty()) return 0;
    std::vector<double> v;
    for (const auto& s : it->second) v.push_back(s.ms);
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  }
  Counts medianCounts(const std::string& a) const {
    auto it = samples.find(a);
    if (it == samples.end() || it->second.empty()) return {};
    std::vector<Counts> v;
    for (const auto& s : it->second) v.push_back(s.counts);
    std::sort(v.begin(), v.end(),
              [](const Counts& x, const Counts& y) { return x.trips < y.trips; });
    return v[v.size() / 2];
  }
};

const std::vector<std::string> kActions = {"start-up",         "open a table by title",
                                           "PgDn",             "a locator letter",
                                           "Ctrl-PgDn",        "open an item's form",
                                           "save a change",    "add an item"};

// ---- the store, through the program's procedures ----

// A user reads the screen before the next key: the pause before each measured key (not timed),
// MELVORA_BENCH_THINK_MS (default 20). What a station lets go on its way in the background
// (an unlock) lands in it, as it does between a person's keys.
void think() {
  static const long thinkMs = bench::envLong("MELVORA_BENCH_THINK_MS", 20);
  std::this_thread::sleep_for(std::chrono::milliseconds(thinkMs));
}

Counts plus(const Counts& a, const Counts& b) {
  return a - (Counts{} - b);
}

class Driver : public bench::ScriptedKeys {
 public:
  std::vector<Sample> counted;
  std::vector<std::string>* names = nullptr;  // each sample's action, for the trace
  testing::CountingEnv* env = nullptr;

 private:
  void start() override {
    if (std::getenv("MELVORA_BENCH_TRACE") && names)
      std::fprintf(stderr, "--- %s\n", current() >= 0 ? (*names)[std::size_t(current())].c_str()
                                                      : "(not measured)");
    if (current() >= 0) think();
    at_ = env->counts();
    t_ = Clock::now();
  }
  void stop(int sample) override {
    Sample& s = counted[std::size_t(sample)];
    s.counts = plus(s.counts, env->counts() - at_);
    s.ms += ms(Clock::now() - t_);
  }
  Counts at_;
  Clock::time_point t_;
};

// MELVORA_BENCH_TRACE set: every call the store makes is printed to stderr as it goes by
// (which file, what, where), to see what an action's calls are.
class TracingEnv : public store::EnvWrapper {
 public:
  using EnvWrapper::EnvWrapper;
  int open(const std::string& p, int f, int m) override {
    const int fd = EnvWrapper::open(p, f, m);
    if (fd >= 0) names_[fd] = fs::path(p).filename().string();
    log("open", fd, 0, 0);
    return fd;
  }
  int close(int fd) override {
    log("close", fd, 0, 0);
    return EnvWrapper::close(fd);
  }
  ssize_t pread(int fd, void* b, size_t n, off_t o) override {
    log("read", fd, o, off_t(n));
    return EnvWrapper::pread(fd, b, n, o);
  }
  int readMany(int fd, std::span<store::ReadRange> r) override {
    for (auto& x : r) log("read*", x.fd >= 0 ? x.fd : fd, x.off, off_t(x.n));
    return EnvWrapper::readMany(fd, r);
  }
  ssize_t pwrite(int fd, const void* b, size_t n, off_t o) override {
    log("write", fd, o, off_t(n));
    return EnvWrapper::pwrite(fd, b, n, o);
  }
  int sync(int fd) override {
    log("sync", fd, 0, 0);
    return EnvWrapper::sync(fd);
  }
  off_t size(int fd) override {
    log("size", fd, 0, 0);
    return EnvWrapper::size(fd);
  }
  int lock(int fd, off_t s, off_t l, short t, bool w) override {
    log(t == F_UNLCK ? "unlock" : t == F_RDLCK ? "rdlock" : "wrlock", fd, s, l);
    return EnvWrapper::lock(fd, s, l, t, w);
  }
  int lockedElsewhere(int fd, off_t s, off_t l, short t) override {
    log("locked?", fd, s, l);
    return EnvWrapper::lockedElsewhere(fd, s, l, t);
  }
  int truncate(int fd, off_t n) override {
    log("truncate", fd, n, 0);
    return EnvWrapper::truncate(fd, n);
  }
  bool exists(const std::string& p) override {
    std::fprintf(stderr, "    exists %s\n", p.c_str());
    return EnvWrapper::exists(p);
  }
  int remove(const std::string& p) override {
    std::fprintf(stderr, "    remove %s\n", p.c_str());
    return EnvWrapper::remove(p);
  }

 private:
  std::map<int, std::string> names_;
  const Clock::time_point t0_ = Clock::now();
  void log(const char* what, int fd, off_t a, off_t b) {
    std::fprintf(stderr, "    %9.3f %-8s %-14s %lld %lld\n", ms(Clock::now() - t0_), what,
                 names_[fd].c_str(), (long long)a, (long long)b);
  }
};

std::shared_ptr<store::Env> traced() {
  static bool on = std::getenv("MELVORA_BENCH_TRACE") != nullptr;
  return on ? std::make_shared<TracingEnv>(store::defaultEnv()) : store::defaultEnv();
}

// Start-up: the six files opened and the title screen reached, as the program starts.
void measureStartup(const fs::path& dir, int S, Figures& fig) {
  for (int s = 0; s < S; ++s) {
    if (std::getenv("MELVORA_BENCH_TRACE")) std::fprintf(stderr, "--- start-up\n");
    auto env = std::make_shared<testing::CountingEnv>(traced());
    screen::Headless head;
    screen::Console con(head);
    const auto t0 = Clock::now();
    data::Context ctx(dir.string(), con, env);
    try {
      shell::MELVORA(ctx);
    } catch (const screen::Headless::ScriptExhausted&) {
      // waiting for Enter on the title screen: start-up is over
    }
    fig.add("start-up", {env->counts(), ms(Clock::now() - t0)});
    if (head.row(22).find("Press ENTER to begin") == std::string::npos)
      throw std::runtime_error("the title screen did not come");
  }
}

// The table by title and an item's form, driven by a scripted keyboard, as roundtrip_bench
// drives them.
void measureTable(const fs::path& dir, long n, int S, Figures& fig) {
  auto env = std::make_shared<testing::CountingEnv>(traced());
  Driver drv;
  drv.env = env.get();
  screen::Console con(drv);
  data::Context ctx(dir.string(), con, env);
  wire(ctx.proc);
  for (store::File* f :
       {&ctx.AUDIO, &ctx.VIDEO, &ctx.MEDIA, &ctx.AUD_SEL, &ctx.VID_SEL, &ctx.USER}) {
    f->SHARE();
    if (ctx.store.ERRORCODE()) throw std::runtime_error(ctx.store.ERROR());
  }
  const long audio0 = ctx.AUDIO.RECORDS();
  std::mt19937 rng(7);
  std::uniform_int_distribution<long> pick(n / 10, n - n / 10);
  std::vector<std::string> actionOf;
  auto sample = [&](const std::string& a) {
    actionOf.push_back(a);
    return int(actionOf.size()) - 1;
  };
  auto keys = [&](int s, std::initializer_list<Key> ks) {
    for (Key k : ks) drv.script.push_back({k, s});
  };
  auto typed = [&](int s, const std::string& text) {
    for (char c : text) drv.script.push_back({Key(static_cast<unsigned char>(c)), s});
  };
  auto somewhere = [&] {
    keys(-1, {screen::K_CTRL_PGUP});
    typed(-1, titleOf(pick(rng)).substr(0, 8));
  };
  std::vector<int> opens;
  for (int s = 0; s < S; ++s) {
    opens.push_back(sample("open a table by title"));
    keys(sample("a locator letter"), {Key(kWords[(s * 5 + 3) % 16][0])});
    somewhere();
    keys(sample("PgDn"), {screen::K_PGDN});
    keys(sample("Ctrl-PgDn"), {screen::K_CTRL_PGDN});
    somewhere();
    keys(sample("open an item's form"), {screen::K_ENTER});
    keys(-1, {screen::K_ESC});
    somewhere();
    keys(-1, {screen::K_ENTER, screen::K_ENTER});
    typed(-1, "Changed");
    keys(sample("save a change"), {screen::K_CTRL_ENTER});
    const int add = sample("add an item");
    keys(add, {screen::K_INS});
    char code[16];
    std::snprintf(code, sizeof code, "Z%06d", s);
    typed(add, code);
    keys(add, {screen::K_ENTER});
    typed(add, "Bench Artist");
    keys(add, {screen::K_ENTER});
    typed(add, "Bench title " + std::to_string(s));
    keys(add, {screen::K_ENTER});
    typed(add, "CD");
    keys(add, {screen::K_ENTER});
    typed(add, "added by the benchmark");
    keys(add, {screen::K_CTRL_ENTER});
    keys(-1, {screen::K_ESC});  // the table
  }
  drv.counted.assign(actionOf.size() + 1, Sample{});
  drv.names = &actionOf;
  for (int s = 0; s < S; ++s) {
    drv.measure(opens[std::size_t(s)]);
    ctx.ACTION = 0;
    try {
      lookup::A_T_LKP(ctx);
    } catch (const Driver::Done&) {
      throw std::runtime_error("the table asked for more keys than the script holds");
    }
  }
  if (!drv.finished()) throw std::runtime_error("the table ended before the script did");
  if (ctx.AUDIO.RECORDS() != audio0 + S)
    throw std::runtime_error("the script did not add what it should have");
  for (std::size_t i = 0; i < actionOf.size(); ++i) fig.add(actionOf[i], drv.counted[i]);
}

// PgDn at places all over the table, `samples` of them.
std::vector<Sample> pagesDown(const fs::path& dir, long n, int samples, unsigned seed) {
  auto env = std::make_shared<testing::CountingEnv>(traced());
  Driver drv;
  drv.env = env.get();
  screen::Console con(drv);
  data::Context ctx(dir.string(), con, env);
  wire(ctx.proc);
  for (store::File* f :
       {&ctx.AUDIO, &ctx.VIDEO, &ctx.MEDIA, &ctx.AUD_SEL, &ctx.VID_SEL, &ctx.USER}) {
    f->SHARE();
    if (ctx.store.ERRORCODE()) throw std::runtime_error(ctx.store.ERROR());
  }
  std::mt19937 rng(seed);
  std::uniform_int_distribution<long> pick(n / 10, n - n / 10);
  for (int s = 0; s < samples; ++s) {
    drv.script.push_back({screen::K_CTRL_PGUP, -1});
    for (char c : titleOf(pick(rng)).substr(0, 8))
      drv.script.push_back({Key(static_cast<unsigned char>(c)), -1});
    drv.script.push_back({screen::K_PGDN, s});
  }
  drv.script.push_back({screen::K_ESC, -1});
  drv.counted.assign(std::size_t(samples), Sample{});
  ctx.ACTION = 0;
  lookup::A_T_LKP(ctx);
  return drv.counted;
}

// The other station: a change saved every 0.2 s to an item picked at random, until told to stop.
volatile sig_atomic_t stopWriting = 0;
int writer(const fs::path& dir, long n) {
  ::signal(SIGTERM, [](int) { stopWriting = 1; });
  screen::Headless head;
  screen::Console con(head);
  data::Context ctx(dir.string(), con);
  ctx.AUDIO.SHARE();
  if (ctx.store.ERRORCODE()) return 1;
  std::mt19937 rng(11);
  std::uniform_int_distribution<long> pick(0, n - 1);
  long saved = 0;
  for (auto next = Clock::now(); !stopWriting;) {
    ctx.AUDIO.CLEAR();
    ctx.AUD.AUDIO_CODE.set(codeOf(pick(rng), n));
    ctx.AUDIO.GET(ctx.AUD.AUDIO_KEY);
    if (ctx.store.ERRORCODE() == 0) {
      ctx.AUD.ARTIST.set("Writer " + std::to_string(saved));
      ctx.AUDIO.PUT();
      if (ctx.store.ERRORCODE() == 0) ++saved;
    }
    next += std::chrono::milliseconds(200);
    std::this_thread::sleep_until(next);
  }
  std::fprintf(stderr, "  the other station saved %ld changes\n", saved);
  return 0;
}

// ---- SQLite, the same work through the counting VFS ----

void exec(sqlite3* db, const std::string& sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK)
    throw std::runtime_error("sqlite: " + sql + ": " + (err ? err : "?"));
}

void measureSqlite(const fs::path& file, long n, int S, Figures& fig) {
  auto counted = [&](const std::string& action, const std::function<void()>& work) {
    think();
    const Counts b = bench::sqliteCounts();
    const auto t0 = Clock::now();
    work();
    fig.add(action, {bench::sqliteCounts() - b, ms(Clock::now() - t0)});
  };
  sqlite3* db = nullptr;
  struct Closer {
    sqlite3*& db;
    ~Closer() { sqlite3_close_v2(db); }
  } closer{db};
  for (int s = 0; s < S; ++s)
    counted("start-up", [&] {
      if (db) sqlite3_close(db);
      db = nullptr;
      if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, "counting") != SQLITE_OK)
        throw std::runtime_error("sqlite open");
      exec(db, "PRAGMA journal_mode=DELETE; PRAGMA synchronous=FULL");
      Stmt(db, "SELECT count(*) FROM media").run();  // the schema read
    });
  {
    const char* cols = "SELECT rowid, title, artist, media, code FROM audio ";
    auto q = [&](const std::string& tail) { return Stmt(db, (cols + tail).c_str()); };
    Stmt top = q("ORDER BY title COLLATE NOCASE LIMIT 20");
    Stmt bottom = q("ORDER BY title COLLATE NOCASE DESC LIMIT 20");
    Stmt from = q("WHERE title >= ?1 COLLATE NOCASE ORDER BY title COLLATE NOCASE LIMIT 20");
    Stmt after = q("WHERE title > ?1 COLLATE NOCASE ORDER BY title COLLATE NOCASE LIMIT 20");
    Stmt begin(db, "BEGIN"), beginW(db, "BEGIN IMMEDIATE"), commit(db, "COMMIT");
    Stmt rec(db, "SELECT rowid, * FROM audio WHERE rowid = ?1");
    Stmt med(db, "SELECT rowid, name FROM media WHERE code = ?1 COLLATE NOCASE");
    Stmt upd(db, "UPDATE audio SET artist = ?2 WHERE rowid = ?1");
    Stmt dup(db, "SELECT rowid, code FROM audio WHERE code = ?1");
    Stmt ins(db,
             "INSERT INTO audio VALUES(?1, 'Bench Artist', ?2, 'CD', 'added by the benchmark')");
    std::mt19937 rng(7);
    std::uniform_int_distribution<long> pick(n / 10, n - n / 10);
    auto somewhere = [&] { from.text(1, titleOf(pick(rng)).substr(0, 8)).run(); };
    for (int s = 0; s < S; ++s) {
      counted("open a table by title", [&] { top.run(); });
      counted("a locator letter",
              [&] { from.text(1, std::string(1, kWords[(s * 5 + 3) % 16][0])).run(); });
      somewhere();
      const std::string lastT = from.last;
      counted("PgDn", [&] { after.text(1, lastT).run(); });
      counted("Ctrl-PgDn", [&] { bottom.run(); });
      somewhere();
      const sqlite3_int64 id = from.firstId;
      counted("open an item's form", [&] {
        begin.run();
        rec.num(1, id).run();
        med.text(1, "CD").run();
        commit.run();
      });
      somewhere();
      const sqlite3_int64 cid = from.firstId;
      const std::string pageAt = from.first;
      counted("save a change", [&] {
        beginW.run();
        rec.num(1, cid).run();
        upd.num(1, cid).text(2, "Changed").run();
        commit.run();
        from.text(1, pageAt).run();
      });
      char code[16];
      std::snprintf(code, sizeof code, "Z%06d", s);
      const std::string title = "Bench title " + std::to_string(s);
      counted("add an item", [&] {
        dup.text(1, code).run();
        med.text(1, "CD").run();
        beginW.run();
        dup.text(1, code).run();
        ins.text(1, code).text(2, title).run();
        commit.run();
        from.text(1, title).run();
      });
    }
  }
}

// ---- one run: the catalogue copied, mounted (or not), measured ----

struct Run {
  Figures store, sqlite;
};

Run measure(const fs::path& catalogue, const fs::path& db, const fs::path& at, long n, int S) {
  Run r;
  measureStartup(at / "store", S, r.store);
  measureTable(at / "store", n, S, r.store);
  measureSqlite(at / db.filename(), n, S, r.sqlite);
  (void)catalogue;
  return r;
}

void copyCatalogue(const fs::path& catalogue, const fs::path& db, const fs::path& back) {
  fs::remove_all(back);
  fs::create_directories(back);
  fs::copy(catalogue, back / "store", fs::copy_options::recursive);
  fs::remove(back / "store" / "built");
  fs::copy_file(db, back / db.filename());
}

void print(long n, const std::string& where, double tripMs, const Run& r, const Run* local) {
  std::printf("\n%ld audio items, %s; median of the samples\n", n, where.c_str());
  std::printf("%-22s | %6s %6s %9s | %6s %9s | %6s", "action", "calls", "trips", "ms", "calls",
              "ms", "ratio");
  if (local) std::printf(" | %9s %12s", "local ms", "ms over, in trips");
  std::printf(" | store's calls by kind\n%-22s | %-24s | %-16s |\n", "", "store", "SQLite");
  for (const auto& a : kActions) {
    const Counts x = r.store.medianCounts(a), y = r.sqlite.medianCounts(a);
    const double xm = r.store.medianMs(a), ym = r.sqlite.medianMs(a);
    std::printf("%-22s | %6ld %6ld %9.1f | %6ld %9.1f | %6.2f", a.c_str(), x.calls(), x.trips,
                xm, y.calls(), ym, ym > 0 ? xm / ym : 0.0);
    if (local && tripMs > 0) {
      const double lm = local->store.medianMs(a);
      std::printf(" | %9.1f %12.1f", lm, (xm - lm) / tripMs);
    }
    std::printf(" | open %ld close %ld lock %ld unlock %ld read %ld write %ld sync %ld size %ld other %ld\n",
                x.open, x.close, x.lock, x.unlock, x.read, x.write, x.sync, x.size,
                x.rename + x.other);
  }
  std::fflush(stdout);
}

std::vector<long> listOf(const char* env, const std::string& dflt) {
  const char* e = std::getenv(env);
  const std::string list = e && *e ? e : dflt;
  std::vector<long> v;
  for (std::size_t at = 0; at < list.size();) {
    std::size_t comma = list.find(',', at);
    if (comma == std::string::npos) comma = list.size();
    v.push_back(std::atol(list.substr(at, comma - at).c_str()));
    at = comma + 1;
  }
  return v;
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path self = fs::canonical("/proc/self/exe");
  if (argc == 4 && std::strcmp(argv[1], "--writer") == 0) return writer(argv[2], std::atol(argv[3]));
  std::vector<long> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(std::atol(argv[i]));
  if (sizes.empty()) sizes = listOf("MELVORA_BENCH_ITEMS", "100000");
  const std::vector<long> delays = listOf("MELVORA_BENCH_DELAYS", "500,2000");
  const int S = int(bench::envLong("MELVORA_BENCH_SAMPLES", 7));
  const char* d = std::getenv("MELVORA_BENCH_DIR");
  const fs::path root = d ? fs::path(d) : fs::path("/tmp/melvora-roundtrip-bench");
  const fs::path sharefs = self.parent_path() / "sharefs";
  if (!fs::exists(sharefs)) {
    std::fprintf(stderr, "share_bench: %s is not built (it needs libfuse3: scripts/deps --test)\n",
                 sharefs.c_str());
    return 2;
  }
  ::signal(SIGINT, onSignal);
  ::signal(SIGTERM, onSignal);
  bench::registerCountingVfs();
  char tmpl[] = "/tmp/melvora-share-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  const fs::path work = tmpl, back = work / "back", mnt = work / "share";
  int status = 0;
  try {
    for (long n : sizes) {
      const fs::path cat = root / ("store-" + std::to_string(n));
      const fs::path db = root / ("sqlite-" + std::to_string(n) + ".db");
      if (!fs::exists(cat / "built") || !fs::exists(db.string() + ".built")) {
        std::fprintf(stderr, "building the catalogues of %ld items with roundtrip_bench\n", n);
        ::setenv("MELVORA_BENCH_BUILD_ONLY", "1", 1);
        const int st = waitFor(spawn({(self.parent_path() / "roundtrip_bench").string(),
                                      std::to_string(n)}));
        ::unsetenv("MELVORA_BENCH_BUILD_ONLY");
        if (st != 0) throw std::runtime_error("roundtrip_bench could not build them");
      }
      copyCatalogue(cat, db, back);
      const Run local = measure(cat, db, back, n, S);
      print(n, "on the local disk", 0, local, nullptr);
      for (long us : delays) {
        copyCatalogue(cat, db, back);
        Share share(sharefs, back, mnt, us);
        const Run r = measure(cat, db, mnt, n, S);
        char where[96];
        std::snprintf(where, sizeof where, "over the share at %.1f ms a request", us / 1000.0);
        print(n, where, us / 1000.0, r, &local);
        // Two stations: PgDn quiet, then while another process saves a change every 0.2 s.
        if (us == delays.front()) {
          const int P = 3 * S;
          const std::vector<Sample> quiet = pagesDown(mnt / "store", n, P, 21);
          const pid_t w = spawn({self.string(), "--writer", (mnt / "store").string(),
                                 std::to_string(n)});
          std::this_thread::sleep_for(std::chrono::milliseconds(500));
          std::vector<Sample> busy;
          try {
            busy = pagesDown(mnt / "store", n, P, 22);
          } catch (...) {
            ::kill(w, SIGTERM);
            waitFor(w);
            throw;
          }
          ::kill(w, SIGTERM);
          waitFor(w);
          Figures f;
          for (const auto& s : quiet) f.add("quiet", s);
          for (const auto& s : busy) f.add("busy", s);
          const Counts q = f.medianCounts("quiet"), b = f.medianCounts("busy");
          std::printf(
              "two stations, PgDn (median of %d): quiet %.1f ms, %ld calls, %ld trips | while "
              "the other saves every 0.2 s %.1f ms, %ld calls, %ld trips | ratio %.2f\n",
              P, f.medianMs("quiet"), q.calls(), q.trips, f.medianMs("busy"), b.calls(),
              b.trips, f.medianMs("busy") / f.medianMs("quiet"));
          std::fflush(stdout);
        }
      }
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "share_bench: %s\n", e.what());
    status = 1;
  }
  std::error_code ec;
  fs::remove_all(work, ec);
  return status;
}
