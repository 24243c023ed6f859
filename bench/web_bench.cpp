// The web view at scale, each figure beside a peer measured in the same run:
//  - the server's time for an item page and a library page deep in 1,000,000 audio items,
//    against the same server sending a file of the same size (target: within 2x);
//  - a search page against `melvora find` for the same text (target: within 3x);
//  - a load test on the loopback: 32 clients for MELVORA_BENCH_SECONDS (default 10) while a
//    station adds and changes records: failed and malformed pages, p50 and p99 of the pages,
//    and how long the updates took, against the same updates with no clients.
// The catalogue is the companions benchmark's (bench_catalogue.h); MELVORA_BENCH_ITEMS sets
// its size.
#include <httplib.h>
// The resolver's header, which the HTTP library includes, names two DNS update operations
// ADD and DELETE as macros: the store's operations have those names.
#undef ADD
#undef DELETE

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench_catalogue.h"
#include "companions/common.h"
#include "web/web.h"

namespace fs = std::filesystem;
using namespace melvora;
using Clock = std::chrono::steady_clock;

namespace {

double seconds(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

std::string code(long i) {
  char b[32];
  std::snprintf(b, sizeof b, "A%07ld", i);
  return b;
}

// Mean time of one request over `n` requests on one kept-alive connection, each target made
// by `next`; aborts on a status other than 200.
template <class Next>
double perRequest(httplib::Client& c, int n, Next next) {
  const auto a = Clock::now();
  for (int i = 0; i < n; ++i) {
    const std::string t = next(i);
    auto r = c.Get(t);
    if (!r || r->status != 200) {
      std::fprintf(stderr, "%s: %d\n", t.c_str(), r ? r->status : -1);
      std::abort();
    }
  }
  return seconds(a, Clock::now()) / n;
}

// The page and its peer in alternating rounds, so that a machine busy for a while weighs on
// both alike; the medians of the rounds.
template <class Ours, class Peer>
std::pair<double, double> sideBySide(httplib::Client& c, int n, Ours ours, Peer peer) {
  constexpr int ROUNDS = 9;
  std::vector<double> a, b;
  for (int r = 0; r < ROUNDS; ++r) {
    a.push_back(perRequest(c, n / ROUNDS, ours));
    b.push_back(perRequest(c, n / ROUNDS, peer));
  }
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  return {a[ROUNDS / 2], b[ROUNDS / 2]};
}

void row(const char* what, double ours, const char* peer, double theirs, double target) {
  std::printf("%-30s %9.3f ms   %-22s %9.3f ms   ratio %5.2f  (target %.0fx)\n", what,
              ours * 1e3, peer, theirs * 1e3, ours / theirs, target);
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * double(v.size())))];
}

// A station that adds items and changes the titles of others, timing each update.
struct Writer {
  explicit Writer(const fs::path& dir) : s(dir.string()) {
    companions::openShared(s.ctx.store, s.ctx.AUDIO, false);
  }
  companions::Station s;
  std::vector<double> times;
  std::vector<std::string> added;
  std::vector<std::pair<std::string, std::string>> changed;
  long n = 0;

  void once(long items, std::mt19937& rng) {
    auto& A = s.ctx.AUD;
    const auto a = Clock::now();
    if (n % 2 == 0) {
      // a code no earlier run has used either; a clash is drawn again
      std::string b;
      do {
        b = "W";
        for (int k = 0; k < 7; ++k) b += "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ"[rng() % 36];
        A.FILE->CLEAR();
        A.AUDIO_CODE.set(b), A.ARTIST.set("Load artist"), A.TITLE.set("Added under load");
        A.MEDIA.set("CD");
        A.FILE->ADD();
      } while (s.ctx.store.ERRORCODE() == store::E_DUPLICATE_KEY);
      if (s.ctx.store.ERRORCODE() == 0) added.push_back(b);
    } else {
      const std::string c = code(static_cast<long>(rng() % static_cast<unsigned>(items)));
      A.FILE->CLEAR();
      A.AUDIO_CODE.set(c);
      A.FILE->GET(A.AUDIO_KEY);
      const std::string t = "Changed " + std::to_string(n);
      A.TITLE.set(t);
      A.FILE->PUT();
      if (s.ctx.store.ERRORCODE() == 0) changed.emplace_back(c, t);
    }
    if (s.ctx.store.ERRORCODE()) {
      std::fprintf(stderr, "update failed: %s\n", s.ctx.store.ERROR().c_str());
      std::abort();
    }
    times.push_back(seconds(a, Clock::now()));
    ++n;
  }
};

