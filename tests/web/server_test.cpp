// The HTTP server on the loopback, spoken to on raw sockets: the Host check, pipelined
// requests, the log's silence about the key, and the limits on slow and idle clients.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

#include "companions/helpers.h"
#include "web/web.h"

namespace melvora::web {
namespace {

using namespace companions::testing;
using ::testing::HasSubstr;
using ::testing::Not;
using Clock = std::chrono::steady_clock;

double since(Clock::time_point a) {
  return std::chrono::duration<double>(Clock::now() - a).count();
}

// The head holds the status line and the header lines, each with its line end, without the blank
// line that closes them.
struct Answer {
  int status = 0;
  std::string head, body;
};

// One connection to the server.
class Socket {
 public:
  // A failed connect leaves fd_ at -1: ok() and send() then give false, and read() gives nullopt
  // once its time is up.
  explicit Socket(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  bool ok() const { return fd_ >= 0; }

  bool send(std::string_view s) {
    while (!s.empty()) {
      // Without MSG_NOSIGNAL, a send to a connection the server has closed could raise SIGPIPE and
      // end the whole test program.
      const ssize_t n = ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      s.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // The next answer, whole; nullopt if none came within `seconds`. A HEAD's answer has no body.
  std::optional<Answer> read(double seconds = 5, bool head = false) {
    const auto start = Clock::now();
    for (;;) {
      // The buffer is searched before the socket is waited on, because one receive may have
      // brought several pipelined answers.
      const std::size_t end = buf_.find("\r\n\r\n");
      if (end != std::string::npos) {
        Answer a;
        // Two bytes past the match keep the last header's line end, so a test can look for
        // "Connection: close\r\n" wherever that header stands.
        a.head = buf_.substr(0, end + 2);
        // "HTTP/1.1 " is nine characters, so the number starts at offset 9.
        a.status = std::atoi(a.head.c_str() + 9);
        std::size_t length = 0;
        const std::size_t cl = a.head.find("Content-Length: ");
        // A HEAD's answer may state the length of the body it leaves out; counting on it would
        // make this wait for bytes that do not come, or take them from the next answer.
        if (cl != std::string::npos && !head) length = std::stoul(a.head.substr(cl + 16));
        if (buf_.size() >= end + 4 + length) {
          a.body = buf_.substr(end + 4, length);
          // Just this answer is taken out; what follows it stays for the next read() or for
          // pending().
          buf_.erase(0, end + 4 + length);
          return a;
        }
      }
      if (!fill(seconds - since(start))) return std::nullopt;
    }
  }

  // Whether the server closed the connection within `seconds` (what came before is kept).
  bool closedWithin(double seconds) {
    // fill() gives false both when time runs out and when the connection ends, so eof_ is what
    // tells the two apart.
    const auto start = Clock::now();
    while (since(start) < seconds)
      if (!fill(seconds - since(start))) return eof_;
    return false;
  }
  const std::string& pending() const { return buf_; }

 private:
  // Waits once for data and appends whatever came, which may be part of an answer or more than
  // one. False means that nothing was added.
  bool fill(double seconds) {
    if (eof_ || seconds <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    // The extra millisecond rounds up: 0.0004 seconds left would otherwise become a poll of 0 ms,
    // which does not wait at all.
    if (::poll(&p, 1, static_cast<int>(seconds * 1000) + 1) <= 0) return false;
    char b[65536];
    const ssize_t n = ::recv(fd_, b, sizeof b, 0);
    // An error such as a reset counts as the end of the connection, like an orderly close.
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    buf_.append(b, static_cast<std::size_t>(n));
    return true;
  }
  int fd_ = -1;
  std::string buf_;
  bool eof_ = false;
};

// `extra` is whole header lines, each with its own line end, since the blank line that ends the
// head is put straight after it.
std::string request(const std::string& target, const std::string& host = "localhost",
                    const std::string& method = "GET", const std::string& extra = "") {
  return method + " " + target + " HTTP/1.1\r\nHost: " + host + "\r\n" + extra + "\r\n";
}

// A catalogue of a few items behind a server of its own on the loopback, logging to a file.
class Served {
 public:
  // The hidden key, the extra host name and the port are all settled before the thread starts, so
  // run() finds them in place and `port` can be used as soon as the constructor returns. The host
  // is given in mixed case while the tests ask for it in lower case.
  explicit Served(const std::filesystem::path& dir, std::string key = "", ServerLimits limits = {})
      : site_(dir.string(), key), log_(std::tmpfile()), server_(site_, log_, limits) {
    if (!key.empty()) server_.hideInLog(key);
    server_.allowHost("Catalogue.Lan");
    port = server_.bind("127.0.0.1", 0);
    running_ = std::thread([this] { server_.run(); });
  }
  // The thread works on server_ and the log, so it is stopped and joined before the log is closed
  // and the members go. A thread still joinable when destroyed would end the program.
  ~Served() {
    server_.stop();
    running_.join();
    std::fclose(log_);
  }
  std::string log() {
    // What stdio still buffers has to reach the file first, because pread reads past that buffer.
    // pread also leaves the file position alone, so reading here does not move the place where the
    // server writes next.
    std::fflush(log_);
    std::string out;
    char b[4096];
    for (off_t at = 0;;) {
      const ssize_t n = ::pread(fileno(log_), b, sizeof b, at);
      if (n <= 0) break;
      out.append(b, static_cast<std::size_t>(n));
      at += n;
    }
    return out;
  }
  // A page on a new connection.
  std::optional<Answer> get(const std::string& target, const std::string& host = "localhost",
                            const std::string& extra = "") {
    Socket s(port);
    if (!s.ok() || !s.send(request(target, host, "GET", extra))) return std::nullopt;
    return s.read();
  }
  int port = -1;

 private:
  // Members are built in this order, and server_ is handed both site_ and log_, so it has to come
  // after them.
  Site site_;
  std::FILE* log_;
  Server server_;
  std::thread running_;
};

class ServerTest : public ::testing::Test {
 protected:
  // Fills the catalogue with C100 to C129, titled "Title 0" to "Title 29", so that C101 is "Title
  // 1". The store is closed again before a test puts a server on the same directory.
  ServerTest() {
    companions::Station s(dir.path().string());
    openAll(s);
    for (int i = 0; i < 30; ++i)
      addAudio(s, "C" + std::to_string(100 + i), "Artist", "Title " + std::to_string(i), "CD");
    s.ctx.store.closeAll();
  }
  InDir dir;
};

TEST_F(ServerTest, AnswersOnlyForItsOwnNamesAndLogsTheOthers) {
  Served s(dir.path());
  const std::string port = std::to_string(s.port);
  // Names match in either case, with or without a port, and the port need not be the server's own:
  // catalogue.lan:9000 is answered too.
  for (const std::string& host : std::vector<std::string>{"localhost", "LOCALHOST:" + port, "127.0.0.1", "127.0.0.1:" + port,
                                 "[::1]", "[::1]:" + port, "catalogue.lan", "catalogue.lan:9000"}) {
    auto a = s.get("/audio/code", host);
    ASSERT_TRUE(a) << host;
    EXPECT_EQ(a->status, 200) << host;
  }
  // Near misses: a good name as the start of a longer one, an empty or malformed port, an unclosed
  // bracket, a user part, an empty name, and another loopback address.
  for (const std::string& host : std::vector<std::string>{"attacker.example", "attacker.example:" + port, "localhost.attacker.example",
        "127.0.0.1.attacker.example", "catalogue.lan.example", "localhost:", "localhost:80x",
        "[::1", "user@localhost", "", "127.0.0.2"}) {
    auto a = s.get("/audio/code", host);
    ASSERT_TRUE(a) << host;
    EXPECT_EQ(a->status, 421) << host;
    // "Title 1" is also the start of "Title 10" to "Title 19", so this rules out those rows as
    // well.
    EXPECT_THAT(a->body, Not(HasSubstr("Title 1"))) << host;
  }
  EXPECT_THAT(s.log(), HasSubstr("127.0.0.1 GET /audio/code 421 "));
  EXPECT_THAT(s.log(), HasSubstr(" host=attacker.example:" + port + "\n"));
  // no Host at all
  Socket bare(s.port);
  // A missing Host is a malformed request and gets 400, unlike an empty or foreign one, which gets
  // 421 above.
  bare.send("GET / HTTP/1.1\r\n\r\n");
  auto a = bare.read();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 400);
}

TEST_F(ServerTest, PipelinedRequestsEachGetTheirAnswerInOrder) {
  Served s(dir.path());
  // The last request asks for the connection to be closed, which is what lets the test check below
  // that nothing follows the fifth answer.
  const std::string all = request("/audio/code") + request("/", "localhost", "HEAD") +
                          request("/search?q=title+29") + request("/audio/item?code=C101") +
                          request("/nowhere", "localhost", "GET", "Connection: close\r\n");
  // in one write, then again a few bytes at a time
  for (std::size_t chunk : {all.size(), std::size_t(7)}) {
    Socket c(s.port);
    for (std::size_t at = 0; at < all.size(); at += chunk) {
      ASSERT_TRUE(c.send(std::string_view(all).substr(at, chunk)));
      // The pause gives the server a chance to read the pieces apart. Steps of seven bytes cut
      // through header names, line ends and the borders between requests.
      if (chunk < all.size()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // In the fourth text the "<" closes the title, so that "Title 10" would not pass for "Title
    // 1".
    const struct {
      int status;
      bool head;
      const char* text;
    } want[] = {{200, false, "Audio library by code"},
                {200, true, ""},
                {200, false, "Title 29"},
                {200, false, "Title 1<"},
                {404, false, "no page /nowhere"}};
    for (const auto& w : want) {
      // read() has to be told which answer is the HEAD's, or it could take the start of the third
      // answer for a body.
      auto a = c.read(5, w.head);
      ASSERT_TRUE(a) << w.text << " (chunks of " << chunk << ")";
      EXPECT_EQ(a->status, w.status) << w.text;
      EXPECT_THAT(a->body, HasSubstr(w.text));
      if (w.head) {
        EXPECT_TRUE(a->body.empty());
      }
    }
    EXPECT_TRUE(c.closedWithin(5));
    EXPECT_EQ(c.pending(), "");  // nothing more than the five answers
  }
}

// What is not a request this server reads gets a clear status and the connection ends;
// a body is set aside and what follows it answered.
TEST_F(ServerTest, BrokenHeadsAreRefusedAndBodiesSetAside) {
  Served s(dir.path());
  const std::string h = "Host: localhost\r\n";
  const struct {
    std::string bytes;
    int status;
  } refused[] = {
      {"GET / HTTP/1.1\r\n" + h + "Host: other\r\n\r\n", 400},
      {"GET / HTTP/2.0\r\n" + h + "\r\n", 400},
      {"GET  / HTTP/1.1\r\n" + h + "\r\n", 400},
      {"GET / HTTP/1.1\r\nHost : localhost\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\n" + h + " folded\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\n" + h + "Content-Length: 5\r\nContent-Length: 6\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\n" + h + "Content-Length: -1\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\n" + h + "Content-Length: 99999999\r\n\r\n", 413},
      // a bare CR or another control byte, which a server on the way may read otherwise
      {"GET /\rudio/code HTTP/1.1\r\n" + h + "\r\n", 400},
      {"GET /a\x01 HTTP/1.1\r\n" + h + "\r\n", 400},
      {"GET / HTTP/1.1\r\n" + h + "Cookie: a=1\rHost: evil\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\n" + h + "X-Long: " + std::string(20000, 'a') + "\r\n\r\n", 431},
      {"GET /" + std::string(20000, 'a'), 414},
      {std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\r\n\r\n", 15), 400},
  };
  // Each case has a connection of its own, since the refusal ends it. The 414 case sends no line
  // end, so its answer has to come from the length alone.
  for (const auto& r : refused) {
    Socket c(s.port);
    c.send(r.bytes);
    auto a = c.read();
    ASSERT_TRUE(a) << r.bytes.substr(0, 60);
    EXPECT_EQ(a->status, r.status) << r.bytes.substr(0, 60);
    EXPECT_THAT(a->head, HasSubstr("Connection: close\r\n"));
    EXPECT_TRUE(c.closedWithin(5)) << r.bytes.substr(0, 60);
  }

  Socket body(s.port);
  // The five bytes of "hello" run straight into the next request. Were they not skipped, that
  // request would begin with "helloGET" and could not get its 200.
  body.send("POST /audio/code HTTP/1.1\r\n" + h + "Content-Length: 5\r\n\r\nhello" +
            request("/audio/code"));
  auto post = body.read();
  ASSERT_TRUE(post);
  EXPECT_EQ(post->status, 405);
  auto after = body.read();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 200);

  // HTTP/1.0 keeps its connection only when it asks to, and is told so
  Socket old(s.port);
  old.send("GET / HTTP/1.0\r\n" + h + "Connection: keep-alive\r\n\r\n");
  auto kept = old.read();
  ASSERT_TRUE(kept);
  EXPECT_THAT(kept->head, HasSubstr("Connection: keep-alive\r\n"));
  // This second request does not ask to keep the connection, so it is answered and the connection
  // then ends.
  old.send("GET /media HTTP/1.0\r\n" + h + "\r\n");
  auto last = old.read();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->status, 200);
  EXPECT_TRUE(old.closedWithin(5));
}

TEST_F(ServerTest, TheLogNeverShowsTheKeyHoweverItIsSpelt) {
  const std::string key = "0123456789abcdef0123456789abcdef";
  Served s(dir.path(), key);
  std::string encoded;  // every character percent-encoded
  for (char c : key) {
    char b[4];
    // Each character becomes a percent sign and two hex digits, "0" giving "%30"; with the closing
    // null that fills the four bytes of b.
    std::snprintf(b, sizeof b, "%%%02X", static_cast<unsigned char>(c));
    encoded += b;
  }
  std::string upper = key;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The name is varied as well as the value. In "k%2565y" the "%25" decodes to a percent sign,
  // which leaves "k%65y", and only a second decoding gives "key".
  const std::string spellings[] = {
      "/?key=" + key,
      "/?%6bey=" + key,
      "/?%6B%65%79=" + key,
      "/?KEY=" + key,
      "/audio/code?from=a&Key=" + key + "&x=1",
      "/?key=" + key + "&key=" + key,
      "/?key=" + encoded,
      "/?%6bey=" + encoded,
      "/?k%2565y=" + key,
      "/?key+=" + key,
      "/?key=" + upper,
      "/search?q=" + key,
      "/" + key,
      "/?x&key=" + key.substr(0, 16) + "%" + key.substr(16),
  };
  std::size_t lines = 0;
  for (const auto& t : spellings) {
    auto a = s.get(t);
    ASSERT_TRUE(a) << t;
    const std::string log = s.log();
    std::string low = log;
    // The log is put in lower case so that the upper-case spelling of the key is found too.
    for (char& c : low) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(low.find(key), std::string::npos) << t << "\n" << log;
    // Half the key is looked for as well, because the last spelling has a stray percent sign after
    // 16 characters, and a search for the whole key would miss it.
    EXPECT_EQ(low.find(key.substr(0, 16)), std::string::npos) << t << "\n" << log;
    // The first 24 characters are the first eight of the key, three for each when encoded.
    EXPECT_EQ(log.find(encoded.substr(0, 24)), std::string::npos) << t << "\n" << log;
    const std::size_t now = static_cast<std::size_t>(std::count(log.begin(), log.end(), '\n'));
    // This keeps the checks above from passing merely because nothing was logged.
    EXPECT_EQ(now, lines + 1) << t << "\n" << log;  // the request was logged, once
    lines = now;
  }
  // the key still lets in, and what is not a key is still shown
  auto in = s.get("/?key=" + key);
  ASSERT_TRUE(in);
  EXPECT_EQ(in->status, 303);
  // This is the line of the fifth spelling: the value is replaced, while the parameter's name as
  // sent and its neighbours stay readable.
  EXPECT_THAT(s.log(), HasSubstr("GET /audio/code?from=a&Key=...&x=1 "));
}

// The bounded load test: slow heads and idle connections take nothing from a new client.
TEST_F(ServerTest, ANewClientIsServedWithinASecondPastSlowHeadsAndIdleConnections) {
  // Raises the soft limit on open files to the hard one, which a process may do without
  // privileges; the test is skipped where that is still too low.
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  setrlimit(RLIMIT_NOFILE, &rl);
  if (rl.rlim_cur < 1200) GTEST_SKIP() << "1,000 connections need more file descriptors";
  Served s(dir.path());
  // Opens a new connection, fetches a page and gives the seconds both took together.
  auto page = [&] {
    const auto a = Clock::now();
    auto r = s.get("/audio/code");
    EXPECT_TRUE(r && r->status == 200);
    return since(a);
  };

  std::vector<std::unique_ptr<Socket>> slow;
  for (int i = 0; i < 60; ++i) {
    slow.push_back(std::make_unique<Socket>(s.port));
    // The blank line that would end the head is not sent, so these 60 requests stay unfinished.
    ASSERT_TRUE(slow.back()->send("GET /audio/code HTTP/1.1\r\n"));
  }
  std::atomic<bool> done{false};
  std::thread trickle([&] {  // one header line a second on each
    while (!done) {
      for (auto& c : slow) c->send("X-Slow: 1\r\n");
      // Sleeping in tenths of a second lets the thread notice `done` soon, rather than after a
      // full second.
      for (int i = 0; i < 10 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  for (int i = 0; i < 3; ++i) {
    EXPECT_LT(page(), 1.0) << "with 60 slow heads, round " << i;
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
  }
  // The thread walks over `slow`, so it has to be joined before the vector is cleared.
  done = true;
  trickle.join();
  slow.clear();
  EXPECT_LT(page(), 1.0) << "once the slow heads went";

  std::vector<std::unique_ptr<Socket>> idle;
  for (int i = 0; i < 1000; ++i) idle.push_back(std::make_unique<Socket>(s.port));
  for (int i = 0; i < 3; ++i) EXPECT_LT(page(), 1.0) << "with 1,000 idle connections, round " << i;
  idle.clear();
  EXPECT_LT(page(), 1.0) << "once the idle connections went";
}

TEST_F(ServerTest, SlowHeadsIdleConnectionsAndTheOldestPastTheLimitAreClosed) {
  ServerLimits limits;
  limits.headSeconds = 1;
  limits.idleSeconds = 1;
  limits.perAddress = 3;
  Served s(dir.path(), "", limits);

  Socket slow(s.port);
  slow.send("GET / HTTP/1.1\r\n");
  // A line every 250 ms for up to three seconds, well past the one-second limit on a head; the
  // loop stops once a send fails. send() touches neither buf_ nor eof_, so it can run beside
  // closedWithin() on the same socket.
  std::thread trickle([&] {
    for (int i = 0; i < 12; ++i) {
      if (!slow.send("X-Slow: 1\r\n")) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
  });
  EXPECT_TRUE(slow.closedWithin(5));
  trickle.join();
  // closedWithin() kept what came before the close, so the 408 can be read here.
  EXPECT_THAT(slow.pending(), ::testing::StartsWith("HTTP/1.1 408 "));

  Socket kept(s.port);
  kept.send(request("/"));
  ASSERT_TRUE(kept.read());
  EXPECT_TRUE(kept.closedWithin(5));  // kept alive, then idle past its limit
  Socket silent(s.port);
  EXPECT_TRUE(silent.closedWithin(5));
  // With no request read there is no method or target to log, and dashes stand in their place.
  EXPECT_THAT(s.log(), HasSubstr("127.0.0.1 - - 408 0\n"));

  // three connections from one address, then a fourth: the one waiting longest gives way
  std::vector<std::unique_ptr<Socket>> three;
  // The pauses make it certain which of the three has waited longest.
  for (int i = 0; i < 3; ++i) {
    three.push_back(std::make_unique<Socket>(s.port));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  auto fourth = s.get("/");
  ASSERT_TRUE(fourth);
  EXPECT_EQ(fourth->status, 200);
  // Half a second is less than what remains of the one-second idle limit, so a close this early
  // comes from the limit on connections and not from idleness.
  EXPECT_TRUE(three[0]->closedWithin(0.5));
  // the others are still there to be answered
  three[2]->send(request("/"));
  auto a = three[2]->read();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 200);
}

TEST_F(ServerTest, ConditionalRequestsGet304WithTheTag) {
  Served s(dir.path());
  auto first = s.get("/audio/item?code=C105");
  ASSERT_TRUE(first);
  const std::size_t at = first->head.find("ETag: ");
  ASSERT_NE(at, std::string::npos);
  // "ETag: " is six characters; the tag runs from there to the line end, with its quotes, and is
  // sent back exactly as it came.
  const std::string tag = first->head.substr(at + 6, first->head.find("\r\n", at) - at - 6);
  auto again = s.get("/audio/item?code=C105", "localhost", "If-None-Match: " + tag + "\r\n");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 304);
  EXPECT_TRUE(again->body.empty());
  EXPECT_THAT(again->head, HasSubstr("ETag: " + tag + "\r\n"));
  // read() trusts that header, so a 304 that stated the page's length would have left it waiting
  // for a body.
  EXPECT_THAT(again->head, Not(HasSubstr("Content-Length")));
}

}  // namespace
}  // namespace melvora::web
