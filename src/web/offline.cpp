// melvora export html [-o FILE]: the whole catalogue as one HTML file that needs nothing else,
// with a search box that filters as you type.
#include <openssl/evp.h>
#include <zlib.h>

#include <cstring>
#include <iostream>
#include <map>
#include <stdexcept>
#include <unordered_map>

#include "companions/common.h"
#include "companions/subcommand.h"
#include "data/text.h"
#include "screen/cp437.h"
#include "store/maintenance.h"
#include "web/pages.h"
#include "web/read.h"
#include "web/web.h"

namespace melvora::web {

namespace {

const char* const EXPORT_HTML_HELP =
    "Usage: melvora export html [-o FILE]\n"
    "Writes the whole catalogue (both libraries with their selections) as one HTML file that\n"
    "needs no network and no other file, to standard output or FILE. It opens in any recent\n"
    "browser with a search box that filters as you type, the items in order of code, title or\n"
    "artist, and each item's selections at a tap. The data in it is packed (gzip). It reports\n"
    "the file's size and the size for a larger catalogue.\n";

// The page's own style and script. The policy in the file lets exactly these two run (by
// their hashes), so no text from the catalogue can ever run as a script; the script puts every
// text on the page as text, never as markup.
const char* const STYLE = R"(:root{color-scheme:light dark;--fg:#1b1b1b;--bg:#fbfaf7;--mu:#666;--li:#d8d4cc;--band:#efece5;--ac:#1d5c8a}
@media (prefers-color-scheme:dark){:root{--fg:#e8e6e1;--bg:#17191b;--mu:#9a9a9a;--li:#3a3d40;--band:#212427;--ac:#7db7e3}}
*{box-sizing:border-box}body{margin:0;font:16px/1.4 system-ui,sans-serif;color:var(--fg);background:var(--bg)}
header{position:sticky;top:0;z-index:1;padding:.5rem 1rem;background:var(--band);border-bottom:1px solid var(--li)}
header h1{font-size:1.2rem;margin:0 0 .3rem}.bar{display:flex;flex-wrap:wrap;gap:.4rem;align-items:center}
#q{font:inherit;flex:1 1 14rem;padding:.4rem .6rem;border:1px solid var(--li);border-radius:4px;background:var(--bg);color:var(--fg)}
select,button{font:inherit;padding:.3rem .5rem;border:1px solid var(--li);border-radius:4px;background:var(--bg);color:var(--fg)}
#sort button[aria-pressed=true]{background:var(--ac);color:var(--bg)}
#n{color:var(--mu);font-size:.9em;margin:.3rem 0 0}main{max-width:60rem;margin:0 auto;padding:0 1rem 2rem}
#pad{position:relative}.row{position:absolute;left:0;right:0;height:3.6rem;padding:.35rem .2rem;border-bottom:1px solid var(--li);cursor:pointer;overflow:hidden}
.row:focus,.row:hover{background:var(--band);outline:none}.l1,.l2{white-space:nowrap;overflow:hidden;text-overflow:ellipsis}
.l1{font-size:.85em;color:var(--mu)}.c{font-family:ui-monospace,monospace;color:var(--fg);white-space:nowrap}.lib{text-transform:uppercase;font-size:.8em}
#det{position:fixed;z-index:2;top:0;right:0;bottom:0;width:min(34rem,100%);overflow:auto;padding:1rem;background:var(--bg);border-left:1px solid var(--li);box-shadow:0 0 1rem rgba(0,0,0,.25)}
#det h2{font-size:1.2rem;margin:.2rem 0 .6rem;overflow-wrap:anywhere}#det h3{font-size:1rem;margin:1rem 0 .3rem}.close{float:right}
dl.item{display:grid;grid-template-columns:max-content 1fr;gap:.2rem 1rem;margin:0}dt{color:var(--mu)}dd{margin:0;overflow-wrap:anywhere}
dl.facts{display:flex;flex-wrap:wrap;gap:0 .4rem;margin:.1rem 0 0 3ch;font-size:.92em}dl.facts dd{margin:0 .8rem 0 0}
pre{font:.9rem/1.3 ui-monospace,monospace;white-space:pre-wrap;margin:.3rem 0;padding:.3rem .5rem;background:var(--band);border-radius:4px}
ol.sels{list-style:none;margin:0;padding:0}ol.sels li{padding:.3rem 0;border-bottom:1px solid var(--li)}.n{display:inline-block;min-width:2.5ch;text-align:right;color:var(--mu);font-family:ui-monospace,monospace}
[hidden]{display:none!important})";

// Unpacks the catalogue (gzip, by the browser's own DecompressionStream), draws only the rows
// on the screen, filters on one folded text of every item, sorts at a tap, and shows an item's
// selections with their facts labelled.
const char* const SCRIPT = R"((function(){
'use strict';
var $=function(id){return document.getElementById(id);};
var q=$('q'),n=$('n'),list=$('list'),pad=$('pad'),det=$('det'),lib=$('lib');
var T,M,hay='',starts=null,orders={},order='code',shownIdx=[],rowH=0,pool=[],want=null;
// capitals for a-z only, as the catalogue's own search folds them
var fold=function(s){return /[^\x00-\x7f]/.test(s)?s.replace(/[a-z]+/g,function(m){return m.toUpperCase();}):s.toUpperCase();};
function time(h){if(!h)return'';var s=Math.floor((h-1)/100);return Math.floor(s/3600)+':'+('0'+Math.floor(s/60)%60).slice(-2)+':'+('0'+s%60).slice(-2);}
function total(h){var s=Math.floor(h/100);return Math.floor(s/3600)+':'+('0'+Math.floor(s/60)%60).slice(-2)+':'+('0'+s%60).slice(-2);}
function el(tag,cls,text){var e=document.createElement(tag);if(cls)e.className=cls;if(text!==undefined)e.textContent=text;return e;}
// an item: [video, code, artist, title, media, comment, sels]
// an item as the page shows it, made when it is shown (R holds the arrays of the file)
var R=[],nA=0;
function item(k){var a=R[k];return{v:k>=nA,c:a[0],a:T[a[1]],t:a[2],m:T[a[3]],k:a[4],s:a[5]||[]};}
// The file holds one folded text of every item (hay), each ended by U+0001: where each starts.
function index(){
  if(starts)return;
  starts=new Int32Array(R.length+1);var at=0;
  for(var i=0;i<R.length;i++){starts[i]=at;at=hay.indexOf('\u0001',at)+1;}
  starts[R.length]=at;
}
function sorted(by){
  if(orders[by])return orders[by];
  var idx=new Array(R.length);for(var i=0;i<R.length;i++)idx[i]=i;
  if(by=='code')return orders[by]=idx;
  var key=R.map(function(a){return fold(by=='title'?a[2]:T[a[1]])+'\u0000'+fold(a[0]);});
  idx.sort(function(x,y){return key[x]<key[y]?-1:key[x]>key[y]?1:x-y;});
  return orders[by]=idx;
}
function run(){
  want=null;
  var t=fold(q.value.trim()),only=lib.value,base=sorted(order),hit=null;
  if(t){
    index();hit=new Uint8Array(R.length);var at=0,lo,hi,mid;
    for(;;){
      var p=hay.indexOf(t,at);if(p<0)break;
      lo=0;hi=R.length;while(hi-lo>1){mid=(lo+hi)>>1;if(starts[mid]<=p)lo=mid;else hi=mid;}
      if(p+t.length<starts[lo+1])hit[lo]=1;
      at=starts[lo+1];
    }
  }
  var out=[];
  for(var i=0;i<base.length;i++){var k=base[i];if(hit&&!hit[k])continue;if(only&&(only=='v')!=(k>=nA))continue;out.push(k);}
  shownIdx=out;
  n.textContent=t||only?out.length+' of '+R.length+' items match':R.length+' items';
  pad.style.height=out.length*rowH+'px';
  for(var j=0;j<pool.length;j++)pool[j].i=-1;
  draw();
}
function fill(r,k){
  var it=item(k);r.i=k;
  r.c.textContent=it.c;r.l.textContent=it.v?'Video':'Audio';r.m.textContent=it.m;
  r.a.textContent=it.a?it.a+' \u2014 ':'';r.t.textContent=it.t;
}
function draw(){
  var top=list.getBoundingClientRect().top,h=window.innerHeight;
  var first=Math.max(0,Math.floor(-top/rowH)-5),last=Math.min(shownIdx.length,Math.ceil((h-top)/rowH)+5);
  var need=Math.max(0,last-first);
  while(pool.length<need){
    var r=el('div','row');r.setAttribute('role','listitem');r.tabIndex=0;
    var l1=el('div','l1');r.c=el('span','c');r.l=el('span','lib');r.m=el('span','m');l1.append(r.c,' ',r.l,' ',r.m);
    var l2=el('div','l2');r.a=el('span','a');r.t=el('span','t');l2.append(r.a,r.t);
    r.append(l1,l2);r.i=-1;pad.appendChild(r);pool.push(r);
  }
  for(var j=0;j<pool.length;j++){
    var row=pool[j],at=first+j;
    if(j>=need){row.hidden=true;continue;}
    row.hidden=false;var k=shownIdx[at];
    if(row.i!==k)fill(row,k);
    row.style.top=at*rowH+'px';
  }
}
function show(k){
  var it=item(k);det.textContent='';
  var close=el('button','close','Close');close.addEventListener('click',hide);
  det.append(close,el('h2','',it.t||'(no title)'));
  var dl=el('dl','item');
  var add=function(label,v){if(!v)return;dl.append(el('dt','',label),el('dd','',v));};
  add('Code',it.c);add('Library',it.v?'Video':'Audio');add('Artist',it.a);
  add('Media',it.m+(M[fold(it.m)]?' \u2013 '+M[fold(it.m)]:''));
  det.append(dl);if(it.k)det.append(el('pre','',it.k));
  var sum=0,ol=el('ol','sels');
  for(var i=0;i<it.s.length;i++){
    var s=it.s[i],li=el('li');li.append(el('span','n',s[0]),' ',el('span','st',s[1]));
    var f=el('dl','facts'),fact=function(label,v){if(v)f.append(el('dt','',label),el('dd','',v));};
    if(it.v){fact('Director',T[s[4]]);fact('Actor',T[s[5]]);fact('Actress',T[s[6]]);
      if(s[7]||s[8])fact('Counter',(s[7]/10).toFixed(1)+'\u2013'+(s[8]/10).toFixed(1));}
    fact(it.v?'Time':'Length',time(s[2]));if(s[2])sum+=s[2]-1;
    li.append(f);if(s[3])li.append(el('pre','',s[3]));ol.append(li);
  }
  det.append(el('h3','','Selections: '+it.s.length+(sum?', playing time '+total(sum):'')));
  if(it.s.length)det.append(ol);
  det.hidden=false;close.focus();
}
function hide(){det.hidden=true;}
pad.addEventListener('click',function(e){var r=e.target.closest('.row');if(r&&r.i>=0)show(r.i);});
pad.addEventListener('keydown',function(e){if(e.key=='Enter'){var r=e.target.closest('.row');if(r&&r.i>=0)show(r.i);}});
document.addEventListener('keydown',function(e){if(e.key=='Escape')hide();});
window.addEventListener('scroll',function(){requestAnimationFrame(draw);},{passive:true});
window.addEventListener('resize',function(){requestAnimationFrame(draw);});
q.addEventListener('input',function(){if(!want)want=requestAnimationFrame(run);});
lib.addEventListener('change',run);
var sorts=document.querySelectorAll('#sort button');
for(var b=0;b<sorts.length;b++)sorts[b].addEventListener('click',function(){
  order=this.value;for(var x=0;x<sorts.length;x++)sorts[x].setAttribute('aria-pressed',sorts[x]==this);run();});
function bytes(s){var u=new Uint8Array(s.length);for(var i=0;i<s.length;i++)u[i]=s.charCodeAt(i);return u;}
if(typeof DecompressionStream!='function'){n.textContent='This browser cannot unpack the catalogue: use a newer one.';return;}
var packed=new Blob([bytes(atob($('d').textContent))]);
new Response(packed.stream().pipeThrough(new DecompressionStream('gzip'))).text().then(function(s){
  var D=JSON.parse(s);T=D.t;hay=D.h;M={};for(var i=0;i<D.m.length;i++)M[fold(D.m[i][0])]=D.m[i][1];
  nA=D.a.length;R=D.a.concat(D.v);
  var probe=el('div','row');probe.append(el('div','l1','x'),el('div','l2','x'));pad.appendChild(probe);
  rowH=probe.getBoundingClientRect().height||56;pad.removeChild(probe);
  run();document.documentElement.setAttribute('data-ready','1');
  setTimeout(index,0);
},function(e){n.textContent='The catalogue in this file cannot be read: '+e;});
})();)";

