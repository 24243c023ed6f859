// The help window over any help file: topics of any length, titles of any bytes, binary
// bytes, no line ends; with the editing page at the foot when the first byte is odd.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "screen/screen.h"

namespace fs = std::filesystem;
using namespace melvora::screen;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* d, std::size_t n) {
  // removed at exit (kept in storage that outlives the static objects)
  static const fs::path& dir = *[] {
    auto* p = new fs::path(fs::temp_directory_path() /
                           ("melvora-fuzz-help-" + std::to_string(getpid())));
    fs::create_directories(*p);
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(dir, ec);
    });
    return p;
  }();
  const fs::path file = dir / "MELVORA.HLP";
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(d), static_cast<std::streamsize>(n));
  }
  // The topic asked for: the first line's text after an '@', if any, else a fixed one.
  std::string topic = "START_HL";
  std::string text(reinterpret_cast<const char*>(d), n);
  if (auto at = text.find('@'); at != std::string::npos)
    topic = text.substr(at + 1, text.find('\n', at) == std::string::npos ? 12 : 8);
  Headless term;
  term.push({K_PGDN, K_DOWN, K_END, K_UP, K_PGUP, K_HOME, K_ESC});
  Console con(term);
  con.helpFile(file.string());
  try {
    con.showHelp(topic, n > 0 && (d[0] & 1) ? Console::EDITING_TOPIC : "");
  } catch (const Headless::ScriptExhausted&) {
  }
  return 0;
}
