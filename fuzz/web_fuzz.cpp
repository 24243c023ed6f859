// Requests of the web view from hostile input: any method, target and cookie gets a clear
// answer, no page carries a control byte or a script, the access key is neither bypassed nor
// shown, and a link a page carries leads to a page.
// Input: [flags] target [\n cookie]. Flags: the low 3 bits pick the method; 0x80 asks the
// site that needs a key; 0x40 follows one of the page's links (or its redirect) as a browser
// would; bits 3-4 pick the catalogue: 1 a directory without files, 2 one with key files
// missing (answered with 503 where they are needed), else the full one.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "companions/helpers.h"
#include "web/web.h"

namespace fs = std::filesystem;
using namespace melvora;
using namespace melvora::companions::testing;

namespace {

const char* const KEY = "fuzzfuzzfuzzfuzz";

// A catalogue with every file filled past one page, codes that need encoding in a link, texts
// that need escaping, selections with every fact, and one whose item is gone; made once per
// run and removed at exit (kept in storage that outlives the static objects, which go before
// the exit handlers). Beside it, an empty directory and a copy with key files missing.
const fs::path& catalogues() {
  static const fs::path* dir = [] {
    const fs::path root =
        fs::temp_directory_path() / ("melvora-fuzz-web-" + std::to_string(getpid()));
    const fs::path p = root / "full";
    fs::create_directories(p);
    fs::create_directories(root / "empty");
    {
      companions::Station s(p.string());
      openAll(s);
      const std::vector<std::string> odd = {"A&B", "A+B", "A%1", "A B", "A/1", "A?1=2", "\201ber"};
      for (int i = 0; i < 30; ++i) {
        const std::string code =
            i < static_cast<int>(odd.size()) ? odd[i] : "A" + std::to_string(i);
        addAudio(s, code, i % 3 ? "<Artist> & \"co\"" : "\x01\x1B[31m",
                 i == 4 ? "" : "Title " + std::to_string(i % 11), i % 2 ? "LP" : "CD",
                 {"comment \x07 line", "", "\x9C 3"});
        addAudSel(s, code, 1, "<song>", 12345, {"sel \x1B memo"});
        if (i % 4 == 0) addAudSel(s, code, 2 + i, "Second " + std::to_string(i));
      }
      addAudSel(s, "GONE", 1, "Of an item deleted");
      for (int i = 0; i < 25; ++i) {
        const std::string code = "V" + std::to_string(i);
        addVideo(s, code, "Studio " + std::to_string(i % 4), i == 3 ? "" : "Film <" + code + ">",
                 i % 2 ? "VHS" : "DVD", {"tape"});
        addVidSel(s, {code, 1, "Part \"one\"", "Ada L\x84nd", "Tom & Co", "In\033es", 10, 2125,
                      " 0:24:10", {"a note"}});
        if (i % 5 == 0) addVidSel(s, {code, 2, "", "", "", "", 0, 0, "", {}});
      }
      addVidSel(s, {"GONE", 7, "Of a tape deleted", "", "", "", 0, 0, "", {}});
      auto& M = s.ctx.MED;
      for (int i = 0; i < 24; ++i) {
        M.FILE->CLEAR();
        M.MEDIA_CODE.set(i == 0 ? "LP" : i == 1 ? "CD" : i == 2 ? "<b>" : "M" + std::to_string(i));
        M.MEDIA_NAME.set("Type \x9C & " + std::to_string(i));
        M.FILE->ADD();
      }
      s.ctx.store.closeAll();
    }
    fs::copy(p, root / "damaged");
    for (const char* f : {"AUDIO.K02", "VID_SEL.K01"}) fs::remove(root / "damaged" / f);
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(catalogues(), ec);
    });
    return new fs::path(root);
  }();
  return *dir;
}

bool contains(std::string_view s, std::string_view part) {
  return s.find(part) != std::string_view::npos;
}

// The request's texts as the site reads them (path and every name and value), "" when the
// target does not parse.
std::string decoded(std::string_view target) {
  std::string why;
  auto t = web::parseTarget(target, &why);
  if (!t) return "";
  std::string out = t->path;
  for (const auto& [n, v] : t->query) out += "\n" + n + "\n" + v;
  return out;
}

