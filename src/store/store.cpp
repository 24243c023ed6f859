// The record store.
//
// Update protocol (each ADD, PUT, DELETE; the head of what recovery relies on):
//  1. A writer holds the update byte exclusively from its first read to the end of the update;
//     readers hold it shared for one operation. So no station ever sees half an update.
//  2. Every page an update changes is first collected in memory (Disk::dirty), never written
//     to its file directly.
//  3. At commit the new images of all those pages, followed by a commit frame that carries a
//     checksum over them, are appended to NAME.JNL and synced. The update counts as done once
//     that sync returns; nothing in the data, memo or key files has changed yet.
//  4. Then the journal header is marked dirty (not synced), the pages are written in place,
//     and the mark is cleared. A station that finds the mark set while it holds the update byte
//     knows a writer died while writing pages and replays the journal.
//  5. Replaying writes every committed page image of the current journal generation again, in
//     order; images are whole pages, so replaying twice does no harm. A torn or garbled frame,
//     or a commit whose checksum does not match, ends the replay: that update never happened.
//  6. The first station to open a file that no other station has open replays the journal
//     too, because after a power loss pages written in place may be lost.
//  7. A checkpoint (journal over its limit, BUILD, CREATE, after a replay) syncs every file and
//     only then starts a new journal generation; frames of older generations are never replayed.
//  8. If writing in place fails (disk full, I/O error) the clean images still in the cache are
//     written back, the failed commit frame is erased and the journal synced: the update is
//     reported failed and never replayed.
//  9. Every page carries a checksum, every file a header with magic, version and layout, so a
//     cut or garbled file is recognised rather than read.
#include "store/store.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <thread>

#include "store/impl.h"

namespace melvora::store {

using namespace fmt;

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
    default:
      return code > 73 ? "UNKNOWN ERROR" : "ERROR " + std::to_string(code);
  }
}

