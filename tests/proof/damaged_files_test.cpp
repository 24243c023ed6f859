// The whole program started on damaged catalogue files: every one of the six files, its memo
// and its key files cut, garbled, emptied or replaced by a directory. The program must show
// the error in the program-stop box (or carry on where the damage is one it mends, such as a
// missing key file), never crash or hang, and never write to a damaged file.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "data/data.h"
#include "screen/screen.h"
#include "shell/shell.h"
#include "store/format.h"
#include "support/manual_clock.h"
#include "support/temp_dir.h"
#include "wiring.h"

namespace fs = std::filesystem;
using namespace melvora;

namespace {

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A catalogue with a few records in every file, written through the store.
void fill(const fs::path& dir) {
  screen::Headless term;
  screen::Console con(term);
  data::Context ctx(dir.string(), con);
  for (store::File* f : {&ctx.AUDIO, &ctx.VIDEO, &ctx.MEDIA, &ctx.AUD_SEL, &ctx.VID_SEL, &ctx.USER})
    f->CREATE();
  for (int i = 0; i < 30; ++i) {
    std::string n = std::to_string(i);
    ctx.AUDIO.CLEAR();
    ctx.AUD.AUDIO_CODE.set("A" + n);
    ctx.AUD.ARTIST.set("Artist " + n);
    ctx.AUD.TITLE.set("Title " + n);
    ctx.AUD.MEDIA.set("CD");
    ctx.AUD.COMMENT.set("Comment " + n);
    ctx.AUDIO.GET(std::int64_t{0});
    ctx.AUDIO.ADD();
    ctx.VIDEO.CLEAR();
    ctx.VID.VIDEO_CODE.set("V" + n);
    ctx.VID.TITLE.set("Film " + n);
    ctx.VID.COMMENT.set("Notes " + n);
    ctx.VIDEO.GET(std::int64_t{0});
    ctx.VIDEO.ADD();
    ctx.AUD_SEL.CLEAR();
    ctx.SEA.ITEM_CODE.set("A" + n);
    ctx.SEA.NUMBER.setNum(1);
    ctx.SEA.TITLE.set("Song " + n);
    ctx.AUD_SEL.GET(std::int64_t{0});
    ctx.AUD_SEL.ADD();
    ctx.VID_SEL.CLEAR();
    ctx.SEL.ITEM_CODE.set("V" + n);
    ctx.SEL.NUMBER.setNum(1);
    ctx.SEL.DIRECTOR.set("Director " + n);
    ctx.VID_SEL.GET(std::int64_t{0});
    ctx.VID_SEL.ADD();
  }
  ctx.MEDIA.CLEAR();
  ctx.MED.MEDIA_CODE.set("CD");
  ctx.MED.MEDIA_NAME.set("Compact Disc");
  ctx.MEDIA.GET(std::int64_t{0});
  ctx.MEDIA.ADD();
  ctx.USER.CLEAR();
  ctx.USE.NAME.set("Owner");
  ctx.USER.GET(std::int64_t{0});
  ctx.USER.ADD();
  ASSERT_EQ(ctx.store.ERRORCODE(), 0) << ctx.store.ERROR();
}

// Starts the program with no keys: it stops at its first wait, the title screen or a box. On a
// clock of its own: an emptied data file is waited on for a while, as a creation that may
// still be running.
std::string firstScreen(const fs::path& dir) {
  screen::Headless term;
  screen::Console con(term);
  data::Context ctx(dir.string(), con, std::make_shared<melvora::testing::ManualClock>());
  wire(ctx.proc);
  try {
    shell::MELVORA(ctx);
  } catch (const screen::Headless::ScriptExhausted&) {
  } catch (const screen::ProgramExit&) {
  }
  std::string all;
  for (int r = 1; r <= screen::ROWS; ++r) all += term.row(r) + "\n";
  return all;
}

struct Damage {
  const char* name;
  std::function<void(const fs::path&)> apply;
  // Instead of apply, for damage that fits some files only: false where it does not.
  std::function<bool(const fs::path&)> forge = nullptr;
};

void cutTo(const fs::path& f, std::uintmax_t n) {
  fs::resize_file(f, std::min(n, fs::file_size(f)));
}
void flip(const fs::path& f, std::uintmax_t at) {
  std::fstream io(f, std::ios::in | std::ios::out | std::ios::binary);
  io.seekg(static_cast<std::streamoff>(at));
  char c = 0;
  io.read(&c, 1);
  io.clear();
  io.seekp(static_cast<std::streamoff>(at));
  c = static_cast<char>(c ^ 0x5A);
  io.write(&c, 1);
}

// Record 1's memo made to name a page beyond the end of the memo file, its directory page sealed
// again: the pages all check out, only following the memo's place shows the damage.
bool memoBeyondTheFile(const fs::path& f) {
  if (f.extension() != ".MEM") return false;
  std::string b = slurp(f);
  auto* u = reinterpret_cast<std::uint8_t*>(b.data());
  const std::uint32_t P = store::ondisk::MemoHeader::decode(u).pageBytes;
  const std::uint32_t top = store::ondisk::rd32(u + store::ondisk::kMemoTops);
  if (!top) return false;  // no memo in the file
  const std::uint32_t dir = store::ondisk::rd32(u + std::size_t(top) * P + store::ondisk::kMemoTableBase);
  std::uint8_t* entry = u + std::size_t(dir) * P + store::ondisk::kMemoTableBase;
  if (!dir || !store::ondisk::rd32(entry)) return false;
  store::ondisk::wr32(entry, std::uint32_t(b.size() / P) + 10);
  store::ondisk::sealPage(u + std::size_t(dir) * P, P);
  std::ofstream(f, std::ios::binary | std::ios::trunc) << b;
  return true;
}

}  // namespace

