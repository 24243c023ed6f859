// The time picture and pattern text parsers: any text must give a value or a refusal, and a
// value must show as a text that reads back as the same value.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "data/data.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* d, std::size_t n) {
  std::string_view text(reinterpret_cast<const char*>(d), n);
  if (auto v = melvora::data::timeValue(text)) {
    if (*v < 0 || *v > 24 * 360000) std::abort();
    // Shown texts drop the hundredths: reading one back gives the whole second.
    auto back = melvora::data::timeValue(melvora::data::timeText(*v));
    if (!back || (*v > 0 && (*back - 1) / 100 != (*v - 1) / 100)) std::abort();
  }
  melvora::data::validPatternText(text);
  return 0;
}
