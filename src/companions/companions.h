// The melvora command's companions: subcommands that work on the catalogue of the current
// directory through the record store, beside running stations.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace melvora::data {
struct Context;
}

namespace melvora::companions {

// Runs the subcommand named by argv[1]; returns its exit status, or -1 when argv[1] names
// no subcommand (the caller then runs the catalogue).
int run(int argc, char** argv);

// ---- find's matching, for every view of the catalogue that searches as find does ----
// Texts are code page 437, without their trailing blanks.
struct FoundSelection {
  std::int64_t rec = 0;  // its record number
  std::int64_t number = 0;
  std::string title, director, actor, actress, counter, time;  // counter "1.0-20.5", time as shown
  std::vector<std::string> comment;                             // the matching lines
};
struct FoundItem {
  bool itemFound = false, itemMatched = false;  // the item exists; it matched on its own
  std::string code, artist, title, media;
  std::vector<std::string> comment;  // the matching lines
  std::vector<FoundSelection> sels;  // in record order
};
// Searches ctx's catalogue for `text` (code page 437, not empty) as `melvora find` does; `in` is
// "audio", "video", "selections" or "all". `each` is called once per library with hits
// ("audio", then "video"), with the hits by item code. Files not open yet are opened for
// shared use. Returns "" or why the search failed.
using FoundEach =
    std::function<void(const char* library, const std::map<std::string, FoundItem>& items)>;
std::string findMatches(data::Context& ctx, std::string_view text, std::string_view in,
                        const FoundEach& each);

}  // namespace melvora::companions
