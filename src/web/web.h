// The catalogue away from the terminal: a read-only web view of the current directory's
// catalogue (melvora serve) and one self-contained HTML file of it (melvora export html).
// Pages are answered by Site, which knows nothing of sockets, so that tests and the fuzz
// target ask it directly; serve.cpp puts it behind the HTTP server.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace melvora::web {

int serveCommand(int argc, char** argv);       // melvora serve ...
int exportHtmlCommand(int argc, char** argv);  // melvora export html ... (argv[2] is "html")

// ---- text ----
// Code page 437 bytes as HTML text: every byte as its glyph in UTF-8, with & < > " '
// escaped, so no byte of a file is markup or a control character.
std::string html(std::string_view cp437);
// UTF-8 text (ours, or from a request) escaped for HTML; control characters become their
// code page 437 pictures.
std::string escape(std::string_view utf8);
// Percent-encodes UTF-8 for a query value (unreserved characters stay).
std::string urlEncode(std::string_view utf8);

// ---- requests ----
// A request target split into its path and its query parameters, percent-decoded; nullopt
// (with why) for a malformed one: bad percent-encoding, a NUL, text that is not UTF-8 once
// decoded, a repeated parameter, or more than MAX_TARGET bytes.
constexpr std::size_t MAX_TARGET = 2048;
struct Target {
  std::string path;
  std::vector<std::pair<std::string, std::string>> query;
  const std::string* param(std::string_view name) const;
};
std::optional<Target> parseTarget(std::string_view target, std::string* why);

// A page position: the key components of one entry (text components as code page 437
// without trailing blanks, numbers as decimal) and its record number, as a page link carries
// it: "hex.hex.n", each text hex-encoded. nullopt for a token that is not one.
struct Position {
  std::vector<std::string> parts;
  std::int64_t rec = 0;
};
std::string positionToken(const Position& p);
// Bytes as lowercase hexadecimal digits, two a byte, as a position's parts are written.
std::string hexText(std::string_view bytes);
std::optional<Position> parsePosition(std::string_view token, std::size_t parts);

// ---- the access key ----
// A key of 32 hexadecimal digits from the system's secure random source; "" if it failed.
std::string makeKey();
// Whether a key given on the command line may be used: "" or why not.
std::string checkKey(std::string_view key);
// Compares in time that does not depend on where they differ.
bool sameKey(std::string_view a, std::string_view b);
// Whether ADDR (a numeric IPv4 or IPv6 address, or "localhost") is a loopback address.
bool isLoopback(std::string_view addr);

// ---- pages ----
struct Reply {
  int status = 200;
  std::string type = "text/html; charset=utf-8";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // beyond the common ones
};
// The headers every reply carries: the content security policy and its companions.
const std::vector<std::pair<std::string, std::string>>& commonHeaders();

// The pages of the catalogue in `dir`, read through stations of its own (one per request at a
// time, kept between requests). Thread-safe. With a non-empty key, every request must carry it:
// as ?key=KEY (answered with a cookie and a redirect to the same page without it) or the cookie.
class Site {
 public:
  explicit Site(std::string dir, std::string key = "");
  ~Site();
  Site(const Site&) = delete;
  Site& operator=(const Site&) = delete;

  // method "GET" or "HEAD"; target as sent (path and query, percent-encoded); cookie: the
  // Cookie header's value ("" if none); ifNoneMatch: the If-None-Match header's value.
  // The start page, each list's first and last pages and the items come with an ETag made
  // from the files' change counters, and are kept until a station changes those files; a
  // request whose If-None-Match names the tag gets 304.
  Reply answer(std::string_view method, std::string_view target, std::string_view cookie = "",
               std::string_view ifNoneMatch = "");

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// ---- the server ----
// A request's head as the server reads it: the request line and the headers the server and
// the site look at. `refused` is the status when the head itself is refused (400: not HTTP/1.0
// or 1.1, a broken line, a header repeated or spelt ambiguously, no Host in HTTP/1.1; 413: a
// body over MAX_BODY). Lines may end in CRLF or LF; `head` is up to its blank line.
constexpr std::size_t MAX_BODY = 64 * 1024;  // read and set aside: no page takes one
struct RequestHead {
  std::string method, target, host, cookie, ifNoneMatch;
  bool keepAlive = true, chunked = false, hasHost = false, http10 = false;
  std::size_t bodyBytes = 0;
  int refused = 0;
};
RequestHead parseRequestHead(std::string_view head);

// What one client may take of the server. A request's head must arrive whole within
// headSeconds of its first byte, a kept-alive connection with no request is closed after
// idleSeconds, and an answer the client does not take within writeSeconds ends its
// connection. At most perAddress connections from one address and `connections` in all: a
// new one past either takes the place of the one, among those of that address (or all),
// that has waited longest without a request being answered, so a new client always gets in
// while any connection merely waits.
struct ServerLimits {
  double headSeconds = 5, idleSeconds = 5, writeSeconds = 10;
  int perAddress = 64, connections = 1024;
};

// The HTTP server of serve around a site: HTTP/1.1 with keep-alive and pipelining, on
// threads of its own (one per processor, each answering many connections; searches on one
// thread apart, so that a long one holds up no other page). It answers only requests whose
// Host names the address the client reached, localhost, 127.0.0.1, [::1] or a name given to
// allowHost (with any port or none), so that a web page cannot reach it through a name of its
// own pointed at this machine; others get 421. Each request is logged on `log` (nullptr:
// none) without the secret given to hideInLog or any parameter named like a key.
class Server {
 public:
  explicit Server(Site& site, std::FILE* log, ServerLimits limits = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  void allowHost(std::string name);
  void hideInLog(std::string secret);
  // Binds to host and port (0: any free port); returns the port, or -1.
  int bind(const std::string& host, int port);
  bool run();  // answers until stop()
  void stop();  // from any thread

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace melvora::web
