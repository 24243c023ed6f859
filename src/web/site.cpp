// The pages of the web view: routing, the access key, and each page read through a station of
// the site's own, one table page at a time, as a lookup table reads.
#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "companions/common.h"
#include "companions/companions.h"
#include "web/pages.h"
#include "web/read.h"
#include "web/web.h"

namespace melvora::web {

using companions::Station;

namespace {

constexpr int LIST_ROWS = 20, VIEW_ROWS = 22;
constexpr std::size_t SEARCH_SHOWN = 200;  // items shown per library; the rest are counted
constexpr int MAX_SELECTIONS = 1000;       // numbers have three digits

const char* const KEY_COOKIE = "melvora_key";

// A file that is missing reads as empty, as the catalogue would create it so; any other
// failure to open ends the page with the reason.
struct Opened {
  bool ok = true, missing = false;
  std::string why;
};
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
  const char* file;  // "AUDIO"
  const char* key;
  std::vector<const char*> columns;  // field names
  std::vector<const char*> heads;
  int rows;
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
        v.push_back({name + "/" + order, title, video, file, key, std::move(cols),
                     std::move(heads), LIST_ROWS, Listing::ToItem});
      };
      const std::string Lib = video ? "Video" : "Audio";
      add("code", (Lib + " library by code").c_str(), codeKey, {code, "ARTIST", "TITLE"},
          {"Code", "Artist", "Title"});
      add("title", (Lib + " library by title").c_str(), "TITLE_KEY", {"TITLE", "ARTIST", code},
          {"Title", "Artist", "Code"});
      add("artist", (Lib + " library by artist").c_str(), "ARTIST_KEY", {"ARTIST", "TITLE", code},
          {"Artist", "Title", "Code"});
      add("media", (Lib + " library by media type").c_str(), "MEDIA_KEY",
          {"MEDIA", "ARTIST", "TITLE"}, {"Media", "Artist", "Title"});
      v.push_back({video ? "video/selections" : "audio/selections",
                   video ? "All video selections" : "All audio selections", video,
                   video ? "VID_SEL" : "AUD_SEL", "MAIN_KEY", {"ITEM_CODE", "NUMBER", "TITLE"},
                   {"Item", "No.", "Title"}, VIEW_ROWS, Listing::ToOwner});
    }
    v.push_back({"media", "Media types", false, "MEDIA", "MEDIA_KEY", {"MEDIA_CODE", "MEDIA_NAME"},
                 {"Code", "Name"}, LIST_ROWS, Listing::ToMedia});
    return v;
  }();
  return all;
}

store::File& fileNamed(Station& s, std::string_view name) {
  auto& c = s.ctx;
  if (name == "AUDIO") return c.AUDIO;
  if (name == "VIDEO") return c.VIDEO;
  if (name == "MEDIA") return c.MEDIA;
  if (name == "AUD_SEL") return c.AUD_SEL;
  return c.VID_SEL;
}

bool isNumberField(const store::File& f, int field) {
  const auto k = f.decl().fields[static_cast<std::size_t>(field)].kind;
  return k == store::Kind::Decimal || k == store::Kind::Long;
}

// The key components of the record in the buffer, as a position.
Position positionOf(store::File& f, const store::KeyDecl& k) {
  Position p;
  for (int field : k.components)
    p.parts.push_back(isNumberField(f, field) ? std::to_string(f.number(field))
                                              : companions::rtrim(f.text(field)));
  p.rec = f.POINTER();
  return p;
}

// Puts a position's components into the buffer; false when a number is not one.
bool setPosition(store::File& f, const store::KeyDecl& k, const Position& p) {
  f.CLEAR();
  for (std::size_t i = 0; i < k.components.size(); ++i) {
    const int field = k.components[i];
    const std::string& v = p.parts[i];
    if (isNumberField(f, field)) {
      if (v.empty() || v.size() > 11) return false;
      std::size_t at = v[0] == '-' ? 1 : 0;
      if (at == v.size()) return false;
      std::int64_t n = 0;
      for (; at < v.size(); ++at) {
        if (v[at] < '0' || v[at] > '9') return false;
        n = n * 10 + (v[at] - '0');
      }
      f.setNumber(field, v[0] == '-' ? -n : n);
    } else {
      f.setText(field, v);
    }
  }
  return true;
}

