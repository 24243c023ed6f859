// A pager on its own, over files in memory, for the tests of the pager and the B+tree: its disk
// files made here, and the two ways a commit hands back an update's pages (written in place,
// or taken by the journal) done as the journal does them, without one.
#pragma once

#include <fcntl.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "store/format.h"
#include "store/pager.h"
#include "support/mem_env.h"

namespace melvora::store::testing {

// The pager's k-th disk file.
inline DiskId disk(int d) {
  return DiskId::at(std::size_t(d));
}

struct MemPager {
  // The file layer the pager reads through: the files in memory, or a twin put in front of them.
  using Route = std::function<std::shared_ptr<Env>(std::shared_ptr<melvora::testing::MemEnv>)>;

  std::shared_ptr<melvora::testing::MemEnv> files = std::make_shared<melvora::testing::MemEnv>();
  std::shared_ptr<Env> route;
  Pager pager;

  // One disk file for each page size, empty, at "D0", "D1", ...
  explicit MemPager(const std::vector<std::uint32_t>& pageSizes, const Route& through = {})
      : route(through ? through(files) : files), pager(route.get()) {
    for (std::size_t d = 0; d < pageSizes.size(); ++d) {
      const std::string path = "D" + std::to_string(d);
      DiskFile& k = pager.addDisk(path, pageSizes[d]);
      k.fd = files->open(path, O_RDWR | O_CREAT, 0644);
      k.present = true;
    }
  }
  DiskFile& file(DiskId d) { return pager.disk(d); }
  std::uint32_t pageSize(DiskId d) { return file(d).pageSize; }
  // The file's bytes as they are, past the pager.
  melvora::testing::MemEnv::Bytes& bytes(DiskId d) { return *files->file(file(d).path); }
  // A copy of the page as the pager gives it.
  std::vector<std::uint8_t> page(DiskId d, std::uint32_t pg) {
    const std::uint8_t* p = pager.page(d, pg);
    return std::vector<std::uint8_t>(p, p + pageSize(d));
  }

  // Page pg of disk file d written in place, sealed, as a file made earlier would hold it.
  void put(DiskId d, std::uint32_t pg, std::vector<std::uint8_t> image) {
    image.resize(pageSize(d));
    ondisk::sealPage(image.data(), pageSize(d));
    files->pwrite(file(d).fd, image.data(), image.size(), off_t(pg) * pageSize(d));
  }
  // The update's pages sealed, written in place and kept as the clean cache.
  void commitInPlace() {
    for (auto& k : pager.disks())
      for (auto& [pg, image] : k.dirty) {
        ondisk::sealPage(image.data(), k.pageSize);
        files->pwrite(k.fd, image.data(), image.size(), off_t(pg) * k.pageSize);
      }
    pager.keepAsClean();
    pager.trimCaches();
  }
  // The update's pages sealed and kept as journalled: the files do not have them yet.
  void commitToJournal() {
    for (auto& k : pager.disks())
      for (auto& [pg, image] : k.dirty) ondisk::sealPage(image.data(), k.pageSize);
    pager.keepAsJournalled();
    pager.trimCaches();
  }
  // The journalled pages written in place, then forgotten, as a checkpoint does.
  void checkpoint() {
    for (auto& k : pager.disks())
      for (auto& [pg, j] : k.journalled)
        files->pwrite(k.fd, j.data.data(), j.data.size(), off_t(pg) * k.pageSize);
    pager.dropJournalled();
  }
};

}  // namespace melvora::store::testing