// The standard base64 alphabet, which the page's atob expects; the position of a character is its
// six-bit value.
const char* const B64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Appends to out and never clears it. Every three bytes become four characters; when one or two
// bytes are left at the end, the absent ones count as zero and their characters become '='. The
// single byte 'M' (77) gives the six-bit values 19 and 16, so "TQ==". Empty input adds nothing.
void base64(std::string& out, std::string_view in) {
  const std::size_t len = in.size();
  for (std::size_t i = 0; i < len; i += 3) {
    // The cast keeps bytes above 127 from turning negative, which would spill ones into the
    // neighbouring bytes of v; past the end the value is 0.
    auto at = [&](std::size_t k) { return k < len ? static_cast<unsigned char>(in[k]) : 0u; };
    const unsigned v = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
    out += B64[(v >> 18) & 63];
    out += B64[(v >> 12) & 63];
    out += i + 1 < len ? B64[(v >> 6) & 63] : '=';
    out += i + 2 < len ? B64[v & 63] : '=';
  }
}

// In pieces, so the whole text never stands in memory twice.
void base64(std::ostream& out, std::string_view in) {
  // 196,608 bytes, a multiple of three, so each full piece becomes exactly 262,144 characters with
  // no '='. With another size, padding would land in the middle of the text and atob could not
  // read it as one string.
  constexpr std::size_t PIECE = 3 << 16;
  std::string t;
  for (std::size_t at = 0; at < in.size(); at += PIECE) {
    t.clear();
    base64(t, in.substr(at, PIECE));
    out << t;
  }
}

