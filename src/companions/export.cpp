// melvora export TABLE [--format csv|json] [-o FILE]
#include <iostream>

#include "companions/commands.h"
#include "companions/rows.h"

namespace melvora::companions {

const char* const EXPORT_HELP =
    "Usage: melvora export TABLE [--format csv|json] [-o FILE]\n"
    "Writes every record of TABLE (audio, video, media, audio-selections, video-selections,\n"
    "owner) as UTF-8, to standard output or FILE. CSV has a header row of field names;\n"
    "comments keep their line breaks; times are shown as h:mm:ss.\n"
    "melvora export html [-o FILE] writes the whole catalogue as one offline web page.\n";

int exportCommand(int argc, char** argv) {
  Args a = parseArgs(argc, argv, 2, {"--format", "-o", "--output"}, {"--help"});
  if (a.has("--help")) {
    std::cout << EXPORT_HELP;
    return 0;
  }
  if (!a.error.empty() || a.positional.size() != 1) {
    fail("export", a.error.empty() ? "name one table: " + std::string(tableNames()) : a.error);
    return 2;
  }
  Format fmt = Format::Csv;
  if (auto f = a.value("--format")) {
    if (*f == "json")
      fmt = Format::Json;
    else if (*f != "csv") {
      fail("export", "the format is csv or json, not \"" + *f + "\"");
      return 2;
    }
  }
  Station s;
  auto t = table(s.ctx, a.positional[0]);
  if (!t) {
    fail("export", "no table \"" + a.positional[0] + "\"; the tables are " + tableNames());
    return 2;
  }
  bool missing = false;
  if (auto e = openShared(s.ctx.store, *t->file, false, &missing); !e.empty()) {
    fail("export", e);
    return 1;
  }
  std::string path = a.value("-o")         ? *a.value("-o")
                     : a.value("--output") ? *a.value("--output")
                                           : "";
  Output out(path);
  if (!out.ok()) {
    fail("export", out.error());
    return 1;
  }
  if (auto e = writeRows(*t, fmt, out.stream()); !e.empty()) {
    fail("export", e);
    return 1;
  }
  if (!out.commit()) {
    fail("export", out.error());
    return 1;
  }
  return 0;
}

}  // namespace melvora::companions
