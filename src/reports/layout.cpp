/*
 * Lays report sections out as fixed byte images and sends them page by page to the printer.
 * SectionBuilder makes an image once, and Section::fill later stamps the current field values into
 * a copy. Layout tracks the body lines used on the page, puts footer and header around a break and
 * passes the bytes to Device. Device repeats or gives up a refused write as the user chooses, and
 * a Fail travels back as false through Layout::print to the caller.
 */
#include "reports/layout.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace melvora::reports {

// Values are written over the blanks reserved for them, so the result is as long as the image and
// the slot positions stay valid.
void Section::fill(std::string& out) const {
  out.assign(image);
  char* o = out.data();
  for (const Slot& s : slots) {
    const std::string_view v = s.value();
    const std::size_t n = std::min(v.size(), s.width);
    char* f = o + s.pos;
    // A control byte from a damaged file would move the paper or start a printer command.
    for (std::size_t i = 0; i < n; ++i) {
      const unsigned char c = static_cast<unsigned char>(v[i]);
      f[i] = c < 32 || c == 0x7F ? ' ' : static_cast<char>(c);
    }
    std::memset(f + n, ' ', s.width - n);
  }
}

// Pads with blanks up to the column, so a line must be built from left to right. With lineStart_
// 82, column 10 is offset 91; an image already longer than 91 bytes throws.
void SectionBuilder::moveTo(int col) {
  std::size_t at = lineStart_ + static_cast<std::size_t>(col - 1);
  if (col < 1 || s_.image.size() > at) throw std::logic_error("section columns overlap");
  s_.image.append(at - s_.image.size(), ' ');
}

SectionBuilder& SectionBuilder::text(int col, std::string_view t) {
  moveTo(col);
  s_.image.append(t);
  return *this;
}

// The slot takes its position before the blanks are appended, so it points at the first of them.
SectionBuilder& SectionBuilder::field(int col, int width, std::function<std::string_view()> value) {
  moveTo(col);
  s_.slots.push_back({s_.image.size(), static_cast<std::size_t>(width), std::move(value)});
  s_.image.append(static_cast<std::size_t>(width), ' ');
  return *this;
}

// Only line feeds given here count towards the height: CR LF LF adds 2. Column 1 of the next line
// is the byte after the controls.
SectionBuilder& SectionBuilder::end(std::string_view controls) {
  s_.image.append(controls);
  s_.height += static_cast<int>(std::count(controls.begin(), controls.end(), '\n'));
  lineStart_ = s_.image.size();
  return *this;
}

// Moves the section out, so a builder serves for one section.
Section SectionBuilder::build() {
  return std::move(s_);
}

// ---- the device ----

template <class Op>
bool Device::attempt(Op op) {
  // Ignore returns true like a real success, so the caller counts the output as printed.
  for (;;) {
    Printer::Result r = op();
    if (r.ok()) return true;
    switch (prompt(r.fault)) {
      case Choice::Retry:
        break;
      case Choice::Ignore:
        return true;
      case Choice::Fail:
        return false;
      case Choice::Abort:
        throw screen::ProgramExit{1};
    }
  }
}

Device::Device(Printer& printer, screen::Console& con) : printer_(printer), con_(con) {
  printer_.setIdle([this] { return dropKeys(); });
}

// The idle handler holds this device's address and must not outlive it.
Device::~Device() {
  printer_.setIdle(nullptr);
}

void Device::open() {
  printer_.open();
}

bool Device::send(std::string_view bytes) {
  return attempt([&] {
    Printer::Result r = printer_.write(bytes);
    // Retry sends what did not go out, so nothing reaches the paper twice.
    bytes.remove_prefix(std::min(r.written, bytes.size()));
    return r;
  });
}

bool Device::close() {
  return attempt([&] { return printer_.close(); });
}

bool Device::dropKeys() {
  bool ctrlEsc = false;
  while (con_.waitingKey() != screen::K_NONE)
    if (con_.waitForKey() == screen::K_CTRL_ESC) ctrlEsc = true;
  // Stays set once a Ctrl-Esc has come, while the return value covers only the keys dropped in
  // this call.
  stop_ = stop_ || ctrlEsc;
  return ctrlEsc;
}

