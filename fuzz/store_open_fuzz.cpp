// Opens a catalogue file damaged as the input says, and reads it every way the program does.
// Input: groups of [file][op][offset hi][offset lo][len][bytes...]; file picks the data,
// memo or a key file of AUDIO; op 0 overwrites, 1 cuts the file there, 2 appends; with 0x80 in
// op, the 4 KiB pages an overwrite touched get their checksums made right again, so that the
// damage reaches what reads the pages' insides.
// Whatever the damage, the store must answer with an error code or good records: never
// crash, hang, or read outside its buffers.
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "data/data.h"
#include "store/format.h"
#include "store/store.h"

namespace fs = std::filesystem;
using namespace melvora;

namespace {

const fs::path& templateDir() {
  static const fs::path dir = [] {
    fs::path d = fs::temp_directory_path() / ("melvora-fuzz-tmpl-" + std::to_string(getpid()));
    fs::create_directories(d);
    store::Store s(d.string());
    auto& a = s.declare(data::audioDecl());
    a.CREATE();
    for (int i = 0; i < 60; ++i) {
      a.CLEAR();
      a.setText(0, "C" + std::to_string(i));
      a.setText(1, "Artist " + std::to_string(i % 7));
      a.setText(2, "Title " + std::to_string(i));
      a.setText(3, i % 3 ? "LP" : "CD");
      a.setMemo(std::string(static_cast<std::size_t>(i * 13 % 900), 'm'));
      a.GET(std::int64_t{0});
      a.ADD();
    }
    a.CLEAR();
    a.setText(0, "C5");
    a.GET(a.key("AUDIO_KEY"));
    a.DELETE();
    a.CLOSE();
    return d;
  }();
  return dir;
}

const char* const kFiles[] = {"AUDIO.DAT", "AUDIO.MEM", "AUDIO.K01",
                              "AUDIO.K02", "AUDIO.K03", "AUDIO.K04"};

void damage(const fs::path& dir, const std::uint8_t* d, std::size_t n) {
  std::size_t i = 0;
  while (i + 5 <= n) {
    fs::path f = dir / kFiles[d[i] % 6];
    const int op = (d[i + 1] & 0x7F) % 3;
    const bool reseal = d[i + 1] & 0x80;
    std::size_t off = (std::size_t{d[i + 2]} << 8 | d[i + 3]) * 7;
    std::size_t len = d[i + 4];
    i += 5;
    std::size_t take = std::min(len, n - i);
    std::error_code ec;
    auto size = fs::file_size(f, ec);
    if (ec) continue;
    if (op == 1) {
      fs::resize_file(f, std::min<std::uintmax_t>(off, size), ec);
    } else {
      std::fstream io(f, std::ios::in | std::ios::out | std::ios::binary);
      io.seekp(op == 2 ? static_cast<std::streamoff>(size)
                       : static_cast<std::streamoff>(std::min<std::uintmax_t>(off, size)));
      const auto at = static_cast<std::uintmax_t>(io.tellp());
      io.write(reinterpret_cast<const char*>(d + i), static_cast<std::streamsize>(take));
      io.flush();
      constexpr std::uintmax_t P = 4096;
      for (std::uintmax_t pg = at / P; reseal && op == 0 && take && pg <= (at + take - 1) / P;
           ++pg) {
        std::uint8_t page[P];
        io.seekg(static_cast<std::streamoff>(pg * P));
        if (!io.read(reinterpret_cast<char*>(page), P)) break;
        store::fmt::sealPage(page, P);
        io.seekp(static_cast<std::streamoff>(pg * P));
        io.write(reinterpret_cast<const char*>(page), P);
      }
    }
    i += take;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* d, std::size_t n) {
  const fs::path& tmpl = templateDir();
  static const fs::path work =
      fs::temp_directory_path() / ("melvora-fuzz-work-" + std::to_string(getpid()));
  std::error_code ec;
  fs::remove_all(work, ec);
  fs::create_directories(work);
  for (const char* f : kFiles) fs::copy_file(tmpl / f, work / f, ec);
  damage(work, d, n);

  store::Store s(work.string());
  auto& a = s.declare(data::audioDecl());
  a.SHARE();
  if (s.ERRORCODE() != 0) return 0;
  for (int k = 0; k < 4; ++k) {
    a.CLEAR();
    a.SET(store::KeyRef{k});
    for (int i = 0; i < 200 && s.ERRORCODE() == 0; ++i) a.NEXT();
    a.CLEAR(1);
    a.SET(store::KeyRef{k}, store::KeyRef{k});
    for (int i = 0; i < 200; ++i) {
      a.PREVIOUS();
      if (s.ERRORCODE() != 0) break;
    }
  }
  for (std::int64_t r = 0; r <= a.RECORDS() + 2 && r < 200; ++r) a.GET(r);
  // An update on a damaged file must fail cleanly or succeed; never make things worse.
  a.CLEAR();
  a.setText(0, "NEW");
  a.GET(std::int64_t{0});
  a.ADD();
  return 0;
}