// The form a Content-Security-Policy wants after "sha256-": the raw 32 bytes of the digest in
// base64, not hex digits. That makes 44 characters, the last one '='.
std::string sha256Base64(std::string_view s) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(s.data(), s.size(), md, &len, EVP_sha256(), nullptr);
  std::string out;
  base64(out, std::string_view(reinterpret_cast<const char*>(md), len));
  return out;
}

constexpr int MAX_SELECTIONS = 1000;  // numbers have three digits

// One library as library() and item() read it: its items, their selections, the key that gives
// code order, and whether the selections carry the video fields. The files belong to the station;
// this only points at them.
struct Lib {
  store::File* items;
  store::File* sels;
  const char* codeKey;
  bool video;
};

// Text as a JSON string of the page's data: each byte as its glyph, so no byte of a file is a
// control character there either.
void jsonChars(std::string& out, std::string_view cp437) {
  // Adds no quotes around the text, so comment() can join several lines inside one string. The
  // loop variable is unsigned because glyph() is asked by byte value, and half of the CP437
  // characters lie above 127.
  for (unsigned char c : cp437) {
    if (c == '"')
      out += "\\\"";
    else if (c == '\\')
      out += "\\\\";
    else
      out += screen::glyph(c);
  }
}
void jsonText(std::string& out, std::string_view cp437) {
  out += '"';
  jsonChars(out, cp437);
  out += '"';
}

