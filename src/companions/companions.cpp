#include "companions/companions.h"

#include <utility>

#include "companions/commands.h"

namespace melvora::companions {

namespace {

// A command of two words ahead of the one of its first word: "import discogs" before "import".
const Subcommand* const COMMANDS[] = {&OWNER, &EXPORT, &DISCOGS, &IMPORT, &CHECK,
                                      &RENDER, &FIND, &BACKUP, &RESTORE};

}  // namespace

int run(int argc, char** argv) {
  for (const Subcommand* c : COMMANDS)
    if (names(*c, argc, argv)) return runSubcommand(*c, argc, argv);
  return -1;
}

int run(int argc, char** argv, std::shared_ptr<store::Env> env) {
  // Puts the previous env back when the call ends, also when an exception leaves it.
  struct Restore {
    std::shared_ptr<store::Env> was;
    ~Restore() { stationEnv() = std::move(was); }
  } restore{std::exchange(stationEnv(), std::move(env))};
  return run(argc, argv);
}

}  // namespace melvora::companions
