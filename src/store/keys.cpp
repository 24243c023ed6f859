// Key entries: the components' order-preserving bytes followed by the big-endian record
// number, so plain byte comparison orders them as the key attributes demand. The trees
// themselves are btree.cpp's; record-number order is walked over the data file's slots.
#include <cstring>

#include "store/impl.h"
#include "store/memo.h"

namespace melvora::store {

using namespace ondisk;

std::string File::Impl::value(int k, const std::string& record) const {
  const KeyDecl& kd = decl.keys[k];
  // Sized once and written in place: every key entry and every seek by value starts here.
  std::string v(valLen[k], '\0');
  char* out = v.data();
  for (int c : kd.components) {
    const FieldDecl& f = decl.fields[c];
    const char* p = record.data() + off[c];
    const int n = fieldBytes(f);
    if (isNumber(f.kind)) {
      if (n == 2) {
        const std::uint16_t u = rd16(reinterpret_cast<const std::uint8_t*>(p)) ^ 0x8000;
        *out++ = char(u >> 8);
        *out++ = char(u);
      } else {
        const std::uint32_t u = rd32(reinterpret_cast<const std::uint8_t*>(p)) ^ 0x80000000u;
        *out++ = char(u >> 24);
        *out++ = char(u >> 16);
        *out++ = char(u >> 8);
        *out++ = char(u);
      }
    } else if (kd.caseInsensitive) {
      for (int i = 0; i < n; ++i) {
        const char ch = p[i];
        *out++ = (ch >= 'a' && ch <= 'z') ? char(ch - 'a' + 'A') : ch;
      }
    } else {
      std::memcpy(out, p, std::size_t(n));
      out += n;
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
// The record number a position t names in record-number order: its first four bytes, and one
// past them when t goes on beyond them.
std::uint64_t recnoAt(const std::string& t) {
  std::uint64_t r = 0;
  for (std::size_t i = 0; i < 4; ++i) r = r << 8 | (i < t.size() ? std::uint8_t(t[i]) : 0);
  if (t.size() > 4) r += 1;
  return r;
}
}  // namespace

std::optional<std::string> File::Impl::seekGE(int k, const std::string& t) {
  if (k >= 0) return tree(k).seekGE(t);
  const std::uint32_t n = slotCount();
  for (std::uint64_t x = std::max<std::uint64_t>(recnoAt(t), 1); x <= n; ++x)
    if (live(std::uint32_t(x))) return be32s(std::uint32_t(x));
  return std::nullopt;
}

std::optional<std::string> File::Impl::seekLT(int k, const std::string& t) {
  if (k >= 0) return tree(k).seekLT(t);
  const std::uint64_t r = recnoAt(t), n = slotCount();
  for (std::uint64_t x = std::min<std::uint64_t>(r == 0 ? 0 : r - 1, n); x >= 1; --x)
    if (live(std::uint32_t(x))) return be32s(std::uint32_t(x));
  return std::nullopt;
}

std::vector<std::string> File::Impl::step(int k, const std::string& t, bool forward) {
  auto collect = [&](std::size_t n, std::vector<std::string>& out) {
    if (k >= 0) return tree(k).collect(t, forward, n, out);
    out.clear();
    for (std::string at = t; out.size() < n;) {
      auto e = forward ? seekGE(k, at) : seekLT(k, at);
      if (!e) break;
      out.push_back(*e);
      at = forward ? *e + '\0' : *e;
    }
  };
  std::vector<std::string> es;
  collect(2, es);
  const auto& s = store.impl();
  if (s.scopes.depth == 0 || s.scopes.rows <= 1 || es.empty() ||
      pager.cached(DiskId::data(), dataPage(recnoOf(es[0]))))
    return es;
  collect(std::size_t(std::max(2, s.scopes.rows)), es);
  std::vector<std::uint32_t> data, recs;
  const std::uint32_t slots = slotCount();
  for (const std::string& e : es) {
    const std::uint32_t r = recnoOf(e);
    if (r == 0 || r > slots) continue;  // a garbled entry: the read itself reports it
    data.push_back(dataPage(r));
    recs.push_back(r);
  }
  pager.readTogether(DiskId::data(), std::move(data));
  // A scope that reads memos reads theirs too, or each row's memo would cost two reads apart.
  if (s.scopes.memos) memo::readAhead(*this, recs);
  return es;
}

bool File::Impl::valueTaken(int k, const std::string& v, std::uint32_t except) {
  if (bulk.active()) {  // the load's rows are not in the keys yet
    if (bulk.taken(*this, k, v)) return true;
    if (bulk.state() != BulkLoad::State::OverRecords) return false;
  }
  std::string t = v + be32s(0);
  for (;;) {
    auto e = seekGE(k, t);
    if (!e || e->compare(0, v.size(), v) != 0) return false;
    std::uint32_t r = be32(reinterpret_cast<const std::uint8_t*>(e->data() + v.size()));
    if (r != except) return true;
    t = *e + '\0';
  }
}

}  // namespace melvora::store
