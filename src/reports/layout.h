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

// Sends bytes to the printer; a refused write brings up the device-error prompt. While the
// printer is waited for, keys typed are dropped and a Ctrl-Esc ends the wait at once.
class Device {
 public:
  Device(Printer& printer, screen::Console& con);
  ~Device();
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  // Takes the printer without a prompt: one that is not ready is met by the first write.
  void open();
  // False when the user chose Fail. Abort throws screen::ProgramExit.
  bool send(std::string_view bytes);
  bool close();
  // Takes every key waiting and drops it; true once a Ctrl-Esc has come, now or while the
  // printer was waited for.
  bool stopAsked();

 private:
  enum class Choice { Retry, Abort, Fail, Ignore };
  Choice prompt(Printer::Fault fault);
  template <class Op>
  bool attempt(Op op);
  bool dropKeys();  // true when a Ctrl-Esc was among them

  Printer& printer_;
  screen::Console& con_;
  bool stop_ = false;
};

// A report layout: page header and footer around at most pageLength body lines.
class Layout {
 public:
  Layout(Device& dev, const Section* header, const Section* footer, int pageLength)
      : dev_(dev), header_(header), footer_(footer), pageLength_(pageLength) {}

  void open();
  // False when its write, or a write of the page break it caused, failed: a failed write is
  // left out and counts for nothing on the page.
  bool print(const Section& s);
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
  std::uint16_t page_ = 0;
  int body_ = 0;
  std::string buf_;
};

}  // namespace melvora::reports
