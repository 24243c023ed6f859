// The frame every page of the web view shares, and its style sheet.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "web/web.h"

namespace melvora::web {

// A whole page: the title (UTF-8, escaped here), the navigation and search box, the body
// (HTML). `item` marks an item's page, for its style.
Reply page(const std::string& title, const std::string& body, bool item = false);
// A page that says what went wrong; `html` is HTML already.
Reply errorPage(int status, const std::string& title, const std::string& html);
// The search form, filled with the text (UTF-8) and the libraries asked for.
std::string searchForm(const std::string& text, const std::string& in, bool big);
// Comment lines (code page 437) as a block; "" for none.
std::string commentBlock(const std::vector<std::string>& lines);
std::string commentBlock(const std::vector<std::string_view>& lines);
const std::string& styleSheet();

}  // namespace melvora::web
