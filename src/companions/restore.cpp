// melvora restore DIR
#include <ctime>
#include <filesystem>
#include <iostream>

#include "companions/commands.h"
#include "store/maintenance.h"

namespace melvora::companions {

namespace fs = std::filesystem;

namespace {

const char* const RESTORE_HELP =
    "Usage: melvora restore DIR\n"
    "Puts the backup in DIR back in place of the catalogue in the current directory. The\n"
    "backup is checked first; the files it replaces are kept in a directory\n"
    "before-restore-DATE-TIME. DISCOGS.LST goes with its catalogue: the backup's takes the\n"
    "place of the one here. Refused while any station has the catalogue open.\n";

// The backup must be whole before anything here is touched: each of its files opens and
// verifies. 0, or the status of the failure told.
int checkBackup(const fs::path& dir) {
  Station b(dir.string());
  int found = 0;
  for (store::File* f :
       {&b.ctx.AUDIO, &b.ctx.VIDEO, &b.ctx.MEDIA, &b.ctx.AUD_SEL, &b.ctx.VID_SEL, &b.ctx.USER}) {
    if (!fs::exists(dir / f->decl().diskName)) continue;
    ++found;
    f->SHARE();
    if (b.ctx.store.ERRORCODE()) {
      fail("restore", "the backup's " + f->decl().diskName +
                          " cannot be opened: " + b.ctx.store.ERROR() + "; nothing was changed");
      return 1;
    }
    store::CheckReport r = store::verify(*f);
    if (!r.ok) {
      fail("restore", "the backup's " + f->decl().diskName + " is damaged (" +
                          (r.problems.empty() ? std::string("?") : r.problems[0]) +
                          "); nothing was changed");
      return 1;
    }
    f->CLOSE();
  }
  if (!found) {
    fail("restore", dir.string() + " holds no catalogue files");
    return 2;
  }
  return 0;
}

// Each file is held for this station alone while it is replaced, so that no station opens it
// half way; and none may have it open now. Damage does not stop it: the backup replaces it.
bool holdFiles(data::Context& c, const std::vector<store::File*>& files) {
  for (store::File* f : files) {
    if (!fs::exists(f->decl().diskName)) continue;
    f->OPEN();
    const int code = c.store.ERRORCODE();
    if (code == store::E_ACCESS_DENIED || (code == 0 && store::openElsewhere(*f))) {
      fail("restore", "a station has " + f->decl().diskName +
                          " open; close the catalogue on every station first. Nothing was "
                          "changed");
      return false;
    }
    if (code && code != store::E_KEY_FILE_MISSING && code != store::E_MEMO_NOT_FOUND &&
        code != store::E_INVALID_KEY_FILE && code != store::E_BAD_DATA_FILE &&
        code != store::E_BAD_MEMO_FILE) {
      fail("restore", storeFailure(c.store, *f) + ". Nothing was changed");
      return false;
    }
  }
  return true;
}

// Made here, never one found under the name (a link to elsewhere would take the old files):
// a second restore in the same second gets a name of its own. Empty when it cannot be made.
fs::path makeSaved() {
  char stamp[32];
  std::time_t now = std::time(nullptr);
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", std::localtime(&now));
  std::error_code ec;
  fs::path saved = fs::path("before-restore-") += stamp;
  for (int n = 2; !fs::create_directory(saved, ec) && !ec && n < 100; ++n)
    saved = (fs::path("before-restore-") += stamp) += "-" + std::to_string(n);
  if (ec || !fs::is_directory(fs::symlink_status(saved))) {
    fail("restore", "cannot make " + saved.string() + ": " +
                        (ec ? ec.message() : std::string("it is there already")) +
                        ". Nothing was changed");
    return {};
  }
  return saved;
}

// The names swapped into place: a journal of the old files goes too, or it would be replayed
// onto the restored ones, and the collection import's list goes with its catalogue (the
// backup's, or none).
std::vector<std::string> restoredNames(const std::vector<store::File*>& files) {
  std::vector<std::string> names;
  for (store::File* f : files) {
    for (const auto& n : store::diskFiles(f->decl())) names.push_back(n);
    names.push_back(store::textIndexName(f->decl()));  // moved aside: built again when needed
  }
  names.push_back(COLLECTION_LIST);
  return names;
}

// What the backup brings, counted as backup counts: a journal is the store's working file
// (the check of the backup may have left one), never copied by backup.
std::string restoredCount(const fs::path& dir, const std::vector<std::string>& names,
                          const std::vector<store::File*>& files) {
  int restored = 0, onDisk = 0;
  for (const auto& n : names) {
    if (!fs::exists(dir / n) || n.ends_with(".JNL")) continue;
    ++onDisk;
    for (store::File* f : files)
      if (n == f->decl().diskName) ++restored;
  }
  return fileCount(restored, onDisk);
}

// The backup is copied in beside the files and swapped into place by the store in one step.
int putInPlace(data::Context& c, const fs::path& dir, const std::vector<store::File*>& files,
               const fs::path& saved) {
  const std::vector<std::string> names = restoredNames(files);
  const std::string count = restoredCount(dir, names, files);
  std::string where;
  bool committed = false;
  if (const int code = store::replaceFiles(c.store, dir.string(), names, saved.string(), &where,
                                           &committed)) {
    const std::string why = where + ": " + store::errorText(code);
    if (!committed) {
      std::error_code ec;
      fs::remove(saved, ec);
      fail("restore", "cannot put the backup in place (" + why + "). Nothing was changed");
    } else {
      fail("restore", "cannot finish putting the backup in place (" + why +
                          "); the next station that opens the catalogue finishes it. The old "
                          "files are in " +
                          saved.string());
    }
    return 1;
  }
  c.store.closeAll();
  std::cout << count << " restored from " << dir.string()
            << "; the files they replaced are in " << saved.string() << "\n";
  return 0;
}

int restoreCommand(const Args& a) {
  const fs::path dir = a.positional[0];
  std::error_code ec;
  if (!fs::is_directory(dir)) {
    fail("restore", dir.string() + " is not a directory");
    return 2;
  }
  if (fs::equivalent(dir, fs::current_path(), ec)) {
    fail("restore", "DIR is the catalogue's own directory");
    return 2;
  }
  if (const int status = checkBackup(dir)) return status;
  Station s;
  auto& c = s.ctx;
  const std::vector<store::File*> files = {&c.AUDIO,   &c.VIDEO,   &c.MEDIA,
                                           &c.AUD_SEL, &c.VID_SEL, &c.USER};
  if (!holdFiles(c, files)) return 1;
  const fs::path saved = makeSaved();
  if (saved.empty()) return 1;
  return putInPlace(c, dir, files, saved);
}

}  // namespace

const Subcommand RESTORE{
    .name = "restore",
    .help = RESTORE_HELP,
    .usage = "usage: melvora restore DIR",
    .operands = 1,
    .run = restoreCommand,
};

}  // namespace melvora::companions
