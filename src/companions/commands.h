// The subcommands, each in a file of its own; run() picks one by its words on the line.
#pragma once

#include "companions/common.h"
#include "companions/subcommand.h"

namespace melvora::companions {

extern const Subcommand OWNER;
extern const Subcommand EXPORT;
extern const Subcommand IMPORT;
extern const Subcommand DISCOGS;  // "import discogs"
extern const Subcommand CHECK;
extern const Subcommand RENDER;
extern const Subcommand FIND;
extern const Subcommand BACKUP;
extern const Subcommand RESTORE;

}  // namespace melvora::companions