// The page's data compressed as it is made, so a large catalogue never stands whole in memory
// as text.
class Gzip {
 public:
  // gzip: with its header, for the browser; otherwise raw, for our own use
  explicit Gzip(bool gzip = true) {
    // In zlib's window argument, 15 is the largest window, adding 16 asks for a gzip header and
    // trailer, and a negative value asks for bare deflate data. The page's
    // DecompressionStream('gzip') needs the first form, and unpackInto() reads the second.
    if (deflateInit2(&z_, 6, Z_DEFLATED, gzip ? 15 + 16 : -15, 9, Z_DEFAULT_STRATEGY) != Z_OK)
      throw std::runtime_error("the compressor cannot start");
  }
  ~Gzip() { deflateEnd(&z_); }
  // The zlib state is held through a pointer in z_, so a copy would have both destructors free the
  // same state.
  Gzip(const Gzip&) = delete;
  Gzip& operator=(const Gzip&) = delete;

  // Callers append here directly and then call flush(), which empties it. A reference to this
  // string stays good across a flush, but its contents do not.
  std::string text;  // made, not compressed yet
  // Cheap to call after every item: below 1 MiB of waiting text it returns at once. With finish it
  // compresses whatever is left, even nothing, and closes the stream; after that no more text can
  // be added.
  void flush(bool finish = false) {
    if (text.size() < (1u << 20) && !finish) return;
    z_.next_in = reinterpret_cast<Bytef*>(text.data());
    z_.avail_in = static_cast<uInt>(text.size());
    unsigned char buf[1 << 16];
    int r;
    // A full output buffer means deflate may hold more, so the loop goes round again until a call
    // leaves room. By then all input has been taken, which is what makes clearing text right. When
    // finishing, room alone is not enough: the loop runs until Z_STREAM_END, so that the final
    // block and any trailer are written.
    do {
      z_.next_out = buf;
      z_.avail_out = sizeof buf;
      r = deflate(&z_, finish ? Z_FINISH : Z_NO_FLUSH);
      // Z_BUF_ERROR is let through on purpose: it comes when the previous round filled the buffer
      // exactly and nothing remains, and does no harm.
      if (r == Z_STREAM_ERROR) throw std::runtime_error("the compressor failed");
      packed.append(reinterpret_cast<char*>(buf), sizeof buf - z_.avail_out);
    } while (z_.avail_out == 0 || (finish && r != Z_STREAM_END));
    text.clear();
  }
  std::string packed;  // gzip

