#include "store/pager.h"

#include <algorithm>
#include <cstring>

#include "store/impl.h"

namespace melvora::store {

using namespace ondisk;

namespace {
// Buffers of evicted pages kept per disk file for the next reads.
constexpr std::size_t kSpares = 64;
}  // namespace

DiskFile& Pager::addDisk(std::string path, std::uint32_t pageSize) {
  MELVORA_EXPECTS(tick_ == 0 && !touched_);
  DiskFile& k = disks_.emplace_back();
  k.path = std::move(path);
  k.pageSize = pageSize;
  return k;
}

int Pager::corruptCode(DiskId d) {
  return d == DiskId::data()   ? E_BAD_DATA_FILE
         : d == DiskId::memo() ? E_BAD_MEMO_FILE
                               : E_INVALID_KEY_FILE;
}

const std::uint8_t* Pager::page(DiskId d, std::uint32_t pg) {
  DiskFile& k = disk(d);
  if (!k.dirty.empty())
    if (auto it = k.dirty.find(pg); it != k.dirty.end()) return it->second.data();
  // The cache never holds a journalled page (journalling one takes it out), so a hit there
  // is good and costs no look in the journalled ones.
  if (auto it = k.cache.find(pg); it != k.cache.end()) {
    it->second.used = ++tick_;
    return it->second.data.data();
  }
  if (!k.journalled.empty())
    if (auto it = k.journalled.find(pg); it != k.journalled.end()) {
      if (!it->second.ok) fail(corruptCode(d), d);
      return it->second.data.data();
    }
  if (!k.present || k.fd < 0) fail(d.isKey() ? E_KEY_FILE_MISSING : corruptCode(d), d);
  std::vector<std::uint8_t> buf;
  if (!k.spare.empty()) {
    buf = std::move(k.spare.back());
    k.spare.pop_back();
  }
  buf.resize(k.pageSize);
  ssize_t n = env_->pread(k.fd, buf.data(), k.pageSize, off_t(pg) * k.pageSize);
  if (n < 0) fail(E_IO, d);
  if (std::uint32_t(n) != k.pageSize || !pageOk(buf.data(), k.pageSize)) {
    k.spare.push_back(std::move(buf));
    fail(corruptCode(d), d);
  }
  auto& c = k.cache[pg];
  c.data = std::move(buf);
  c.used = ++tick_;
  return c.data.data();
}

std::uint8_t* Pager::writable(DiskId d, std::uint32_t pg) {
  touched_ = true;
  DiskFile& k = disk(d);
  if (auto it = k.dirty.find(pg); it != k.dirty.end()) return it->second.data();
  const std::uint8_t* src = page(d, pg);
  auto& v = k.dirty[pg];
  v.assign(src, src + k.pageSize);
  return v.data();
}

std::uint8_t* Pager::fresh(DiskId d, std::uint32_t pg) {
  touched_ = true;
  DiskFile& k = disk(d);
  auto& v = k.dirty[pg];
  v.assign(k.pageSize, 0);
  return v.data();
}

void Pager::readTogether(DiskId d, std::vector<std::uint32_t> pgs) {
  DiskFile& k = disk(d);
  if (!k.present || k.fd < 0) return;
  std::sort(pgs.begin(), pgs.end());
  pgs.erase(std::unique(pgs.begin(), pgs.end()), pgs.end());
  std::erase_if(pgs, [&](std::uint32_t pg) { return cached(d, pg); });
  if (pgs.size() < 2) return;  // one page: page() reads it as it always does
  std::vector<std::vector<std::uint8_t>> bufs(pgs.size());
  std::vector<ReadRange> reads(pgs.size());
  for (std::size_t i = 0; i < pgs.size(); ++i) {
    if (!k.spare.empty()) {
      bufs[i] = std::move(k.spare.back());
      k.spare.pop_back();
    }
    bufs[i].resize(k.pageSize);
    reads[i] = ReadRange{off_t(pgs[i]) * k.pageSize, k.pageSize, bufs[i].data(), 0};
  }
  const bool ok = env_->readMany(k.fd, reads) == 0;
  // Checked four at a time: one page's checksum leaves the processor waiting on its fold.
  std::vector<const std::uint8_t*> at(pgs.size());
  std::vector<std::uint8_t> good(pgs.size(), 0);
  std::size_t whole = 0;
  for (std::size_t i = 0; ok && i < pgs.size(); ++i)
    if (reads[i].got == ssize_t(k.pageSize)) at[whole++] = bufs[i].data();
  pagesOk(at.data(), whole, k.pageSize, good.data());
  for (std::size_t i = 0, j = 0; i < pgs.size(); ++i) {
    const bool full = ok && reads[i].got == ssize_t(k.pageSize);
    if (full && good[j++]) {
      auto& c = k.cache[pgs[i]];
      c.data = std::move(bufs[i]);
      c.used = ++tick_;
    } else if (k.spare.size() < kSpares) {
      k.spare.push_back(std::move(bufs[i]));
    }
  }
}

void Pager::dropCaches() {
  for (auto& k : disks_) k.cache.clear();
}

void Pager::trimCaches() {
  for (auto& k : disks_) {
    // The clean images of this update's pages and the header stay whatever their age, so
    // only the other pages count against the bound: a batch of many changed pages would
    // otherwise find the cache full at every operation and go through it in vain.
    const std::size_t pinned = k.dirty.size() + 1;
    if (k.cache.size() <= layout::kCachePages + pinned) continue;
    auto evictable = [&](const std::pair<const std::uint32_t, CachedPage>& e) {
      return e.first != 0 && !k.dirty.count(e.first);
    };
    std::vector<std::uint64_t> ticks;
    ticks.reserve(k.cache.size());
    for (auto& e : k.cache)
      if (evictable(e)) ticks.push_back(e.second.used);
    // Down to the bound less kSpares pages, the least recently used going: their buffers
    // take the next reads (no allocation, no zeroing), and the pages kept are as many as
    // the bound allows.
    const std::size_t keep =
        layout::kCachePages > 2 * kSpares ? layout::kCachePages - kSpares : layout::kCachePages / 2;
    if (ticks.size() <= keep) continue;
    auto mid = ticks.end() - std::ptrdiff_t(keep);
    std::nth_element(ticks.begin(), mid, ticks.end());
    const std::uint64_t cut = *mid;
    for (auto it = k.cache.begin(); it != k.cache.end();) {
      if (it->second.used < cut && evictable(*it)) {
        if (k.spare.size() < kSpares) k.spare.push_back(std::move(it->second.data));
        it = k.cache.erase(it);
      } else {
        ++it;
      }
    }
  }
}

void Pager::abandon() {
  for (auto& k : disks_) k.dirty.clear();
}

void Pager::keepAsClean() {
  // Every node and buffer slot the move needs is made first, so that running out of memory
  // leaves the update's pages as they were, never half moved: a cached page left behind would
  // then be an image the file no longer holds.
  makeRoomToKeep(&DiskFile::cache);
  for (auto& k : disks_) {
    for (auto& [pg, data] : k.dirty) {
      auto& c = k.cache.find(pg)->second;
      if (!c.data.empty() && k.spare.size() < kSpares) k.spare.push_back(std::move(c.data));
      c.data = std::move(data);
      c.used = ++tick_;
    }
    k.dirty.clear();
  }
}
void Pager::keepAsJournalled() {
  // As keepAsClean: nothing below allocates once the room is made. The commit has passed its
  // point by now, and a station whose journalled pages missed some of it would later write
  // the rest in place without them.
  makeRoomToKeep(&DiskFile::journalled);
  for (auto& k : disks_) {
    for (auto& [pg, data] : k.dirty) {
      if (auto it = k.cache.find(pg); it != k.cache.end()) {
        if (k.spare.size() < kSpares) k.spare.push_back(std::move(it->second.data));
        k.cache.erase(it);
      }
      k.heldPages = std::max<std::uint64_t>(k.heldPages, std::uint64_t(pg) + 1);
      auto& j = k.journalled.find(pg)->second;
      j.data = std::move(data);
      j.ok = true;
    }
    k.dirty.clear();
  }
}

template <class Map>
void Pager::makeRoomToKeep(Map DiskFile::*pages) {
  std::size_t n = 0;
  for (auto& k : disks_) n += k.dirty.size();
  std::vector<std::pair<DiskFile*, std::uint32_t>> made;
  made.reserve(n);
  try {
    for (auto& k : disks_) {
      k.spare.reserve(kSpares);
      for (auto& [pg, data] : k.dirty)
        if ((k.*pages).try_emplace(pg).second) made.emplace_back(&k, pg);
    }
  } catch (...) {
    for (auto& [k, pg] : made) (k->*pages).erase(pg);
    throw;
  }
}

void Pager::keepJournalledAsClean() {
  for (auto& k : disks_) {
    for (auto& [pg, j] : k.journalled)
      if (j.ok) {
        auto& c = k.cache[pg];
        c.data = std::move(j.data);
        c.used = ++tick_;
      }
    k.journalled.clear();
  }
}

void Pager::dropJournalled() {
  for (auto& k : disks_) k.journalled.clear();
}

std::size_t Pager::journalledPages() const {
  std::size_t n = 0;
  for (const auto& k : disks_) n += k.journalled.size();
  return n;
}

bool Pager::cached(DiskId d, std::uint32_t pg) const {
  const DiskFile& k = disk(d);
  return k.cache.count(pg) || k.dirty.count(pg) || k.journalled.count(pg);
}

std::size_t Pager::patch(DiskId d, std::uint32_t first, std::size_t count, std::uint8_t* buf,
                         ssize_t got) const {
  const DiskFile& k = disk(d);
  std::size_t whole = got > 0 ? std::min(count, std::size_t(got) / k.pageSize) : 0;
  auto put = [&](std::size_t i, const JournalPage& j) {
    std::memcpy(buf + i * k.pageSize, j.data.data(), k.pageSize);
    whole = std::max(whole, i + 1);
  };
  if (count < k.journalled.size()) {
    for (std::size_t i = 0; i < count; ++i)
      if (auto it = k.journalled.find(first + std::uint32_t(i)); it != k.journalled.end())
        put(i, it->second);
  } else {
    for (const auto& [pg, j] : k.journalled)
      if (pg >= first && pg - first < count) put(pg - first, j);
  }
  return whole;
}

off_t Pager::extent(DiskId d) const {
  const DiskFile& k = disk(d);
  off_t size = env_->size(k.fd);
  if (size < 0) return size;
  for (const auto& [pg, j] : k.journalled) size = std::max(size, off_t(pg + 1) * k.pageSize);
  return size;
}

std::size_t Pager::dirtyBytes() const {
  std::size_t n = 0;
  for (const auto& k : disks_) n += k.dirty.size() * k.pageSize;
  return n;
}

}  // namespace melvora::store
