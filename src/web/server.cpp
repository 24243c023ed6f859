// The HTTP server of serve: one thread accepts and decides who gets in, a loop per processor
// reads, parses and answers its share of the connections without ever waiting on a client,
// and searches, which take long, run on a thread of their own.
#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "data/text.h"
#include "web/pages.h"
#include "web/web.h"

namespace melvora::web {

namespace {

// serve() refuses a longer head: with 414 when not even the first line ended within this size,
// with 431 when it did. Together with MAX_BODY it is also the point at which readable() stops
// reading for the moment.
constexpr std::size_t MAX_HEAD = 16 * 1024;    // request line and headers
// Past this, serve() starts no further request and watch() stops asking for input, so a client
// that sends many requests and takes no answers holds up itself instead of growing the buffer. A
// single answer may still be larger; it is queued whole.
constexpr std::size_t MAX_PENDING = 256 * 1024;  // answers not yet taken before reading more

// Steady time, so setting the system clock neither cuts connections off nor keeps them. Only
// differences between two values mean anything; the Date header uses the wall clock in dateNow().
std::int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// ASCII only and independent of the locale, which is what header names and host names need; other
// bytes pass unchanged.
char lower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

bool sameText(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

std::string lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower(c);
  return out;
}

// Percent-decodes what it can and keeps the rest as it is: the log masks by what a name
// means, however broken its spelling.
std::string looseDecode(std::string_view s) {
  auto hex = [](char c) {
    return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                          : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
  };
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Both digits must be there, so "%4" at the end or "%zz" stays as written. "%4Bey" gives 4 *
    // 16 + 11 = 75, a K, and so "Key", which loggedTarget() recognises once it is in small
    // letters.
    if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out += char(hex(s[i + 1]) * 16 + hex(s[i + 2]));
      i += 2;
    } else {
      out += s[i] == '+' ? ' ' : s[i];
    }
  }
  return out;
}

// The target as logged: the value of every parameter whose name, decoded and in any capitals,
// holds "key" shown as "...", and the whole query left out if the secret is in it anyhow;
// control bytes as \xNN.
std::string loggedTarget(std::string_view target, const std::string& secret) {
  const std::size_t q = target.find('?');
  std::string out(target.substr(0, q));
  if (q != std::string_view::npos) {
    std::string_view rest = target.substr(q + 1);
    out += '?';
    bool first = true;
    // Goes through the query pair by pair and keeps order, empty pairs and the spelling of names,
    // so the log still shows what was sent: "a=1&Key=xyz&b" becomes "a=1&Key=...&b".
    while (true) {
      const std::size_t amp = rest.find('&');
      std::string_view pair = rest.substr(0, amp);
      const std::size_t eq = pair.find('=');
      if (!first) out += '&';
      first = false;
      if (eq != std::string_view::npos &&
          lowered(looseDecode(pair.substr(0, eq))).find("key") != std::string::npos)
        out += std::string(pair.substr(0, eq + 1)) + "...";
      else
        out += pair;
      if (amp == std::string_view::npos) break;
      rest.remove_prefix(amp + 1);
    }
  }
  // spelt some other way still (encoded twice, in another parameter, in the path): that part
  // of the address is left out
  if (!secret.empty()) {
    // Looks at the text masked so far, so a value already replaced by "..." does not count. Two
    // rounds of decoding find a doubly encoded letter: "%254B" becomes "%4B", then "K". Both sides
    // are in small letters, so changed capitals do not hide the secret either.
    const std::string s = lowered(secret);
    auto holds = [&](std::string_view t) {
      return lowered(looseDecode(looseDecode(t))).find(s) != std::string::npos;
    };
    if (holds(out)) {
      const std::size_t mark = out.find('?');
      const std::string path = out.substr(0, mark);
      // Only the part that needs it goes: if the path does not hold the secret, "/media?x=..." is
      // logged as "/media?..."; if it does, the path becomes "/..." as well.
      out = (holds(path) ? "/..." : path) + (mark == std::string::npos ? "" : "?...");
    }
  }
  return data::shown(out, 300);
}

std::string addressText(const sockaddr_storage& a) {
  char b[INET6_ADDRSTRLEN] = "?";
  if (a.ss_family == AF_INET)
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(a).sin_addr, b, sizeof b);
  else if (a.ss_family == AF_INET6) {
    const auto& a6 = reinterpret_cast<const sockaddr_in6&>(a).sin6_addr;
    if (IN6_IS_ADDR_V4MAPPED(&a6))
      inet_ntop(AF_INET, &a6.s6_addr[12], b, sizeof b);
    else
      inet_ntop(AF_INET6, &a6, b, sizeof b);
  }
  return b;
}

const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 413: return "Content Too Large";
    case 414: return "URI Too Long";
    case 421: return "Misdirected Request";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    default: return "Unknown";
  }
}