  // Unpacks what a raw Gzip packed into `to`'s text, a piece at a time.
  void unpackInto(Gzip& to) const {
    // Zeroed, so zlib uses its own allocation functions and no stale pointers. It is a stream
    // separate from z_, which leaves this object unchanged.
    z_stream u{};
    // The -15 must match the raw form chosen in the constructor; an object made with the gzip
    // header would not unpack here.
    if (inflateInit2(&u, -15) != Z_OK) throw std::runtime_error("the unpacker cannot start");
    u.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data()));
    u.avail_in = static_cast<uInt>(packed.size());
    unsigned char buf[1 << 16];
    int r;
    do {
      u.next_out = buf;
      u.avail_out = sizeof buf;
      r = inflate(&u, Z_NO_FLUSH);
      to.text.append(reinterpret_cast<char*>(buf), sizeof buf - u.avail_out);
      // Lets the receiver compress as soon as 1 MiB has gathered, so its text grows by at most one
      // 64 KiB buffer beyond that limit instead of holding the whole index.
      to.flush();
    } while (r == Z_OK);
    inflateEnd(&u);
    // The loop stops at anything but Z_OK. Only Z_STREAM_END means that everything came out; data
    // whose packing was never finished, or that is damaged, ends here as an error. So the caller
    // must call flush(true) on this object first.
    if (r != Z_STREAM_END) throw std::runtime_error("the page's index did not unpack");
  }

 private:
  z_stream z_{};
};

// The filter's text of an item: its texts folded as the search folds them (a-z to capitals),
// a line feed between texts, as JSON string content.
void foldedText(std::string& out, std::string_view cp437) {
  // The break comes before each text, so a search cannot match across the end of one text and the
  // start of the next: the page's one-line search box cannot hold a line feed. An artist "ABBA"
  // and title "Gold" give \nABBA\nGOLD, which "ABBAGOLD" does not find. It is written as the
  // two-character JSON escape.
  out += "\\n";
  for (char c : cp437) {
    // Folding comes before the change to glyphs, because it works on the CP437 byte. The page
    // folds the typed words in the same way, and the two must stay alike or matches are lost.
    const char u = data::upperChar(c);
    if (u == '"')
      out += "\\\"";
    else if (u == '\\')
      out += "\\\\";
    else
      out += screen::glyph(static_cast<unsigned char>(u));
  }
}

// Builds the page in one pass over the files. Each item goes two ways at once: its JSON into the
// gzip stream in run(), and its folded texts into hay_. Artists, media codes and people are
// replaced by indexes into one shared list. That list and the folded texts are complete only after
// the last item, so they follow the items in the JSON: a, v, m, t, h. One Writer serves one run,
// since hay_ is closed at its end.
class Writer {
 public:
  Writer(companions::Station& s, std::ostream& out) : s_(s), st_(s.ctx.store), out_(out) {}

