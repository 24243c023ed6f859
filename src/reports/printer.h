// The printer: where the bytes of a report go. One Printer object carries one job (the probe
// and the report after it), so that a spooler gets each report as one job.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace melvora::reports {

class Printer {
 public:
  enum class Fault { None, OffLine, OutOfPaper };
  struct Result {
    Fault fault = Fault::None;
    std::size_t written = 0;  // bytes that went out before the fault
    bool ok() const { return fault == Fault::None; }
  };

  // A printer that takes no bytes for this long (or a spooler that does not end this long
  // after its job) counts as off-line.
  static constexpr std::chrono::milliseconds kStall{10000};

  virtual ~Printer() = default;
  virtual const std::string& name() const = 0;  // shown in the device-error prompt
  // Takes the device for a job and puts it in raw mode. A write on a printer that could not
  // be opened tries to open it again first.
  virtual Result open() = 0;
  // Sends the bytes unchanged and in order, as one write.
  virtual Result write(std::string_view bytes) = 0;
  // Ends the job (a spooler command is waited for); may be called again after a fault.
  virtual Result close() = 0;

  void setStall(std::chrono::milliseconds stall) { stall_ = stall; }
  // Runs while a write or close waits for the printer, a few times a second and at once
  // when a signal comes. It may throw; true ends the wait now, as an off-line printer.
  void setIdle(std::function<bool()> idle) { idle_ = std::move(idle); }

 protected:
  std::chrono::milliseconds stall_ = kStall;
  std::function<bool()> idle_;
};

// A device, FIFO or file at `path`: bytes are appended. Nothing is created under /dev.
std::unique_ptr<Printer> filePrinter(std::string path);
// A command run with /bin/sh -c, the job on its standard input (its output is discarded).
// A command dropped before it has the whole job is ended; one that has it is left to finish.
std::unique_ptr<Printer> commandPrinter(std::string command);
// From MELVORA_PRINTER: a path, or '|' and a command; unset or empty: "PRINTER.PRN", a file
// beside the catalogue, which is never a link, FIFO or device found under its name (the
// printer is then off-line).
std::unique_ptr<Printer> systemPrinter();

}  // namespace melvora::reports
