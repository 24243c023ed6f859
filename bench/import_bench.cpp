// `melvora import audio` and `melvora import audio-selections` as whole commands, against the
// sqlite3 shell loading the same CSV into the same schema (the audio table with its four
// indexes, the selections with their one) in one transaction, WAL journal, synchronous OFF.
// For each size: seconds, rows per second, and bytes written to the disk per row (the
// process's write_bytes), each with its ratio to SQLite's.
//
// MELVORA_BENCH_SIZES: item counts, comma separated (default 1000,100000,1000000); each item
// has two selections. MELVORA_BENCH_HELD: item counts (comma separated, none by default) the
// audio table already holds before each size's audio import is timed, on both sides: an import
// into a table that is not empty; the selections then go onto the held items' selections (two
// an item) likewise. MELVORA_BENCH_PEER=bulk gives SQLite its best bulk recipe instead: the
// rows into tables without indexes, in one transaction (WAL, synchronous OFF), each table's
// indexes created after its rows, in the same timed command. MELVORA_BIN: the melvora program
// (default: beside this one). MELVORA_BENCH_DIR: where the files go (default
// /tmp/melvora-import-bench).
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bench_util.h"

namespace fs = std::filesystem;
using melvora::bench::Clock;
using melvora::bench::mix;

namespace {

// Items in an order of their own (codes not sorted), artists, titles and media repeating as
// in a real collection, a short comment on most.
// `prefix` starts every code: the rows a table holds before the timed import have their own.
void writeCsv(const fs::path& dir, long n, const std::string& name = "", char prefix = 'C') {
  static const char* words[] = {"Blue", "night",  "Rain",  "river",  "Song",   "of",
                                "the",  "Golden", "heart", "Summer", "Winter", "love",
                                "Road", "home",   "Light", "dark"};
  static const char* media[] = {"LP", "CD", "TAPE", "DAT", "MD", "SACD", "REEL", "EP"};
  std::ofstream a(dir / ("audio" + name + ".csv")), s(dir / ("sel" + name + ".csv"));
  a << "AUDIO_CODE,ARTIST,TITLE,MEDIA,COMMENT\n";
  s << "NUMBER,ITEM_CODE,MEDIA_TYPE,TITLE,LENGTH,COMMENT\n";
  char code[24];
  for (long i = 0; i < n; ++i) {
    std::snprintf(
        code, sizeof code, "%c%07llu", prefix,
        static_cast<unsigned long long>((std::uint64_t(i) * 999983ull) % std::uint64_t(n)));
    const std::uint64_t h = mix(std::uint64_t(i) + 1);
    std::string title;
    for (int w = 0; w < 4; ++w) title += std::string(w ? " " : "") + words[(h >> (8 + 4 * w)) % 16];
    const char* m = media[(h >> 40) % 8];
    a << code << ",The Artist " << (h % 5000) << "," << title << "," << m << ",";
    if (h % 4) a << "\"Bought in " << 1960 + h % 60 << (h % 3 ? ", sleeve worn" : "") << "\"";
    a << "\n";
    for (int k = 1; k <= 2; ++k)
      s << k << "," << code << "," << m << ",Song " << k << " of " << title << ",0:0" << 2 + k
        << ":" << 10 + (h >> (k * 7)) % 50 << ",\n";
  }
}

struct Run {
  double seconds = 0;
  long long writeBytes = 0;
  int status = -1;
};

// Runs argv in dir (`input` as standard input), its standard output read to the end through a
// pipe, as a user's next command would read it; the time and bytes written are those of the
// whole process.
Run runCommand(const fs::path& dir, std::vector<std::string> args, const std::string& input = "") {
  std::vector<char*> argv;
  for (auto& x : args) argv.push_back(x.data());
  argv.push_back(nullptr);
  int out[2];
  if (::pipe(out) != 0) return {};
  const auto t0 = Clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::chdir(dir.c_str()) != 0) ::_exit(127);
    ::close(out[0]);
    ::dup2(out[1], 1);
    if (!input.empty()) {
      std::FILE* in = std::fopen(input.c_str(), "r");
      if (in) ::dup2(::fileno(in), 0);
    }
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  char buf[1 << 16];
  while (::read(out[0], buf, sizeof buf) > 0) {
  }
  ::close(out[0]);
  Run r;
  siginfo_t info{};
  ::waitid(P_PID, id_t(pid), &info, WEXITED | WNOWAIT);  // still there to be asked
  r.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  std::ifstream io("/proc/" + std::to_string(pid) + "/io");
  for (std::string line; std::getline(io, line);)
    if (line.rfind("write_bytes:", 0) == 0) r.writeBytes = std::stoll(line.substr(12));
  int st = 0;
  ::waitpid(pid, &st, 0);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return r;
}