struct Row {
  Position pos;
  std::vector<std::string> cells;  // code page 437, or a number's text
  std::string code;                // the item's code, for links
};

// A search's hits as list entries, each item linked to its page.
class FoundHtml final : public companions::FindFormat {
 public:
  void heading(std::string&, bool) const override {}  // ShownFound heads a library with its count
  void item(std::string& out, const companions::FoundItem& g) const override {
    out += "<li>";
    if (g.found)
      out += std::string("<a href=\"/") + (g.video ? "video" : "audio") + "/item?code=" +
             urlEncode(companions::toUtf8(g.code)) + "\"><span class=\"code\">" + html(g.code) +
             "</span> " + html(g.artist) + " &mdash; " + html(g.title) + "</a>";
    else
      out += "<span class=\"code\">" + html(g.code) +
             "</span> <span class=\"empty\">(no item with this code)</span>";
    out += commentBlock(g.comment);
  }
  void beforeSelection(std::string& out, bool first) const override {
    if (first) out += "<ul class=\"sels\">";
  }
  void selection(std::string& out, const companions::FoundSelection& s) const override {
    out += "<li><span class=\"num\">" + std::to_string(s.number) + "</span> " + html(s.title);
    std::string facts;
    auto fact = [&](const char* label, std::string_view v) {
      if (!v.empty()) facts += (facts.empty() ? "" : "; ") + std::string(label) + html(v);
    };
    fact("Director ", s.director);
    fact("Actor ", s.actor);
    fact("Actress ", s.actress);
    fact("Counter ", s.counter);
    fact("Time ", s.time);
    if (!facts.empty()) out += " <span class=\"facts\">" + facts + "</span>";
    out += commentBlock(s.comment) + "</li>";
  }
  void close(std::string& out, std::size_t selections) const override {
    out += selections ? "</ul></li>\n" : "</li>\n";
  }
};

// Keeps the first SEARCH_SHOWN items of each library and counts the rest, so that a text found
// everywhere costs the page no more memory than one found a few times.
class ShownFound final : public companions::FindSink {
 public:
  void group() override { ++groups_; }
  void text(std::string_view t) override {
    if (groups_ <= SEARCH_SHOWN) shown_ += t;
  }
  void end(bool video) override {
    results += std::string("<h2>") + (video ? "Video" : "Audio") + " <span class=\"count\">" +
               std::to_string(groups_) + (groups_ == 1 ? " item" : " items") +
               "</span></h2>\n<ul class=\"found\">\n" + shown_ + "</ul>\n";
    if (groups_ > SEARCH_SHOWN)
      results += "<p class=\"more\">" + std::to_string(groups_ - SEARCH_SHOWN) +
                 " more not shown: a longer text finds fewer.</p>\n";
    groups_ = 0;
    shown_.clear();
  }
  std::string results;  // the libraries done so far

 private:
  std::size_t groups_ = 0;
  std::string shown_;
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
    for (const auto& n : counts) {
      auto o = open(s_, *n.f);
      if (!o.ok) return failure(o.why);
      std::int64_t records = 0;
      if (!o.missing) {
        records = n.f->RECORDS();
        if (st_.ERRORCODE()) return failure(n.f->decl().diskName + ": " + st_.ERROR());
      }
      body += "<tr><th><a href=\"" + std::string(n.link) + "\">" + n.label + "</a></th><td>" +
              std::to_string(records) + "</td></tr>\n";
    }
    body += "</table>\n<nav class=\"orders\">\n";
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
    const bool atEnd = t.param("end") != nullptr;
    if ((from != nullptr) + (after != nullptr) + (before != nullptr) + atEnd > 1)
      return errorPage(400, "Bad request", "A page is asked for by one of from, after, before "
                                           "and end.");
    std::optional<Position> pos;
    if (after || before) {
      pos = parsePosition(after ? *after : *before, kd.components.size());
      if (!pos) return errorPage(400, "Bad request", "That is not a page position.");
    }
    std::string fromCp;
    if (from) {
      std::string why;
      auto cp = companions::toCp437(*from, &why);
      if (!cp) return errorPage(400, "Bad request", "The text to go to has " + why + ".");
      fromCp = *cp;
    }

