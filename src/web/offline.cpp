// melvora export html [-o FILE]: the whole catalogue as one HTML file that needs nothing else,
// with a search box that filters as you type.
#include <openssl/evp.h>

#include <iostream>
#include <map>

#include "companions/common.h"
#include "store/maintenance.h"
#include "web/pages.h"
#include "web/read.h"
#include "web/web.h"

namespace melvora::web {

namespace {

// Writes the store's items and selections as one HTML page to a file or standard output. The
// command parses its arguments and gives Writer a stream that counts bytes on their way to the
// output. Writer::run opens the store files, loads the media names and writes the head; library
// then walks each library's records, and item prints the record in the buffer. Errors travel up as
// strings, empty for success, and the output is committed only after a run that returned an empty
// one.
const char* const EXPORT_HTML_HELP =
    "Usage: melvora export html [-o FILE]\n"
    "Writes the whole catalogue (both libraries with their selections) as one HTML file that\n"
    "needs no network and no other file, with a search box that filters as you type, to\n"
    "standard output or FILE. It reports the file's size and the size for a larger catalogue.\n";

// The page's own style and script. The policy in the file lets exactly these two run (by
// their hashes), so no text from the catalogue can ever run as a script.
const char* const STYLE = R"(:root{color-scheme:light dark;--fg:#1b1b1b;--bg:#fbfaf7;--mu:#666;--li:#d8d4cc;--band:#efece5}
@media (prefers-color-scheme:dark){:root{--fg:#e8e6e1;--bg:#17191b;--mu:#9a9a9a;--li:#3a3d40;--band:#212427}}
*{box-sizing:border-box}body{margin:0;font:16px/1.4 system-ui,sans-serif;color:var(--fg);background:var(--bg)}
header{position:sticky;top:0;padding:.5rem 1rem;background:var(--band);border-bottom:1px solid var(--li)}
header h1{font-size:1.2rem;margin:0 0 .3rem}#q{font:inherit;width:100%;padding:.4rem .6rem;border:1px solid var(--li);border-radius:4px;background:var(--bg);color:var(--fg)}
#n{color:var(--mu);font-size:.9em;margin:.3rem 0 0}main{max-width:60rem;margin:0 auto;padding:0 1rem 2rem}
h2{font-size:1.15rem;margin:1.2rem 0 .3rem}article{padding:.4rem 0;border-bottom:1px solid var(--li);content-visibility:auto;contain-intrinsic-size:auto 6rem}
h3{font-size:1rem;margin:0;overflow-wrap:anywhere}.c,.n{font-family:ui-monospace,monospace}.m,.f,.n{color:var(--mu)}
.m{margin:0;font-size:.9em}pre{font:.9rem/1.3 ui-monospace,monospace;white-space:pre-wrap;margin:.2rem 0;padding:.3rem .5rem;background:var(--band);border-radius:4px}
ol{list-style:none;margin:.2rem 0 0;padding:0 0 0 1rem}li{margin:.1rem 0}.n{display:inline-block;min-width:2.5ch;text-align:right}
[hidden]{display:none!important})";

// texts holds the folded text of each article, built once by the timer after load or by the first
// search, whichever comes first. fold raises only a to z, so accented letters must be typed as
// they are stored. pending joins several keystrokes before a frame into one run. An empty box
// matches every item, and a section with no visible article hides its heading too.
const char* const SCRIPT = R"((function(){
var q=document.getElementById('q'),n=document.getElementById('n');
var items=Array.prototype.slice.call(document.querySelectorAll('article'));
var fold=function(s){return s.replace(/[a-z]+/g,function(m){return m.toUpperCase();});};
var texts=null,shown=items.length,pending=false;
function run(){
  pending=false;
  if(!texts)texts=items.map(function(a){return fold(a.textContent);});
  var t=fold(q.value.trim()),k=0;
  for(var i=0;i<items.length;i++){
    var on=!t||texts[i].indexOf(t)>=0;
    if(items[i].hidden===on)items[i].hidden=!on;
    if(on)k++;
  }
  var secs=document.querySelectorAll('section');
  for(var j=0;j<secs.length;j++)secs[j].hidden=!secs[j].querySelector('article:not([hidden])');
  shown=k;
  n.textContent=t?k+' of '+items.length+' items match':items.length+' items';
}
q.addEventListener('input',function(){if(!pending){pending=true;requestAnimationFrame(run);}});
n.textContent=items.length+' items';
setTimeout(function(){if(!texts)texts=items.map(function(a){return fold(a.textContent);});},0);
})();)";

