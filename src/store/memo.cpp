// Memos: NAME.MEM holds one slot of memoSize bytes per record number after its header page,
// so a memo is reached from its record number alone. Every read and write of a memo is here.
#include "store/impl.h"

namespace melvora::store {

using namespace fmt;

void File::Impl::loadMemo(std::uint32_t r, std::string& out) {
  if (decl.memoSize <= 0) {
    out.clear();
    return;
  }
  out.assign(reinterpret_cast<const char*>(page(1, memoPage(r)) + memoOffset(r)),
             std::size_t(decl.memoSize));
}

void File::Impl::writeMemo(std::uint32_t r, bool grows) {
  if (decl.memoSize <= 0) return;
  const std::uint32_t pg = memoPage(r);
  std::uint8_t* p = grows && (r - 1) % memoPer == 0 ? fresh(1, pg) : writable(1, pg);
  std::memcpy(p + memoOffset(r), memo.data(), std::size_t(decl.memoSize));
}

void File::Impl::checkMemoFile(std::uint32_t slots) {
  Disk& m = disks[1];
  std::vector<std::uint8_t> buf(m.P);
  const ssize_t n = env->pread(m.fd, buf.data(), m.P, 0);
  if (n < 0) fail(E_IO);
  if (std::uint32_t(n) != m.P || !pageOk(buf.data(), m.P)) fail(E_BAD_MEMO_FILE);
  const MemoHeader h = MemoHeader::decode(buf.data());
  if (h.magic != kMagicMemo || h.memoBytes != std::uint32_t(decl.memoSize) || h.pageBytes != m.P ||
      env->size(m.fd) < off_t(1 + (slots + memoPer - 1) / memoPer) * m.P)
    fail(E_BAD_MEMO_FILE);
}

std::vector<std::uint8_t> File::Impl::newMemoHeader() {
  std::vector<std::uint8_t> h(disks[1].P, 0);
  MemoHeader mh;
  mh.memoBytes = std::uint32_t(decl.memoSize);
  mh.pageBytes = disks[1].P;
  mh.layoutHash = layoutHash(decl);
  mh.encode(h.data());
  return h;
}

}  // namespace melvora::store