// Every update of the writers (in the order they ran) is there, read back through a station
// of its own: each added item, and each changed item with its last title.
long lost(const fs::path& dir, const std::vector<const Writer*>& writers) {
  companions::Station r(dir.string());
  companions::openShared(r.ctx.store, r.ctx.AUDIO, false);
  auto& A = r.ctx.AUD;
  auto get = [&](const std::string& c) {
    A.FILE->CLEAR();
    A.AUDIO_CODE.set(c);
    A.FILE->GET(A.AUDIO_KEY);
    return r.ctx.store.ERRORCODE() == 0;
  };
  long missing = 0;
  std::map<std::string, std::string> last;
  for (const Writer* w : writers) {
    for (const auto& c : w->added) missing += !get(c);
    for (const auto& [c, t] : w->changed) last[c] = t;
  }
  for (const auto& [c, t] : last) missing += !get(c) || companions::rtrim(A.TITLE.get()) != t;
  return missing;
}

}  // namespace

int main() {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const long items = bench::envLong("MELVORA_BENCH_ITEMS", 1000000);
  const long loadSeconds = bench::envLong("MELVORA_BENCH_SECONDS", 10);
  const fs::path dir = bench::catalogue(items);
  std::printf("catalogue: %ld audio items, %ld selections\n", items, 2 * items);

  web::Site site(dir.string());
  web::Server server(site, false);
  const int port = server.bind("127.0.0.1", 0);
  if (port <= 0) return 1;
  std::mt19937 rng(20);
  auto randomItem = [&] { return static_cast<long>(rng() % static_cast<unsigned>(items)); };

  // the peers: files of the sizes of the pages they stand beside
  const std::string itemTarget = "/audio/item?code=" + code(items / 2);
  const std::string listTarget = "/audio/artist?from=Artist+25000";
  const std::string search = "OF ALBUM 77777";
  const std::string searchTarget = "/search?q=" + web::urlEncode(search) + "&in=audio";
  for (const auto& [path, t] : {std::pair<std::string, std::string>{"/file-item", itemTarget},
                                {"/file-list", listTarget},
                                {"/file-search", searchTarget}})
    server.addStatic(path, site.answer("GET", t).body, "text/html; charset=utf-8");
  std::thread running([&] { server.run(); });
  httplib::Client c("127.0.0.1", port);
  c.set_keep_alive(true);
  c.set_tcp_nodelay(true);
  c.Get("/");

  const int n = static_cast<int>(bench::envLong("MELVORA_BENCH_REQUESTS", 2000));
  auto file = [](const char* path) { return [path](int) { return std::string(path); }; };
  const auto [item, itemFile] = sideBySide(
      c, n, [&](int) { return "/audio/item?code=" + code(randomItem()); }, file("/file-item"));
  row("item page", item, "a file of its size", itemFile, 2);
  // deep pages by a key position, in code order and in artist order
  const auto [byCode, codeFile] = sideBySide(
      c, n,
      [&](int) { return "/audio/code?after=" + web::positionToken({{code(randomItem())}, 0}); },
      file("/file-list"));
  row("library page by code", byCode, "a file of its size", codeFile, 2);
  const auto [byArtist, artistFile] = sideBySide(
      c, n,
      [&](int) { return "/audio/artist?from=Artist+" + std::to_string(randomItem() % 50000); },
      file("/file-list"));
  row("library page by artist", byArtist, "a file of its size", artistFile, 2);

  // the same pages made without the server around them: what of the time is the page's
  auto made = [&](auto next) {
    const auto a = Clock::now();
    for (int i = 0; i < n; ++i)
      if (site.answer("GET", next()).status != 200) std::abort();
    return seconds(a, Clock::now()) / n;
  };
  std::printf("made without the server: item page %.3f ms, library page by code %.3f ms\n",
              made([&] { return "/audio/item?code=" + code(randomItem()); }) * 1e3,
              made([&] {
                return "/audio/code?after=" + web::positionToken({{code(randomItem())}, 0});
              }) * 1e3);

  const int runs = static_cast<int>(bench::envLong("MELVORA_BENCH_RUNS", 5));
  const double searchPage = perRequest(c, runs, [&](int) { return searchTarget; });
  const fs::path program = fs::read_symlink("/proc/self/exe").parent_path() / "melvora";
  if (fs::exists(program)) {
    const auto a = Clock::now();
    for (int i = 0; i < runs; ++i)
      if (std::system(("cd '" + dir.string() + "' && '" + program.string() + "' find '" + search +
                       "' --in audio | wc -c > /dev/null")
                          .c_str()) < 0)
        std::abort();
    row("search page", searchPage, "melvora find (command)", seconds(a, Clock::now()) / runs, 3);
  }

  // The updates alone first, then under load.
  std::mt19937 wrng(static_cast<unsigned>(Clock::now().time_since_epoch().count()));
  Writer quiet(dir);
  for (int i = 0; i < 200; ++i) quiet.once(items, wrng);

  std::atomic<bool> stop{false};
  Writer busy(dir);
  std::thread writer([&] {
    while (!stop) busy.once(items, wrng);
  });
  struct Client {
    double first = 0;  // the first request, which also connects
    std::vector<double> times;
    long failed = 0, malformed = 0;
  };
  std::vector<Client> clients(32);
  std::vector<std::thread> threads;
  const auto until = Clock::now() + std::chrono::seconds(loadSeconds);
  for (std::size_t k = 0; k < clients.size(); ++k)
    threads.emplace_back([&, k] {
      std::mt19937 r(static_cast<unsigned>(k));
      httplib::Client cl("127.0.0.1", port);
      cl.set_keep_alive(true);
      cl.set_tcp_nodelay(true);
      while (Clock::now() < until) {
        const long i = static_cast<long>(r() % static_cast<unsigned>(items));
        std::string t;
        switch (r() % 4) {
          case 0: t = "/audio/item?code=" + code(i); break;
          case 1: t = "/audio/code?after=" + web::positionToken({{code(i)}, 0}); break;
          case 2: t = "/audio/artist?from=Artist+" + std::to_string(i % 50000); break;
          default: t = "/"; break;
        }
        const auto a = Clock::now();
        auto res = cl.Get(t);
        const double took = seconds(a, Clock::now());
        if (clients[k].first == 0)
          clients[k].first = took;
        else
          clients[k].times.push_back(took);
        if (!res || res->status != 200)
          ++clients[k].failed;
        else if (res->body.rfind("<!DOCTYPE html>", 0) != 0 ||
                 res->body.size() < 16 ||
                 res->body.compare(res->body.size() - 8, 8, "</html>\n") != 0)
          ++clients[k].malformed;
      }
    });
  for (auto& t : threads) t.join();
  stop = true;
  writer.join();
  std::vector<double> all, firsts;
  long failed = 0, malformed = 0;
  for (const auto& k : clients) {
    all.insert(all.end(), k.times.begin(), k.times.end());
    firsts.push_back(k.first);
    failed += k.failed, malformed += k.malformed;
  }
  std::printf("load: 32 clients, %ld s: %zu pages after the first (%.0f a second), %ld failed, %ld malformed\n",
              loadSeconds, all.size(), double(all.size()) / double(loadSeconds), failed,
              malformed);
  std::printf("  pages:   p50 %7.2f ms   p99 %7.2f ms   max %7.2f ms\n", percentile(all, .5) * 1e3,
              percentile(all, .99) * 1e3, percentile(all, 1) * 1e3);
  std::printf("  first page of each connection (connecting too): p50 %7.2f ms   max %7.2f ms\n",
              percentile(firsts, .5) * 1e3, percentile(firsts, 1) * 1e3);
  std::printf("  updates under load: %zu, p50 %7.2f ms   p99 %7.2f ms   max %7.2f ms\n",
              busy.times.size(), percentile(busy.times, .5) * 1e3,
              percentile(busy.times, .99) * 1e3, percentile(busy.times, 1) * 1e3);
  std::printf("  updates alone:      %zu, p50 %7.2f ms   p99 %7.2f ms   max %7.2f ms\n",
              quiet.times.size(), percentile(quiet.times, .5) * 1e3,
              percentile(quiet.times, .99) * 1e3, percentile(quiet.times, 1) * 1e3);
  const long gone = lost(dir, {&quiet, &busy});
  std::printf("  updates lost: %ld\n", gone);
  server.stop();
  running.join();
  return failed || malformed || gone ? 1 : 0;
}
