// Text from abroad made to fit the catalogue's files (code page 437 in fields of fixed
// widths) as near as they allow, for import --fit and the collection import.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace melvora::companions {

// UTF-8 text as code page 437, each run of characters the code page lacks replaced by its
// nearest: a Latin letter without the mark the code page lacks (Á as A, ø as o), another
// script in Latin letters (ヒカル as hikaru), '?' where nothing is near. Characters the code
// page has stay as they are (á, ß, Σ). Each run replaced is added to `changed` as
// `"Á" as "A"`. nullopt: the text is not UTF-8.
std::optional<std::string> fitCp437(std::string_view utf8, std::vector<std::string>* changed);

}  // namespace melvora::companions
