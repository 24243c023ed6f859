// The help window over a read, the help file's topics, and damaged help files.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "fixture.h"

namespace melvora::screen::test {
namespace {

namespace fs = std::filesystem;

// Two ways of seeing the help window are used. shows() runs a console of its own that answers with
// Esc and remembers what was presented. Other tests let the key script run out while the window is
// up and then look at `term`, which keeps the last grid presented.
struct HelpTest : ScreenTest {
  fs::path dir;
  void SetUp() override {
    // The process number in the name keeps test processes running side by side from deleting each
    // other's files.
    dir = fs::temp_directory_path() / ("melvora_help_" + std::to_string(::getpid()));
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }
  std::string write(const std::string& name, const std::string& body) {
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // its path is returned. Binary mode keeps "\r\n" and control bytes exactly as the test wrote
    // them.
    std::ofstream(dir / name, std::ios::binary) << body;
    return (dir / name).string();
  }
  // Searches the terminal, not the console's grid, and one row at a time, so a phrase broken over
  // two rows is not found.
  bool onScreen(const std::string& s) const {
    for (int r = 1; r <= ROWS; ++r)
      if (term.row(r).find(s) != std::string::npos) return true;
    return false;
  }
  // Opens help on `topic`, records whether `want` was shown, closes it with Esc.
  bool shows(const std::string& topic, const std::string& want) {
    bool seen = false;
    // Stands between the console and `term`. The window is gone by the time showHelp returns, so
    // the search has to happen at each present and its result has to be kept.
    struct Probe : Backend {
      HelpTest& t;
      const std::string& want;
      bool& seen;
      Probe(HelpTest& t, const std::string& w, bool& s) : t(t), want(w), seen(s) {}
      void present(const Grid& g, int r, int c, bool v) override {
        // Forwarding comes first because onScreen reads `term`; in the other order the search
        // would see the previous grid.
        t.term.present(g, r, c, v);
        seen |= t.onScreen(want);
      }
      // Esc is the answer to every read, so the help window closes by itself and shows() needs no
      // key script.
      Key readKey(int) override { return K_ESC; }
      Key peekKey() override { return K_NONE; }
      void beep() override {}
    } probe(*this, want, seen);
    // A separate console is used, so `con` and its open screens are untouched, though `term` ends
    // up holding this console's last grid.
    Console c(probe);
    c.helpFile(helpPath);
    c.showHelp(topic);
    return seen;
  }
  // Read by shows() alone; `con` gets its file through its own helpFile call, so a test that uses
  // both must set both.
  std::string helpPath;
};

const char* const FILE_TEXT =
    "# comments are skipped\n"
    "@CODE\n"
    "The code of the item.\r\n"
    "Up to five characters.\n"
    "@SCREEN\n"
    "About this screen.\n"
    "@DEFAULT\n"
    "General help.\n"
    "@EMPTY\n"
    "\n";

TEST_F(HelpTest, F1OpensTheFieldsTopicElseTheScreensElseTheDefault) {
  con.helpFile(write("MELVORA.HLP", FILE_TEXT));
  con.help("DEFAULT");
  std::string a = "x", b = "y", c = "z";
  ScreenDecl d;
  d.help = "SCREEN";
  // The first field names its topic in lower case while the file has "CODE", and the second field
  // names none.
  d.items = {entry(1, 1, Var::text(&a), Picture::text(3), {}, "code"),
             entry(2, 1, Var::text(&b), Picture::text(3))};
  auto s = con.open(d);
  s->displayFields();
  const Grid before = con.grid();
  // The window takes the Esc, so the Enter is the first key to reach the field and the one that
  // ends the read.
  term.push({K_F1, K_ESC, K_ENTER});
  EXPECT_EQ(s->readField(), 1) << "help is not an ending key";
  EXPECT_EQ(s->lastKey(), K_ENTER);
  EXPECT_EQ(term.beeps, 0);
  EXPECT_EQ(a, "x  ");
  EXPECT_TRUE(con.grid() == before);

  // What the windows showed: checked through a probe backend, one per topic.
  helpPath = (dir / "MELVORA.HLP").string();
  EXPECT_TRUE(shows("CODE", "The code of the item."));
  EXPECT_TRUE(shows("code", "Up to five characters.")) << "topics in either case";
  EXPECT_TRUE(shows("SCREEN", "About this screen."));
  EXPECT_TRUE(shows("NOSUCH", "No help for this topic can be found"));
  // A topic that exists but holds nothing but blank lines has its own message, distinct from the
  // one for an unknown topic.
  EXPECT_TRUE(shows("EMPTY", "No help is available"));
  EXPECT_FALSE(shows("CODE", "About this screen.")) << "a topic ends at the next";
  helpPath = (dir / "MISSING.HLP").string();
  EXPECT_TRUE(shows("CODE", "Help file cannot be found"));
}

TEST_F(HelpTest, FallbackToScreenAndDefaultTopics) {
  con.helpFile(write("MELVORA.HLP", FILE_TEXT));
  struct Case {
    const char* name;
    std::string screenTopic, defaultTopic, want;
  };
  const Case cases[] = {
      {"the screen's topic", "SCREEN", "DEFAULT", "About this screen."},
      {"the default topic", "", "DEFAULT", "General help."},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(t.name);
    std::string a = "x";
    con.help(t.defaultTopic);
    ScreenDecl d;
    d.help = t.screenTopic;
    d.items = {entry(1, 1, Var::text(&a), Picture::text(3))};
    auto s = con.open(d);
    // The script runs out while the window is up, so `shown` holds the window.
    term.push(K_SHIFT_F1);
    // F1 opens the window and the next read finds no key, so the exception leaves the window on
    // the terminal for the check that follows.
    EXPECT_THROW(s->readField(), Headless::ScriptExhausted);
    EXPECT_TRUE(onScreen(t.want));
  }
  // Keys in the window are its own: only Enter reaches the field.
  std::string a = "x";
  ScreenDecl d;
  d.help = "SCREEN";
  d.items = {entry(1, 1, Var::text(&a), Picture::text(3))};
  auto s = con.open(d);
  s->displayFields();
  // Down, PgDn and "q" are spent in the window. If "q" reached the field, its value would no
  // longer be "x" padded to three.
  term.push({K_F1, K_DOWN, K_PGDN, 'q', K_ESC, K_ENTER});
  EXPECT_EQ(s->readField(), 1);
  EXPECT_EQ(s->lastKey(), K_ENTER);
  EXPECT_EQ(a, "x  ");
  EXPECT_EQ(term.pending(), 0u);
}

// The window's top line: the topic's title in words, else its name.
TEST_F(HelpTest, TitleInWordsElseTheTopicsName) {
  // The title is the rest of the topic line with the blanks around it removed. The file covers a
  // padded title, none at all, one of 80 characters that is cut to 64, and one with an escape byte
  // that must appear as a blank.
  helpPath = write("MELVORA.HLP",
                   "@CODE   Code of the item  \nThe code.\n"
                   "@bare\nNo title.\n"
                   "@LONGTITL " +
                       std::string(80, 'w') +
                       "\ntext\n"
                       "@CTRL \x1b[31mred\ntext\n");
  con.helpFile(helpPath);
  struct Case {
    const char* topic;
    std::string top;  // what the top line holds, blanks around it
  };
  const Case cases[] = {
      {"code", " Code of the item "},
      {"BARE", " BARE "},
      {"LONGTITL", " " + std::string(64, 'w') + " "},
      {"CTRL", "  [31mred "},
      {"NOSUCH", " NOSUCH "},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(t.topic);
    EXPECT_THROW(con.showHelp(t.topic), Headless::ScriptExhausted);
    // Row 4 is the window's top line. Requiring the line character on both sides proves that the
    // title is set off by exactly one blank at each end.
    EXPECT_NE(term.row(4).find("\xC4" + t.top + "\xC4"), std::string::npos) << term.row(4);
  }
  EXPECT_TRUE(shows("CODE", "The code.")) << "the title is not part of the text";
  // The two blanks at the end matter: in the frame a single blank and then the line character
  // follow the title, so this string could match only if the title were also shown as a line of
  // text.
  EXPECT_FALSE(shows("CODE", "Code of the item  ")) << "nor a line of it";
}

// Entry and comment fields show the editing keys at the foot of their own help; menus and
// pauses do not, and a file without the editing page shows the field's text alone.
TEST_F(HelpTest, EditingKeysAtTheFootOfEveryEntryFieldsHelp) {
  const std::string body =
      "@FIELD  One field\nAbout the field.\n"
      "@EDITKEYS Editing keys\nLeft, Right move.\n\n";
  struct Case {
    const char* name;
    Item item;
    bool foot;
  };
  std::string v = "ab";
  Item pauseItem = pause(1, 1);
  // The helper for a pause is called without a topic, so it is set on the item afterwards.
  pauseItem.help = "FIELD";
  const Case cases[] = {
      {"entry field", entry(1, 1, Var::text(&v), Picture::text(4), {}, "FIELD"), true},
      {"comment field", memo(1, 1, 2, 4, Var::text(&v), {}, "FIELD"), true},
      {"pause", pauseItem, false},
  };
  for (bool withPage : {true, false}) {
    // Cutting the text at "@EDITKEYS" leaves a file with the field's topic but no editing page.
    con.helpFile(write("MELVORA.HLP", withPage ? body : body.substr(0, body.find("@EDITKEYS"))));
    for (const Case& t : cases) {
      SCOPED_TRACE(std::string(t.name) + (withPage ? "" : ", no editing page"));
      ScreenDecl d;
      d.items = {t.item};
      auto s = con.open(d);
      term.push(K_F1);
      EXPECT_THROW(s->readField(), Headless::ScriptExhausted);
      EXPECT_TRUE(onScreen("About the field."));
      EXPECT_TRUE(onScreen(" One field "));
      const bool foot = t.foot && withPage;
      // The colon tells the heading at the foot from the title " Editing keys " that the page has
      // when it is opened as a topic.
      EXPECT_EQ(onScreen("Editing keys:"), foot);
      EXPECT_EQ(onScreen("Left, Right move."), foot);
      // the page follows the field's text after a blank line
      if (foot) {
        // The top line is row 4, the field's single line of text is row 5 and the blank line is
        // row 6, so the heading falls on row 7.
        EXPECT_NE(term.row(7).find("Editing keys:"), std::string::npos) << term.row(7);
      }
    }
  }
  // The editing page asked for itself is not shown twice.
  con.helpFile(write("MELVORA.HLP", body));
  // The topic and the page for the foot are the same here, so the page must appear once, under its
  // own title.
  EXPECT_THROW(con.showHelp("EDITKEYS", Console::EDITING_TOPIC), Headless::ScriptExhausted);
  EXPECT_FALSE(onScreen("Editing keys:"));
  EXPECT_TRUE(onScreen(" Editing keys "));
}

TEST_F(HelpTest, LongTextScrolls) {
  std::string body = "@LONG\n";
  for (int i = 1; i <= 40; ++i) body += "line " + std::to_string(i) + "\n";
  helpPath = write("MELVORA.HLP", body);
  con.helpFile(helpPath);
  // The window shows 16 lines. PgDn moves the first one from 1 to 17 and Down moves it to 18, so
  // the last is 18 + 15 = 33.
  term.push({K_PGDN, K_DOWN});
  // After PgDn and Down the window shows lines 18 onwards; the script then runs out.
  EXPECT_THROW(con.showHelp("LONG"), Headless::ScriptExhausted);
  EXPECT_TRUE(onScreen("line 18 "));
  EXPECT_FALSE(onScreen("line 17 "));
  EXPECT_TRUE(onScreen("line 33 "));
  EXPECT_FALSE(onScreen("line 34"));
  EXPECT_TRUE(con.grid() == Grid{}) << "the window is taken down even when leaving by exception";
}

TEST_F(HelpTest, DamagedFilesNeverCrashOrHang) {
  // After the topic line come all 256 byte values in order. The newline among them is byte 10, so
  // "#" and "@" fall in the middle of a line and must be taken as text.
  std::string binary = "@BIN\n";
  for (int i = 0; i < 256; ++i) binary += static_cast<char>(i);
  // The topic name is cut to 8 characters, so asking for eight T's finds it. The second topic ends
  // with the file and must keep its unfinished last line.
  std::string overlong = "@" + std::string(5000, 'T') + "\nlong topic\n@OK\nfine";  // no newline
  // One line of 3 MiB, which has to be wrapped into the window like any other long line.
  std::string huge = "@HUGE\n" + std::string(3 << 20, 'x');
  struct Case {
    const char* name;
    std::string body, topic, want;
  };
  const Case cases[] = {
      {"binary bytes", binary, "BIN", "!\"#$%&"},
      {"overlong topic cut to 8", overlong, "TTTTTTTT", "long topic"},
      {"no final newline", overlong, "OK", "fine"},
      {"huge file", huge, "HUGE", "xxxxxxxx"},
      {"empty file", "", "X", "No help for this topic can be found"},
      {"only a topic line", "@", "", "No help for this topic can be found"},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(t.name);
    helpPath = write("DAMAGED.HLP", t.body);
    EXPECT_TRUE(shows(t.topic, t.want));
  }
}

TEST_F(HelpTest, LinesWiderThanTheWindowAreWrappedNotCut) {
  // The window is 66 columns wide. The first line has 60 + 1 + 16 = 77 characters and breaks at
  // its blank, which keeps the tail whole. The second has no blank and is split by width into 66,
  // 66 and 18.
  helpPath = write("MELVORA.HLP", "@WIDE\n" + std::string(60, 'a') + " tail-of-the-line\n" +
                                      std::string(150, 'b') + "\n");
  EXPECT_TRUE(shows("WIDE", "tail-of-the-line"));
  EXPECT_TRUE(shows("WIDE", std::string(66, 'b')));
  EXPECT_TRUE(shows("WIDE", " " + std::string(18, 'b') + " "));
}

TEST_F(HelpTest, FileInTheCurrentDirectoryIsFoundFirst) {
  write("MELVORA.HLP", "@HERE\nfrom the current directory\n");
  const fs::path was = fs::current_path();
  fs::current_path(dir);
  helpPath = "MELVORA.HLP";
  // Kept in a variable so that the old directory is restored before the check, and before TearDown
  // removes the one the test moved into.
  const bool found = shows("HERE", "from the current directory");
  fs::current_path(was);
  EXPECT_TRUE(found);
}

}  // namespace
}  // namespace melvora::screen::test
