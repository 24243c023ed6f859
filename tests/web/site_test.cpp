#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <zlib.h>

#include <map>
#include <regex>

#include "companions/helpers.h"
#include "web/web.h"

namespace melvora::web {
namespace {

using companions::Station;
using namespace companions::testing;
using ::testing::HasSubstr;
using ::testing::Not;

// Pads the number to three digits so that text order is number order: 7 gives "C007", which sorts
// before "C010". That holds up to 999, and the paging tests rely on it.
std::string code(int i) {
  char b[16];
  std::snprintf(b, sizeof b, "C%03d", i);
  return b;
}

// 45 audio items C000..C044 (artists in reverse order), a video item with a selection, and
// texts that must be escaped.
void seed(Station& s) {
  // Item i has the artist 100 - i, from "Artist 100" for C000 down to "Artist 56" for C044. Sorted
  // as text, "Artist 100" comes before "Artist 56", so it stands on the first artist page although
  // its number is the highest.
  openAll(s);
  for (int i = 0; i < 45; ++i)
    addAudio(s, code(i), "Artist " + std::to_string(100 - i), "Title " + std::to_string(i),
             i % 2 ? "CD" : "LP");
  // Markup, an ampersand, both kinds of quote and control bytes go into one item, so its page
  // shows whether each of them is made harmless to HTML. The empty comment line must survive as a
  // blank line.
  addAudio(s, "ESC", "Tom & \"Jerry's\"", "<script>alert(1)</script>", "LP",
           {"line \x01 with a \x1B[2J control", "", "third & last"});
  addAudSel(s, "ESC", 1, "<b>bold</b>", *data::timeValue(" 0:03:05"), {"sel & comment"});
  addAudSel(s, "ESC", 2, "Second");
  addVideo(s, "V1", "Studio", "Films", "VHS", {"tape"});
  addVidSel(s, {"V1", 1, "The Ferry", "Ada Lindqvist", "Tom Vell", "Ines Marr", 0, 2125,
                " 0:24:10", {"a note"}});
  // Only LP is given a name here. The name ends in byte 9C, the pound sign in code page 437, so a
  // page that shows it must convert it to the two UTF-8 bytes C2 A3.
  auto& M = s.ctx.MED;
  M.FILE->CLEAR();
  M.MEDIA_CODE.set("LP"), M.MEDIA_NAME.set("Long play \x9C");
  M.FILE->ADD();
  s.ctx.store.closeAll();
}

// Where the link with this label leads ("" if none), as a browser would follow it.
std::string href(const std::string& body, const std::string& label) {
  std::smatch m;
  if (!std::regex_search(body, m, std::regex("<a href=\"([^\"]*)\"[^>]*>" + label + "</a>")))
    return "";
  return std::regex_replace(m[1].str(), std::regex("&amp;"), "&");
}

class SiteTest : public ::testing::Test {
 protected:
  SiteTest() {
    Station s(dir.path().string());
    seed(s);
  }
  // The codes of the items a page links to, in order.
  static std::vector<std::string> linked(const std::string& body) {
    std::vector<std::string> out;
    static const std::regex link("/audio/item\\?code=([^&\"]*)");
    for (auto it = std::sregex_iterator(body.begin(), body.end(), link);
         it != std::sregex_iterator(); ++it)
      out.push_back((*it)[1]);
    return out;
  }
  InDir dir;
  Site site{dir.path().string()};
};

TEST_F(SiteTest, EveryPageAnswersAndUnknownOnesSaySo) {
  const struct {
    const char* target;
    int status;
    const char* text;
  } cases[] = {
      {"/", 200, "<td>46</td>"},  // audio items
      {"/audio/code", 200, "Audio library by code"},
      {"/audio/title", 200, "Title 0"},
      {"/audio/artist", 200, "Artist 100"},
      {"/audio/media", 200, "Audio library by media type"},
      {"/video/code", 200, "Films"},
      {"/video/title", 200, "Films"},
      {"/video/artist", 200, "Studio"},
      {"/video/media", 200, "VHS"},
      {"/audio/selections", 200, "Second"},
      {"/video/selections", 200, "The Ferry"},
      {"/media", 200, "Long play \xC2\xA3"},
      {"/audio/item?code=C001", 200, "Title 1"},
      {"/search?q=title+4", 200, "<mark>Title 4</mark>4"},
      {"/style.css", 200, "body"},
      {"/nowhere", 404, "There is no page /nowhere"},
      {"/audio", 404, "no page"},
      {"/audio/item?code=NONE", 404, "no audio item with the code \"NONE\""},
      {"/audio/item", 400, "needs the item"},
      {"/audio/item?code=C001&n=x", 400, "record number"},
      {"/audio/code?after=nothex", 400, "not a page position"},
      {"/audio/code?after=4331.1&before=4331.1", 400, "one of"},
      {"/search?q=a&in=everything", 400, "in is"},
      {"/search?q=%4", 400, "a % not followed"},
      {"/search?q=%FF", 400, "not UTF-8"},
      {"/search?q=%E2%98%83", 200, "no code page 437 byte"},  // a snowman: nothing matches
  };
  for (const auto& c : cases) {
    Reply r = site.answer("GET", c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_THAT(r.body, HasSubstr(c.text)) << c.target;
  }
  Reply overlong = site.answer("GET", "/search?q=" + std::string(5000, 'a'));
  EXPECT_EQ(overlong.status, 414);
  Reply post = site.answer("POST", "/");
  EXPECT_EQ(post.status, 405);
  EXPECT_THAT(post.headers, ::testing::Contains(std::pair<std::string, std::string>(
                                "Allow", "GET, HEAD")));
}

TEST_F(SiteTest, PagesFollowKeyPositionsBothWaysAndStayRightWhileOthersWrite) {
  // Forward from the first page, then back from the last: every item once, in key order.
  std::vector<std::string> forward, backward;
  std::string target = "/audio/code";
  std::vector<std::string> pageTargets;
  // The guard ends the loop after ten pages if a wrong link leads round in a circle. The 46 items
  // need three pages: 20, 20 and 6.
  for (int guard = 0; guard < 10 && !target.empty(); ++guard) {
    Reply r = site.answer("GET", target);
    ASSERT_EQ(r.status, 200) << target;
    auto codes = linked(r.body);
    EXPECT_LE(codes.size(), 20u);
    forward.insert(forward.end(), codes.begin(), codes.end());
    pageTargets.push_back(target);
    target = href(r.body, "Next");
  }
  std::vector<std::string> all;
  for (int i = 0; i < 45; ++i) all.push_back(code(i));
  all.push_back("ESC");
  EXPECT_EQ(forward, all);
  EXPECT_EQ(pageTargets.size(), 3u);

  target = "/audio/code?end=1";
  for (int guard = 0; guard < 10 && !target.empty(); ++guard) {
    Reply r = site.answer("GET", target);
    ASSERT_EQ(r.status, 200) << target;
    auto codes = linked(r.body);
    // Within a page the codes are already in key order, so a whole page is put in front of those
    // collected before it.
    backward.insert(backward.begin(), codes.begin(), codes.end());
    target = href(r.body, "Previous");
  }
  EXPECT_EQ(backward, all);

  // Another station deletes items before the second page and adds one in it: the second
  // page's link still starts right after the item it was made from.
  Reply first = site.answer("GET", "/audio/code");
  // This link is made from C019, the twentieth item. If pages were found by counting 20 items
  // instead, the three deletions and the one addition below would make the second page start at
  // C022 and lose C020, C020A and C021.
  const std::string next = href(first.body, "Next");
  ASSERT_THAT(next, HasSubstr("after="));
  {
    Station other(dir.path().string());
    openAll(other);
    for (int i : {2, 5, 7}) {
      // DELETE works on the record that GET has just found by its key, so the code is set in a
      // cleared buffer first.
      other.ctx.AUDIO.CLEAR();
      other.ctx.AUD.AUDIO_CODE.set(code(i));
      other.ctx.AUDIO.GET(other.ctx.AUD.AUDIO_KEY);
      other.ctx.AUDIO.DELETE();
      ASSERT_EQ(other.ctx.store.ERRORCODE(), 0);
    }
    addAudio(other, "C020A", "New", "Added later", "CD");
  }
  auto second = linked(site.answer("GET", next).body);
  ASSERT_GE(second.size(), 3u);
  EXPECT_EQ(second[0], "C020");
  EXPECT_EQ(second[1], "C020A");
  EXPECT_EQ(second[2], "C021");

  // Artist order is the reverse of code order here; "from" goes to the first at or after.
  auto byArtist = linked(site.answer("GET", "/audio/artist?from=artist+60").body);
  ASSERT_FALSE(byArtist.empty());
  // C040 is the item whose artist number is 100 - 40 = 60.
  EXPECT_EQ(byArtist[0], "C040");  // "Artist 60", any capitals
}

TEST_F(SiteTest, ItemPageShowsEverythingEscaped) {
  Reply r = site.answer("GET", "/audio/item?code=ESC");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_THAT(r.body, HasSubstr("&lt;script&gt;alert(1)&lt;/script&gt;"));
  EXPECT_THAT(r.body, HasSubstr("Tom &amp; &quot;Jerry&#39;s&quot;"));
  EXPECT_THAT(r.body, HasSubstr("line \xE2\x98\xBA with a \xE2\x86\x90[2J control\n\nthird &amp; last"));
  EXPECT_THAT(r.body, HasSubstr("Long play \xC2\xA3"));  // the media's name
  EXPECT_THAT(r.body, HasSubstr("&lt;b&gt;bold&lt;/b&gt;"));
  EXPECT_THAT(r.body, HasSubstr("0:03:05"));
  EXPECT_THAT(r.body, HasSubstr("sel &amp; comment"));
  EXPECT_THAT(r.body, HasSubstr("Selections <span class=\"count\">2</span>"));
  EXPECT_THAT(r.body, Not(HasSubstr("<script")));
  EXPECT_THAT(r.body, Not(HasSubstr("<b>")));
  for (unsigned char c : r.body) EXPECT_TRUE(c >= 0x20 || c == '\n') << int(c);

  Reply v = site.answer("GET", "/video/item?code=V1");
  ASSERT_EQ(v.status, 200);
  for (const char* t : {"The Ferry", "Ada Lindqvist", "Tom Vell", "Ines Marr",
                        "0.0&ndash;212.5", "0:24:10", "a note", "VHS"})
    EXPECT_THAT(v.body, HasSubstr(t));

  // A record number that now holds another item does not show that one.
  Reply wrong = site.answer("GET", "/audio/item?code=C003&n=1");
  EXPECT_THAT(wrong.body, HasSubstr("Title 3"));
}

TEST_F(SiteTest, SearchFindsWhatFindFinds) {
  Reply r = site.answer("GET", "/search?q=LINDQ");
  EXPECT_THAT(r.body, HasSubstr("/video/item?code=V1"));
  // facts under their labels, the match marked wherever it is
  EXPECT_THAT(r.body, HasSubstr("<dt>Director</dt><dd>Ada <mark>Lindq</mark>vist</dd>"));
  r = site.answer("GET", "/search?q=%26+last");  // a comment line
  EXPECT_THAT(r.body, HasSubstr("third <mark>&amp; last</mark>"));
  EXPECT_THAT(site.answer("GET", "/search?q=title&in=video").body, HasSubstr("Nothing matches"));
  EXPECT_THAT(site.answer("GET", "/search?q=ferry&in=selections").body,
              HasSubstr("The <mark>Ferry</mark>"));
  // a mark never splits an escaped character or lets markup through
  EXPECT_THAT(site.answer("GET", "/search?q=%3Cscript").body,
              HasSubstr("<mark>&lt;script</mark>&gt;alert(1)&lt;/script&gt;"));
  EXPECT_THAT(site.answer("GET", "/search?q=").body, HasSubstr("Type a text"));
}

// More items than a search page shows: the first ones in code order, whole, and a count of the
// rest. Added in reverse, so record order is not code order; M0005 has selections but no item.
TEST(SiteSearch, ShowsTheFirstItemsInCodeOrderAndCountsTheRest) {
  InDir dir;
  {
    Station s(dir.path().string());
    openAll(s);
    for (int i = 229; i >= 0; --i) {
      char c[8];
      std::snprintf(c, sizeof c, "M%03d", i);
      addAudio(s, c, "Many", "Title", "LP");
      addAudSel(s, c, 1, "Many song");
    }
    addAudSel(s, "M0005", 1, "Many orphan");
    addAudSel(s, "M0005", 2, "Many orphan too");
    s.ctx.store.closeAll();
  }
  Site site(dir.path().string());
  // The codes a page of hits shows, in order.
  auto shown = [](const std::string& body) {
    std::vector<std::string> codes;
    static const std::regex entry(
        "<li data-g=\"a[0-9a-f]+\">(?:<a href=\"/audio/item\\?code=|<span class=\"code\">)(M[0-9]+)");
    for (auto it = std::sregex_iterator(body.begin(), body.end(), entry);
         it != std::sregex_iterator(); ++it)
      codes.push_back((*it)[1]);
    return codes;
  };
  const std::string body = site.answer("GET", "/search?q=many&in=audio").body;
  EXPECT_THAT(body, HasSubstr("<span class=\"count\">231 items, 1&ndash;200 shown</span>"));
  EXPECT_THAT(body, HasSubstr("31 more"));
  std::vector<std::string> codes = shown(body);
  ASSERT_EQ(codes.size(), 200u);
  EXPECT_EQ(codes[0], "M000");
  EXPECT_EQ(codes[1], "M0005");
  EXPECT_EQ(codes[199], "M198");
  EXPECT_THAT(body, HasSubstr("<span class=\"code\">M0005</span> <span class=\"empty\">(no item "
                              "with this code)</span><ul class=\"sels\"><li><span class=\"num\">1"
                              "</span> <span class=\"title\"><mark>Many</mark> orphan</span></li>"
                              "<li><span class=\"num\">2</span> <span class=\"title\"><mark>Many"
                              "</mark> orphan too</span></li></ul></li>\n"));
  // every list shown is closed: the last item shown ends before the pager
  auto count = [](const std::string& b, const std::string& t) {
    std::size_t n = 0;
    for (std::size_t at = b.find(t); at != std::string::npos; at = b.find(t, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count(body, "<ul"), count(body, "</ul>"));
  auto items = [&](const std::string& b) { return count(b, "<li>") + count(b, "<li "); };
  EXPECT_EQ(items(body), count(body, "</li>"));
  EXPECT_THAT(body, HasSubstr("</ul></li>\n</ul>\n<nav class=\"pager\">"));

  // The next page goes on after the last code shown, to the last hit, and has no next.
  const std::string next = href(body, "Next 200");
  ASSERT_FALSE(next.empty());
  const std::string rest = site.answer("GET", next).body;
  const std::vector<std::string> more = shown(rest);
  ASSERT_EQ(more.size(), 31u);
  EXPECT_EQ(more.front(), "M199");
  EXPECT_EQ(more.back(), "M229");
  EXPECT_THAT(rest, HasSubstr("231 items, 201&ndash;231 shown"));
  EXPECT_THAT(rest, HasSubstr("<span>Next</span>"));
  EXPECT_EQ(items(rest), count(rest, "</li>"));
  // a code that sorts between two shown ones starts the page after it, not at a fixed count
  EXPECT_EQ(shown(site.answer("GET", "/search?q=many&in=audio&lib=audio&after=4d313939a0").body)
                .front(),
            "M200");
  EXPECT_EQ(site.answer("GET", "/search?q=many&after=4d30").status, 400);  // no library
}

// An artist's and a media type's own lists, and an item's neighbours in the order it was
// opened from. 50 items: every other one by "Bo Lund" (some spelled "bo lund"), on LP or CD.
class NarrowedListsTest : public ::testing::Test {
 protected:
  NarrowedListsTest() {
    Station s(dir.path().string());
    openAll(s);
    for (int i = 0; i < 50; ++i) {
      const bool bo = i % 2 == 0;
      addAudio(s, code(i), bo ? (i % 6 == 0 ? "bo lund" : "Bo Lund") : "Artist " + std::to_string(i),
               "Title " + std::to_string(i), i % 5 == 0 ? "CD" : "LP");
      if (bo) byBo.push_back(code(i));
      if (i % 5 == 0) onCd.push_back(code(i));
    }
    addAudSel(s, code(4), 1, "One", *data::timeValue(" 0:03:05"));
    addAudSel(s, code(4), 2, "Two", *data::timeValue(" 1:58:00"));
    s.ctx.store.closeAll();
  }
  // Every item a narrowed list shows, page after page by its Next links.
  std::vector<std::string> walk(std::string target, const char* towards = "Next") {
    std::vector<std::string> all;
    for (int guard = 0; guard < 10 && !target.empty(); ++guard) {
      Reply r = site.answer("GET", target);
      EXPECT_EQ(r.status, 200) << target;
      std::vector<std::string> codes;
      static const std::regex link("/audio/item\\?code=([^&\"]*)");
      for (auto it = std::sregex_iterator(r.body.begin(), r.body.end(), link);
           it != std::sregex_iterator(); ++it)
        codes.push_back((*it)[1]);
      all.insert(std::string(towards) == "Next" ? all.end() : all.begin(), codes.begin(),
                 codes.end());
      target = href(r.body, towards);
    }
    return all;
  }
  InDir dir;
  Site site{dir.path().string()};
  std::vector<std::string> byBo, onCd;
};

TEST_F(NarrowedListsTest, AnArtistsAndAMediasListHoldExactlyTheirItemsAcrossPages) {
  // both spellings: the artist key folds capitals
  EXPECT_EQ(walk("/audio/artist?is=Bo+Lund"), byBo);
  EXPECT_EQ(walk("/audio/artist?is=Bo+Lund&end=1", "Previous"), byBo);
  std::vector<std::string> cd = walk("/audio/media?is=CD");
  EXPECT_EQ(cd, onCd);
  EXPECT_TRUE(walk("/audio/artist?is=Nobody").empty());
  // each list's artist and media cells lead to those lists
  const std::string byCode = site.answer("GET", "/audio/code").body;
  EXPECT_THAT(byCode, HasSubstr("<a href=\"/audio/artist?is=Bo%20Lund\">Bo Lund</a>"));
  EXPECT_THAT(byCode, HasSubstr("<td data-h=\"Media\"><a href=\"/audio/media?is=CD\">CD</a></td>"));
  EXPECT_THAT(byCode, HasSubstr("<td data-h=\"Code\" class=\"code\">C000</td>"));
  // the media types' page opens the narrowed lists
  EXPECT_EQ(site.answer("GET", "/audio/selections?is=x").status, 400);
}

TEST_F(NarrowedListsTest, AnItemLeadsToItsNeighboursInTheOrderItCameFromAndBack) {
  // opened from Bo Lund's list: the neighbours are Bo Lund's items
  const std::string list = site.answer("GET", "/audio/artist?is=Bo+Lund").body;
  const std::string first = href(list, "Title 0");
  ASSERT_THAT(first, HasSubstr("o=artist"));
  std::vector<std::string> seen;
  std::string target = first;
  for (int guard = 0; guard < 40 && !target.empty(); ++guard) {
    Reply r = site.answer("GET", target);
    ASSERT_EQ(r.status, 200) << target;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.body, m,
                                  std::regex("<dt>Code</dt><dd><span class=\"code\">([^<]*)<")));
    seen.push_back(m[1]);
    if (guard == 0) {
      EXPECT_THAT(r.body, HasSubstr("<span>Previous</span>"));
    }
    target = href(r.body, "Next: [^<]*");
  }
  EXPECT_EQ(seen, byBo);

  // back to the list at the item: the page that holds it, narrowed as before
  Reply item = site.answer("GET", "/audio/item?code=C030&o=artist&is=Bo%20Lund");
  const std::string back = href(item.body, "Back to the list");
  ASSERT_THAT(back, HasSubstr("is="));
  const std::string page = site.answer("GET", back).body;
  EXPECT_THAT(page, HasSubstr("code=C030&amp;"));
  EXPECT_THAT(page, Not(HasSubstr("code=C001&amp;")));
  // in code order by default; the item's artist and media lead to their lists
  Reply plain = site.answer("GET", "/audio/item?code=C004");
  EXPECT_THAT(href(plain.body, "Next: [^<]*"), HasSubstr("code=C005"));
  EXPECT_THAT(href(plain.body, "Previous: [^<]*"), HasSubstr("code=C003"));
  EXPECT_THAT(plain.body, HasSubstr("<a href=\"/audio/artist?is=Bo%20Lund\">Bo Lund</a>"));
  EXPECT_THAT(plain.body, HasSubstr("<a href=\"/audio/media?is=LP\">LP</a>"));
  // with the selections' total playing time
  EXPECT_THAT(plain.body, HasSubstr("playing time 2:01:05"));
  EXPECT_EQ(site.answer("GET", "/audio/item?code=C004&o=nowhere").status, 400);
}

TEST_F(NarrowedListsTest, TheStartPageDrawsItemsPerMediaTypeWithoutAScript) {
  const std::string body = site.answer("GET", "/").body;
  EXPECT_THAT(body, HasSubstr("Audio: 50 items, playing time 2:01:05"));
  EXPECT_THAT(body, HasSubstr("<svg class=\"bars\""));
  // the larger bar first, each labelled with its count and leading to its list
  const std::size_t lp = body.find(">LP</text>"), cd = body.find(">CD</text>");
  ASSERT_NE(lp, std::string::npos);
  ASSERT_NE(cd, std::string::npos);
  EXPECT_LT(lp, cd);
  EXPECT_THAT(body, HasSubstr(">40</text>"));
  EXPECT_THAT(body, HasSubstr(">10</text>"));
  EXPECT_THAT(body, HasSubstr("<a href=\"/audio/media?is=CD\">"));
  EXPECT_THAT(body, Not(HasSubstr("<script")));
  EXPECT_THAT(body, Not(HasSubstr("style=")));
}

std::string header(const Reply& r, const std::string& name) {
  for (const auto& [n, v] : r.headers)
    if (n == name) return v;
  return "";
}

// The pages the cache keeps carry a tag from the change counters, are answered 304 while it
// holds, and show a change made at another station on the very next request.
TEST_F(SiteTest, KeptPagesShowAChangeAtTheNextRequestAndAnswerTheirTagWith304) {
  const char* kept[] = {"/", "/audio/code", "/audio/code?end=1", "/media",
                        "/audio/item?code=C001", "/video/item?code=V1"};
  std::map<std::string, std::string> tags;
  for (const char* t : kept) {
    Reply r = site.answer("GET", t);
    ASSERT_EQ(r.status, 200) << t;
    tags[t] = header(r, "ETag");
    EXPECT_THAT(tags[t], ::testing::MatchesRegex("\"[0-9a-f-]+\"")) << t;
    EXPECT_FALSE(header(r, "Last-Modified").empty()) << t;
    EXPECT_EQ(header(r, "Cache-Control"), "private, no-cache") << t;
    Reply again = site.answer("GET", t);
    EXPECT_EQ(again.body, r.body) << t;
    Reply same = site.answer("GET", t, "", "\"other\", W/" + tags[t]);
    EXPECT_EQ(same.status, 304) << t;
    EXPECT_TRUE(same.body.empty());
    EXPECT_EQ(header(same, "ETag"), tags[t]);
    EXPECT_EQ(site.answer("GET", t, "", "\"other\"").status, 200) << t;
  }
  // deep pages and searches are made each time, with no tag to keep them by
  for (const char* t : {"/audio/code?from=C02", "/search?q=title"}) {
    Reply r = site.answer("GET", t);
    EXPECT_EQ(header(r, "ETag"), "") << t;
    EXPECT_EQ(site.answer("GET", t, "", "*").status, 200) << t;
  }

  {
    Station other(dir.path().string());
    openAll(other);
    auto& A = other.ctx.AUD;
    A.FILE->CLEAR();
    A.AUDIO_CODE.set("C001");
    A.FILE->GET(A.AUDIO_KEY);
    A.TITLE.set("Retitled");
    A.FILE->PUT();
    ASSERT_EQ(other.ctx.store.ERRORCODE(), 0);
    addAudio(other, "C000A", "New", "Added at a station", "CD");
    addAudio(other, "ZZZ", "Last", "At the end", "CD");
  }
  EXPECT_THAT(site.answer("GET", "/audio/item?code=C001").body, HasSubstr("Retitled"));
  EXPECT_THAT(site.answer("GET", "/audio/code").body, HasSubstr("Added at a station"));
  EXPECT_THAT(site.answer("GET", "/audio/code?end=1").body, HasSubstr("At the end"));
  EXPECT_THAT(site.answer("GET", "/").body, HasSubstr("<td>48</td>"));
  for (const char* t : {"/", "/audio/code", "/audio/code?end=1", "/audio/item?code=C001"}) {
    Reply r = site.answer("GET", t, "", tags[t]);
    EXPECT_EQ(r.status, 200) << t;
    EXPECT_NE(header(r, "ETag"), tags[t]) << t;
  }
  // files the change did not touch keep their pages and tags
  for (const char* t : {"/media", "/video/item?code=V1"})
    EXPECT_EQ(site.answer("GET", t, "", tags[t]).status, 304) << t;

  // a selection added to an item changes the item's page, through the selections' counter
  {
    Station other(dir.path().string());
    openAll(other);
    addVidSel(other, {"V1", 2, "A second film", "", "", "", 0, 0, "", {}});
  }
  Reply v = site.answer("GET", "/video/item?code=V1", "", tags["/video/item?code=V1"]);
  EXPECT_EQ(v.status, 200);
  EXPECT_THAT(v.body, HasSubstr("A second film"));
}

TEST_F(SiteTest, AccessKeyIsAskedForByEveryRequest) {
  const std::string key = "0123456789abcdef0123456789abcdef";
  Site guarded(dir.path().string(), key);
  EXPECT_EQ(guarded.answer("GET", "/").status, 403);
  EXPECT_EQ(guarded.answer("GET", "/style.css").status, 403);
  EXPECT_EQ(guarded.answer("GET", "/audio/code?key=wrong").status, 403);
  EXPECT_EQ(guarded.answer("GET", "/", "melvora_key=" + key.substr(1)).status, 403);
  EXPECT_EQ(guarded.answer("GET", "/", "other=" + key).status, 403);

  Reply in = guarded.answer("GET", "/audio/code?key=" + key + "&from=C01");
  EXPECT_EQ(in.status, 303);
  EXPECT_THAT(in.headers, ::testing::Contains(std::pair<std::string, std::string>(
                              "Location", "/audio/code?from=C01")));
  EXPECT_THAT(in.headers,
              ::testing::Contains(std::pair<std::string, std::string>(
                  "Set-Cookie", "melvora_key=" + key + "; Path=/; HttpOnly; SameSite=Strict")));
  Reply r = guarded.answer("GET", "/audio/code?from=C01", "a=b; melvora_key=" + key);
  EXPECT_EQ(r.status, 200);
  EXPECT_THAT(r.body, HasSubstr("Title 10"));
  // The redirect stays on this site whatever the path: "//host/..." would leave it.
  Reply away = guarded.answer("GET", "//elsewhere.example/x?key=" + key);
  EXPECT_EQ(away.status, 303);
  EXPECT_THAT(away.headers, ::testing::Contains(std::pair<std::string, std::string>(
                                "Location", "/%2Felsewhere.example/x")));
}

TEST_F(SiteTest, AnEmptyDirectoryShowsEmptyPagesAndWritesNothing) {
  InDir empty;
  Site bare(empty.path().string());
  for (const char* t : {"/", "/audio/code", "/video/selections", "/media", "/search?q=x"})
    EXPECT_EQ(bare.answer("GET", t).status, 200) << t;
  EXPECT_EQ(bare.answer("GET", "/audio/item?code=A").status, 404);
  // Reading must not create data or key files, even where none exist yet.
  EXPECT_TRUE(std::filesystem::is_empty(empty.path()));
}

TEST_F(SiteTest, MissingKeysAreReportedNotRebuilt) {
  std::filesystem::remove(dir.path() / "AUDIO.K02");
  Reply r = site.answer("GET", "/audio/artist");
  EXPECT_EQ(r.status, 503);
  EXPECT_THAT(r.body, HasSubstr("AUDIO.DAT: KEY FILE MUST BE REBUILT"));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "AUDIO.K02"));
}

// The offline page's data: the base64 text of its data block, unpacked.
std::string offlineData(const std::string& page) {
  const std::string open = "<pre id=\"d\" hidden>";
  const std::size_t at = page.find(open), end = page.find("</pre>", at);
  if (at == std::string::npos || end == std::string::npos) return "";
  static const std::string b64 =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string packed;
  unsigned v = 0;
  int bits = 0;
  for (std::size_t i = at + open.size(); i < end && page[i] != '='; ++i) {
    v = (v << 6) | static_cast<unsigned>(b64.find(page[i]));
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      packed += char((v >> bits) & 0xFF);
    }
  }
  z_stream z{};
  inflateInit2(&z, 15 + 16);
  z.next_in = reinterpret_cast<Bytef*>(packed.data());
  z.avail_in = static_cast<uInt>(packed.size());
  std::string out;
  char buf[1 << 14];
  int r;
  do {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    r = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
  } while (r == Z_OK);
  inflateEnd(&z);
  return r == Z_STREAM_END ? out : "";
}

