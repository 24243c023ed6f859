// The help file as shipped: every topic once, with a name the window can look up, a title in
// words and a text.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "lookup/help_source.h"
#include "screen/screen.h"

namespace fs = std::filesystem;
using namespace melvora::screen;

namespace {

struct Topic {
  std::string name, title, fragment;
  int lines = 0;  // of text, blank ones too
};

// The topics of the fragments in help/, read as a person writing them sees them.
std::vector<Topic> shippedTopics(std::string* all) {
  std::vector<Topic> topics;
  std::vector<fs::path> fragments;
  for (const auto& e : fs::directory_iterator(fs::path(MELVORA_SOURCE_DIR) / "help"))
    if (e.path().extension() == ".hlp") fragments.push_back(e.path());
  std::sort(fragments.begin(), fragments.end());
  for (const auto& p : fragments) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    *all += ss.str();
    std::istringstream lines(ss.str());
    for (std::string line; std::getline(lines, line);) {
      if (!line.empty() && line[0] == '#') continue;
      if (line.empty() || line[0] != '@') {
        if (!topics.empty() && line.find_first_not_of(' ') != std::string::npos)
          ++topics.back().lines;
        continue;
      }
      Topic t;
      t.fragment = p.filename().string();
      t.name = melvora::testing::helpTopicName(line);
      const auto cut = line.find(' ');
      if (cut != std::string::npos && line.find_first_not_of(' ', cut) != std::string::npos)
        t.title = line.substr(line.find_first_not_of(' ', cut));
      topics.push_back(t);
    }
  }
  return topics;
}

}  // namespace

TEST(HelpFile, EveryTopicOnceWithATitleAndText) {
  std::string all;
  const auto topics = shippedTopics(&all);
  std::map<std::string, std::string> seen;  // topic -> fragment it came from
  for (const Topic& t : topics) {
    SCOPED_TRACE(t.name + " in " + t.fragment);
    EXPECT_LE(t.name.size(), 8u);
    auto [it, fresh] = seen.emplace(t.name, t.fragment);
    EXPECT_TRUE(fresh) << "also in " << it->second;
    EXPECT_FALSE(t.title.empty());
    EXPECT_LE(t.title.size(), 40u) << "a title is a few words";
    EXPECT_GT(t.lines, 0);
  }
  EXPECT_GT(topics.size(), 40u);
  EXPECT_TRUE(seen.count(Console::EDITING_TOPIC));
}

// Through the window, as the program reads the put-together file: the title on top, the text
// below, and the editing keys at the foot of a field's help.
TEST(HelpFile, WindowsShowTheirTitlesInWords) {
  std::string all;
  shippedTopics(&all);
  const fs::path file =
      fs::temp_directory_path() / ("melvora-help-" + std::to_string(::getpid()) + ".HLP");
  std::ofstream(file, std::ios::binary) << all;
  struct Case {
    const char* topic;
    const char* title;
    const char* text;  // a piece of its first line
    bool field;
  };
  const Case cases[] = {
      {"START_HL", "Main menu", "The main menu.", false},
      {"A_C_LKP", "Audio library by code", "in order of their codes", false},
      {"AUD_TITL", "Title of the item", "The title of the item", true},
      {"LENGTH", "Playing length", "The playing length", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.topic);
    Headless term;
    Console con(term);
    con.helpFile(file.string());
    EXPECT_THROW(con.showHelp(c.topic, c.field ? Console::EDITING_TOPIC : ""),
                 Headless::ScriptExhausted);
    EXPECT_NE(term.row(4).find(std::string(" ") + c.title + " "), std::string::npos) << term.row(4);
    EXPECT_NE(term.row(5).find(c.text), std::string::npos) << term.row(5);
    std::string window;
    for (int r = 5; r <= 20; ++r) window += term.row(r);
    EXPECT_EQ(window.find("Editing keys:") != std::string::npos, c.field);
  }
  fs::remove(file);
}
