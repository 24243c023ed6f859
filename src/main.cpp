// The melvora command: with no arguments it runs the catalogue in the current directory;
// a first argument names a companion subcommand.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "companions/companions.h"
#include "data/data.h"
#include "screen/screen.h"
#include "screen/terminal.h"
#include "shell/shell.h"
#include "web/web.h"
#include "wiring.h"

namespace {

const char* const USAGE =
    "Usage: melvora [-C DIR] [COMMAND [ARGUMENTS...]]\n"
    "\n"
    "Without a command, runs the catalogue of sound and video recordings kept in the\n"
    "current directory (AUDIO.DAT, VIDEO.DAT, MEDIA.DAT, AUD_SEL.DAT, VID_SEL.DAT,\n"
    "USER.DAT and their memo and key files; missing files are created). It needs a\n"
    "terminal of at least 80 x 25 characters.\n"
    "\n"
    "Commands work on the catalogue of the current directory, beside running stations:\n"
    "  backup DIR         copy the catalogue's files into DIR, stations working meanwhile\n"
    "  check              verify every file of the catalogue; --repair rebuilds keys\n"
    "  export TABLE       write a table as CSV or JSON (export html: the whole catalogue)\n"
    "  find TEXT          list the items and selections that contain TEXT\n"
    "  import TABLE FILE  add the rows of a CSV or JSON file (import discogs FILE: a\n"
    "                     collection export of the record-collecting site)\n"
    "  owner              show or change the owner's name and address\n"
    "  render FILE        turn printed reports into a PDF or plain text\n"
    "  restore DIR        put a backup made by backup back in place\n"
    "  serve              show the catalogue to a web browser, read only\n"
    "Run \"melvora COMMAND --help\" for a command's own options.\n"
    "\n"
    "  -C DIR     work on the catalogue in DIR instead of the current directory\n"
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
  // Options before the command: each -C DIR changes into DIR (relative to the one before, as
  // git -C does), so the catalogue and every relative path after it are taken from there.
  int at = 1;
  while (at < argc) {
    const char* a = argv[at];
    if (std::strcmp(a, "--help") == 0 || std::strcmp(a, "-h") == 0) {
      std::fputs(USAGE, stdout);
      return 0;
    }
    if (std::strcmp(a, "--version") == 0) {
      std::printf("melvora %s\n", MELVORA_VERSION);
      return 0;
    }
    if (std::strncmp(a, "-C", 2) != 0) break;
    const char* dir = a[2] != '\0' ? a + 2 : (at + 1 < argc ? argv[at + 1] : nullptr);
    if (dir == nullptr || *dir == '\0') {
      std::fprintf(stderr, "melvora: -C needs a directory (see melvora --help)\n");
      return 2;
    }
    if (::chdir(dir) != 0) {
      std::fprintf(stderr, "melvora: cannot change to directory %s: %s\n", dir, std::strerror(errno));
      return 2;
    }
    at += a[2] != '\0' ? 1 : 2;
  }
  if (at < argc) {
    // the command and its arguments, behind the program's own name
    std::vector<char*> args{argv[0]};
    args.insert(args.end(), argv + at, argv + argc);
    args.push_back(nullptr);
    const int n = static_cast<int>(args.size()) - 1;
    char** const v = args.data();
    if (std::strcmp(v[1], "serve") == 0) return melvora::web::serveCommand(n, v);
    if (std::strcmp(v[1], "export") == 0 && n > 2 && std::strcmp(v[2], "html") == 0)
      return melvora::web::exportHtmlCommand(n, v);
    const int status = melvora::companions::run(n, v);
    if (status >= 0) return status;
    std::fprintf(stderr, "melvora: unknown command '%s' (see melvora --help)\n", argv[at]);
    return 2;
  }
  if (!isatty(STDIN_FILENO) || !isatty(STDOUT_FILENO)) {
    std::fprintf(stderr, "melvora: the catalogue needs a terminal on standard input and output\n");
    return 1;
  }
  return runCatalogue();
}