const char* kSchema =
    "PRAGMA journal_mode=WAL;\n"
    "PRAGMA synchronous=OFF;\n"
    "CREATE TABLE audio(audio_code TEXT, artist TEXT, title TEXT, media TEXT, comment TEXT);\n"
    "CREATE UNIQUE INDEX audio_key ON audio(audio_code);\n"
    "CREATE INDEX artist_key ON audio(artist COLLATE NOCASE);\n"
    "CREATE INDEX title_key ON audio(title COLLATE NOCASE);\n"
    "CREATE INDEX media_key ON audio(media COLLATE NOCASE);\n"
    "CREATE TABLE sel(number INTEGER, item_code TEXT, media_type TEXT, title TEXT, length TEXT,"
    " comment TEXT);\n"
    "CREATE UNIQUE INDEX sel_key ON sel(item_code COLLATE NOCASE, number, media_type COLLATE "
    "NOCASE);\n";

// The same tables without their indexes, and each table's indexes, for the bulk recipe.
const char* kBareSchema =
    "PRAGMA journal_mode=WAL;\n"
    "PRAGMA synchronous=OFF;\n"
    "CREATE TABLE audio(audio_code TEXT, artist TEXT, title TEXT, media TEXT, comment TEXT);\n"
    "CREATE TABLE sel(number INTEGER, item_code TEXT, media_type TEXT, title TEXT, length TEXT,"
    " comment TEXT);\n";
std::string indexesOf(const std::string& table) {
  if (table == "audio")
    return "CREATE UNIQUE INDEX audio_key ON audio(audio_code);\n"
           "CREATE INDEX artist_key ON audio(artist COLLATE NOCASE);\n"
           "CREATE INDEX title_key ON audio(title COLLATE NOCASE);\n"
           "CREATE INDEX media_key ON audio(media COLLATE NOCASE);\n";
  return "CREATE UNIQUE INDEX sel_key ON sel(item_code COLLATE NOCASE, number, media_type COLLATE "
         "NOCASE);\n";
}

void sqliteScript(const fs::path& path, const std::string& body) {
  std::ofstream(path) << body;
}

// The script that loads a CSV into `table` in one transaction; `indexAfter`: into the bare
// table, its indexes made after the rows.
std::string sqliteImport(const fs::path& csv, const char* table, bool indexAfter = false) {
  return "PRAGMA synchronous=OFF;\nBEGIN;\n.import --csv --skip 1 " + csv.string() + " " + table +
         "\nCOMMIT;\n" + (indexAfter ? indexesOf(table) : std::string());
}

void row(const char* what, long rows, const Run& ours, const Run& peer) {
  std::printf(
      "  %-22s %8.2f s %9.0f rows/s %7.0f B/row | sqlite3 %7.2f s %9.0f rows/s %7.0f B/row"
      " | time %5.2f  bytes %5.2f%s\n",
      what, ours.seconds, rows / ours.seconds, double(ours.writeBytes) / rows, peer.seconds,
      rows / peer.seconds, double(peer.writeBytes) / rows, ours.seconds / peer.seconds,
      double(ours.writeBytes) / double(peer.writeBytes ? peer.writeBytes : 1),
      ours.status > 1 || peer.status ? "  (a command failed)" : "");
}

}  // namespace

