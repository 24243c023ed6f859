// Escaping, request targets, page positions and the access key.
#include <arpa/inet.h>
#include <sys/random.h>

#include <cerrno>
#include <cstring>

#include "screen/cp437.h"
#include "web/web.h"

namespace melvora::web {

// Bytes from 0x80 up pass through unchanged because the tests look only at single ASCII bytes, so
// multi-byte UTF-8 sequences stay whole. Both quote characters are replaced too, so the result
// also fits inside a quoted attribute. Tabs and line ends count as control characters here and
// become glyphs.
std::string escape(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size() + utf8.size() / 8);
  for (char c : utf8) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default:
        // A control character from a request is shown as its picture, as the files' are.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
          out += screen::glyph(static_cast<std::uint8_t>(c));
        else
          out += c;
    }
  }
  return out;
}

std::string html(std::string_view cp437) { return escape(screen::toUtf8(cp437)); }

// A blank becomes %20 and a plus sign %2B, so decode() in query mode gives back the same text. The
// loop variable is unsigned so that c >> 4 stays within 0 to 15 for bytes above 0x7F: 0xC3 gives
// "%C3".
std::string urlEncode(std::string_view utf8) {
  static const char* const hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : utf8) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out += char(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

namespace {

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decodes (and in a query, '+' is a blank as forms send it); false when broken.
bool decode(std::string_view in, bool query, std::string* out, std::string* why) {
  out->clear();
  for (std::size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '%') {
      // Both digits must lie inside the input: in "a%4" the % is at 1, and 1 + 2 reaches the size
      // 3, so it is refused.
      if (i + 2 >= in.size()) {
        *why = "a % not followed by two hexadecimal digits";
        return false;
      }
      const int hi = hexDigit(in[i + 1]), lo = hexDigit(in[i + 2]);
      if (hi < 0 || lo < 0) {
        *why = "a % not followed by two hexadecimal digits";
        return false;
      }
      c = char(hi * 16 + lo);
      i += 2;
    } else if (query && c == '+') {
      c = ' ';
    }
    // Tested after decoding, so a raw NUL and %00 are both caught.
    if (c == '\0') {
      *why = "a NUL character";
      return false;
    }
    *out += c;
  }
  // Checked on the whole result, since one character may be spread over several escapes, as in
  // %C3%A9.
  if (!screen::validUtf8(*out)) {
    *why = "text that is not UTF-8";
    return false;
  }
  return true;
}

}  // namespace

// The pointer leads into query and holds only until that vector changes. nullptr means absent; a
// parameter without a value gives an empty string.
const std::string* Target::param(std::string_view name) const {
  for (const auto& [k, v] : query)
    if (k == name) return &v;
  return nullptr;
}

std::optional<Target> parseTarget(std::string_view target, std::string* why) {
  if (target.size() > MAX_TARGET) {
    *why = "the address is longer than " + std::to_string(MAX_TARGET) + " characters";
    return std::nullopt;
  }
  if (target.empty() || target[0] != '/') {
    *why = "the address does not start with /";
    return std::nullopt;
  }
  Target t;
  const std::size_t q = target.find('?');
  // The target is split before anything is decoded, so an encoded ?, & or = stays part of its
  // text.
  if (!decode(target.substr(0, q), false, &t.path, why)) return std::nullopt;
  if (q == std::string_view::npos) return t;
  std::string_view rest = target.substr(q + 1);
  while (!rest.empty()) {
    const std::size_t amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    // Without the npos test, amp + 1 would wrap to 0 and the loop would take the same pair
    // forever.
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    if (pair.empty()) continue;
    // Only the first = divides: "a=b=c" is a with the value "b=c".
    const std::size_t eq = pair.find('=');
    std::string k, v;
    if (!decode(pair.substr(0, eq), true, &k, why) ||
        !decode(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), true, &v,
                why))
      return std::nullopt;
    // Names are compared decoded, so "a" and "%61" count as the same parameter.
    if (t.param(k)) {
      *why = "the parameter \"" + escape(k) + "\" is given twice";
      return std::nullopt;
    }
    t.query.emplace_back(std::move(k), std::move(v));
  }
  return t;
}