  // Returns an empty string on success, otherwise the message to show; a failure of zlib comes as
  // an exception. Nothing goes to out_ until all the data is packed, so an error while reading
  // leaves no half page there.
  std::string run() {
    auto& c = s_.ctx;
    // All five files are opened before any is read. One flagged missing does not stop the export:
    // its library, its selections or the media names are left out.
    for (store::File* f : {&c.AUDIO, &c.VIDEO, &c.MEDIA, &c.AUD_SEL, &c.VID_SEL}) {
      bool missing = false;
      if (auto e = companions::openShared(st_, *f, false, &missing); !e.empty()) return e;
      missing_[f] = missing;
    }
    // The media names are gathered twice: here as JSON pairs for the page's detail view, and in
    // mediaNames_ so that item() can put the name into the filter text. If two codes differ only
    // in capitals, the later record wins in both places.
    std::string mediaNames;
    if (!missing_[&c.MEDIA]) {
      auto e = store::scan(c.MEDIA, [&](std::int64_t) {
        mediaNames += mediaNames.empty() ? "[" : ",[";
        jsonText(mediaNames, data::rtrim(c.MED.MEDIA_CODE.get()));
        mediaNames += ',';
        jsonText(mediaNames, data::rtrim(c.MED.MEDIA_NAME.get()));
        mediaNames_[data::upper(data::rtrim(c.MED.MEDIA_CODE.get()))] =
            data::rtrim(c.MED.MEDIA_NAME.get());
        mediaNames += ']';
        return true;
      });
      if (e) return "MEDIA.DAT: " + store::errorText(e);
    }
    // Has to come before the first item, as the next free index is simply the length of the list.
    shared("");  // 0: no text
    Gzip z;
    // Audio must come first. The page joins its arrays as a then v and finds each item's filter
    // text by counting through h, which follows the order of writing here. Swapped, a search would
    // mark the wrong items.
    const Lib libs[] = {{&c.AUDIO, &c.AUD_SEL, "AUDIO_KEY", false},
                        {&c.VIDEO, &c.VID_SEL, "VIDEO_KEY", true}};
    for (const Lib& l : libs) {
      z.text += l.video ? ",\"v\":[" : "{\"a\":[";
      first_ = true;
      if (auto e = library(l, z); !e.empty()) return e;
      z.text += ']';
    }
    z.text += ",\"m\":[" + mediaNames + "],\"t\":[";
    for (std::size_t i = 0; i < sharedTexts_.size(); ++i) {
      if (i) z.text += ',';
      jsonText(z.text, sharedTexts_[i]);
      // Looks at the size only once in 4,096 texts; flush() itself still waits for 1 MiB.
      if (i % 4096 == 0) z.flush();
    }
    z.text += "],\"h\":\"";
    // The index must be finished before it can be unpacked. It needs no further escaping, since
    // foldedText() already wrote it as JSON string content, so it goes straight between the quotes
    // of "h".
    hay_.flush(true);
    hay_.unpackInto(z);
    z.text += "\"}";
    z.flush(true);
    dataBytes = z.packed.size();

    // The same strings feed the hashes and the elements below. The browser hashes the exact text
    // between the tags, so even a line feed added after <style> or <script> would make it refuse
    // them.
    const std::string style = STYLE, script = SCRIPT;
    out_ << "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
            "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; "
            "style-src 'sha256-"
         << sha256Base64(style) << "'; script-src 'sha256-" << sha256Base64(script)
         << "'; base-uri 'none'; form-action 'none'\">\n"
            "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
            "<title>Catalogue &ndash; Melvora</title>\n<style>"
         << style
         << "</style>\n</head>\n<body>\n<header><h1>The catalogue</h1><div class=\"bar\">"
            "<input id=\"q\" type=\"search\" placeholder=\"Search as you type\" "
            "aria-label=\"Search the catalogue\" autocomplete=\"off\">"
            "<span id=\"sort\" role=\"group\" aria-label=\"Order\">"
            "<button value=\"code\" aria-pressed=\"true\">Code</button> "
            "<button value=\"title\" aria-pressed=\"false\">Title</button> "
            "<button value=\"artist\" aria-pressed=\"false\">Artist</button></span>"
            "<select id=\"lib\" aria-label=\"Library\"><option value=\"\">Both libraries</option>"
            "<option value=\"a\">Audio</option><option value=\"v\">Video</option></select></div>"
            "<p id=\"n\">Unpacking the catalogue&hellip;</p></header>\n"
            "<main><div id=\"list\" role=\"list\"><div id=\"pad\"></div></div></main>\n"
            "<aside id=\"det\" hidden></aside>\n"
            "<noscript><p>This page needs its own script to show the catalogue.</p></noscript>\n"
            "<pre id=\"d\" hidden>";
    // Base64 contains neither '<' nor '&', so the data can stand in the element without escaping,
    // and the script gets it back unchanged through textContent.
    base64(out_, z.packed);
    // The script comes after the elements because it looks them up, and reads the data, as soon as
    // it runs.
    out_ << "</pre>\n<script>" << script << "</script>\n</body>\n</html>\n";
    return "";
  }

  // Counts the items of both libraries, those with a blank code included; exportHtml() divides by
  // it once run() is done.
  std::int64_t items = 0;
  std::size_t dataBytes = 0;

 private:
  // The index of a text that many items share (artists, media types, people of a film).
  int shared(const std::string& t) {
    auto [it, added] = sharedIndex_.try_emplace(t, static_cast<int>(sharedTexts_.size()));
    if (added) sharedTexts_.push_back(t);
    return it->second;
  }

