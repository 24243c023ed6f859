// A keyboard for the benchmarks that drive the program's procedures: it plays a script of keys,
// each tagged with the sample that the work it sets off (until the program asks for the next
// key) counts towards, and throws Done once the script is out. What a sample measures is the
// subclass's: start() as its work begins, stop() as it ends.
#pragma once

#include <cstddef>
#include <vector>

#include "screen/screen.h"

namespace melvora::bench {

class ScriptedKeys : public screen::Backend {
 public:
  struct Step {
    screen::Key key;
    int sample;  // -1: not measured
  };
  struct Done {};
  std::vector<Step> script;

  // The work from now until the next key counts towards `sample`.
  void measure(int sample) {
    current_ = sample;
    start();
  }
  bool finished() const { return next_ == script.size(); }
  int current() const { return current_; }  // the sample being measured, -1 if none

  void present(const screen::Grid&, int, int, bool) override {}
  screen::Key readKey(int) override {
    if (current_ >= 0) stop(current_);
    current_ = -1;
    if (next_ >= script.size()) throw Done{};
    const Step s = script[next_++];
    measure(s.sample);
    return s.key;
  }
  screen::Key peekKey() override { return screen::K_NONE; }
  void beep() override {}

 protected:
  virtual void start() = 0;
  virtual void stop(int sample) = 0;

 private:
  std::size_t next_ = 0;
  int current_ = -1;
};

}  // namespace melvora::bench