    std::vector<Row> rows;
    bool hasBefore = false, hasAfter = false;
    if (!o.missing) {
      auto read = [&]() -> bool {  // false at the end; errors are left in the store
        Row r;
        r.pos = positionOf(f, kd);
        for (int fi : fields)
          r.cells.push_back(isNumberField(f, fi) ? std::to_string(f.number(fi))
                                                 : companions::rtrim(f.text(fi)));
        r.code = codeField >= 0 ? companions::rtrim(f.text(codeField)) : "";
        rows.push_back(std::move(r));
        return true;
      };
      auto step = [&](bool forward) -> int {  // 1 read, 0 end, -1 failed
        forward ? f.NEXT() : f.PREVIOUS();
        const int e = st_.ERRORCODE();
        if (e == store::E_OK) return read() ? 1 : 0;
        return e == store::E_NOT_AVAILABLE ? 0 : -1;
      };
      bool forward = true;
      if (before) {
        if (!setPosition(f, kd, *pos)) return errorPage(400, "Bad request", "Not a position.");
        f.SET(key, key, pos->rec);
        f.SKIP(0);
        forward = false;
      } else if (after) {
        if (!setPosition(f, kd, *pos)) return errorPage(400, "Bad request", "Not a position.");
        f.SET(key, key, pos->rec + 1);
      } else if (from) {
        f.CLEAR(-1);
        f.setText(kd.components[0], fromCp);
        f.SET(key, key, 0);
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
        if (!setPosition(f, kd, r->pos)) return 0;
        f.SET(key, key, fwd ? r->pos.rec + 1 : r->pos.rec);
        if (!fwd) f.SKIP(0);
        fwd ? f.NEXT() : f.PREVIOUS();
        const int e = st_.ERRORCODE();
        return e == store::E_OK ? 1 : e == store::E_NOT_AVAILABLE ? 0 : -1;
      };
      const bool firstPage = !before && !after && !from && !atEnd;
      const int other = firstPage || (atEnd && !before) ? 0
                        : forward ? more(rows.empty() ? nullptr : &rows.front(), false)
                                  : more(rows.empty() ? nullptr : &rows.back(), true);
      if (other < 0) return failure(f.decl().diskName + ": " + st_.ERROR());
      hasBefore = forward ? other > 0 : moreAhead;
      hasAfter = forward ? moreAhead : other > 0;
    }
    const std::int64_t records = o.missing ? 0 : f.RECORDS();