  // Writes the items of one library without the array's brackets, which run() adds; a missing file
  // thus gives an empty array. The order written here is the page's "Code" order, as the script
  // does not sort for it.
  std::string library(const Lib& l, Gzip& z) {
    if (missing_[l.items]) return "";
    store::File& I = *l.items;
    // In code order; the items the code key cannot hold (a blank code) after them.
    const store::KeyRef k = I.key(l.codeKey);
    // SET starts the reading along the code key, and each NEXT then loads one record into the
    // file's buffer, where item() reads it. Running out of records is the normal end; any other
    // error stops the export.
    I.SET(k);
    for (;;) {
      I.NEXT();
      if (st_.ERRORCODE() == store::E_NOT_AVAILABLE) break;
      if (st_.ERRORCODE()) return I.decl().diskName + ": " + st_.ERROR();
      if (auto e = item(l, z); !e.empty()) return e;
    }
    std::vector<std::int64_t> blank;
    // A second pass over the records, this time without the key, notes the numbers of those whose
    // code is blank. They are written after the scan.
    auto e = store::scan(I, [&](std::int64_t n) {
      if (data::rtrim(I.text(0)).empty()) blank.push_back(n);
      return true;
    });
    if (e) return I.decl().diskName + ": " + store::errorText(e);
    for (std::int64_t n : blank) {
      I.GET(n);
      // A record that cannot be fetched again by its number is passed over, not reported.
      if (st_.ERRORCODE() == store::E_OK)
        if (auto e2 = item(l, z); !e2.empty()) return e2;
    }
    return "";
  }

  // The item in the buffer, with its selections: [code, artist, title, media, comment,
  // [selection...]], artist and media as shared texts. An audio selection is [number, title,
  // length, comment]; a video one adds director, actor and actress (shared) and the counter.
  std::string item(const Lib& l, Gzip& z) {
    store::File& I = *l.items;
    ++items;
    std::string& o = z.text;
    const std::string code = data::rtrim(I.text(0));
    o += first_ ? "[" : ",[";
    first_ = false;
    std::string& h = hay_.text;
    const std::string media = data::rtrim(I.text(3));
    const auto name = mediaNames_.find(data::upper(media));
    // The media's name goes in beside its code, so a search finds an item by either; a code not in
    // the media file adds an empty text.
    for (const std::string& t : {code, data::rtrim(I.text(1)), data::rtrim(I.text(2)),
                                 media, name == mediaNames_.end() ? std::string() : name->second})
      foldedText(h, t);
    const auto itemComment = data::memoLines(I.memo(), data::ITEM_MEMO_WIDTH);
    foldedLines(h, itemComment);
    jsonText(o, code);
    o += ',' + std::to_string(shared(data::rtrim(I.text(1)))) + ',';
    jsonText(o, data::rtrim(I.text(2)));
    o += ',' + std::to_string(shared(data::rtrim(I.text(3)))) + ',';
    comment(o, itemComment);
    // A blank code identifies no item, so no selections are looked up for it.
    if (!code.empty() && !missing_[l.sels]) {
      store::File& S = *l.sels;
      const int fNum = S.fieldIndex("NUMBER"), fTitle = S.fieldIndex("TITLE"),
                fTime = S.fieldIndex(l.video ? "TIME_LENG" : "LENGTH");
      // The list of selections is opened by the first one found and closed below only if there was
      // one, so no empty list is written.
      bool any = false;
      auto e = eachSelection(st_, S, code, MAX_SELECTIONS, [&] {
        o += any ? ",[" : ",[[";
        any = true;
        o += std::to_string(S.number(fNum)) + ',';
        const std::string title = data::rtrim(S.text(fTitle));
        jsonText(o, title);
        foldedText(h, title);
        // A video's time is stored as text and an audio length as a number. Text that is no time
        // becomes 0, which the page shows as no time at all. Other values are hundredths of a
        // second plus one: 6001 is shown as 0:01:00.
        const std::int64_t t = l.video ? data::timeValue(S.text(fTime)).value_or(0)
                                       : S.number(fTime);
        o += ',' + std::to_string(t) + ',';
        const auto lines = data::memoLines(S.memo(), data::SEL_MEMO_WIDTH);
        comment(o, lines);
        foldedLines(h, lines);
        if (l.video) {
          // The order matters, as the page reads selections by position: these three are elements
          // 4 to 6, after number, title, time and comment, and the counter follows as 7 and 8. The
          // page divides the counter by ten, so 1234 is shown as 123.4.
          for (const char* f : {"DIRECTOR", "ACTOR", "ACTRESS"}) {
            const std::string who = data::rtrim(S.text(S.fieldIndex(f)));
            o += ',' + std::to_string(shared(who));
            foldedText(h, who);
          }
          o += ',' + std::to_string(S.number(S.fieldIndex("CNT_ST"))) + ',' +
               std::to_string(S.number(S.fieldIndex("CNT_END")));
        }
        o += ']';
      });
      if (!e.empty()) return e;
      if (any) o += ']';
    }
    o += ']';
    // Ends the item's filter text. There must be exactly one for each item, because the page finds
    // where item i starts by counting these marks; one too many or too few would shift every later
    // match to a neighbouring item.
    h += "\\u0001";
    // Both texts are flushed between items, after the last use of o and h for this one.
    z.flush();
    hay_.flush();
    return "";
  }

