// A station on a temporary directory, on a headless screen that also remembers what was
// shown whenever a key was read, so a test can look at a screen after it has gone.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "data/data.h"
#include "screen/screen.h"
#include "shell/shell.h"
#include "support/temp_dir.h"
#include "wiring.h"

namespace melvora::testing {

namespace fs = std::filesystem;

// Row r (1-based) of a grid as 80 bytes.
inline std::string rowOf(const screen::Grid& g, int r) {
  std::string s;
  for (const auto& c : g[static_cast<std::size_t>(r - 1)]) s += static_cast<char>(c.ch);
  return s;
}
inline std::string textOf(const screen::Grid& g, int r, int c, int n) {
  return rowOf(g, r).substr(static_cast<std::size_t>(c - 1), static_cast<std::size_t>(n));
}
inline screen::Cell cellOf(const screen::Grid& g, int r, int c) {
  return g[static_cast<std::size_t>(r - 1)][static_cast<std::size_t>(c - 1)];
}

class Recorder : public screen::Backend {
 public:
  screen::Headless head;
  std::vector<screen::Grid> atKey;        // what was shown as each key was read
  screen::Grid atLastRead{};              // what was shown at the last read, taken or not
  std::vector<std::string> row25;         // row 25 at every present
  std::vector<screen::Cell> row25Middle;  // and its cell at column 40
  bool cursorVisibleAtLastRead = true;

  void present(const screen::Grid& g, int r, int c, bool visible) override {
    head.present(g, r, c, visible);
    row25.push_back(rowOf(g, 25));
    row25Middle.push_back(cellOf(g, 25, 40));
  }
  screen::Key readKey(int timeoutMs) override {
    atLastRead = head.shown;
    cursorVisibleAtLastRead = head.cursorVisible;
    const screen::Key k = head.readKey(timeoutMs);
    if (k != screen::K_NONE) atKey.push_back(atLastRead);
    return k;
  }
  screen::Key peekKey() override { return head.peekKey(); }
  void beep() override { head.beep(); }
};

// One station: its screen, console and context on `dir`, every procedure wired.
struct Station {
  Recorder term;
  screen::Console con{term};
  data::Context ctx;
  explicit Station(const fs::path& dir) : ctx(dir.string(), con) { wire(ctx.proc); }

  void keys(std::initializer_list<screen::Key> ks) { term.head.push(ks); }
  int code() const { return ctx.store.ERRORCODE(); }
};

// Runs a procedure until the key script runs out; true if it did run out (the procedure
// was still waiting for a key), false if it returned by itself.
inline bool runsOut(const std::function<void()>& f) {
  try {
    f();
  } catch (const screen::Headless::ScriptExhausted&) {
    return true;
  }
  return false;
}

}  // namespace melvora::testing
