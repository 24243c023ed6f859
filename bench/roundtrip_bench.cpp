// What one user action asks of a network file share: the calls that would go to the server,
// the round trips in series (reads handed over together count as the real file layer takes
// them on a share: one for up to store::kReadsInFlight at once; an unlock, which it lets go on
// its way there, none), and the time they take
// at a simulated 0.5 ms a round trip; beside SQLite doing the same work on the same rows
// (DELETE journal, FULL sync, the same four indexes, a table page read as one read
// transaction), its calls counted in the same run by a VFS that wraps the default one.
//
// The store's side runs the program's own procedures through a counting file layer: the audio
// table by title on the headless screen with a scripted keyboard (paging, the locator, an
// item's form, a change saved, an item and a selection added), the audio report by code, and
// the find, export and check commands.
//
// Catalogues of audio items with two selections each are built once under $MELVORA_BENCH_DIR
// (default /tmp/melvora-roundtrip-bench) and reused. Sizes: the arguments, or
// MELVORA_BENCH_ITEMS ("1000,1000000", the default). MELVORA_BENCH_SAMPLES: samples of each
// table action (default 5); each figure is the median over them. What the samples add is
// deleted again at the end, so a catalogue stays as built. MELVORA_BENCH_BUILD_ONLY set: the
// catalogues are built (where they are not yet) and nothing is measured.
#include <fcntl.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "audio_rows.h"
#include "bench_util.h"
#include "companions/companions.h"
#include "counting_vfs.h"
#include "data/data.h"
#include "lookup/lookup.h"
#include "reports/printer.h"
#include "reports/reports.h"
#include "screen/screen.h"
#include "scripted_keys.h"
#include "sqlite_exec.h"
#include "support/counting_env.h"
#include "wiring.h"

namespace fs = std::filesystem;
using namespace melvora;
using screen::Key;
using bench::Clock;
using bench::envLong;
using bench::item;
using bench::Item;
using bench::kMedia;
using bench::kWords;
using bench::mix;
using bench::Stmt;
using bench::selection;
using bench::Selection;
using bench::since;
using Counts = testing::CountingEnv::Counts;

namespace {

// Nothing is timed against the clock for the ms columns: print() multiplies the median trips by
// this, so 10 trips become 5.0 ms. The targets in print() are in ms too, so changing this moves
// what they allow.
constexpr double kTripMs = 0.5;



// ---- the rows (audio_rows.h), the same on both sides ----

// ---- building the catalogues ----

// The records first, into files declared without keys, then every key at once by BUILD: the
// store's bulk path.
void buildStore(const fs::path& dir, long n) {
  fs::create_directories(dir);
  const auto t0 = Clock::now();
  {
    screen::Headless head;
    screen::Console con(head);
    data::Context ctx(dir.string(), con);
    ctx.store.setDurable(false);
    // AUDIO and AUD_SEL are left out here, because the next block creates them from declarations
    // without keys.
    for (store::File* f : {&ctx.VIDEO, &ctx.MEDIA, &ctx.VID_SEL, &ctx.USER}) f->CREATE();
    for (int m = 0; m < 3; ++m) {
      ctx.MEDIA.CLEAR();
      ctx.MED.MEDIA_CODE.set(kMedia[m]);
      ctx.MED.MEDIA_NAME.set(std::string("Media ") + kMedia[m]);
      ctx.MEDIA.ADD();
    }
    ctx.USER.CLEAR();
    ctx.USE.NAME.set("Pat Collector");
    ctx.USER.ADD();
    if (ctx.store.ERRORCODE()) throw std::runtime_error(ctx.store.ERROR());
  }
  {
    store::Store s(dir.string());
    s.setDurable(false);
    // These are copies, so clearing their keys leaves the program's declarations whole; the last
    // block opens the same files through a Context that still has the keys to build.
    store::FileDecl ad = data::audioDecl(), sd = data::audSelDecl();
    ad.keys.clear();
    sd.keys.clear();
    store::File& a = s.declare(ad);
    store::File& sel = s.declare(sd);
    a.CREATE();
    sel.CREATE();
    for (long i = 0; i < n; ++i) {
      const Item it = item(i, n);
      a.CLEAR();
      // Fields go by position here, not by name, so the numbers must follow the field order of
      // data::audioDecl(): code, artist, title, media. The selection's calls below depend on
      // data::audSelDecl() in the same way.
      a.setText(0, it.code);
      a.setText(1, it.artist);
      a.setText(2, it.title);
      a.setText(3, it.media);
      a.setMemo(it.comment);
      a.ADD();
      for (int k = 1; k <= 2; ++k) {
        const Selection x = selection(i, k);
        sel.CLEAR();
        sel.setNumber(0, x.number);
        sel.setText(1, it.code);
        sel.setText(2, it.media);
        sel.setText(3, x.title);
        sel.setNumber(4, x.length);
        sel.ADD();
      }
      if (s.ERRORCODE()) throw std::runtime_error(s.ERROR());
      // Reports after each full 200,000 items: i = 199999 is the first hit and prints 200000.
      if (i % 200000 == 199999) std::fprintf(stderr, "  %ld items (%.0f s)\n", i + 1, since(t0));
    }
  }
  {
    screen::Headless head;
    screen::Console con(head);
    data::Context ctx(dir.string(), con);
    for (store::File* f : {&ctx.AUDIO, &ctx.AUD_SEL}) {
      f->OPEN();
      f->BUILD();
      if (ctx.store.ERRORCODE()) throw std::runtime_error(ctx.store.ERROR());
      f->CLOSE();
    }
  }
  std::fprintf(stderr, "  store built in %.0f s\n", since(t0));
}

void exec(sqlite3* db, const std::string& sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    std::fprintf(stderr, "sqlite: %s: %s\n", sql.c_str(), err ? err : "?");
    std::exit(1);
  }
}

