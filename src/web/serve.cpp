// melvora serve [--listen ADDR:PORT] [--key KEY]
#include <httplib.h>
// The resolver's header, which the HTTP library includes, names two DNS update operations
// ADD and DELETE as macros: the store's operations have those names.
#undef ADD
#undef DELETE
#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>

#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <map>
#include <mutex>
#include <thread>

#include "companions/common.h"
#include "web/read.h"
#include "web/web.h"

namespace melvora::web {

namespace {

const char* const SERVE_HELP =
    "Usage: melvora serve [--listen ADDR:PORT] [--key KEY]\n"
    "Shows the catalogue of the current directory to a web browser, read only, as a station\n"
    "reads it: every page shows the updates finished before it was asked for. It listens on\n"
    "127.0.0.1:8080 unless told otherwise (port 0: any free port). On any address other than\n"
    "the loopback it needs an access key: one is made at start, or given with --key (16 to 128\n"
    "letters, digits, - _ . ~), and printed with the address to open. Each request is logged\n"
    "on standard error. Ctrl-C (or SIGTERM) ends it.\n";

// Threads that answer connections: enough for a houseful of browsers, each keeping a
// connection open, without one slow client holding up the rest.
constexpr int THREADS = 48;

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

// The target as logged: without the access key, control bytes shown as \xNN.
std::string logged(const std::string& target) {
  std::string t = target;
  for (std::size_t at = t.find("key="); at != std::string::npos; at = t.find("key=", at + 1)) {
    if (at > 0 && t[at - 1] != '?' && t[at - 1] != '&') continue;
    const std::size_t end = t.find('&', at);
    t.replace(at + 4, end == std::string::npos ? std::string::npos : end - at - 4, "...");
  }
  return companions::shown(t, 300);
}

}  // namespace

struct Server::Impl {
  Impl(Site& s) : site(s) {}
  Site& site;
  int listenFd = -1;
  httplib::Server http;
  std::map<std::string, std::pair<std::string, std::string>> statics;  // path: body, type
  std::mutex logMutex;
};

Server::Server(Site& site, bool log) : impl_(std::make_unique<Impl>(site)) {
  // Each request runs on one of many threads, each with an arena of its own, and the
  // allocator's mmap threshold rises to the largest block a search has freed: a search's
  // buffers are then kept in the arena of the thread that ran it, and a server that runs for
  // days grew by most of a search's memory with each new thread a search landed on (to some
  // 40 MB each). A fixed threshold gives every large block back when it is freed.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  auto& server = impl_->http;
  Impl& m = *impl_;
  server.new_task_queue = [] { return new httplib::ThreadPool(THREADS); };
  server.set_payload_max_length(64 * 1024);
  // The library's own options (an address used again at once), and the listening socket kept
  // so that its queue can be lengthened after the bind.
  server.set_socket_options([&m](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    m.listenFd = sock;
  });
  // a page is one write: sent at once rather than held for the client's acknowledgement
  server.set_tcp_nodelay(true);
  server.set_keep_alive_timeout(2);
  server.set_keep_alive_max_count(1000);
  server.set_read_timeout(10);
  server.set_write_timeout(10);
  auto handler = [&m](const httplib::Request& req, httplib::Response& res) {
    Reply r;
    if (auto st = m.statics.find(req.target); st != m.statics.end()) {
      r.body = st->second.first;
      r.type = st->second.second;
    } else {
      try {
        r = m.site.answer(req.method, req.target, req.get_header_value("Cookie"));
      } catch (const std::exception& e) {
        r = Reply{500, "text/plain; charset=utf-8", "The page could not be made.\n", {}};
        std::lock_guard<std::mutex> g(m.logMutex);
        std::fprintf(stderr, "melvora serve: %s\n", e.what());
      }
    }
    res.status = r.status;
    for (const auto& [n, v] : commonHeaders()) res.set_header(n, v);
    for (const auto& [n, v] : r.headers) res.set_header(n, v);
    res.set_content(std::move(r.body), r.type);
  };
  // Every method reaches the site, which answers the ones it does not take with 405.
  server.Get(".*", handler);
  server.Post(".*", handler);
  server.Put(".*", handler);
  server.Patch(".*", handler);
  server.Delete(".*", handler);
  server.Options(".*", handler);
  // What the library refuses itself (a request line too long or broken) still gets a page
  // with our headers.
  server.set_error_handler(httplib::Server::HandlerWithResponse([](const httplib::Request&,
                                                                  httplib::Response& res) {
    if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
    for (const auto& [n, v] : commonHeaders()) res.set_header(n, v);
    res.set_content("Bad request (" + std::to_string(res.status) + ").\n",
                    "text/plain; charset=utf-8");
    return httplib::Server::HandlerResponse::Handled;
  }));
  if (log)
    server.set_logger([&m](const httplib::Request& req, const httplib::Response& res) {
      std::lock_guard<std::mutex> g(m.logMutex);
      // a request the library refused before reading it whole has no address or method
      auto field = [](const std::string& v, std::size_t max) {
        return v.empty() ? std::string("-") : companions::shown(v, max);
      };
      std::fprintf(stderr, "%s %s %s %d %zu\n", field(req.remote_addr, 60).c_str(),
                   field(req.method, 20).c_str(),
                   req.target.empty() ? "-" : logged(req.target).c_str(), res.status,
                   res.body.size());
    });
}

Server::~Server() = default;

void Server::addStatic(const std::string& path, std::string body, std::string type) {
  impl_->statics[path] = {std::move(body), std::move(type)};
}

int Server::bind(const std::string& host, int port) {
  const int bound = port == 0                               ? impl_->http.bind_to_any_port(host)
                    : impl_->http.bind_to_port(host, port) ? port
                                                            : -1;
  // The library listens with a queue of 5 connections: a houseful of browsers opening pages
  // at once would see connections refused and tried again a second later.
  if (bound > 0 && impl_->listenFd >= 0) ::listen(impl_->listenFd, SOMAXCONN);
  return bound;
}

bool Server::run() { return impl_->http.listen_after_bind(); }
void Server::stop() { impl_->http.stop(); }

namespace {
int serveCommandUnguarded(int argc, char** argv) {
  companions::Args a = companions::parseArgs(argc, argv, 2, {"--listen", "--key"}, {"--help"});
  if (a.has("--help")) {
    std::cout << SERVE_HELP;
    return 0;
  }
  if (!a.error.empty() || !a.positional.empty()) {
    companions::fail("serve", a.error.empty() ? "usage: melvora serve [--listen ADDR:PORT] [--key KEY]"
                                              : a.error);
    return 2;
  }
  std::string host = "127.0.0.1";
  int port = 8080;
  if (auto l = a.value("--listen"); l && !splitListen(*l, &host, &port)) {
    companions::fail("serve", "--listen takes ADDR:PORT (127.0.0.1:8080, [::1]:8080), not \"" +
                                  companions::shown(*l) + "\"");
    return 2;
  }
  std::string key;
  if (auto k = a.value("--key")) {
    if (auto why = checkKey(*k); !why.empty()) {
      companions::fail("serve", "--key: " + why);
      return 2;
    }
    key = *k;
  } else if (!isLoopback(host)) {
    key = makeKey();
    if (key.empty()) {
      companions::fail("serve", "no access key could be made (the system's random source failed)");
      return 2;
    }
  }

  // SIGINT and SIGTERM are taken by one thread of ours, which stops the server: no handler
  // runs inside the library's threads.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  Site site(".", key);
  Server server(site, true);
  const int asked = port;
  port = server.bind(host, port);
  if (port <= 0) {
    companions::fail("serve", "cannot listen on " + companions::shown(host) + ":" +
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

}  // namespace

int serveCommand(int argc, char** argv) { return guarded("serve", serveCommandUnguarded, argc, argv); }

}  // namespace melvora::web