// The Date header's value, made once a second per thread.
const std::string& dateNow() {
  // Each thread has its own copy, so no lock is needed. The returned reference is good until the
  // same thread calls again, which may rewrite the text.
  thread_local std::time_t at = 0;
  thread_local std::string text;
  const std::time_t t = std::time(nullptr);
  if (t != at) {
    std::tm tm{};
    gmtime_r(&t, &tm);
    char b[40];
    std::strftime(b, sizeof b, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    at = t;
    text = b;
  }
  return text;
}

// A reply as bytes on the wire; HEAD and the statuses without a body send none.
// An HTTP/1.0 client keeps the connection only when told so.
void serialise(std::string& out, const Reply& r, bool head, bool close, bool http10 = false) {
  // Appends to out and does not clear it, so answers to several requests can queue up in one
  // buffer in their order.
  out += "HTTP/1.1 " + std::to_string(r.status) + " " + reason(r.status) + "\r\nDate: " +
         dateNow() + "\r\n";
  // A header the reply brings itself, in whatever capitals, takes the place of the common one, so
  // the client never gets two Cache-Control lines that disagree because of this list.
  for (const auto& [n, v] : commonHeaders()) {
    bool replaced = false;
    for (const auto& h : r.headers) replaced = replaced || sameText(h.first, n);
    if (!replaced) out += n + ": " + v + "\r\n";
  }
  for (const auto& [n, v] : r.headers) out += n + ": " + v + "\r\n";
  // A HEAD answer still states the type and the length of the body it leaves out, while 204 and
  // 304 state neither.
  const bool bodiless = r.status == 204 || r.status == 304;
  if (!bodiless) {
    if (!r.type.empty()) out += "Content-Type: " + r.type + "\r\n";
    out += "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
  }
  if (close)
    out += "Connection: close\r\n";
  else if (http10)
    out += "Connection: keep-alive\r\n";
  out += "\r\n";
  if (!head && !bodiless) out += r.body;
}

// Wakes the thread that waits on an eventfd (a counter already full has woken it).
void nudge(int fd) {
  // An eventfd adds up what is written to it and takes only 8-byte values. Several nudges before
  // one read become a single wake-up, so the woken loop has to empty its whole inbox, not take one
  // message.
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(fd, &one, sizeof one);
}

// The answer sent just before a connection is closed: as much as the socket takes at once.
void sendLast(int fd, const std::string& bytes) {
  // The result is ignored because the callers close the connection next in any case. MSG_DONTWAIT
  // keeps a slow client from holding the thread, and MSG_NOSIGNAL turns a broken connection into
  // an error return and not a SIGPIPE.
  [[maybe_unused]] const ssize_t n =
      ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

Reply plain(int status, const std::string& text) {
  return Reply{status, "text/plain; charset=utf-8", text + "\n", {}};
}

}  // namespace

// Takes the head apart line by line and puts any objection in refused, as the status to answer
// with; 0 means accepted. Most checks go on after an objection, so the fields may be partly
// filled: callers look at refused before they use them.
RequestHead parseRequestHead(std::string_view head) {
  RequestHead r;
  std::vector<std::string_view> lines;
  while (!head.empty()) {
    std::size_t nl = head.find('\n');
    std::string_view l = head.substr(0, nl);
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    lines.push_back(l);
    head = nl == std::string_view::npos ? std::string_view() : head.substr(nl + 1);
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  if (lines.empty()) {
    r.refused = 400;
    return r;
  }
  const std::string_view line = lines[0];
  // The target is what lies between the first and the last blank. "GET /a b HTTP/1.1" thus gives
  // "/a b", which the check for blanks below refuses; a line with one blank or with none is
  // refused here.
  const std::size_t a = line.find(' '), b = line.rfind(' ');
  if (a == std::string_view::npos || a == b || a == 0) {
    r.refused = 400;
    return r;
  }
  r.method = line.substr(0, a);
  r.target = line.substr(a + 1, b - a - 1);
  const std::string_view version = line.substr(b + 1);
  for (char c : r.method)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') r.refused = 400;
  // No blank or control byte in the target, and none but a tab in a header: a bare CR that
  // this server took as text another on the way might take as the end of a line.
  auto control = [](unsigned char c) { return c < 0x20 || c == 0x7F; };
  if (r.target.empty()) r.refused = 400;
  for (unsigned char c : r.target)
    if (c == ' ' || control(c)) r.refused = 400;
  if (version == "HTTP/1.0")
    r.keepAlive = false, r.http10 = true;
  else if (version != "HTTP/1.1")
    r.refused = 400;
  bool sawLength = false;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::string_view l = lines[i];
    const std::size_t colon = l.find(':');
    // no name, a blank before the colon, or a line folded onto the last: ambiguous, refused
    if (colon == std::string_view::npos || colon == 0 || l[0] == ' ' || l[0] == '\t' ||
        l[colon - 1] == ' ' || l[colon - 1] == '\t') {
      r.refused = 400;
      continue;
    }
    for (unsigned char c : l)
      if (control(c) && c != '\t') r.refused = 400;
    const std::string_view name = l.substr(0, colon);
    std::string_view value = l.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    // A second Host is refused even if it repeats the first: hostAllowed() must judge the one name
    // the request is for.
    if (sameText(name, "host")) {
      if (r.hasHost) r.refused = 400;
      r.hasHost = true;
      r.host = value;
    } else if (sameText(name, "cookie")) {
      // Repeated Cookie headers are joined as if sent in one: "a=1" and "b=2" give "a=1; b=2".
      // If-None-Match is joined with commas in the same way.
      r.cookie += (r.cookie.empty() ? "" : "; ") + std::string(value);
    } else if (sameText(name, "if-none-match")) {
      r.ifNoneMatch += (r.ifNoneMatch.empty() ? "" : ", ") + std::string(value);
    } else if (sameText(name, "connection")) {
      const std::string v = lowered(value);
      if (v.find("close") != std::string::npos) r.keepAlive = false;
      if (v.find("keep-alive") != std::string::npos && version == "HTTP/1.0") r.keepAlive = true;
    } else if (sameText(name, "transfer-encoding")) {
      r.chunked = true;
    } else if (sameText(name, "content-length")) {
      // Digits only, and at most 12 of them, so std::stoull below can neither throw nor overflow
      // its 64 bits.
      if (value.empty() || value.size() > 12 ||
          value.find_first_not_of("0123456789") != std::string_view::npos) {
        r.refused = 400;
        continue;
      }
      const std::size_t n = std::stoull(std::string(value));
      // The same length twice is accepted, but 5 and then 6 is refused: nobody could say where the
      // body ends and the next request begins.
      if (sawLength && n != r.bodyBytes) r.refused = 400;
      sawLength = true;
      r.bodyBytes = n;
    }
  }
  // The 400 comes before the 413, so a malformed request is called that whatever its length. An
  // HTTP/1.0 request may lack Host here, but its empty name then fails in hostAllowed() and gets a
  // 421.
  if (!r.refused && !r.hasHost && version == "HTTP/1.1") r.refused = 400;
  if (!r.refused && r.bodyBytes > MAX_BODY) r.refused = 413;
  return r;
}

namespace {

using Request = RequestHead;

// How far a connection has got: waiting for a request (new or kept alive), in the middle of
// one's head, or answering (its body, its page, or its answer being sent).
enum State : int { Waiting = 0, InHead = 1, Answering = 2 };

// What the accepting thread knows of each connection, to choose which one gives way.
struct Slot {
  // Shared by the accepting thread and the connection's loop. id, loop and addr are set before the
  // slot is posted to the loop and stay as they are; state and since are written by the loop and
  // read by the accepting thread, hence atomic; evicting is used only under the admit lock.
  std::uint64_t id = 0;
  int loop = 0;
  std::string addr;
  std::atomic<int> state{Waiting};
  std::atomic<std::int64_t> since{0};
  bool evicting = false;  // told to close; not counted against the limits any more
};

}  // namespace

// Each Conn is touched only by the thread of its loop; the accepting thread and the searcher reach
// it through post(). What they do share has its own lock: admit for the counts and slots,
// jobsMutex for the queue of searches, logMutex for the log, and m in each Loop for its inbox.
struct Server::Impl {
  Impl(Site& s, std::FILE* l, ServerLimits lim) : site(s), log(l), limits(lim) {}
  Site& site;
  std::FILE* log;
  ServerLimits limits;
  // IPv6 names are kept in brackets, as a Host header writes them. The loops read this list
  // without a lock, so it has to be complete before run() starts them.
  std::vector<std::string> hosts = {"localhost", "127.0.0.1", "[::1]"};
  std::string listenHost, secret;
  int listenFd = -1, port = -1;
  int wake = -1;  // the accepting thread's eventfd: stop
  std::atomic<bool> stopping{false};
  std::mutex logMutex;

  void logLine(const std::string& addr, const std::string& method, const std::string& target,
               int status, std::size_t bytes, const std::string& extra = "") {
    if (!log) return;
    // The line is put together before the lock is taken, so threads wait for each other only while
    // writing. A request whose head could not be read shows "-" for method and target.
    const std::string line =
        data::shown(addr, 60) + " " + (method.empty() ? "-" : data::shown(method, 20)) +
        " " + (target.empty() ? "-" : loggedTarget(target, secret)) + " " +
        std::to_string(status) + " " + std::to_string(bytes) + extra + "\n";
    std::lock_guard<std::mutex> g(logMutex);
    std::fputs(line.c_str(), log);
    std::fflush(log);
  }

  // Host: the names above, the address the client reached, or the listen address; any port.
  bool hostAllowed(std::string_view host, const std::string& local) const {
    // Cuts the port off after checking that it is made of digits; its number does not matter.
    // "localhost:8080" leaves "localhost", and "[::1]:8080" leaves "[::1]" with its brackets, so
    // the colons inside are not taken for the one before a port.
    std::string_view name = host;
    if (!name.empty() && name.front() == '[') {
      const std::size_t close = name.find(']');
      if (close == std::string_view::npos) return false;
      const std::string_view rest = name.substr(close + 1);
      if (!rest.empty() && (rest[0] != ':' || rest.size() == 1 ||
                            rest.substr(1).find_first_not_of("0123456789") != std::string_view::npos))
        return false;
      name = name.substr(0, close + 1);
    } else if (const std::size_t colon = name.find(':'); colon != std::string_view::npos) {
      const std::string_view p = name.substr(colon + 1);
      if (p.empty() || p.find_first_not_of("0123456789") != std::string_view::npos) return false;
      name = name.substr(0, colon);
    }
    // This also keeps an empty name from matching `local`, which is empty when admitOne() could
    // not find out the address reached.
    if (name.empty()) return false;
    for (const auto& h : hosts)
      if (sameText(name, h)) return true;
    auto bracketed = [](const std::string& a) {
      return a.find(':') != std::string::npos ? "[" + a + "]" : a;
    };
    return sameText(name, bracketed(local)) ||
           (!listenHost.empty() && sameText(name, bracketed(listenHost)));
  }

  // ---- admission (the accepting thread, and each loop when it closes one) ----
  std::mutex admit;
  // perAddr and total count every admitted connection until it is closed; evictingPer and
  // evictingTotal count those among them that were told to close. The limits apply to the
  // difference.
  std::unordered_map<std::string, int> perAddr, evictingPer;
  int total = 0, evictingTotal = 0;
  std::unordered_map<std::uint64_t, std::shared_ptr<Slot>> slots;
  // Ids are not reused, so a late event or message cannot reach a newer connection. 0 stays free:
  // it marks the wake descriptor in epoll and a refused connection in admitOne().
  std::uint64_t nextId = 1;

  // Takes back what admitOne() counted, so it must run exactly once for each admitted connection;
  // closeConn() is its one caller. The slot outlives the erase below because the Conn still holds
  // it.
  void forget(const Slot& s) {
    std::lock_guard<std::mutex> g(admit);
    if (--perAddr[s.addr] == 0) perAddr.erase(s.addr);
    --total;
    if (s.evicting) {
      if (--evictingPer[s.addr] == 0) evictingPer.erase(s.addr);
      --evictingTotal;
    }
    slots.erase(s.id);
  }

  // ---- the loops ----
  struct Conn {
    int fd = -1;
    std::shared_ptr<Slot> slot;
    std::string local;  // the address the client reached
    // `in` holds bytes received and not yet handled, `out` the answers in order, of which the
    // first outAt bytes are sent.
    std::string in, out;
    std::size_t outAt = 0;
    // Bytes of the last request's body still to come; serve() throws them away, since no page
    // reads a body.
    std::size_t bodyLeft = 0;
    bool searching = false;  // a search for it is under way
    bool closing = false;    // close once the answers are sent
    bool peerDone = false;   // the client sent its last byte
    // What epoll is watching for now; 0 means the descriptor is not in the set, and watch() and
    // closeConn() rely on that.
    std::uint32_t events = 0;
    std::int64_t lastSent = 0;
  };
  // The kind decides which fields count: Accepted uses fd, slot and local; Evict only id; Answered
  // id, bytes and close; Stop none.
  struct Message {
    enum Kind { Accepted, Evict, Answered, Stop } kind;
    explicit Message(Kind k, std::uint64_t i = 0) : kind(k), id(i) {}
    std::uint64_t id = 0;
    int fd = -1;
    std::shared_ptr<Slot> slot;
    std::string local;
    std::string bytes;
    bool close = false;
  };
  struct Loop {
    int epoll = -1, wake = -1;
    std::mutex m;
    std::vector<Message> inbox;
    std::thread thread;
    std::unordered_map<std::uint64_t, std::unique_ptr<Conn>> conns;
  };
  // Filled by run() before it starts a thread and emptied after all of them are joined, so the
  // list itself is read without a lock.
  std::vector<std::unique_ptr<Loop>> loops;

  void post(Loop& l, Message msg) {
    {
      // The message is in the inbox before the nudge. If the loop empties the inbox in between,
      // the nudge only wakes it once for nothing; the other way round a message could lie there
      // unnoticed.
      std::lock_guard<std::mutex> g(l.m);
      l.inbox.push_back(std::move(msg));
    }
    nudge(l.wake);
  }

  // ---- searches, one thread ----
  struct Job {
    // Names the connection by loop and id, not by pointer: it may close while the search runs, and
    // the loop then finds no such id and drops the answer.
    int loop;
    std::uint64_t id;
    Request req;
    std::string addr;
  };
  std::mutex jobsMutex;
  std::condition_variable jobsReady;
  std::deque<Job> jobs;
  std::thread searcher;

  // Called by the loops and the searcher, so the site must cope with several calls at once. An
  // exception that left a thread would end the whole process; here it becomes a 500 whose cause
  // goes to the log and not to the client.
  Reply answer(const Request& r) {
    try {
      return site.answer(r.method, r.target, r.cookie, r.ifNoneMatch);
    } catch (const std::exception& e) {
      if (log) {
        std::lock_guard<std::mutex> g(logMutex);
        std::fprintf(log, "melvora serve: %s\n", data::shown(e.what(), 300).c_str());
      }
      return plain(500, "The page could not be made.");
    }
  }

  void searchLoop() {
    for (;;) {
      Job j;
      {
        std::unique_lock<std::mutex> g(jobsMutex);
        jobsReady.wait(g, [&] { return stopping || !jobs.empty(); });
        if (stopping) return;
        j = std::move(jobs.front());
        jobs.pop_front();
      }
      const Reply r = answer(j.req);
      Message m(Message::Answered, j.id);
      // keepAlive was overwritten by serve() with its own decision, so it also covers a chunked
      // body or a client that has finished sending.
      m.close = !j.req.keepAlive;
      serialise(m.bytes, r, j.req.method == "HEAD", m.close, j.req.http10);
      logLine(j.addr, j.req.method, j.req.target, r.status, r.body.size());
      post(*loops[static_cast<std::size_t>(j.loop)], std::move(m));
    }
  }

  void setState(Conn& c, State s) {
    // `since` moves only when the state changes. More bytes of the same unfinished head do not
    // restart its deadline, so a client cannot hold a connection by sending a byte now and then.
    if (c.slot->state.load(std::memory_order_relaxed) != s) {
      c.slot->state.store(s, std::memory_order_relaxed);
      c.slot->since.store(nowMs(), std::memory_order_relaxed);
    }
  }

  // Out of the set while there is nothing to wait for (a search under way for a client that
  // has hung up would report its hang-up without end).
  void watch(Loop& l, Conn& c) {
    // Brings epoll in line with what the connection needs now: room to send while an answer is
    // pending, input only while another request could be taken. It has to run after each change to
    // those conditions, or the connection may sleep through its next step.
    std::uint32_t want = 0;
    const std::size_t pending = c.out.size() - c.outAt;
    if (pending) want |= EPOLLOUT;
    if (!c.searching && !c.closing && !c.peerDone && pending < MAX_PENDING) want |= EPOLLIN;
    if (want == c.events) return;
    epoll_event ev{};
    ev.events = want;
    ev.data.u64 = c.slot->id;
    if (want == 0)
      epoll_ctl(l.epoll, EPOLL_CTL_DEL, c.fd, nullptr);
    else
      epoll_ctl(l.epoll, c.events == 0 ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, c.fd, &ev);
    c.events = want;
  }

  // Every admitted connection ends here. The last line destroys c, so a caller must not touch it
  // afterwards; flush() returns false to pass that on.
  void closeConn(Loop& l, Conn& c) {
    if (c.events) epoll_ctl(l.epoll, EPOLL_CTL_DEL, c.fd, nullptr);
    // what the client sent and nobody read would turn the close into a reset, which can
    // throw away the last answer before the client has read it
    char sink[4096];
    // Reads at most 16 * 4096 = 65536 bytes, so a client that keeps sending cannot keep the loop
    // here.
    for (int i = 0; i < 16 && ::recv(c.fd, sink, sizeof sink, MSG_DONTWAIT) > 0; ++i) {
    }
    ::shutdown(c.fd, SHUT_WR);
    ::close(c.fd);
    forget(*c.slot);
    l.conns.erase(c.slot->id);
  }

  // Sends what it can; false when the connection is gone (closed here).
  bool flush(Loop& l, Conn& c) {
    while (c.outAt < c.out.size()) {
      const ssize_t n = ::send(c.fd, c.out.data() + c.outAt, c.out.size() - c.outAt,
                               MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        c.outAt += static_cast<std::size_t>(n);
        // The write deadline in sweep() counts from the last progress, not from the start of the
        // answer: a large page over a slow line is fine as long as some of it keeps moving.
        c.lastSent = nowMs();
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      if (n < 0 && errno == EINTR) continue;
      closeConn(l, c);
      return false;
    }
    if (c.outAt == c.out.size()) {
      c.out.clear();
      c.outAt = 0;
      // A client that has sent its last byte may still be reading, so the connection ends only
      // when no search is running for it and no input is left to handle.
      if (c.closing || (c.peerDone && !c.searching && c.in.empty())) {
        closeConn(l, c);
        return false;
      }
      // a body still coming is under the head's deadline
      if (!c.searching) setState(c, c.in.empty() && c.bodyLeft == 0 ? Waiting : InHead);
    }
    return true;
  }

  // Answers every whole request the connection has sent, in order, as far as it may.
  void serve(int loopIndex, Conn& c) {
    // Stops at a search and leaves later requests in `in`, so answers go out in the order of the
    // requests. The loop calls serve() again when the search's answer arrives.
    while (!c.searching && !c.closing && c.out.size() - c.outAt < MAX_PENDING) {
      // With 100 bytes of body due and 30 received, 30 are dropped, 70 stay due and the loop waits
      // for more. Without this step the body would be read as the next request.
      if (c.bodyLeft) {
        const std::size_t n = std::min(c.bodyLeft, c.in.size());
        c.in.erase(0, n);
        c.bodyLeft -= n;
        if (c.bodyLeft) break;
      }
      // blank lines before a request are tolerated
      std::size_t skip = 0;
      while (skip < c.in.size() && (c.in[skip] == '\r' || c.in[skip] == '\n')) ++skip;
      c.in.erase(0, skip);
      if (c.in.empty()) break;
      if (c.slot->state.load(std::memory_order_relaxed) == Waiting) setState(c, InHead);
      // The head ends at its first empty line, with or without carriage returns. "GET /
      // HTTP/1.0\r\n\r\n" has its first \n at 15, and 15 + 3 = 18 is the whole head. npos is the
      // largest value there is, so std::min picks the end that was found, or the nearer of two.
      const std::size_t crlf = c.in.find("\n\r\n"), lf = c.in.find("\n\n");
      const std::size_t headLen = std::min(crlf == std::string::npos ? crlf : crlf + 3,
                                           lf == std::string::npos ? lf : lf + 2);
      if (headLen == std::string::npos && c.in.size() <= MAX_HEAD) break;
      if (headLen == std::string::npos || headLen > MAX_HEAD) {
        // Without a line end find() gives npos, which is not below MAX_HEAD, and the answer is the
        // 414.
        const bool lineDone = c.in.find('\n') < MAX_HEAD;
        respond(c, nullptr,
                lineDone ? plain(431, "The request's headers are too long.")
                         : plain(414, "The address is too long."),
                true);
        break;
      }
      Request r = parseRequestHead(std::string_view(c.in).substr(0, headLen));
      c.in.erase(0, headLen);
      setState(c, Answering);
      // After a refusal it is not certain where the next request would begin, so the connection
      // closes.
      if (r.refused) {
        respond(c, &r, plain(r.refused, r.refused == 413 ? "No page takes a body this large."
                                                         : "That is not a request this server reads."),
                true);
        break;
      }
      c.bodyLeft = r.bodyBytes;
      // a body whose end only its chunks tell: answered, then the connection ends
      const bool close = !r.keepAlive || r.chunked || c.peerDone;
      // Checked before the site sees the request. The name asked for goes into the log, where it
      // helps to find a missing --host.
      if (!hostAllowed(r.host, c.local)) {
        respond(c, &r,
                errorPage(421, "Not this server",
                          "This catalogue answers only for its own address."),
                close, " host=" + data::shown(r.host, 100));
        continue;
      }
      // Matches on the beginning, so the query after "/search" makes no difference. These requests
      // go to the searcher, because a long search on this thread would hold up every other
      // connection of the loop.
      if (r.target.rfind("/search", 0) == 0 && (r.method == "GET" || r.method == "HEAD")) {
        c.searching = true;
        r.keepAlive = !close;
        {
          std::lock_guard<std::mutex> g(jobsMutex);
          jobs.push_back({loopIndex, c.slot->id, std::move(r), c.slot->addr});
        }
        jobsReady.notify_one();
        break;
      }
      respond(c, &r, answer(r), close);
    }
  }

  // Only queues the answer and logs it; the caller has to flush() afterwards. r is null when no
  // head could be read, and the answer is then written as for an HTTP/1.1 request that is not
  // HEAD.
  void respond(Conn& c, const Request* r, const Reply& reply, bool close,
               const std::string& extra = "") {
    setState(c, Answering);
    if (c.out.size() == c.outAt) c.lastSent = nowMs();  // the write deadline starts now
    serialise(c.out, reply, r && r->method == "HEAD", close, r && r->http10);
    if (close) c.closing = true;
    logLine(c.slot->addr, r ? r->method : "", r ? r->target : "", reply.status, reply.body.size(),
            extra);
  }

  void readable(Loop& l, int index, Conn& c) {
    char buf[16384];
    // At most 4 * 16384 = 65536 bytes a turn, so one busy client does not starve the others. epoll
    // reports what is left again at the next wait.
    for (int i = 0; i < 4; ++i) {
      const ssize_t n = ::recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) {
        c.in.append(buf, static_cast<std::size_t>(n));
        if (c.in.size() > MAX_HEAD + MAX_BODY) break;
        if (static_cast<std::size_t>(n) < sizeof buf) break;
        continue;
      }
      if (n == 0) {
        c.peerDone = true;
        break;
      }
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      if (errno == EINTR) continue;
      closeConn(l, c);
      return;
    }
    serve(index, c);
    if (!flush(l, c)) return;
    // The client is done and nothing is left to send: an unfinished request can no longer be
    // completed, so it is dropped.
    if (c.peerDone && !c.searching && c.out.empty()) {
      closeConn(l, c);
      return;
    }
    watch(l, c);
  }

  // Deadlines: a head too slow, a kept-alive connection idle too long, an answer not taken.
  void sweep(Loop& l) {
    const std::int64_t now = nowMs();
    // Gathered first and closed afterwards, because closeConn() erases from the map being walked.
    std::vector<Conn*> late, idle;
    for (auto& [id, c] : l.conns) {
      const int state = c->slot->state.load(std::memory_order_relaxed);
      const double waited = double(now - c->slot->since.load(std::memory_order_relaxed)) / 1000;
      // An unsent answer is judged by its progress alone, whatever the state. A connection waiting
      // for its search has nothing to send and is Answering, so none of the cases applies and a
      // long search is not cut off.
      if (c->out.size() > c->outAt) {
        if (double(now - c->lastSent) / 1000 > limits.writeSeconds) idle.push_back(c.get());
      } else if (state == InHead && waited > limits.headSeconds) {
        late.push_back(c.get());
      } else if (state == Waiting && waited > limits.idleSeconds) {
        idle.push_back(c.get());
      }
    }
    for (Conn* c : late) {
      std::string bytes;
      serialise(bytes, plain(408, "The request took too long to arrive."), false, true);
      sendLast(c->fd, bytes);
      logLine(c->slot->addr, "", "", 408, 0);
      closeConn(l, *c);
    }
    for (Conn* c : idle) closeConn(l, *c);
  }

  void runLoop(int index) {
    Loop& l = *loops[static_cast<std::size_t>(index)];
    std::vector<epoll_event> events(256);
    std::int64_t lastSweep = nowMs();
    for (;;) {
      // The wait ends after 200 ms even when nothing happens, so that sweep() gets its turn on a
      // quiet server.
      const int n = epoll_wait(l.epoll, events.data(), static_cast<int>(events.size()), 200);
      for (int i = 0; i < n; ++i) {
        const std::uint64_t id = events[static_cast<std::size_t>(i)].data.u64;
        if (id == 0) {
          std::uint64_t v;
          [[maybe_unused]] const ssize_t got = ::read(l.wake, &v, sizeof v);
          std::vector<Message> inbox;
          {
            // Swapping takes the whole inbox in one short hold of the lock; the messages are then
            // handled without it, and other threads can post meanwhile.
            std::lock_guard<std::mutex> g(l.m);
            inbox.swap(l.inbox);
          }
          for (auto& m : inbox) {
            if (m.kind == Message::Stop) {
              while (!l.conns.empty()) closeConn(l, *l.conns.begin()->second);
              return;
            }
            if (m.kind == Message::Accepted) {
              auto c = std::make_unique<Conn>();
              c->fd = m.fd;
              c->slot = m.slot;
              c->local = std::move(m.local);
              c->lastSent = nowMs();
              c->events = EPOLLIN;
              epoll_event ev{};
              ev.events = EPOLLIN;
              ev.data.u64 = m.slot->id;
              Conn& ref = *c;
              l.conns.emplace(m.slot->id, std::move(c));
              if (epoll_ctl(l.epoll, EPOLL_CTL_ADD, m.fd, &ev) != 0) {
                // The descriptor never got into the set, so events goes back to 0 and closeConn()
                // does not try to take it out.
                ref.events = 0;
                closeConn(l, ref);
              }
              continue;
            }
            auto it = l.conns.find(m.id);
            if (it == l.conns.end()) continue;
            Conn& c = *it->second;
            if (m.kind == Message::Evict) {
              // one that is being answered finishes that answer first
              if (c.slot->state.load() == Answering) {
                c.closing = true;
                c.in.clear();
                watch(l, c);
              } else {
                closeConn(l, c);
              }
              continue;
            }
            // a search answered
            c.searching = false;
            if (c.out.size() == c.outAt) c.lastSent = nowMs();
            c.out += m.bytes;
            if (m.close) c.closing = true;
            // Requests received behind the search already lie in `in` and cause no new event, so
            // they are taken up here.
            serve(index, c);
            if (flush(l, c)) watch(l, c);
          }
          continue;
        }
        // An earlier event or message of the same round may have closed this connection; the
        // lookup by id notices, where a pointer kept in the event would be dangling.
        auto it = l.conns.find(id);
        if (it == l.conns.end()) continue;
        Conn& c = *it->second;
        const std::uint32_t e = events[static_cast<std::size_t>(i)].events;
        if (e & (EPOLLERR)) {
          closeConn(l, c);
          continue;
        }
        if (e & EPOLLOUT) {
          if (!flush(l, c)) continue;
          // Sending may have made room for requests held back by MAX_PENDING, so serve() goes on
          // with them and the second flush() sends their answers.
          serve(index, c);
          if (!flush(l, c)) continue;
          watch(l, c);
        }
        if (e & (EPOLLIN | EPOLLHUP)) {
          auto again = l.conns.find(id);
          if (again != l.conns.end()) readable(l, index, *again->second);
        }
      }
      if (nowMs() - lastSweep >= 200) {
        sweep(l);
        lastSweep = nowMs();
      }
    }
  }

  // ---- accepting ----
  void admitOne(int fd, const sockaddr_storage& from) {
    const std::string addr = addressText(from);
    sockaddr_storage here{};
    socklen_t len = sizeof here;
    std::string local = getsockname(fd, reinterpret_cast<sockaddr*>(&here), &len) == 0
                            ? addressText(here)
                            : "";
    const int one = 1;
    // Sends the last small piece of an answer at once instead of holding it until earlier data is
    // acknowledged.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto slot = std::make_shared<Slot>();
    slot->addr = addr;
    slot->since = nowMs();
    std::shared_ptr<Slot> victim;
    {
      std::lock_guard<std::mutex> g(admit);
      // With a limit of 8, an address with 8 connections of which 1 is being evicted counts as 7,
      // so a newcomer gets in without a second one giving way.
      const bool fullHere = perAddr[addr] - evictingPer[addr] >= limits.perAddress;
      const bool full = total - evictingTotal >= limits.connections;
      if (fullHere || full) {
        // the one that has waited longest for a request; failing that, the slowest head
        for (const int want : {int(Waiting), int(InHead)}) {
          // Takes the connection longest in its state, and looks at unfinished heads only if none
          // is waiting. When the address itself is at its limit, only its own connections may give
          // way, so one client cannot push out the others. One that is being answered is never
          // chosen.
          for (const auto& [id, s] : slots) {
            if (s->evicting || s->state.load() != want || (fullHere && s->addr != addr)) continue;
            if (!victim || s->since.load() < victim->since.load()) victim = s;
          }
          if (victim) break;
        }
        if (!victim) {
          if (perAddr[addr] == 0) perAddr.erase(addr);
        } else {
          victim->evicting = true;
          ++evictingPer[victim->addr];
          ++evictingTotal;
        }
      }
      if (!(fullHere || full) || victim) {
        // Given only on admission, so an id still 0 below means refused. The remainder deals
        // connections out in turn: with 4 loops, ids 1 to 5 go to loops 1, 2, 3, 0 and 1.
        slot->id = nextId++;
        slot->loop = static_cast<int>(slot->id % loops.size());
        ++perAddr[addr];
        ++total;
        slots.emplace(slot->id, slot);
      }
    }
    if (slot->id == 0) {
      // every connection is being answered: this one is told so at once
      std::string bytes;
      serialise(bytes, plain(503, "The server is busy; try again in a moment."), false, true);
      sendLast(fd, bytes);
      ::close(fd);
      logLine(addr, "", "", 503, 0);
      return;
    }
    // Only this thread posts Accepted and Evict, so an Evict cannot overtake the Accepted of the
    // same connection. If the victim has closed by itself meanwhile, its loop ignores the message.
    if (victim) post(*loops[static_cast<std::size_t>(victim->loop)], Message(Message::Evict, victim->id));
    Message m(Message::Accepted, slot->id);
    m.fd = fd;
    m.slot = slot;
    m.local = std::move(local);
    post(*loops[static_cast<std::size_t>(slot->loop)], std::move(m));
  }
};

Server::Server(Site& site, std::FILE* log, ServerLimits limits)
    : impl_(std::make_unique<Impl>(site, log, limits)) {
  // A connection takes a file descriptor: never promise more than the process may open.
  rlimit rl{};
  // Leaves 64 descriptors for everything else: a process limit of 1024 allows at most 960
  // connections. It is read here once, so a caller that raises the limit must do so before making
  // the Server.
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY)
    impl_->limits.connections =
        std::max(1, std::min<int>(impl_->limits.connections, static_cast<int>(rl.rlim_cur) - 64));
}

