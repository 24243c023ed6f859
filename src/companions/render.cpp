// melvora render FILE [--pdf OUT | --text]
#include "companions/render.h"

#include <cairo-pdf.h>
#include <cairo.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>

#include "companions/commands.h"
#include "screen/cp437.h"

namespace melvora::companions {

namespace {

const char* const RENDER_HELP =
    "Usage: melvora render FILE [--pdf OUT | --text]\n"
    "Turns a printer stream (what the reports print: code page 437 text with CR, LF and\n"
    "form feeds) into a PDF with one page per form feed (--pdf OUT), or into UTF-8 text on\n"
    "standard output (--text, the default). FILE \"-\" reads standard input, so reports\n"
    "can be printed to a PDF with MELVORA_PRINTER='|melvora render - --pdf report.pdf'.\n";

// Hostile streams (one endless line, millions of line feeds) must not take all memory.
constexpr std::size_t MAX_COLUMNS = 400;
// A line feed that brings the count to this many starts a new page, so no page holds more lines
// than this.
constexpr std::size_t MAX_LINES = 1000;
constexpr std::size_t MAX_STREAM = std::size_t(256) << 20;
}  // namespace

// Walks the bytes as a print head would: line and col say where the next character lands, and only
// printable bytes put anything in a page. There is at least one page in the result, even for an
// empty stream.
std::vector<PrintedPage> layOut(std::string_view s) {
  std::vector<PrintedPage> pages(1);
  std::size_t line = 0, col = 0;
  bool pending = false;  // something printed or fed since the last form feed
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    // Taken afresh for each byte, because adding a page can move the vector's elements; the cases
    // that add one go on to the next byte without using ls again.
    auto& ls = pages.back().lines;
    switch (b) {
      case '\r':
        col = 0;
        continue;
      case '\n':
        // a bare LF also returns the carriage: streams from other tools end lines with LF only
        ++line, col = 0, pending = true;
        if (line >= MAX_LINES) pages.emplace_back(), line = 0;
        continue;
      case '\f':
        pages.emplace_back();
        line = col = 0, pending = false;
        continue;
      case '\t':
        // Moves to the next multiple of 8 without printing: column 0 or 7 goes to 8, column 8 to
        // 16.
        col = (col / 8 + 1) * 8;
        continue;
      case '\b':
        if (col > 0) --col;
        continue;
      case 0x1B:
        // When the escape is the last byte, i just passes the end and the loop stops.
        ++i;
        continue;  // a printer escape and its command byte: no ink
      default:
        break;
    }
    if (b < 32 || b == 0x7F) continue;
    // The column stays where it is until a CR, LF, form feed or backspace brings it back, so the
    // rest of an overlong line is dropped, not wrapped.
    if (col >= MAX_COLUMNS) continue;
    pending = true;
    // Lines come into being only when something is printed on them; line feeds alone take no
    // memory within a page.
    if (ls.size() <= line) ls.resize(line + 1);
    std::string& l = ls[line];
    if (l.size() <= col) l.resize(col + 1, ' ');
    // printing a blank over a character leaves it on the paper
    if (b != ' ') l[col] = static_cast<char>(b);
    ++col;
  }
  // "A\f" gives one page, but "A\f\f" gives two, the second blank: only the page opened by the
  // last form feed is dropped.
  if (!pending && pages.size() > 1) pages.pop_back();  // the stream ended with a form feed
  for (auto& p : pages) {
    // For a line of blanks only, find_last_not_of gives npos, and npos + 1 wraps to 0, so the
    // whole line is erased.
    for (auto& l : p.lines) l.erase(l.find_last_not_of(' ') + 1);
    while (!p.lines.empty() && p.lines.back().empty()) p.lines.pop_back();
  }
  return pages;
}

std::string pagesText(const std::vector<PrintedPage>& pages) {
  std::string out;
  for (std::size_t p = 0; p < pages.size(); ++p) {
    if (p) out += '\f';
    for (const auto& l : pages[p].lines) out += screen::toUtf8(l) + "\n";
  }
  return out;
}

