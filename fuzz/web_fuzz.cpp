// Requests of the web view from hostile input: any method, target and cookie gets a clear
// answer, no page carries a control byte or a script, and nothing crashes.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "data/data.h"
#include "screen/screen.h"
#include "web/web.h"

namespace fs = std::filesystem;
using namespace melvora;

namespace {

// A small catalogue with texts that need escaping, made once per run and removed at exit
// (kept in storage that outlives the static objects, which go before the exit handlers).
const fs::path& catalogue() {
  static const fs::path* dir = [] {
    fs::path p = fs::temp_directory_path() / ("melvora-fuzz-web-" + std::to_string(getpid()));
    fs::create_directories(p);
    screen::Headless backend;
    screen::Console con(backend);
    data::Context ctx(p.string(), con);
    for (store::File* f : {&ctx.AUDIO, &ctx.AUD_SEL, &ctx.MEDIA, &ctx.VIDEO, &ctx.VID_SEL})
      f->CREATE();
    for (int i = 0; i < 30; ++i) {
      ctx.AUDIO.CLEAR();
      ctx.AUD.AUDIO_CODE.set("A" + std::to_string(i));
      ctx.AUD.ARTIST.set(i % 3 ? "<Artist> & \"co\"" : "\x01\x1B[31m");
      ctx.AUD.TITLE.set("Title " + std::to_string(i));
      ctx.AUD.MEDIA.set("LP");
      ctx.AUD.COMMENT.set("comment \x07 line");
      ctx.AUDIO.ADD();
      ctx.AUD_SEL.CLEAR();
      ctx.SEA.ITEM_CODE.set("A" + std::to_string(i));
      ctx.SEA.NUMBER.setNum(1);
      ctx.SEA.TITLE.set("<song>");
      ctx.AUD_SEL.ADD();
    }
    ctx.store.closeAll();
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(catalogue(), ec);
    });
    return new fs::path(p);
  }();
  return *dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* d, std::size_t n) {
  static web::Site open(catalogue().string());
  static web::Site keyed(catalogue().string(), "fuzzfuzzfuzzfuzz");
  if (n == 0) return 0;
  std::string in(reinterpret_cast<const char*>(d) + 1, n - 1);
  static const char* const methods[] = {"GET", "HEAD", "POST", "get", ""};
  const char* method = methods[d[0] % 5];
  // target, then after a newline the cookie
  const std::size_t nl = in.find('\n');
  const std::string target = in.substr(0, nl);
  const std::string cookie = nl == std::string::npos ? "" : in.substr(nl + 1);
  web::Reply r = (d[0] & 0x80 ? keyed : open).answer(method, target, cookie);
  switch (r.status) {
    case 200: case 204: case 303: case 400: case 403: case 404: case 405: case 414: break;
    default: std::abort();
  }
  for (unsigned char c : r.body)
    if (c < 0x20 && c != '\n') std::abort();
  if (r.type.rfind("text/html", 0) == 0 && r.body.find("<script") != std::string::npos)
    std::abort();
  return 0;
}
