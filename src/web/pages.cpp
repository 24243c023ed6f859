/*
 * Builds the HTML that the pages share: the frame with navigation and quick search, the error
 * page, the search form and the block for comment lines, plus the style sheet and the common
 * headers. A caller makes its body as finished HTML, page() wraps it into a Reply, and errorPage()
 * reuses that and changes the status. The header list and the style sheet are built at the first
 * call, never changed and handed out by reference, so the server's threads can read them at the
 * same time.
 */
#include "web/pages.h"

namespace melvora::web {

// The server's serialise() adds these to a reply unless the reply has a header of the same name,
// which then replaces the one here. So no-store is only the default. Because style-src allows
// nothing but 'self', a browser ignores style attributes and style elements in a page: new looks
// belong in styleSheet().
const std::vector<std::pair<std::string, std::string>>& commonHeaders() {
  // No script runs on any page, inline or not; styles come from our own sheet only.
  static const std::vector<std::pair<std::string, std::string>> h = {
      {"Content-Security-Policy",
       "default-src 'none'; style-src 'self'; img-src 'self'; form-action 'self'; "
       "base-uri 'none'; frame-ancestors 'none'"},
      {"X-Content-Type-Options", "nosniff"},
      {"Referrer-Policy", "no-referrer"},
      {"Cache-Control", "no-store"},
  };
  return h;
}

// The text is escaped here, so callers pass it raw; `in` is only compared with the fixed choices
// and never written out. With in = "audio" and big = true the class is "search big" and Audio is
// selected; with a value not in the list no option is marked, and a browser shows the first one,
// Everywhere.
std::string searchForm(const std::string& text, const std::string& in, bool big) {
  std::string f = std::string("<form class=\"search") + (big ? " big" : "") +
                  "\" action=\"/search\" method=\"get\" role=\"search\">"
                  "<input type=\"search\" name=\"q\" value=\"" +
                  escape(text) +
                  "\" placeholder=\"Code, artist, title, name or comment\" "
                  "aria-label=\"Search the catalogue\" autocomplete=\"off\"> <select name=\"in\" "
                  "aria-label=\"Where\">";
  const char* const choices[][2] = {
      {"all", "Everywhere"}, {"audio", "Audio"}, {"video", "Video"}, {"selections", "Selections"}};
  for (const auto& c : choices)
    f += std::string("<option value=\"") + c[0] + "\"" + (in == c[0] ? " selected" : "") + ">" +
         c[1] + "</option>";
  f += "</select> <button>Search</button></form>\n";
  return f;
}

namespace {

// Serves both kinds of line, std::string and std::string_view. Only the count n shrinks, the
// caller's list stays as it is: for {"a", "", "b", ""} n goes from 4 to 3, and the block holds a,
// an empty line and b.
template <class Line>
std::string commentLines(const std::vector<Line>& lines) {
  // Blank lines in the middle of a comment stay; trailing ones were dropped already.
  std::size_t n = lines.size();
  while (n > 0 && lines[n - 1].empty()) --n;
  // Callers can append the result without a test: no comment leaves no empty box on the page.
  if (n == 0) return "";
  std::string out = "<pre class=\"comment\">";
  for (std::size_t i = 0; i < n; ++i) out += (i ? "\n" : "") + html(lines[i]);
  return out + "</pre>";
}

}  // namespace

std::string commentBlock(const std::vector<std::string>& lines) { return commentLines(lines); }
std::string commentBlock(const std::vector<std::string_view>& lines) {
  return commentLines(lines);
}

// Only the title is escaped. The body goes in as it is, so whatever it holds from the catalogue or
// the request must be HTML already. Status and content type stay as Reply sets them by default.
Reply page(const std::string& title, const std::string& body, bool item) {
  Reply r;
  r.body = "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
           "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
           "<title>" +
           escape(title) +
           " &ndash; Melvora</title>\n<link rel=\"stylesheet\" href=\"/style.css\">\n</head>\n"
           "<body" +
           (item ? " class=\"item-page\"" : "") +
           ">\n<header><nav class=\"top\"><a href=\"/\">Catalogue</a> "
           "<a href=\"/audio/code\">Audio</a> <a href=\"/video/code\">Video</a> "
           "<a href=\"/media\">Media</a> <a href=\"/audio/selections\">Audio selections</a> "
           "<a href=\"/video/selections\">Video selections</a></nav>\n"
           "<form class=\"quick\" action=\"/search\" method=\"get\" role=\"search\">"
           "<input type=\"search\" name=\"q\" aria-label=\"Search\" placeholder=\"Search\" "
           "autocomplete=\"off\"></form>\n</header>\n<main>\n" +
           body + "</main>\n</body>\n</html>\n";
  return r;
}

// Pass the title raw: it is escaped here for the heading and separately in page() for the title
// element. The parameter hides the function html() in this body, so the caller converts any plain
// text first.
Reply errorPage(int status, const std::string& title, const std::string& html) {
  Reply r = page(title, "<h1>" + escape(title) + "</h1>\n<p class=\"error\">" + html + "</p>\n");
  r.status = status;
  return r;
}

const std::string& styleSheet() {
  // A raw string: all of it reaches the browser, the CSS comment included. It ends at the first
  // closing parenthesis directly followed by a double quote, so the blank after attr(data-h) below
  // is needed; without it the string would stop there.
  static const std::string css = R"(:root { color-scheme: light dark; --fg: #1b1b1b; --bg: #fbfaf7; --muted: #666;
  --line: #d8d4cc; --accent: #1d5c8a; --band: #efece5; }
@media (prefers-color-scheme: dark) { :root { --fg: #e8e6e1; --bg: #17191b; --muted: #9a9a9a;
  --line: #3a3d40; --accent: #7db7e3; --band: #212427; } }
* { box-sizing: border-box; }
body { margin: 0; font: 16px/1.45 system-ui, sans-serif; color: var(--fg); background: var(--bg); }
header { display: flex; flex-wrap: wrap; gap: .5rem 1rem; align-items: center; padding: .5rem 1rem;
  background: var(--band); border-bottom: 1px solid var(--line); }
nav.top a { margin-right: .8rem; white-space: nowrap; }
form.quick { margin-left: auto; }
main { max-width: 60rem; margin: 0 auto; padding: .5rem 1rem 2rem; }
a { color: var(--accent); text-decoration: none; }
a:hover, a:focus { text-decoration: underline; }
h1 { font-size: 1.5rem; margin: 1rem 0 .6rem; overflow-wrap: anywhere; }
h2 { font-size: 1.15rem; margin: 1.4rem 0 .4rem; }
input, select, button { font: inherit; padding: .3rem .5rem; border: 1px solid var(--line);
  border-radius: 4px; background: var(--bg); color: var(--fg); }
form.search input { width: min(28rem, 100%); }
form.search.big { margin: 1rem 0 1.5rem; }
table { border-collapse: collapse; width: 100%; }
th, td { text-align: left; padding: .3rem .5rem; border-bottom: 1px solid var(--line);
  vertical-align: top; overflow-wrap: anywhere; }
table.counts { width: auto; }
table.counts td { text-align: right; font-variant-numeric: tabular-nums; }
nav.pager { display: flex; flex-wrap: wrap; gap: .4rem 1rem; margin: .6rem 0; }
nav.pager span { color: var(--muted); }
nav.pager .count { margin-left: auto; }
.count { color: var(--muted); font-weight: normal; font-size: .9em; }
.code, .num { font-family: ui-monospace, monospace; }
.num { display: inline-block; min-width: 2.5ch; text-align: right; color: var(--muted); }
pre.comment { font: .95rem/1.35 ui-monospace, monospace; white-space: pre-wrap; margin: .3rem 0;
  padding: .4rem .6rem; background: var(--band); border-radius: 4px; overflow-wrap: anywhere; }
dl.item { display: grid; grid-template-columns: max-content 1fr; gap: .2rem 1rem; }
dl.item dt, dl.facts dt { color: var(--muted); }
dl.item dd { margin: 0; overflow-wrap: anywhere; }
dl.facts { display: flex; flex-wrap: wrap; gap: 0 .4rem; margin: .2rem 0 0 3ch; font-size: .95em; }
dl.facts dd { margin: 0 .8rem 0 0; }
ol.sels, ul.sels, ul.found { list-style: none; padding: 0; }
ol.sels > li, ul.found > li { padding: .4rem 0; border-bottom: 1px solid var(--line); }
ul.sels { margin: .2rem 0 0 1rem; }
.empty, .more, .error, .name { color: var(--muted); }
.also { font-size: .85em; }
.code { white-space: nowrap; overflow-wrap: normal; }
mark { background: #ffe27a; color: #1b1b1b; border-radius: 2px; padding: 0 .05em; }
.media { color: var(--muted); font-size: .9em; }
p.back { margin: 0 0 .4rem; }
nav.item-nav { display: grid; grid-template-columns: 1fr auto 1fr; gap: .4rem 1rem; }
nav.item-nav > * { overflow: hidden; text-overflow: ellipsis; white-space: nowrap; }
nav.item-nav > :last-child { text-align: right; }
figure.chart { margin: 1rem 0; max-width: 40rem; }
figure.chart figcaption { font-weight: 600; margin-bottom: .2rem; }
svg.bars { font: 13px system-ui, sans-serif; display: block; }
svg.bars a:hover rect, svg.bars a:focus rect { opacity: .8; }
@media (max-width: 37.5rem) {
  body { font-size: 15px; }
  header { padding: .4rem .6rem; }
  nav.top a { margin-right: .5rem; }
  form.quick { margin-left: 0; width: 100%; }
  form.quick input { width: 100%; }
  main { padding: .4rem .6rem 2rem; }
  /* lists become cards: one entry a block, each cell under its column's name */
  table.list thead { display: none; }
  table.list, table.list tbody, table.list tr, table.list td { display: block; width: 100%; }
  table.list tr { padding: .4rem 0; border-bottom: 1px solid var(--line); }
  table.list td { border: 0; padding: .05rem 0; }
  table.list td::before { content: attr(data-h) " "; color: var(--muted); font-size: .85em;
    display: inline-block; min-width: 4.5rem; }
}
)";
  return css;
}

}  // namespace melvora::web
