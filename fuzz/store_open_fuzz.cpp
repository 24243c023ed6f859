// Opens a catalogue file damaged as the input says, and reads it every way the program does.
// Input: groups of [file][op][offset hi][offset lo][len][bytes...]; file picks the data, memo,
// a key file or the journal of AUDIO; op 0 overwrites, 1 cuts the file there, 2 appends; with
// 0x80 in op, the 4 KiB pages an overwrite touched get their checksums made right again, so
// that the damage reaches what reads the pages' insides.
// The journal holds committed updates that were not yet written in place (as after a power
// loss), so opening replays them. Whatever the damage, the store must answer with an error
// code or good records: never crash, hang, or read outside its buffers.
#include <cstdint>
#include <string>

#include "data/data.h"
#include "store/format.h"
#include "store/maintenance.h"
#include "store/store.h"
#include "support/mem_env.h"

using namespace melvora;
using melvora::testing::MemEnv;

namespace {

const char* const kFiles[] = {"AUDIO.DAT", "AUDIO.MEM", "AUDIO.K01", "AUDIO.K02",
                              "AUDIO.K03", "AUDIO.K04", "AUDIO.JNL"};
constexpr std::size_t kFileCount = sizeof kFiles / sizeof kFiles[0];
const std::string kDir = "catalogue";

std::string path(const char* f) {
  return kDir + "/" + f;
}

void addItem(store::File& a, int i) {
  a.CLEAR();
  a.setText(0, "C" + std::to_string(i));
  a.setText(1, "Artist " + std::to_string(i % 7));
  a.setText(2, "Title " + std::to_string(i));
  a.setText(3, i % 3 ? "LP" : "CD");
  a.setMemo(std::string(static_cast<std::size_t>(i * 13 % 900), 'm'));
  a.GET(std::int64_t{0});
  a.ADD();
}

// The catalogue every input starts from: 60 items, one deleted, closed cleanly; then a
// journal from a later session whose updates (adds, a change, a delete) never reached the
// other files.
const MemEnv& templateFiles() {
  static const MemEnv t = [] {
    auto env = std::make_shared<MemEnv>();
    store::Store s(kDir, env);
    auto& a = s.declare(data::audioDecl());
    a.CREATE();
    for (int i = 0; i < 60; ++i) addItem(a, i);
    a.CLEAR();
    a.setText(0, "C5");
    a.GET(a.key("AUDIO_KEY"));
    a.DELETE();
    a.CLOSE();
    MemEnv out;
    out.files = env->take();
    a.SHARE();
    for (int i = 60; i < 64; ++i) addItem(a, i);
    a.CLEAR();
    a.setText(0, "C7");
    a.GET(a.key("AUDIO_KEY"));
    a.setText(2, "Changed");
    a.PUT();
    a.GET(std::int64_t{9});
    a.DELETE();
    out.files[path("AUDIO.JNL")] = std::make_shared<MemEnv::Bytes>(*env->file(path("AUDIO.JNL")));
    return out;
  }();
  return t;
}

void damage(MemEnv& env, const std::uint8_t* d, std::size_t n) {
  std::size_t i = 0;
  while (i + 5 <= n) {
    MemEnv::Bytes* f = env.file(path(kFiles[d[i] % kFileCount]));
    const int op = (d[i + 1] & 0x7F) % 3;
    const bool reseal = d[i + 1] & 0x80;
    const std::size_t off = (std::size_t{d[i + 2]} << 8 | d[i + 3]) * 7;
    const std::size_t len = d[i + 4];
    i += 5;
    const std::size_t take = std::min(len, n - i);
    if (f) {
      if (op == 1) {
        f->resize(std::min(off, f->size()));
      } else {
        const std::size_t at = op == 2 ? f->size() : std::min(off, f->size());
        if (f->size() < at + take) f->resize(at + take);
        std::copy(d + i, d + i + take, f->begin() + static_cast<std::ptrdiff_t>(at));
        constexpr std::size_t P = 4096;
        for (std::size_t pg = at / P; reseal && op == 0 && take && pg <= (at + take - 1) / P &&
                                      (pg + 1) * P <= f->size();
             ++pg)
          store::ondisk::sealPage(f->data() + pg * P, P);
      }
    }
    i += take;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* d, std::size_t n) {
  static const auto env = std::make_shared<MemEnv>();  // its buffers serve every input
  env->reset(templateFiles());
  damage(*env, d, n);

  store::Store s(kDir, env);
  auto& a = s.declare(data::audioDecl());
  a.SHARE();
  if (s.ERRORCODE() != 0) return 0;
  // Each key a few steps both ways, and the one the input picks (by its length) all the way in
  // one direction: over many inputs every key is walked whole both ways, and each input
  // stays quick.
  const int whole = int(n % 8);
  for (int k = 0; k < 4; ++k) {
    const int forward = whole == 2 * k ? 200 : 4, back = whole == 2 * k + 1 ? 200 : 4;
    a.CLEAR();
    a.SET(store::KeyRef{k});
    for (int i = 0; i < forward && s.ERRORCODE() == 0; ++i) a.NEXT();
    a.CLEAR(1);
    a.SET(store::KeyRef{k}, store::KeyRef{k});
    for (int i = 0; i < back; ++i) {
      a.PREVIOUS();
      if (s.ERRORCODE() != 0) break;
    }
  }
  // By number: verify below reads every record; these take GET's own path, past the end too.
  for (std::int64_t r = 0; r <= a.RECORDS() + 2 && r < 200; r += r < 8 ? 1 : 9) a.GET(r);
  // What check reads (every page and key), or what export reads (the records in their order),
  // as the input's length picks.
  if (n / 8 % 2)
    store::verify(a);
  else
    store::scanViews(a, 1, [](unsigned, const store::RecordView&) { return true; });
  // An update on a damaged file must fail cleanly or succeed; never make things worse.
  a.CLEAR();
  a.setText(0, "NEW");
  a.GET(std::int64_t{0});
  a.ADD();
  a.CLOSE();
  return 0;
}