int main(int, char** argv) {
  std::vector<long> sizes;
  {
    const char* e = std::getenv("MELVORA_BENCH_SIZES");
    std::stringstream ss(e ? e : "1000,100000,1000000");
    for (std::string part; std::getline(ss, part, ',');)
      if (long n = std::atol(part.c_str()); n > 0) sizes.push_back(n);
  }
  const char* binEnv = std::getenv("MELVORA_BIN");
  const std::string bin =
      binEnv ? binEnv : (fs::absolute(fs::path(argv[0])).parent_path() / "melvora").string();
  const char* dirEnv = std::getenv("MELVORA_BENCH_DIR");
  const fs::path root = dirEnv ? dirEnv : "/tmp/melvora-import-bench";
  const char* peerEnv = std::getenv("MELVORA_BENCH_PEER");
  const bool bulkPeer = peerEnv && std::string(peerEnv) == "bulk";
  std::printf("melvora import vs sqlite3 .import (one transaction, WAL, synchronous OFF%s)\n",
              bulkPeer ? "; indexes created after the rows" : "");
  std::printf("ratios are melvora/sqlite3: time below 1 is faster, bytes below 1 writes less\n");
  std::vector<long> held;
  if (const char* e = std::getenv("MELVORA_BENCH_HELD")) {
    std::stringstream ss(e);
    for (std::string part; std::getline(ss, part, ',');)
      if (long n = std::atol(part.c_str()); n > 0) held.push_back(n);
  }
  for (long n : sizes) {
    const fs::path dir = root / std::to_string(n);
    fs::remove_all(dir);
    fs::create_directories(dir / "melvora");
    fs::create_directories(dir / "sqlite");
    writeCsv(dir, n);
    ::sync();  // the CSV's own writeback must not count against either side
    Run a = runCommand(dir / "melvora", {bin, "import", "audio", (dir / "audio.csv").string()});
    Run s = runCommand(dir / "melvora",
                       {bin, "import", "audio-selections", (dir / "sel.csv").string()});
    ::sync();
    sqliteScript(dir / "schema.sql", bulkPeer ? kBareSchema : kSchema);
    sqliteScript(dir / "audio.sql", sqliteImport(dir / "audio.csv", "audio", bulkPeer));
    sqliteScript(dir / "sel.sql", sqliteImport(dir / "sel.csv", "sel", bulkPeer));
    const std::string db = (dir / "sqlite" / "c.db").string();
    runCommand(dir / "sqlite", {"/usr/bin/sqlite3", db}, (dir / "schema.sql").string());
    Run qa = runCommand(dir / "sqlite", {"/usr/bin/sqlite3", db}, (dir / "audio.sql").string());
    Run qs = runCommand(dir / "sqlite", {"/usr/bin/sqlite3", db}, (dir / "sel.sql").string());
    std::printf("%ld items, %ld selections\n", n, 2 * n);
    row("audio", n, a, qa);
    row("audio-selections", 2 * n, s, qs);
    // The two together: what loading a collection into an empty catalogue takes.
    row("both", 3 * n,
        Run{a.seconds + s.seconds, a.writeBytes + s.writeBytes, std::max(a.status, s.status)},
        Run{qa.seconds + qs.seconds, qa.writeBytes + qs.writeBytes,
            std::max(qa.status, qs.status)});
    for (long h : held) {
      // Both sides first load the held rows (not timed), then the n rows as above.
      const std::string name = "-held" + std::to_string(h);
      for (const char* side : {"melvora", "sqlite"}) {
        fs::remove_all(dir / side);
        fs::create_directories(dir / side);
      }
      writeCsv(dir, h, name, 'H');
      runCommand(dir / "melvora",
                 {bin, "import", "audio", (dir / ("audio" + name + ".csv")).string()});
      runCommand(dir / "melvora",
                 {bin, "import", "audio-selections", (dir / ("sel" + name + ".csv")).string()});
      // Rows onto rows: SQLite's tables keep their indexes whichever peer the empty load had.
      sqliteScript(dir / "schema.sql", kSchema);
      runCommand(dir / "sqlite", {"/usr/bin/sqlite3", db}, (dir / "schema.sql").string());
      sqliteScript(dir / "held.sql", sqliteImport(dir / ("audio" + name + ".csv"), "audio") +
                                         sqliteImport(dir / ("sel" + name + ".csv"), "sel"));
      runCommand(dir / "sqlite", {"/usr/bin/sqlite3", db}, (dir / "held.sql").string());
      sqliteScript(dir / "audio.sql", sqliteImport(dir / "audio.csv", "audio"));
      sqliteScript(dir / "sel.sql", sqliteImport(dir / "sel.csv", "sel"));
      ::sync();
      Run ha = runCommand(dir / "melvora", {bin, "import", "audio", (dir / "audio.csv").string()});
      ::sync();
      Run hq = runCommand(dir / "sqlite", {"/usr/bin/sqlite3", db}, (dir / "audio.sql").string());
      ::sync();
      Run hs = runCommand(dir / "melvora",
                          {bin, "import", "audio-selections", (dir / "sel.csv").string()});
      ::sync();
      Run hqs = runCommand(dir / "sqlite", {"/usr/bin/sqlite3", db}, (dir / "sel.sql").string());
      const std::string what = "audio onto " + std::to_string(h);
      row(what.c_str(), n, ha, hq);
      const std::string whatSel = "sel. onto " + std::to_string(2 * h);
      row(whatSel.c_str(), 2 * n, hs, hqs);
    }
    fs::remove_all(dir);
  }
  return 0;
}