namespace {

// Arms of the box characters: up, down, left, right; 1 single line, 2 double.
struct Arms {
  std::uint8_t up, down, left, right;
};
// Indexed by the code page 437 byte. Entries not set here keep four zero arms, which is how
// writePdf tells that a byte is not a box character.
std::array<Arms, 256> boxArms() {
  std::array<Arms, 256> a{};
  auto set = [&](int b, int u, int d, int l, int r) {
    a[static_cast<std::size_t>(b)] = {std::uint8_t(u), std::uint8_t(d), std::uint8_t(l),
                                      std::uint8_t(r)};
  };
  set(0xB3, 1, 1, 0, 0), set(0xB4, 1, 1, 1, 0), set(0xB5, 1, 1, 2, 0), set(0xB6, 2, 2, 1, 0);
  set(0xB7, 0, 2, 1, 0), set(0xB8, 0, 1, 2, 0), set(0xB9, 2, 2, 2, 0), set(0xBA, 2, 2, 0, 0);
  set(0xBB, 0, 2, 2, 0), set(0xBC, 2, 0, 2, 0), set(0xBD, 2, 0, 1, 0), set(0xBE, 1, 0, 2, 0);
  set(0xBF, 0, 1, 1, 0), set(0xC0, 1, 0, 0, 1), set(0xC1, 1, 0, 1, 1), set(0xC2, 0, 1, 1, 1);
  set(0xC3, 1, 1, 0, 1), set(0xC4, 0, 0, 1, 1), set(0xC5, 1, 1, 1, 1), set(0xC6, 1, 1, 0, 2);
  set(0xC7, 2, 2, 0, 1), set(0xC8, 2, 0, 0, 2), set(0xC9, 0, 2, 0, 2), set(0xCA, 2, 0, 2, 2);
  set(0xCB, 0, 2, 2, 2), set(0xCC, 2, 2, 0, 2), set(0xCD, 0, 0, 2, 2), set(0xCE, 2, 2, 2, 2);
  set(0xCF, 1, 0, 2, 2), set(0xD0, 2, 0, 1, 1), set(0xD1, 0, 1, 2, 2), set(0xD2, 0, 2, 1, 1);
  set(0xD3, 2, 0, 0, 1), set(0xD4, 1, 0, 0, 2), set(0xD5, 0, 1, 0, 2), set(0xD6, 0, 2, 0, 1);
  set(0xD7, 2, 2, 1, 1), set(0xD8, 1, 1, 2, 2), set(0xD9, 1, 0, 1, 0), set(0xDA, 0, 1, 0, 1);
  return a;
}

// Lines drawn from cell edge to cell edge, so that frames and rules join without gaps
// whatever the font's glyphs look like.
void drawBox(cairo_t* cr, const Arms& a, double x, double y, double w, double h) {
  // The two strokes of a double line run at d on either side of the cell's centre.
  const double cx = x + w / 2, cy = y + h / 2, d = std::min(w, h) * 0.16;
  auto seg = [&](double x0, double y0, double x1, double y1) {
    cairo_move_to(cr, x0, y0);
    cairo_line_to(cr, x1, y1);
  };
  // where a line along one axis meets the other axis: 0 none (to the far side), 1 single, 2 double
  auto meetV = [&](int side, double sign) {
    // The y where a vertical stroke ends, given the horizontal arm on its side; sign is -1 for a
    // stroke from the top, 1 for one from the bottom. From the top it ends at cy + d with no arm
    // there, at cy for a single one, and at cy - d, the nearer line, for a double one.
    return cy + sign * (side == 0 ? -d : side == 1 ? 0 : d);
  };
  auto meetH = [&](int side, double sign) {
    return cx + sign * (side == 0 ? -d : side == 1 ? 0 : d);
  };
  const bool dblV = a.up == 2 || a.down == 2, dblH = a.left == 2 || a.right == 2;
  if (a.up == 1) seg(cx, y, cx, a.left || a.right ? (dblH ? cy + d : cy) : cy);
  if (a.down == 1) seg(cx, y + h, cx, a.left || a.right ? (dblH ? cy - d : cy) : cy);
  if (a.left == 1) seg(x, cy, a.up || a.down ? (dblV ? cx + d : cx) : cx, cy);
  if (a.right == 1) seg(x + w, cy, a.up || a.down ? (dblV ? cx - d : cx) : cx, cy);
  // Each of the two strokes looks at the arm on its own side. For 0xBC (up and left double) the
  // left stroke stops at cy - d and the right one at cy + d, just where the left arm's upper and
  // lower lines end, so both corners close.
  if (a.up == 2) {
    seg(cx - d, y, cx - d, meetV(a.left, -1));
    seg(cx + d, y, cx + d, meetV(a.right, -1));
  }
  if (a.down == 2) {
    seg(cx - d, y + h, cx - d, meetV(a.left, 1));
    seg(cx + d, y + h, cx + d, meetV(a.right, 1));
  }
  if (a.left == 2) {
    seg(x, cy - d, meetH(a.up, -1), cy - d);
    seg(x, cy + d, meetH(a.down, -1), cy + d);
  }
  if (a.right == 2) {
    seg(x + w, cy - d, meetH(a.up, 1), cy - d);
    seg(x + w, cy + d, meetH(a.down, 1), cy + d);
  }
  cairo_stroke(cr);
}

// Returns false, with nothing drawn, for a byte that is not a shade or block, so that the caller
// prints it as text.
bool drawBlock(cairo_t* cr, unsigned char b, double x, double y, double w, double h) {
  double alpha = 1;
  switch (b) {
    case 0xB0:
      alpha = 0.25;
      break;
    case 0xB1:
      alpha = 0.5;
      break;
    case 0xB2:
      alpha = 0.75;
      break;
    case 0xDB:
      break;
    case 0xDC:
      // y must move before h is halved: with a height of 12 the lower half starts 6 down and is 6
      // high.
      y += h / 2, h /= 2;
      break;
    case 0xDD:
      w /= 2;
      break;
    case 0xDE:
      x += w / 2, w /= 2;
      break;
    case 0xDF:
      h /= 2;
      break;
    default:
      return false;
  }
  // The shade's alpha is undone by the restore; without it later text and lines would come out
  // grey too.
  cairo_save(cr);
  cairo_set_source_rgba(cr, 0, 0, 0, alpha);
  cairo_rectangle(cr, x, y, w, h);
  cairo_fill(cr);
  cairo_restore(cr);
  return true;
}

}  // namespace