// The links of a page: every href, with the one entity an address in it can hold undone.
std::vector<std::string> links(const std::string& body) {
  std::vector<std::string> out;
  for (std::size_t at = body.find("href=\""); at != std::string::npos;
       at = body.find("href=\"", at + 1)) {
    const std::size_t from = at + 6, end = body.find('"', from);
    if (end == std::string::npos) std::abort();
    std::string href = body.substr(from, end - from);
    for (std::size_t amp = href.find("&amp;"); amp != std::string::npos;
         amp = href.find("&amp;", amp + 1))
      href.replace(amp, 5, "&");
    out.push_back(std::move(href));
  }
  return out;
}

void checkReply(const web::Reply& r, std::string_view target, bool keyed, bool damaged) {
  switch (r.status) {
    case 200: case 204: case 303: case 400: case 403: case 404: case 405: case 414: break;
    case 503: if (damaged) break; [[fallthrough]];
    default: std::abort();
  }
  for (unsigned char c : r.body)
    if (c < 0x20 && c != '\n') std::abort();
  if (r.type.rfind("text/html", 0) == 0 && contains(r.body, "<script")) std::abort();
  // The key is shown only where the request itself held it (a page echoes what was asked).
  if (keyed && contains(r.body, KEY) && !contains(decoded(target), KEY) && !contains(target, KEY))
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* d, std::size_t n) {
  static web::Site open((catalogues() / "full").string());
  static web::Site keyed((catalogues() / "full").string(), KEY);
  static web::Site empty((catalogues() / "empty").string());
  static web::Site damaged((catalogues() / "damaged").string());
  if (n == 0) return 0;
  std::string in(reinterpret_cast<const char*>(d) + 1, n - 1);
  static const char* const methods[] = {"GET", "HEAD", "POST", "get", ""};
  const char* method = methods[(d[0] & 7) % 5];
  const bool useKey = d[0] & 0x80, follow = d[0] & 0x40;
  const std::size_t nl = in.find('\n');
  const std::string target = in.substr(0, nl);
  const std::string cookie = nl == std::string::npos ? "" : in.substr(nl + 1);
  const int which = d[0] >> 3 & 3;
  web::Site& site = useKey ? keyed : which == 1 ? empty : which == 2 ? damaged : open;
  const bool broken = !useKey && which == 2;
  const web::Reply r = site.answer(method, target, cookie);
  checkReply(r, target, useKey, broken);

  // Past the key only with it: in the cookie, or as ?key= answered with a redirect that drops
  // it from the address and keeps the rest of the request.
  std::string why;
  const auto t = web::parseTarget(target, &why);
  if (useKey && (r.status == 200 || r.status == 204) && !contains(cookie, KEY)) std::abort();
  if (r.status == 303) {
    if (!useKey || !t || !t->param("key") || *t->param("key") != KEY) std::abort();
    std::string location;
    for (const auto& [name, value] : r.headers)
      if (name == "Location") location = value;
    // On this site: "//name/..." would take the browser to another host.
    if (location.empty() || location[0] != '/' || location.rfind("//", 0) == 0) std::abort();
    // (Encoding may lengthen an address past what a request may be: that one is refused.)
    if (location.size() > web::MAX_TARGET) return 0;
    auto back = web::parseTarget(location, &why);
    if (!back || back->param("key") || back->path != t->path) std::abort();
    std::vector<std::pair<std::string, std::string>> rest;
    for (const auto& q : t->query)
      if (q.first != "key") rest.push_back(q);
    if (back->query != rest) std::abort();
    if (follow) {
      const web::Reply next = site.answer("GET", location, std::string("melvora_key=") + KEY);
      checkReply(next, location, true, false);
      if (next.status == 403 || next.status == 303) std::abort();
    }
    return 0;
  }

  // A link on a page leads to a page; an item's link may find no item (a selection outlives
  // its item).
  if (follow && r.status == 200 && r.type.rfind("text/html", 0) == 0) {
    const std::vector<std::string> all = links(r.body);
    if (all.empty()) std::abort();  // every page links to the others
    std::size_t pick = 0;
    for (std::size_t i = 0; i < n; ++i) pick = pick * 31 + d[i];
    const std::string& link = all[pick % all.size()];
    const web::Reply next = site.answer("GET", link, cookie);
    checkReply(next, link, useKey, broken);
    if (next.status != 200 && !(next.status == 404 && contains(link, "/item?")) &&
        !(next.status == 503 && broken))
      std::abort();
  }
  return 0;
}
