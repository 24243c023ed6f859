// The web view at scale, each figure beside a peer measured in the same run:
//  - pages at a static server's pace: the start page, a list's first and last pages, item
//    pages and pages deep in a list, each loaded with wrk at 1, 8 and 32 connections, beside
//    nginx serving the same bytes from files (targets: list and item pages at least half of
//    nginx's requests a second; p99 under 10 ms at 32 connections);
//  - a search page against `melvora find` for the same text (target: within 3x);
//  - a load test on the loopback: 32 clients for MELVORA_BENCH_SECONDS (default 10) while a
//    station adds and changes records: failed and malformed pages, p50 and p99 of the pages,
//    and how long the updates took, against the same updates with no clients.
// The catalogue is the companions benchmark's (bench_catalogue.h); MELVORA_BENCH_ITEMS sets
// its size, MELVORA_WRK_SECONDS the length of each wrk run (default 4).
#include <httplib.h>
// The resolver's header, which the HTTP library includes, names two DNS update operations
// ADD and DELETE as macros: the store's operations have those names.
#undef ADD
#undef DELETE

#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench_catalogue.h"
#include "companions/common.h"
#include "support/temp_dir.h"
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

// A free port on the loopback for the peer (taken again at once; nothing else is started
// meanwhile).
int freePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

bool onPath(const char* program) {
  return std::system(("command -v " + std::string(program) + " > /dev/null 2>&1").c_str()) == 0;
}

