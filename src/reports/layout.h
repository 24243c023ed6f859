// Report layouts: sections as fixed images with fields, pages of a fixed body length, and
// the device that sends them (with the device-error prompt when the printer refuses).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "reports/printer.h"
#include "screen/screen.h"

namespace melvora::reports {

// The exact bytes of a section, with fields overwritten by their values when it is sent.
struct Section {
  struct Slot {
    std::size_t pos = 0;
    std::size_t width = 0;
    std::function<std::string_view()> value;  // valid until the next call
  };
  std::string image;
  int height = 0;  // LFs in the image
  std::vector<Slot> slots;

  // The image with every field filled: cut or blank padded to its width.
  void fill(std::string& out) const;
};

// Builds a section line by line; columns count from 1 and restart after a line end.
class SectionBuilder {
 public:
  SectionBuilder& text(int col, std::string_view t);
  SectionBuilder& field(int col, int width, std::function<std::string_view()> value);
  SectionBuilder& end(std::string_view controls);  // CR, LF and FF bytes
  Section build();

 private:
  void moveTo(int col);
  Section s_;
  std::size_t lineStart_ = 0;
};

// Sends bytes to the printer; a refused write brings up the device-error prompt.
class Device {
 public:
  Device(Printer& printer, screen::Console& con) : printer_(printer), con_(con) {}
  // False when the user chose Fail. Abort throws screen::ProgramExit.
  bool open();
  bool send(std::string_view bytes);
  bool close();

 private:
  enum class Choice { Retry, Abort, Fail, Ignore };
  Choice prompt(Printer::Fault fault);
  template <class Op>
  bool attempt(Op op);

  Printer& printer_;
  screen::Console& con_;
};

// A report layout: page header and footer around at most pageLength body lines.
class Layout {
 public:
  Layout(Device& dev, const Section* header, const Section* footer, int pageLength)
      : dev_(dev), header_(header), footer_(footer), pageLength_(pageLength) {}

  void open();
  bool print(const Section& s);  // false when its write (or that of its page break) failed
  void close();

  std::uint16_t page() const { return page_; }
  bool isOpen() const { return open_; }

 private:
  bool pageHeader();
  bool pageFooter();
  bool send(const Section& s);

  Device& dev_;
  const Section* header_;
  const Section* footer_;
  int pageLength_;
  bool open_ = false;
  // Whether the current page has its header: a header that failed is tried again before
  // the next section, so no page goes out without one and no number is skipped.
  bool headed_ = false;
  std::uint16_t page_ = 0;
  int body_ = 0;
  std::string buf_;
};

}  // namespace melvora::reports
