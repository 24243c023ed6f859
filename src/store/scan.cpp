// Reading a whole file fast: record-number order, in batches under one shared update byte each,
// instead of one lock, one journal check and one seek per record.
#include <algorithm>

#include "store/impl.h"
#include "store/maintenance.h"

namespace melvora::store {

namespace {
// Records read under one lock: enough to make the lock's cost vanish, few enough that a writer
// waits only a moment.
constexpr std::uint32_t kBatch = 512;
}  // namespace

int scan(File& f, const std::function<bool(std::int64_t)>& each) {
  File::Impl& m = f.impl();
  std::vector<std::pair<std::uint32_t, File::Buffer>> batch;
  batch.reserve(kBatch);
  std::string rec, memo;
  std::uint32_t r = 1;
  try {
    m.ensureOpen();
    for (;;) {
      batch.clear();
      m.beginRead();
      std::uint32_t slots;
      try {
        slots = m.slotCount();
        const std::uint32_t end = std::min<std::uint64_t>(slots, std::uint64_t(r) + kBatch - 1);
        for (; r <= end; ++r) {
          if (!m.live(r)) continue;
          m.loadRecord(r, rec, memo);
          batch.push_back({r, File::Buffer{rec, memo}});
        }
      } catch (const Fail&) {
        m.unlockUpdate();
        throw;
      }
      m.unlockUpdate();
      m.trimCaches();
      // The caller works on each record with the lock let go, so writers are not kept waiting.
      for (auto& [n, b] : batch) {
        f.setBuffer(b);
        if (!each(n)) return 0;
      }
      if (r > slots) return 0;
    }
  } catch (const Fail& e) {
    return e.code;
  }
}

}  // namespace melvora::store