Server::~Server() {
  stop();
  if (impl_->listenFd >= 0) ::close(impl_->listenFd);
  if (impl_->wake >= 0) ::close(impl_->wake);
}

void Server::allowHost(std::string name) { impl_->hosts.push_back(std::move(name)); }
void Server::hideInLog(std::string secret) { impl_->secret = std::move(secret); }

// Tries the addresses the name resolves to until one can be both bound and listened on. Returns
// the port in use, or -1.
int Server::bind(const std::string& host, int port) {
  addrinfo hints{}, *res = nullptr;
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res) != 0 || !res)
    return -1;
  int fd = -1;
  for (addrinfo* a = res; a; a = a->ai_next) {
    // Non-blocking, because run() accepts until nothing is left; a blocking accept would hang
    // there and miss the stop.
    fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    const int yes = 1;
    // Lets the server start again on its port while connections of the previous run are still in
    // TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (::bind(fd, a->ai_addr, a->ai_addrlen) == 0 && ::listen(fd, SOMAXCONN) == 0) break;
    ::close(fd);
    fd = -1;
  }
  freeaddrinfo(res);
  if (fd < 0) return -1;
  sockaddr_storage here{};
  socklen_t len = sizeof here;
  // Asked back from the socket because port 0 lets the system choose, and the caller needs the
  // real number to print.
  getsockname(fd, reinterpret_cast<sockaddr*>(&here), &len);
  impl_->listenFd = fd;
  impl_->listenHost = host;
  impl_->port = ntohs(here.ss_family == AF_INET6
                          ? reinterpret_cast<sockaddr_in6&>(here).sin6_port
                          : reinterpret_cast<sockaddr_in&>(here).sin_port);
  impl_->wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  return impl_->port;
}

