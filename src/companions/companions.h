// The melvora command's companions: subcommands that work on the catalogue of the current
// directory through the record store, beside running stations.
#pragma once

#include <memory>

namespace melvora::store {
class Env;
}

namespace melvora::companions {

// Runs the subcommand named by argv[1]; returns its exit status, or -1 when argv[1] names
// no subcommand (the caller then runs the catalogue).
int run(int argc, char** argv);
// The same, with the catalogue's files reached through `env` (a counting or faulty twin of
// the file layer) instead of the real one.
int run(int argc, char** argv, std::shared_ptr<store::Env> env);

}  // namespace melvora::companions
