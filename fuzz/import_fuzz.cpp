// The import readers over hostile CSV and JSON, and now and then a whole dry-run import of
// the input into a catalogue: every row gets a verdict, nothing crashes.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "companions/companions.h"
#include "companions/csv.h"
#include "companions/json.h"

namespace fs = std::filesystem;
using namespace melvora::companions;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* d, std::size_t n) {
  std::string text(reinterpret_cast<const char*>(d), n);
  {
    std::istringstream in(text);
    CsvReader r(in);
    std::vector<std::string> cells;
    std::string error;
    for (int i = 0; i < 100000 && r.next(cells, error); ++i) {
    }
  }
  {
    std::istringstream in(text);
    JsonReader r(in);
    std::vector<std::pair<std::string, std::string>> obj;
    std::string error, fatal;
    for (int i = 0; i < 100000 && r.next(obj, error, fatal) && fatal.empty(); ++i) {
    }
  }
  if (n > 0 && d[0] % 8 == 0) {
    // removed at exit (kept in storage that outlives the static objects)
    static const fs::path& dir = *[] {
      auto* p = new fs::path(fs::temp_directory_path() /
                             ("melvora-fuzz-imp-" + std::to_string(getpid())));
      fs::create_directories(*p);
      std::atexit([] {
        std::error_code ec;
        fs::remove_all(dir, ec);
      });
      return p;
    }();
    fs::path file = dir / "input";
    {
      std::ofstream out(file, std::ios::binary | std::ios::trunc);
      out << text;
    }
    fs::path cwd = fs::current_path();
    fs::current_path(dir);
    static const char* tables[] = {"audio", "video-selections", "discogs", "media"};
    std::string table = tables[(n > 1 ? d[1] : 0) % 4];
    std::string path = file.string();
    char a0[] = "melvora", a1[] = "import", a3[] = "--dry-run";
    char* argv[] = {a0, a1, table.data(), path.data(), a3, nullptr};
    // Output of the import is not of interest here: keep it off the fuzzer's terminal.
    int saved = dup(1);
    FILE* null = std::fopen("/dev/null", "w");
    dup2(fileno(null), 1);
    run(table == "discogs" ? 4 : 5, argv);
    std::fflush(stdout);
    dup2(saved, 1);
    close(saved);
    std::fclose(null);
    fs::current_path(cwd);
  }
  return 0;
}
