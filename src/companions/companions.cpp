/*
 * Matches argv[1] against the subcommand names and hands the full argument list to the one that
 * fits; a standard exception that escapes a command becomes a message and status 2. The overload
 * with an env swaps the shared stationEnv() for one call, then goes through the same dispatch.
 */
#include "companions/companions.h"

#include <cstring>
#include <iostream>
#include <string>
#include <utility>

#include "companions/commands.h"

namespace melvora::companions {

int run(int argc, char** argv) {
  if (argc < 2) return -1;
  const std::string cmd = argv[1];
  try {
    if (cmd == "owner") return ownerCommand(argc, argv);
    if (cmd == "export") return exportCommand(argc, argv);
    if (cmd == "import") {
      if (argc > 2 && std::strcmp(argv[2], "discogs") == 0) return discogsCommand(argc, argv);
      return importCommand(argc, argv);
    }
    if (cmd == "check") return checkCommand(argc, argv);
    if (cmd == "render") return renderCommand(argc, argv);
    if (cmd == "find") return findCommand(argc, argv);
    if (cmd == "backup") return backupCommand(argc, argv);
    if (cmd == "restore") return restoreCommand(argc, argv);
  } catch (const std::bad_alloc&) {
    fail(cmd, "out of memory");
    return 2;
  } catch (const std::exception& e) {
    fail(cmd, e.what());
    return 2;
  }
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