  // Trailing blank lines add nothing to the index; blank lines in between stay and add just a line
  // feed.
  static void foldedLines(std::string& out, const std::vector<std::string>& lines) {
    std::size_t n = lines.size();
    while (n > 0 && lines[n - 1].empty()) --n;
    for (std::size_t i = 0; i < n; ++i) foldedText(out, lines[i]);
  }

  // Comment lines as one text, a line feed between lines; trailing blank lines left out.
  static void comment(std::string& out, const std::vector<std::string>& lines) {
    // A comment of blank lines alone becomes "", which the page takes as no comment.
    std::size_t n = lines.size();
    while (n > 0 && lines[n - 1].empty()) --n;
    out += '"';
    for (std::size_t i = 0; i < n; ++i) {
      if (i) out += "\\n";
      jsonChars(out, lines[i]);
    }
    out += '"';
  }

  companions::Station& s_;
  store::Store& st_;
  std::ostream& out_;
  // Filled for all five files at the start of run(), before anything asks it.
  std::map<store::File*, bool> missing_;
  // Grows together with sharedTexts_: the number stored here is the text's position there, and
  // shared() is the one place that adds to either.
  std::unordered_map<std::string, int> sharedIndex_;
  std::vector<std::string> sharedTexts_;
  // True until an item is written in the current array, so that no comma precedes the first; run()
  // sets it again for each library.
  bool first_ = true;
  std::map<std::string, std::string> mediaNames_;  // by the code in capitals
  Gzip hay_{false};                                // the filter's texts, until the end
};

// Counts what goes through, so the size can be told without reading the file back.
class CountingBuf : public std::streambuf {
 public:
  explicit CountingBuf(std::streambuf* to) : to_(to) {}
  std::uint64_t bytes = 0;

 protected:
  int overflow(int c) override {
    // EOF here means there is no character to write; any value other than EOF reports success.
    if (c == EOF) return 0;
    ++bytes;
    return to_->sputc(static_cast<char>(c));
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    bytes += static_cast<std::uint64_t>(n);
    return to_->sputn(s, n);
  }
  // Passes a flush of the counting stream on to the real output's buffer.
  int sync() override { return to_->pubsync(); }

 private:
  std::streambuf* to_;
};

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
// The output is committed only after the whole page has been written without error; each earlier
// failure reports its message and returns 1. When both spellings of the option are given, -o wins.
int exportHtml(const companions::Args& a) {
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
  // Comes before commit(), so that everything written through the counter has been handed on by
  // then.
  counted.flush();
  if (!out.commit()) {
    companions::fail("export", out.error());
    return 1;
  }
  // The average includes the fixed parts of the page, such as its style and script. With 2,000
  // items in 500,000 bytes it is 250 bytes an item, so the note foretells 25.0 MB for 100,000. An
  // empty catalogue would divide by zero, so it gets 0 and no forecast.
  const double per = w.items ? double(counter.bytes) / double(w.items) : 0;
  std::string note = "melvora export: " + std::to_string(w.items) + " items, " +
                     megabytes(double(counter.bytes)) + " of HTML";
  if (w.items) {
    note += " (about " + std::to_string(static_cast<long>(per + 0.5)) +
            " bytes an item: 100,000 items would make about " + megabytes(per * 1e5) + ")";
  }
  // To standard error, because the page itself may be going to standard output.
  std::cerr << note << "\n";
  return 0;
}

// The two names listed as taking a value are the ones exportHtml() asks for; a new spelling has to
// be added in both places.
const companions::Subcommand EXPORT_HTML{
    .name = "export html",
    .toldAs = "export",
    .help = EXPORT_HTML_HELP,
    .usage = "usage: melvora export html [-o FILE]",
    .operands = 0,
    .valued = {"-o", "--output"},
    .run = exportHtml,
};

}  // namespace

int exportHtmlCommand(int argc, char** argv) {
  return companions::runSubcommand(EXPORT_HTML, argc, argv);
}

}  // namespace melvora::web