// The digest in base64, the form a Content-Security-Policy hash source takes. SHA-256 gives 32
// bytes, ten groups of three and one of two, so the result has 44 characters and ends in a single
// "=".
std::string sha256Base64(std::string_view s) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(s.data(), s.size(), md, &len, EVP_sha256(), nullptr);
  static const char* const b64 =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (unsigned int i = 0; i < len; i += 3) {
    // Three bytes make 24 bits, cut into four 6-bit indexes; bytes past the end count as zero. In
    // the last round i is 30: md[31] exists and index 32 is past the end, so the third character
    // is real and the fourth is padding.
    const unsigned v = (md[i] << 16) | ((i + 1 < len ? md[i + 1] : 0) << 8) |
                       (i + 2 < len ? md[i + 2] : 0);
    out += b64[(v >> 18) & 63];
    out += b64[(v >> 12) & 63];
    out += i + 1 < len ? b64[(v >> 6) & 63] : '=';
    out += i + 2 < len ? b64[v & 63] : '=';
  }
  return out;
}

// 000 to 999 makes 1000 values; eachSelection stops after that many, even if more records share
// the code.
constexpr int MAX_SELECTIONS = 1000;  // numbers have three digits

// One library as the writer walks it. The pointers lead into the station's context, so a Lib is of
// use only while that station lives.
struct Lib {
  const char* name;  // "Audio"
  store::File* items;
  store::File* sels;
  const char* codeKey;
  // Chooses the set of facts that selectionFacts gives for each selection.
  bool video;
};

// Keeps references to the station and the stream, so both must outlive it. Meant for one run per
// object, since the item count and the maps are not reset.
class Writer {
 public:
  Writer(companions::Station& s, std::ostream& out) : s_(s), st_(s.ctx.store), out_(out) {}

  // All five files are opened before the first byte is written, so a failed open produces no
  // output. A read error later on leaves the page unfinished, and the caller then returns without
  // committing it.
  std::string run() {
    auto& c = s_.ctx;
    for (store::File* f : {&c.AUDIO, &c.VIDEO, &c.MEDIA, &c.AUD_SEL, &c.VID_SEL}) {
      bool missing = false;
      if (auto e = companions::openShared(st_, *f, false, &missing); !e.empty()) return e;
      // Kept for each file because the effects differ: a missing library is left out, missing
      // selections leave items without a list, and missing media leave codes without names.
      missing_[f] = missing;
    }
    if (!missing_[&c.MEDIA]) {
      auto e = store::scan(c.MEDIA, [&](std::int64_t) {
        // Codes are trimmed and upper-cased here and again at the lookup in item, so "cd" in one
        // file finds "CD" in the other. When two records fold to the same code, the one scanned
        // later wins.
        media_[companions::upper(companions::rtrim(c.MED.MEDIA_CODE.get()))] =
            companions::rtrim(c.MED.MEDIA_NAME.get());
        return true;
      });
      if (e) return "MEDIA.DAT: " + store::errorText(e);
    }
    // A browser hashes exactly the text between the tags, so the same strings are hashed and
    // written. A newline or space added next to either tag would make the browser refuse the
    // block.
    const std::string style = STYLE, script = SCRIPT;
    out_ << "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
            "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; "
            "style-src 'sha256-"
         << sha256Base64(style) << "'; script-src 'sha256-" << sha256Base64(script)
         << "'; base-uri 'none'; form-action 'none'\">\n"
            "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
            "<title>Catalogue &ndash; Melvora</title>\n<style>"
         << style
         << "</style>\n</head>\n<body>\n<header><h1>The catalogue</h1>"
            "<input id=\"q\" type=\"search\" placeholder=\"Search as you type\" "
            "aria-label=\"Search the catalogue\" autocomplete=\"off\">"
            "<p id=\"n\"></p></header>\n<main>\n";
    const Lib libs[] = {{"Audio", &c.AUDIO, &c.AUD_SEL, "AUDIO_KEY", false},
                        {"Video", &c.VIDEO, &c.VID_SEL, "VIDEO_KEY", true}};
    for (const Lib& l : libs)
      if (auto e = library(l); !e.empty()) return e;
    out_ << "</main>\n<script>" << script << "</script>\n</body>\n</html>\n";
    return "";
  }

