// melvora find TEXT [--in audio|video|selections|all] [--json]
#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <iostream>
#include <iterator>
#include <mutex>
#include <system_error>
#include <thread>

#include "companions/commands.h"
#include "companions/companions.h"
#include "companions/json.h"
#include "companions/pieces.h"
#include "store/maintenance.h"

namespace melvora::companions {

namespace {

const char* const FIND_HELP =
    "Usage: melvora find TEXT [--in audio|video|selections|all] [--json]\n"
    "Lists every item and selection whose code, artist, title, media, names or comment\n"
    "contain TEXT, capitals and small letters alike, grouped by item. --in audio or video\n"
    "searches one library, --in selections the selections only. --json prints one JSON\n"
    "object per item. Exit status: 0 found, 1 nothing found, 2 failure.\n";

// TEXT is folded once; the catalogue's text is folded as it is compared (a-z only, as keys).
// A match lies within one line of a memo (or one field) and within its text, not in the blanks
// that pad it. The search looks at thirty-two places at a time for the first and the last
// character of TEXT at the right distance, and compares the rest only there.
struct Needle {
  explicit Needle(std::string folded) : n(std::move(folded)) {
    auto fold = [](char c, unsigned char* mask, unsigned char* want) {
      const bool letter = c >= 'A' && c <= 'Z';
      *mask = letter ? 0x20 : 0x00;
      *want = static_cast<unsigned char>(c) | *mask;
    };
    fold(n.front(), &mask0, &want0);
    fold(n.back(), &maskN, &wantN);
    endsBlank = n.back() == ' ';
  }

  // In a field: the whole of h is one line.
  bool in(std::string_view h) const { return in(h, h.size()); }
  // In h, made of lines of `width` characters.
  bool in(std::string_view h, std::size_t width) const;

  // TEXT is at place i, inside one line and not reaching into its trailing blanks.
  bool at(const unsigned char* p, std::size_t size, std::size_t i, std::size_t width) const {
    const std::size_t len = n.size();
    if (i / width != (i + len - 1) / width) return false;
    for (std::size_t k = 0; k < len; ++k)
      if (upperChar(static_cast<char>(p[i + k])) != n[k]) return false;
    if (!endsBlank) return true;
    const std::size_t lineEnd = std::min(size, (i / width + 1) * width);
    for (std::size_t k = i + len; k < lineEnd; ++k)
      if (p[k] != ' ') return true;
    return false;
  }

