#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "companions/helpers.h"
#include "web/web.h"

namespace melvora::web {
namespace {

using companions::Station;
using namespace companions::testing;
using ::testing::HasSubstr;
using ::testing::Not;

std::string code(int i) {
  char b[16];
  std::snprintf(b, sizeof b, "C%03d", i);
  return b;
}

// 45 audio items C000..C044 (artists in reverse order), a video item with a selection, and
// texts that must be escaped.
void seed(Station& s) {
  openAll(s);
  for (int i = 0; i < 45; ++i)
    addAudio(s, code(i), "Artist " + std::to_string(100 - i), "Title " + std::to_string(i),
             i % 2 ? "CD" : "LP");
  addAudio(s, "ESC", "Tom & \"Jerry's\"", "<script>alert(1)</script>", "LP",
           {"line \x01 with a \x1B[2J control", "", "third & last"});
  addAudSel(s, "ESC", 1, "<b>bold</b>", *data::timeValue(" 0:03:05"), {"sel & comment"});
  addAudSel(s, "ESC", 2, "Second");
  addVideo(s, "V1", "Studio", "Films", "VHS", {"tape"});
  addVidSel(s, {"V1", 1, "The Ferry", "Ada Lindqvist", "Tom Vell", "Ines Marr", 0, 2125,
                " 0:24:10", {"a note"}});
  auto& M = s.ctx.MED;
  M.FILE->CLEAR();
  M.MEDIA_CODE.set("LP"), M.MEDIA_NAME.set("Long play \x9C");
  M.FILE->ADD();
  s.ctx.store.closeAll();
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
  static std::string href(const std::string& body, const std::string& label) {
    std::smatch m;
    if (!std::regex_search(body, m, std::regex("<a href=\"([^\"]*)\">" + label + "</a>")))
      return "";
    return std::regex_replace(m[1].str(), std::regex("&amp;"), "&");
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
      {"/search?q=title+4", 200, "Title 44"},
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
    backward.insert(backward.begin(), codes.begin(), codes.end());
    target = href(r.body, "Previous");
  }
  EXPECT_EQ(backward, all);

  // Another station deletes items before the second page and adds one in it: the second
  // page's link still starts right after the item it was made from.
  Reply first = site.answer("GET", "/audio/code");
  const std::string next = href(first.body, "Next");
  ASSERT_THAT(next, HasSubstr("after="));
  {
    Station other(dir.path().string());
    openAll(other);
    for (int i : {2, 5, 7}) {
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
  EXPECT_EQ(byArtist[0], "C040");  // "Artist 60", any capitals
}

TEST_F(SiteTest, ItemPageShowsEverythingEscaped) {
  Reply r = site.answer("GET", "/audio/item?code=ESC");
  ASSERT_EQ(r.status, 200);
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
  EXPECT_THAT(r.body, HasSubstr("Director Ada Lindqvist"));
  r = site.answer("GET", "/search?q=%26+last");  // a comment line
  EXPECT_THAT(r.body, HasSubstr("third &amp; last"));
  EXPECT_THAT(site.answer("GET", "/search?q=title&in=video").body, HasSubstr("Nothing matches"));
  EXPECT_THAT(site.answer("GET", "/search?q=ferry&in=selections").body, HasSubstr("The Ferry"));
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
  const std::string body = site.answer("GET", "/search?q=many&in=audio").body;
  EXPECT_THAT(body, HasSubstr("<span class=\"count\">231 items</span>"));
  EXPECT_THAT(body, HasSubstr("31 more not shown"));
  std::vector<std::string> codes;
  static const std::regex entry("<li>(?:<a href=\"/audio/item\\?code=|<span class=\"code\">)(M[0-9]+)");
  for (auto it = std::sregex_iterator(body.begin(), body.end(), entry);
       it != std::sregex_iterator(); ++it)
    codes.push_back((*it)[1]);
  ASSERT_EQ(codes.size(), 200u);
  EXPECT_EQ(codes[0], "M000");
  EXPECT_EQ(codes[1], "M0005");
  EXPECT_EQ(codes[199], "M198");
  EXPECT_THAT(body, HasSubstr("<span class=\"code\">M0005</span> <span class=\"empty\">(no item "
                              "with this code)</span><ul class=\"sels\"><li><span class=\"num\">1"
                              "</span> Many orphan</li><li><span class=\"num\">2</span> Many orphan "
                              "too</li></ul></li>\n"));
  // every list shown is closed: the last item shown ends before the count of the rest
  auto count = [&](const std::string& t) {
    std::size_t n = 0;
    for (std::size_t at = body.find(t); at != std::string::npos; at = body.find(t, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("<ul"), count("</ul>"));
  EXPECT_EQ(count("<li>"), count("</li>"));
  EXPECT_THAT(body, HasSubstr("</ul></li>\n</ul>\n<p class=\"more\">31 more"));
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
  EXPECT_TRUE(std::filesystem::is_empty(empty.path()));
}

TEST_F(SiteTest, MissingKeysAreReportedNotRebuilt) {
  std::filesystem::remove(dir.path() / "AUDIO.K02");
  Reply r = site.answer("GET", "/audio/artist");
  EXPECT_EQ(r.status, 503);
  EXPECT_THAT(r.body, HasSubstr("AUDIO.DAT: KEY FILE MUST BE REBUILT"));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "AUDIO.K02"));
}

TEST_F(SiteTest, ExportHtmlHoldsEveryItemEscapedWithOneScriptAllowedByItsHash) {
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
  EXPECT_THAT(page, HasSubstr("&lt;script&gt;alert(1)&lt;/script&gt;"));
  EXPECT_THAT(page, HasSubstr("Ada Lindqvist"));
  EXPECT_THAT(page, HasSubstr("Long play \xC2\xA3"));
  std::size_t scripts = 0;
  for (std::size_t at = page.find("<script"); at != std::string::npos;
       at = page.find("<script", at + 1))
    ++scripts;
  EXPECT_EQ(scripts, 1u);
  std::size_t articles = 0;
  for (std::size_t at = page.find("<article>"); at != std::string::npos;
       at = page.find("<article>", at + 1))
    ++articles;
  EXPECT_EQ(articles, 47u);  // 46 audio, 1 video
  EXPECT_FALSE(std::filesystem::exists(out + ".part"));
}

}  // namespace
}  // namespace melvora::web