std::string hexText(std::string_view bytes) {
  static const char* const hex = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

// Parts "AB" and "7" with record 12 give "4142.37.12". An empty part leaves just its dot, which
// parsePosition() reads back as empty.
std::string positionToken(const Position& p) {
  std::string out;
  for (const auto& part : p.parts) out += hexText(part) + '.';
  return out + std::to_string(p.rec);
}

// The caller says how many parts to expect. A surplus part leaves a dot in the record number,
// where the digit test refuses it.
std::optional<Position> parsePosition(std::string_view token, std::size_t parts) {
  Position p;
  for (std::size_t i = 0; i < parts; ++i) {
    const std::size_t dot = token.find('.');
    if (dot == std::string_view::npos) return std::nullopt;
    std::string_view h = token.substr(0, dot);
    if (h.size() % 2 || h.size() > 2 * 255) return std::nullopt;
    std::string part;
    for (std::size_t k = 0; k < h.size(); k += 2) {
      const int hi = hexDigit(h[k]), lo = hexDigit(h[k + 1]);
      if (hi < 0 || lo < 0) return std::nullopt;
      part += char(hi * 16 + lo);
    }
    p.parts.push_back(std::move(part));
    token.remove_prefix(dot + 1);
  }
  // Ten digits hold INT32_MAX and cannot overflow the 64-bit n, so the range can be tested after
  // the loop.
  if (token.empty() || token.size() > 10) return std::nullopt;
  std::int64_t n = 0;
  for (char c : token) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  if (n > INT32_MAX) return std::nullopt;
  p.rec = n;
  return p;
}

std::string makeKey() {
  unsigned char b[16];
  std::size_t got = 0;
  while (got < sizeof b) {
    // getrandom may deliver fewer bytes than asked or be interrupted by a signal, hence the loop.
    // Any other error gives "" rather than a partly filled key.
    const ssize_t n = getrandom(b + got, sizeof b - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return "";
    }
    got += static_cast<std::size_t>(n);
  }
  static const char* const hex = "0123456789abcdef";
  std::string k;
  for (unsigned char c : b) {
    k += hex[c >> 4];
    k += hex[c & 15];
  }
  return k;
}

// The allowed characters are exactly those urlEncode() leaves alone, so a key reads the same
// inside a query.
std::string checkKey(std::string_view key) {
  if (key.size() < 16 || key.size() > 128) return "the key must have 16 to 128 characters";
  for (char c : key)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
          c == '-' || c == '_' || c == '.' || c == '~'))
      return "the key may hold only letters, digits and - _ . ~";
  return "";
}

bool sameKey(std::string_view a, std::string_view b) {
  // Every byte of the given key is looked at whatever the other holds.
  volatile unsigned char diff = a.size() == b.size() ? 0 : 1;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // The index wraps round when b is shorter. "abab" against "ab" then matches at every byte, and
    // only the length difference already in diff makes it fail.
    const unsigned char other = b.empty() ? 0 : static_cast<unsigned char>(b[i % b.size()]);
    diff = diff | (static_cast<unsigned char>(a[i]) ^ other);
  }
  // Two empty strings leave diff at 0, so an empty b is refused separately.
  return diff == 0 && !b.empty();
}

bool isLoopback(std::string_view addr) {
  // inet_pton needs a terminated string, which a string_view does not promise.
  const std::string a(addr);
  if (a == "localhost") return true;
  unsigned char buf[16];
  if (inet_pton(AF_INET, a.c_str(), buf) == 1) return buf[0] == 127;
  if (inet_pton(AF_INET6, a.c_str(), buf) == 1) {
    static const unsigned char one[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(buf, one, 16) == 0) return true;
    return std::memcmp(buf, mapped, 12) == 0 && buf[12] == 127;
  }
  return false;
}

}  // namespace melvora::web