  std::string n;
  unsigned char mask0, want0, maskN, wantN;
  bool endsBlank;
};

// Most of find's time is spent here, so it is built for wider vectors as well, chosen by the
// processor at start (not under ThreadSanitizer, whose set-up the chooser would run before).
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__) && !defined(__SANITIZE_THREAD__)
__attribute__((target_clones("avx2", "default")))
#endif
bool search(const Needle& nd, const unsigned char* p, std::size_t size, std::size_t width) {
  const std::size_t n = nd.n.size();
  const std::size_t last = size - n;  // the last place a match can start
  std::size_t i = 0;
  constexpr std::size_t L = 32;
  using V = unsigned char __attribute__((vector_size(L)));
  V m0, w0, mN, wN;
  for (std::size_t j = 0; j < L; ++j)
    m0[j] = nd.mask0, w0[j] = nd.want0, mN[j] = nd.maskN, wN[j] = nd.wantN;
  for (; i + L <= last + 1; i += L) {
    V a, b;
    std::memcpy(&a, p + i, L);
    std::memcpy(&b, p + i + n - 1, L);
    auto hit = ((a | m0) == w0) & ((b | mN) == wN);
    std::uint64_t any[L / 8];
    std::memcpy(any, &hit, L);
    if (!(any[0] | any[1] | any[2] | any[3])) continue;
    for (std::size_t j = 0; j < L; ++j)
      if (hit[j] && nd.at(p, size, i + j, width)) return true;
  }
  for (; i <= last; ++i)
    if ((p[i] | nd.mask0) == nd.want0 && nd.at(p, size, i, width)) return true;
  return false;
}

bool Needle::in(std::string_view h, std::size_t width) const {
  if (n.size() > h.size() || width == 0) return false;
  return search(*this, reinterpret_cast<const unsigned char*>(h.data()), h.size(), width);
}

struct Library {
  const char* name;
  store::File* items;
  store::File* sels;
  int codeField;
  bool video;
  const char* codeKey;
};

// What the substring indexes cover: the texts the search below looks in, the memos by line.
store::TextIndex itemTexts(const Library& lib) {
  return {{lib.codeField, 1, 2, 3}, data::ITEM_MEMO_WIDTH};
}
store::TextIndex selectionTexts(store::File& S, bool video) {
  std::vector<int> f = {S.fieldIndex("TITLE")};
  if (video)
    f.insert(f.end(), {S.fieldIndex("DIRECTOR"), S.fieldIndex("ACTOR"), S.fieldIndex("ACTRESS")});
  return {f, data::SEL_MEMO_WIDTH};
}

// The records of f the index names for TEXT, when it can be used and they are few enough
// that reading them beats reading every record in order.
bool fromIndex(store::File& f, const store::TextIndex& texts, const Needle& nd,
               std::vector<std::uint32_t>& out) {
  const auto most = std::size_t(std::max<std::int64_t>(f.RECORDS(), 0) / 4);
  if (!store::textCandidates(f, texts, nd.n, out, most)) return false;
  if (out.size() > most) {
    std::vector<std::uint32_t>().swap(out);
    return false;
  }
  return true;
}

// Matches are printed grouped by item code, in the order of the codes as text. Each matching
// record is made into its piece of output by the worker that finds it; the pieces are then put
// in order by a key of the code, what the piece is, and the record number, within a fixed
// memory budget (a text found everywhere spills into a temporary file).
constexpr std::size_t kPieceBudget = 16u << 20;
constexpr std::size_t kKeyCode = 11;  // the code's bytes in a key; the fields hold 8
// What a piece is, in the order a group prints them. Of two items of one code (only blank codes
// can repeat) the one with the higher record number stands, as a matched item before one found
// only for its selections.
enum : unsigned char { kMatchedItem = 0, kFoundItem = 1, kSelection = 2 };

// Zero-padded, the trimmed code compares byte by byte as the text does: a trimmed code never
// ends in a zero byte.
SortedPieces::Key pieceKey(std::string_view code, unsigned char kind, std::int64_t rec) {
  SortedPieces::Key k{};
  const std::string_view c = trimmedView(code);
  std::memcpy(k.data(), c.data(), std::min(c.size(), kKeyCode));
  k[kKeyCode] = kind;
  const auto r = static_cast<std::uint32_t>(kind == kSelection ? rec : ~rec);
  for (int i = 0; i < 4; ++i) k[kKeyCode + 1 + i] = static_cast<unsigned char>(r >> (24 - 8 * i));
  return k;
}
std::string_view keyCode(const SortedPieces::Key& k) {
  std::size_t n = kKeyCode;
  while (n > 0 && k[n - 1] == 0) --n;
  return {reinterpret_cast<const char*>(k.data()), n};
}

// A code's bytes blank-padded to the field's 8, as one number to compare.
std::uint64_t padded(std::string_view code) {
  char b[8];
  std::memset(b, ' ', sizeof b);
  std::memcpy(b, code.data(), std::min(code.size(), sizeof b));
  std::uint64_t v;
  std::memcpy(&v, b, sizeof v);
  return v;
}

bool plainAscii(unsigned char c) {
  return c >= 0x20 && c < 0x7F;  // bytes that are their own glyph
}

// Code page 437 text as UTF-8: the printable ASCII most text is made of goes as it is.
void appendUtf8(std::string& out, std::string_view cp) {
  for (std::size_t i = 0; i < cp.size();) {
    std::size_t j = i;
    while (j < cp.size() && plainAscii(static_cast<unsigned char>(cp[j]))) ++j;
    out.append(cp.data() + i, j - i);
    if (j < cp.size()) out += toUtf8(cp.substr(j++, 1));
    i = j;
  }
}
void appendJson(std::string& out, std::string_view cp) {
  for (char c : cp)
    if (!plainAscii(static_cast<unsigned char>(c)) || c == '"' || c == '\\') {
      out += jsonString(toUtf8(cp));
      return;
    }
  (out += '"').append(cp) += '"';
}
// ,"name":"value"
void appendMember(std::string& out, std::string_view name, std::string_view cp) {
  ((out += ",\"").append(name) += "\":");
  appendJson(out, cp);
}
void appendJsonLines(std::string& out, const std::vector<std::string_view>& ls) {
  out += '[';
  for (std::size_t i = 0; i < ls.size(); ++i) {
    if (i) out += ',';
    appendJson(out, ls[i]);
  }
  out += ']';
}
void appendNumber(std::string& out, std::int64_t n) {
  char b[24];
  auto r = std::to_chars(b, b + sizeof b, n);
  out.append(b, r.ptr);
}

// One line of text output: cut at 80 characters, without its trailing blanks.
class Line {
 public:
  Line& operator<<(std::string_view s) {
    const std::size_t k = std::min(s.size(), sizeof b_ - n_);
    std::memcpy(b_ + n_, s.data(), k);
    n_ += k;
    return *this;
  }
  // s cut or blank-padded to width
  Line& padded(std::string_view s, std::size_t width) {
    *this << s.substr(0, width);
    const std::size_t k = std::min(width - std::min(s.size(), width), sizeof b_ - n_);
    std::memset(b_ + n_, ' ', k);
    n_ += k;
    return *this;
  }
  void to(std::string& out) const {
    appendUtf8(out, trimmedView(std::string_view(b_, n_)));
    out += '\n';
  }

