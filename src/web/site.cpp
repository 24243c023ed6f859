// The pages of the web view: routing, the access key, and each page read through a station of
// the site's own, one table page at a time, as a lookup table reads.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <unordered_map>

#include "companions/common.h"
#include "companions/companions.h"
#include "data/text.h"
#include "store/maintenance.h"
#include "web/pages.h"
#include "web/read.h"
#include "web/web.h"

namespace melvora::web {

using companions::Station;

namespace {

// Library and media lists use LIST_ROWS, the two selection lists VIEW_ROWS. listing() reads one
// entry more than this, to learn whether the reading can go on.
constexpr int LIST_ROWS = 20, VIEW_ROWS = 22;
constexpr std::size_t SEARCH_SHOWN = 200;  // items shown per library; the rest are counted
constexpr int MAX_SELECTIONS = 1000;       // numbers have three digits

const char* const KEY_COOKIE = "melvora_key";

// A file that is missing reads as empty, as the catalogue would create it so; any other
// failure to open ends the page with the reason.
struct Opened {
  // A missing file keeps ok true, so callers test ok first and then missing: ok false ends the
  // page, missing only leaves it without records.
  bool ok = true, missing = false;
  std::string why;
};
// A station is kept from one request to the next, so its files are usually open already and the
// first test returns at once. The path and the store's own error text go into why for the others.
Opened open(Station& s, store::File& f) {
  if (f.isOpen()) return {};
  f.SHARE();
  const int e = s.ctx.store.ERRORCODE();
  if (e == store::E_OK) return {};
  if (e == store::E_FILE_NOT_FOUND) return {true, true, ""};
  std::string why = f.decl().diskName + ": " + s.ctx.store.ERROR();
  if (e == store::E_KEY_FILE_MISSING) why += " (melvora check --repair rebuilds the keys)";
  return {false, false, why};
}

Reply failure(const std::string& why) {
  return errorPage(503, "The catalogue cannot be read", why);
}

// The library pages: a file, one of its keys, the columns shown.
struct Listing {
  std::string path;   // "audio/code"
  std::string title;  // "Audio library by code"
  bool video;
  std::string order;  // "code", "title", "artist", "media", "selections"
  const char* file;  // "AUDIO"
  // Name of the key whose order the page follows. Its components also make up the positions in the
  // before and after links.
  const char* key;
  // Runs parallel to heads: column i is headed by heads[i], and heads[0] also names the Go to box.
  // The pointers are kept as they are, so they must point at string literals or other text that
  // lives as long as the list.
  std::vector<const char*> columns;  // field names
  std::vector<const char*> heads;
  int rows;
  // ToItem links the TITLE cell to the item the row holds. ToOwner links the first cell to the
  // item that a selection belongs to. ToMedia links the first cell to both libraries' media lists,
  // starting at that code.
  enum Link { ToItem, ToOwner, ToMedia } link;
};

const std::vector<Listing>& listings() {
  static const std::vector<Listing> all = [] {
    std::vector<Listing> v;
    for (int lib = 0; lib < 2; ++lib) {
      const bool video = lib == 1;
      const char* file = video ? "VIDEO" : "AUDIO";
      const char* code = video ? "VIDEO_CODE" : "AUDIO_CODE";
      const char* codeKey = video ? "VIDEO_KEY" : "AUDIO_KEY";
      const std::string name = video ? "video" : "audio";
      auto add = [&](const char* order, const char* title, const char* key,
                     std::vector<const char*> cols, std::vector<const char*> heads) {
        v.push_back({name + "/" + order, title, video, order, file, key, std::move(cols),
                     std::move(heads), LIST_ROWS, Listing::ToItem});
      };
      const std::string Lib = video ? "Video" : "Audio";
      add("code", (Lib + " library by code").c_str(), codeKey,
          {code, "ARTIST", "TITLE", "MEDIA"}, {"Code", "Artist", "Title", "Media"});
      add("title", (Lib + " library by title").c_str(), "TITLE_KEY",
          {"TITLE", "ARTIST", "MEDIA", code}, {"Title", "Artist", "Media", "Code"});
      add("artist", (Lib + " library by artist").c_str(), "ARTIST_KEY",
          {"ARTIST", "TITLE", "MEDIA", code}, {"Artist", "Title", "Media", "Code"});
      add("media", (Lib + " library by media type").c_str(), "MEDIA_KEY",
          {"MEDIA", "ARTIST", "TITLE", code}, {"Media", "Artist", "Title", "Code"});
      v.push_back({video ? "video/selections" : "audio/selections",
                   video ? "All video selections" : "All audio selections", video, "selections",
                   video ? "VID_SEL" : "AUD_SEL", "MAIN_KEY", {"ITEM_CODE", "NUMBER", "TITLE"},
                   {"Item", "No.", "Title"}, VIEW_ROWS, Listing::ToOwner});
    }
    v.push_back({"media", "Media types", false, "", "MEDIA", "MEDIA_KEY", {"MEDIA_CODE", "MEDIA_NAME"},
                 {"Code", "Name"}, LIST_ROWS, Listing::ToMedia});
    return v;
  }();
  return all;
}

// A name that is none of the first four gives VID_SEL, so a listing on another file needs its own
// line here.
store::File& fileNamed(Station& s, std::string_view name) {
  auto& c = s.ctx;
  if (name == "AUDIO") return c.AUDIO;
  if (name == "VIDEO") return c.VIDEO;
  if (name == "MEDIA") return c.MEDIA;
  if (name == "AUD_SEL") return c.AUD_SEL;
  return c.VID_SEL;
}

// Decides between number() and text() wherever a field is read or set by index, so that positions,
// cells and the buffer agree on the form of a value.
bool isNumberField(const store::File& f, int field) {
  const auto k = f.decl().fields[static_cast<std::size_t>(field)].kind;
  return k == store::Kind::Decimal || k == store::Kind::Long;
}

// The key components of the record in the buffer, as a position.
Position positionOf(store::File& f, const store::KeyDecl& k) {
  Position p;
  for (int field : k.components)
    p.parts.push_back(isNumberField(f, field) ? std::to_string(f.number(field))
                                              : data::rtrim(f.text(field)));
  p.rec = f.POINTER();
  return p;
}

// Puts a position's components into the buffer; false when a number is not one.
bool setPosition(store::File& f, const store::KeyDecl& k, const Position& p) {
  // Starts from a cleared buffer, so nothing of the record read last stays in the fields that the
  // key does not cover.
  f.CLEAR();
  for (std::size_t i = 0; i < k.components.size(); ++i) {
    const int field = k.components[i];
    // Needs one part for each key component. positionOf makes it so, and listing() hands the
    // component count to parsePosition for positions that come from an address.
    const std::string& v = p.parts[i];
    if (isNumberField(f, field)) {
      // Eleven characters hold a sign and ten digits, as in -2147483648. Even eleven digits,
      // 99999999999, fit in 64 bits, so the sum below cannot overflow.
      if (v.empty() || v.size() > 11) return false;
      std::size_t at = v[0] == '-' ? 1 : 0;
      // A lone minus sign has no digits and would otherwise pass as zero.
      if (at == v.size()) return false;
      std::int64_t n = 0;
      for (; at < v.size(); ++at) {
        if (v[at] < '0' || v[at] > '9') return false;
        // For "-305" n goes 3, 30, 305, and the sign is applied when the field is set.
        n = n * 10 + (v[at] - '0');
      }
      f.setNumber(field, v[0] == '-' ? -n : n);
    } else {
      f.setText(field, v);
    }
  }
  return true;
}

// Copies everything out of the file's buffer, since the next read overwrites it. In the media
// list, code holds the media code rather than an item's.
struct Row {
  Position pos;
  std::vector<std::string> cells;  // code page 437, or a number's text
  std::string code;                // the item's code, for links
};

// An exact range of a key: the entries whose first component is `value` (capitals folded where
// the key folds them), as an artist's items or a media type's are.
struct Range {
  const store::KeyDecl* kd;
  std::string value;  // code page 437, without trailing blanks
  bool holds(const store::File& f) const {
    const std::string v = data::rtrim(f.text(kd->components[0]));
    return kd->caseInsensitive ? data::upper(v) == data::upper(value) : v == value;
  }
};

// One entry on along the key: 1 read into the buffer, 0 the end (of the file or of the range),
// -1 failed (the store has the error).
int stepEntry(store::Store& st, store::File& f, bool forward, const std::optional<Range>& range) {
  forward ? f.NEXT() : f.PREVIOUS();
  const int e = st.ERRORCODE();
  if (e == store::E_NOT_AVAILABLE) return 0;
  if (e) return -1;
  return !range || range->holds(f) ? 1 : 0;
}

// "12:03:07", hours as many as it takes.
std::string playingTime(std::int64_t hundredths) {
  const std::int64_t s = hundredths / 100;
  char b[40];
  std::snprintf(b, sizeof b, "%lld:%02lld:%02lld", static_cast<long long>(s / 3600),
                static_cast<long long>(s / 60 % 60), static_cast<long long>(s % 60));
  return b;
}

// What the start page's picture shows of one library.
struct Tally {
  std::map<std::string, std::int64_t> perMedia;  // media type (folded) -> items
  std::int64_t items = 0, hundredths = 0;
};

// Items per media type, counted by every processor at once as find reads.
std::string tallyItems(store::File& I, Tally* t) {
  const unsigned workers = std::max(1u, std::min(8u, std::thread::hardware_concurrency()));
  std::vector<std::map<std::string, std::int64_t>> per(workers);
  const int e = store::scanViews(I, workers, [&](unsigned w, const store::RecordView& v) {
    std::string_view m = store::viewText(I, v, 3);
    while (!m.empty() && m.back() == ' ') m.remove_suffix(1);
    ++per[w][data::upper(m)];
    return true;
  });
  if (e) return I.decl().diskName + ": " + store::errorText(e);
  for (const auto& m : per)
    for (const auto& [k, n] : m) {
      t->perMedia[k] += n;
      t->items += n;
    }
  return "";
}

// The playing time of every selection that has one.
std::string tallyTime(store::File& S, bool video, Tally* t) {
  const unsigned workers = std::max(1u, std::min(8u, std::thread::hardware_concurrency()));
  std::vector<std::int64_t> sums(workers);
  const int f = S.fieldIndex(video ? "TIME_LENG" : "LENGTH");
  const int e = store::scanViews(S, workers, [&](unsigned w, const store::RecordView& v) {
    const std::int64_t x = video ? data::timeValue(store::viewText(S, v, f)).value_or(0)
                                 : store::viewNumber(S, v, f);
    if (x > 0) sums[w] += x - 1;
    return true;
  });
  if (e) return S.decl().diskName + ": " + store::errorText(e);
  for (auto s : sums) t->hundredths += s;
  return "";
}

// Items per media type as bars, drawn here so that the page needs no script; at most twelve
// bars, the rest as one.
std::string mediaChart(bool video, const Tally& t) {
  const std::string lib = video ? "video" : "audio";
  std::string out = std::string("<figure class=\"chart\"><figcaption>") +
                    (video ? "Video" : "Audio") + ": " + std::to_string(t.items) +
                    (t.items == 1 ? " item" : " items");
  if (t.hundredths > 0) out += ", playing time " + playingTime(t.hundredths);
  out += "</figcaption>\n";
  if (t.perMedia.empty()) return out + "<p class=\"empty\">No items yet.</p></figure>\n";
  std::vector<std::pair<std::string, std::int64_t>> bars(t.perMedia.begin(), t.perMedia.end());
  std::stable_sort(bars.begin(), bars.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  constexpr std::size_t MAX_BARS = 12;
  bool other = false;
  if (bars.size() > MAX_BARS) {
    std::int64_t rest = 0;
    for (std::size_t i = MAX_BARS - 1; i < bars.size(); ++i) rest += bars[i].second;
    bars.resize(MAX_BARS - 1);
    bars.emplace_back("", rest);
    other = true;
  }
  const std::int64_t most = bars.front().second;
  constexpr int ROW = 26, LABEL = 120, WIDTH = 560, BAR = WIDTH - LABEL - 80;
  const int height = ROW * int(bars.size()) + 4;
  out += "<svg class=\"bars\" viewBox=\"0 0 " + std::to_string(WIDTH) + " " +
         std::to_string(height) + "\" width=\"100%\" role=\"img\" aria-label=\"" +
         (video ? "Video" : "Audio") + " items per media type\">\n";
  for (std::size_t i = 0; i < bars.size(); ++i) {
    const auto& [media, n] = bars[i];
    const int y = int(i) * ROW + 2;
    const int w = std::max<int>(2, int(double(n) / double(most) * BAR));
    const bool rest = other && i + 1 == bars.size();
    const std::string label = rest ? "others" : media.empty() ? "(none)" : html(media);
    std::string bar = "<rect x=\"" + std::to_string(LABEL) + "\" y=\"" + std::to_string(y) +
                      "\" width=\"" + std::to_string(w) + "\" height=\"" +
                      std::to_string(ROW - 6) + "\" fill=\"#3b7fb3\"/>";
    std::string name = "<text x=\"" + std::to_string(LABEL - 8) + "\" y=\"" +
                       std::to_string(y + ROW - 11) +
                       "\" text-anchor=\"end\" fill=\"currentColor\">" + label + "</text>";
    if (!rest && !media.empty()) {
      const std::string href = "/" + lib + "/media?is=" + urlEncode(data::toUtf8(media));
      name = "<a href=\"" + href + "\">" + name + bar + "</a>";
      bar.clear();
    }
    out += name + bar + "<text x=\"" + std::to_string(LABEL + w + 6) + "\" y=\"" +
           std::to_string(y + ROW - 11) + "\" fill=\"currentColor\">" + std::to_string(n) +
           "</text>\n";
  }
  return out + "</svg></figure>\n";
}

// Code page 437 text as HTML with each place that matches the search marked. `needle` is the
// searched text with its letters folded to capitals, as the search compares them.
std::string marked(std::string_view text, const std::string& needle) {
  if (needle.empty() || text.size() < needle.size()) return html(text);
  std::string out;
  std::size_t done = 0;
  for (std::size_t i = 0; i + needle.size() <= text.size();) {
    bool at = true;
    for (std::size_t k = 0; k < needle.size() && at; ++k)
      at = data::upperChar(text[i + k]) == needle[k];
    if (!at) {
      ++i;
      continue;
    }
    out += html(text.substr(done, i - done)) + "<mark>" + html(text.substr(i, needle.size())) +
           "</mark>";
    i += needle.size();
    done = i;
  }
  return out + html(text.substr(done));
}

// A search's hits as list entries, each item linked to its page, each match marked. Each
// group opens with its library and code (data-g), naming the hit in the page.
class FoundHtml final : public companions::FindFormat {
 public:
  explicit FoundHtml(std::string needle) : needle_(std::move(needle)) {}
  void heading(std::string&, bool) const override {}  // ShownFound heads a library with its count
  void item(std::string& out, const companions::FoundItem& g) const override {
    out += std::string("<li data-g=\"") + (g.video ? "v" : "a") + hexText(g.code) + "\">";
    if (g.found)
      out += std::string("<a href=\"/") + (g.video ? "video" : "audio") + "/item?code=" +
             urlEncode(data::toUtf8(g.code)) + "\"><span class=\"code\">" +
             marked(g.code, needle_) + "</span> " + marked(g.artist, needle_) + " &mdash; " +
             marked(g.title, needle_) + "</a>" +
             (g.media.empty() ? "" : " <span class=\"media\">" + marked(g.media, needle_) +
                                         "</span>");
    else
      out += "<span class=\"code\">" + html(g.code) +
             "</span> <span class=\"empty\">(no item with this code)</span>";
    comment(out, g.comment);
  }
  void beforeSelection(std::string& out, bool first) const override {
    if (first) out += "<ul class=\"sels\">";
  }
  void selection(std::string& out, const companions::FoundSelection& s) const override {
    out += "<li><span class=\"num\">" + std::to_string(s.number) + "</span> <span class=\"title\">" +
           marked(s.title, needle_) + "</span>";
    std::string facts;
    auto fact = [&](const char* label, std::string_view v, bool mark) {
      if (!v.empty())
        facts += std::string("<dt>") + label + "</dt><dd>" +
                 (mark ? marked(v, needle_) : html(v)) + "</dd>";
    };
    fact("Director", s.director, true);
    fact("Actor", s.actor, true);
    fact("Actress", s.actress, true);
    fact("Counter", s.counter, false);
    fact(s.video ? "Time" : "Length", s.time, false);
    if (!facts.empty()) out += "<dl class=\"facts\">" + facts + "</dl>";
    comment(out, s.comment);
    out += "</li>";
  }
  void close(std::string& out, std::size_t selections) const override {
    out += selections ? "</ul></li>\n" : "</li>\n";
  }

 private:
  void comment(std::string& out, const std::vector<std::string_view>& lines) const {
    std::size_t n = lines.size();
    while (n > 0 && lines[n - 1].empty()) --n;
    if (n == 0) return;
    out += "<pre class=\"comment\">";
    for (std::size_t i = 0; i < n; ++i) out += (i ? "\n" : "") + marked(lines[i], needle_);
    out += "</pre>";
  }
  std::string needle_;
};

// Keeps SEARCH_SHOWN items of each library (of one library after a code, for a later page)
// and counts the rest, so that a text found everywhere costs the page no more memory than one
// found a few times.
class ShownFound final : public companions::FindSink {
 public:
  // self: the search's own address; only: 0 audio, 1 video, -1 both; after: the code the
  // page starts after.
  ShownFound(std::string self, int only, std::optional<std::string> after)
      : self_(std::move(self)), only_(only), after_(std::move(after)) {}
  void group(bool video, std::string_view code) override {
    ++groups_;
    // skipped: another library's, or at or before the code this page starts after
    skipping_ = (only_ >= 0 && only_ != int(video)) || (after_ && code <= *after_);
    if (skipping_)
      ++skipped_;
    else if (++shownGroups_ <= SEARCH_SHOWN)
      last_ = code;
  }
  void text(std::string_view t) override {
    if (!skipping_ && shownGroups_ <= SEARCH_SHOWN) shown_ += t;
  }
  void end(bool video) override {
    if (only_ < 0 || only_ == int(video)) {
      const std::size_t total = groups_, from = skipped_ + 1,
                        to = skipped_ + std::min(shownGroups_, SEARCH_SHOWN);
      results += std::string("<h2>") + (video ? "Video" : "Audio") + " <span class=\"count\">" +
                 std::to_string(total) + (total == 1 ? " item" : " items");
      if (after_ || shownGroups_ > SEARCH_SHOWN)
        results += ", " + std::to_string(from) + "&ndash;" + std::to_string(to) + " shown";
      results += "</span></h2>\n<ul class=\"found\">\n" + shown_ + "</ul>\n";
      const std::string lib = video ? "video" : "audio";
      if (after_ || shownGroups_ > SEARCH_SHOWN) {
        results += "<nav class=\"pager\">";
        results += after_ ? "<a href=\"" + self_ + "\">First</a>" : "<span>First</span>";
        if (shownGroups_ > SEARCH_SHOWN)
          results += "<a href=\"" + self_ + "&amp;lib=" + lib + "&amp;after=" + hexText(last_) +
                     "\">Next " + std::to_string(SEARCH_SHOWN) + "</a><span class=\"count\">" +
                     std::to_string(shownGroups_ - SEARCH_SHOWN) + " more</span>";
        else
          results += "<span>Next</span>";
        results += "</nav>\n";
      }
    }
    groups_ = skipped_ = shownGroups_ = 0;
    shown_.clear();
  }
  std::string results;  // the libraries done so far

 private:
  std::string self_;
  int only_;
  std::optional<std::string> after_;
  bool skipping_ = false;
  std::size_t groups_ = 0, skipped_ = 0, shownGroups_ = 0;
  std::string shown_, last_;
};

class Pages {
 public:
  Pages(Station& s) : s_(s), st_(s.ctx.store) {}

  Reply start() {
    struct Count {
      const char* label;
      store::File* f;
      const char* link;
    };
    auto& c = s_.ctx;
    const Count counts[] = {{"Audio items", &c.AUDIO, "/audio/code"},
                            {"Audio selections", &c.AUD_SEL, "/audio/selections"},
                            {"Video items", &c.VIDEO, "/video/code"},
                            {"Video selections", &c.VID_SEL, "/video/selections"},
                            {"Media types", &c.MEDIA, "/media"}};
    std::string body = "<h1>The catalogue</h1>\n" + searchForm("", "all", true) +
                       "<table class=\"counts\">\n";
    std::map<store::File*, bool> missing;
    for (const auto& n : counts) {
      auto o = open(s_, *n.f);
      if (!o.ok) return failure(o.why);
      missing[n.f] = o.missing;
      std::int64_t records = 0;
      if (!o.missing) {
        records = n.f->RECORDS();
        if (st_.ERRORCODE()) return failure(n.f->decl().diskName + ": " + st_.ERROR());
      }
      body += "<tr><th><a href=\"" + std::string(n.link) + "\">" + n.label + "</a></th><td>" +
              std::to_string(records) + "</td></tr>\n";
    }
    body += "</table>\n";
    // the collection in a picture: items per media type, and the playing time
    std::string chart;
    for (const bool video : {false, true}) {
      store::File& I = video ? c.VIDEO : c.AUDIO;
      store::File& S = video ? c.VID_SEL : c.AUD_SEL;
      Tally tally;
      if (!missing[&I])
        if (auto e = tallyItems(I, &tally); !e.empty()) return failure(e);
      if (!missing[&S])
        if (auto e = tallyTime(S, video, &tally); !e.empty()) return failure(e);
      chart += mediaChart(video, tally);
    }
    body += chart;
    body += "<nav class=\"orders\">\n";
    for (const char* lib : {"audio", "video"}) {
      body += std::string("<p>") + (lib[0] == 'a' ? "Audio" : "Video") + " library by ";
      const char* orders[] = {"code", "title", "artist", "media"};
      for (int i = 0; i < 4; ++i)
        body += std::string(i ? ", " : "") + "<a href=\"/" + lib + "/" + orders[i] + "\">" +
                (i == 3 ? "media type" : orders[i]) + "</a>";
      body += "</p>\n";
    }
    body += "</nav>\n";
    return page("Catalogue", body);
  }

  Reply listing(const Listing& l, const Target& t) {
    store::File& f = fileNamed(s_, l.file);
    auto o = open(s_, f);
    if (!o.ok) return failure(o.why);
    // the page's reads as one action, as a lookup table reads its page: the update byte and
    // the journal looked at once, the rows' data pages read together, no memo
    store::ReadScope scope(st_, l.rows + 2, false);
    const store::KeyRef key = f.key(l.key);
    const store::KeyDecl& kd = f.decl().keys[static_cast<std::size_t>(key.index)];
    std::vector<int> fields;
    for (const char* c : l.columns) fields.push_back(f.fieldIndex(c));
    const int codeField = l.link == Listing::ToItem ? f.fieldIndex(l.video ? "VIDEO_CODE"
                                                                           : "AUDIO_CODE")
                          : l.link == Listing::ToOwner ? f.fieldIndex("ITEM_CODE")
                                                       : f.fieldIndex("MEDIA_CODE");

    const std::string* from = t.param("from");
    const std::string* after = t.param("after");
    const std::string* before = t.param("before");
    const std::string* at = t.param("at");
    const bool atEnd = t.param("end") != nullptr;
    if ((from != nullptr) + (after != nullptr) + (before != nullptr) + (at != nullptr) + atEnd >
        1)
      return errorPage(400, "Bad request", "A page is asked for by one of from, after, before, "
                                           "at and end.");
    std::optional<Position> pos;
    if (after || before || at) {
      pos = parsePosition(after ? *after : before ? *before : *at, kd.components.size());
      if (!pos) return errorPage(400, "Bad request", "That is not a page position.");
    }
    std::string fromCp;
    if (from) {
      std::string why;
      auto cp = data::toCp437(*from, &why);
      if (!cp) return errorPage(400, "Bad request", "The text to go to has " + why + ".");
      fromCp = *cp;
    }
    std::optional<Range> range;
    if (const std::string* is = t.param("is")) {
      if (l.link != Listing::ToItem)
        return errorPage(400, "Bad request", "Only an item list is narrowed by is.");
      std::string why;
      auto cp = data::toCp437(*is, &why);
      if (!cp) return errorPage(404, "Nothing here", "No record holds " + escape(why) + ".");
      range = Range{&kd, data::rtrim(*cp)};
    }

    std::vector<Row> rows;
    bool hasBefore = false, hasAfter = false;
    if (!o.missing) {
      auto read = [&] {
        Row r;
        r.pos = positionOf(f, kd);
        for (int fi : fields)
          r.cells.push_back(isNumberField(f, fi) ? std::to_string(f.number(fi))
                                                 : data::rtrim(f.text(fi)));
        r.code = codeField >= 0 ? data::rtrim(f.text(codeField)) : "";
        rows.push_back(std::move(r));
      };
      // 1 read, 0 the end (of the file or of the range), -1 failed
      auto step = [&](bool forward) -> int {
        const int r = stepEntry(f, forward, range);
        if (r > 0) read();
        return r;
      };
      bool forward = true;
      if (before || at) {
        if (!setPosition(f, kd, *pos)) return errorPage(400, "Bad request", "Not a position.");
        f.SET(key, key, pos->rec);
        if (before) {
          f.SKIP(0);
          forward = false;
        }
      } else if (after) {
        if (!setPosition(f, kd, *pos)) return errorPage(400, "Bad request", "Not a position.");
        f.SET(key, key, pos->rec + 1);
      } else if (from) {
        f.CLEAR(-1);
        f.setText(kd.components[0], fromCp);
        f.SET(key, key, 0);
      } else if (range) {
        // the range's first entry, or (end) one past its last, read backwards
        f.CLEAR(atEnd ? 1 : -1);
        f.setText(kd.components[0], range->value);
        f.SET(key, key, atEnd ? INT32_MAX : 0);
        forward = !atEnd;
      } else {
        f.SET(key);
        forward = !atEnd;
      }
      if (st_.ERRORCODE()) return failure(f.decl().diskName + ": " + st_.ERROR());
      // One entry past the page in the direction read tells whether there is more that way.
      for (int i = 0; i <= l.rows; ++i) {
        const int r = step(forward);
        if (r < 0) return failure(f.decl().diskName + ": " + st_.ERROR());
        if (r == 0) break;
      }
      const bool moreAhead = static_cast<int>(rows.size()) > l.rows;
      if (moreAhead) rows.pop_back();
      if (!forward) std::reverse(rows.begin(), rows.end());
      // The other way, one look past that end of the page; none before the first page.
      auto more = [&](const Row* r, bool fwd) -> int {
        if (!r) return 0;
        return neighbour(f, kd, key, r->pos, fwd, range);
      };
      const bool firstPage = !before && !after && !from && !at && !atEnd;
      const int other = firstPage || (atEnd && !before) ? 0
                        : forward ? more(rows.empty() ? nullptr : &rows.front(), false)
                                  : more(rows.empty() ? nullptr : &rows.back(), true);
      if (other < 0) return failure(f.decl().diskName + ": " + st_.ERROR());
      hasBefore = forward ? other > 0 : moreAhead;
      hasAfter = forward ? moreAhead : other > 0;
    }
    const std::int64_t records = o.missing ? 0 : f.RECORDS();

    const std::string base = "/" + l.path;
    // what every link of the page keeps: the range it is narrowed to
    const std::string isArg =
        range ? "is=" + urlEncode(data::toUtf8(range->value)) : std::string();
    auto withArgs = [&](const std::string& args) {
      std::string all = isArg.empty() ? args : args.empty() ? isArg : isArg + "&amp;" + args;
      return all.empty() ? base : base + "?" + all;
    };
    std::string title = l.title;
    if (range) {
      const std::string what = data::toUtf8(range->value);
      title = std::string(l.video ? "Video" : "Audio") + " items " +
              (l.order == "artist" ? "by " : l.order == "media" ? "on " : "titled ") +
              (what.empty() ? "(none)" : what);
    }
    std::string body = "<h1>" + escape(title) + "</h1>\n";
    if (range)
      body += "<p class=\"back\"><a href=\"" + base + "?from=" +
              urlEncode(data::toUtf8(range->value)) + "\">The whole " +
              std::string(l.video ? "video" : "audio") + " library by " +
              (l.order == "media" ? "media type" : l.order) + "</a></p>\n";
    if (l.link != Listing::ToOwner && !range)
      body += "<form class=\"goto\" action=\"" + base + "\" method=\"get\"><label>Go to " +
              escape(l.heads[0]) + " <input name=\"from\" value=\"" +
              (from ? escape(*from) : std::string()) +
              "\" autocomplete=\"off\"></label> <button>Go</button></form>\n";
    std::string pager = "<nav class=\"pager\">";
    auto link = [&](bool on, const std::string& href, const char* label) {
      pager += on ? "<a href=\"" + href + "\">" + label + "</a>"
                  : std::string("<span>") + label + "</span>";
    };
    link(hasBefore, withArgs(""), "First");
    link(hasBefore,
         rows.empty() ? withArgs("") : withArgs("before=" + positionToken(rows.front().pos)),
         "Previous");
    link(hasAfter, rows.empty() ? withArgs("") : withArgs("after=" + positionToken(rows.back().pos)),
         "Next");
    link(hasAfter, withArgs("end=1"), "Last");
    if (!range)
      pager += "<span class=\"count\">Records: " + std::to_string(records) + "</span>";
    pager += "</nav>\n";
    body += pager;
    if (rows.empty()) {
      body += "<p class=\"empty\">Nothing here.</p>\n";
    } else {
      body += "<table class=\"list\">\n<thead><tr>";
      for (const char* h : l.heads) body += std::string("<th>") + h + "</th>";
      body += "</tr></thead>\n<tbody>\n";
      const std::string lib = l.video ? "video" : "audio";
      for (const Row& r : rows) {
        body += "<tr>";
        for (std::size_t i = 0; i < r.cells.size(); ++i) {
          const std::string column = l.columns[i];
          std::string cell = html(r.cells[i]);
          const std::string value = urlEncode(data::toUtf8(r.cells[i]));
          bool code = false;
          if (l.link == Listing::ToItem) {
            // the title leads to the item (in this order, for its previous and next); the
            // artist and the media type to the list of just theirs
            if (column == "TITLE") {
              cell = "<a href=\"/" + lib + "/item?code=" + urlEncode(data::toUtf8(r.code)) +
                     "&amp;n=" + std::to_string(r.pos.rec) + "&amp;o=" + l.order +
                     (isArg.empty() ? "" : "&amp;" + isArg) + "\">" +
                     (cell.empty() ? "(no title)" : cell) + "</a>";
            } else if (column == "ARTIST" && !r.cells[i].empty()) {
              cell = "<a href=\"/" + lib + "/artist?is=" + value + "\">" + cell + "</a>";
            } else if (column == "MEDIA" && !r.cells[i].empty()) {
              cell = "<a href=\"/" + lib + "/media?is=" + value + "\">" + cell + "</a>";
            } else if (column == "AUDIO_CODE" || column == "VIDEO_CODE") {
              code = true;
            }
          } else if (i == 0 && l.link == Listing::ToOwner) {
            cell = "<a href=\"/" + lib + "/item?code=" + urlEncode(data::toUtf8(r.code)) +
                   "\">" + cell + "</a>";
            code = true;
          } else if (i == 0) {
            cell = "<a href=\"/audio/media?is=" + value + "\">" + cell +
                   "</a> <a class=\"also\" href=\"/video/media?is=" + value + "\">video</a>";
            code = true;
          }
          body += std::string("<td data-h=\"") + l.heads[i] + "\"" +
                  (code ? " class=\"code\"" : "") + ">" + cell + "</td>";
        }
        body += "</tr>\n";
      }
      body += "</tbody></table>\n" + pager;
    }
    return page(title, body);
  }

  Reply item(bool video, const Target& t) {
    auto& c = s_.ctx;
    store::File& I = video ? c.VIDEO : c.AUDIO;
    store::File& S = video ? c.VID_SEL : c.AUD_SEL;
    const std::string lib = video ? "video" : "audio";
    const std::string* codeParam = t.param("code");
    const std::string* nParam = t.param("n");
    if (!codeParam && !nParam)
      return errorPage(400, "Bad request", "An item page needs the item's code.");
    std::string code;
    if (codeParam) {
      std::string why;
      auto cp = data::toCp437(*codeParam, &why);
      if (!cp) return errorPage(404, "No such item", "No item code has " + why + ".");
      code = data::rtrim(*cp);
    }
    std::int64_t n = 0;
    if (nParam) {
      if (nParam->empty() || nParam->size() > 10 ||
          nParam->find_first_not_of("0123456789") != std::string::npos)
        return errorPage(400, "Bad request", "n is a record number.");
      n = std::stoll(*nParam);
    }
    // the list the item was opened from: its order, and the range it was narrowed to
    const Listing* from = nullptr;
    const std::string order = t.param("o") ? *t.param("o") : "code";
    for (const auto& l : listings())
      if (l.video == video && l.link == Listing::ToItem && l.order == order) from = &l;
    if (!from) return errorPage(400, "Bad request", "o is code, title, artist or media.");
    const store::KeyRef key = I.key(from->key);
    const store::KeyDecl& kd = I.decl().keys[static_cast<std::size_t>(key.index)];
    std::optional<Range> range;
    if (const std::string* is = t.param("is")) {
      std::string why;
      auto cp = data::toCp437(*is, &why);
      if (!cp) return errorPage(400, "Bad request", "is has " + escape(why) + ".");
      range = Range{&kd, data::rtrim(*cp)};
    }

    auto o = open(s_, I);
    if (!o.ok) return failure(o.why);
    store::ReadScope scope(st_);  // the item, its media and selections as one action
    const int codeField = 0;
    bool found = false;
    if (!o.missing) {
      // The record number finds it at once; the code decides, since a deleted item's slot
      // may hold another by now.
      if (n > 0 && n <= INT32_MAX) {
        I.GET(n);
        found = st_.ERRORCODE() == store::E_OK &&
                (!codeParam || data::rtrim(I.text(codeField)) == code);
      }
      if (!found && !code.empty()) {
        I.CLEAR();
        I.setText(codeField, code);
        I.GET(I.key(video ? "VIDEO_KEY" : "AUDIO_KEY"));
        const int e = st_.ERRORCODE();
        if (e != store::E_OK && e != store::E_NOT_FOUND)
          return failure(I.decl().diskName + ": " + st_.ERROR());
        found = e == store::E_OK;
      }
    }
    if (!found)
      return errorPage(404, "No such item",
                       std::string("There is no ") + (video ? "video" : "audio") +
                           " item with the code \"" + html(code) + "\".");
    const std::string artist = data::rtrim(I.text(1)), title = data::rtrim(I.text(2)),
                      media = data::rtrim(I.text(3));
    const auto comment = data::memoLines(I.memo(), data::ITEM_MEMO_WIDTH);
    code = data::rtrim(I.text(codeField));
    const Position here = positionOf(I, kd);
    if (range && !range->holds(I)) range.reset();  // an item of another range: the whole list

    // Previous and next in that order; each read leaves its entry in the buffer.
    const std::string isArg =
        range ? "&amp;is=" + urlEncode(data::toUtf8(range->value)) : std::string();
    bool failed = false;
    auto around = [&](bool fwd) -> std::string {
      const int r = neighbour(I, kd, key, here, fwd, range);
      failed = failed || r < 0;
      if (r <= 0) return "";
      const std::string c2 = data::rtrim(I.text(codeField));
      const std::string t2 = data::rtrim(I.text(2));
      return "<a href=\"/" + lib + "/item?code=" + urlEncode(data::toUtf8(c2)) +
             "&amp;n=" + std::to_string(I.POINTER()) + "&amp;o=" + order + isArg + "\" rel=\"" +
             (fwd ? "next" : "prev") + "\">" + (fwd ? "Next: " : "Previous: ") +
             (t2.empty() ? html(c2) : html(t2)) + "</a>";
    };
    const std::string prev = around(false);
    if (failed) return failure(I.decl().diskName + ": " + st_.ERROR());
    const std::string next = around(true);
    if (failed) return failure(I.decl().diskName + ": " + st_.ERROR());

    std::string mediaName;
    if (!media.empty()) {
      auto om = open(s_, c.MEDIA);
      if (!om.ok) return failure(om.why);
      if (!om.missing) {
        c.MEDIA.CLEAR();
        c.MED.MEDIA_CODE.set(media);
        c.MEDIA.GET(c.MED.MEDIA_KEY);
        if (st_.ERRORCODE() == store::E_OK) mediaName = data::rtrim(c.MED.MEDIA_NAME.get());
      }
    }

    const std::string listBase = "/" + lib + "/" + order;
    std::string body = "<nav class=\"pager item-nav\">" +
                       (prev.empty() ? "<span>Previous</span>" : prev) + "<a href=\"" + listBase +
                       "?at=" + positionToken(here) + isArg + "\">Back to the list</a>" +
                       (next.empty() ? "<span>Next</span>" : next) + "</nav>\n";
    body += "<h1>" + (title.empty() ? std::string("(no title)") : html(title)) +
            "</h1>\n<dl class=\"item\">\n";
    auto row = [&](const char* label, const std::string& v) {
      body += std::string("<dt>") + label + "</dt><dd>" + v + "</dd>\n";
    };
    auto listOf = [&](const char* ord, const std::string& v, const std::string& shown) {
      if (v.empty()) return shown;
      return "<a href=\"/" + lib + "/" + ord + "?is=" + urlEncode(data::toUtf8(v)) +
             "\">" + shown + "</a>";
    };
    row("Code", "<span class=\"code\">" + html(code) + "</span>");
    row("Artist", listOf("artist", artist, html(artist)));
    row("Media", listOf("media", media, html(media)) +
                     (mediaName.empty() ? ""
                                        : " <span class=\"name\">" + html(mediaName) + "</span>"));
    body += "</dl>\n";
    body += commentBlock(comment);

    auto os = open(s_, S);
    if (!os.ok) return failure(os.why);
    std::string sels;
    int count = 0;
    std::int64_t hundredths = 0;  // the playing time of the selections that have one
    if (!os.missing && !code.empty()) {
      const int fLength = S.fieldIndex(video ? "TIME_LENG" : "LENGTH");
      auto e = eachSelection(st_, S, code, MAX_SELECTIONS, [&] {
        ++count;
        const std::int64_t v = video ? data::timeValue(S.text(fLength)).value_or(0)
                                     : S.number(fLength);
        if (v > 0) hundredths += v - 1;
        sels += "<li><span class=\"num\">" + std::to_string(S.number(S.fieldIndex("NUMBER"))) +
                "</span> <span class=\"title\">" +
                html(data::rtrim(S.text(S.fieldIndex("TITLE")))) + "</span>";
        std::string facts;
        for (const auto& f : selectionFacts(S, video))
          facts += std::string("<dt>") + f.label + "</dt><dd>" + f.html + "</dd>";
        if (!facts.empty()) sels += "<dl class=\"facts\">" + facts + "</dl>";
        sels += commentBlock(data::memoLines(S.memo(), data::SEL_MEMO_WIDTH));
        sels += "</li>\n";
      });
      if (!e.empty()) return failure(e);
    }
    body += "<h2>Selections <span class=\"count\">" + std::to_string(count) + "</span>";
    if (hundredths > 0)
      body += " <span class=\"count total\">playing time " + playingTime(hundredths) + "</span>";
    body += "</h2>\n";
    body += sels.empty() ? "<p class=\"empty\">No selections.</p>\n"
                         : "<ol class=\"sels\">\n" + sels + "</ol>\n";
    return page((title.empty() ? code : title), body, true);
  }

  Reply search(const Target& t) {
    const std::string* q = t.param("q");
    const std::string* inP = t.param("in");
    const std::string in = inP ? *inP : "all";
    if (in != "all" && in != "audio" && in != "video" && in != "selections")
      return errorPage(400, "Bad request", "in is audio, video, selections or all.");
    // a later page of one library's hits: those after the item code `after`
    const std::string* libP = t.param("lib");
    const std::string* afterP = t.param("after");
    if (libP && *libP != "audio" && *libP != "video")
      return errorPage(400, "Bad request", "lib is audio or video.");
    if (afterP && !libP) return errorPage(400, "Bad request", "after needs lib.");
    std::optional<std::string> afterCode;
    if (afterP) {
      auto parsed = parsePosition(*afterP + ".0", 1);
      if (!parsed) return errorPage(400, "Bad request", "That is not a page position.");
      afterCode = parsed->parts[0];
    }
    const std::string text = q ? *q : "";
    std::string body = "<h1>Search</h1>\n" + searchForm(text, in, false);
    std::string why;
    auto cp = data::toCp437(text, &why);
    if (text.empty()) {
      body += "<p class=\"empty\">Type a text to look for.</p>\n";
      return page("Search", body);
    }
    if (!cp) {
      body += "<p class=\"empty\">Nothing matches: the text has " + escape(why) +
              ", which no record can hold.</p>\n";
      return page("Search", body);
    }
    for (store::File* f : {&s_.ctx.AUDIO, &s_.ctx.VIDEO, &s_.ctx.AUD_SEL, &s_.ctx.VID_SEL}) {
      auto o = open(s_, *f);
      if (!o.ok) return failure(o.why);
    }
    const FoundHtml format(data::upper(*cp));
    const std::string self = "/search?q=" + urlEncode(text) + "&amp;in=" + in;
    ShownFound shown(self, libP ? (*libP == "video" ? 1 : 0) : -1, afterCode);
    bool any = false;
    // a later page of one library searches only that library where the search allows it
    const std::string where = libP && in == "all" ? *libP : in;
    auto e = companions::findMatches(s_.ctx, *cp, where, format, shown, &any);
    if (!e.empty()) return failure(e);
    body += any ? shown.results : "<p class=\"empty\">Nothing matches.</p>\n";
    return page("Search: " + text, body);
  }

 private:
  int stepEntry(store::File& f, bool forward, const std::optional<Range>& range) {
    return web::stepEntry(st_, f, forward, range);
  }
  // The entry before or after `pos` along the key (within the range), read into the buffer:
  // 1 read, 0 none, -1 failed (the store has the error).
  int neighbour(store::File& f, const store::KeyDecl& kd, store::KeyRef key, const Position& pos,
                bool fwd, const std::optional<Range>& range) {
    if (!setPosition(f, kd, pos)) return 0;
    f.SET(key, key, fwd ? pos.rec + 1 : pos.rec);
    if (!fwd) f.SKIP(0);
    return stepEntry(f, fwd, range);
  }

  Station& s_;
  store::Store& st_;
};

// Cookie: a=b; melvora_key=...
std::string cookieValue(std::string_view cookies, std::string_view name) {
  // Takes one pair at a time up to the next semicolon. In "a=b; melvora_key=x" the first round
  // drops "a=b", the second strips the leading space and returns "x".
  while (!cookies.empty()) {
    std::size_t semi = cookies.find(';');
    std::string_view c = cookies.substr(0, semi);
    cookies = semi == std::string_view::npos ? std::string_view() : cookies.substr(semi + 1);
    while (!c.empty() && c.front() == ' ') c.remove_prefix(1);
    // The size test comes first so that c[name.size()] is within the text. The equals sign must
    // follow the name directly, so a cookie whose name merely begins with it does not match.
    if (c.size() > name.size() && c.substr(0, name.size()) == name && c[name.size()] == '=')
      return std::string(c.substr(name.size() + 1));
  }
  return "";
}

// Stations that read at once: one per processor. Each read takes the file's update byte
// shared for one operation; the pages most asked for are answered from the cache after a look
// at the change counters, which holds the byte for a moment only, so writers find gaps.
std::size_t stationsWanted() {
  return std::max<std::size_t>(4, std::thread::hardware_concurrency());
}

// The answers kept: the pages asked for again and again, each with the change counters of the
// files it was made from, good while they are unchanged. Bounded, so a server that runs for
// days and is asked for every item keeps only the most recent.
constexpr std::size_t CACHE_BYTES = 64u << 20;

// An HTTP date: Sun, 06 Nov 1994 08:49:37 GMT
std::string httpDate(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char b[40];
  std::strftime(b, sizeof b, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return b;
}

// Whether an If-None-Match value names the tag: a list of tags, weak or strong, or "*".
bool matchesTag(std::string_view list, std::string_view tag) {
  while (!list.empty()) {
    const std::size_t comma = list.find(',');
    std::string_view t = list.substr(0, comma);
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
    while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
    if (t.substr(0, 2) == "W/") t.remove_prefix(2);
    if (t == "*" || t == tag) return true;
  }
  return false;
}

}  // namespace

struct Site::Impl {
  std::string dir, key;
  std::mutex mutex;
  std::condition_variable returned;
  std::vector<std::unique_ptr<Station>> free;
  std::size_t made = 0, stations = stationsWanted();
  // One search at a time: a search reads the whole catalogue on every processor, so two at
  // once would only share the processors (and each has its own memory budget).
  std::mutex searching;
  // Tags of this run's pages: a new program may make other bytes from the same files.
  const std::string run = [] {
    char b[24];
    std::snprintf(b, sizeof b, "%llx", static_cast<unsigned long long>(
                                           std::chrono::system_clock::now().time_since_epoch().count()));
    return std::string(b);
  }();

  struct Cached {
    std::vector<std::uint64_t> changes;
    Reply reply;
    std::atomic<std::uint64_t> used{0};
  };
  std::shared_mutex cacheMutex;
  std::unordered_map<std::string, std::shared_ptr<Cached>> cache;
  std::size_t cachedBytes = 0;
  std::atomic<std::uint64_t> tick{0};

  std::shared_ptr<Cached> cached(const std::string& target) {
    std::shared_lock<std::shared_mutex> g(cacheMutex);
    auto it = cache.find(target);
    if (it == cache.end()) return nullptr;
    it->second->used.store(++tick, std::memory_order_relaxed);
    return it->second;
  }
  void keep(const std::string& target, std::shared_ptr<Cached> c) {
    c->used = ++tick;
    const std::size_t bytes = target.size() + c->reply.body.size() + 256;
    std::unique_lock<std::shared_mutex> g(cacheMutex);
    auto [it, added] = cache.try_emplace(target, c);
    if (!added) {
      cachedBytes -= target.size() + it->second->reply.body.size() + 256;
      it->second = std::move(c);
    }
    cachedBytes += bytes;
    if (cachedBytes <= CACHE_BYTES) return;
    // over the budget: the least recently asked for eighth goes
    std::vector<std::pair<std::uint64_t, const std::string*>> ages;
    for (const auto& [t, e] : cache) ages.emplace_back(e->used.load(), &t);
    const std::size_t drop = std::max<std::size_t>(1, ages.size() / 8);
    std::nth_element(ages.begin(), ages.begin() + static_cast<std::ptrdiff_t>(drop - 1), ages.end());
    std::vector<std::string> gone;
    for (std::size_t i = 0; i < drop; ++i) gone.push_back(*ages[i].second);
    for (const auto& t : gone) {
      auto e = cache.find(t);
      cachedBytes -= t.size() + e->second->reply.body.size() + 256;
      cache.erase(e);
    }
  }

  // One station per request at a time; kept for the next, so files stay open between pages.
  struct Lease {
    // The lease refers back to the site, so the site must outlive it. The unique_ptr makes it
    // uncopyable, which matters because a second destructor run would put an empty pointer into
    // the pool.
    Impl& site;
    std::unique_ptr<Station> s;
    ~Lease() {
      {
        std::lock_guard<std::mutex> g(site.mutex);
        // The station is back in the pool before anyone is woken, and the lock is released first
        // so that the woken thread can take it at once.
        site.free.push_back(std::move(s));
      }
      site.returned.notify_one();
    }
  };
  Lease lease() {
    std::unique_lock<std::mutex> g(mutex);
    returned.wait(g, [&] { return !free.empty() || made < stations; });
    if (!free.empty()) {
      auto s = std::move(free.back());
      free.pop_back();
      return {*this, std::move(s)};
    }
    ++made;
    g.unlock();
    return {*this, std::make_unique<Station>(dir)};
  }
};

// An empty key turns the key check in answer() off.
Site::Site(std::string dir, std::string key) : impl_(std::make_unique<Impl>()) {
  impl_->dir = std::move(dir);
  impl_->key = std::move(key);
}
// Defined here, where Impl is a complete type, as the unique_ptr needs that to destroy it.
Site::~Site() = default;

namespace {

// The files a page is made from, when it is one the cache keeps: the start page, each list's
// first and last pages (of an artist's or a media type's too), and items. Others (pages deep in a list, searches) are made each time.
std::vector<store::File*> cacheable(Station& s, const Target& t) {
  auto& c = s.ctx;
  const std::string& p = t.path;
  auto only = [&](std::initializer_list<std::string_view> names) {
    for (const auto& [n, v] : t.query)
      if (std::find(names.begin(), names.end(), n) == names.end()) return false;
    return true;
  };
  if (p == "/") return t.query.empty() ? std::vector<store::File*>{&c.AUDIO, &c.AUD_SEL, &c.VIDEO,
                                                                     &c.VID_SEL, &c.MEDIA}
                                       : std::vector<store::File*>{};
  if (p == "/audio/item" || p == "/video/item") {
    if (!only({"code", "n", "o", "is"})) return {};  // as linked from a list, in its order
    return p[1] == 'v' ? std::vector<store::File*>{&c.VIDEO, &c.VID_SEL, &c.MEDIA}
                       : std::vector<store::File*>{&c.AUDIO, &c.AUD_SEL, &c.MEDIA};
  }
  for (const auto& l : listings())
    if (p.size() > 1 && p.substr(1) == l.path)
      return only({"end", "is"}) ? std::vector<store::File*>{&fileNamed(s, l.file)}
                           : std::vector<store::File*>{};
  return {};
}

// The change counters of the files, 0 for one that is missing; false when one cannot be read
// (the page then says why).
bool changesOf(Station& s, const std::vector<store::File*>& files, std::vector<std::uint64_t>* out) {
  for (store::File* f : files) {
    auto o = open(s, *f);
    if (!o.ok) return false;
    if (o.missing) {
      out->push_back(0);
      continue;
    }
    out->push_back(f->CHANGES());
    if (s.ctx.store.ERRORCODE()) return false;
  }
  return true;
}

}  // namespace

Reply Site::answer(std::string_view method, std::string_view target, std::string_view cookie,
                   std::string_view ifNoneMatch) {
  if (method != "GET" && method != "HEAD") {
    Reply r = errorPage(405, "Not allowed", "This view only reads: it answers GET and HEAD.");
    r.headers.emplace_back("Allow", "GET, HEAD");
    return r;
  }
  std::string why;
  auto t = parseTarget(target, &why);
  if (!t) {
    const bool tooLong = target.size() > MAX_TARGET;
    return errorPage(tooLong ? 414 : 400, tooLong ? "Address too long" : "Bad request",
                     "The address has " + escape(why) + ".");
  }
  if (!impl_->key.empty()) {
    if (const std::string* k = t->param("key")) {
      if (!sameKey(*k, impl_->key))
        return errorPage(403, "Forbidden", "That access key is wrong.");
      // The key goes into a cookie and out of the address, so it is not left in the history
      // or shown on the screen.
      std::string rest;
      for (const auto& [n, v] : t->query)
        if (n != "key") rest += (rest.empty() ? "?" : "&") + urlEncode(n) + "=" + urlEncode(v);
      Reply r;
      r.status = 303;
      r.body = "";
      // Each byte but the slashes encoded, and a slash right after the first too: a Location
      // of "//name/..." is another host's address.
      std::string location;
      for (std::size_t i = 0; i < t->path.size(); ++i) {
        const char c = t->path[i];
        location += c == '/' && i != 1 ? "/" : urlEncode(std::string_view(&c, 1));
      }
      r.headers.emplace_back("Location", location + rest);
      r.headers.emplace_back("Set-Cookie", std::string(KEY_COOKIE) + "=" + impl_->key +
                                               "; Path=/; HttpOnly; SameSite=Strict");
      return r;
    }
    if (!sameKey(cookieValue(cookie, KEY_COOKIE), impl_->key))
      return errorPage(403, "Forbidden",
                       "This catalogue needs its access key: open the address that melvora "
                       "serve printed, with ?key=... at its end.");
  }
  const std::string& p = t->path;
  if (p == "/style.css") {
    Reply r;
    r.type = "text/css; charset=utf-8";
    r.body = styleSheet();
    return r;
  }
  if (p == "/favicon.ico") {  // browsers ask for it; there is none, and that is no error
    Reply r;
    r.status = 204;
    r.type = "image/x-icon";
    return r;
  }
  if (p == "/search") {
    // waits for a running search before it takes a station, so the pages go on meanwhile
    std::lock_guard<std::mutex> one(impl_->searching);
    auto lease = impl_->lease();
    return Pages(*lease.s).search(*t);
  }
  auto lease = impl_->lease();
  auto make = [&] {
    Pages pages(*lease.s);
    if (p == "/") return pages.start();
    if (p == "/audio/item" || p == "/video/item") return pages.item(p[1] == 'v', *t);
    for (const auto& l : listings())
      if (p.size() > 1 && p.substr(1) == l.path) return pages.listing(l, *t);
    return errorPage(404, "No such page",
                     "There is no page " + escape(p) + ". <a href=\"/\">The start page</a> leads "
                     "to every page.");
  };
  const auto files = cacheable(*lease.s, *t);
  std::vector<std::uint64_t> changes;
  if (files.empty() || !changesOf(*lease.s, files, &changes)) return make();
  // The tag names the counters (and this run of the program): equal tags, equal bytes.
  std::string tag = "\"" + impl_->run;
  for (std::uint64_t c : changes) {
    char b[20];
    std::snprintf(b, sizeof b, "-%llx", static_cast<unsigned long long>(c));
    tag += b;
  }
  tag += '"';
  auto answered = [&](const Reply& r) {
    if (ifNoneMatch.empty() || !matchesTag(ifNoneMatch, tag)) return r;
    Reply same{304, "", "", {}};
    for (const auto& h : r.headers)
      if (h.first != "Content-Type") same.headers.push_back(h);
    return same;
  };
  const std::string cacheKey(target);
  if (auto kept = impl_->cached(cacheKey); kept && kept->changes == changes)
    return answered(kept->reply);
  // the browser holds this very version, though the cache let it go: nothing to make
  if (!ifNoneMatch.empty() && matchesTag(ifNoneMatch, tag))
    return Reply{304, "", "", {{"ETag", tag}, {"Cache-Control", "private, no-cache"}}};
  auto c = std::make_shared<Impl::Cached>();
  c->reply = make();
  if (c->reply.status != 200) return c->reply;
  c->changes = std::move(changes);
  c->reply.headers.emplace_back("ETag", tag);
  // when this server first made it so: no later than the change itself
  c->reply.headers.emplace_back("Last-Modified", httpDate(std::time(nullptr)));
  // kept by the browser but asked after each time, so a change shows on the next request
  c->reply.headers.emplace_back("Cache-Control", "private, no-cache");
  Reply r = answered(c->reply);
  impl_->keep(cacheKey, std::move(c));
  return r;
}

}  // namespace melvora::web
