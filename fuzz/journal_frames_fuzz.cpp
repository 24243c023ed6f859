// Forges journal frames and headers whose checksums are all right, so that the input reaches
// what replay and a reading station make of them, not the checksum that would turn it away:
// page numbers inside, just past and far past a file (0x0FFFFFFF, 0xFFFFFFFF), lengths,
// generations, commit chains and counts, page images and changes; the header's mark,
// generation, counter and tail. The first opener replays them, or a station that has the file
// open and one that opens beside it read them as frames other stations committed.
// Input: [how][header value], then groups of [kind][disk][page mode][value: 4 bytes][gen and
// length][payload bytes...], described at forge().
// Whatever the frames say, opening, reading, check and salvage answer with an error code or
// good records; no file is made longer than it was plus the journal's length; a journal
// refused is named; read around, nothing is written and every update is refused.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "data/data.h"
#include "store/format.h"
#include "store/maintenance.h"
#include "store/store.h"
#include "support/mem_env.h"

using namespace melvora;
using melvora::testing::MemEnv;
namespace ondisk = store::ondisk;

namespace {

const std::string kDir = "catalogue";
const char* const kParts[] = {"AUDIO.DAT", "AUDIO.MEM", "AUDIO.K01",
                              "AUDIO.K02", "AUDIO.K03", "AUDIO.K04"};
constexpr std::uint32_t kDisks = sizeof kParts / sizeof kParts[0];
constexpr std::uint32_t P = 4096;
constexpr std::size_t kFrameBase = 65536;

std::string path(const char* f) {
  return kDir + "/" + f;
}
const std::string kJournal = path("AUDIO.JNL");

void addItem(store::File& a, int i) {
  a.CLEAR();
  a.setText(0, "C" + std::to_string(i));
  a.setText(1, "Artist " + std::to_string(i % 5));
  a.setText(2, "Title " + std::to_string(i));
  a.setText(3, "LP");
  a.setMemo(std::string(static_cast<std::size_t>(i * 37 % 700), 'm'));
  a.GET(std::int64_t{0});
  a.ADD();
}

// 40 items closed cleanly, then a session's journal whose updates (adds, a change, a delete)
// never reached the other files: the first opener replays them.
const MemEnv& templateFiles() {
  static const MemEnv t = [] {
    auto env = std::make_shared<MemEnv>();
    store::Store s(kDir, env);
    auto& a = s.declare(data::audioDecl());
    a.CREATE();
    for (int i = 0; i < 40; ++i) addItem(a, i);
    a.CLOSE();
    MemEnv out;
    out.files = env->take();
    a.SHARE();
    for (int i = 40; i < 44; ++i) addItem(a, i);
    a.GET(std::int64_t{3});
    a.setText(2, "Changed");
    a.PUT();
    a.GET(std::int64_t{7});
    a.DELETE();
    out.files[kJournal] = std::make_shared<MemEnv::Bytes>(*env->file(kJournal));
    return out;
  }();
  return t;
}

[[noreturn]] void broken(const char* what) {
  std::fprintf(stderr, "journal_frames_fuzz: %s\n", what);
  std::abort();  // one of the faults this target looks for
}

struct Reader {
  const std::uint8_t* d;
  std::size_t n, i = 0;
  bool more(std::size_t k) const { return i + k <= n; }
  std::uint8_t u8() { return i < n ? d[i++] : 0; }
  std::uint32_t u32() {
    std::uint32_t v = 0;
    for (int k = 0; k < 4; ++k) v = v << 8 | u8();
    return v;
  }
};

// How the input places its frames and what it does to the header: bits 0-1 where the frames
// go (0 at the header's tail, 1 from the frame base, 2 at the journal's end), bit 2 the
// header's tail moved past them, bit 3 its counter moved, bit 4 its mark set to value % 5, bit 5
// its generation moved by value / 16 - 8; bit 6 a station has the file open first and reads
// the frames as another station's commits; bit 7 check's verify instead of salvage.
struct How {
  int at;
  bool tail, counter, mark, gen, beside, verify;
  std::uint8_t value;
};

// Frames of each group, appended in turn: kind % 5 is 0 a page image, 1 changes, 2 a commit
// of the frames since the last (its chain and count right), 3 a commit whose chain or count is
// off, 4 raw bytes; disk % 8 (6 and 7 past the file's disk files); page mode % 6: 0 a page
// inside the file, 1 up to three past its end, 2 0xFFFFFFFF, 3 0x0FFFFFFF, 4 the value as it
// is, 5 up to 63 past the end. Gen and length: bits 0-1 the generation (the header's, one
// before, one after, or the value), bits 2-3 a page image's length (the page, half, one byte
// short, the value's low byte) or the number of runs of a changes frame.
std::vector<std::uint8_t> forge(Reader& in, const MemEnv& env, std::uint64_t gen) {
  std::vector<std::uint8_t> out;
  std::uint64_t chain = gen;
  std::uint32_t pending = 0;
  for (int frames = 0; frames < 32 && in.more(8) && out.size() < (1u << 20); ++frames) {
    const std::uint8_t kind = in.u8() % 5, disk = in.u8() % 8, mode = in.u8() % 6;
    const std::uint32_t value = in.u32();
    const std::uint8_t genLen = in.u8();
    const std::uint32_t d = disk < kDisks ? disk : kDisks + disk;
    const MemEnv::Bytes* file = disk < kDisks ? env.files.at(path(kParts[disk])).get() : nullptr;
    const std::uint32_t pages = file ? std::uint32_t(file->size() / P) : 1;
    std::uint32_t page = 0;
    switch (mode) {
      case 0:
        page = value % std::max<std::uint32_t>(pages, 1);
        break;
      case 1:
        page = pages + value % 4;
        break;
      case 2:
        page = 0xFFFFFFFF;
        break;
      case 3:
        page = 0x0FFFFFFF;
        break;
      case 4:
        page = value;
        break;
      default:
        page = pages + value % 64;
        break;
    }
    const std::uint64_t fgen = (genLen & 3) == 0   ? gen
                               : (genLen & 3) == 1 ? gen - 1
                               : (genLen & 3) == 2 ? gen + 1
                                                   : gen ^ value;
    std::vector<std::uint8_t> payload;
    std::uint32_t type = ondisk::kFramePage;
    if (kind == 0) {
      // A page as its file holds it (or a zeroed one), a few bytes changed, sealed again.
      payload.assign(P, 0);
      if (file && std::size_t(page % std::max<std::uint32_t>(pages, 1)) * P + P <= file->size())
        std::copy_n(file->begin() + std::ptrdiff_t(page % pages) * P, P, payload.begin());
      for (int k = 0; k < 4 && in.more(3); ++k) {
        const std::uint32_t at = (std::uint32_t(in.u8()) << 8 | in.u8()) % P;
        payload[at] = in.u8();
      }
      ondisk::sealPage(payload.data(), P);
      const int len = genLen >> 2 & 3;
      if (len == 1) payload.resize(P / 2);
      if (len == 2) payload.resize(P - 1);
      if (len == 3) payload.resize(value & 0xFF);
    } else if (kind == 1) {
      type = ondisk::kFrameChanges;
      for (int runs = 1 + (genLen >> 2 & 3); runs > 0 && in.more(3); --runs) {
        const std::uint32_t off = (std::uint32_t(in.u8()) << 8 | in.u8()) % (P + 16);
        const std::uint32_t len = 1 + in.u8() % 32;
        payload.insert(payload.end(), {std::uint8_t(off), std::uint8_t(off >> 8), std::uint8_t(len),
                                       std::uint8_t(len >> 8)});
        for (std::uint32_t k = 0; k < len; ++k) payload.push_back(in.u8());
      }
    } else if (kind == 2 || kind == 3) {
      type = ondisk::kFrameCommit;
      payload.resize(8);
      ondisk::wr64(payload.data(), kind == 2 ? chain : chain ^ value);
      page = kind == 2 || (value & 1) ? pending : pending + 1;
    } else {
      const std::size_t len = value % 200;
      for (std::size_t k = 0; k < len; ++k) out.push_back(in.u8());
      continue;
    }
    std::uint8_t head[ondisk::kFrameHeadBytes];
    ondisk::FrameHead{ondisk::kMagicFrame,
                   type,
                   fgen,
                   type == ondisk::kFrameCommit ? 0 : d,
                   page,
                   std::uint32_t(payload.size()),
                   0}
        .encode(head, payload.data());
    out.insert(out.end(), head, head + sizeof head);
    out.insert(out.end(), payload.begin(), payload.end());
    if (type == ondisk::kFrameCommit) {
      chain = gen;
      pending = 0;
    } else {
      chain = ondisk::FrameHead::decode(head).chain(chain);
      ++pending;
    }
  }
  return out;
}

// Writes the frames and the header as the input says; returns false when the journal has no
// header to forge over.
bool forgeJournal(Reader& in, MemEnv& env, const How& how) {
  MemEnv::Bytes& j = *env.files.at(kJournal);
  ondisk::JournalHeader h;
  if (j.size() < ondisk::kJournalHeaderBytes ||
      !ondisk::JournalHeader::decode(j.data(), ondisk::kJournalHeaderBytes, h))
    return false;
  if (how.gen) h.gen += std::uint64_t(std::int64_t(how.value / 16) - 8);
  const std::vector<std::uint8_t> frames = forge(in, env, h.gen);
  const std::size_t at = how.at == 0   ? std::max<std::size_t>(h.tail, kFrameBase)
                         : how.at == 1 ? kFrameBase
                                       : std::max(j.size(), kFrameBase);
  if (j.size() < at + frames.size()) j.resize(at + frames.size());
  std::copy(frames.begin(), frames.end(), j.begin() + std::ptrdiff_t(at));
  if (how.tail) h.tail = at + frames.size();
  if (how.counter) h.counter += 1;
  if (how.mark) h.dirty = how.value % 5;
  h.encode(j.data());
  return true;
}

std::vector<std::size_t> sizes(MemEnv& env) {
  std::vector<std::size_t> s;
  for (const char* f : kParts) s.push_back(env.file(path(f)) ? env.file(path(f))->size() : 0);
  return s;
}
std::vector<std::size_t> longer(std::vector<std::size_t> a, const std::vector<std::size_t>& b) {
  for (std::size_t i = 0; i < a.size(); ++i) a[i] = std::max(a[i], b[i]);
  return a;
}

// No disk file longer than it was plus the frames the journal held: a frame can make a file
// longer only by a page it holds whole.
void bounded(MemEnv& env, const std::vector<std::size_t>& before, std::size_t frames,
             std::size_t slack) {
  const std::vector<std::size_t> now = sizes(env);
  for (std::size_t i = 0; i < now.size(); ++i)
    if (now[i] > before[i] + frames + slack) broken("a file made longer than its frames allow");
}

// An error is a code with its text, and a refused journal is named.
void clear(store::Store& s) {
  const int code = s.ERRORCODE();
  if (code == store::E_DISK_FULL) broken("a file grew until the disk was full");
  if (code && s.ERROR().empty()) broken("an error without its text");
  if (code == store::E_BAD_JOURNAL && s.ERRORFILE() != "AUDIO.JNL")
    broken("a refused journal not named");
}

void readAll(store::Store& s, store::File& a, const How& how) {
  for (std::int64_t r = 0; r <= 50; r += r < 6 ? 1 : 7) {
    a.GET(r);
    clear(s);
  }
  a.CLEAR();
  a.SET(store::KeyRef{1});
  for (int i = 0; i < 60 && s.ERRORCODE() == 0; ++i) a.NEXT();
  clear(s);
  if (how.verify)
    store::verify(a);
  else
    store::salvage(
        a, [](int, std::uint32_t) {}, [](std::int64_t) { return true; });
  clear(s);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* d, std::size_t n) {
  static const auto env = std::make_shared<MemEnv>();
  env->reset(templateFiles());
  Reader in{d, n};
  const std::uint8_t bits = in.u8();
  const How how{bits & 3 ? (bits & 3) % 3 : 0,
                (bits & 4) != 0,
                (bits & 8) != 0,
                (bits & 16) != 0,
                (bits & 32) != 0,
                (bits & 64) != 0,
                (bits & 128) != 0,
                in.u8()};
  const std::vector<std::size_t> before = sizes(*env);

  store::Store s(kDir, env);
  auto& a = s.declare(data::audioDecl());
  if (how.beside) {
    // Opened first (its replay puts the session in place), then the forged frames come as
    // another station's commits: this station catches up with them, and one opens beside it.
    a.SHARE();
    if (s.ERRORCODE() != 0) return 0;
  }
  if (!forgeJournal(in, *env, how)) return 0;
  const std::vector<std::size_t> forged = sizes(*env);
  const std::size_t frames =
      env->file(kJournal)->size() - std::min(env->file(kJournal)->size(), kFrameBase);
  if (how.beside) {
    readAll(s, a, how);
    store::Store b(kDir, env);
    auto& bf = b.declare(data::audioDecl());
    bf.SHARE();
    clear(b);
    if (b.ERRORCODE() == 0) readAll(b, bf, how);
  } else {
    a.SHARE();
    clear(s);
    if (s.ERRORCODE() == store::E_BAD_JOURNAL) {
      // Read around it: nothing of the journal is written, every update refused.
      const MemEnv::Bytes journal = *env->file(kJournal);
      if (store::shareAroundJournal(a) == 0) {
        readAll(s, a, how);
        a.CLEAR();
        a.setText(0, "NEW");
        a.GET(std::int64_t{0});
        a.ADD();
        if (s.ERRORCODE() == 0) broken("an update read around a journal");
        a.CLOSE();
        const MemEnv::Bytes& now = *env->file(kJournal);
        if (now.size() != journal.size() ||
            !std::equal(now.begin(), now.begin() + ondisk::kJournalHeaderBytes, journal.begin()) ||
            (now.size() > kFrameBase &&
             !std::equal(now.begin() + kFrameBase, now.end(), journal.begin() + kFrameBase)))
          broken("a journal read around was written");
      }
      clear(s);
      bounded(*env, before, frames, 0);
      store::replayLostJournal(a);  // the repair: what the frames prove before the damage
      clear(s);
      a.SHARE();
      clear(s);
    }
    if (s.ERRORCODE() == 0) readAll(s, a, how);
  }
  bounded(*env, longer(before, forged), frames, 0);
  // An update must fail cleanly or succeed; the checkpoint at the close is bounded as well.
  a.CLEAR();
  a.setText(0, "NEW");
  a.GET(std::int64_t{0});
  a.ADD();
  clear(s);
  a.CLOSE();
  bounded(*env, longer(before, forged), frames, 16 * P);
  return 0;
}
