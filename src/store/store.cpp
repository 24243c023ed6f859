// The record store: the Store, a file's geometry and records. The other parts are the pager
// (pager.cpp), the journal with commit, replay and checkpoint (journal.cpp), the locks and
// read scopes (locks.cpp), the B+tree (btree.cpp) and its entries (keys.cpp), opening and creating (open.cpp), holds (holds.cpp),
// memos (memo.cpp), the public File operations (file.cpp) and BUILD (build.cpp). The order in
// which they write to disk keeps the numbered invariants of recovery.md.
#include "store/store.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "store/impl.h"
#include "store/memo.h"

namespace melvora::store {

using namespace ondisk;

std::string errorText(int code) {
  switch (code) {
    case E_OK:
      return "";
    case E_FILE_NOT_FOUND:
      return "FILE NOT FOUND";
    case E_ACCESS_DENIED:
      return "ACCESS DENIED";
    case E_NOT_AVAILABLE:
      return "RECORD NOT AVAILABLE";
    case E_NOT_FOUND:
      return "RECORD NOT FOUND";
    case E_INVALID_KEY_FILE:
      return "INVALID KEY FILE";
    case E_DUPLICATE_KEY:
      return "CREATES DUPLICATE KEY";
    case E_ALREADY_HELD:
      return "RECORD IS ALREADY HELD";
    case E_KEY_FILE_MISSING:
      return "KEY FILE MUST BE REBUILT";
    case E_READ_ONLY:
      return "FILE OPENED READ-ONLY";
    case E_MEMO_NOT_FOUND:
      return "MEMO FILE NOT FOUND";
    case E_DISK_FULL:
      return "DISK FULL";
    case E_IO:
      return "I/O ERROR";
    case E_BAD_DATA_FILE:
      return "INVALID DATA FILE";
    case E_BAD_MEMO_FILE:
      return "INVALID MEMO FILE";
    case E_NO_LOCKS:
      return "FILE SYSTEM REFUSES LOCKS";
    case E_NOT_OPEN:
      return "FILE NOT OPEN";
    case E_NOT_REGULAR:
      return "NOT A REGULAR FILE";
    case E_BAD_JOURNAL:
      return "INVALID JOURNAL FILE";
    case E_OUTCOME_UNKNOWN:
      return "MAY NOT BE SAVED";
    case E_FILE_TOO_LARGE:
      return "FILE TOO LARGE";
    case E_LINKED:
      return "FILE HAS OTHER HARD LINKS";
    default:
      // Listed codes never get here, so 91 reads "UNKNOWN ERROR", while an unlisted code up to 73,
      // say 12, keeps its number and reads "ERROR 12".
      return code > 73 ? "UNKNOWN ERROR" : "ERROR " + std::to_string(code);
  }
}

int fieldBytes(const FieldDecl& f) {
  switch (f.kind) {
    case Kind::Text:
      return f.width;
    case Kind::Decimal:
      // Four digits reach 9999 at most, which a signed 16-bit integer holds; more digits take 32
      // bits. The places do not count, as the value is held scaled.
      return f.digits <= 4 ? 2 : 4;
    case Kind::Long:
      return 4;
    case Kind::TimeText:
      return 8;
    case Kind::PatternText:
      return 10;
  }
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Store

Store::Store(std::string dir, std::shared_ptr<Env> env, Limits limits)
    : impl_(std::make_unique<Impl>()) {
  // File paths are built as dir + "/" + name, so an empty dir would point at the root; "." keeps
  // them in the working directory.
  impl_->dir = dir.empty() ? "." : std::move(dir);
  impl_->env = env ? std::move(env) : defaultEnv();
  impl_->limits = limits;
}
Store::~Store() {
  // Files are closed while impl_ still exists, because each File::Impl refers back to the store's
  // Impl.
  closeAll();
}
File& Store::declare(const FileDecl& decl) {
  // The list holds pointers, so the reference returned stays valid when later declarations make
  // the list grow.
  impl_->files.emplace_back(new File(*this, decl));
  return *impl_->files.back();
}
const std::string& Store::dir() const {
  return impl_->dir;
}
int Store::ERRORCODE() const {
  return impl_->code;
}
const std::string& Store::ERROR() const {
  return impl_->text;
}
const std::string& Store::ERRORFILE() const {
  return impl_->file;
}

std::string failedFile(const File::Impl& m, const Fail& f) {
  auto base = [](const std::string& p) {
    const auto slash = p.rfind('/');
    return slash == std::string::npos ? p : p.substr(slash + 1);
  };
  if (f.disk == DiskId::journal()) return base(m.journal.path());
  if (f.disk == DiskId::directory()) {
    const std::string& dir = m.store.impl().dir;
    return dir.ends_with('/') ? dir : dir + "/";
  }
  if (f.disk == DiskId::swapLog()) return kSwapLog;
  DiskId d = f.disk;
  // A failure that names no disk is placed by its code: a bad data file is the data disk, a bad or
  // absent memo file the memo disk. Other codes name none, and ERRORFILE stays empty.
  if (d.none())
    d = f.code == E_BAD_DATA_FILE                                 ? DiskId::data()
        : f.code == E_BAD_MEMO_FILE || f.code == E_MEMO_NOT_FOUND ? DiskId::memo()
                                                                  : DiskId();
  if (!d.paged() || d.index() >= m.pager.diskCount()) return {};
  return base(m.pager.disk(d).path);
}
void Store::SET_STALE_LIMIT(double seconds) {
  // Negative values all become -1, the off value; 0 remains a real limit of no seconds.
  impl_->staleLimit = seconds < 0 ? -1 : seconds;
}
void Store::setDurable(bool on) {
  impl_->durable = on;
}
const Limits& Store::limits() const {
  return impl_->limits;
}
void Store::setLimits(const Limits& limits) {
  impl_->limits = limits;
}
void Store::closeAll() {
  for (auto& f : impl_->files)
    if (f->isOpen()) f->impl_->closeFiles();
}
Store::Impl& Store::impl() {
  return *impl_;
}

void expectsFailed(const char* what, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: the store was called out of turn: %s\n", file, line, what);
  std::abort();
}

// Errors not listed, 0 included, become E_IO, so a short write that set no errno still gives a
// failure code and never E_OK.
int errnoCode(int e) {
  switch (e) {
    case ENOSPC:
    case EDQUOT:
      return E_DISK_FULL;
    case EFBIG:
      return E_FILE_TOO_LARGE;
    case EACCES:
    case EPERM:
      return E_ACCESS_DENIED;
    case EROFS:
      return E_READ_ONLY;
    case ENOENT:
      return E_FILE_NOT_FOUND;
    default:
      return E_IO;
  }
}

// For a directory sync, ENOENT must not read as E_FILE_NOT_FOUND, which callers take to mean that
// the store's file is absent.
int dirSyncCode(int e) {
  const int c = errnoCode(e);
  return c == E_FILE_NOT_FOUND ? E_IO : c;
}


namespace {
std::uint32_t pow2AtLeast(std::uint32_t n) {
  std::uint32_t p = 4096;
  while (p < n) p <<= 1;
  return p;
}
}  // namespace

// Field names are left out, so renaming a field keeps the hash, while reordering fields of
// different shape changes it. A Text field of width 30 adds "0:30:0:0;". The text index stores a
// hash derived from this one, so changing the form of this string makes existing indexes count as
// foreign.
std::uint64_t layoutHash(const FileDecl& d) {
  std::string s;
  for (auto& f : d.fields)
    s += std::to_string(int(f.kind)) + ":" + std::to_string(fieldBytes(f)) + ":" +
         std::to_string(f.digits) + ":" + std::to_string(f.places) + ";";
  s += "memo" + std::to_string(d.memoSize);
  return hash64(s.data(), s.size(), 17);
}

// Starting from layoutHash makes any change of layout change every key's hash too. A unique,
// case-insensitive key on fields 2 and 0 appends "UI:2:0"; the order of components counts, the
// key's name does not.
std::uint64_t keyHash(const FileDecl& d, const KeyDecl& k) {
  std::string s =
      std::to_string(layoutHash(d)) + (k.unique ? "U" : "D") + (k.caseInsensitive ? "I" : "S");
  for (int c : k.components) {
    s += ':';
    s += std::to_string(c);
  }
  return hash64(s.data(), s.size(), 23);
}

// The order is relied on by File::Impl's constructor: data at 0, memo at 1 even when memoSize is
// 0, key k at 2 + k, journal last.
std::vector<std::string> diskFiles(const FileDecl& d) {
  // A name without a dot is taken whole, since rfind then gives npos.
  const std::string base = d.diskName.substr(0, d.diskName.rfind('.'));
  std::vector<std::string> r = {d.diskName, base + ".MEM"};
  for (std::size_t k = 0; k < d.keys.size(); ++k) {
    char nm[8];
    std::snprintf(nm, sizeof nm, ".K%02d", int(k + 1));
    r.push_back(base + nm);
  }
  r.push_back(base + ".JNL");
  return r;
}

// ---------------------------------------------------------------------------------------------
// File::Impl: geometry

namespace {
// Summed separately because the buffer is sized in the constructor's initializer list, before the
// body has worked out recLen.
int recordBytes(const FileDecl& d) {
  int n = 0;
  for (auto& f : d.fields) n += fieldBytes(f);
  return n;
}
}  // namespace

File::Impl::Impl(Store& s, FileDecl d)
    : store(s),
      decl(std::move(d)),
      env(store.impl().env.get()),
      pager(env),
      buffer(std::size_t(recordBytes(decl)), std::size_t(decl.memoSize)),
      lock(pager, s.impl()),
      journal(pager, lock, s.impl()) {
  // These callbacks capture this, so the Impl must stay at one address while the journal can call
  // them.
  journal.setRecovery({[this] { bulk.empty(*this); }, [this] { bulk.renameKeys(*this); },
                       [this] { bulk.cut(*this); }});
  for (auto& f : decl.fields) {
    // Each offset is the sum of the widths before it: widths 10, 2 and 4 give offsets 0, 10 and
    // 12, and recLen 16.
    off.push_back(recLen);
    recLen += fieldBytes(f);
  }
  // Byte 0 of a slot is its state and the record starts at byte 1. The record part takes at least
  // 4 bytes, so a recLen of 2 gives a slot of 5.
  slotSize = 1 + std::max(recLen, 4);
  // The page is sized to hold the header and one whole slot, so dataPer is at least 1 and
  // checkedSlots can divide by it.
  std::uint32_t dataP = pow2AtLeast(kPageHeader + slotSize);
  dataPer = (dataP - kPageHeader) / slotSize;
  const std::uint32_t memoP = memo::pageBytes(decl.memoSize);
  const std::string dir = store.impl().dir + "/";
  const std::vector<std::string> names = diskFiles(decl);
  pager.addDisk(dir + names[0], dataP);
  pager.addDisk(dir + names[1], memoP);
  for (std::size_t k = 0; k < decl.keys.size(); ++k) {
    std::uint32_t vl = 0;
    for (int c : decl.keys[k].components) vl += fieldBytes(decl.fields[c]);
    valLen.push_back(vl);
    // A key page must have room beyond its head for eight times the value's bytes plus 8. A value
    // of 600 bytes needs 4864 there, so its page is at least 8192.
    pager.addDisk(dir + names[2 + k], pow2AtLeast(kKeyPageHead + 8 * (vl + 8)));
  }
  journal.setPath(dir + names.back());
  std::string& rec = buffer.record();
  // Number fields are binary, so zero bytes make them 0.
  for (std::size_t i = 0; i < decl.fields.size(); ++i)
    if (isNumber(decl.fields[i].kind)) std::memset(&rec[off[i]], 0, fieldBytes(decl.fields[i]));
}

// Checks the header's slot count against the file's real length, so that a truncated file fails
// here and not at a later page read. The length is asked for only when the count exceeds the
// highest one already checked. With 20 slots a page, 41 slots need 3 data pages plus page 0, so 4
// whole pages.
std::uint32_t File::Impl::checkedSlots() {
  const std::uint32_t slots = slotCount();
  if (slots <= slotsChecked) return slots;
  const off_t end = pager.extent(DiskId::data());
  if (end < 0) fail(E_IO, DiskId::data());
  if (std::uint64_t(end) / pager.disk(DiskId::data()).pageSize <
      1 + (std::uint64_t(slots) + dataPer - 1) / dataPer)
    fail(E_BAD_DATA_FILE, DiskId::data());
  // Remembered only after the check has passed, so a count that failed is checked again next time.
  slotsChecked = slots;
  return slots;
}

// Record 0 means none, and the range test must come before slot(r), which is asked only for
// numbers the file has.
bool File::Impl::live(std::uint32_t r) {
  if (r == 0 || r > slotCount()) return false;
  return slot(r)[0] == kSlotLive;
}

// Does not look at the state byte: the caller makes sure r is in range and live. Only recLen bytes
// are copied, without the padding of a short slot.
void File::Impl::readRecord(std::uint32_t r, std::string& out) {
  out.assign(reinterpret_cast<const char*>(slot(r) + 1), recLen);
}

void File::Impl::loadRecord(std::uint32_t r, std::string& out, std::string& memoOut) {
  readRecord(r, out);
  loadMemo(r, memoOut);
}

}  // namespace melvora::store