void buildSqlite(const fs::path& file, long n) {
  const auto t0 = Clock::now();
  // main() comes here when the mark of a finished build is absent, so a partly built database may
  // be lying there. Its tables would make CREATE TABLE fail.
  fs::remove(file);
  sqlite3* db = nullptr;
  sqlite3_open(file.c_str(), &db);
  // The synchronous setting belongs to the connection, not to the database file. OFF therefore
  // speeds up the build alone, and measureSqlite() sets FULL on its own connection.
  exec(db, "PRAGMA journal_mode=DELETE; PRAGMA synchronous=OFF");
  exec(db,
       "CREATE TABLE audio(code TEXT, artist TEXT, title TEXT, media TEXT, comment TEXT);"
       "CREATE TABLE aud_sel(item_code TEXT, number INTEGER, media_type TEXT, title TEXT,"
       " length INTEGER, comment TEXT);"
       "CREATE TABLE media(code TEXT, name TEXT);"
       "INSERT INTO media VALUES('CD','Media CD'),('LP','Media LP'),('TAPE','Media TAPE');"
       "CREATE UNIQUE INDEX media_key ON media(code COLLATE NOCASE);");
  sqlite3_stmt *ia = nullptr, *is = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO audio VALUES(?1,?2,?3,?4,?5)", -1, &ia, nullptr);
  sqlite3_prepare_v2(db, "INSERT INTO aud_sel VALUES(?1,?2,?3,?4,?5,'')", -1, &is, nullptr);
  // One transaction holds all the inserts; without it SQLite would commit, with a journal of its
  // own, for every row.
  exec(db, "BEGIN");
  for (long i = 0; i < n; ++i) {
    const Item it = item(i, n);
    // Listed in the order of the audio table's columns, since INSERT INTO audio VALUES names none.
    // SQLite numbers parameters from 1, hence c + 1.
    const std::string* t[] = {&it.code, &it.artist, &it.title, &it.media, &it.comment};
    for (int c = 0; c < 5; ++c) sqlite3_bind_text(ia, c + 1, t[c]->c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_step(ia);
    // A statement that has been stepped must be reset before new values can be bound to it in the
    // next round.
    sqlite3_reset(ia);
    for (int k = 1; k <= 2; ++k) {
      const Selection x = selection(i, k);
      sqlite3_bind_text(is, 1, it.code.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_int(is, 2, x.number);
      sqlite3_bind_text(is, 3, it.media.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(is, 4, x.title.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_int64(is, 5, x.length);
      sqlite3_step(is);
      sqlite3_reset(is);
    }
  }
  exec(db, "COMMIT");
  sqlite3_finalize(ia);
  sqlite3_finalize(is);
  // Made after the rows, so each index is built in one go and not kept up row by row. audio_key
  // compares bytes while the others ignore case: a query has to say COLLATE NOCASE to use those,
  // and must leave it out to use audio_key.
  exec(db,
       "CREATE UNIQUE INDEX audio_key ON audio(code);"
       "CREATE INDEX artist_key ON audio(artist COLLATE NOCASE);"
       "CREATE INDEX title_key ON audio(title COLLATE NOCASE);"
       "CREATE INDEX media_key_a ON audio(media COLLATE NOCASE);"
       "CREATE UNIQUE INDEX sel_key ON aud_sel(item_code COLLATE NOCASE, number, media_type "
       "COLLATE NOCASE);");
  sqlite3_close(db);
  std::fprintf(stderr, "  SQLite built in %.0f s\n", since(t0));
}

// ---- the figures ----

struct Figures {
  std::map<std::string, std::vector<Counts>> samples;
  void add(const std::string& action, const Counts& c) { samples[action].push_back(c); }
  // The sample of median round trips (its calls and kinds with it).
  Counts median(const std::string& action) const {
    // An action without samples gives all zeros. Otherwise the result is one real sample, not a
    // mix of several, so the figures in a row belong together. Ties in trips are settled by calls,
    // and an even number of samples takes the upper middle one: of 4, the third.
    auto it = samples.find(action);
    if (it == samples.end() || it->second.empty()) return {};
    std::vector<Counts> v = it->second;
    std::sort(v.begin(), v.end(), [](const Counts& a, const Counts& b) {
      return a.trips != b.trips ? a.trips < b.trips : a.calls() < b.calls();
    });
    return v[v.size() / 2];
  }
};

// These strings join the two measuring functions to print(). A name spelled differently in one of
// them raises no error; median() finds no samples and the row shows zeros. isPageMove() compares
// the same texts.
const std::vector<std::string> kActions = {"open a table by title",
                                           "PgDn",
                                           "PgUp",
                                           "Ctrl-PgDn",
                                           "a locator letter",
                                           "Down past the page",
                                           "open an item's form",
                                           "save a change",
                                           "add an item",
                                           "add a selection",
                                           "report of all audio items",
                                           "find",
                                           "export",
                                           "check"};

// ---- the store, through the program's procedures ----

Counts operator+(const Counts& a, const Counts& b) {
  // Builds a sum from the subtraction that Counts offers: for 5 and 3 it works out 5 - (0 - 3) =
  // 8. The inner value goes below zero on the way, so the counters have to be signed.
  return a - (Counts{} - b);
}

// The work of each key goes to the sample the key is tagged with.
class Driver : public bench::ScriptedKeys {
 public:
  // One slot per sample number, indexed without a check, so measureStore() sizes it before the
  // first key is played.
  std::vector<Counts> counted;
  // Not owned. measureStore() holds the layer in a shared_ptr and sets this before the table asks
  // for a key.
  testing::CountingEnv* env = nullptr;

 private:
  void start() override { at_ = env->counts(); }
  void stop(int sample) override {
    // Adds to the slot and does not overwrite it, because a sample can span many keys: each key
    // typed into the add form brings its own difference.
    counted[std::size_t(sample)] = counted[std::size_t(sample)] + (env->counts() - at_);
  }
  Counts at_;
};

// Drops the report's bytes but answers that all of them were written, so the report runs to its
// end and its figure holds the store's calls alone.
struct NullPrinter : reports::Printer {
  std::string n = "null";
  const std::string& name() const override { return n; }
  Result open() override { return {}; }
  Result write(std::string_view b) override { return {Fault::None, b.size()}; }
  Result close() override { return {}; }
};

// Runs "melvora ARGS" in dir on the counting file layer, its output thrown away.
int command(const fs::path& dir, std::shared_ptr<store::Env> env, std::vector<std::string> args) {
  return bench::runCommand(dir, std::move(args), std::move(env));
}

Figures measureStore(const fs::path& dir, long n, int S) {
  Figures fig;
  auto env = std::make_shared<testing::CountingEnv>();
  env->setAsShare(true);  // a batch of reads as the real layer takes it on a share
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
  const long audio0 = ctx.AUDIO.RECORDS(), sel0 = ctx.AUD_SEL.RECORDS();

  std::mt19937 rng(7);
  std::uniform_int_distribution<long> pick(n / 10, n - n / 10);
  std::vector<std::string> actionOf;
  auto sample = [&](const std::string& action) {
    actionOf.push_back(action);
    return int(actionOf.size()) - 1;
  };
  auto keys = [&](int s, std::initializer_list<Key> ks) {
    for (Key k : ks) drv.script.push_back({k, s});
  };
  auto typed = [&](int s, const std::string& text) {
    for (char c : text) drv.script.push_back({Key(static_cast<unsigned char>(c)), s});
  };
  // the list at a title somewhere in the middle of the file (not counted)
  auto somewhere = [&] {
    keys(-1, {screen::K_CTRL_PGUP});
    typed(-1, item(pick(rng), n).title.substr(0, 8));
  };
  std::vector<int> opens;
  for (int s = 0; s < S; ++s) {
    opens.push_back(sample("open a table by title"));
    keys(sample("a locator letter"), {Key(kWords[(s * 5 + 3) % 16][0])});
    somewhere();
    keys(sample("PgDn"), {screen::K_PGDN});
    keys(sample("PgUp"), {screen::K_PGUP});
    keys(-1, {screen::K_END});
    keys(sample("Down past the page"), {screen::K_DOWN});
    keys(sample("Ctrl-PgDn"), {screen::K_CTRL_PGDN});
    somewhere();
    keys(sample("open an item's form"), {screen::K_ENTER});
    keys(-1, {screen::K_ESC});
    // a change: the artist field retyped, the whole screen accepted
    somewhere();
    keys(-1, {screen::K_ENTER, screen::K_ENTER});
    typed(-1, "Changed");
    keys(sample("save a change"), {screen::K_CTRL_ENTER});
    // an item typed into the add form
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
    // a selection added through the item's form and its list
    somewhere();
    keys(-1, {screen::K_ENTER, screen::K_F5});
    const int sel = sample("add a selection");
    keys(sel, {screen::K_INS});
    typed(sel, std::to_string(10 + s % 90));  // two digits complete the number
    typed(sel, "Bench song");
    keys(sel, {screen::K_ENTER});
    typed(sel, "000325");  // six digits complete the length
    keys(sel, {screen::K_CTRL_ENTER});
    keys(-1, {screen::K_ESC, screen::K_ESC});  // the list, then the form
    keys(-1, {screen::K_ESC});                 // the table
  }
  drv.counted.assign(actionOf.size() + 1, Counts{});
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
  if (ctx.AUDIO.RECORDS() != audio0 + S || ctx.AUD_SEL.RECORDS() != sel0 + S)
    throw std::runtime_error("the script did not add what it should have");
  for (std::size_t i = 0; i < actionOf.size(); ++i) fig.add(actionOf[i], drv.counted[i]);

  {
    screen::Headless head;
    screen::Console rcon(head);
    data::Context rep(dir.string(), rcon, env);
    for (store::File* f : {&rep.AUDIO, &rep.MEDIA, &rep.USER})
      f->SHARE();  // open, as in the program
    rep.USE.NAME.set("Pat Collector");
    NullPrinter p;
    const Counts before = env->counts();
    reports::printReport(rep, reports::Report::A_RPT_COD, p);
    fig.add("report of all audio items", env->counts() - before);
  }
  const fs::path out = dir.parent_path() / "export.csv";
  struct Cmd {
    const char* action;
    std::vector<std::string> args;
  };
  for (const Cmd& c :
       {Cmd{"find", {"find", "night", "--in", "audio"}},
        Cmd{"export", {"export", "audio", "-o", out.string()}}, Cmd{"check", {"check"}}}) {
    const Counts before = env->counts();
    const int st = command(dir, env, c.args);
    fig.add(c.action, env->counts() - before);
    if (st != 0) std::fprintf(stderr, "melvora %s: status %d\n", c.action, st);
  }
  fs::remove(out);

  // what the samples added goes again
  for (int s = 0; s < S; ++s) {
    char code[16];
    std::snprintf(code, sizeof code, "Z%06d", s);
    ctx.AUDIO.CLEAR();
    ctx.AUD.AUDIO_CODE.set(code);
    ctx.AUDIO.GET(ctx.AUD.AUDIO_KEY);
    if (ctx.store.ERRORCODE() == 0) ctx.AUDIO.DELETE();
  }
  ctx.AUD_SEL.SET();
  for (;;) {
    ctx.AUD_SEL.NEXT();
    if (ctx.store.ERRORCODE()) break;
    if (ctx.SEA.NUMBER.num() >= 10) ctx.AUD_SEL.DELETE();
  }
  return fig;
}

// ---- SQLite, through the counting VFS ----

Figures measureSqlite(const fs::path& file, long n, int S) {
  Figures fig;
  sqlite3* db = nullptr;
  // "counting" is the VFS that main() registers beforehand; without that the open fails.
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, "counting") != SQLITE_OK) {
    std::fprintf(stderr, "sqlite open: %s\n", sqlite3_errmsg(db));
    std::exit(1);
  }
  exec(db, "PRAGMA journal_mode=DELETE; PRAGMA synchronous=FULL");
  // A table page is one statement, so one read transaction.
  const char* cols = "SELECT rowid, title, artist, media, code FROM audio ";
  // The select list starts with rowid and title because run() keeps exactly those two columns, and
  // paging continues from them.
  auto q = [&](const std::string& tail) {
    return std::make_unique<Stmt>(db, (cols + tail).c_str());
  };
  auto top = q("ORDER BY title COLLATE NOCASE LIMIT 20");
  auto bottom = q("ORDER BY title COLLATE NOCASE DESC LIMIT 20");
  // The collation is named in the comparison and in the ordering, to match title_key. SQLite can
  // then go straight to the starting title and read 20 rows in order, without a sort.
  auto from = q("WHERE title >= ?1 COLLATE NOCASE ORDER BY title COLLATE NOCASE LIMIT 20");
  auto after = q("WHERE title > ?1 COLLATE NOCASE ORDER BY title COLLATE NOCASE LIMIT 20");
  auto afterOne = q("WHERE title > ?1 COLLATE NOCASE ORDER BY title COLLATE NOCASE LIMIT 1");
  // Descending, so that the limit keeps the 20 titles nearest below the given one and not the
  // first 20 of the file.
  auto before = q("WHERE title < ?1 COLLATE NOCASE ORDER BY title COLLATE NOCASE DESC LIMIT 20");
  // IMMEDIATE takes the write lock at the start, so what a transaction reads before its write
  // cannot be changed by another connection in between.
  Stmt begin(db, "BEGIN"), beginW(db, "BEGIN IMMEDIATE"), commit(db, "COMMIT");
  Stmt rec(db, "SELECT rowid, * FROM audio WHERE rowid = ?1");
  Stmt med(db, "SELECT rowid, name FROM media WHERE code = ?1 COLLATE NOCASE");
  Stmt upd(db, "UPDATE audio SET artist = ?2 WHERE rowid = ?1");
  Stmt dup(db, "SELECT rowid, code FROM audio WHERE code = ?1");
  Stmt ins(db, "INSERT INTO audio VALUES(?1, 'Bench Artist', ?2, 'CD', 'added by the benchmark')");
  Stmt sels(db,
            "SELECT rowid, title, number, length FROM aud_sel WHERE item_code = ?1 COLLATE NOCASE "
            "ORDER BY item_code COLLATE NOCASE, number LIMIT 20");
  Stmt selDup(db,
              "SELECT rowid, number FROM aud_sel WHERE item_code = ?1 COLLATE NOCASE AND number = "
              "?2 AND media_type = ?3 COLLATE NOCASE");
  Stmt selIns(db, "INSERT INTO aud_sel VALUES(?1, ?2, ?3, 'Bench song', 325, '')");

  std::mt19937 rng(7);
  std::uniform_int_distribution<long> pick(n / 10, n - n / 10);
  auto counted = [&](const std::string& action, const std::function<void()>& work) {
    const Counts b = bench::sqliteCounts();
    work();
    fig.add(action, bench::sqliteCounts() - b);
  };
  // Reads a page from the first title at or after the eight letters, which need not be the item
  // drawn. Its use lies in what it leaves in from->first, last and firstId; the steps below copy
  // these before from runs again.
  auto somewhere = [&] { from->text(1, item(pick(rng), n).title.substr(0, 8)).run(); };
  for (int s = 0; s < S; ++s) {
    counted("open a table by title", [&] { top->run(); });
    counted("a locator letter",
            [&] { from->text(1, std::string(1, kWords[(s * 5 + 3) % 16][0])).run(); });
    somewhere();
    std::string firstT = from->first, lastT = from->last;
    counted("PgDn", [&] { after->text(1, lastT).run(); });
    // PgUp goes back from the page that PgDn has just read, as on the store's side. It returns to
    // the page before, so Down below continues from lastT.
    firstT = after->first;
    counted("PgUp", [&] { before->text(1, firstT).run(); });
    counted("Down past the page", [&] { afterOne->text(1, lastT).run(); });
    counted("Ctrl-PgDn", [&] { bottom->run(); });
    // an item's form: the record and its media name, read together
    somewhere();
    const sqlite3_int64 id = from->firstId;
    counted("open an item's form", [&] {
      // The transaction puts both reads under one shared lock; apart, each would lock and unlock
      // for itself.
      begin.run();
      rec.num(1, id).run();
      med.text(1, "CD").run();
      commit.run();
    });
    // a change: re-read and compare, write, then the table page again
    somewhere();
    const sqlite3_int64 cid = from->firstId;
    const std::string pageAt = from->first;
    counted("save a change", [&] {
      beginW.run();
      rec.num(1, cid).run();
      upd.num(1, cid).text(2, "Changed").run();
      commit.run();
      // The page is read again after the commit, as the table has to show the changed row.
      from->text(1, pageAt).run();
    });
    char code[16];
    std::snprintf(code, sizeof code, "Z%06d", s);
    const std::string title = "Bench title " + std::to_string(s);
    counted("add an item", [&] {
      dup.text(1, code).run();  // the code field's check as it is left
      med.text(1, "CD").run();  // the media name shown as it is typed
      beginW.run();
      // Asked again under the write lock: the first check ran outside the transaction, and another
      // connection could have added the code since.
      dup.text(1, code).run();
      ins.text(1, code).text(2, title).run();
      commit.run();
      from->text(1, title).run();
    });
    somewhere();
    const std::string owner = item(pick(rng), n).code;
    // Uncounted: the item's list is already on the screen when the user starts to add to it.
    sels.text(1, owner).run();
    counted("add a selection", [&] {
      beginW.run();
      selDup.text(1, owner).num(2, 10 + s % 90).text(3, "CD").run();
      selIns.text(1, owner).num(2, 10 + s % 90).text(3, "CD").run();
      commit.run();
      sels.text(1, owner).run();
    });
  }
  counted("report of all audio items", [&] {
    Stmt r(db,
           "SELECT a.rowid, a.*, m.name FROM audio a LEFT JOIN media m ON m.code = a.media "
           "COLLATE NOCASE ORDER BY a.code");
    r.run();
  });
  // The commands are programs of their own: each opens the database as the store's commands
  // open the catalogue.
  auto asCommand = [&](const std::function<void(sqlite3*)>& work) {
    // A new connection begins with an empty page cache and has to read the schema, so these costs
    // fall within the command's figure.
    sqlite3* c = nullptr;
    if (sqlite3_open_v2(file.c_str(), &c, SQLITE_OPEN_READWRITE, "counting") != SQLITE_OK)
      std::exit(1);
    work(c);
    sqlite3_close(c);
  };
  counted("find", [&] {
    asCommand([&](sqlite3* db) {
      // These statements belong to the lambda and are finalized when it returns, before
      // asCommand() closes the connection they were prepared on.
      Stmt begin(db, "BEGIN"), commit(db, "COMMIT");
      // A pattern that starts with % cannot use an index, so both tables are read in full. LIKE
      // ignores the case of ASCII letters, so "Night" in a title matches.
      Stmt a(db,
             "SELECT rowid, * FROM audio WHERE code LIKE '%night%' OR artist LIKE '%night%' OR "
             "title LIKE '%night%' OR media LIKE '%night%' OR comment LIKE '%night%'");
      Stmt b(db,
             "SELECT rowid, * FROM aud_sel WHERE item_code LIKE '%night%' OR title LIKE "
             "'%night%' OR comment LIKE '%night%'");
      begin.run();
      a.run();
      b.run();
      commit.run();
    });
  });
  counted("export",
          [&] { asCommand([](sqlite3* db) { Stmt(db, "SELECT rowid, * FROM audio").run(); }); });
  counted("check",
          [&] { asCommand([](sqlite3* db) { Stmt(db, "PRAGMA integrity_check").run(); }); });
  // Comes after the last counted action, so the deletions are in no figure. It relies on the
  // samples' codes starting with Z and their selections being numbered from 10.
  exec(db, "DELETE FROM audio WHERE code LIKE 'Z%'; DELETE FROM aud_sel WHERE number >= 10");
  top.reset(), bottom.reset(), from.reset(), after.reset(), afterOne.reset(), before.reset();
  sqlite3_close(db);
  return fig;
}

// ---- the table ----

bool isPageMove(const std::string& a) {
  return a == "PgDn" || a == "PgUp" || a == "Ctrl-PgDn" || a == "a locator letter" ||
         a == "Down past the page";
}

void print(long n, const Figures& st, const Figures& sl) {
  std::printf(
      "\n%ld audio items, %ld selections; median of the samples; ms at %.1f ms a round trip\n", n,
      2 * n, kTripMs);
  std::printf("%-26s | %8s %8s %8s %8s %10s | %8s %8s %8s %8s %10s | %7s  %s\n", "action", "calls",
              "trips", "locks", "reads", "ms", "calls", "trips", "locks", "reads", "ms", "trips",
              "target");
  std::printf("%-26s | %-46s | %-46s | %7s\n", "", "store", "SQLite", "ratio");
  for (const auto& a : kActions) {
    const Counts x = st.median(a), y = sl.median(a);
    const double xm = double(x.trips) * kTripMs, ym = double(y.trips) * kTripMs;
    std::string target;
    // Only the store is held to a target. At 0.5 ms a trip, 5 ms allows 10 trips for a page move
    // and the 8 ms below allows 16 for opening the table.
    if (isPageMove(a)) target = xm <= 5 ? "<= 5 ms: met" : "<= 5 ms: MISSED";
    if (a == "open a table by title") target = xm <= 8 ? "<= 8 ms: met" : "<= 8 ms: MISSED";
    // The ratio is the store's time over SQLite's, so 6 trips against 4 give 1.50. It prints 0.00
    // when SQLite made no trips, which avoids dividing by zero.
    std::printf("%-26s | %8ld %8ld %8ld %8ld %10.1f | %8ld %8ld %8ld %8ld %10.1f | %7.2f  %s\n",
                a.c_str(), x.calls(), x.trips, x.lock + x.unlock, x.read, xm, y.calls(), y.trips,
                y.lock + y.unlock, y.read, ym, ym > 0 ? xm / ym : 0.0, target.c_str());
  }
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<long> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(std::atol(argv[i]));
  if (sizes.empty()) {
    const char* e = std::getenv("MELVORA_BENCH_ITEMS");
    std::string list = e && *e ? e : "1000,1000000";
    for (std::size_t at = 0; at < list.size();) {
      std::size_t comma = list.find(',', at);
      if (comma == std::string::npos) comma = list.size();
      sizes.push_back(std::atol(list.substr(at, comma - at).c_str()));
      at = comma + 1;
    }
  }
  const int S = int(envLong("MELVORA_BENCH_SAMPLES", 5));
  const char* d = std::getenv("MELVORA_BENCH_DIR");
  const fs::path root = d ? fs::path(d) : fs::path("/tmp/melvora-roundtrip-bench");
  bench::registerCountingVfs();
  std::printf("locks of SQLite counted as %s\n", bench::locksCountedAsFcntl()
                                                     ? "the fcntl calls of its unix layer"
                                                     : "its xLock/xUnlock calls");
  try {
    for (long n : sizes) {
      if (n < 100) {
        std::fprintf(stderr, "a catalogue needs at least 100 items, not %ld\n", n);
        return 2;
      }
      const fs::path dir = root / ("store-" + std::to_string(n));
      const fs::path db = root / ("sqlite-" + std::to_string(n) + ".db");
      if (!fs::exists(dir / "built")) {
        std::fprintf(stderr, "building %ld items in %s\n", n, dir.c_str());
        fs::remove_all(dir);
        buildStore(dir, n);
        std::ofstream(dir / "built") << n << "\n";
      }
      if (!fs::exists(db.string() + ".built")) {
        buildSqlite(db, n);
        std::ofstream(db.string() + ".built") << n << "\n";
      }
      if (std::getenv("MELVORA_BENCH_BUILD_ONLY")) continue;  // the share benchmark's catalogues
      const Figures st = measureStore(dir, n, S);
      const Figures sl = measureSqlite(db, n, S);
      print(n, st, sl);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "roundtrip_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