bool Server::run() {
  Impl& m = *impl_;
  if (m.listenFd < 0 || m.wake < 0) return false;
  // hardware_concurrency() may return 0 when the number is unknown; one loop is the least that
  // works.
  const unsigned n = std::max(1u, std::thread::hardware_concurrency());
  for (unsigned i = 0; i < n; ++i) {
    auto l = std::make_unique<Impl::Loop>();
    l->epoll = epoll_create1(EPOLL_CLOEXEC);
    l->wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = 0;  // connection ids start at 1
    epoll_ctl(l->epoll, EPOLL_CTL_ADD, l->wake, &ev);
    m.loops.push_back(std::move(l));
  }
  // Starts only after all loops exist, since a thread looks its loop up in the list and a growing
  // vector would move under it.
  for (unsigned i = 0; i < n; ++i)
    m.loops[i]->thread = std::thread([&m, i] { m.runLoop(static_cast<int>(i)); });
  m.searcher = std::thread([&m] { m.searchLoop(); });
  bool ok = true;
  while (!m.stopping) {
    pollfd p[2] = {{m.listenFd, POLLIN, 0}, {m.wake, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    // Only stop() writes to this eventfd, and nobody reads it, so it stays readable and the stop
    // cannot be missed.
    if (p[1].revents) break;
    for (;;) {
      sockaddr_storage from{};
      socklen_t len = sizeof from;
      const int fd = accept4(m.listenFd, reinterpret_cast<sockaddr*>(&from), &len,
                             SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd >= 0) {
        m.admitOne(fd, from);
        continue;
      }
      if (errno == EINTR || errno == ECONNABORTED) continue;
      // out of descriptors: the connection waits in the queue a moment
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      break;
    }
  }
  m.stopping = true;
  m.jobsReady.notify_all();
  // The searcher goes first, because a search under way still posts its answer to a loop. Then the
  // loops close their connections and are joined, and only after that are their descriptors
  // closed.
  m.searcher.join();
  for (auto& l : m.loops) m.post(*l, Impl::Message(Impl::Message::Stop));
  for (auto& l : m.loops) {
    l->thread.join();
    ::close(l->epoll);
    ::close(l->wake);
  }
  m.loops.clear();
  return ok;
}

// Only asks and does not wait: run() does the winding up in its own thread. The flag is set before
// the nudge, so a run() that wakes up finds it set.
void Server::stop() {
  impl_->stopping = true;
  if (impl_->wake >= 0) nudge(impl_->wake);
}

}  // namespace melvora::web