int fieldBytes(const FieldDecl& f) {
  switch (f.kind) {
    case Kind::Text:
      return f.width;
    case Kind::Decimal:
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

struct Store::Impl {
  std::string dir;
  std::shared_ptr<Env> env;
  int code = 0;
  std::string text, file;
  double staleLimit = -1;
  bool durable = true;
  std::vector<std::unique_ptr<File>> files;
  void set(int c, std::string f = {}) {
    code = c;
    text = errorText(c);
    file = std::move(f);
  }
};

Store::Store(std::string dir, std::shared_ptr<Env> env) : impl_(std::make_unique<Impl>()) {
  impl_->dir = dir.empty() ? "." : std::move(dir);
  impl_->env = env ? std::move(env) : defaultEnv();
}
Store::~Store() {
  closeAll();
}
File& Store::declare(const FileDecl& decl) {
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
void Store::SET_STALE_LIMIT(double seconds) {
  impl_->staleLimit = seconds < 0 ? -1 : seconds;
}
void Store::setDurable(bool on) {
  impl_->durable = on;
}
void Store::closeAll() {
  for (auto& f : impl_->files)
    if (f->isOpen()) f->impl_->closeFiles();
}
Store::Impl& Store::impl() {
  return *impl_;
}

namespace {

std::int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

int errnoCode(int e) {
  switch (e) {
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
      return E_DISK_FULL;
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

std::int64_t fieldMax(const FieldDecl& f) {
  if (f.kind == Kind::Long) return INT32_MAX;
  std::int64_t m = 1;
  for (int i = 0; i < f.digits; ++i) m *= 10;
  std::int64_t cap = fieldBytes(f) == 2 ? INT16_MAX : INT32_MAX;
  return std::min(m - 1, cap);
}

std::uint32_t pow2AtLeast(std::uint32_t n) {
  std::uint32_t p = 4096;
  while (p < n) p <<= 1;
  return p;
}

std::uint64_t layoutHash(const FileDecl& d) {
  std::string s;
  for (auto& f : d.fields)
    s += std::to_string(int(f.kind)) + ":" + std::to_string(fieldBytes(f)) + ":" +
         std::to_string(f.digits) + ":" + std::to_string(f.places) + ";";
  s += "memo" + std::to_string(d.memoSize);
  return hash64(s.data(), s.size(), 17);
}

std::uint64_t keyHash(const FileDecl& d, const KeyDecl& k) {
  std::string s =
      std::to_string(layoutHash(d)) + (k.unique ? "U" : "D") + (k.caseInsensitive ? "I" : "S");
  for (int c : k.components) {
    s += ':';
    s += std::to_string(c);
  }
  return hash64(s.data(), s.size(), 23);
}

int cmp(const std::uint8_t* a, std::size_t al, const std::string& b) {
  std::size_t n = std::min(al, b.size());
  int c = n ? std::memcmp(a, b.data(), n) : 0;
  if (c) return c;
  return al < b.size() ? -1 : al > b.size() ? 1 : 0;
}

std::string be32s(std::uint32_t v) {
  std::string s(4, '\0');
  s[0] = char(v >> 24);
  s[1] = char(v >> 16);
  s[2] = char(v >> 8);
  s[3] = char(v);
  return s;
}

// Key page accessors.
struct KP {
  static int type(const std::uint8_t* p) { return p[4]; }
  static std::uint32_t count(const std::uint8_t* p) { return rd16(p + 6); }
  static void setCount(std::uint8_t* p, std::uint32_t c) { wr16(p + 6, std::uint16_t(c)); }
  static std::uint32_t prev(const std::uint8_t* p) { return rd32(p + 8); }
  static std::uint32_t next(const std::uint8_t* p) { return rd32(p + 12); }
};

}  // namespace

std::vector<std::string> diskFiles(const FileDecl& d) {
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
// File::Impl: geometry and pages

File::Impl::Impl(Store& s, FileDecl d) : store(s), decl(std::move(d)) {
  env = store.impl().env.get();
  for (auto& f : decl.fields) {
    off.push_back(recLen);
    recLen += fieldBytes(f);
  }
  slotSize = 1 + std::max(recLen, 4);
  std::uint32_t dataP = pow2AtLeast(lay::kPageHeader + slotSize);
  dataPer = (dataP - lay::kPageHeader) / slotSize;
  std::uint32_t memoP = pow2AtLeast(lay::kPageHeader + std::max(decl.memoSize, 1));
  memoPer = (memoP - lay::kPageHeader) / std::max(decl.memoSize, 1);
  disks.resize(2 + decl.keys.size());
  disks[0].P = dataP;
  disks[1].P = memoP;
  const std::string dir = store.impl().dir + "/";
  const std::vector<std::string> names = diskFiles(decl);
  for (std::size_t d = 0; d < disks.size(); ++d) disks[d].path = dir + names[d];
  for (std::size_t k = 0; k < decl.keys.size(); ++k) {
    std::uint32_t vl = 0;
    for (int c : decl.keys[k].components) vl += fieldBytes(decl.fields[c]);
    valLen.push_back(vl);
    disks[2 + k].P = pow2AtLeast(lay::kKeyHeader + 8 * (vl + 8));
  }
  jnlPath = dir + names.back();
  rec.assign(recLen, ' ');
  memo.assign(decl.memoSize, ' ');
  for (std::size_t i = 0; i < decl.fields.size(); ++i)
    if (isNumber(decl.fields[i].kind)) std::memset(&rec[off[i]], 0, fieldBytes(decl.fields[i]));
}

const std::uint8_t* File::Impl::page(int d, std::uint32_t pg) {
  Disk& k = disks[d];
  if (!k.dirty.empty())
    if (auto it = k.dirty.find(pg); it != k.dirty.end()) return it->second.data();
  if (auto it = k.cache.find(pg); it != k.cache.end()) {
    it->second.used = ++tick;
    return it->second.data.data();
  }
  if (!k.present || k.fd < 0) fail(d >= 2 ? E_KEY_FILE_MISSING : corruptCode(d), d);
  std::vector<std::uint8_t> buf;
  if (!k.spare.empty()) {
    buf = std::move(k.spare.back());
    k.spare.pop_back();
  }
  buf.resize(k.P);
  ssize_t n = env->pread(k.fd, buf.data(), k.P, off_t(pg) * k.P);
  if (n < 0) fail(E_IO, d);
  if (std::uint32_t(n) != k.P || !pageOk(buf.data(), k.P)) {
    k.spare.push_back(std::move(buf));
    fail(corruptCode(d), d);
  }
  auto& c = k.cache[pg];
  c.data = std::move(buf);
  c.used = ++tick;
  return c.data.data();
}

std::uint8_t* File::Impl::writable(int d, std::uint32_t pg) {
  Disk& k = disks[d];
  if (auto it = k.dirty.find(pg); it != k.dirty.end()) return it->second.data();
  const std::uint8_t* src = page(d, pg);
  auto& v = k.dirty[pg];
  v.assign(src, src + k.P);
  return v.data();
}

std::uint8_t* File::Impl::fresh(int d, std::uint32_t pg) {
  auto& v = disks[d].dirty[pg];
  v.assign(disks[d].P, 0);
  return v.data();
}

void File::Impl::dropCaches() {
  for (auto& k : disks) k.cache.clear();
}

void File::Impl::trimCaches() {
  // REQUIRES: between operations (no page pointer is held). Keeps the recently used half.
  for (auto& k : disks) {
    if (k.cache.size() <= lay::kCachePages) continue;
    std::vector<std::uint64_t> ticks;
    ticks.reserve(k.cache.size());
    for (auto& [pg, c] : k.cache) ticks.push_back(c.used);
    auto mid = ticks.begin() + std::ptrdiff_t(ticks.size() / 2);
    std::nth_element(ticks.begin(), mid, ticks.end());
    const std::uint64_t cut = *mid;
    for (auto it = k.cache.begin(); it != k.cache.end();) {
      if (it->second.used < cut && it->first != 0) {
        if (k.spare.size() < 64) k.spare.push_back(std::move(it->second.data));
        it = k.cache.erase(it);
      } else {
        ++it;
      }
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Locks and the journal

void File::Impl::lockUpdate(short type) {
  if (lockHeld == type) return;
  const double limit = store.impl().staleLimit;
  if (limit < 0) {
    if (env->lock(disks[0].fd, lay::kUpdateLock, 1, type, true) != 0)
      fail(errno == ENOLCK || errno == EINVAL || errno == EOPNOTSUPP ? E_NO_LOCKS : E_IO);
    lockHeld = type;
    return;
  }
  // With a stale limit nobody waits for ever on a station that stopped inside an update. A
  // dead station's lock is gone already (the system drops it); a live one's cannot be broken,
  // so after the limit the operation fails instead.
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0;; ++i) {
    if (env->lock(disks[0].fd, lay::kUpdateLock, 1, type, false) == 0) break;
    if (errno != EAGAIN && errno != EACCES)
      fail(errno == ENOLCK || errno == EINVAL || errno == EOPNOTSUPP ? E_NO_LOCKS : E_IO);
    if (std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() > limit)
      fail(E_NOT_AVAILABLE);
    std::this_thread::sleep_for(std::chrono::milliseconds(i < 10 ? 1 : 20));
  }
  lockHeld = type;
}

void File::Impl::unlockUpdate() {
  if (lockHeld < 0) return;
  env->lock(disks[0].fd, lay::kUpdateLock, 1, F_UNLCK, false);
  lockHeld = -1;
}

void File::Impl::readJournalHeader() {
  std::uint8_t b[64] = {};
  ssize_t n = env->pread(jnlFd, b, sizeof b, lay::kJnlHeader);
  if (n < 0) fail(E_IO);
  if (n == 64 && pageOk(b, 64) && rd32(b + 4) == lay::kMagicJnl) {
    jh.dirty = rd32(b + 12);
    jh.gen = rd64(b + 16);
    jh.counter = rd64(b + 24);
    jh.tail = std::max<std::uint64_t>(rd64(b + 32), lay::kFrameBase);
    return;
  }
  // No usable header: a journal that was never written or was cut. Frames behind a lost
  // header cannot be told from old ones, so they are not trusted.
  if (lockHeld != F_WRLCK) {
    // Let go before asking for the exclusive lock: two readers upgrading at once would wait
    // on each other for ever.
    const int was = lockHeld;
    unlockUpdate();
    lockUpdate(F_WRLCK);
    readJournalHeader();
    if (was == F_RDLCK) lockUpdate(F_RDLCK);
    return;
  }
  newJournal();
}

// A journal of a generation of its own, so that frames of an old one are never replayed.
void File::Impl::newJournal() {
  jh = JournalHeader{};
  jh.gen = (std::uint64_t(nowMs()) << 16) ^ std::random_device{}();
  jh.counter = jh.gen;
  writeJournalHeader();
}

void File::Impl::writeJournalHeader() {
  std::uint8_t b[64] = {};
  wr32(b + 4, lay::kMagicJnl);
  wr32(b + 8, lay::kVersion);
  wr32(b + 12, jh.dirty);
  wr64(b + 16, jh.gen);
  wr64(b + 24, jh.counter);
  wr64(b + 32, jh.tail);
  sealPage(b, 64);
  if (env->pwrite(jnlFd, b, sizeof b, lay::kJnlHeader) != 64) fail(errnoCode(errno));
}

void File::Impl::beginRead() {
  trimCaches();
  lockUpdate(F_RDLCK);
  readJournalHeader();
  if (jh.dirty) {
    unlockUpdate();  // never upgrade in place (see readJournalHeader)
    lockUpdate(F_WRLCK);
    readJournalHeader();
    if (jh.dirty) replay();
    lockUpdate(F_RDLCK);
  }
  noteJournal();
}

// What this station has cached is good only while no other station has committed since.
void File::Impl::noteJournal() {
  if (jh.gen != seenGen || jh.counter != seenCounter) {
    dropCaches();
    seenGen = jh.gen;
    seenCounter = jh.counter;
  }
}

void File::Impl::beginWrite() {
  trimCaches();
  lockUpdate(F_WRLCK);
  readJournalHeader();
  if (jh.dirty) replay();
  noteJournal();
}

void File::Impl::abandon() {
  for (auto& k : disks) k.dirty.clear();
}

void File::Impl::syncAll() {
  if (!store.impl().durable) return;
  for (auto& k : disks)
    if (k.present && k.fd >= 0 && env->sync(k.fd) != 0) fail(E_IO);
}

void File::Impl::checkpoint() {
  syncAll();
  jh.gen += 1;
  jh.tail = lay::kFrameBase;
  jh.dirty = 0;
  jh.counter += 1;
  writeJournalHeader();
  if (store.impl().durable && env->sync(jnlFd) != 0) fail(E_IO);
  seenGen = jh.gen;
  seenCounter = jh.counter;
}

namespace {
struct FrameHead {
  std::uint32_t magic, type, disk, page, len;
  std::uint64_t gen;
};
constexpr std::size_t kFrameHead = 40;
void putFrameHead(std::uint8_t* h, std::uint32_t type, std::uint64_t gen, std::uint32_t disk,
                  std::uint32_t pg, std::uint32_t len, const std::uint8_t* payload) {
  wr32(h, lay::kMagicFrame);
  wr32(h + 4, type);
  wr64(h + 8, gen);
  wr32(h + 16, disk);
  wr32(h + 20, pg);
  wr32(h + 24, len);
  // A page frame's payload is a sealed page: its own checksum covers the rest of it.
  wr64(h + 32, hash64(payload, std::min<std::uint32_t>(len, 8), hash64(h, 28)));
}
}  // namespace

void File::Impl::commit() {
  std::size_t pages = 0, bytes = 0;
  for (auto& k : disks) {
    pages += k.dirty.size();
    bytes += k.dirty.size() * (kFrameHead + k.P);
  }
  if (!pages) return;
  bytes += kFrameHead + 8;
  if (jh.tail > std::uint64_t(lay::kFrameBase) &&
      jh.tail + bytes > std::uint64_t(lay::kJournalLimit))
    checkpoint();

  std::vector<std::uint8_t>& buf = jbuf;
  buf.resize(bytes);
  std::size_t at = 0;
  std::uint64_t chain = jh.gen;
  for (std::size_t d = 0; d < disks.size(); ++d)
    for (auto& [pg, data] : disks[d].dirty) {
      sealPage(data.data(), disks[d].P);
      putFrameHead(&buf[at], 1, jh.gen, std::uint32_t(d), pg, disks[d].P, data.data());
      chain = hash64(&buf[at + 32], 8, chain);
      std::memcpy(&buf[at + kFrameHead], data.data(), disks[d].P);
      at += kFrameHead + disks[d].P;
    }
  std::uint8_t tailBytes[8];
  wr64(tailBytes, chain);
  std::memcpy(&buf[at + kFrameHead], tailBytes, 8);
  putFrameHead(&buf[at], 2, jh.gen, 0, std::uint32_t(pages), 8, tailBytes);

  const off_t start = off_t(jh.tail);
  const bool durable = store.impl().durable;
  if (env->pwrite(jnlFd, buf.data(), buf.size(), start) != ssize_t(buf.size())) {
    int c = errnoCode(errno);
    abandon();
    fail(c);
  }
  if (durable && env->sync(jnlFd) != 0) {
    // The commit may or may not be on disk: erase it so that it is never replayed.
    std::uint8_t zero[kFrameHead] = {};
    env->pwrite(jnlFd, zero, sizeof zero, start + off_t(at));
    env->sync(jnlFd);
    abandon();
    fail(E_IO);
  }
  jh.dirty = 1;
  jh.counter += 1;
  const std::uint64_t oldTail = jh.tail;
  jh.tail += buf.size();
  try {
    writeJournalHeader();
  } catch (const Fail&) {
    // Nothing is written in place yet; only the frames need erasing.
    std::uint8_t zero[kFrameHead] = {};
    env->pwrite(jnlFd, zero, sizeof zero, start + off_t(at));
    if (durable) env->sync(jnlFd);
    jh.dirty = 0;
    jh.tail = oldTail;
    abandon();
    throw;
  }

  // Write in place.
  int failed = 0;
  for (std::size_t d = 0; d < disks.size() && !failed; ++d)
    for (auto& [pg, data] : disks[d].dirty)
      if (env->pwrite(disks[d].fd, data.data(), disks[d].P, off_t(pg) * disks[d].P) !=
          ssize_t(disks[d].P)) {
        failed = errnoCode(errno);
        break;
      }
  if (failed) {
    // Put the clean images back and forget the commit.
    bool restored = true;
    for (std::size_t d = 0; d < disks.size(); ++d)
      for (auto& [pg, data] : disks[d].dirty) {
        auto it = disks[d].cache.find(pg);
        if (it == disks[d].cache.end()) continue;  // a page beyond the old end: unreferenced
        if (env->pwrite(disks[d].fd, it->second.data.data(), disks[d].P, off_t(pg) * disks[d].P) !=
            ssize_t(disks[d].P))
          restored = false;
      }
    abandon();
    dropCaches();
    if (restored) {
      std::uint8_t zero[kFrameHead] = {};
      env->pwrite(jnlFd, zero, sizeof zero, start + off_t(at));
      if (durable) env->sync(jnlFd);
      jh.dirty = 0;
      jh.tail = oldTail;
      try {
        writeJournalHeader();
      } catch (const Fail&) {
      }
    }
    // If the clean images could not go back, the journal stays marked: the next station
    // replays it and the update appears whole.
    fail(failed);
  }
  // The update is done from here on; what follows only tidies up and cannot undo it.
  seenCounter = jh.counter;
  seenGen = jh.gen;
  for (auto& k : disks) {
    for (auto& [pg, data] : k.dirty) {
      auto& c = k.cache[pg];
      if (!c.data.empty() && k.spare.size() < 64) k.spare.push_back(std::move(c.data));
      c.data = std::move(data);
      c.used = ++tick;
    }
    k.dirty.clear();
  }
  try {
    jh.dirty = 0;
    writeJournalHeader();  // if this fails the mark stays and the next station replays: harmless
    if (jh.tail > std::uint64_t(lay::kJournalLimit)) checkpoint();
  } catch (const Fail&) {
    jh.dirty = 1;
  }
}

void File::Impl::replay() {
  // REQUIRES: the update byte is held exclusively.
  abandon();
  dropCaches();
  off_t at = lay::kFrameBase;
  std::vector<std::pair<FrameHead, std::vector<std::uint8_t>>> pending;
  std::uint64_t chain = jh.gen;
  for (;;) {
    std::uint8_t h[kFrameHead];
    if (env->pread(jnlFd, h, kFrameHead, at) != ssize_t(kFrameHead)) break;
    FrameHead f{rd32(h), rd32(h + 4), rd32(h + 16), rd32(h + 20), rd32(h + 24), rd64(h + 8)};
    if (f.magic != lay::kMagicFrame || f.gen != jh.gen || f.len > (1u << 24)) break;
    std::vector<std::uint8_t> payload(f.len);
    if (env->pread(jnlFd, payload.data(), f.len, at + off_t(kFrameHead)) != ssize_t(f.len)) break;
    if (rd64(h + 32) != hash64(payload.data(), std::min<std::uint32_t>(f.len, 8), hash64(h, 28)))
      break;
    if (f.type == 1 && (f.len < 8 || !pageOk(payload.data(), f.len))) break;
    at += off_t(kFrameHead + f.len);
    if (f.type == 1) {
      if (f.disk >= disks.size() || f.len != disks[f.disk].P) break;
      chain = hash64(h + 32, 8, chain);
      pending.emplace_back(f, std::move(payload));
    } else if (f.type == 2) {
      if (f.len != 8 || rd64(payload.data()) != chain || f.page != pending.size()) break;
      for (auto& [ph, data] : pending) {
        Disk& k = disks[ph.disk];
        if (!k.present || k.fd < 0) continue;
        if (env->pwrite(k.fd, data.data(), k.P, off_t(ph.page) * k.P) != ssize_t(k.P))
          fail(errnoCode(errno));
      }
      pending.clear();
      chain = jh.gen;
    } else {
      break;
    }
  }
  if (at == lay::kFrameBase && !jh.dirty) return;  // an empty journal: nothing to redo
  bool durable = store.impl().durable;
  // The replayed pages must be on disk before the journal that holds them is given up.
  for (auto& k : disks)
    if (k.present && k.fd >= 0 && env->sync(k.fd) != 0) fail(E_IO);
  jh.gen += 1;
  jh.tail = lay::kFrameBase;
  jh.dirty = 0;
  jh.counter += 1;
  writeJournalHeader();
  if (env->sync(jnlFd) != 0 && durable) fail(E_IO);
  dropCaches();
  seenGen = jh.gen;
  seenCounter = jh.counter;
}

// ---------------------------------------------------------------------------------------------
// Records

bool File::Impl::live(std::uint32_t r) {
  if (r == 0 || r > slotCount()) return false;
  return slot(r)[0] == 1;
}

void File::Impl::loadRecord(std::uint32_t r, std::string& out, std::string& memoOut) {
  out.assign(reinterpret_cast<const char*>(slot(r) + 1), recLen);
  if (decl.memoSize > 0) {
    memoOut.assign(reinterpret_cast<const char*>(page(1, memoPage(r)) + memoOffset(r)),
                   decl.memoSize);
  } else {
    memoOut.clear();
  }
}

// ---------------------------------------------------------------------------------------------
// Keys: entries are the components' order-preserving bytes followed by the big-endian record
// number, so plain byte comparison orders them as the key attributes demand.

std::string File::Impl::value(int k, const std::string& record) const {
  const KeyDecl& kd = decl.keys[k];
  std::string v;
  v.reserve(valLen[k]);
  for (int c : kd.components) {
    const FieldDecl& f = decl.fields[c];
    const char* p = record.data() + off[c];
    int n = fieldBytes(f);
    if (isNumber(f.kind)) {
      if (n == 2) {
        std::uint16_t u = rd16(reinterpret_cast<const std::uint8_t*>(p)) ^ 0x8000;
        v += char(u >> 8);
        v += char(u);
      } else {
        std::uint32_t u = rd32(reinterpret_cast<const std::uint8_t*>(p)) ^ 0x80000000u;
        v += be32s(u);
      }
    } else if (kd.caseInsensitive) {
      for (int i = 0; i < n; ++i) {
        char ch = p[i];
        v += (ch >= 'a' && ch <= 'z') ? char(ch - 'a' + 'A') : ch;
      }
    } else {
      v.append(p, n);
    }
  }
  return v;
}

bool File::Impl::blank(int k, const std::string& record) const {
  for (int c : decl.keys[k].components) {
    const FieldDecl& f = decl.fields[c];
    const char* p = record.data() + off[c];
    char want = isNumber(f.kind) ? '\0' : ' ';
    for (int i = 0; i < fieldBytes(f); ++i)
      if (p[i] != want) return false;
  }
  return true;
}

std::string File::Impl::entry(int k, const std::string& record, std::uint32_t r) const {
  return value(k, record) + be32s(r);
}

namespace {
// Index of the first of `n` fixed-size items at `base` (stride `len`) that is >= t (strict:
// > t).
std::uint32_t bound(const std::uint8_t* base, std::uint32_t n, std::uint32_t len,
                    const std::string& t, bool strict) {
  std::uint32_t lo = 0, hi = n;
  while (lo < hi) {
    std::uint32_t mid = (lo + hi) / 2;
    int c = cmp(base + std::size_t(mid) * len, len, t);
    if (c < 0 || (strict && c == 0))
      lo = mid + 1;
    else
      hi = mid;
  }
  return lo;
}
}  // namespace

namespace {
struct KeyGeo {
  std::uint32_t P, E, leafCap, intCap;
  const std::uint8_t* leafAt(const std::uint8_t* p) const { return p + lay::kKeyHeader; }
  const std::uint8_t* childAt(const std::uint8_t* p) const { return p + lay::kKeyHeader; }
  const std::uint8_t* keysAt(const std::uint8_t* p) const {
    return p + lay::kKeyHeader + (intCap + 1) * 4;
  }
};
KeyGeo geo(std::uint32_t P, std::uint32_t E) {
  return KeyGeo{P, E, (P - lay::kKeyHeader) / E, (P - lay::kKeyHeader - 4) / (E + 4)};
}

// The leaf of key file d where the entries >= t begin: down from the root by the separators,
// every page checked on the way, so a garbled tree fails instead of looping. path, if given,
// gets each inner page passed and the index of the child taken.
std::uint32_t leafFor(File::Impl& m, int d, const KeyGeo& g, const std::string& t,
                      std::vector<std::pair<std::uint32_t, std::uint32_t>>* path = nullptr) {
  const std::uint8_t* h = m.page(d, 0);
  std::uint32_t pg = rd32(h + 8);
  const std::uint32_t pages = rd32(h + 12);
  for (int depth = 0;; ++depth) {
    if (pg == 0 || pg >= pages || depth > 64) fail(E_INVALID_KEY_FILE, d);
    const std::uint8_t* p = m.page(d, pg);
    if (KP::type(p) == 1) return pg;
    if (KP::type(p) != 2) fail(E_INVALID_KEY_FILE, d);
    std::uint32_t c = KP::count(p);
    if (c > g.intCap) fail(E_INVALID_KEY_FILE, d);
    std::uint32_t i = bound(g.keysAt(p), c, g.E, t, true);
    if (path) path->emplace_back(pg, i);
    pg = rd32(g.childAt(p) + 4 * i);
  }
}
}  // namespace

std::optional<std::string> File::Impl::seekGE(int k, const std::string& t) {
  if (k < 0) {
    std::uint64_t r = 0;
    for (std::size_t i = 0; i < 4; ++i) r = r << 8 | (i < t.size() ? std::uint8_t(t[i]) : 0);
    if (t.size() > 4) r += 1;
    std::uint32_t n = slotCount();
    for (std::uint64_t x = std::max<std::uint64_t>(r, 1); x <= n; ++x)
      if (live(std::uint32_t(x))) return be32s(std::uint32_t(x));
    return std::nullopt;
  }
  const int d = 2 + k;
  KeyGeo g = geo(disks[d].P, entryLen(k));
  const std::uint32_t pages = rd32(page(d, 0) + 12);
  std::uint32_t pg = leafFor(*this, d, g, t);
  for (int guard = 0; pg; ++guard) {
    if (pg >= pages || guard > 1000000) fail(E_INVALID_KEY_FILE, d);
    const std::uint8_t* p = page(d, pg);
    if (KP::type(p) != 1 || KP::count(p) > g.leafCap) fail(E_INVALID_KEY_FILE, d);
    std::uint32_t c = KP::count(p);
    std::uint32_t i = bound(g.leafAt(p), c, g.E, t, false);
    if (i < c)
      return std::string(reinterpret_cast<const char*>(g.leafAt(p) + std::size_t(i) * g.E), g.E);
    pg = KP::next(p);
  }
  return std::nullopt;
}

void File::Impl::walkKey(int k, const std::function<bool(std::string_view)>& each) {
  const int d = 2 + k;
  KeyGeo g = geo(disks[d].P, entryLen(k));
  const std::uint32_t pages = rd32(page(d, 0) + 12);
  std::uint32_t pg = leafFor(*this, d, g, std::string());
  std::vector<std::uint8_t> leaf(g.P);  // a copy: `each` may read pages that evict it
  for (std::uint32_t guard = 0; pg; ++guard) {
    if (pg >= pages || guard >= pages) fail(E_INVALID_KEY_FILE, d);
    if (guard % 256 == 255) trimCaches();
    const std::uint8_t* p = page(d, pg);
    if (KP::type(p) != 1 || KP::count(p) > g.leafCap) fail(E_INVALID_KEY_FILE, d);
    std::memcpy(leaf.data(), p, g.P);
    const std::uint32_t c = KP::count(leaf.data());
    for (std::uint32_t i = 0; i < c; ++i)
      if (!each(std::string_view(
              reinterpret_cast<const char*>(g.leafAt(leaf.data()) + std::size_t(i) * g.E), g.E)))
        return;
    pg = KP::next(leaf.data());
  }
}

std::optional<std::string> File::Impl::seekLT(int k, const std::string& t) {
  if (k < 0) {
    std::uint64_t r = 0;
    for (std::size_t i = 0; i < 4; ++i) r = r << 8 | (i < t.size() ? std::uint8_t(t[i]) : 0);
    if (t.size() > 4) r += 1;
    std::uint64_t n = slotCount();
    for (std::uint64_t x = std::min<std::uint64_t>(r == 0 ? 0 : r - 1, n); x >= 1; --x)
      if (live(std::uint32_t(x))) return be32s(std::uint32_t(x));
    return std::nullopt;
  }
  const int d = 2 + k;
  KeyGeo g = geo(disks[d].P, entryLen(k));
  const std::uint32_t pages = rd32(page(d, 0) + 12);
  std::uint32_t pg = leafFor(*this, d, g, t);
  bool first = true;
  for (int guard = 0; pg; ++guard) {
    if (pg >= pages || guard > 1000000) fail(E_INVALID_KEY_FILE, d);
    const std::uint8_t* p = page(d, pg);
    if (KP::type(p) != 1 || KP::count(p) > g.leafCap) fail(E_INVALID_KEY_FILE, d);
    std::uint32_t c = KP::count(p);
    std::uint32_t i = first ? bound(g.leafAt(p), c, g.E, t, false) : c;
    first = false;
    if (i > 0)
      return std::string(reinterpret_cast<const char*>(g.leafAt(p) + std::size_t(i - 1) * g.E),
                         g.E);
    pg = KP::prev(p);
  }
  return std::nullopt;
}

void File::Impl::insertEntry(int k, const std::string& e) {
  const int d = 2 + k;
  KeyGeo g = geo(disks[d].P, entryLen(k));
  std::vector<std::pair<std::uint32_t, std::uint32_t>> path;  // internal page, child index
  const std::uint32_t pg = leafFor(*this, d, g, e, &path);
  auto newPage = [&](int type) {
    std::uint8_t* h = writable(d, 0);
    std::uint32_t n = rd32(h + 12);
    wr32(h + 12, n + 1);
    std::uint8_t* p = fresh(d, n);
    p[4] = std::uint8_t(type);
    return n;
  };
  std::uint8_t* p = writable(d, pg);
  std::uint32_t c = KP::count(p);
  std::uint8_t* ents = p + lay::kKeyHeader;
  std::uint32_t i = bound(ents, c, g.E, e, false);
  if (c < g.leafCap) {
    std::memmove(ents + std::size_t(i + 1) * g.E, ents + std::size_t(i) * g.E,
                 std::size_t(c - i) * g.E);
    std::memcpy(ents + std::size_t(i) * g.E, e.data(), g.E);
    KP::setCount(p, c + 1);
    return;
  }
  // Split the leaf: the upper half moves to a new page after it.
  std::vector<std::uint8_t> all(std::size_t(c + 1) * g.E);
  std::memcpy(all.data(), ents, std::size_t(i) * g.E);
  std::memcpy(all.data() + std::size_t(i) * g.E, e.data(), g.E);
  std::memcpy(all.data() + std::size_t(i + 1) * g.E, ents + std::size_t(i) * g.E,
              std::size_t(c - i) * g.E);
  std::uint32_t leftN = (c + 1) / 2, rightN = c + 1 - leftN;
  std::uint32_t rpg = newPage(1);
  p = writable(d, pg);  // re-fetch: page maps may have grown
  std::uint8_t* r = writable(d, rpg);
  std::uint32_t oldNext = KP::next(p);
  std::memcpy(p + lay::kKeyHeader, all.data(), std::size_t(leftN) * g.E);
  KP::setCount(p, leftN);
  std::memcpy(r + lay::kKeyHeader, all.data() + std::size_t(leftN) * g.E,
              std::size_t(rightN) * g.E);
  KP::setCount(r, rightN);
  wr32(r + 8, pg);
  wr32(r + 12, oldNext);
  wr32(p + 12, rpg);
  if (oldNext) wr32(writable(d, oldNext) + 8, rpg);
  std::string sep(reinterpret_cast<const char*>(all.data() + std::size_t(leftN) * g.E), g.E);
  std::uint32_t child = rpg;
  // Carry the separator up.
  while (!path.empty()) {
    auto [ipg, ci] = path.back();
    path.pop_back();
    std::uint8_t* ip = writable(d, ipg);
    std::uint32_t ic = KP::count(ip);
    std::uint8_t* ch = ip + lay::kKeyHeader;
    std::uint8_t* ks = ip + lay::kKeyHeader + (g.intCap + 1) * 4;
    if (ic < g.intCap) {
      std::memmove(ks + std::size_t(ci + 1) * g.E, ks + std::size_t(ci) * g.E,
                   std::size_t(ic - ci) * g.E);
      std::memcpy(ks + std::size_t(ci) * g.E, sep.data(), g.E);
      std::memmove(ch + 4 * (ci + 2), ch + 4 * (ci + 1), 4 * std::size_t(ic - ci));
      wr32(ch + 4 * (ci + 1), child);
      KP::setCount(ip, ic + 1);
      return;
    }
    std::vector<std::string> keys;
    std::vector<std::uint32_t> kids;
    for (std::uint32_t j = 0; j < ic; ++j)
      keys.emplace_back(reinterpret_cast<const char*>(ks + std::size_t(j) * g.E), g.E);
    for (std::uint32_t j = 0; j <= ic; ++j) kids.push_back(rd32(ch + 4 * j));
    keys.insert(keys.begin() + ci, sep);
    kids.insert(kids.begin() + ci + 1, child);
    std::uint32_t mid = std::uint32_t(keys.size() / 2);
    std::uint32_t npg = newPage(2);
    ip = writable(d, ipg);
    std::uint8_t* np = writable(d, npg);
    auto fill = [&](std::uint8_t* q, std::uint32_t from, std::uint32_t to) {  // keys [from,to)
      std::uint8_t* qc = q + lay::kKeyHeader;
      std::uint8_t* qk = q + lay::kKeyHeader + (g.intCap + 1) * 4;
      for (std::uint32_t j = from; j < to; ++j)
        std::memcpy(qk + std::size_t(j - from) * g.E, keys[j].data(), g.E);
      for (std::uint32_t j = from; j <= to; ++j) wr32(qc + 4 * (j - from), kids[j]);
      KP::setCount(q, to - from);
    };
    fill(ip, 0, mid);
    fill(np, mid + 1, std::uint32_t(keys.size()));
    sep = keys[mid];
    child = npg;
  }
  // The root split: a new root above.
  std::uint32_t old = rd32(page(d, 0) + 8);
  std::uint32_t root = newPage(2);
  std::uint8_t* rp = writable(d, root);
  wr32(rp + lay::kKeyHeader, old);
  wr32(rp + lay::kKeyHeader + 4, child);
  std::memcpy(rp + lay::kKeyHeader + (g.intCap + 1) * 4, sep.data(), g.E);
  KP::setCount(rp, 1);
  std::uint8_t* h = writable(d, 0);
  wr32(h + 8, root);
  wr32(h + 20, rd32(h + 20) + 1);
}

void File::Impl::removeEntry(int k, const std::string& e) {
  const int d = 2 + k;
  KeyGeo g = geo(disks[d].P, entryLen(k));
  const std::uint32_t pg = leafFor(*this, d, g, e);
  const std::uint8_t* p = page(d, pg);
  std::uint32_t c = KP::count(p);
  if (c > g.leafCap) fail(E_INVALID_KEY_FILE, d);
  std::uint32_t i = bound(p + lay::kKeyHeader, c, g.E, e, false);
  if (i >= c || cmp(p + lay::kKeyHeader + std::size_t(i) * g.E, g.E, e) != 0) return;  // not there
  std::uint8_t* w = writable(d, pg);
  std::uint8_t* ents = w + lay::kKeyHeader;
  std::memmove(ents + std::size_t(i) * g.E, ents + std::size_t(i + 1) * g.E,
               std::size_t(c - i - 1) * g.E);
  std::memset(ents + std::size_t(c - 1) * g.E, 0, g.E);
  KP::setCount(w, c - 1);
}

bool File::Impl::valueTaken(int k, const std::string& v, std::uint32_t except) {
  std::string t = v + be32s(0);
  for (;;) {
    auto e = seekGE(k, t);
    if (!e || e->compare(0, v.size(), v) != 0) return false;
    std::uint32_t r = be32(reinterpret_cast<const std::uint8_t*>(e->data() + v.size()));
    if (r != except) return true;
    t = *e + '\0';
  }
}

// ---------------------------------------------------------------------------------------------
// Opening and creating
//
// Data header (page 0 of NAME.DAT): 0 checksum, 4 magic, 8 version, 12 record bytes, 16 slot
// bytes, 20 page bytes, 24 first free slot, 28 slots in use, 32 live records, 40 layout hash.
// Memo header: 4 magic, 8 version, 12 memo bytes, 16 page bytes, 24 layout hash.
// Key header: 4 magic, 8 root page, 12 page count, 16 entries when built, 20 height, 24 version, 28
// key hash, 36 entry bytes, 40 page bytes.

namespace {
int openErr(int e) {
  if (e == ENOENT) return E_FILE_NOT_FOUND;
  if (e == EROFS) return E_READ_ONLY;
  if (e == EACCES || e == EPERM) return E_ACCESS_DENIED;
  return E_IO;
}
// Making a file that should be there: not finding its directory is an I/O error.
int createErr(int e) {
  return openErr(e) == E_FILE_NOT_FOUND ? E_IO : openErr(e);
}
int lockErr(int e) {
  if (e == EAGAIN || e == EACCES) return E_ACCESS_DENIED;
  if (e == ENOLCK || e == EINVAL || e == EOPNOTSUPP || e == ENOSYS || e == EBADF) return E_NO_LOCKS;
  return E_IO;
}
}  // namespace

void File::Impl::closeFiles() {
  if (jnlFd >= 0 && disks[0].fd >= 0 && holdSlot >= 0) {
    try {
      setMyHold(0);
    } catch (const Fail&) {
    }
  }
  // The last station to leave empties the journal, so a file at rest needs no replay.
  if (open && jnlFd >= 0 && disks[0].fd >= 0) {
    try {
      lockUpdate(F_WRLCK);
      if (env->lockedElsewhere(disks[0].fd, lay::kOpenLock, 1, F_WRLCK) == 0) {
        readJournalHeader();
        if (jh.dirty)
          replay();
        else if (jh.tail > std::uint64_t(lay::kFrameBase))
          checkpoint();
        // The last station out: every frame is checkpointed, so its space goes back to the
        // disk (the header and the hold table stay).
        if (!jh.dirty && env->size(jnlFd) > lay::kFrameBase) env->truncate(jnlFd, lay::kFrameBase);
      }
    } catch (const Fail&) {
    }
  }
  unlockUpdate();
  for (auto& k : disks) {
    if (k.fd >= 0) env->close(k.fd);
    k.fd = -1;
    k.present = false;
    k.cache.clear();
    k.dirty.clear();
  }
  if (jnlFd >= 0) env->close(jnlFd);
  jnlFd = -1;
  open = exclusive = false;
  holdSlot = -1;
  heldRec = 0;
  holdArmed = false;
  seenGen = seenCounter = ~0ull;
}

void File::Impl::takeHoldSlot() {
  for (int i = 0; i < lay::kHoldSlots; ++i) {
    if (env->lock(disks[0].fd, lay::kLiveBase + i, 1, F_WRLCK, false) == 0) {
      holdSlot = i;
      setMyHold(0);  // whatever a dead station left there is gone
      return;
    }
  }
  fail(E_ACCESS_DENIED);
}

void File::Impl::recoverAtOpen() {
  // REQUIRES: the update byte held exclusively, the open byte not yet taken by us.
  readJournalHeader();
  int others = env->lockedElsewhere(disks[0].fd, lay::kOpenLock, 1, F_WRLCK);
  if (others < 0) fail(E_NO_LOCKS);
  if (others == 0 || jh.dirty) replay();
}

namespace {
// The file is open for this station: give the station its token for the hold table once.
void markOpen(File::Impl& m, bool excl) {
  if (!m.token)
    m.token =
        (std::uint64_t(nowMs()) << 20) ^ (std::uint64_t(::getpid()) << 1) ^ std::random_device{}();
  m.open = true;
  m.exclusive = excl;
}
}  // namespace

void File::Impl::openFiles(bool excl) {
  if (open) closeFiles();
  Disk& dat = disks[0];
  dat.fd = env->open(dat.path, O_RDWR, 0);
  if (dat.fd < 0) {
    int e = errno;
    if (e == EACCES || e == EPERM || e == EROFS) {
      int ro = env->open(dat.path, O_RDONLY, 0);
      if (ro >= 0) {
        env->close(ro);
        fail(E_READ_ONLY);
      }
    }
    fail(openErr(e));
  }
  dat.present = true;
  try {
    // Taking the update byte first makes "am I the only station?" and the open byte one step.
    // A station that starts while another creates the file finds it empty, or finds the open
    // byte taken for the moment of the creation: it waits a little for the creation to end
    // instead of reporting a catalogue that is only being made.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    for (;;) {
      lockUpdate(F_WRLCK);
      const bool empty = env->size(dat.fd) == 0;
      int lk = empty ? -1 : env->lock(dat.fd, lay::kOpenLock, 1, excl ? F_WRLCK : F_RDLCK, false);
      if (lk == 0) break;
      // Still empty after the wait: no creation is running, the file was emptied.
      int c = empty ? E_BAD_DATA_FILE : lockErr(errno);
      bool creating = empty || (!excl && c == E_ACCESS_DENIED);
      if (!creating || std::chrono::steady_clock::now() >= until) fail(c);
      unlockUpdate();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The open byte of ours never conflicts with a test of our own description, so test for
    // others after taking it.
    jnlFd = env->open(jnlPath, O_RDWR | O_CREAT, 0666);
    if (jnlFd < 0) fail(createErr(errno));

    // Open everything first: the journal may have to be replayed into these files before
    // their headers can be judged (after a power loss a header may be one of the lost pages).
    auto openPart = [&](int i, int missingCode) {
      Disk& d = disks[i];
      d.fd = env->open(d.path, O_RDWR, 0);
      if (d.fd >= 0) {
        d.present = true;
        return true;
      }
      int e = errno;
      if (e == ENOENT) {
        if (missingCode) fail(missingCode, i);
        return false;
      }
      if (e == EACCES || e == EPERM || e == EROFS) {
        int ro = env->open(d.path, O_RDONLY, 0);
        if (ro >= 0) {
          env->close(ro);
          fail(E_READ_ONLY, i);
        }
      }
      fail(openErr(e), i);
    };
    if (decl.memoSize > 0) openPart(1, E_MEMO_NOT_FOUND);
    bool missing = false;
    for (std::size_t k = 0; k < decl.keys.size(); ++k)
      if (!openPart(2 + int(k), 0)) missing = true;

    recoverAtOpen();

    std::uint32_t slots = 0;
    {
      std::vector<std::uint8_t> buf(dat.P);
      ssize_t n = env->pread(dat.fd, buf.data(), dat.P, 0);
      if (n < 0) fail(E_IO, 0);
      const std::uint8_t* b = buf.data();
      if (std::uint32_t(n) != dat.P || !pageOk(b, dat.P) || rd32(b + 4) != lay::kMagicData ||
          rd32(b + 8) != lay::kVersion || rd32(b + 12) != std::uint32_t(recLen) ||
          rd32(b + 20) != dat.P || rd64(b + 40) != layoutHash(decl))
        fail(E_BAD_DATA_FILE, 0);
      slots = rd32(b + 28);
      if (env->size(dat.fd) < off_t(1 + (slots + dataPer - 1) / dataPer) * dat.P)
        fail(E_BAD_DATA_FILE, 0);
    }
    if (decl.memoSize > 0) {
      Disk& m = disks[1];
      std::vector<std::uint8_t> buf(m.P);
      ssize_t n = env->pread(m.fd, buf.data(), m.P, 0);
      if (n < 0) fail(E_IO, 1);
      const std::uint8_t* b = buf.data();
      if (std::uint32_t(n) != m.P || !pageOk(b, m.P) || rd32(b + 4) != lay::kMagicMemo ||
          rd32(b + 12) != std::uint32_t(decl.memoSize) || rd32(b + 16) != m.P ||
          env->size(m.fd) < off_t(1 + (slots + memoPer - 1) / memoPer) * m.P)
        fail(E_BAD_MEMO_FILE, 1);
    }
    for (std::size_t k = 0; k < decl.keys.size(); ++k) {
      Disk& kd = key(int(k));
      if (!kd.present) continue;
      try {
        checkKeyHeader(int(k));
      } catch (const Fail&) {
        if (!skipBadKeys) throw;
        env->close(kd.fd);
        kd.fd = -1;
        kd.present = false;
      }
    }
    if (missing && !excl && !skipBadKeys) fail(E_KEY_FILE_MISSING);

    dropCaches();
    takeHoldSlot();
    unlockUpdate();
  } catch (const Fail&) {
    unlockUpdate();
    closeFiles();
    throw;
  }
  markOpen(*this, excl);
}

// The header and root page of key file k, as opening judges them.
void File::Impl::checkKeyHeader(int k) {
  Disk& kd = key(k);
  const int di = 2 + k;
  std::vector<std::uint8_t> buf(kd.P);
  ssize_t n = env->pread(kd.fd, buf.data(), kd.P, 0);
  if (n < 0) fail(E_IO, di);
  const std::uint8_t* b = buf.data();
  if (std::uint32_t(n) != kd.P || !pageOk(b, kd.P) || rd32(b + 4) != lay::kMagicKey ||
      rd32(b + 24) != lay::kVersion || rd64(b + 28) != keyHash(decl, decl.keys[k]) ||
      rd32(b + 36) != entryLen(k) || rd32(b + 40) != kd.P)
    fail(E_INVALID_KEY_FILE, di);
  std::uint32_t pages = rd32(b + 12), root = rd32(b + 8);
  if (pages < 2 || root == 0 || root >= pages || env->size(kd.fd) < off_t(pages) * kd.P)
    fail(E_INVALID_KEY_FILE, di);
  std::vector<std::uint8_t> rb(kd.P);
  if (env->pread(kd.fd, rb.data(), kd.P, off_t(root) * kd.P) != ssize_t(kd.P) ||
      !pageOk(rb.data(), kd.P))
    fail(E_INVALID_KEY_FILE, di);
}

void File::Impl::createFiles() {
  if (open) closeFiles();
  auto& s = store.impl();
  Disk& dat = disks[0];
  dat.fd = env->open(dat.path, O_RDWR | O_CREAT, 0666);
  if (dat.fd < 0) fail(createErr(errno));
  dat.present = true;
  try {
    lockUpdate(F_WRLCK);
    if (env->size(dat.fd) > 0) {
      // Another station made the file since this one found it missing: never empty a file
      // that holds a catalogue; open it as it is instead.
      unlockUpdate();
      closeFiles();
      openFiles(true);
      return;
    }
    if (env->lock(dat.fd, lay::kOpenLock, 1, F_WRLCK, false) != 0) fail(lockErr(errno));
    jnlFd = env->open(jnlPath, O_RDWR | O_CREAT, 0666);
    if (jnlFd < 0) fail(createErr(errno));
    auto writeFile = [&](Disk& k, std::vector<std::vector<std::uint8_t>> pages) {
      if (k.fd < 0) {
        k.fd = env->open(k.path, O_RDWR | O_CREAT, 0666);
        if (k.fd < 0) fail(createErr(errno));
      }
      k.present = true;
      if (env->truncate(k.fd, 0) != 0) fail(errnoCode(errno));
      for (std::size_t i = 0; i < pages.size(); ++i) {
        sealPage(pages[i].data(), k.P);
        if (env->pwrite(k.fd, pages[i].data(), k.P, off_t(i) * k.P) != ssize_t(k.P))
          fail(errnoCode(errno));
      }
      if (env->sync(k.fd) != 0) fail(E_IO);
    };
    {
      std::vector<std::uint8_t> h(dat.P, 0);
      wr32(&h[4], lay::kMagicData);
      wr32(&h[8], lay::kVersion);
      wr32(&h[12], std::uint32_t(recLen));
      wr32(&h[16], slotSize);
      wr32(&h[20], dat.P);
      wr64(&h[40], layoutHash(decl));
      wr32(&h[48], std::uint32_t(decl.memoSize));
      writeFile(dat, {h});
    }
    if (decl.memoSize > 0) {
      Disk& m = disks[1];
      std::vector<std::uint8_t> h(m.P, 0);
      wr32(&h[4], lay::kMagicMemo);
      wr32(&h[8], lay::kVersion);
      wr32(&h[12], std::uint32_t(decl.memoSize));
      wr32(&h[16], m.P);
      wr64(&h[24], layoutHash(decl));
      writeFile(m, {h});
    }
    for (std::size_t k = 0; k < decl.keys.size(); ++k) {
      Disk& kd = key(int(k));
      std::vector<std::uint8_t> h(kd.P, 0), root(kd.P, 0);
      wr32(&h[4], lay::kMagicKey);
      wr32(&h[8], 1);
      wr32(&h[12], 2);
      wr32(&h[16], 0);
      wr32(&h[20], 1);
      wr32(&h[24], lay::kVersion);
      wr64(&h[28], keyHash(decl, decl.keys[k]));
      wr32(&h[36], entryLen(int(k)));
      wr32(&h[40], kd.P);
      root[4] = 1;
      writeFile(kd, {h, root});
    }
    if (env->truncate(jnlFd, 0) != 0) fail(errnoCode(errno));
    newJournal();
    if (env->sync(jnlFd) != 0) fail(E_IO);
    env->syncDir(s.dir);
    dropCaches();
    takeHoldSlot();
    unlockUpdate();
  } catch (const Fail&) {
    unlockUpdate();
    closeFiles();
    throw;
  }
  markOpen(*this, true);
}

void File::Impl::ensureOpen() {
  if (!open) openFiles(false);
}

// ---------------------------------------------------------------------------------------------
// Holds: a table of (station token, record, since) slots in NAME.JNL; slot i belongs to the
// station that holds lock byte kLiveBase + i, so a dead station's slot is seen empty at once.

namespace {
struct HoldRow {
  std::uint64_t token;
  std::int64_t rec, since;
};
}  // namespace

void File::Impl::clearSlot(int i) {
  std::uint8_t b[lay::kHoldSlotSize] = {};
  env->pwrite(jnlFd, b, sizeof b, lay::kHoldBase + off_t(i) * lay::kHoldSlotSize);
}

void File::Impl::setMyHold(std::int64_t r) {
  if (env->lock(disks[0].fd, lay::kHoldLock, 1, F_WRLCK, true) != 0) fail(lockErr(errno));
  struct Unlock {
    File::Impl& m;
    ~Unlock() { m.env->lock(m.disks[0].fd, lay::kHoldLock, 1, F_UNLCK, false); }
  } unlock{*this};
  writeMyHold(r);
}

void File::Impl::writeMyHold(std::int64_t r) {
  // REQUIRES: the hold table lock is held.
  std::uint8_t b[lay::kHoldSlotSize] = {};
  if (r) {
    wr64(b, token);
    wr64(b + 8, std::uint64_t(r));
    wr64(b + 16, std::uint64_t(nowMs()));
    wr32(b + 24, sum32(b, 24));
  }
  ssize_t n =
      env->pwrite(jnlFd, b, sizeof b, lay::kHoldBase + off_t(holdSlot) * lay::kHoldSlotSize);
  if (n != ssize_t(sizeof b)) fail(errnoCode(errno));
  heldRec = r;
}

std::int64_t File::Impl::holder(std::uint32_t r, bool take) {
  // Looking and taking happen under one lock of the table, so two stations cannot both take
  // the same record.
  std::uint8_t b[lay::kHoldSlots * lay::kHoldSlotSize] = {};
  if (env->lock(disks[0].fd, lay::kHoldLock, 1, F_WRLCK, true) != 0) fail(lockErr(errno));
  struct Unlock {
    File::Impl& m;
    ~Unlock() { m.env->lock(m.disks[0].fd, lay::kHoldLock, 1, F_UNLCK, false); }
  } unlock{*this};
  ssize_t n = env->pread(jnlFd, b, sizeof b, lay::kHoldBase);
  for (int i = 0; n > 0 && i < lay::kHoldSlots && (i + 1) * lay::kHoldSlotSize <= n; ++i) {
    if (i == holdSlot) continue;
    const std::uint8_t* s = b + i * lay::kHoldSlotSize;
    if (rd32(s + 24) != sum32(s, 24) || std::int64_t(rd64(s + 8)) != std::int64_t(r) || r == 0)
      continue;
    if (env->lockedElsewhere(disks[0].fd, lay::kLiveBase + i, 1, F_WRLCK) == 1) return i;
    clearSlot(i);  // its station is gone
  }
  if (take) writeMyHold(r);
  return -1;
}

void File::Impl::breakHold(int i, std::uint32_t r) {
  if (env->lock(disks[0].fd, lay::kHoldLock, 1, F_WRLCK, true) != 0) fail(lockErr(errno));
  std::uint8_t s[lay::kHoldSlotSize] = {};
  ssize_t n = env->pread(jnlFd, s, sizeof s, lay::kHoldBase + off_t(i) * lay::kHoldSlotSize);
  // Only if it still holds the record waited on: it may have been released and taken anew.
  if (n == ssize_t(sizeof s) && rd32(s + 24) == sum32(s, 24) && rd64(s + 8) == r) clearSlot(i);
  env->lock(disks[0].fd, lay::kHoldLock, 1, F_UNLCK, false);
}

// ---------------------------------------------------------------------------------------------
// File: the buffer

File::File(Store& store, FileDecl decl) : impl_(std::make_unique<Impl>(store, std::move(decl))) {}
File::~File() = default;

const FileDecl& File::decl() const {
  return impl_->decl;
}
int File::fieldIndex(std::string_view name) const {
  for (std::size_t i = 0; i < impl_->decl.fields.size(); ++i)
    if (impl_->decl.fields[i].name == name) return int(i);
  return -1;
}
KeyRef File::key(std::string_view name) const {
  for (std::size_t i = 0; i < impl_->decl.keys.size(); ++i)
    if (impl_->decl.keys[i].name == name) return KeyRef{int(i)};
  return KeyRef{-1};
}

std::string File::text(int field) const {
  auto& m = *impl_;
  if (field < 0 || field >= int(m.decl.fields.size())) return {};
  return m.rec.substr(m.off[field], fieldBytes(m.decl.fields[field]));
}
void File::setText(int field, std::string_view v) {
  auto& m = *impl_;
  if (field < 0 || field >= int(m.decl.fields.size())) return;
  const FieldDecl& f = m.decl.fields[field];
  if (isNumber(f.kind)) return;
  std::size_t n = std::size_t(fieldBytes(f));
  std::string s(v.substr(0, n));
  s.resize(n, ' ');
  m.rec.replace(m.off[field], n, s);
}
std::int64_t File::number(int field) const {
  auto& m = *impl_;
  if (field < 0 || field >= int(m.decl.fields.size())) return 0;
  const FieldDecl& f = m.decl.fields[field];
  if (!isNumber(f.kind)) return 0;
  return decodeNumber(f, m.rec.data() + m.off[field]);
}
void File::setNumber(int field, std::int64_t v) {
  auto& m = *impl_;
  if (field < 0 || field >= int(m.decl.fields.size())) return;
  const FieldDecl& f = m.decl.fields[field];
  if (!isNumber(f.kind)) return;
  std::int64_t mx = fieldMax(f);
  v = std::clamp(v, f.kind == Kind::Long ? std::int64_t(INT32_MIN) : -mx, mx);
  auto* p = reinterpret_cast<std::uint8_t*>(&m.rec[m.off[field]]);
  if (fieldBytes(f) == 2)
    wr16(p, std::uint16_t(std::int16_t(v)));
  else
    wr32(p, std::uint32_t(std::int32_t(v)));
}
std::string File::memo() const {
  return impl_->memo;
}
void File::setMemo(std::string_view v) {
  std::string s(v.substr(0, std::size_t(impl_->decl.memoSize)));
  s.resize(std::size_t(impl_->decl.memoSize), ' ');
  impl_->memo = s;
}
File::Buffer File::buffer() const {
  return Buffer{impl_->rec, impl_->memo};
}
void File::setBuffer(const Buffer& b) {
  if (b.record.size() == impl_->rec.size()) impl_->rec = b.record;
  if (b.memo.size() == impl_->memo.size()) impl_->memo = b.memo;
}

void File::CLEAR(int how) {
  auto& m = *impl_;
  for (std::size_t i = 0; i < m.decl.fields.size(); ++i) {
    const FieldDecl& f = m.decl.fields[i];
    if (isNumber(f.kind)) {
      std::int64_t mx = fieldMax(f);
      std::int64_t lo = f.kind == Kind::Long ? std::int64_t(INT32_MIN) : -mx;
      setNumber(int(i), how < 0 ? lo : how > 0 ? mx : 0);
    } else {
      std::memset(&m.rec[m.off[i]], how < 0 ? 0x00 : how > 0 ? 0xFF : ' ', fieldBytes(f));
    }
  }
  m.memo.assign(m.decl.memoSize, ' ');
  m.store.impl().set(E_OK);
}

// ---------------------------------------------------------------------------------------------
// File: operations. Each catches the store's failures and leaves the code behind.

namespace {
// The disk file's name for ERRORFILE: the one the failure names, else the one its code does.
std::string failedFile(const File::Impl& m, const Fail& f) {
  int d = f.disk;
  if (d < 0) d = f.code == E_BAD_DATA_FILE ? 0 : f.code == E_BAD_MEMO_FILE || f.code == E_MEMO_NOT_FOUND ? 1 : -1;
  if (d < 0 || d >= int(m.disks.size())) return {};
  const std::string& p = m.disks[std::size_t(d)].path;
  const auto slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

template <class F>
void run(File::Impl& m, F&& body, bool needOpen = true) {
  auto& s = m.store.impl();
  try {
    if (needOpen) m.ensureOpen();
    body();
    m.unlockUpdate();
    s.set(E_OK);
  } catch (const Fail& f) {
    m.abandon();
    m.unlockUpdate();
    s.set(f.code, failedFile(m, f));
  } catch (const std::bad_alloc&) {
    m.abandon();
    m.unlockUpdate();
    s.set(E_IO);
  }
}
}  // namespace

void File::SHARE() {
  run(
      *impl_, [&] { impl_->openFiles(false); }, false);
}
void File::OPEN() {
  auto& m = *impl_;
  const bool wasShared = m.open && !m.exclusive;
  run(
      m, [&] { m.openFiles(true); }, false);
  // An OPEN refused on a file this station had shared leaves it shared, with OPEN's error.
  if (wasShared && !m.open) {
    try {
      m.openFiles(false);
    } catch (const Fail&) {
    }
    m.unlockUpdate();
  }
}
void File::CREATE() {
  run(
      *impl_, [&] { impl_->createFiles(); }, false);
}
void File::CLOSE() {
  run(
      *impl_, [&] { impl_->closeFiles(); }, false);
}
bool File::isOpen() const {
  return impl_->open;
}
std::int64_t File::POINTER() const {
  return impl_->current;
}
bool File::EOF_() const {
  return impl_->eof;
}
bool File::BOF() const {
  return impl_->bof;
}

std::int64_t File::RECORDS() {
  std::int64_t n = 0;
  run(*impl_, [&] {
    impl_->beginRead();
    n = impl_->liveCount();
  });
  return n;
}

namespace {
// A read: finds a record under the read lock, holds it when a HOLD is armed (waiting as the
// caller asked, with the update byte let go while waiting), and only then fills the buffer.
// `find` returns the record number (0: none) and may note where it was found.
template <class Find, class Done>
void readOp(File::Impl& m, Find&& find, Done&& done) {
  using clock = std::chrono::steady_clock;
  auto& s = m.store.impl();
  const auto start = clock::now();
  int tries = 0;
  for (;;) {
    m.beginRead();
    std::uint32_t r;
    try {
      r = find();
    } catch (const Fail&) {
      m.holdArmed = false;  // the read that HOLD armed found nothing
      throw;
    }
    if (!r) return;
    std::string rec, memo;
    m.loadRecord(r, rec, memo);
    if (m.holdArmed) {
      std::int64_t who = m.holder(r, true);
      if (who >= 0) {
        m.unlockUpdate();
        ++tries;
        double waited = std::chrono::duration<double>(clock::now() - start).count();
        if (s.staleLimit >= 0 && waited > s.staleLimit) {
          m.breakHold(int(who), r);  // waited on longer than the limit: the hold is stale
          continue;
        }
        if (m.holdSeconds >= 0 && waited >= std::floor(m.holdSeconds) && tries >= 2) {
          m.holdArmed = false;
          fail(E_ALREADY_HELD);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(tries < 2 ? 1 : 50));
        continue;
      }
      m.holdArmed = false;
    }
    m.rec = std::move(rec);
    m.memo = std::move(memo);
    m.current = r;
    done(r);
    return;
  }
}
}  // namespace

void File::GET(std::int64_t n) {
  auto& m = *impl_;
  run(m, [&] {
    if (n <= 0 || n > INT32_MAX) {
      m.current = 0;
      fail(E_NOT_FOUND);
    }
    readOp(
        m,
        [&]() -> std::uint32_t {
          if (!m.live(std::uint32_t(n))) fail(E_NOT_FOUND);
          return std::uint32_t(n);
        },
        [](std::uint32_t) {});
  });
}

void File::GET(KeyRef key) {
  auto& m = *impl_;
  run(m, [&] {
    int k = key.index;
    if (k < 0 || k >= int(m.decl.keys.size())) fail(E_NOT_FOUND);
    if (!m.key(k).present) fail(E_KEY_FILE_MISSING);
    readOp(
        m,
        [&]() -> std::uint32_t {
          if (m.blank(k, m.rec)) fail(E_NOT_FOUND);
          std::string v = m.value(k, m.rec);
          auto e = m.seekGE(k, v + be32s(0));
          if (!e || e->compare(0, v.size(), v) != 0) fail(E_NOT_FOUND);
          return be32(reinterpret_cast<const std::uint8_t*>(e->data() + v.size()));
        },
        [](std::uint32_t) {});
  });
}

void File::SET() {
  auto& m = *impl_;
  run(m, [&] {
    m.beginRead();
    m.curKey = -1;
    m.atEnds = true;
    m.prevIncl = false;
    m.pos.clear();
    m.eof = m.bof = m.liveCount() == 0;
  });
}

void File::SET(KeyRef key) {
  auto& m = *impl_;
  run(m, [&] {
    int k = key.index;
    if (k < 0 || k >= int(m.decl.keys.size())) fail(E_NOT_FOUND);
    if (!m.key(k).present) fail(E_KEY_FILE_MISSING);
    m.beginRead();
    m.curKey = k;
    m.atEnds = true;
    m.prevIncl = false;
    m.pos.clear();
    m.eof = m.bof = !m.seekGE(k, "");
  });
}

void File::SET(KeyRef key, KeyRef value, std::int64_t n) {
  auto& m = *impl_;
  run(m, [&] {
    int k = key.index;
    if (k < 0 || k >= int(m.decl.keys.size()) || value.index != k) fail(E_NOT_FOUND);
    if (!m.key(k).present) fail(E_KEY_FILE_MISSING);
    m.beginRead();
    m.curKey = k;
    m.atEnds = false;
    m.prevIncl = true;
    m.inclN = std::clamp<std::int64_t>(n, 0, INT32_MAX);
    m.pos = m.value(k, m.rec) + be32s(std::uint32_t(m.inclN));
    m.eof = m.bof = !m.seekGE(k, "");
  });
}

namespace {
std::uint32_t recnoOf(const std::string& e) {
  return be32(reinterpret_cast<const std::uint8_t*>(e.data() + e.size() - 4));
}
std::string endPos(File::Impl& m) {
  return std::string(m.curKey < 0 ? 5 : m.entryLen(m.curKey) + 1, '\xFF');
}
}  // namespace

void File::NEXT() {
  auto& m = *impl_;
  run(m, [&] {
    if (m.curKey >= 0 && !m.key(m.curKey).present) fail(E_KEY_FILE_MISSING);
    std::string found;
    readOp(
        m,
        [&]() -> std::uint32_t {
          auto e = m.seekGE(m.curKey, m.atEnds ? std::string() : m.pos);
          if (!e) {
            m.eof = true;
            fail(E_NOT_AVAILABLE);
          }
          found = *e;
          return recnoOf(*e);
        },
        [&](std::uint32_t) {
          m.pos = found + '\0';
          m.atEnds = false;
          m.prevIncl = false;
          m.eof = !m.seekGE(m.curKey, m.pos);
          m.bof = false;
        });
  });
}

void File::PREVIOUS() {
  auto& m = *impl_;
  run(m, [&] {
    if (m.curKey >= 0 && !m.key(m.curKey).present) fail(E_KEY_FILE_MISSING);
    std::string found;
    readOp(
        m,
        [&]() -> std::uint32_t {
          std::optional<std::string> e;
          if (m.atEnds) {
            e = m.seekLT(m.curKey, endPos(m));
          } else if (m.prevIncl) {
            auto ge = m.seekGE(m.curKey, m.pos);
            std::size_t vl = m.pos.size() - 4;
            if (ge && ge->compare(0, vl, m.pos, 0, vl) == 0 &&
                (m.inclN == 0 || recnoOf(*ge) == std::uint32_t(m.inclN)))
              e = ge;
            else
              e = m.seekLT(m.curKey, m.pos);
          } else {
            e = m.seekLT(m.curKey, m.pos);
          }
          if (!e) {
            m.bof = true;
            fail(E_NOT_AVAILABLE);
          }
          found = *e;
          return recnoOf(*e);
        },
        [&](std::uint32_t) {
          m.pos = found;
          m.atEnds = false;
          m.prevIncl = false;
          m.bof = !m.seekLT(m.curKey, m.pos);
          m.eof = false;
        });
  });
}

void File::SKIP(std::int64_t n) {
  auto& m = *impl_;
  run(m, [&] {
    if (m.curKey >= 0 && !m.key(m.curKey).present) fail(E_KEY_FILE_MISSING);
    m.beginRead();
    if (m.atEnds) {
      m.pos = n >= 0 ? std::string() : endPos(m);
      m.atEnds = false;
    }
    m.prevIncl = false;
    for (std::int64_t i = 0; i < n; ++i) {
      auto e = m.seekGE(m.curKey, m.pos);
      if (!e) break;
      m.pos = *e + '\0';
    }
    for (std::int64_t i = 0; i > n; --i) {
      auto e = m.seekLT(m.curKey, m.pos);
      if (!e) break;
      m.pos = *e;
    }
    m.eof = !m.seekGE(m.curKey, m.pos);
    m.bof = !m.seekLT(m.curKey, m.pos);
  });
}

bool File::DUPLICATE(KeyRef key) const {
  auto& m = *impl_;
  bool dup = false;
  run(m, [&] {
    int k = key.index;
    if (k < 0 || k >= int(m.decl.keys.size())) return;
    if (!m.decl.keys[k].unique) return;
    if (!m.key(k).present) fail(E_KEY_FILE_MISSING);
    m.beginRead();
    if (m.blank(k, m.rec)) return;
    dup = m.valueTaken(k, m.value(k, m.rec), std::uint32_t(m.current));
  });
  return dup;
}

bool File::DUPLICATE() const {
  auto& m = *impl_;
  bool dup = false;
  run(m, [&] {
    m.beginRead();
    for (std::size_t k = 0; k < m.decl.keys.size() && !dup; ++k) {
      if (!m.decl.keys[k].unique) continue;
      if (!m.key(int(k)).present) fail(E_KEY_FILE_MISSING);
      if (m.blank(int(k), m.rec)) continue;
      dup = m.valueTaken(int(k), m.value(int(k), m.rec), std::uint32_t(m.current));
    }
  });
  return dup;
}

void File::HOLD(double seconds) {
  auto& m = *impl_;
  run(m, [&] {
    m.holdArmed = true;
    m.holdSeconds = std::max(0.0, seconds);
  });
}
void File::HOLD() {
  auto& m = *impl_;
  run(m, [&] {
    m.holdArmed = true;
    m.holdSeconds = -1;
  });
}
void File::RELEASE() {
  auto& m = *impl_;
  run(m, [&] {
    m.holdArmed = false;
    if (m.heldRec) m.setMyHold(0);
  });
}

// ---------------------------------------------------------------------------------------------
// Updates

namespace {
void checkKeysPresent(File::Impl& m) {
  for (std::size_t k = 0; k < m.decl.keys.size(); ++k)
    if (!m.key(int(k)).present) fail(E_KEY_FILE_MISSING);
}
void checkUnique(File::Impl& m, const std::string& rec, std::uint32_t self) {
  for (std::size_t k = 0; k < m.decl.keys.size(); ++k) {
    if (!m.decl.keys[k].unique || m.blank(int(k), rec)) continue;
    if (m.valueTaken(int(k), m.value(int(k), rec), self)) fail(E_DUPLICATE_KEY);
  }
}
void writeSlot(File::Impl& m, std::uint32_t r, std::uint8_t status, const std::string& rec) {
  const std::uint32_t pg = m.dataPage(r), o = m.slotOffset(r);
  std::uint8_t* p = (r - 1) % m.dataPer == 0 && pg > (m.slotCount() + m.dataPer - 1) / m.dataPer
                        ? m.fresh(0, pg)
                        : m.writable(0, pg);
  p[o] = status;
  std::memcpy(p + o + 1, rec.data(), std::min<std::size_t>(rec.size(), m.slotSize - 1));
}
// A successful PUT or DELETE of the held record ends the hold; the update stands even if the
// hold table cannot be written (the hold then ends with this station).
void endHold(File::Impl& m, std::uint32_t r) {
  if (m.heldRec != std::int64_t(r)) return;
  try {
    m.setMyHold(0);
  } catch (const Fail&) {
    m.heldRec = 0;
  }
}
void writeMemo(File::Impl& m, std::uint32_t r, bool grows) {
  if (m.decl.memoSize <= 0) return;
  const std::uint32_t pg = m.memoPage(r);
  std::uint8_t* p = grows && (r - 1) % m.memoPer == 0 ? m.fresh(1, pg) : m.writable(1, pg);
  std::memcpy(p + m.memoOffset(r), m.memo.data(), m.decl.memoSize);
}
}  // namespace

void File::ADD() {
  auto& m = *impl_;
  run(m, [&] {
    checkKeysPresent(m);
    m.beginWrite();
    checkUnique(m, m.rec, 0);
    std::uint8_t* h = m.writable(0, 0);
    std::uint32_t r = rd32(h + 24);
    bool grows = false;
    if (r) {
      const std::uint8_t* p = m.slot(r);
      if (p[0] != 0 || r > m.slotCount()) fail(E_BAD_DATA_FILE);
      std::uint32_t next = rd32(p + 1);
      h = m.writable(0, 0);
      wr32(h + 24, next);
    } else {
      std::uint32_t n = m.slotCount();
      if (n >= std::uint32_t(INT32_MAX)) fail(E_DISK_FULL);
      r = n + 1;
      grows = true;
    }
    writeSlot(m, r, 1, m.rec);
    h = m.writable(0, 0);
    if (grows) wr32(h + 28, r);
    wr32(h + 32, rd32(h + 32) + 1);
    writeMemo(m, r, grows);
    for (std::size_t k = 0; k < m.decl.keys.size(); ++k)
      if (!m.blank(int(k), m.rec)) m.insertEntry(int(k), m.entry(int(k), m.rec, r));
    m.commit();
    m.current = r;
  });
}

void File::PUT() {
  auto& m = *impl_;
  run(m, [&] {
    if (m.current <= 0) fail(E_NOT_AVAILABLE);
    checkKeysPresent(m);
    m.beginWrite();
    std::uint32_t r = std::uint32_t(m.current);
    if (!m.live(r) || m.holder(r, false) >= 0) fail(E_NOT_AVAILABLE);
    checkUnique(m, m.rec, r);
    std::string old, om;
    m.loadRecord(r, old, om);
    for (std::size_t k = 0; k < m.decl.keys.size(); ++k) {
      std::string oe = m.blank(int(k), old) ? std::string() : m.entry(int(k), old, r);
      std::string ne = m.blank(int(k), m.rec) ? std::string() : m.entry(int(k), m.rec, r);
      if (oe == ne) continue;
      if (!oe.empty()) m.removeEntry(int(k), oe);
      if (!ne.empty()) m.insertEntry(int(k), ne);
    }
    writeSlot(m, r, 1, m.rec);
    writeMemo(m, r, false);
    m.commit();
    endHold(m, r);
  });
}

void File::DELETE() {
  auto& m = *impl_;
  run(m, [&] {
    if (m.current <= 0) fail(E_NOT_AVAILABLE);
    checkKeysPresent(m);
    m.beginWrite();
    std::uint32_t r = std::uint32_t(m.current);
    if (!m.live(r) || m.holder(r, false) >= 0) fail(E_NOT_AVAILABLE);
    std::string old, om;
    m.loadRecord(r, old, om);
    for (std::size_t k = 0; k < m.decl.keys.size(); ++k)
      if (!m.blank(int(k), old)) m.removeEntry(int(k), m.entry(int(k), old, r));
    std::uint8_t* h = m.writable(0, 0);
    std::string link(std::size_t(m.slotSize - 1), '\0');
    std::uint32_t head = rd32(h + 24);
    wr32(reinterpret_cast<std::uint8_t*>(link.data()), head);
    writeSlot(m, r, 0, link);
    h = m.writable(0, 0);
    wr32(h + 24, r);
    wr32(h + 32, rd32(h + 32) - 1);
    m.commit();
    endHold(m, r);
    m.current = 0;
  });
}

// ---------------------------------------------------------------------------------------------
// BUILD: every key bulk-loaded from sorted entries into a new file that replaces the old one
// by rename, so a key file is always either the old one or the complete new one. Entries are
// sorted in runs of bounded size; more than one run is spilled to a scratch file and merged,
// so the memory BUILD needs does not grow with the file.

namespace {
struct PageWriter {
  Env* env;
  int fd;
  std::uint32_t P;
  std::vector<std::uint8_t> buf;
  std::uint32_t first = 0;  // page number of buf's first page
  void put(std::uint32_t pg, std::vector<std::uint8_t>& page) {
    sealPage(page.data(), P);
    if (pg != first + buf.size() / P) flush(pg);
    buf.insert(buf.end(), page.begin(), page.end());
    if (buf.size() >= (1u << 20)) flush(pg + 1);
  }
  void flush(std::uint32_t nextFirst) {
    if (!buf.empty() &&
        env->pwrite(fd, buf.data(), buf.size(), off_t(first) * P) != ssize_t(buf.size()))
      fail(errnoCode(errno));
    buf.clear();
    first = nextFirst;
  }
};

// Writes a tree from entries given in ascending order: leaves from page 1 on, nine tenths
// full so that the next adds do not split at once, then each inner level above them.
struct TreeWriter {
  KeyGeo g;
  PageWriter w;
  std::uint32_t count;  // entries that will be given
  std::uint32_t perLeaf, leaves, leafNo = 0, next = 1, fill = 0;
  std::vector<std::uint8_t> page;
  std::vector<std::pair<std::uint32_t, std::string>> level;  // page, lowest entry
  TreeWriter(KeyGeo geo, Env* env, int fd, std::uint32_t n)
      : g(geo), w{env, fd, geo.P, {}, 1}, count(n), page(geo.P) {
    perLeaf = std::max<std::uint32_t>(1, g.leafCap * 9 / 10);
    leaves = std::max<std::uint32_t>(1, (count + perLeaf - 1) / perLeaf);
  }
  void add(const std::uint8_t* e) {
    if (fill == 0) std::fill(page.begin(), page.end(), 0);
    std::memcpy(&page[lay::kKeyHeader + std::size_t(fill) * g.E], e, g.E);
    if (++fill == perLeaf && leafNo + 1 < leaves) emitLeaf();
  }
  void emitLeaf() {
    if (fill == 0) std::fill(page.begin(), page.end(), 0);
    page[4] = 1;
    KP::setCount(page.data(), fill);
    wr32(&page[8], leafNo ? next - 1 : 0);
    wr32(&page[12], leafNo + 1 < leaves ? next + 1 : 0);
    level.emplace_back(
        next, fill ? std::string(reinterpret_cast<const char*>(&page[lay::kKeyHeader]), g.E)
                   : std::string());
    w.put(next++, page);
    ++leafNo;
    fill = 0;
  }
  // Returns root page, page count and height.
  std::array<std::uint32_t, 3> finish() {
    while (leafNo < leaves) emitLeaf();
    std::uint32_t height = 1;
    const std::uint32_t perNode = std::max<std::uint32_t>(2, g.intCap * 9 / 10 + 1);  // children
    while (level.size() > 1) {
      std::vector<std::pair<std::uint32_t, std::string>> up;
      for (std::size_t i = 0; i < level.size();) {
        std::size_t to = std::min(level.size(), i + perNode);
        if (level.size() - to == 1) to = level.size();  // never leave a lone child behind
        if (to - i - 1 > g.intCap) to = i + g.intCap + 1;
        std::fill(page.begin(), page.end(), 0);
        page[4] = 2;
        for (std::size_t j = i; j < to; ++j) {
          wr32(&page[lay::kKeyHeader + 4 * (j - i)], level[j].first);
          if (j > i)
            std::memcpy(&page[lay::kKeyHeader + (g.intCap + 1) * 4 + (j - i - 1) * g.E],
                        level[j].second.data(), g.E);
        }
        KP::setCount(page.data(), std::uint32_t(to - i - 1));
        up.emplace_back(next, level[i].second);
        w.put(next++, page);
        i = to;
      }
      level.swap(up);
      ++height;
    }
    w.flush(0);
    return {level[0].first, next, height};
  }
};

// Sorts `n` entries of `E` bytes in place order: an 8-byte prefix first, ties by the rest.
std::vector<std::uint32_t> sortedOrder(const std::vector<std::uint8_t>& flat, std::uint32_t n,
                                       std::uint32_t E) {
  std::vector<std::pair<std::uint64_t, std::uint32_t>> order(n);
  for (std::uint32_t i = 0; i < n; ++i) {
    std::uint64_t pre = 0;
    const std::uint8_t* e = flat.data() + std::size_t(i) * E;
    for (std::uint32_t b = 0; b < 8; ++b) pre = pre << 8 | (b < E ? e[b] : 0);
    order[i] = {pre, i};
  }
  std::sort(order.begin(), order.end(), [&](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first < b.first;
    return std::memcmp(flat.data() + std::size_t(a.second) * E,
                       flat.data() + std::size_t(b.second) * E, E) < 0;
  });
  std::vector<std::uint32_t> out(n);
  for (std::uint32_t i = 0; i < n; ++i) out[i] = order[i].second;
  return out;
}

struct RunReader {
  Env* env;
  int fd;
  off_t at, end;
  std::uint32_t E;
  std::vector<std::uint8_t> buf;
  std::size_t pos = 0;
  bool next() {  // moves to the next entry; false at the end of the run
    pos += E;
    if (pos < buf.size()) return true;
    if (at >= end) return false;
    std::size_t n = std::min<std::size_t>(std::size_t(end - at), std::size_t(E) * 2048);
    buf.resize(n);
    if (env->pread(fd, buf.data(), n, at) != ssize_t(n)) fail(E_IO);
    at += off_t(n);
    pos = 0;
    return true;
  }
  const std::uint8_t* cur() const { return buf.data() + pos; }
};
}  // namespace

void File::BUILD() {
  auto& m = *impl_;
  run(m, [&] {
    if (!m.exclusive) fail(E_ACCESS_DENIED);
    m.beginWrite();
    m.checkpoint();  // no frame may refer to a key file about to be replaced
    const std::uint32_t slots = m.slotCount();
    Disk& dat = m.disks[0];
    for (std::size_t k = 0; k < m.decl.keys.size(); ++k) {
      const int ki = int(k);
      const std::uint32_t E = m.entryLen(ki);
      Disk& kd = m.key(ki);
      const std::string tmp = kd.path + ".NEW", scratch = kd.path + ".SRT";
      int sfd = -1;
      std::vector<std::pair<off_t, off_t>> runs;  // spilled runs: start, end
      std::vector<std::uint8_t> flat;
      std::uint32_t inRun = 0, count = 0;
      const std::uint32_t runMax =
          std::max<std::uint32_t>(1, std::uint32_t(lay::buildRunBytes / E));
      auto spill = [&] {
        if (sfd < 0) {
          sfd = m.env->open(scratch, O_RDWR | O_CREAT | O_TRUNC, 0666);
          if (sfd < 0) fail(errnoCode(errno));
        }
        auto order = sortedOrder(flat, inRun, E);
        std::vector<std::uint8_t> out(std::size_t(inRun) * E);
        for (std::uint32_t i = 0; i < inRun; ++i)
          std::memcpy(&out[std::size_t(i) * E], &flat[std::size_t(order[i]) * E], E);
        off_t start = runs.empty() ? 0 : runs.back().second;
        if (m.env->pwrite(sfd, out.data(), out.size(), start) != ssize_t(out.size()))
          fail(errnoCode(errno));
        runs.emplace_back(start, start + off_t(out.size()));
        flat.clear();
        inRun = 0;
      };
      int fd = -1;
      try {
        // Collect the entries, reading the data file in large runs of pages.
        const std::uint32_t dataPages = (slots + m.dataPer - 1) / m.dataPer;
        const std::uint32_t chunkPages = std::max<std::uint32_t>(1, (1u << 20) / dat.P);
        std::vector<std::uint8_t> chunk;
        std::string rec(std::size_t(m.recLen), ' ');
        for (std::uint32_t pg = 1; pg <= dataPages; pg += chunkPages) {
          std::uint32_t n = std::min(chunkPages, dataPages - pg + 1);
          chunk.resize(std::size_t(n) * dat.P);
          if (m.env->pread(dat.fd, chunk.data(), chunk.size(), off_t(pg) * dat.P) !=
              ssize_t(chunk.size()))
            fail(E_BAD_DATA_FILE);
          for (std::uint32_t i = 0; i < n; ++i) {
            const std::uint8_t* p = chunk.data() + std::size_t(i) * dat.P;
            if (!pageOk(p, dat.P)) fail(E_BAD_DATA_FILE);
            for (std::uint32_t s = 0; s < m.dataPer; ++s) {
              std::uint32_t r = (pg + i - 1) * m.dataPer + s + 1;
              if (r > slots) break;
              const std::uint8_t* slot = p + lay::kPageHeader + s * m.slotSize;
              if (slot[0] != 1) continue;
              rec.assign(reinterpret_cast<const char*>(slot + 1), std::size_t(m.recLen));
              if (m.blank(ki, rec)) continue;
              std::string e = m.entry(ki, rec, r);
              flat.insert(flat.end(), e.begin(), e.end());
              ++count;
              if (++inRun == runMax) spill();
            }
          }
        }
        if (!runs.empty() && inRun) spill();

        fd = m.env->open(tmp, O_RDWR | O_CREAT | O_TRUNC, 0666);
        if (fd < 0) fail(errnoCode(errno));
        TreeWriter tw(geo(kd.P, E), m.env, fd, count);
        if (runs.empty()) {
          auto order = sortedOrder(flat, inRun, E);
          for (std::uint32_t i = 0; i < inRun; ++i) tw.add(&flat[std::size_t(order[i]) * E]);
        } else {
          std::vector<RunReader> rd;
          for (auto& [from, to] : runs) rd.push_back(RunReader{m.env, sfd, from, to, E, {}, 0});
          auto later = [&](std::size_t a, std::size_t b) {
            return std::memcmp(rd[a].cur(), rd[b].cur(), E) > 0;
          };
          std::vector<std::size_t> heap;
          for (std::size_t i = 0; i < rd.size(); ++i) {
            rd[i].pos = 0;
            rd[i].buf.clear();
            rd[i].pos = std::size_t(0) - E;  // next() steps onto the first entry
            if (rd[i].next()) heap.push_back(i);
          }
          std::make_heap(heap.begin(), heap.end(), later);
          while (!heap.empty()) {
            std::pop_heap(heap.begin(), heap.end(), later);
            std::size_t i = heap.back();
            tw.add(rd[i].cur());
            if (rd[i].next())
              std::push_heap(heap.begin(), heap.end(), later);
            else
              heap.pop_back();
          }
        }
        flat = {};
        auto [root, pages, height] = tw.finish();
        std::vector<std::uint8_t> hdr(kd.P, 0);
        wr32(&hdr[4], lay::kMagicKey);
        wr32(&hdr[8], root);
        wr32(&hdr[12], pages);
        wr32(&hdr[16], count);
        wr32(&hdr[20], height);
        wr32(&hdr[24], lay::kVersion);
        wr64(&hdr[28], keyHash(m.decl, m.decl.keys[k]));
        wr32(&hdr[36], E);
        wr32(&hdr[40], kd.P);
        sealPage(hdr.data(), kd.P);
        if (m.env->pwrite(fd, hdr.data(), kd.P, 0) != ssize_t(kd.P)) fail(errnoCode(errno));
        if (m.store.impl().durable && m.env->sync(fd) != 0) fail(E_IO);
        if (m.env->rename(tmp, kd.path) != 0) fail(errnoCode(errno));
      } catch (const Fail&) {
        if (fd >= 0) m.env->close(fd);
        m.env->remove(tmp);
        if (sfd >= 0) {
          m.env->close(sfd);
          m.env->remove(scratch);
        }
        throw;
      }
      if (sfd >= 0) {
        m.env->close(sfd);
        m.env->remove(scratch);
      }
      if (kd.fd >= 0) m.env->close(kd.fd);
      kd.fd = fd;
      kd.present = true;
      kd.cache.clear();
    }
    m.env->syncDir(m.store.impl().dir);
    m.jh.counter += 1;
    m.writeJournalHeader();
    m.dropCaches();
    m.seenCounter = m.jh.counter;
  });
}

}  // namespace melvora::store
