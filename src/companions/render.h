// A printer stream (code page 437 text with CR, LF and FF, as the reports send it) laid out as
// pages of lines, as the paper would show them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace melvora::companions {

struct PrintedPage {
  std::vector<std::string> lines;  // code page 437 bytes, no trailing blanks
};

std::vector<PrintedPage> layOut(std::string_view stream);
// UTF-8: the lines of each page, pages parted by a form feed.
std::string pagesText(const std::vector<PrintedPage>& pages);
// A PDF file of the pages, one per page, monospaced; "" or the reason it failed.
std::string writePdf(const std::vector<PrintedPage>& pages, const std::string& path);

}  // namespace melvora::companions
