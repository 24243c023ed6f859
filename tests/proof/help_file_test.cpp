// The help file as shipped: every topic once, with a name the window can look up.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

namespace fs = std::filesystem;

TEST(HelpFile, EveryTopicOnceAndNoLongerThanEightCharacters) {
  std::map<std::string, std::string> seen;  // topic -> fragment it came from
  int topics = 0;
  for (const auto& e : fs::directory_iterator(fs::path(MELVORA_SOURCE_DIR) / "help")) {
    if (e.path().extension() != ".hlp") continue;
    std::ifstream in(e.path());
    for (std::string line; std::getline(in, line);) {
      if (line.empty() || line[0] != '@') continue;
      std::string topic = line.substr(1);
      while (!topic.empty() && (topic.back() == ' ' || topic.back() == '\r')) topic.pop_back();
      ++topics;
      EXPECT_LE(topic.size(), 8u) << topic << " in " << e.path().filename();
      auto [it, fresh] = seen.emplace(topic, e.path().filename().string());
      EXPECT_TRUE(fresh) << topic << " in " << e.path().filename() << " and " << it->second;
    }
  }
  EXPECT_GT(topics, 40);
}