TEST_F(SiteTest, ExportHtmlHoldsEveryItemAsTextWithOneScriptAllowedByItsHash) {
  const std::string out = (dir.path() / "catalogue.html").string();
  std::string a0 = "melvora", a1 = "export", a2 = "html", a3 = "-o", a4 = out;
  char* argv[] = {a0.data(), a1.data(), a2.data(), a3.data(), a4.data(), nullptr};
  const auto old = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  const int status = exportHtmlCommand(5, argv);
  std::filesystem::current_path(old);
  ASSERT_EQ(status, 0);
  const std::string page = readFile(out);
  EXPECT_THAT(page, HasSubstr("script-src 'sha256-"));
  std::size_t scripts = 0;
  for (std::size_t at = page.find("<script"); at != std::string::npos;
       at = page.find("<script", at + 1))
    ++scripts;
  EXPECT_EQ(scripts, 1u);
  EXPECT_THAT(page, Not(HasSubstr("alert(1)")));  // every text is in the packed data

  const std::string data = offlineData(page);
  ASSERT_FALSE(data.empty());
  // texts as JSON strings, which the page's script only ever puts on the page as text; each
  // control byte as its picture, the comment's lines joined by \n
  for (const char* t : {"\"<script>alert(1)</script>\"", "\"Tom & \\\"Jerry's\\\"\"",
                        "\"line \xE2\x98\xBA with a \xE2\x86\x90[2J control\\n\\nthird & last\"",
                        "\"Long play \xC2\xA3\"", "\"Ada Lindqvist\"", "\"The Ferry\"",
                        "\"sel & comment\""})
    EXPECT_THAT(data, HasSubstr(t));
  for (unsigned char c : data) EXPECT_GE(c, 0x20) << int(c);
  // every item once, in code order within its library; repeated texts once
  std::size_t last = 0;
  for (int i = 0; i < 45; ++i) {
    const std::size_t at = data.find("[\"" + code(i) + "\",");
    ASSERT_NE(at, std::string::npos) << code(i);
    EXPECT_GT(at, last);
    last = at;
  }
  EXPECT_THAT(data, HasSubstr("[\"ESC\","));
  EXPECT_THAT(data, HasSubstr("\"v\":[[\"V1\","));
  std::size_t lps = 0;
  for (std::size_t at = data.find("\"LP\""); at != std::string::npos;
       at = data.find("\"LP\"", at + 1))
    ++lps;
  EXPECT_EQ(lps, 2u);  // the shared text, and the media type's own record
  // the filter's folded text of each item, in the same order, each ended by U+0001
  const std::size_t h = data.find("\"h\":\"");
  ASSERT_NE(h, std::string::npos);
  const std::string hay = data.substr(h);
  std::size_t ends = 0;
  for (std::size_t at = hay.find("\\u0001"); at != std::string::npos;
       at = hay.find("\\u0001", at + 1))
    ++ends;
  EXPECT_EQ(ends, 47u);
  EXPECT_THAT(hay, HasSubstr("\\nV1\\nSTUDIO\\nFILMS\\nVHS\\n\\nTAPE\\nTHE FERRY\\nA NOTE"
                             "\\nADA LINDQVIST\\nTOM VELL\\nINES MARR\\u0001"));
  EXPECT_THAT(hay, HasSubstr("\\nLONG PLAY \xC2\xA3"));  // the media type's name
  EXPECT_FALSE(std::filesystem::exists(out + ".part"));
}

}  // namespace
}  // namespace melvora::web
