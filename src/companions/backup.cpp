// melvora backup DIR
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>

#include "companions/commands.h"
#include "store/maintenance.h"

namespace melvora::companions {

namespace fs = std::filesystem;

namespace {

const char* const BACKUP_HELP =
    "Usage: melvora backup DIR\n"
    "Copies the catalogue's six files with their comment and key files, and DISCOGS.LST (the\n"
    "copies the collection import added), into DIR (made if needed), while stations keep\n"
    "working: each file is copied whole, between two updates, and updates wait only while it\n"
    "is copied. DIR must not hold a catalogue already.\n"
    "melvora check run in DIR checks the copy; melvora restore DIR puts it back.\n";

// Copies the collection import's list, if there is one, to `to` (made afresh) and syncs it;
// never through a link, from a FIFO or device, or a list with another name. "" or why not.
std::string copyList(const std::string& to) {
  const int in = data::openPlain(COLLECTION_LIST, O_RDONLY, true);
  if (in < 0)
    return errno == ENOENT ? ""
                           : std::string("cannot copy ") + COLLECTION_LIST + ": it " +
                                 data::plainError(errno);
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  bool ok = out >= 0;
  char buf[65536];
  for (ssize_t n; ok && (n = ::read(in, buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0 && ::write(out, buf, std::size_t(n)) == n;
  }
  const int err = errno;
  ok = ok && ::fsync(out) == 0;
  ::close(in);
  if (out >= 0) ::close(out);
  return ok ? "" : std::string("cannot copy ") + COLLECTION_LIST + ": " + std::strerror(err);
}

int backupCommand(const Args& a) {
  const fs::path dir = a.positional[0];
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec || !fs::is_directory(dir)) {
    fail("backup", "cannot make the directory " + dir.string() + ": " + ec.message());
    return 2;
  }
  Station s;
  auto& c = s.ctx;
  store::File* files[] = {&c.AUDIO, &c.VIDEO, &c.MEDIA, &c.AUD_SEL, &c.VID_SEL, &c.USER};
  std::vector<std::string> names = {COLLECTION_LIST};
  for (store::File* f : files)
    for (const auto& n : store::diskFiles(f->decl())) names.push_back(n);
  for (const auto& n : names)
    if (fs::exists(dir / n)) {
      fail("backup", (dir / n).string() + " is there already; back up into a new directory");
      return 2;
    }
  if (fs::equivalent(dir, fs::current_path(), ec)) {
    fail("backup", "DIR is the catalogue's own directory");
    return 2;
  }
  // Copied into a directory of its own first, so a failed backup leaves no half copy in DIR.
  const fs::path part = dir / ".melvora-backup-part";
  fs::remove_all(part, ec);
  fs::create_directory(part, ec);
  if (ec) {
    fail("backup", "cannot make " + part.string() + ": " + ec.message());
    return 2;
  }
  auto abandon = [&](const std::string& why) {
    std::error_code e2;
    fs::remove_all(part, e2);
    fail("backup", why);
    return 1;
  };
  // The list before AUDIO.DAT: a copy the collection import adds meanwhile is then in the
  // backup's items but not in its list, which the next import mends; the other way round, the
  // copy would count as deleted.
  if (auto e = copyList((part / COLLECTION_LIST).string()); !e.empty()) return abandon(e);
  int copied = 0;
  for (store::File* f : files) {
    bool missing = false;
    if (auto e = openShared(c.store, *f, false, &missing); !e.empty()) return abandon(e);
    if (missing) {
      std::cout << f->decl().diskName << ": not there, not copied\n";
      continue;
    }
    int code = store::snapshot(*f, part.string());
    if (code) return abandon(codeFailure(*f, code));
    f->CLOSE();
    ++copied;
  }
  int onDisk = 0;
  for (const auto& e : fs::directory_iterator(part)) {
    fs::rename(e.path(), dir / e.path().filename(), ec);
    if (ec) return abandon("cannot move " + e.path().string() + " into " + dir.string());
    ++onDisk;
  }
  fs::remove(part, ec);
  std::cout << fileCount(copied, onDisk) << " backed up in " << dir.string() << "\n";
  return 0;
}

}  // namespace

const Subcommand BACKUP{
    .name = "backup",
    .help = BACKUP_HELP,
    .usage = "usage: melvora backup DIR",
    .operands = 1,
    .run = backupCommand,
};

}  // namespace melvora::companions