    const std::string base = "/" + l.path;
    std::string body = "<h1>" + escape(l.title) + "</h1>\n";
    if (l.link != Listing::ToOwner)
      body += "<form class=\"goto\" action=\"" + base + "\" method=\"get\"><label>Go to " +
              escape(l.heads[0]) + " <input name=\"from\" value=\"" +
              (from ? escape(*from) : std::string()) +
              "\" autocomplete=\"off\"></label> <button>Go</button></form>\n";
    std::string pager = "<nav class=\"pager\">";
    auto link = [&](bool on, const std::string& href, const char* label) {
      pager += on ? "<a href=\"" + href + "\">" + label + "</a>"
                  : std::string("<span>") + label + "</span>";
    };
    link(hasBefore, base, "First");
    link(hasBefore, rows.empty() ? base : base + "?before=" + positionToken(rows.front().pos),
         "Previous");
    link(hasAfter, rows.empty() ? base : base + "?after=" + positionToken(rows.back().pos),
         "Next");
    link(hasAfter, base + "?end=1", "Last");
    pager += "<span class=\"count\">Records: " + std::to_string(records) + "</span></nav>\n";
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
          std::string cell = html(r.cells[i]);
          // the item's link on its title (always shown), or on the code in the views
          const bool linkHere = (l.link == Listing::ToItem && l.columns[i] == std::string("TITLE")) ||
                                (l.link != Listing::ToItem && i == 0);
          if (linkHere && l.link == Listing::ToItem)
            cell = "<a href=\"/" + lib + "/item?code=" + urlEncode(companions::toUtf8(r.code)) +
                   "&amp;n=" + std::to_string(r.pos.rec) + "\">" + (cell.empty() ? "(no title)" : cell) +
                   "</a>";
          else if (linkHere && l.link == Listing::ToOwner)
            cell = "<a href=\"/" + lib + "/item?code=" + urlEncode(companions::toUtf8(r.code)) +
                   "\">" + cell + "</a>";
          else if (linkHere)
            cell = "<a href=\"/audio/media?from=" + urlEncode(companions::toUtf8(r.code)) +
                   "\">" + cell + "</a> <a class=\"also\" href=\"/video/media?from=" +
                   urlEncode(companions::toUtf8(r.code)) + "\">video</a>";
          body += "<td>" + cell + "</td>";
        }
        body += "</tr>\n";
      }
      body += "</tbody></table>\n" + pager;
    }
    return page(l.title, body);
  }

  Reply item(bool video, const Target& t) {
    auto& c = s_.ctx;
    store::File& I = video ? c.VIDEO : c.AUDIO;
    store::File& S = video ? c.VID_SEL : c.AUD_SEL;
    const std::string* codeParam = t.param("code");
    const std::string* nParam = t.param("n");
    if (!codeParam && !nParam)
      return errorPage(400, "Bad request", "An item page needs the item's code.");
    std::string code;
    if (codeParam) {
      std::string why;
      auto cp = companions::toCp437(*codeParam, &why);
      if (!cp) return errorPage(404, "No such item", "No item code has " + why + ".");
      code = companions::rtrim(*cp);
    }
    std::int64_t n = 0;
    if (nParam) {
      if (nParam->empty() || nParam->size() > 10 ||
          nParam->find_first_not_of("0123456789") != std::string::npos)
        return errorPage(400, "Bad request", "n is a record number.");
      n = std::stoll(*nParam);
    }
    auto o = open(s_, I);
    if (!o.ok) return failure(o.why);
    const int codeField = 0;
    bool found = false;
    if (!o.missing) {
      // The record number finds it at once; the code decides, since a deleted item's slot
      // may hold another by now.
      if (n > 0 && n <= INT32_MAX) {
        I.GET(n);
        found = st_.ERRORCODE() == store::E_OK &&
                (!codeParam || companions::rtrim(I.text(codeField)) == code);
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
    const std::string artist = companions::rtrim(I.text(1)), title = companions::rtrim(I.text(2)),
                      media = companions::rtrim(I.text(3));
    const auto comment = companions::memoLines(I.memo(), data::ITEM_MEMO_WIDTH);
    code = companions::rtrim(I.text(codeField));

    std::string mediaName;
    if (!media.empty()) {
      auto om = open(s_, c.MEDIA);
      if (!om.ok) return failure(om.why);
      if (!om.missing) {
        c.MEDIA.CLEAR();
        c.MED.MEDIA_CODE.set(media);
        c.MEDIA.GET(c.MED.MEDIA_KEY);
        if (st_.ERRORCODE() == store::E_OK) mediaName = companions::rtrim(c.MED.MEDIA_NAME.get());
      }
    }

    std::string body = "<h1>" + (title.empty() ? std::string("(no title)") : html(title)) +
                       "</h1>\n<dl class=\"item\">\n";
    auto row = [&](const char* label, const std::string& v) {
      body += std::string("<dt>") + label + "</dt><dd>" + v + "</dd>\n";
    };
    row("Code", html(code));
    row("Artist", html(artist));
    row("Media", html(media) + (mediaName.empty() ? "" : " <span class=\"name\">" +
                                                             html(mediaName) + "</span>"));
    body += "</dl>\n";
    body += commentBlock(comment);

    auto os = open(s_, S);
    if (!os.ok) return failure(os.why);
    std::string sels;
    int count = 0;
    if (!os.missing && !code.empty()) {
      auto e = eachSelection(st_, S, code, MAX_SELECTIONS, [&] {
        ++count;
        sels += "<li><span class=\"num\">" + std::to_string(S.number(S.fieldIndex("NUMBER"))) +
                "</span> <span class=\"title\">" +
                html(companions::rtrim(S.text(S.fieldIndex("TITLE")))) + "</span>";
        std::string facts;
        for (const auto& f : selectionFacts(S, video))
          facts += std::string("<dt>") + f.label + "</dt><dd>" + f.html + "</dd>";
        if (!facts.empty()) sels += "<dl class=\"facts\">" + facts + "</dl>";
        sels += commentBlock(companions::memoLines(S.memo(), data::SEL_MEMO_WIDTH));
        sels += "</li>\n";
      });
      if (!e.empty()) return failure(e);
    }
    body += "<h2>Selections <span class=\"count\">" + std::to_string(count) + "</span></h2>\n";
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
    const std::string text = q ? *q : "";
    std::string body = "<h1>Search</h1>\n" + searchForm(text, in, false);
    std::string why;
    auto cp = companions::toCp437(text, &why);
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
    const FoundHtml format;
    ShownFound shown;
    bool any = false;
    auto e = companions::findMatches(s_.ctx, *cp, in, format, shown, &any);
    if (!e.empty()) return failure(e);
    body += any ? shown.results : "<p class=\"empty\">Nothing matches.</p>\n";
    return page("Search: " + text, body);
  }

 private:
  Station& s_;
  store::Store& st_;
};

// Cookie: a=b; melvora_key=...
std::string cookieValue(std::string_view cookies, std::string_view name) {
  while (!cookies.empty()) {
    std::size_t semi = cookies.find(';');
    std::string_view c = cookies.substr(0, semi);
    cookies = semi == std::string_view::npos ? std::string_view() : cookies.substr(semi + 1);
    while (!c.empty() && c.front() == ' ') c.remove_prefix(1);
    if (c.size() > name.size() && c.substr(0, name.size()) == name && c[name.size()] == '=')
      return std::string(c.substr(name.size() + 1));
  }
  return "";
}

}  // namespace