bool Device::stopAsked() {
  dropKeys();
  return stop_;
}

Device::Choice Device::prompt(Printer::Fault fault) {
  using namespace screen;
  const std::string heading = "Error on ";
  std::string name = printer_.name();
  constexpr int kMinCols = 41, kMaxCols = 78;
  // A 4-character name needs 9 + 4 + 4 = 17 columns and gets the minimum of 41; a long one is cut
  // to 65 characters at 78.
  int cols = std::clamp(static_cast<int>(heading.size() + name.size()) + 4, kMinCols, kMaxCols);
  std::size_t room = static_cast<std::size_t>(cols - 4) - heading.size();
  if (name.size() > room) name.resize(room);
  blankUndisplayable(name);

  ScreenDecl d;
  d.window = true;
  d.rows = 11;
  d.cols = cols;
  d.row = (ROWS - d.rows) / 2 + 1;
  d.col = (COLS - cols) / 2 + 1;
  d.fg = 15;
  d.bg = 4;
  d.items = {
      frame(1, 1, d.rows, cols),
      text(2, 3, heading + name),
      text(3, 3, fault == Printer::Fault::OutOfPaper ? "Printer out of paper" : "Printer off-line"),
      text(5, 3, "Action:"),
      text(6, 5, "(R)etry  - After correcting error"),
      text(7, 5, "(A)bort  - End this program!"),
      text(8, 5, "(F)ail   - Return error to program"),
      text(9, 5, "(I)gnore - Error is not important"),
  };
  dropKeys();  // typed before the box was there: no answer to it
  Choice choice;
  {
    auto box = con_.open(std::move(d));
    con_.cursorHide();
    con_.refresh();
    for (;;) {
      Key k = con_.waitForKey();
      if (k == 'r' || k == 'R') {
        choice = Choice::Retry;
      } else if (k == 'a' || k == 'A') {
        choice = Choice::Abort;
      } else if (k == 'f' || k == 'F') {
        choice = Choice::Fail;
      } else if (k == 'i' || k == 'I') {
        choice = Choice::Ignore;
      } else {
        con_.beep();
        continue;
      }
      break;
    }
  }
  con_.refresh();
  return choice;
}

// ---- pages ----

bool Layout::send(const Section& s) {
  s.fill(buf_);
  return dev_.send(buf_);
}

void Layout::open() {
  if (open_) return;
  open_ = true;
  body_ = 0;
  page_ = 0;
  if (header_) pageHeader();
}

// The page is counted even when its header is refused, so that the pages keep their numbers
// and the next section does not break the page again.
bool Layout::pageHeader() {
  // Counted before the header is filled, so a header field that reads page() gets the new number.
  ++page_;
  const bool sent = send(*header_);
  body_ = 0;
  return sent;
}

bool Layout::pageFooter() {
  // Line feeds bring the footer to the same line on short pages: with length 60 and 57 lines used,
  // 3 are sent.
  int n = std::max(0, pageLength_ - body_);
  footer_->fill(buf_);
  std::string bytes;
  bytes.reserve(1 + static_cast<std::size_t>(n) + buf_.size());
  bytes.push_back('\r');
  bytes.append(static_cast<std::size_t>(n), '\n');
  bytes.append(buf_);
  if (!dev_.send(bytes)) return false;
  body_ += n + footer_->height;
  return true;
}

bool Layout::print(const Section& s) {
  if (!open_) open();
  // A length of 0 turns page breaks off. At length 60 with 58 lines used, a section of 2 still
  // fits and one of 3 breaks.
  if (pageLength_ != 0 && body_ + s.height > pageLength_) {
    // A refused footer does not keep the next page from its header.
    bool broke = true;
    if (footer_ && body_ <= pageLength_) broke = pageFooter();
    // pageHeader() stands first because && would skip it after a refused footer.
    if (header_) broke = pageHeader() && broke;
    if (!broke) return false;
  }
  if (!send(s)) return false;
  body_ += s.height;
  return true;
}

void Layout::close() {
  if (!open_) return;
  if (footer_) pageFooter();
  open_ = false;
}

}  // namespace melvora::reports
