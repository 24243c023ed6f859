/*
 * Keeps a key file as a B+tree: sorted entries in leaves chained both ways, and inner pages whose
 * separators lead down to them, with the root and the page count in the header on page 0. Lookups,
 * inserts and removals start with the same descent from the root, and lookups then follow the leaf
 * chain. An insert into a full leaf splits it and carries a separator up the path it came down, if
 * need be to a new root. The bulk writer builds the same layout bottom up: add for each entry in
 * order, then finish once.
 */
#include "store/btree.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "store/common.h"
#include "store/store.h"

namespace melvora::store {

using namespace ondisk;

namespace {

// When one side is a prefix of the other, the shorter sorts first. So a seek may pass just the
// leading bytes of an entry and land before every entry that starts with them, and an empty string
// sorts before them all.
int cmp(const std::uint8_t* a, std::size_t al, const std::string& b) {
  std::size_t n = std::min(al, b.size());
  int c = n ? std::memcmp(a, b.data(), n) : 0;
  if (c) return c;
  return al < b.size() ? -1 : al > b.size() ? 1 : 0;
}

// Index of the first of `n` fixed-size items at `base` (stride `len`) that is >= t (strict:
// > t).
std::uint32_t bound(const std::uint8_t* base, std::uint32_t n, std::uint32_t len,
                    const std::string& t, bool strict) {
  // Items below lo are already known to come before the answer, items from hi on to be at or after
  // it. For 10, 20, 20, 30 and t = 20 the result is 1, or 3 when strict; n means no item
  // qualifies.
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

// Goes through the whole header so that the page type and the sibling links survive the change of
// count.
void setCount(std::uint8_t* p, std::uint32_t c) {
  KeyPageHead h = KeyPageHead::decode(p);
  h.count = c;
  h.encode(p);
}

std::string entryAt(const std::uint8_t* base, std::uint32_t i, std::uint32_t entryBytes) {
  return std::string(reinterpret_cast<const char*>(base + std::size_t(i) * entryBytes), entryBytes);
}

}  // namespace

// Down from the root by the separators, every page checked on the way, so a garbled tree
// fails instead of looping. path, if given, gets each inner page passed and the child taken.
std::uint32_t Tree::leafFor(const std::string& t, Path* path) {
  const KeyHeader kh = KeyHeader::decode(v_.page(0));
  std::uint32_t pg = kh.root;
  for (int depth = 0;; ++depth) {
    // Page 0 is the header, so a child number of 0 can only come from a damaged page; the depth
    // limit ends a descent through pages that point back at each other.
    if (pg == 0 || pg >= kh.pages || depth > 64) fail(E_INVALID_KEY_FILE, v_.d);
    const std::uint8_t* p = v_.page(pg);
    const KeyPageHead h = KeyPageHead::decode(p);
    if (h.type == kLeaf) return pg;
    if (h.type != kInner || h.count > g_.intCap) fail(E_INVALID_KEY_FILE, v_.d);
    // Strict, because a separator may equal the lowest entry of the child on its right: a target
    // equal to it must go right. The result runs from 0 to count, matching the count + 1 children.
    std::uint32_t i = bound(g_.keysAt(p), h.count, g_.entryBytes, t, true);
    if (path) path->emplace_back(pg, i);
    pg = rd32(g_.childAt(p) + 4 * i);
  }
}

std::optional<std::string> Tree::seekGE(const std::string& t) {
  const std::uint32_t pages = KeyHeader::decode(v_.page(0)).pages;
  std::uint32_t pg = leafFor(t);
  for (int guard = 0; pg; ++guard) {
    if (pg >= pages || guard > 1000000) fail(E_INVALID_KEY_FILE, v_.d);
    const std::uint8_t* p = v_.page(pg);
    const KeyPageHead h = KeyPageHead::decode(p);
    if (h.type != kLeaf || h.count > g_.leafCap) fail(E_INVALID_KEY_FILE, v_.d);
    std::uint32_t i = bound(g_.leafAt(p), h.count, g_.entryBytes, t, false);
    if (i < h.count) return entryAt(g_.leafAt(p), i, g_.entryBytes);
    // Nothing here is >= t: either t lies beyond this leaf's last entry or removals have emptied
    // the leaf. The answer is then the first entry further along the chain.
    pg = h.next;
  }
  return std::nullopt;
}

std::optional<std::string> Tree::seekLT(const std::string& t) {
  const std::uint32_t pages = KeyHeader::decode(v_.page(0)).pages;
  std::uint32_t pg = leafFor(t);
  bool first = true;
  for (int guard = 0; pg; ++guard) {
    if (pg >= pages || guard > 1000000) fail(E_INVALID_KEY_FILE, v_.d);
    const std::uint8_t* p = v_.page(pg);
    const KeyPageHead h = KeyPageHead::decode(p);
    if (h.type != kLeaf || h.count > g_.leafCap) fail(E_INVALID_KEY_FILE, v_.d);
    // Only the leaf reached by the descent can hold entries >= t. In leaves to its left everything
    // is smaller, so the last entry is taken without a search.
    std::uint32_t i = first ? bound(g_.leafAt(p), h.count, g_.entryBytes, t, false) : h.count;
    first = false;
    if (i > 0) return entryAt(g_.leafAt(p), i - 1, g_.entryBytes);
    pg = h.prev;
  }
  return std::nullopt;
}

void Tree::collect(const std::string& t, bool forward, std::size_t n,
                   std::vector<std::string>& out) {
  out.clear();
  if (n == 0) return;
  out.reserve(n);
  const std::uint32_t pages = KeyHeader::decode(v_.page(0)).pages;
  std::uint32_t pg = leafFor(t);
  bool first = true;
  for (int guard = 0; pg && out.size() < n; ++guard) {
    if (pg >= pages || guard > 1000000) fail(E_INVALID_KEY_FILE);
    const std::uint8_t* p = v_.page(pg);
    const KeyPageHead h = KeyPageHead::decode(p);
    if (h.type != kLeaf || h.count > g_.leafCap) fail(E_INVALID_KEY_FILE);
    const std::uint8_t* ents = g_.leafAt(p);
    if (forward) {
      // Both directions start from the same bound: forward takes the entry at it, backward the one
      // just before it. Later leaves are read from their near end.
      for (std::uint32_t i = first ? bound(ents, h.count, g_.entryBytes, t, false) : 0;
           i < h.count && out.size() < n; ++i)
        out.push_back(entryAt(ents, i, g_.entryBytes));
      pg = h.next;
    } else {
      for (std::uint32_t i = first ? bound(ents, h.count, g_.entryBytes, t, false) : h.count;
           i > 0 && out.size() < n; --i)
        out.push_back(entryAt(ents, i - 1, g_.entryBytes));
      pg = h.prev;
    }
    first = false;
  }
}

void Tree::walk(const std::function<bool(std::string_view)>& each) {
  const std::uint32_t pages = KeyHeader::decode(v_.page(0)).pages;
  std::uint32_t pg = leafFor(std::string());
  std::vector<std::uint8_t> leaf(g_.pageSize);  // a copy: `each` may read pages that evict it
  for (std::uint32_t guard = 0; pg; ++guard) {
    // Page 0 is no leaf, so a sound chain has fewer leaves than the file has pages; reaching that
    // number means the chain loops.
    if (pg >= pages || guard >= pages) fail(E_INVALID_KEY_FILE, v_.d);
    if (guard % 256 == 255) v_.trim();
    const std::uint8_t* p = v_.page(pg);
    const KeyPageHead h = KeyPageHead::decode(p);
    if (h.type != kLeaf || h.count > g_.leafCap) fail(E_INVALID_KEY_FILE, v_.d);
    std::memcpy(leaf.data(), p, g_.pageSize);
    // The views handed out point into the copy, which the next leaf overwrites, so `each` must
    // copy any entry it wants to keep.
    for (std::uint32_t i = 0; i < h.count; ++i)
      if (!each(std::string_view(reinterpret_cast<const char*>(g_.leafAt(leaf.data()) +
                                                               std::size_t(i) * g_.entryBytes),
                                 g_.entryBytes)))
        return;
    pg = h.next;
  }
}

std::uint32_t Tree::newPage(std::uint8_t type) {
  std::uint8_t* hp = v_.writable(0);
  KeyHeader kh = KeyHeader::decode(hp);
  // The old page count is the new page's number: with 7 pages the new one is page 7 and the count
  // becomes 8.
  const std::uint32_t n = kh.pages++;
  kh.encode(hp);
  std::uint8_t* p = v_.fresh(n);
  KeyPageHead{type, 0, 0, 0}.encode(p);
  return n;
}

// e must be exactly entryBytes long, as that many bytes are copied from it. An equal entry is not
// looked for, so inserting one twice stores it twice.
void Tree::insert(const std::string& e) {
  const KeyGeo& g = g_;
  Path path;
  const std::uint32_t pg = leafFor(e, &path);
  std::uint8_t* p = v_.writable(pg);
  std::uint32_t c = KeyPageHead::decode(p).count;
  std::uint8_t* ents = g.leafAt(p);
  std::uint32_t i = bound(ents, c, g.entryBytes, e, false);
  if (c < g.leafCap) {
    std::memmove(ents + std::size_t(i + 1) * g.entryBytes, ents + std::size_t(i) * g.entryBytes,
                 std::size_t(c - i) * g.entryBytes);
    std::memcpy(ents + std::size_t(i) * g.entryBytes, e.data(), g.entryBytes);
    setCount(p, c + 1);
    return;
  }
  // Split the leaf: the upper half moves to a new page after it.
  std::vector<std::uint8_t> all(std::size_t(c + 1) * g.entryBytes);
  std::memcpy(all.data(), ents, std::size_t(i) * g.entryBytes);
  std::memcpy(all.data() + std::size_t(i) * g.entryBytes, e.data(), g.entryBytes);
  std::memcpy(all.data() + std::size_t(i + 1) * g.entryBytes, ents + std::size_t(i) * g.entryBytes,
              std::size_t(c - i) * g.entryBytes);
  // With leafCap 4, a full leaf and the new entry make 5: 2 stay on the left and 3 go right.
  std::uint32_t leftN = (c + 1) / 2, rightN = c + 1 - leftN;
  std::uint32_t rpg = newPage(kLeaf);
  p = v_.writable(pg);  // re-fetch: page maps may have grown
  std::uint8_t* r = v_.writable(rpg);
  KeyPageHead lh = KeyPageHead::decode(p);
  const std::uint32_t oldNext = lh.next;
  std::memcpy(g.leafAt(p), all.data(), std::size_t(leftN) * g.entryBytes);
  std::memcpy(g.leafAt(r), all.data() + std::size_t(leftN) * g.entryBytes,
              std::size_t(rightN) * g.entryBytes);
  KeyPageHead{kLeaf, rightN, pg, oldNext}.encode(r);
  lh.count = leftN;
  lh.next = rpg;
  lh.encode(p);
  // 0 marks the end of the chain. Otherwise the old right neighbour must point back to the new
  // leaf, or backward seeks would skip it.
  if (oldNext) {
    std::uint8_t* q = v_.writable(oldNext);
    KeyPageHead nh = KeyPageHead::decode(q);
    nh.prev = rpg;
    nh.encode(q);
  }
  std::string sep = entryAt(all.data(), leftN, g.entryBytes);
  std::uint32_t child = rpg;
  // Carry the separator up.
  while (!path.empty()) {
    // The page that split stays child ci; the new page becomes child ci + 1, with the separator as
    // key ci between them. The ic - ci children after ci move up one place to make room.
    auto [ipg, ci] = path.back();
    path.pop_back();
    std::uint8_t* ip = v_.writable(ipg);
    std::uint32_t ic = KeyPageHead::decode(ip).count;
    std::uint8_t* ch = g.childAt(ip);
    std::uint8_t* ks = g.keysAt(ip);
    if (ic < g.intCap) {
      std::memmove(ks + std::size_t(ci + 1) * g.entryBytes, ks + std::size_t(ci) * g.entryBytes,
                   std::size_t(ic - ci) * g.entryBytes);
      std::memcpy(ks + std::size_t(ci) * g.entryBytes, sep.data(), g.entryBytes);
      std::memmove(ch + 4 * (ci + 2), ch + 4 * (ci + 1), 4 * std::size_t(ic - ci));
      wr32(ch + 4 * (ci + 1), child);
      setCount(ip, ic + 1);
      return;
    }
    std::vector<std::string> keys;
    std::vector<std::uint32_t> kids;
    for (std::uint32_t j = 0; j < ic; ++j) keys.push_back(entryAt(ks, j, g.entryBytes));
    for (std::uint32_t j = 0; j <= ic; ++j) kids.push_back(rd32(ch + 4 * j));
    keys.insert(keys.begin() + ci, sep);
    kids.insert(kids.begin() + ci + 1, child);
    // Unlike in a leaf split, the middle key moves up and stays in neither half. With intCap 4
    // there are 5 keys: keys 0-1 with children 0-2 stay, key 2 goes up, keys 3-4 with children 3-5
    // go to the new page.
    std::uint32_t mid = std::uint32_t(keys.size() / 2);
    std::uint32_t npg = newPage(kInner);
    ip = v_.writable(ipg);
    std::uint8_t* np = v_.writable(npg);
    auto fill = [&](std::uint8_t* q, std::uint32_t from, std::uint32_t to) {  // keys [from,to)
      std::uint8_t* qc = g.childAt(q);
      std::uint8_t* qk = g.keysAt(q);
      for (std::uint32_t j = from; j < to; ++j)
        std::memcpy(qk + std::size_t(j - from) * g.entryBytes, keys[j].data(), g.entryBytes);
      for (std::uint32_t j = from; j <= to; ++j) wr32(qc + 4 * (j - from), kids[j]);
      setCount(q, to - from);
    };
    fill(ip, 0, mid);
    fill(np, mid + 1, std::uint32_t(keys.size()));
    sep = keys[mid];
    child = npg;
  }
  // The root split: a new root above.
  const std::uint32_t old = KeyHeader::decode(v_.page(0)).root;
  const std::uint32_t root = newPage(kInner);
  std::uint8_t* rp = v_.writable(root);
  wr32(g.childAt(rp), old);
  wr32(g.childAt(rp) + 4, child);
  std::memcpy(g.keysAt(rp), sep.data(), g.entryBytes);
  setCount(rp, 1);
  // The header is read only now because newPage has just raised its page count; a copy decoded
  // earlier would write the old count back.
  std::uint8_t* hp = v_.writable(0);
  KeyHeader kh = KeyHeader::decode(hp);
  kh.root = root;
  kh.height += 1;
  kh.encode(hp);
}

// Leaves are not merged and separators are left alone: they still divide the ranges correctly, and
// an emptied leaf stays in the chain for seeks to step over.
void Tree::remove(const std::string& e) {
  const KeyGeo& g = g_;
  const std::uint32_t pg = leafFor(e);
  const std::uint8_t* p = v_.page(pg);
  const std::uint32_t c = KeyPageHead::decode(p).count;
  if (c > g.leafCap) fail(E_INVALID_KEY_FILE, v_.d);
  std::uint32_t i = bound(g.leafAt(p), c, g.entryBytes, e, false);
  if (i >= c || cmp(g.leafAt(p) + std::size_t(i) * g.entryBytes, g.entryBytes, e) != 0)
    return;  // not there
  std::uint8_t* w = v_.writable(pg);
  std::uint8_t* ents = g.leafAt(w);
  std::memmove(ents + std::size_t(i) * g.entryBytes, ents + std::size_t(i + 1) * g.entryBytes,
               std::size_t(c - i - 1) * g.entryBytes);
  std::memset(ents + std::size_t(c - 1) * g.entryBytes, 0, g.entryBytes);
  setCount(w, c - 1);
}

// ---- the bulk writer ----

TreeWriter::TreeWriter(KeyGeo geo, Env* env, int fd, std::uint32_t count)
    : g_(geo), env_(env), fd_(fd), count_(count), page_(geo.pageSize) {
  // With leafCap 100 a leaf takes 90, so 200 entries need 3 leaves of 90, 90 and 20. count must
  // match the number of add calls, since the links depend on the leaf total. No entries still give
  // one empty leaf as root.
  perLeaf_ = std::max<std::uint32_t>(1, g_.leafCap * 9 / 10);
  leaves_ = std::max<std::uint32_t>(1, (count_ + perLeaf_ - 1) / perLeaf_);
}

void TreeWriter::put(std::uint32_t pg) {
  sealPage(page_.data(), g_.pageSize);
  // out_ holds one unbroken run of pages, so a page that does not follow on forces the run out
  // first. Runs are also written once they reach 1 MiB.
  if (pg != outFirst_ + out_.size() / g_.pageSize) flush(pg);
  out_.insert(out_.end(), page_.begin(), page_.end());
  if (out_.size() >= (1u << 20)) flush(pg + 1);
}

void TreeWriter::flush(std::uint32_t nextFirst) {
  if (!out_.empty() && env_->pwrite(fd_, out_.data(), out_.size(),
                                    off_t(outFirst_) * g_.pageSize) != ssize_t(out_.size()))
    fail(errnoCode(errno));
  out_.clear();
  outFirst_ = nextFirst;
}

void TreeWriter::add(const std::uint8_t* e) {
  if (fill_ == 0) std::fill(page_.begin(), page_.end(), 0);
  std::memcpy(g_.leafAt(page_.data()) + std::size_t(fill_) * g_.entryBytes, e, g_.entryBytes);
  // The last leaf is left for finish to emit, even when it is full.
  if (++fill_ == perLeaf_ && leafNo_ + 1 < leaves_) emitLeaf();
}

void TreeWriter::emitLeaf() {
  if (fill_ == 0) std::fill(page_.begin(), page_.end(), 0);
  // Leaves are written before any inner page and so have consecutive numbers, which gives both
  // neighbours without going back to a written page. The first leaf has prev 0, the last next 0.
  KeyPageHead{kLeaf, fill_, leafNo_ ? next_ - 1 : 0, leafNo_ + 1 < leaves_ ? next_ + 1 : 0}.encode(
      page_.data());
  level_.emplace_back(next_,
                      fill_ ? entryAt(g_.leafAt(page_.data()), 0, g_.entryBytes) : std::string());
  put(next_++);
  ++leafNo_;
  fill_ = 0;
}

TreeWriter::Shape TreeWriter::finish() {
  while (leafNo_ < leaves_) emitLeaf();
  std::uint32_t height = 1;
  const std::uint32_t perNode = std::max<std::uint32_t>(2, g_.intCap * 9 / 10 + 1);  // children
  while (level_.size() > 1) {
    std::vector<std::pair<std::uint32_t, std::string>> up;
    for (std::size_t i = 0; i < level_.size();) {
      std::size_t to = std::min(level_.size(), i + perNode);
      // With intCap 10, perNode is 10; for 11 children the node takes all 11, needing 10 keys,
      // which still fits. The next line puts capacity first when it would not.
      if (level_.size() - to == 1) to = level_.size();  // never leave a lone child behind
      if (to - i - 1 > g_.intCap) to = i + g_.intCap + 1;
      std::fill(page_.begin(), page_.end(), 0);
      for (std::size_t j = i; j < to; ++j) {
        wr32(g_.childAt(page_.data()) + 4 * (j - i), level_[j].first);
        // A node's first child gets no key; its lowest entry is passed up instead, as the lowest
        // of the whole node.
        if (j > i)
          std::memcpy(g_.keysAt(page_.data()) + (j - i - 1) * g_.entryBytes,
                      level_[j].second.data(), g_.entryBytes);
      }
      KeyPageHead{kInner, std::uint32_t(to - i - 1), 0, 0}.encode(page_.data());
      up.emplace_back(next_, level_[i].second);
      put(next_++);
      i = to;
    }
    level_.swap(up);
    ++height;
  }
  flush(0);
  // Numbering began at 1, so next_ also counts the header page: 3 leaves under one root give root
  // 4, pages 5, height 2.
  return {level_[0].first, next_, height};
}

}  // namespace melvora::store
