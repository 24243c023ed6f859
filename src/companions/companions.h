// The melvora command's companions: subcommands that work on the catalogue of the current
// directory through the record store, beside running stations.
#pragma once

namespace melvora::companions {

// Runs the subcommand named by argv[1]; returns its exit status, or -1 when argv[1] names
// no subcommand (the caller then runs the catalogue).
int run(int argc, char** argv);

}  // namespace melvora::companions
