// find through the substring indexes against find reading every record: the same hits, byte for
// byte, while another station changes the catalogue, and when an index is stale, damaged or
// belongs to another history of the files.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "helpers.h"
#include "store/maintenance.h"

namespace melvora::companions::testing {
namespace {

namespace fs = std::filesystem;

// Every part of every hit, so that two searches compare whole.
class AllOf final : public FindFormat {
 public:
  void heading(std::string& out, bool video) const override { out += video ? "[V]" : "[A]"; }
  void item(std::string& out, const FoundItem& it) const override {
    out += "{" + std::string(it.code) + "|" + std::string(it.artist) + "|" + std::string(it.title) +
           "|" + std::string(it.media) + (it.found ? "|f" : "|-") + (it.matched ? "m" : "-");
    for (auto c : it.comment) out += "/" + std::string(c);
  }
  void beforeSelection(std::string& out, bool first) const override { out += first ? "<" : ","; }
  void selection(std::string& out, const FoundSelection& s) const override {
    out += std::to_string(s.number) + ":" + std::string(s.title) + "|" + std::string(s.director) +
           "|" + std::string(s.actor) + "|" + std::string(s.actress) + "|" + s.counter + "|" +
           s.time;
    for (auto c : s.comment) out += "/" + std::string(c);
  }
  void close(std::string& out, std::size_t n) const override {
    out += "}" + std::to_string(n) + "\n";
  }
};
class Collect final : public FindSink {
 public:
  void group(bool, std::string_view) override { out += "#"; }
  void text(std::string_view t) override { out += t; }
  void end(bool video) override { out += video ? "$V\n" : "$A\n"; }
  std::string out;
};

std::string found(Station& s, const std::string& text, const std::string& in, bool indexed) {
  AllOf f;
  Collect c;
  bool any = false;
  auto e = findMatches(s.ctx, text, in, f, c, &any, indexed);
  return e + (any ? "1" : "0") + c.out;
}

// Texts of a few syllables, so that trigrams repeat across records and many texts match.
struct Texts {
  std::mt19937 rng{27};
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); }
  std::string words(int most) {
    static const char* const syl[] = {"ka", "mo", "ri", "sea",       "night", "the", "ne", " ",
                                      "Lo", "TI", "a",  "\x82t\x82", "x",     "ou",  "  "};
    std::string s;
    for (int i = 0, n = 1 + pick(most); i < n; ++i) s += syl[pick(15)];
    for (char& c : s)
      if (pick(4) == 0 && c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    return s;
  }
  std::vector<std::string> lines() {
    std::vector<std::string> l;
    for (int i = 0, n = pick(4); i < n; ++i) l.push_back(pick(3) ? words(12) : "");
    return l;
  }
  std::string code(int i) { return (pick(2) ? "ka" : "MO") + std::to_string(i); }
  // A text to look for: a piece of what the records hold, or made up.
  std::string query() {
    std::string w = words(4);
    const std::size_t from = std::size_t(pick(int(w.size())));
    w = w.substr(from, std::size_t(1 + pick(7)));
    for (char& c : w)
      if (pick(3) == 0 && c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return w;
  }
};

void seed(Station& s, Texts& t, int items) {
  for (int i = 0; i < items; ++i) {
    const std::string code = t.code(i);
    if (i % 3 == 2)
      addVideo(s, code, t.words(5), t.words(6), t.words(2), t.lines());
    else
      addAudio(s, code, t.words(5), t.words(6), t.words(2), t.lines());
    for (int n = 1; n <= 2; ++n) {
      // some selections name an item that is not there, or none at all
      const std::string of = t.pick(10) == 0 ? (t.pick(2) ? "" : "NONE" + std::to_string(i)) : code;
      const int number = of.empty() ? (2 * i + n) % 999 + 1 : n;  // blank codes share a key
      if (i % 3 == 2)
        addVidSel(s, {of, number, t.words(6), t.words(3), t.words(3), t.words(3), n, 10 * n,
                      " 1:00:00", t.lines()});
      else
        addAudSel(s, of, number, t.words(6), 60 * n, t.lines());
    }
  }
}

// Another station's updates: changed texts, deleted records and new ones.
void change(Station& s, Texts& t, int updates, int& next) {
  for (int u = 0; u < updates; ++u) {
    store::File* files[] = {&s.ctx.AUDIO, &s.ctx.AUD_SEL, &s.ctx.VIDEO, &s.ctx.VID_SEL};
    store::File& f = *files[t.pick(4)];
    const int what = t.pick(6);
    if (what == 0) {
      const std::string code = t.code(next++);
      if (&f == &s.ctx.VIDEO || &f == &s.ctx.VID_SEL)
        addVideo(s, code, t.words(5), t.words(6), t.words(2), t.lines());
      else
        addAudio(s, code, t.words(5), t.words(6), t.words(2), t.lines());
      continue;
    }
    f.GET(std::int64_t(1 + t.pick(int(f.RECORDS()) + 5)));
    if (s.ctx.store.ERRORCODE()) continue;  // a deleted or missing record
    if (what == 1) {
      f.DELETE();
    } else {
      const int field = f.fieldIndex("TITLE");
      f.setText(field, t.words(6));
      f.setMemo(memoOf(t.lines(), &f == &s.ctx.AUDIO || &f == &s.ctx.VIDEO ? data::ITEM_MEMO_WIDTH
                                                                           : data::SEL_MEMO_WIDTH));
      f.PUT();
    }
    ASSERT_EQ(s.ctx.store.ERRORCODE(), 0) << s.ctx.store.ERROR();
  }
}

// Searches for many texts, each both ways, in every part of the catalogue.
void compare(Station& s, Texts& t, int searches, const char* phase) {
  static const char* const ins[] = {"all", "audio", "video", "selections"};
  int hits = 0;
  for (int i = 0; i < searches; ++i) {
    const std::string q = t.query(), in = ins[t.pick(4)];
    const std::string a = found(s, q, in, true), b = found(s, q, in, false);
    ASSERT_EQ(a, b) << phase << ": \"" << q << "\" in " << in;
    hits += a[0] == '1';
  }
  EXPECT_GT(hits, searches / 4) << phase;  // the texts do find things
}

std::string triOf(const char* dat) {
  return std::string(dat, std::strlen(dat) - 4) + ".TRI";
}

TEST(FindIndex, GivesTheHitsOfReadingEveryRecord) {
  InDir d;
  Texts t;
  Station s, other;
  openAll(s);
  openAll(other);
  seed(s, t, 240);
  int next = 1000;
  compare(s, t, 100, "built");
  for (const char* f : {"AUDIO.DAT", "VIDEO.DAT", "AUD_SEL.DAT", "VID_SEL.DAT"})
    EXPECT_TRUE(fs::exists(triOf(f))) << f;
  const auto built = fs::last_write_time("AUD_SEL.TRI");
  for (int round = 0; round < 4; ++round) {
    change(other, t, 20, next);
    compare(s, t, 40, "after another station's updates");
  }
  EXPECT_EQ(fs::last_write_time("AUD_SEL.TRI"), built) << "the ring named the changed records";
  // More updates than the data header's ring names: each index is built again.
  const auto before = fs::last_write_time("AUD_SEL.TRI");
  for (int i = 0; i < 600; ++i) {
    other.ctx.AUD_SEL.GET(std::int64_t(1 + i % 100));
    if (other.ctx.store.ERRORCODE()) continue;
    other.ctx.AUD_SEL.setText(other.ctx.AUD_SEL.fieldIndex("TITLE"), t.words(6));
    other.ctx.AUD_SEL.PUT();
    ASSERT_EQ(other.ctx.store.ERRORCODE(), 0);
  }
  compare(s, t, 60, "after many updates");
  EXPECT_NE(fs::last_write_time("AUD_SEL.TRI"), before);
}

TEST(FindIndex, ADamagedOrMissingIndexIsBuiltAgain) {
  InDir d;
  Texts t;
  Station s;
  openAll(s);
  seed(s, t, 150);
  compare(s, t, 30, "built");
  // garbled pages of every index, one cut short, one gone
  for (const char* f : {"AUDIO.TRI", "AUD_SEL.TRI"}) {
    std::string b = readFile(f);
    ASSERT_GT(b.size(), 8192u);
    for (std::size_t i = 4100; i < b.size(); i += 997) b[i] = char(b[i] ^ 0x5A);
    writeFile(f, b);
  }
  fs::resize_file("VIDEO.TRI", 5000);
  fs::remove("VID_SEL.TRI");
  compare(s, t, 60, "damaged");
  EXPECT_TRUE(fs::exists("VID_SEL.TRI"));
}

// n records of each file get new titles (the same number of updates each time).
void retitle(Station& s, Texts& t, int n) {
  for (store::File* f : {&s.ctx.AUDIO, &s.ctx.AUD_SEL, &s.ctx.VIDEO, &s.ctx.VID_SEL})
    for (int i = 1; i <= n; ++i) {
      f->GET(std::int64_t(i));
      ASSERT_EQ(s.ctx.store.ERRORCODE(), 0);
      f->setText(f->fieldIndex("TITLE"), t.words(6));
      f->PUT();
      ASSERT_EQ(s.ctx.store.ERRORCODE(), 0);
    }
}

TEST(FindIndex, AnIndexOfAnotherHistoryOfTheFilesIsNotUsed) {
  InDir d;
  Texts t;
  {
    Station s;
    openAll(s);
    seed(s, t, 150);
  }
  fs::create_directory("copy");
  for (auto& e : fs::directory_iterator("."))
    if (e.is_regular_file()) fs::copy_file(e.path(), fs::path("copy") / e.path().filename());
  {
    Station s;
    openAll(s);
    retitle(s, t, 30);
    compare(s, t, 20, "before the copy is put back");  // indexes built after these updates
  }
  // The copy comes back without the indexes and takes as many updates, other ones: its change
  // counters reach the indexes' again.
  for (auto& e : fs::directory_iterator("copy"))
    fs::copy_file(e.path(), e.path().filename(), fs::copy_options::overwrite_existing);
  Station s;
  openAll(s);
  retitle(s, t, 30);
  compare(s, t, 40, "after the copy came back");
  retitle(s, t, 1);  // past the indexes' count now: the ring's entry of it tells them apart
  compare(s, t, 40, "after the copy came back and one more update");
}

}  // namespace
}  // namespace melvora::companions::testing
