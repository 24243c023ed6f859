// A directory of a test's or a benchmark's own, made empty and removed with all it holds when
// the object goes.
#pragma once

#include <filesystem>
#include <string>

namespace melvora::testing {

class TempDir {
 public:
  // A new directory in `parent` (the system's temporary one unless told); throws when none
  // can be made, so that no test runs in a directory it does not own.
  explicit TempDir(const std::filesystem::path& parent = "/tmp");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  std::filesystem::path path;
  std::string str() const { return path.string(); }
};

}  // namespace melvora::testing