std::string writePdf(const std::vector<PrintedPage>& pages, const std::string& path) {
  // US Letter; 10 point type at 6 lines an inch, smaller when a page is wider or longer
  constexpr double W = 612, H = 792, MARGIN = 36;
  // Written whole (a failed run leaves no half PDF) or through to a device or FIFO.
  data::WholeFile out(path);
  if (!out.ok()) return out.error();
  // Cairo hands over the PDF piece by piece while drawing and finishing, so out must outlive the
  // surface. A failed write is passed back as a cairo status.
  cairo_surface_t* surface = cairo_pdf_surface_create_for_stream(
      [](void* to, const unsigned char* bytes, unsigned int n) {
        return static_cast<data::WholeFile*>(to)->write(
                   std::string_view(reinterpret_cast<const char*>(bytes), n))
                   ? CAIRO_STATUS_SUCCESS
                   : CAIRO_STATUS_WRITE_ERROR;
      },
      &out, W, H);
  if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
    std::string e = cairo_status_to_string(cairo_surface_status(surface));
    cairo_surface_destroy(surface);
    return "cannot create " + path + ": " + e;
  }
  cairo_t* cr = cairo_create(surface);
  cairo_select_font_face(cr, "DejaVu Sans Mono", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
  static const std::array<Arms, 256> arms = boxArms();
  for (const auto& page : pages) {
    // Smaller pages are set as if they were 80 by 66, so a short report is not blown up.
    std::size_t cols = 80, rows = 66;
    for (const auto& l : page.lines) cols = std::max(cols, l.size());
    rows = std::max(rows, page.lines.size());
    const double lineH = std::min(12.0, (H - 2 * MARGIN) / static_cast<double>(rows));
    // The tightest of three limits wins. A page of 132 columns and 66 rows gets 540 / (132 *
    // 0.602), about 6.8 points, as its line height of 10.9 would allow 9.5.
    const double size =
        std::min({10.0, (W - 2 * MARGIN) / (static_cast<double>(cols) * 0.602), lineH / 1.15});
    cairo_set_font_size(cr, size);
    cairo_font_extents_t fe;
    cairo_font_extents(cr, &fe);
    cairo_text_extents_t te;
    // The cell width is measured from the font in use, and the box lines and blocks are drawn to
    // that same width.
    cairo_text_extents(cr, "M", &te);
    const double cellW = te.x_advance;
    const double left = (W - cellW * static_cast<double>(std::max<std::size_t>(cols, 80))) / 2;
    const double top = MARGIN;
    cairo_set_line_width(cr, std::max(0.4, size * 0.07));
    cairo_set_source_rgb(cr, 0, 0, 0);
    for (std::size_t r = 0; r < page.lines.size(); ++r) {
      const std::string& l = page.lines[r];
      const double y = top + lineH * static_cast<double>(r);
      // Centres the font's ascent and descent in the line; cairo places text by its baseline,
      // hence the ascent added at the end.
      const double base = y + (lineH - (fe.ascent + fe.descent)) / 2 + fe.ascent;
      for (std::size_t c = 0; c < l.size(); ++c) {
        const auto b = static_cast<unsigned char>(l[c]);
        if (b == ' ' || b == 0xFF) continue;
        const double x = left + cellW * static_cast<double>(c);
        const Arms& a = arms[b];
        if (a.up || a.down || a.left || a.right) {
          drawBox(cr, a, x, y, cellW, lineH);
          continue;
        }
        if (drawBlock(cr, b, x, y, cellW, lineH)) continue;
        // Every character is placed at its own column, so the widths of glyphs cannot add up and
        // push the rest of the line out of step.
        cairo_move_to(cr, x, base);
        cairo_show_text(cr, screen::glyph(b));
      }
    }
    cairo_show_page(cr);
  }
  if (pages.empty()) cairo_show_page(cr);
  // The context's status has to be read before it is destroyed; the surface's is read after the
  // finish, which writes the rest of the PDF and can still fail.
  cairo_status_t status = cairo_status(cr);
  cairo_destroy(cr);
  cairo_surface_finish(surface);
  if (status == CAIRO_STATUS_SUCCESS) status = cairo_surface_status(surface);
  cairo_surface_destroy(surface);
  // Asked before cairo's status, since a failed write shows in both and out's own message is the
  // one to give.
  if (!out.ok()) return out.error();
  if (status != CAIRO_STATUS_SUCCESS)
    return "cannot write " + path + ": " + cairo_status_to_string(status);
  if (!out.commit()) return out.error();
  return "";
}