TEST(DamagedFiles, EveryFileEveryDamageGivesAClearErrorAndWritesNothing) {
  const melvora::testing::TempDir tmp;
  const fs::path& base = tmp.path;
  fs::path pristine = base / "pristine";
  fs::create_directories(pristine);
  fill(pristine);

  const Damage damages[] = {
      {"cut to 3 bytes", [](const fs::path& f) { cutTo(f, 3); }},
      {"cut in half", [](const fs::path& f) { cutTo(f, fs::file_size(f) / 2); }},
      {"cut by one byte", [](const fs::path& f) { cutTo(f, fs::file_size(f) - 1); }},
      {"emptied", [](const fs::path& f) { cutTo(f, 0); }},
      {"header byte flipped", [](const fs::path& f) { flip(f, 5); }},
      {"byte flipped in the middle", [](const fs::path& f) { flip(f, fs::file_size(f) / 2); }},
      {"replaced by a directory",
       [](const fs::path& f) {
         fs::remove(f);
         fs::create_directory(f);
       }},
      {"memo pointing beyond the file", nullptr, memoBeyondTheFile},
  };
  int tried = 0, boxes = 0, carried_on = 0;
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(pristine))
    if (e.path().extension() != ".JNL" && e.path().extension() != ".LCK" && e.file_size() > 0)
      files.push_back(e.path().filename());
  std::sort(files.begin(), files.end());
  ASSERT_GE(files.size(), 6u + 4 + 1 + 4 + 4 + 1);  // six data files, four memos, their keys

  for (const auto& file : files) {
    for (const auto& d : damages) {
      fs::path dir = base / "work";
      fs::remove_all(dir);
      fs::copy(pristine, dir);
      if (d.forge ? !d.forge(dir / file) : (d.apply(dir / file), false)) continue;
      std::string before = fs::is_directory(dir / file) ? "" : slurp(dir / file);
      std::string shown = firstScreen(dir);
      ++tried;
      SCOPED_TRACE(file.string() + " " + d.name);
      bool box = shown.find("Press Esc to quit program") != std::string::npos;
      bool title = shown.find("Press ENTER to begin") != std::string::npos;
      EXPECT_TRUE(box || title) << shown;
      if (box) {
        ++boxes;
        // The box names the file that failed.
        std::string stem = file.stem().string();
        EXPECT_NE(shown.find("Cannot Share " + stem + " - Error: "), std::string::npos) << shown;
      } else {
        ++carried_on;
        if (std::getenv("MELVORA_VERBOSE"))
          std::printf("carried on: %s %s\n", file.c_str(), d.name);
      }
      // Nothing wrote to the damaged file, unless it is a key file the start-up rebuilt, or an
      // empty data file: what a creation cut short leaves, made again.
      bool keyFile = file.extension().string().rfind(".K", 0) == 0;
      if (file.extension() == ".DAT" && std::string(d.name) == "emptied") {
        EXPECT_TRUE(title) << shown;
        EXPECT_GT(fs::file_size(dir / file), 0u);
      } else if (!keyFile && !fs::is_directory(dir / file)) {
        EXPECT_EQ(slurp(dir / file), before) << "the damaged file was written to";
      }
      if (d.forge) {
        // The memo's own read reports it.
        screen::Headless term;
        screen::Console con(term);
        data::Context ctx(dir.string(), con);
        for (store::File* f : {&ctx.AUDIO, &ctx.VIDEO, &ctx.AUD_SEL, &ctx.VID_SEL})
          if (f->decl().diskName == file.stem().string() + ".DAT") {
            f->GET(std::int64_t{1});
            EXPECT_EQ(ctx.store.ERRORCODE(), store::E_BAD_MEMO_FILE);
          }
      }
    }
  }
  std::printf("[ damage   ] %d damaged catalogues: %d stopped in the box, %d carried on\n", tried,
              boxes, carried_on);
}

TEST(DamagedFiles, AMissingFileOfEachKindIsCreatedOrRebuiltWithoutLoss) {
  const melvora::testing::TempDir tmp;
  const fs::path& base = tmp.path;
  fill(base);
  // Key files gone: rebuilt, and every record is found again by every key.
  for (const char* k : {"AUDIO.K02", "VIDEO.K01", "AUD_SEL.K01", "VID_SEL.K04", "MEDIA.K01"})
    fs::remove(base / k);
  std::string shown = firstScreen(base);
  EXPECT_NE(shown.find("Press ENTER to begin"), std::string::npos) << shown;
  screen::Headless term;
  screen::Console con(term);
  data::Context ctx(base.string(), con);
  ctx.AUDIO.SHARE();
  ASSERT_EQ(ctx.store.ERRORCODE(), 0) << ctx.store.ERROR();
  ctx.AUDIO.CLEAR();
  ctx.AUDIO.SET(ctx.AUD.ARTIST_KEY);
  int n = 0;
  for (ctx.AUDIO.NEXT(); ctx.store.ERRORCODE() == 0; ctx.AUDIO.NEXT()) ++n;
  EXPECT_EQ(n, 30);
}
