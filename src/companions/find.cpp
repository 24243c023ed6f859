// melvora find TEXT [--in audio|video|selections|all] [--json]
#include <sched.h>

#include <algorithm>
#include <cstring>
#include <iostream>
#include <map>

#include "companions/commands.h"
#include "companions/csv.h"
#include "store/maintenance.h"

namespace melvora::companions {

const char* const FIND_HELP =
    "Usage: melvora find TEXT [--in audio|video|selections|all] [--json]\n"
    "Lists every item and selection whose code, artist, title, media, names or comment\n"
    "contain TEXT, capitals and small letters alike, grouped by item. --in audio or video\n"
    "searches one library, --in selections the selections only. --json prints one JSON\n"
    "object per item. Exit status: 0 found, 1 nothing found, 2 failure.\n";

namespace {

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

struct Sel {
  std::int64_t rec = 0;  // its record number
  std::int64_t number = 0;
  std::string title, director, actor, actress, counter, time;
  std::vector<std::string> comment;  // the matching lines
};
struct Group {
  bool itemFound = false, itemMatched = false;
  std::string code, artist, title, media;
  std::vector<std::string> comment;
  std::vector<Sel> sels;
};

// The lines of a memo that hold TEXT; only called once the memo is known to hold it.
std::vector<std::string> matchingLines(const Needle& nd, std::string_view memo, int width) {
  std::vector<std::string> r;
  const auto w = static_cast<std::size_t>(width);
  for (std::size_t at = 0; at < memo.size(); at += w) {
    std::string_view l = memo.substr(at, w);
    if (nd.in(l)) r.push_back(rtrim(l));
  }
  return r;
}

struct Library {
  const char* name;
  store::File* items;
  store::File* sels;
  int codeField;
  bool video;
};

// Threads to search with: the processors this process may run on, within reason.
unsigned searchWorkers() {
  cpu_set_t set;
  int n = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
  return static_cast<unsigned>(std::clamp(n, 1, 16));
}

// Each worker's hits are moved out and its storage let go before the next worker's, so that a
// text found everywhere is not held twice.
template <class Hit, class Take>
void drain(std::vector<std::vector<Hit>>& perWorker, Take take) {
  for (auto& w : perWorker) {
    for (auto& h : w) take(h);
    std::vector<Hit>().swap(w);
  }
}

// Reads through the store as another station would, holding nothing. "" or the reason.
std::string search(store::Store& st, const Library& lib, const Needle& nd, bool items, bool sels,
                   std::map<std::string, Group>& out) {
  const unsigned workers = searchWorkers();
  store::File& I = *lib.items;
  bool itemsMissing = false, selsMissing = false;
  std::string note;
  if (auto e = openForReading(st, I, &itemsMissing, &note); !e.empty()) return e;
  if (!note.empty()) fail("find", note);
  if (items && !itemsMissing) {
    struct Hit {
      std::int64_t rec;
      Group g;
    };
    std::vector<std::vector<Hit>> hits(workers);
    int e = store::scanViews(I, workers, [&](unsigned w, const store::RecordView& v) {
      auto code = store::viewText(I, v, 0), artist = store::viewText(I, v, 1),
           title = store::viewText(I, v, 2), media = store::viewText(I, v, 3);
      const bool inMemo = nd.in(v.memo, data::ITEM_MEMO_WIDTH);
      if (!(inMemo || nd.in(code) || nd.in(artist) || nd.in(title) || nd.in(media))) return true;
      Group g;
      g.itemFound = g.itemMatched = true;
      g.code = rtrim(code), g.artist = rtrim(artist), g.title = rtrim(title);
      g.media = rtrim(media);
      if (inMemo) g.comment = matchingLines(nd, v.memo, data::ITEM_MEMO_WIDTH);
      hits[w].push_back({v.number, std::move(g)});
      return true;
    });
    if (e) return codeFailure(I, e);
    drain(hits, [&](Hit& h) { out[h.g.code] = std::move(h.g); });
  }
  if (!sels) return "";
  store::File& S = *lib.sels;
  if (auto e = openForReading(st, S, &selsMissing, &note); !e.empty()) return e;
  if (!note.empty()) fail("find", note);
  if (selsMissing) return "";
  auto idx = [&](const char* n) { return S.fieldIndex(n); };
  const int fNum = idx("NUMBER"), fCode = idx("ITEM_CODE"), fTitle = idx("TITLE");
  const int fDir = lib.video ? idx("DIRECTOR") : -1, fAct = lib.video ? idx("ACTOR") : -1,
            fActs = lib.video ? idx("ACTRESS") : -1;
  const int fSt = lib.video ? idx("CNT_ST") : -1, fEnd = lib.video ? idx("CNT_END") : -1,
            fTime = lib.video ? idx("TIME_LENG") : idx("LENGTH");
  struct Hit {
    std::int64_t rec;
    std::string code;
    Sel s;
  };
  std::vector<std::vector<Hit>> hits(workers);
  int e = store::scanViews(S, workers, [&](unsigned w, const store::RecordView& v) {
    auto title = store::viewText(S, v, fTitle), dir = store::viewText(S, v, fDir),
         act = store::viewText(S, v, fAct), acts = store::viewText(S, v, fActs);
    const bool inMemo = nd.in(v.memo, data::SEL_MEMO_WIDTH);
    if (!(inMemo || nd.in(title) || nd.in(dir) || nd.in(act) || nd.in(acts))) return true;
    Sel s;
    s.number = store::viewNumber(S, v, fNum);
    s.title = rtrim(title), s.director = rtrim(dir), s.actor = rtrim(act), s.actress = rtrim(acts);
    if (inMemo) s.comment = matchingLines(nd, v.memo, data::SEL_MEMO_WIDTH);
    if (lib.video) {
      const auto st = store::viewNumber(S, v, fSt), end = store::viewNumber(S, v, fEnd);
      if (st || end) s.counter = decimalCell(st, 1) + "-" + decimalCell(end, 1);
      s.time = trim(store::viewText(S, v, fTime));
    } else {
      s.time = timeCell(store::viewNumber(S, v, fTime));
    }
    hits[w].push_back({v.number, rtrim(store::viewText(S, v, fCode)), std::move(s)});
    return true;
  });
  if (e) return codeFailure(S, e);
  drain(hits, [&](Hit& h) {
    Group& g = out[h.code];
    if (g.code.empty()) g.code = h.code;
    h.s.rec = h.rec;
    g.sels.push_back(std::move(h.s));
  });
  // in record order within an item, as they were entered
  for (auto& [code, g] : out)
    std::sort(g.sels.begin(), g.sels.end(),
              [](const Sel& a, const Sel& b) { return a.rec < b.rec; });
  // the items of selections that matched on their own
  if (!itemsMissing) {
    for (auto& [code, g] : out) {
      if (g.itemFound) continue;
      I.CLEAR();
      I.setText(lib.codeField, code);
      I.GET(I.key(lib.video ? "VIDEO_KEY" : "AUDIO_KEY"));
      if (st.ERRORCODE()) continue;
      g.itemFound = true;
      g.artist = rtrim(I.text(1)), g.title = rtrim(I.text(2)), g.media = rtrim(I.text(3));
    }
  }
  return "";
}

std::string fit(std::string cp, std::size_t width) {
  if (cp.size() > width) cp.resize(width);
  return toUtf8(rtrim(cp));
}
std::string pad(std::string cp, std::size_t width) {
  cp.resize(width, ' ');
  return cp;
}

void printText(std::ostream& out, const char* lib, const std::map<std::string, Group>& groups) {
  out << lib << ":\n";
  for (const auto& [code, g] : groups) {
    std::string head = pad(g.code, 8) + "  ";
    if (g.itemFound)
      head += pad(g.artist, 30) + "  " + g.title;
    else
      head += "(no item with this code)";
    out << fit(head, 80) << "\n";
    for (const auto& c : g.comment) out << fit("          " + c, 80) << "\n";
    for (const auto& s : g.sels) {
      std::string n = std::to_string(s.number);
      std::string line = std::string(n.size() < 4 ? 4 - n.size() : 0, ' ') + n + "  " + s.title;
      out << fit(line, 80) << "\n";
      auto extra = [&](const char* label, const std::string& v) {
        if (!v.empty()) out << fit(std::string("        ") + label + v, 80) << "\n";
      };
      extra("Director: ", s.director);
      extra("Actor: ", s.actor);
      extra("Actress: ", s.actress);
      std::string ct;
      if (!s.counter.empty()) ct = "Counter " + s.counter;
      if (!s.time.empty()) ct += (ct.empty() ? "Time " : "  Time ") + s.time;
      extra("", ct);
      for (const auto& c : s.comment) extra("", c);
    }
  }
}

void printJson(std::ostream& out, const Library& lib, const std::map<std::string, Group>& groups) {
  auto j = [](const std::string& cp) { return jsonString(toUtf8(cp)); };
  for (const auto& [code, g] : groups) {
    out << "{\"library\":\"" << lib.name << "\",\"code\":" << j(g.code);
    if (g.itemFound)
      out << ",\"artist\":" << j(g.artist) << ",\"title\":" << j(g.title)
          << ",\"media\":" << j(g.media);
    out << ",\"item_found\":" << (g.itemFound ? "true" : "false")
        << ",\"item_matched\":" << (g.itemMatched ? "true" : "false");
    auto lines = [&](const std::vector<std::string>& ls) {
      out << "[";
      for (std::size_t i = 0; i < ls.size(); ++i) out << (i ? "," : "") << j(ls[i]);
      out << "]";
    };
    out << ",\"comment_lines\":";
    lines(g.comment);
    out << ",\"selections\":[";
    for (std::size_t i = 0; i < g.sels.size(); ++i) {
      const Sel& s = g.sels[i];
      out << (i ? "," : "") << "{\"number\":" << s.number << ",\"title\":" << j(s.title);
      if (lib.video)
        out << ",\"director\":" << j(s.director) << ",\"actor\":" << j(s.actor)
            << ",\"actress\":" << j(s.actress) << ",\"counter\":" << j(s.counter);
      out << ",\"time\":" << j(s.time) << ",\"comment_lines\":";
      lines(s.comment);
      out << "}";
    }
    out << "]}\n";
  }
}

}  // namespace

int findCommand(int argc, char** argv) {
  Args a = parseArgs(argc, argv, 2, {"--in"}, {"--help", "--json"});
  if (a.has("--help")) {
    std::cout << FIND_HELP;
    return 0;
  }
  if (!a.error.empty() || a.positional.size() != 1) {
    fail("find",
         a.error.empty() ? "usage: melvora find TEXT [--in audio|video|selections|all]" : a.error);
    return 2;
  }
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
  Needle nd(upper(*text));
  Station s;
  auto& c = s.ctx;
  const Library libs[] = {{"audio", &c.AUDIO, &c.AUD_SEL, 0, false},
                          {"video", &c.VIDEO, &c.VID_SEL, 0, true}};
  bool any = false;
  for (const auto& lib : libs) {
    if (in != "all" && in != "selections" && in != lib.name) continue;
    std::map<std::string, Group> groups;
    if (auto e = search(c.store, lib, nd, in != "selections", true, groups); !e.empty()) {
      fail("find", e);
      return 2;
    }
    if (groups.empty()) continue;
    any = true;
    if (a.has("--json"))
      printJson(std::cout, lib, groups);
    else
      printText(std::cout, lib.video ? "Video" : "Audio", groups);
  }
  std::cout.flush();
  return any ? 0 : 1;
}

}  // namespace melvora::companions
