// The key decoder over any bytes a terminal might send, with the escape delay passing at
// places the input chooses: it must neither crash nor hold more than its longest sequence.
#include <cstdint>
#include <cstdlib>

#include "screen/keys.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* d, std::size_t n) {
  if (n == 0) return 0;
  melvora::screen::KeyDecoder dec;
  dec.addSequence("\x1b[99~", melvora::screen::K_F10);
  std::size_t every = 1 + d[0] % 16;  // the escape delay passes after this many bytes
  std::size_t keys = 0;
  for (std::size_t i = 1; i < n; ++i) {
    dec.add(d[i]);
    if (i % every == 0) dec.timeout();
    while (auto k = dec.next()) {
      ++keys;
      if (*k != melvora::screen::K_UNMAPPABLE && (*k < 0 || *k > melvora::screen::K_HANGUP))
        std::abort();
    }
  }
  dec.timeout();
  while (dec.next()) ++keys;
  if (dec.pending()) std::abort();  // after a delay with nothing new, nothing may wait
  if (keys > n) std::abort();       // never more keys than bytes
  return 0;
}
