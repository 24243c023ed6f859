// Files through another file layer (the real one unless told), on a clock of the test's own:
// a wait moves it on at once, so that waits of seconds take none, and the test can tell how
// long the store would have waited.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "store/env.h"

namespace melvora::testing {

class ManualClock : public store::EnvWrapper {
 public:
  explicit ManualClock(std::shared_ptr<store::Env> target = store::defaultEnv())
      : EnvWrapper(std::move(target)) {}
  std::atomic<std::int64_t> ms{0};
  std::int64_t nowMs() override { return kEpoch + ms; }
  std::int64_t steadyMs() override { return ms; }
  void sleepMs(int n) override { ms += n; }

 private:
  static constexpr std::int64_t kEpoch = 1'800'000'000'000;
};

}  // namespace melvora::testing