 private:
  char b_[80];
  std::size_t n_ = 0;
};

// The lines of a memo that hold TEXT; only called once the memo is known to hold it.
std::vector<std::string_view> matchingLines(const Needle& nd, std::string_view memo, int width) {
  std::vector<std::string_view> r;
  const auto w = static_cast<std::size_t>(width);
  for (std::size_t at = 0; at < memo.size(); at += w) {
    std::string_view l = memo.substr(at, w);
    if (nd.in(l)) r.push_back(trimmedView(l));
  }
  return r;
}

// The command's plain text: fits 80 columns, a heading per library.
class TextFormat final : public FindFormat {
 public:
  void heading(std::string& out, bool video) const override {
    out += video ? "Video:\n" : "Audio:\n";
  }
  void item(std::string& out, const FoundItem& it) const override {
    Line head;
    head.padded(it.code, 8) << "  ";
    if (it.found)
      head.padded(it.artist, 30) << "  " << it.title;
    else
      head << "(no item with this code)";
    head.to(out);
    for (auto c : it.comment) (Line() << "          " << c).to(out);
  }
  void beforeSelection(std::string&, bool) const override {}
  void selection(std::string& out, const FoundSelection& s) const override {
    char n[24];
    const std::size_t digits = std::size_t(std::to_chars(n, n + sizeof n, s.number).ptr - n);
    (Line().padded("", digits < 4 ? 4 - digits : 0) << std::string_view(n, digits) << "  "
                                                     << s.title)
        .to(out);
    auto extra = [&](std::string_view label, std::string_view v) {
      if (!v.empty()) (Line() << "        " << label << v).to(out);
    };
    extra("Director: ", s.director);
    extra("Actor: ", s.actor);
    extra("Actress: ", s.actress);
    std::string ct;
    if (!s.counter.empty()) ct = "Counter " + s.counter;
    if (!s.time.empty()) ct += (ct.empty() ? "Time " : "  Time ") + s.time;
    extra("", ct);
    for (auto c : s.comment) extra("", c);
  }
  void close(std::string&, std::size_t) const override {}
};

// --json: one object a line per item. The item's object is left open at its list of
// selections, which the group's close ends.
class JsonFormat final : public FindFormat {
 public:
  void heading(std::string&, bool) const override {}
  void item(std::string& out, const FoundItem& it) const override {
    out += it.video ? "{\"library\":\"video\",\"code\":" : "{\"library\":\"audio\",\"code\":";
    appendJson(out, it.code);
    if (it.found) {
      appendMember(out, "artist", it.artist);
      appendMember(out, "title", it.title);
      appendMember(out, "media", it.media);
    }
    out += it.found ? ",\"item_found\":true" : ",\"item_found\":false";
    out += it.matched ? ",\"item_matched\":true" : ",\"item_matched\":false";
    out += ",\"comment_lines\":";
    appendJsonLines(out, it.comment);
    out += ",\"selections\":[";
  }
  void beforeSelection(std::string& out, bool first) const override {
    if (!first) out += ',';
  }
  void selection(std::string& out, const FoundSelection& s) const override {
    out += "{\"number\":";
    appendNumber(out, s.number);
    appendMember(out, "title", s.title);
    if (s.video) {
      appendMember(out, "director", s.director);
      appendMember(out, "actor", s.actor);
      appendMember(out, "actress", s.actress);
      appendMember(out, "counter", s.counter);
    }
    appendMember(out, "time", s.time);
    out += ",\"comment_lines\":";
    appendJsonLines(out, s.comment);
    out += '}';
  }
  void close(std::string& out, std::size_t) const override { out += "]}\n"; }
};

// The codes of the workers' lists, sorted, each once. Each list is sorted on a thread of its
// own, ...
std::vector<std::uint64_t> sortedCodes(std::vector<std::vector<std::uint64_t>>& lists) {
  auto sortOne = [](std::vector<std::uint64_t>& l) {
    std::sort(l.begin(), l.end());
    l.erase(std::unique(l.begin(), l.end()), l.end());
  };
  if (lists.size() == 1) {  // no thread to start for it
    sortOne(lists[0]);
    return std::move(lists[0]);
  }
  {
    std::vector<std::jthread> threads;
    for (auto& l : lists) {
      try {
        threads.emplace_back([&l, &sortOne] { sortOne(l); });
      } catch (const std::system_error&) {
        sortOne(l);  // no thread to be had: here, then
      }
    }
  }
  // then merged two by two, each pair on a thread of its own
  while (lists.size() > 1) {
    std::vector<std::vector<std::uint64_t>> merged((lists.size() + 1) / 2);
    auto mergeOne = [&](std::size_t i) {
      if (2 * i + 1 == lists.size()) {
        merged[i].swap(lists[2 * i]);
        return;
      }
      auto &a = lists[2 * i], &b = lists[2 * i + 1];
      merged[i].reserve(a.size() + b.size());
      std::set_union(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(merged[i]));
      std::vector<std::uint64_t>().swap(a);
      std::vector<std::uint64_t>().swap(b);
    };
    {
      std::vector<std::jthread> threads;
      for (std::size_t i = 0; i < merged.size(); ++i) {
        try {
          threads.emplace_back(mergeOne, i);
        } catch (const std::system_error&) {
          mergeOne(i);
        }
      }
    }
    lists.swap(merged);
  }
  std::vector<std::uint64_t> all;
  if (!lists.empty()) all.swap(lists[0]);
  return all;
}

// Writes the output on a thread of its own, a buffer at a time, so that the pieces are put in
// order while a reader at the other end of a pipe takes what was written.
class Writer {
 public:
  explicit Writer(std::ostream& out) : out_(out) {
    try {
      thread_ = std::jthread([this] { run(); });
    } catch (const std::system_error&) {
      // no thread to be had: each buffer is written as it is handed over
    }
  }
  ~Writer() { finish(); }
  // Takes buf's text and leaves it empty.
  void put(std::string& buf) {
    if (!thread_.joinable()) {
      out_.write(buf.data(), std::streamsize(buf.size()));
      buf.clear();
      return;
    }
    std::unique_lock<std::mutex> l(m_);
    cv_.wait(l, [&] { return full_.empty(); });
    full_.swap(buf);
    buf.clear();
    cv_.notify_all();
  }
  void finish() {
    if (!thread_.joinable()) return;
    {
      std::lock_guard<std::mutex> l(m_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

 private:
  void run() {
    std::string mine;
    for (;;) {
      {
        std::unique_lock<std::mutex> l(m_);
        cv_.wait(l, [&] { return !full_.empty() || done_; });
        if (full_.empty()) return;
        mine.swap(full_);
        cv_.notify_all();
      }
      out_.write(mine.data(), std::streamsize(mine.size()));
      mine.clear();
    }
  }

  std::ostream& out_;
  std::mutex m_;
  std::condition_variable cv_;
  std::string full_;  // handed over, not yet taken
  bool done_ = false;
  std::jthread thread_;
};

// The items of the matching selections' codes are looked up by the code key when there are at
// most this many; more are found by reading every item.
constexpr std::size_t kSoughtByKey = 4096;
// Records the indexes name that one thread reads faster than the workers.
constexpr std::size_t kFewRecords = 20000;

// Adds to `some` (the items the index named, ascending) the records of the items with the
// codes in `wanted`, found by the code key, and keeps it ascending. False when the key cannot
// be read (a damaged key is read around): every item is read then.
bool soughtItems(store::Store& st, store::File& I, const Library& lib,
                 const std::vector<std::uint64_t>& wanted, std::vector<std::uint32_t>& some) {
  if (wanted.empty()) return true;
  const store::KeyRef key = I.key(lib.codeKey);
  if (key.index < 0) return false;
  const std::size_t had = some.size();
  for (std::uint64_t c : wanted) {
    char b[sizeof c];
    std::memcpy(b, &c, sizeof b);
    const std::string_view code(b, sizeof b);
    if (trimmedView(code).empty()) continue;  // the key holds no blank code
    I.CLEAR();
    I.setText(lib.codeField, code);
    I.GET(key);
    if (st.ERRORCODE() == store::E_OK)
      some.push_back(std::uint32_t(I.POINTER()));
    else if (st.ERRORCODE() != store::E_NOT_FOUND)
      return false;
  }
  std::sort(some.begin() + std::ptrdiff_t(had), some.end());  // they came in code order
  std::inplace_merge(some.begin(), some.begin() + std::ptrdiff_t(had), some.end());
  some.erase(std::unique(some.begin(), some.end()), some.end());
  return true;
}

// What the scans of one library's search share.
struct Scan {
  const Library& lib;
  const Needle& nd;
  const FindFormat& format;
  unsigned workers;
  SortedPieces& pieces;
  std::vector<std::string>& scratch;  // a worker's text being made
  // Reads the records `named` lists (all of them with none) and hands each to `each`.
  int read(store::File& f, const std::vector<std::uint32_t>* named,
           const std::function<bool(unsigned, const store::RecordView&)>& each) const {
    return named ? store::scanViews(f, workers, *named, each) : store::scanViews(f, workers, each);
  }
};

// The selections that match, as pieces; *wanted gets the codes of their items, sorted. "" or
// the reason.
std::string findSelections(const Scan& q, const std::vector<std::uint32_t>* named,
                           std::vector<std::uint64_t>* wanted) {
  const Library& lib = q.lib;
  const Needle& nd = q.nd;
  store::File& S = *lib.sels;
  auto idx = [&](const char* n) { return S.fieldIndex(n); };
  const int fNum = idx("NUMBER"), fCode = idx("ITEM_CODE"), fTitle = idx("TITLE");
  const int fDir = lib.video ? idx("DIRECTOR") : -1, fAct = lib.video ? idx("ACTOR") : -1,
            fActs = lib.video ? idx("ACTRESS") : -1;
  const int fSt = lib.video ? idx("CNT_ST") : -1, fEnd = lib.video ? idx("CNT_END") : -1,
            fTime = lib.video ? idx("TIME_LENG") : idx("LENGTH");
  std::vector<std::vector<std::uint64_t>> codes(q.workers);
  std::vector<std::int64_t> last(q.workers, -1);  // the record of each worker's last piece
  auto each = [&](unsigned w, const store::RecordView& v) {
    auto title = store::viewText(S, v, fTitle), dir = store::viewText(S, v, fDir),
         act = store::viewText(S, v, fAct), acts = store::viewText(S, v, fActs);
    const bool inMemo = nd.in(v.memo, data::SEL_MEMO_WIDTH);
    if (!(inMemo || nd.in(title) || nd.in(dir) || nd.in(act) || nd.in(acts))) return true;
    FoundSelection s;
    s.video = lib.video;
    s.number = store::viewNumber(S, v, fNum);
    s.title = trimmedView(title), s.director = trimmedView(dir), s.actor = trimmedView(act);
    s.actress = trimmedView(acts);
    if (inMemo) s.comment = matchingLines(nd, v.memo, data::SEL_MEMO_WIDTH);
    if (lib.video) {
      const auto a = store::viewNumber(S, v, fSt), b = store::viewNumber(S, v, fEnd);
      if (a || b) s.counter = decimalCell(a, 1) + "-" + decimalCell(b, 1);
      s.time = trim(store::viewText(S, v, fTime));
    } else {
      s.time = timeCell(store::viewNumber(S, v, fTime));
    }
    const auto code = store::viewText(S, v, fCode);
    // the code as the item key would seek it (trimmed, blank-padded); an item's selections
    // mostly stand together
    const std::uint64_t c = padded(trimmedView(code));
    // The next record's selection of the same item goes into the same piece: no record
    // comes between them in the output either.
    const bool follows = !codes[w].empty() && codes[w].back() == c && last[w] + 1 == v.number;
    if (codes[w].empty() || codes[w].back() != c) codes[w].push_back(c);
    last[w] = v.number;
    std::string& t = q.scratch[w];
    t.clear();
    if (follows) q.format.beforeSelection(t, false);
    const std::size_t lead = t.size();
    q.format.selection(t, s);
    if (follows && q.pieces.extendLast(w, t)) return true;
    return q.pieces.add(w, pieceKey(code, kSelection, v.number), std::string_view(t).substr(lead));
  };
  int e = q.read(S, named, each);
  if (!q.pieces.error().empty()) return q.pieces.error();
  if (e) return codeFailure(S, e);
  *wanted = sortedCodes(codes);
  return "";
}

// The items that match (with `items`), and those whose codes are `wanted`, as pieces. "" or
// the reason.
std::string findItems(const Scan& q, bool items, const std::vector<std::uint64_t>& wanted,
                      const std::vector<std::uint32_t>* named) {
  const Library& lib = q.lib;
  const Needle& nd = q.nd;
  store::File& I = *lib.items;
  auto each = [&](unsigned w, const store::RecordView& v) {
    auto code = store::viewText(I, v, lib.codeField), artist = store::viewText(I, v, 1),
         title = store::viewText(I, v, 2), media = store::viewText(I, v, 3);
    const bool inMemo = items && nd.in(v.memo, data::ITEM_MEMO_WIDTH);
    const bool matched =
        items && (inMemo || nd.in(code) || nd.in(artist) || nd.in(title) || nd.in(media));
    // the item a matching selection's code finds by the item key (which holds no blank code)
    const bool sought = !matched && !trimmedView(code).empty() &&
                        std::binary_search(wanted.begin(), wanted.end(), padded(code));
    if (!matched && !sought) return true;
    FoundItem it;
    it.video = lib.video;
    it.code = trimmedView(code), it.artist = trimmedView(artist);
    it.title = trimmedView(title), it.media = trimmedView(media);
    it.found = true, it.matched = matched;
    if (inMemo) it.comment = matchingLines(nd, v.memo, data::ITEM_MEMO_WIDTH);
    std::string& out = q.scratch[w];
    out.clear();
    q.format.item(out, it);
    return q.pieces.add(w, pieceKey(code, matched ? kMatchedItem : kFoundItem, v.number), out);
  };
  int e = q.read(I, named, each);
  if (!q.pieces.error().empty()) return q.pieces.error();
  if (e) return codeFailure(I, e);
  return "";
}

// The pieces in order to the sink, a group per code. *found: there was one. "" or the reason.
std::string writeGroups(SortedPieces& pieces, bool video, const FindFormat& format,
                        FindSink& sink, bool* found) {
  std::string part, group;
  std::size_t selsInGroup = 0;
  auto closeGroup = [&] {
    if (!*found) return;
    part.clear();
    format.close(part, selsInGroup);
    sink.text(part);
  };
  bool ok = pieces.forEach([&](const SortedPieces::Key& k, std::string_view text) {
    const std::string_view code = keyCode(k);
    const unsigned char kind = k[kKeyCode];
    if (!*found || code != group) {
      closeGroup();
      part.clear();
      if (!*found) format.heading(part, video);
      *found = true;
      group.assign(code);
      selsInGroup = 0;
      sink.text(part);
      sink.group(video, trimmedView(code));
      if (kind != kSelection) {
        sink.text(text);
      } else {
        FoundItem none;  // no item has the code
        none.video = video;
        none.code = group;
        part.clear();
        format.item(part, none);
        sink.text(part);
      }
    }
    if (kind == kSelection) {  // (of two items of one code, the first stands)
      part.clear();
      format.beforeSelection(part, selsInGroup == 0);
      sink.text(part);
      sink.text(text);
      ++selsInGroup;
    }
    return true;
  });
  closeGroup();
  if (!ok) return pieces.error();
  if (*found) sink.end(video);
  return "";
}

// Opens a file of the library unless a caller has opened it already, in its own way; a
// damaged key or a journal that cannot be replayed is read around, and told.
std::string openToSearch(store::Store& st, store::File& f, bool* missing) {
  if (f.isOpen()) return "";
  std::string note;
  bool aroundJournal = false;
  std::string e = openForReading(st, f, missing, &note, &aroundJournal);
  if (e.empty() && !note.empty()) fail("find", note);
  return e;
}

// Searches one library, reading through the store as another station would and holding
// nothing, and gives what it found to the sink. Selections are read first, so that the items of
// those that match are known when the items are read. *found: something matched. "" or the
// reason.
std::string search(store::Store& st, const Library& lib, const Needle& nd, bool items,
                   bool indexed, const FindFormat& format, FindSink& sink, bool* found) {
  *found = false;
  store::File& I = *lib.items;
  store::File& S = *lib.sels;
  bool selsMissing = false, itemsMissing = false;
  if (auto e = openToSearch(st, I, &itemsMissing); !e.empty()) return e;
  if (auto e = openToSearch(st, S, &selsMissing); !e.empty()) return e;
  // The records the indexes name, when they can be used; a few are read on this thread alone,
  // as starting the workers would cost more than reading them.
  std::vector<std::uint32_t> selsNamed, itemsNamed;
  const bool selsPicked =
      indexed && !selsMissing && fromIndex(S, selectionTexts(S, lib.video), nd, selsNamed);
  const bool itemsPicked =
      indexed && !itemsMissing && (!items || fromIndex(I, itemTexts(lib), nd, itemsNamed));
  // (the items of the selections found are then looked up by their key, not read in order)
  const bool few = (selsMissing || selsPicked) && (itemsMissing || itemsPicked) &&
                   selsNamed.size() <= kSoughtByKey &&
                   selsNamed.size() + itemsNamed.size() <= kFewRecords;
  const unsigned workers = few ? 1 : scanThreads();
  SortedPieces pieces(kPieceBudget, workers);
  std::vector<std::string> scratch(workers);
  const Scan q{lib, nd, format, workers, pieces, scratch};
  std::vector<std::uint64_t> wanted;  // the codes of the items of matching selections, sorted
  if (!selsMissing)
    if (auto e = findSelections(q, selsPicked ? &selsNamed : nullptr, &wanted); !e.empty())
      return e;
  if (!itemsMissing && (items || !wanted.empty())) {
    const bool picked = itemsPicked && wanted.size() <= kSoughtByKey &&
                        soughtItems(st, I, lib, wanted, itemsNamed);
    if (auto e = findItems(q, items, wanted, picked ? &itemsNamed : nullptr); !e.empty())
      return e;
  }
  std::vector<std::uint64_t>().swap(wanted);
  std::vector<std::string>().swap(scratch);
  return writeGroups(pieces, lib.video, format, sink, found);
}

// The command's output: handed to a writer of its own in large buffers.
class CommandSink final : public FindSink {
 public:
  explicit CommandSink(std::ostream& out) : writer_(out) {}
  void group(bool, std::string_view) override {}
  void text(std::string_view t) override {
    buf_ += t;
    if (buf_.size() >= (256u << 10)) writer_.put(buf_);
  }
  void end(bool) override {}
  void finish() {
    writer_.put(buf_);
    writer_.finish();
  }

 private:
  Writer writer_;
  std::string buf_;
};

}  // namespace

std::string findMatches(data::Context& c, std::string_view text, std::string_view in,
                        const FindFormat& format, FindSink& sink, bool* found, bool indexed) {
  *found = false;
  Needle nd(upper(text));
  const Library libs[] = {{"audio", &c.AUDIO, &c.AUD_SEL, 0, false, "AUDIO_KEY"},
                          {"video", &c.VIDEO, &c.VID_SEL, 0, true, "VIDEO_KEY"}};
  for (const auto& lib : libs) {
    if (in != "all" && in != "selections" && in != lib.name) continue;
    bool any = false;
    if (auto e = search(c.store, lib, nd, in != "selections", indexed, format, sink, &any); !e.empty())
      return e;
    *found = *found || any;
  }
  return "";
}

namespace {

int findCommand(const Args& a) {
  std::string in = a.value("--in") ? *a.value("--in") : "all";
  if (in != "audio" && in != "video" && in != "selections" && in != "all") {
    fail("find", "--in takes audio, video, selections or all, not \"" + in + "\"");
    return 2;
  }
  std::string why;
  auto text = toCp437(a.positional[0], &why);
  if (!text) {
    // no record can hold such a character, so nothing can match
    fail("find", "TEXT has " + why + ", which no record can hold");
    return 1;
  }
  if (text->empty()) {
    fail("find", "TEXT is empty");
    return 2;
  }
  Station s;
  const TextFormat asText;
  const JsonFormat asJson;
  const FindFormat* format = a.has("--json") ? static_cast<const FindFormat*>(&asJson) : &asText;
  CommandSink out(std::cout);
  bool any = false;
  auto e = findMatches(s.ctx, *text, in, *format, out, &any);
  out.finish();
  if (!e.empty()) {
    std::cout.flush();
    fail("find", e);
    return 2;
  }
  std::cout.flush();
  if (!any) fail("find", "no match for " + shown(a.positional[0]));
  return any ? 0 : 1;
}

}  // namespace

const Subcommand FIND{
    .name = "find",
    .help = FIND_HELP,
    .usage = "usage: melvora find TEXT [--in audio|video|selections|all]",
    .operands = 1,
    .valued = {"--in"},
    .flags = {"--json"},
    .run = findCommand,
};

}  // namespace melvora::companions
