// The web view's text handling on any bytes: a request target parses or is refused with a
// reason, and what parses reads back the same once encoded as the site's links and redirects
// encode it; a page position reads back from its token; escaped text holds no markup and no
// control character and loses nothing; keys compare as equal only when they are.
// Input: [selector] text. The selector picks the number of key components of a position.
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "screen/cp437.h"
#include "web/web.h"

using namespace melvora;

namespace {

// What an escaped text reads as in a browser (only the entities escape writes).
std::string unescaped(std::string_view s) {
  static const std::pair<std::string_view, char> entities[] = {
      {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&#39;", '\''}};
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    if (s[i] == '&') {
      bool known = false;
      for (const auto& [e, c] : entities)
        if (s.substr(i, e.size()) == e) {
          out += c;
          i += e.size();
          known = true;
          break;
        }
      if (!known) std::abort();  // a bare & is not one escape writes
      continue;
    }
    out += s[i++];
  }
  return out;
}

void checkEscaped(std::string_view out) {
  for (unsigned char c : out)
    if (c < 0x20 || c == 0x7F || c == '<' || c == '>' || c == '"' || c == '\'') std::abort();
}

void target(std::string_view text) {
  std::string why;
  const auto t = web::parseTarget(text, &why);
  if (!t) {
    if (why.empty()) std::abort();
    return;
  }
  if (t->path.empty() || t->path[0] != '/') std::abort();
  if (t->path.find('\0') != std::string::npos || !screen::validUtf8(t->path)) std::abort();
  for (const auto& [n, v] : t->query) {
    if (t->param(n) != &v) std::abort();  // no name twice
    if (!screen::validUtf8(n) || !screen::validUtf8(v) || n.find('\0') != std::string::npos ||
        v.find('\0') != std::string::npos)
      std::abort();
  }
  // Encoded as the site encodes the addresses it sends (each byte of the path but '/', each
  // name and value), it reads back the same.
  std::string again;
  for (char c : t->path) again += c == '/' ? "/" : web::urlEncode(std::string_view(&c, 1));
  for (std::size_t i = 0; i < t->query.size(); ++i)
    again += (i ? "&" : "?") + web::urlEncode(t->query[i].first) + "=" +
             web::urlEncode(t->query[i].second);
  if (again.size() > web::MAX_TARGET) return;
  const auto back = web::parseTarget(again, &why);
  if (!back || back->path != t->path || back->query != t->query) std::abort();
}

void position(std::string_view text, std::size_t parts) {
  const auto p = web::parsePosition(text, parts);
  if (!p) return;
  if (p->parts.size() != parts || p->rec < 0 || p->rec > INT32_MAX) std::abort();
  const auto back = web::parsePosition(web::positionToken(*p), parts);
  if (!back || back->parts != p->parts || back->rec != p->rec) std::abort();
}

void escaping(std::string_view text) {
  // Any bytes of a file, shown as page text: every byte as its glyph, none lost but NUL
  // (shown as a blank).
  const std::string h = web::html(text);
  checkEscaped(h);
  const std::string shown = unescaped(h);
  if (!screen::validUtf8(shown)) std::abort();
  auto cp = screen::fromUtf8(shown);
  if (!cp || cp->size() != text.size()) std::abort();
  for (std::size_t i = 0; i < text.size(); ++i)
    if ((*cp)[i] != (text[i] == '\0' ? ' ' : text[i])) std::abort();
  // Text from a request (UTF-8 or not): no markup, no control character.
  checkEscaped(web::escape(text));
  // Any text as a query value reads back as itself, if a request may carry it.
  const std::string enc = web::urlEncode(text);
  for (char c : enc)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.' && c != '_' &&
        c != '~' && c != '%')
      std::abort();
  std::string why;
  const auto t = web::parseTarget("/?v=" + enc, &why);
  const bool carried = 4 + enc.size() <= web::MAX_TARGET &&
                       text.find('\0') == std::string_view::npos && screen::validUtf8(text);
  if (carried != t.has_value()) std::abort();
  if (t && (t->query.size() != 1 || *t->param("v") != text)) std::abort();
}

void keys(std::string_view text) {
  const std::size_t half = text.size() / 2;
  const std::string_view a = text.substr(0, half), b = text.substr(half);
  if (web::sameKey(a, b) != (a == b && !b.empty())) std::abort();
  if (!text.empty() && !web::sameKey(text, text)) std::abort();
  if (web::checkKey(text).empty() && (text.size() < 16 || text.size() > 128)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* d, std::size_t n) {
  if (n == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(d) + 1, n - 1);
  target(text);
  position(text, d[0] % 4);
  escaping(text);
  keys(text);
  web::isLoopback(text);
  return 0;
}