  // Items begun in both libraries; the command divides the byte count by it after the run.
  std::int64_t items = 0;

 private:
  // A missing items file gives no section and is no error; an empty one still gets its heading.
  std::string library(const Lib& l) {
    if (missing_[l.items]) return "";
    store::File& I = *l.items;
    out_ << "<section><h2>" << l.name << "</h2>\n";
    // In code order; the items the code key cannot hold (a blank code) after them.
    const store::KeyRef k = I.key(l.codeKey);
    I.SET(k);
    for (;;) {
      I.NEXT();
      // The end of the file arrives as an error code too, so it is tested before the general
      // check; otherwise every complete walk would end as a failure.
      if (st_.ERRORCODE() == store::E_NOT_AVAILABLE) break;
      if (st_.ERRORCODE()) return I.decl().diskName + ": " + st_.ERROR();
      if (auto e = item(l); !e.empty()) return e;
    }
    // The scan only notes the numbers of records with a blank code. Each is then fetched again by
    // its number, because item prints from the buffer.
    std::vector<std::int64_t> blank;
    auto e = store::scan(I, [&](std::int64_t n) {
      if (companions::rtrim(I.text(0)).empty()) blank.push_back(n);
      return true;
    });
    if (e) return I.decl().diskName + ": " + store::errorText(e);
    for (std::int64_t n : blank) {
      I.GET(n);
      // A record that cannot be fetched now is passed over rather than ending the export.
      if (st_.ERRORCODE() == store::E_OK)
        if (auto e2 = item(l); !e2.empty()) return e2;
    }
    out_ << "</section>\n";
    return "";
  }

  // The item in the buffer, with its selections.
  std::string item(const Lib& l) {
    store::File& I = *l.items;
    ++items;
    const std::string code = companions::rtrim(I.text(0)), media = companions::rtrim(I.text(3));
    out_ << "<article><h3><span class=\"c\">" << html(code) << "</span>\n"
         << html(companions::rtrim(I.text(1))) << " &mdash;\n"
         << html(companions::rtrim(I.text(2))) << "</h3>\n";
    if (!media.empty()) {
      // An unknown code, or one whose name is blank, is shown alone.
      auto m = media_.find(companions::upper(media));
      out_ << "<p class=\"m\">" << html(media);
      if (m != media_.end() && !m->second.empty()) out_ << "\n" << html(m->second);
      out_ << "</p>\n";
    }
    comment(companions::memoLines(I.memo(), data::ITEM_MEMO_WIDTH));
    // Selections are found through the item's code, so a blank code leaves nothing to look up.
    if (code.empty() || missing_[l.sels]) {
      out_ << "</article>\n";
      return "";
    }
    store::File& S = *l.sels;
    bool any = false;
    // The first selection opens the list, so an item with none gets no empty list element.
    auto e = eachSelection(st_, S, code, MAX_SELECTIONS, [&] {
      if (!any) out_ << "<ol>\n";
      any = true;
      out_ << "<li><span class=\"n\">" << S.number(S.fieldIndex("NUMBER")) << "</span>\n"
           << html(companions::rtrim(S.text(S.fieldIndex("TITLE"))));
      std::string facts;
      // The facts are HTML already and are joined as they are; another pass through html would
      // show their entities as text.
      for (const auto& f : selectionFacts(S, l.video)) facts += (facts.empty() ? "" : "; ") + f.html;
      if (!facts.empty()) out_ << "\n<span class=\"f\">" << facts << "</span>";
      comment(companions::memoLines(S.memo(), data::SEL_MEMO_WIDTH));
      out_ << "</li>\n";
    });
    if (!e.empty()) return e;
    if (any) out_ << "</ol>\n";
    out_ << "</article>\n";
    return "";
  }