namespace {

// Returns 2 when the input cannot be used or the output name is refused, 1 when writing the result
// fails. The operand count was checked before this runs, so positional[0] is there.
int renderCommand(const Args& a) {
  const std::string& path = a.positional[0];
  std::ifstream file;
  if (path != "-") {
    file.open(path, std::ios::binary);
    if (!file) {
      fail("render", "cannot open " + path);
      return 2;
    }
  }
  std::istream& in = path == "-" ? std::cin : file;
  // read in pieces, so that an endless input is stopped at the limit, not at the memory's end
  std::string bytes;
  char buf[1 << 16];
  // With <=, an input of just MAX_STREAM bytes is read once more, which tells it from a longer
  // one. At most one buffer is taken beyond the limit.
  while (bytes.size() <= MAX_STREAM) {
    in.read(buf, sizeof buf);
    // The last, short read sets the stream's fail state but still delivers bytes, so the count
    // decides here, not the state.
    if (in.gcount() <= 0) break;
    bytes.append(buf, static_cast<std::size_t>(in.gcount()));
  }
  if (in.bad()) {
    fail("render", "cannot read " + path);
    return 2;
  }
  if (bytes.size() > MAX_STREAM) {
    fail("render", path + " is larger than a printer stream of the reports can be");
    return 2;
  }
  auto pages = layOut(bytes);
  if (const std::string* pdf = a.value("--pdf")) {
    // Refused before writePdf opens the output, so a catalogue file named by mistake is not
    // replaced.
    if (const std::string n = catalogueFile(*pdf); !n.empty()) {
      fail("render", *pdf + " is the catalogue's " + n + "; name another file");
      return 2;
    }
    if (auto e = writePdf(pages, *pdf); !e.empty()) {
      fail("render", e);
      return 1;
    }
    return 0;
  }
  std::cout << pagesText(pages);
  // Flushed before the state is tested, so that a write that fails only when the buffer empties,
  // as on a full disk, still gives status 1.
  std::cout.flush();
  return std::cout ? 0 : 1;
}

}  // namespace

const Subcommand RENDER{
    .name = "render",
    .help = RENDER_HELP,
    .usage = "usage: melvora render FILE [--pdf OUT | --text]",
    .operands = 1,
    .valued = {"--pdf"},
    .flags = {"--text"},
    .exclusive = {"--pdf", "--text"},
    .run = renderCommand,
};

}  // namespace melvora::companions
