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

  // A printer that takes no bytes for this long counts as off-line.
  static constexpr std::chrono::milliseconds kStall{10000};
  // How long a spooler that has taken the whole job is waited for before the program goes
  // on and leaves it to finish: it is busy, not off-line.
  static constexpr std::chrono::milliseconds kFinish{3000};

  virtual ~Printer() = default;
  virtual const std::string& name() const = 0;  // shown in the device-error prompt
  // Takes the device for a job and puts it in raw mode. A write on a printer that could not
  // be opened tries to open it again first.
  virtual Result open() = 0;
  // Sends the bytes unchanged and in order, as one write.
  virtual Result write(std::string_view bytes) = 0;
  // Ends the job; may be called again after a fault. A spooler command is waited for until
  // it ends or for the finish time: one that fails is a fault, one still at it is not.
  virtual Result close() = 0;
  // After a close: the job went to a spooler that is still at it, left to finish.
  virtual bool finishing() const { return false; }

  void setStall(std::chrono::milliseconds stall) { stall_ = stall; }
  void setFinish(std::chrono::milliseconds finish) { finish_ = finish; }
  // Runs while a write or close waits for the printer, a few times a second and at once
  // when a signal comes. It may throw; true ends the wait now, as an off-line printer.
  void setIdle(std::function<bool()> idle) { idle_ = std::move(idle); }

 protected:
  std::chrono::milliseconds stall_ = kStall;
  std::chrono::milliseconds finish_ = kFinish;
  std::function<bool()> idle_;
};

// A device, FIFO or file at `path`: bytes are appended. Nothing is created under /dev.
std::unique_ptr<Printer> filePrinter(std::string path);
// A command run with /bin/sh -c, the job on its standard input (its output is discarded).
// A command dropped before it has the whole job is ended; one that has it is left to finish,
// in a process group of its own.
std::unique_ptr<Printer> commandPrinter(std::string command);
// From MELVORA_PRINTER: a path, or '|' and a command; unset or empty: "PRINTER.PRN", a file
// beside the catalogue, which is never a link, FIFO or device found under its name (the
// printer is then off-line).
std::unique_ptr<Printer> systemPrinter();

}  // namespace melvora::reports
