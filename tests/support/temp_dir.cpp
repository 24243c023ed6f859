/*
 * Makes a uniquely named directory with mkdtemp, which writes the name into the template, and
 * removes the whole tree on destruction, a failed removal going into an error_code instead of
 * being thrown.
 */
#include "support/temp_dir.h"

#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

namespace melvora::testing {

TempDir::TempDir(const std::filesystem::path& parent) {
  std::string tmpl = (parent / "melvora-XXXXXX").string();
  if (!::mkdtemp(tmpl.data()))
    throw std::runtime_error("no temporary directory in " + parent.string() + ": " +
                             std::strerror(errno));
  path = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

}  // namespace melvora::testing
