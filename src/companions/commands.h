// The subcommands, each in a file of its own; run() picks one by argv[1].
#pragma once

#include "companions/common.h"

namespace melvora::companions {

int ownerCommand(int argc, char** argv);
int exportCommand(int argc, char** argv);
int importCommand(int argc, char** argv);
int discogsCommand(int argc, char** argv);  // argv[2] is "discogs"
int checkCommand(int argc, char** argv);
int renderCommand(int argc, char** argv);
int findCommand(int argc, char** argv);
int backupCommand(int argc, char** argv);
int restoreCommand(int argc, char** argv);

extern const char* const OWNER_HELP;
extern const char* const EXPORT_HELP;
extern const char* const IMPORT_HELP;
extern const char* const DISCOGS_HELP;
extern const char* const CHECK_HELP;
extern const char* const RENDER_HELP;
extern const char* const FIND_HELP;
extern const char* const BACKUP_HELP;
extern const char* const RESTORE_HELP;

}  // namespace melvora::companions