  void comment(const std::vector<std::string>& lines) {
    if (auto c = commentBlock(lines); !c.empty()) out_ << "\n" << c << "\n";
  }

  companions::Station& s_;
  store::Store& st_;
  std::ostream& out_;
  std::map<store::File*, bool> missing_;
  std::map<std::string, std::string> media_;
};

// Counts what goes through, so the size can be told without reading the file back.
class CountingBuf : public std::streambuf {
 public:
  // The target buffer is not owned and must outlive this one.
  explicit CountingBuf(std::streambuf* to) : to_(to) {}
  // No put area is ever set, so single characters go to overflow and longer runs to xsputn, and
  // the count never lags behind the writes.
  std::uint64_t bytes = 0;

 protected:
  int overflow(int c) override {
    // There is no character to write here; zero differs from EOF and so reports success.
    if (c == EOF) return 0;
    ++bytes;
    return to_->sputc(static_cast<char>(c));
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    bytes += static_cast<std::uint64_t>(n);
    return to_->sputn(s, n);
  }
  int sync() override { return to_->pubsync(); }

 private:
  std::streambuf* to_;
};

// Units are decimal: 45,678 gives "45.7 kB" and 2,500,000 gives "2.5 MB".
std::string megabytes(double bytes) {
  char b[32];
  if (bytes < 1e6)
    std::snprintf(b, sizeof b, "%.1f kB", bytes / 1e3);
  else
    std::snprintf(b, sizeof b, "%.1f MB", bytes / 1e6);
  return b;
}

}  // namespace

namespace {
// Returns 0 for success or help, 2 for a wrong call and 1 when the export itself fails.
int exportHtmlCommandUnguarded(int argc, char** argv) {
  companions::Args a = companions::parseArgs(argc, argv, 3, {"-o", "--output"}, {"--help"});
  if (a.has("--help")) {
    std::cout << EXPORT_HTML_HELP;
    return 0;
  }
  if (!a.error.empty() || !a.positional.empty()) {
    companions::fail("export", a.error.empty() ? "usage: melvora export html [-o FILE]" : a.error);
    return 2;
  }
  // The short spelling wins when both are given.
  const std::string path = a.value("-o")         ? *a.value("-o")
                           : a.value("--output") ? *a.value("--output")
                                                 : "";
  companions::Station s;
  companions::Output out(path);
  if (!out.ok()) {
    companions::fail("export", out.error());
    return 1;
  }
  CountingBuf counter(out.stream().rdbuf());
  std::ostream counted(&counter);
  Writer w(s, counted);
  if (auto e = w.run(); !e.empty()) {
    companions::fail("export", e);
    return 1;
  }
  // Passes through CountingBuf::sync to the output's own buffer, so it has to come before the
  // commit.
  counted.flush();
  if (!out.commit()) {
    companions::fail("export", out.error());
    return 1;
  }
  // With no items the average stays 0 and the estimate is left out. For 500 items in 1,000,000
  // bytes it is 2000 bytes an item, so 100,000 items make about 200.0 MB. The fixed head, style
  // and script are spread over the items as well.
  const double per = w.items ? double(counter.bytes) / double(w.items) : 0;
  std::string note = "melvora export: " + std::to_string(w.items) + " items, " +
                     megabytes(double(counter.bytes)) + " of HTML";
  if (w.items) {
    note += " (about " + std::to_string(static_cast<long>(per + 0.5)) +
            " bytes an item: 100,000 items would make about " + megabytes(per * 1e5) + ")";
  }
  // Standard output may be carrying the page itself, so the note goes to standard error.
  std::cerr << note << "\n";
  return 0;
}

}  // namespace

int exportHtmlCommand(int argc, char** argv) {
  return guarded("export", exportHtmlCommandUnguarded, argc, argv);
}

}  // namespace melvora::web
