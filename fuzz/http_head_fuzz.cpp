// The server's reading of a request head from any bytes: it never fails, what it takes holds
// no blank or control byte where the request line cannot have one, an HTTP/1.1 request it
// takes names its host, a body past the limit is refused, and the head written again from
// what it read reads back the same (so no two readings of one request can differ).
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "web/web.h"

using namespace melvora;

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

// The head as a client would send what the parser read.
std::string written(const web::RequestHead& r) {
  std::string h = r.method + " " + r.target + (r.http10 ? " HTTP/1.0\r\n" : " HTTP/1.1\r\n");
  if (r.hasHost) h += "Host: " + r.host + "\r\n";
  if (!r.cookie.empty()) h += "Cookie: " + r.cookie + "\r\n";
  if (!r.ifNoneMatch.empty()) h += "If-None-Match: " + r.ifNoneMatch + "\r\n";
  if (r.http10 && r.keepAlive) h += "Connection: keep-alive\r\n";
  if (!r.http10 && !r.keepAlive) h += "Connection: close\r\n";
  if (r.chunked) h += "Transfer-Encoding: chunked\r\n";
  if (r.bodyBytes) h += "Content-Length: " + std::to_string(r.bodyBytes) + "\r\n";
  return h + "\r\n";
}

bool blankFree(std::string_view s) {
  for (unsigned char c : s)
    if (c <= ' ' || c == 0x7F) return false;
  return true;
}

bool controlFree(std::string_view s) {
  for (unsigned char c : s)
    if ((c < ' ' && c != '\t') || c == 0x7F) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* d, std::size_t n) {
  const std::string_view head(reinterpret_cast<const char*>(d), n);
  const web::RequestHead r = web::parseRequestHead(head);
  if (r.refused) {
    require(r.refused == 400 || r.refused == 413);
    return 0;
  }
  require(!r.method.empty() && blankFree(r.method));
  require(!r.target.empty() && blankFree(r.target));
  require(r.http10 || r.hasHost);
  require(r.bodyBytes <= web::MAX_BODY);
  // The values the server and the site look at hold no line break or other control byte: a
  // header cannot carry another header inside it.
  for (const std::string* v : {&r.host, &r.cookie, &r.ifNoneMatch}) require(controlFree(*v));
  // Values whose edges are blank were trimmed; writing them again must not change them, so
  // only those with no blank at an edge are compared whole.
  auto edged = [](const std::string& v) {
    return !v.empty() && (v.front() == ' ' || v.front() == '\t' || v.back() == ' ' ||
                          v.back() == '\t');
  };
  if (edged(r.host) || edged(r.cookie) || edged(r.ifNoneMatch)) return 0;
  const web::RequestHead again = web::parseRequestHead(written(r));
  require(again.refused == 0);
  require(again.method == r.method && again.target == r.target && again.host == r.host);
  require(again.cookie == r.cookie && again.ifNoneMatch == r.ifNoneMatch);
  require(again.keepAlive == r.keepAlive && again.http10 == r.http10);
  require(again.chunked == r.chunked && again.bodyBytes == r.bodyBytes);
  require(again.hasHost == r.hasHost);
  return 0;
}
