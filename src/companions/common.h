// What the subcommands share: a station on the current directory's files, its opening and
// its file layer, and the catalogue's tables as rows of named columns. Their command line is
// subcommand.h's, their text data/text.h's.
#pragma once

#include <cstdint>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "data/data.h"
#include "data/files.h"
#include "data/text.h"
#include "screen/screen.h"

namespace melvora::companions {

// How backup and restore count what they copied, alike: "6 catalogue files (25 files on
// disk)", a catalogue file being a table's data file with its comment and key files.
std::string fileCount(int catalogueFiles, int onDisk);

// ---- a station of our own ----
// The file layer the stations below use (nullptr: the real one).
std::shared_ptr<store::Env>& stationEnv();

// Nothing is drawn: the console runs on a headless backend.
struct Station {
  explicit Station(std::string dir = ".");
  screen::Headless backend;
  screen::Console con;
  data::Context ctx;
};

// Opens a catalogue file for shared use. create: a missing file is created empty (as the
// catalogue does at start); otherwise a missing file counts as empty and `missing` is set.
// Missing keys are rebuilt when no other station has the file open. Returns "" or the reason.
std::string openShared(store::Store& st, store::File& f, bool create, bool* missing = nullptr);

// As openShared without creating, for the commands that read in record order (export, find):
// a key file that is damaged, or missing while another station has the file open, does not
// stop them. `note` then tells which key was left out; "" otherwise. With `aroundJournal`, a
// journal that cannot be replayed does not stop them either: the file is read with the updates
// its frames prove before the damage (store::shareAroundJournal), *aroundJournal is set and
// `note` tells so.
std::string openForReading(store::Store& st, store::File& f, bool* missing, std::string* note,
                           bool* aroundJournal = nullptr);

// "AUDIO.K02: INVALID KEY FILE": the store's last error, named by the disk file it concerns
// (the data file when the store names none).
std::string storeFailure(const store::Store& st, const store::File& f);
// The same for an error code a scan or a copy returned: a memo error names the memo file.
std::string codeFailure(const store::File& f, int code);

// Threads to read a whole file with: the processors this process may run on, within reason.
unsigned scanThreads();

// The release copies the collection import has added, one "RELEASE_ID COPY" a line, beside
// the catalogue's files: a copy deleted in the catalogue is not added again. backup and
// restore carry it with the files.
inline constexpr const char* COLLECTION_LIST = "DISCOGS.LST";

// ---- text ----
// The companions speak of text as the data layer has it, unqualified.
using data::decimalCell;
using data::memoLines;
using data::parseDecimalCell;
using data::parseTimeCell;
using data::rtrim;
using data::shown;
using data::timeCell;
using data::toCp437;
using data::toUtf8;
using data::trim;
using data::trimmedView;
using data::upper;
using data::upperChar;

// ---- the catalogue's tables ----
enum class Col : std::uint8_t { Text, Decimal, Long, Time, TimeText, Pattern, Memo };
struct Column {
  std::string name;  // header name: the field's name, COMMENT for the memo
  Col kind = Col::Text;
  int field = -1;  // index in the record; -1 for the memo
  int width = 0;   // Text, TimeText, Pattern: characters; Memo: characters per line
  int lines = 0;   // Memo
  int digits = 0, places = 0;
};
struct Table {
  std::string name;  // "audio"
  store::File* file = nullptr;
  std::vector<Column> columns;
};
// The table of a name (audio, video, media, audio-selections, video-selections, owner);
// nullopt when there is none.
std::optional<Table> table(data::Context& ctx, std::string_view name);
const char* tableNames();  // "audio, video, ..." for messages

// The value of a column in the record buffer as UTF-8.
std::string cell(const Table& t, const Column& c);
// The index of the column of that name in t.columns, -1 if none.
int columnIndex(const Table& t, std::string_view name);
// Puts a UTF-8 value into the record buffer; "" or why it is invalid. With `fitted`, a
// character the code page lacks is stored as its nearest and an overlong value (or comment
// line) is cut, each change added to `fitted` ("TITLE cut to 35 characters").
std::string setCell(const Table& t, const Column& c, std::string_view utf8,
                    std::vector<std::string>* fitted = nullptr);

}  // namespace melvora::companions

namespace melvora::companions {

// The file of the catalogue in the current directory (a data, memo, key or journal file, or
// DISCOGS.LST) that `path` names, through any link; "" when it names none.
std::string catalogueFile(const std::string& path);

// Output to a file named on the command line ("-" or "": standard output), written whole as
// data::WholeFile writes it: it appears only when it is complete, a device or FIFO is written
// through.
class Output {
 public:
  explicit Output(std::string path);
  ~Output();
  std::ostream& stream();
  bool ok() const { return file_ ? file_->ok() : error_.empty(); }
  const std::string& error() const { return file_ ? file_->error() : error_; }
  bool commit();  // false (and error()) when it could not be written whole

 private:
  std::string error_;
  std::unique_ptr<data::WholeFile> file_;
};

}  // namespace melvora::companions