// nginx serving the files under dir/www on port, as many workers as processors, no log.
struct Nginx {
  pid_t pid = -1;
  int port = 0;
  Nginx(const fs::path& dir, int workers) {
    port = freePort();
    std::ofstream conf(dir / "nginx.conf");
    conf << "worker_processes " << workers << ";\ndaemon off;\npid " << (dir / "nginx.pid").string()
         << ";\nerror_log " << (dir / "error.log").string()
         << ";\nevents { worker_connections 4096; }\n"
            "http { access_log off; sendfile on; tcp_nopush on; tcp_nodelay on;\n"
            "  keepalive_requests 100000000; keepalive_timeout 65;\n"
            "  types { text/html html; } default_type text/html;\n"
            "  server { listen 127.0.0.1:"
         << port << "; root " << (dir / "www").string() << "; } }\n";
    conf.close();
    pid = fork();
    if (pid == 0) {
      execlp("nginx", "nginx", "-p", dir.c_str(), "-c", (dir / "nginx.conf").c_str(), "-e",
             (dir / "error.log").c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  ~Nginx() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  }
};

struct Load {
  double rps = 0, p99 = 0;  // requests a second; p99 in seconds
  long bad = 0;             // answers other than 2xx and 3xx, and socket errors
};

// wrk on `port` with `connections`, each request the next of the targets in `list` (a file,
// one a line).
Load wrk(int port, int connections, const fs::path& list, const fs::path& script, int seconds) {
  const int threads = std::min(connections, 4);
  const std::string cmd = "MELVORA_WRK_PATHS='" + list.string() + "' wrk -t" +
                          std::to_string(threads) + " -c" + std::to_string(connections) + " -d" +
                          std::to_string(seconds) + "s --latency -s '" + script.string() +
                          "' http://127.0.0.1:" + std::to_string(port) + "/ 2>&1";
  std::FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  char b[4096];
  while (p && std::fgets(b, sizeof b, p)) out += b;
  if (p) pclose(p);
  Load l;
  std::smatch m;
  if (std::regex_search(out, m, std::regex("Requests/sec:\\s+([0-9.]+)"))) l.rps = std::stod(m[1]);
  if (std::regex_search(out, m, std::regex("\\n\\s+99%\\s+([0-9.]+)(us|ms|s)"))) {
    const double v = std::stod(m[1]);
    l.p99 = m[2] == "us" ? v / 1e6 : m[2] == "ms" ? v / 1e3 : v;
  }
  if (std::regex_search(out, m, std::regex("Non-2xx or 3xx responses: ([0-9]+)"))) l.bad += std::stol(m[1]);
  if (std::regex_search(out, m, std::regex("Socket errors: connect ([0-9]+), read ([0-9]+), write ([0-9]+), timeout ([0-9]+)")))
    l.bad += std::stol(m[1]) + std::stol(m[2]) + std::stol(m[3]) + std::stol(m[4]);
  if (l.rps == 0) std::fprintf(stderr, "wrk said:\n%s\n", out.c_str());
  return l;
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
  web::Server server(site, nullptr);
  const int port = server.bind("127.0.0.1", 0);
  if (port <= 0) return 1;
  std::thread running([&] { server.run(); });
  std::mt19937 rng(20);
  auto randomItem = [&] { return static_cast<long>(rng() % static_cast<unsigned>(items)); };
  httplib::Client c("127.0.0.1", port);
  c.set_keep_alive(true);
  c.set_tcp_nodelay(true);
  auto body = [&](const std::string& t) {
    auto r = c.Get(t);
    if (!r || r->status != 200) {
      std::fprintf(stderr, "%s: %d\n", t.c_str(), r ? r->status : -1);
      std::abort();
    }
    return r->body;
  };

  // The pages, each kind a list of targets and, for nginx, files of the same bytes.
  const int distinct = static_cast<int>(bench::envLong("MELVORA_BENCH_PAGES", 1000));
  struct Kind {
    const char* name;
    std::vector<std::string> targets;
  };
  std::vector<Kind> kinds = {{"start page", {"/"}},
                             {"list, first and last pages", {}},
                             {"item page", {}},
                             {"list page deep (made each time)", {}}};
  for (const char* l : {"audio/code", "audio/title", "audio/artist", "audio/media",
                        "audio/selections", "media"}) {
    kinds[1].targets.push_back(std::string("/") + l);
    kinds[1].targets.push_back(std::string("/") + l + "?end=1");
  }
  for (int i = 0; i < distinct; ++i) {
    kinds[2].targets.push_back("/audio/item?code=" + code(randomItem()));
    kinds[3].targets.push_back("/audio/code?after=" + web::positionToken({{code(randomItem())}, 0}));
  }
  auto peerTmp = std::make_unique<melvora::testing::TempDir>();
  const fs::path peerDir = peerTmp->path;
  fs::create_directories(peerDir / "www");
  fs::permissions(peerDir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
  fs::permissions(peerDir / "www", fs::perms::owner_all | fs::perms::group_read |
                                       fs::perms::group_exec | fs::perms::others_read |
                                       fs::perms::others_exec);
  {
    std::ofstream lua(peerDir / "rotate.lua");
    lua << "local paths = {}\n"
           "for line in io.lines(os.getenv('MELVORA_WRK_PATHS')) do paths[#paths + 1] = line end\n"
           "local i = 0\n"
           "request = function()\n  i = i % #paths + 1\n  return wrk.format('GET', paths[i])\nend\n";
  }
  const int wrkSeconds = static_cast<int>(bench::envLong("MELVORA_WRK_SECONDS", 4));
  const bool peer = onPath("nginx") && onPath("wrk");
  if (!peer) std::printf("nginx or wrk is not installed (scripts/deps installs them): no peer rows\n");
  std::size_t fileNo = 0;
  for (std::size_t k = 0; k < kinds.size() && peer; ++k) {
    std::ofstream ours(peerDir / ("ours-" + std::to_string(k))),
        theirs(peerDir / ("theirs-" + std::to_string(k)));
    std::size_t bytes = 0;
    for (const auto& t : kinds[k].targets) {
      const std::string b = body(t);
      bytes += b.size();
      const std::string name = "p" + std::to_string(fileNo++) + ".html";
      std::ofstream(peerDir / "www" / name, std::ios::binary) << b;
      ours << t << "\n";
      theirs << "/" << name << "\n";
    }
    std::printf("%-32s %zu distinct, %zu bytes each on average\n", kinds[k].name,
                kinds[k].targets.size(), bytes / kinds[k].targets.size());
  }
  if (peer) {
    const int workers = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    Nginx nginx(peerDir, workers);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    std::printf("\nwrk, %d s a run; the web view and nginx (%d workers) alike; requests a second "
                "and p99\n",
                wrkSeconds, workers);
    std::printf("%-32s %4s %12s %9s %12s %9s %7s\n", "page", "conn", "ours req/s", "p99 ms",
                "nginx req/s", "p99 ms", "ratio");
    bool failed = false;
    for (std::size_t k = 0; k < kinds.size(); ++k)
      for (int conns : {1, 8, 32}) {
        const Load a = wrk(port, conns, peerDir / ("ours-" + std::to_string(k)),
                           peerDir / "rotate.lua", wrkSeconds);
        const Load b = wrk(nginx.port, conns, peerDir / ("theirs-" + std::to_string(k)),
                           peerDir / "rotate.lua", wrkSeconds);
        std::printf("%-32s %4d %12.0f %9.2f %12.0f %9.2f %7.2f%s\n", kinds[k].name, conns, a.rps,
                    a.p99 * 1e3, b.rps, b.p99 * 1e3, b.rps > 0 ? a.rps / b.rps : 0.0,
                    a.bad || b.bad ? "  (failed answers!)" : "");
        failed = failed || a.bad || b.bad;
      }
    std::printf("targets: list and item pages >= 0.50 of nginx's requests a second; p99 < 10 ms "
                "at 32 connections\n\n");
    if (failed) std::printf("some answers failed: see above\n");
  }
  peerTmp.reset();

  // the same pages made without the server around them: what of the time is the page's
  const int n = static_cast<int>(bench::envLong("MELVORA_BENCH_REQUESTS", 2000));
  auto made = [&](auto next) {
    const auto a = Clock::now();
    for (int i = 0; i < n; ++i)
      if (site.answer("GET", next()).status != 200) std::abort();
    return seconds(a, Clock::now()) / n;
  };
  std::printf("made without the server: library page by code %.3f ms (deep, made each time), "
              "item page %.3f ms (kept after the first time)\n",
              made([&] {
                return "/audio/code?after=" + web::positionToken({{code(randomItem())}, 0});
              }) * 1e3,
              made([&] { return kinds[2].targets[rng() % kinds[2].targets.size()]; }) * 1e3);

  const std::string search = "OF ALBUM 77777";
  const std::string searchTarget = "/search?q=" + web::urlEncode(search) + "&in=audio";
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
    const double find = seconds(a, Clock::now()) / runs;
    std::printf("%-30s %9.3f ms   %-22s %9.3f ms   ratio %5.2f  (target 3x)\n", "search page",
                searchPage * 1e3, "melvora find (command)", find * 1e3, searchPage / find);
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
