// What the pages and the offline file read alike.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "store/store.h"

namespace melvora::web {

struct Fact {
  const char* label;
  std::string html;
};
// The facts of the selection in S's buffer, as HTML: director, actors, counter and time of a
// video selection, the length of an audio one; empty ones left out.
std::vector<Fact> selectionFacts(const store::File& S, bool video);

// Reads the selections of the item `code` (code page 437) into S's buffer in the order of the
// main key, at most `max`, calling `each` for each. "" or the reason a read failed.
std::string eachSelection(store::Store& st, store::File& S, const std::string& code, int max,
                          const std::function<void()>& each);

}  // namespace melvora::web
