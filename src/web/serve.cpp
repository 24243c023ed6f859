// melvora serve [--listen ADDR:PORT] [--key KEY] [--host NAME]...
#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>

#include <cstdio>
#include <iostream>
#include <thread>
#include <vector>

#include "companions/subcommand.h"
#include "data/text.h"
#include "web/read.h"
#include "web/web.h"

namespace melvora::web {

namespace {

const char* const SERVE_HELP =
    "Usage: melvora serve [--listen ADDR:PORT] [--key KEY] [--host NAME]...\n"
    "Shows the catalogue of the current directory to a web browser, read only, as a station\n"
    "reads it: every page shows the updates finished before it was asked for. It listens on\n"
    "127.0.0.1:8080 unless told otherwise (port 0: any free port). On any address other than\n"
    "the loopback it needs an access key: one is made at start, or given with --key (16 to 128\n"
    "letters, digits, - _ . ~), and printed with the address to open. Each request is logged\n"
    "on standard error. It answers only requests for its own address, localhost, 127.0.0.1\n"
    "or [::1], or for a name given with --host (as often as needed), so that no other web\n"
    "site can reach it through a name of its own. Ctrl-C (or SIGTERM) ends it.\n";

// "127.0.0.1:8080", "[::1]:8080", "0.0.0.0:80"; false when it is not one.
bool splitListen(const std::string& s, std::string* host, int* port) {
  const std::size_t colon = s.rfind(':');
  if (colon == std::string::npos || colon == 0) return false;
  std::string h = s.substr(0, colon), p = s.substr(colon + 1);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  if (h.empty() || p.empty() || p.size() > 5 || p.find_first_not_of("0123456789") != std::string::npos)
    return false;
  const int n = std::stoi(p);
  if (n > 65535) return false;
  *host = h;
  *port = n;
  return true;
}

// --host NAME, each one given: a name the browsers use for this machine (no port).
bool hostNames(const companions::Args& a, std::vector<std::string>* names, std::string* bad) {
  const auto given = a.lists.find("--host");
  if (given == a.lists.end()) return true;
  for (const std::string& v : given->second) {
    const bool v6 = v.size() > 2 && v.front() == '[' && v.back() == ']';
    const std::string inner = v6 ? v.substr(1, v.size() - 2) : v;
    if (inner.empty() || inner.size() > 253 ||
        inner.find_first_not_of(v6 ? "0123456789abcdefABCDEF:." : "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ.-_") !=
            std::string::npos) {
      *bad = v;
      return false;
    }
    names->push_back(v);
  }
  return true;
}

// What the line asks of the server.
struct Setup {
  std::string host = "127.0.0.1";
  int port = 8080;
  std::vector<std::string> hosts;  // --host
  std::string key;                 // "" for none
};

// The options checked, and a key made when one is needed. 0, or the status of a failure told.
int setUp(const companions::Args& a, Setup* s) {
  if (auto l = a.value("--listen"); l && !splitListen(*l, &s->host, &s->port)) {
    companions::fail("serve", "--listen takes ADDR:PORT (127.0.0.1:8080, [::1]:8080), not \"" +
                                  data::shown(*l) + "\"");
    return 2;
  }
  if (std::string bad; !hostNames(a, &s->hosts, &bad)) {
    companions::fail("serve", "--host takes a name or address without a port (catalogue.lan, "
                              "192.168.1.5, [fd00::5]), not \"" + data::shown(bad) + "\"");
    return 2;
  }
  if (auto k = a.value("--key")) {
    if (auto why = checkKey(*k); !why.empty()) {
      companions::fail("serve", "--key: " + why);
      return 2;
    }
    s->key = *k;
  } else if (!isLoopback(s->host)) {
    s->key = makeKey();
    if (s->key.empty()) {
      companions::fail("serve", "no access key could be made (the system's random source failed)");
      return 2;
    }
  }
  return 0;
}

// Serves until a signal stops it.
int serve(const Setup& setup) {
  const std::string& host = setup.host;
  int port = setup.port;
  const std::string& key = setup.key;
  // SIGINT and SIGTERM are taken by one thread of ours, which stops the server: no handler
  // runs inside the library's threads.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  // Each connection takes a file descriptor: as many as the system lets this process have.
  if (rlimit rl{}; getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
  // A search's buffers are large: with the allocator's mmap threshold rising to the largest
  // block freed, they stayed in the arena of whichever thread ran the search, and a server
  // that ran for days grew by most of a search's memory for each such thread. A fixed
  // threshold gives every large block back when it is freed.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  Site site(".", key);
  Server server(site, stderr);
  for (auto& h : setup.hosts) server.allowHost(h);
  if (!key.empty()) server.hideInLog(key);
  const int asked = port;
  port = server.bind(host, port);
  if (port <= 0) {
    companions::fail("serve", "cannot listen on " + data::shown(host) + ":" +
                                  std::to_string(asked) +
                                  " (in use, or not an address of this machine)");
    return 1;
  }
  const bool v6 = host.find(':') != std::string::npos;
  std::cout << "Serving the catalogue of this directory at http://" << (v6 ? "[" : "") << host
            << (v6 ? "]" : "") << ":" << port << "/" << (key.empty() ? "" : "?key=" + key)
            << "\n";
  std::cout.flush();

  std::thread stopper([&] {
    int sig = 0;
    sigwait(&stopSignals, &sig);
    server.stop();
  });
  const bool ok = server.run();
  // Ended by something other than a signal: wake the stopper so it can be joined.
  pthread_kill(stopper.native_handle(), SIGTERM);
  stopper.join();
  std::cerr << "melvora serve: stopped\n";
  return ok ? 0 : 1;
}

int runServe(const companions::Args& a) {
  Setup setup;
  if (const int status = setUp(a, &setup)) return status;
  return serve(setup);
}

const companions::Subcommand SERVE{
    .name = "serve",
    .help = SERVE_HELP,
    .usage = "usage: melvora serve [--listen ADDR:PORT] [--key KEY] [--host NAME]...",
    .operands = 0,
    .valued = {"--listen", "--key", "--host"},
    .run = runServe,
};

}  // namespace

int serveCommand(int argc, char** argv) { return companions::runSubcommand(SERVE, argc, argv); }

}  // namespace melvora::web