// Stations that read at once. Each read takes the file's update byte shared, and a station
// that wants to write waits until no reader has it; many readers at once could keep it taken
// without a gap, so the pages share a few stations and the rest of the requests queue.
constexpr std::size_t STATIONS = 4;

struct Site::Impl {
  std::string dir, key;
  std::mutex mutex;
  std::condition_variable returned;
  std::vector<std::unique_ptr<Station>> free;
  std::size_t made = 0;
  // One search at a time: a search reads the whole catalogue on every processor, so two at
  // once would only share the processors (and each has its own memory budget).
  std::mutex searching;

  // One station per request at a time; kept for the next, so files stay open between pages.
  struct Lease {
    Impl& site;
    std::unique_ptr<Station> s;
    ~Lease() {
      {
        std::lock_guard<std::mutex> g(site.mutex);
        site.free.push_back(std::move(s));
      }
      site.returned.notify_one();
    }
  };
  Lease lease() {
    std::unique_lock<std::mutex> g(mutex);
    returned.wait(g, [&] { return !free.empty() || made < STATIONS; });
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

Site::Site(std::string dir, std::string key) : impl_(std::make_unique<Impl>()) {
  impl_->dir = std::move(dir);
  impl_->key = std::move(key);
}
Site::~Site() = default;

Reply Site::answer(std::string_view method, std::string_view target, std::string_view cookie) {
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
  Pages pages(*lease.s);
  if (p == "/") return pages.start();
  if (p == "/audio/item" || p == "/video/item") return pages.item(p[1] == 'v', *t);
  for (const auto& l : listings())
    if (p.size() > 1 && p.substr(1) == l.path) return pages.listing(l, *t);
  return errorPage(404, "No such page",
                   "There is no page " + escape(p) + ". <a href=\"/\">The start page</a> leads "
                   "to every page.");
}

}  // namespace melvora::web
