// The files the program writes besides the catalogue's own (which the store guards): the
// printer's PRINTER.PRN and the collection import's DISCOGS.LST beside the catalogue, and the
// files named on the command line (export -o, the PDF of render). A name planted by someone
// else never makes the program write through it, and a device named on purpose is never
// replaced by a file.
#pragma once

#include <memory>
#include <ostream>
#include <string>
#include <string_view>

namespace melvora::data {

// Opens a file kept beside the catalogue as open(2) does, with `flags` (O_CREAT makes it
// 0666 less the umask), but never through a link in its name (ELOOP), never a FIFO, device or
// directory (ENXIO: it is opened non-blocking and looked at before use, so a FIFO cannot hold
// the open up), and with `oneName` never a file with another hard link (EMLINK). The
// descriptor stays non-blocking and close-on-exec. -1 with errno on failure.
int openPlain(const std::string& path, int flags, bool oneName);
// What openPlain's errno means, for a message: "is a link", "has other hard links", ...
std::string plainError(int err);

// A file written whole. An existing device or FIFO (reached through links too) is written
// through, as a shell's redirection would; anything else is written under a temporary name
// beside it, synced and renamed over it at commit() (keeping the mode of the file it
// replaces), and the directory synced: it appears only complete, and a failed or abandoned
// write leaves the old file as it was. A link to a file is replaced itself when it lies in the
// current directory (the catalogue's: a link planted there is never followed), its target
// when it lies elsewhere.
class WholeFile {
 public:
  explicit WholeFile(std::string path);
  ~WholeFile();  // not committed: the temporary file goes
  WholeFile(const WholeFile&) = delete;
  WholeFile& operator=(const WholeFile&) = delete;

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  const std::string& path() const { return path_; }
  bool write(std::string_view bytes);  // false (and error()) on the first failure
  std::ostream& stream();              // buffered writes through write()
  bool commit();                       // false (and error()) when it was not written whole

 private:
  std::string path_;    // as given, for messages
  std::string target_;  // the name that is replaced
  std::string temp_;    // empty when written through
  int fd_ = -1;
  std::string error_;
  bool done_ = false;
  struct Buf;
  std::unique_ptr<Buf> buf_;
  std::unique_ptr<std::ostream> stream_;
  void failed(const std::string& what, int err);
};

}  // namespace melvora::data
