// melvora export TABLE [--format csv|json] [-o FILE]
#include <iostream>

#include "companions/commands.h"
#include "companions/rows.h"

namespace melvora::companions {

namespace {

// Turns one table of the catalogue into CSV or JSON. The arguments are settled first, then the
// table's file is opened, then the output, and the rows stream from one to the other until a final
// commit. Wrong arguments end with status 2 and a failed open, read or write with 1. With
// --salvage, damage that can be passed over is reported and remembered, and the finished export
// ends with 3.
const char* const EXPORT_HELP =
    "Usage: melvora export TABLE [--format csv|json] [-o FILE] [--salvage]\n"
    "Writes every record of TABLE (audio, video, media, audio-selections, video-selections,\n"
    "owner) as UTF-8, to standard output or FILE. CSV has a header row of field names;\n"
    "comments keep their line breaks; times are shown as h:mm:ss. Damaged keys do not stop\n"
    "it: records are read in their own order. --salvage writes every record of a damaged\n"
    "file that can still be read and names each page that cannot on standard error (with a\n"
    "journal that cannot be replayed, the updates its frames prove before the damage); the\n"
    "exit status is then 3 when rows, comments or updates were lost. With import, that is\n"
    "the way back from damage that check --repair cannot mend.\n"
    "melvora export html [-o FILE] writes the whole catalogue as one offline web page.\n";

int exportCommand(const Args& a) {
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
  const bool salvage = a.has("--salvage");
  bool missing = false, aroundJournal = false;
  std::string note;
  // Without --salvage the null pointer leaves no way to report a journal that was read around.
  if (auto e = openForReading(s.ctx.store, *t->file, &missing, &note,
                              salvage ? &aroundJournal : nullptr);
      !e.empty()) {
    // The message is only text, so the store's error code tells whether the journal is to blame
    // and --salvage is worth suggesting.
    const bool journal = s.ctx.store.ERRORCODE() == store::E_BAD_JOURNAL;
    fail("export", e + (journal && !salvage ? " (--salvage writes the records that can be read)"
                                            : ""));
    return 1;
  }
  if (!note.empty()) fail("export", note);
  // When both spellings are given, -o wins over --output.
  std::string path = a.value("-o")         ? *a.value("-o")
                     : a.value("--output") ? *a.value("--output")
                                           : "";
  Output out(path);
  if (!out.ok()) {
    fail("export", out.error());
    return 1;
  }
  const std::vector<std::string> names = store::diskFiles(t->file->decl());
  bool lost = aroundJournal;  // the updates from the journal's damage on
  // What n counts depends on the file: a page for disk 0, a record for the memo file. Either way
  // the export goes on, and lost changes the exit status.
  const std::function<void(int, std::uint32_t)> bad = [&](int disk, std::uint32_t n) {
    lost = true;
    if (disk == 0)
      fail("export", names[0] + " page " + std::to_string(n) +
                         " cannot be read: its records are not written");
    else
      fail("export", names[1] + ": the comment of record " + std::to_string(n) +
                         " cannot be read: the record is written without it");
  };
  if (auto e = writeRows(*t, fmt, out.stream(), salvage ? &bad : nullptr); !e.empty()) {
    // writeRows returns a message and no code, so damage is recognised by how the message ends.
    // Text added after the store's own wording would lose the hint.
    const bool damaged = e.ends_with(store::errorText(store::E_BAD_DATA_FILE)) ||
                         e.ends_with(store::errorText(store::E_BAD_MEMO_FILE));
    fail("export", e + (damaged && !salvage ? " (--salvage writes the records that can be read)"
                                            : ""));
    return 1;
  }
  // Each earlier failure returns without reaching this commit.
  if (!out.commit()) {
    fail("export", out.error());
    return 1;
  }
  return lost ? 3 : 0;
}

}  // namespace

// exportCommand reads positional[0] unchecked and so depends on the one operand declared here. The
// usage text calls tableNames() during static initialisation, so that function must not need
// objects another source file initialises dynamically.
const Subcommand EXPORT{
    .name = "export",
    .help = EXPORT_HELP,
    .usage = "name one table: " + std::string(tableNames()),
    .operands = 1,
    .valued = {"--format", "-o", "--output"},
    .flags = {"--salvage"},
    .run = exportCommand,
};

}  // namespace melvora::companions
