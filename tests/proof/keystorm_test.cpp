// The whole program under a storm of random keys, headless: every screen is reached sooner
// or later (menus, tables, forms, selection lists, reports, help), and whatever is typed the
// program must neither crash nor leave a file that does not verify.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <random>

#include "data/data.h"
#include "screen/screen.h"
#include "shell/shell.h"
#include "store/maintenance.h"
#include "support/temp_dir.h"
#include "wiring.h"

namespace fs = std::filesystem;
using namespace melvora;

namespace {

screen::Key randomKey(std::mt19937& rng) {
  // Mostly the keys that move through the program, enough characters to fill fields, and
  // now and then anything at all, including characters a field must refuse.
  static const screen::Key moves[] = {
      screen::K_ENTER,     screen::K_ENTER,     screen::K_DOWN,       screen::K_UP,
      screen::K_TAB,       screen::K_SHIFT_TAB, screen::K_PGDN,       screen::K_PGUP,
      screen::K_INS,       screen::K_DEL,       screen::K_CTRL_ENTER, screen::K_F1,
      screen::K_F2,        screen::K_F5,        screen::K_HOME,       screen::K_END,
      screen::K_LEFT,      screen::K_RIGHT,     screen::K_BACKSPACE,  screen::K_CTRL_PGUP,
      screen::K_CTRL_PGDN, screen::K_ESC,       screen::K_SHIFT_F1,   screen::K_F10,
  };
  unsigned r = rng() % 100;
  if (r < 45) return moves[rng() % (sizeof moves / sizeof moves[0])];
  if (r < 85) return static_cast<screen::Key>("ABCDEFGHIJ0123456789 abcxyz:-."[rng() % 30]);
  if (r < 97) return static_cast<screen::Key>(1 + rng() % 255);
  return r == 97 ? screen::K_CTRL_ESC : screen::K_ESC;
}

}  // namespace

TEST(KeyStorm, EveryScreenSurvivesRandomKeysAndTheFilesVerify) {
  const melvora::testing::TempDir tmp;
  const fs::path& dir = tmp.path;
  fs::path printer = dir / "printer.out";
  setenv("MELVORA_PRINTER", printer.c_str(), 1);
  std::mt19937 rng(42);
  const int sessions = std::getenv("MELVORA_LONG") ? 400 : 40;
  long keys = 0;
  for (int s = 0; s < sessions; ++s) {
    screen::Headless term;
    // Through the title screen first, then anything.
    term.push(screen::K_ENTER);
    for (int i = 0; i < 600; ++i) term.push(randomKey(rng));
    keys += 601;
    screen::Console con(term);
    data::Context ctx(dir.string(), con);
    wire(ctx.proc);
    try {
      shell::MELVORA(ctx);
    } catch (const screen::Headless::ScriptExhausted&) {
    } catch (const screen::ProgramExit&) {
    }
  }
  screen::Headless term;
  screen::Console con(term);
  data::Context ctx(dir.string(), con);
  for (store::File* f : {&ctx.AUDIO, &ctx.VIDEO, &ctx.MEDIA, &ctx.AUD_SEL, &ctx.VID_SEL}) {
    f->SHARE();
    ASSERT_EQ(ctx.store.ERRORCODE(), 0) << f->decl().name << ": " << ctx.store.ERROR();
    auto rep = store::verify(*f);
    EXPECT_TRUE(rep.ok) << f->decl().name << ": "
                        << (rep.problems.empty() ? "" : rep.problems.front());
  }
  std::printf(
      "[ storm    ] %d sessions, %ld keys; records: audio %lld, video %lld, media %lld, "
      "selections %lld + %lld\n",
      sessions, keys, static_cast<long long>(ctx.AUDIO.RECORDS()),
      static_cast<long long>(ctx.VIDEO.RECORDS()), static_cast<long long>(ctx.MEDIA.RECORDS()),
      static_cast<long long>(ctx.AUD_SEL.RECORDS()), static_cast<long long>(ctx.VID_SEL.RECORDS()));
}
