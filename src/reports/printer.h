// The printer: where the bytes of a report go. One Printer object carries one job (the probe
// and the report after it), so that a spooler gets each report as one job.
#pragma once

#include <cstddef>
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

  virtual ~Printer() = default;
  virtual const std::string& name() const = 0;  // shown in the device-error prompt
  // Takes the device for a job and puts it in raw mode. A write on a printer that could not
  // be opened tries to open it again first.
  virtual Result open() = 0;
  // Sends the bytes unchanged and in order, as one write.
  virtual Result write(std::string_view bytes) = 0;
  // Ends the job (a spooler command is waited for); may be called again after a fault.
  virtual Result close() = 0;
};

// A device or file at `path`: bytes are appended. Nothing is created under /dev.
std::unique_ptr<Printer> filePrinter(std::string path);
// A command run with /bin/sh -c, the job on its standard input (its output is discarded).
std::unique_ptr<Printer> commandPrinter(std::string command);
// From MELVORA_PRINTER: a path, or '|' and a command; unset or empty: "PRINTER.PRN".
std::unique_ptr<Printer> systemPrinter();

}  // namespace melvora::reports
