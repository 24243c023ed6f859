// The melvora command: with no arguments it runs the catalogue in the current directory;
// a first argument names a companion subcommand.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <string>

#include "companions/companions.h"
#include "data/data.h"
#include "screen/screen.h"
#include "screen/terminal.h"
#include "shell/shell.h"
#include "web/web.h"
#include "wiring.h"

namespace {

const char* const USAGE =
    "Usage: melvora [COMMAND [ARGUMENTS...]]\n"
    "\n"
    "Without a command, runs the catalogue of sound and video recordings kept in the\n"
    "current directory (AUDIO.DAT, VIDEO.DAT, MEDIA.DAT, AUD_SEL.DAT, VID_SEL.DAT,\n"
    "USER.DAT and their memo and key files; missing files are created). It needs a\n"
    "terminal of at least 80 x 25 characters.\n"
    "\n"
    "Commands work on the catalogue of the current directory, beside running stations:\n"
    "  owner, import, export, check, render, find, backup, restore, serve\n"
    "Run \"melvora COMMAND --help\" for a command's own options.\n"
    "\n"
    "  --help     show this text and exit\n"
    "  --version  show the version and exit\n";

// Runs the catalogue on the terminal. The context is destroyed (files closed, holds released)
// before the console and the terminal (which restores the terminal's state), whichever way
// the program ends.
int runCatalogue() {
  std::string error;
  std::unique_ptr<melvora::screen::Terminal> terminal = melvora::screen::Terminal::open(&error);
  if (!terminal) {
    std::fprintf(stderr, "melvora: %s\n",
                 error.empty() ? "cannot use the terminal" : error.c_str());
    return 1;
  }
  int status = 0;
  std::string failure;
  try {
    melvora::screen::Console console(*terminal);
    melvora::data::Context ctx(".", console);
    melvora::wire(ctx.proc);
    melvora::shell::MELVORA(ctx);
  } catch (const std::exception& e) {
    failure = e.what();
    status = 1;
  } catch (const melvora::screen::ProgramExit& e) {
    status = e.status;
  }
  terminal.reset();
  if (!failure.empty()) std::fprintf(stderr, "melvora: %s\n", failure.c_str());
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) {
    if (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0) {
      std::fputs(USAGE, stdout);
      return 0;
    }
    if (std::strcmp(argv[1], "--version") == 0) {
      std::printf("melvora %s\n", MELVORA_VERSION);
      return 0;
    }
    if (std::strcmp(argv[1], "serve") == 0) return melvora::web::serveCommand(argc, argv);
    if (std::strcmp(argv[1], "export") == 0 && argc > 2 && std::strcmp(argv[2], "html") == 0)
      return melvora::web::exportHtmlCommand(argc, argv);
    const int status = melvora::companions::run(argc, argv);
    if (status >= 0) return status;
    std::fprintf(stderr, "melvora: unknown command '%s' (see melvora --help)\n", argv[1]);
    return 2;
  }
  if (!isatty(STDIN_FILENO) || !isatty(STDOUT_FILENO)) {
    std::fprintf(stderr, "melvora: the catalogue needs a terminal on standard input and output\n");
    return 1;
  }
  return runCatalogue();
}
