// melvora find TEXT [--in audio|video|selections|all] [--json]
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
class Needle {
 public:
  explicit Needle(std::string folded) : n_(std::move(folded)) {
    lower0_ = n_[0] >= 'A' && n_[0] <= 'Z' ? static_cast<char>(n_[0] + 32) : n_[0];
  }
  bool in(std::string_view h) const {
    const std::size_t n = n_.size();
    if (n > h.size()) return false;
    const char* p = h.data();
    const std::size_t last = h.size() - n;
    for (std::size_t i = 0; i <= last; ++i) {
      if (p[i] != n_[0] && p[i] != lower0_) continue;
      std::size_t k = 1;
      while (k < n && upperChar(p[i + k]) == n_[k]) ++k;
      if (k == n) return true;
    }
    return false;
  }

 private:
  std::string n_;
  char lower0_;
};

struct Sel {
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

std::string_view trimmed(const std::string& s) {
  std::size_t n = s.size();
  while (n > 0 && s[n - 1] == ' ') --n;
  return std::string_view(s.data(), n);
}

// Lines are looked at in place; only a matching one is copied.
std::vector<std::string> matchingLines(const Needle& nd, std::string_view memo, int width) {
  std::vector<std::string> r;
  const auto w = static_cast<std::size_t>(width);
  for (std::size_t at = 0; at < memo.size(); at += w) {
    std::string_view l = memo.substr(at, w);
    while (!l.empty() && l.back() == ' ') l.remove_suffix(1);
    if (!l.empty() && nd.in(l)) r.emplace_back(l);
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

// Reads through the store as another station would, holding nothing. "" or the reason.
std::string search(store::Store& st, const Library& lib, const Needle& nd, bool items, bool sels,
                   std::map<std::string, Group>& out) {
  store::File& I = *lib.items;
  bool itemsMissing = false, selsMissing = false;
  if (auto e = openShared(st, I, false, &itemsMissing); !e.empty()) return e;
  if (items && !itemsMissing) {
    int e = store::scan(I, [&](std::int64_t) {
      std::string code = I.text(0), artist = I.text(1), title = I.text(2), media = I.text(3);
      std::string memo = I.memo();
      auto lines = matchingLines(nd, memo, data::ITEM_MEMO_WIDTH);
      if (nd.in(trimmed(code)) || nd.in(trimmed(artist)) || nd.in(trimmed(title)) ||
          nd.in(trimmed(media)) || !lines.empty()) {
        Group& g = out[rtrim(code)];
        g.itemFound = g.itemMatched = true;
        g.code = rtrim(code), g.artist = rtrim(artist), g.title = rtrim(title);
        g.media = rtrim(media), g.comment = std::move(lines);
      }
      return true;
    });
    if (e) return I.decl().diskName + ": " + store::errorText(e);
  }
  if (!sels) return "";
  store::File& S = *lib.sels;
  if (auto e = openShared(st, S, false, &selsMissing); !e.empty()) return e;
  if (selsMissing) return "";
  auto idx = [&](const char* n) { return S.fieldIndex(n); };
  const int fNum = idx("NUMBER"), fCode = idx("ITEM_CODE"), fTitle = idx("TITLE");
  const int fDir = lib.video ? idx("DIRECTOR") : -1, fAct = lib.video ? idx("ACTOR") : -1,
            fActs = lib.video ? idx("ACTRESS") : -1;
  const int fSt = lib.video ? idx("CNT_ST") : -1, fEnd = lib.video ? idx("CNT_END") : -1,
            fTime = lib.video ? idx("TIME_LENG") : idx("LENGTH");
  int e = store::scan(S, [&](std::int64_t) {
    std::string title = S.text(fTitle);
    std::string dir = fDir >= 0 ? S.text(fDir) : "", act = fAct >= 0 ? S.text(fAct) : "",
                acts = fActs >= 0 ? S.text(fActs) : "";
    auto lines = matchingLines(nd, S.memo(), data::SEL_MEMO_WIDTH);
    if (!(nd.in(trimmed(title)) || nd.in(trimmed(dir)) || nd.in(trimmed(act)) ||
          nd.in(trimmed(acts)) || !lines.empty()))
      return true;
    Sel s;
    s.number = S.number(fNum);
    s.title = rtrim(title), s.director = rtrim(dir), s.actor = rtrim(act), s.actress = rtrim(acts);
    s.comment = std::move(lines);
    if (lib.video) {
      if (S.number(fSt) || S.number(fEnd))
        s.counter = decimalCell(S.number(fSt), 1) + "-" + decimalCell(S.number(fEnd), 1);
      s.time = rtrim(S.text(fTime));
      s.time.erase(0, s.time.find_first_not_of(' ') == std::string::npos
                          ? s.time.size()
                          : s.time.find_first_not_of(' '));
    } else {
      s.time = timeCell(S.number(fTime));
    }
    Group& g = out[rtrim(S.text(fCode))];
    if (g.code.empty()) g.code = rtrim(S.text(fCode));
    g.sels.push_back(std::move(s));
    return true;
  });
  if (e) return S.decl().diskName + ": " + store::errorText(e);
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

void printJson(std::ostream& out, const char* lib, const std::map<std::string, Group>& groups) {
  auto j = [](const std::string& cp) { return jsonString(toUtf8(cp)); };
  for (const auto& [code, g] : groups) {
    out << "{\"library\":\"" << lib << "\",\"code\":" << j(g.code);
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
      if (std::string(lib) == "video")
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
      printJson(std::cout, lib.name, groups);
    else
      printText(std::cout, lib.name == std::string("audio") ? "Audio" : "Video", groups);
  }
  std::cout.flush();
  return any ? 0 : 1;
}

}  // namespace melvora::companions
