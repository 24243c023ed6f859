// The real terminal: raw keyboard input through the key decoder, and the grid drawn with
// our own ANSI writer, each cell's byte as its code page 437 glyph in UTF-8.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "screen/screen.h"

namespace melvora::screen {

// Turns grids into the bytes that draw them. It keeps the last frame it drew and writes
// only the cells that changed since. No clock, no descriptor: the tests read its output.
class Renderer {
 public:
  // `colours` is the terminal's count (terminfo "colors"): with 16 or more the bright
  // foregrounds are colours of their own, with fewer they are the dark ones in bold.
  explicit Renderer(int colours = 16) : bright_(colours >= 16) {}

  // The bytes for one frame (cursor positions count from 1). The first frame, and the
  // first after invalidate(), clears the terminal and draws every cell.
  std::string frame(const Grid& grid, int cursorRow, int cursorCol, bool cursorVisible);
  void invalidate() { last_.reset(); }

  // SGR parameters for a cell's colours: PC order (1 blue, 4 red) to the terminal's.
  std::string sgr(std::uint8_t fg, std::uint8_t bg) const;

 private:
  bool bright_;
  std::optional<Grid> last_;
  int cursorRow_ = 0, cursorCol_ = 0;
  bool cursorVisible_ = false;
};

// The bytes that clear a width x height terminal and show, centred, why the program waits.
std::string smallNotice(int width, int height);

class Terminal : public Backend {
 public:
  // On the controlling terminal (/dev/tty, else standard input and output). Null, with
  // *error saying why, when there is none or it cannot be set up. One at a time.
  static std::unique_ptr<Terminal> open(std::string* error);
  // On an open terminal descriptor, which stays the caller's (tests use a pseudo-terminal).
  static std::unique_ptr<Terminal> openFd(int fd, std::string* error);
  // Restores the terminal exactly as it was found.
  ~Terminal() override;
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  void present(const Grid& grid, int cursorRow, int cursorCol, bool cursorVisible) override;
  // K_RESIZE after the terminal changed size (the screen is already redrawn); K_HANGUP,
  // from then on, once the terminal went away, SIGTERM or SIGHUP came, or Esc was pressed
  // at the too-small notice. While the terminal is smaller than 80 x 25 it waits, whatever
  // the timeout, until it is large enough.
  Key readKey(int timeoutMs) override;
  Key peekKey() override;
  void beep() override;

  int escapeDelayMs() const;

  struct Impl;

 private:
  explicit Terminal(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace melvora::screen
