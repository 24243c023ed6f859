// The help fragments of the source as the screens' tests read them: topic lines are
// "@NAME Title in words", the text follows.
#pragma once

#include <fstream>
#include <string>

namespace melvora::testing {

// The name of a topic line ("" for any other line).
inline std::string helpTopicName(const std::string& line) {
  if (line.size() < 2 || line[0] != '@') return "";
  return line.substr(1, line.find_first_of(" \t\r") - 1);
}

// The first line of a topic's text in a fragment of help/ ("" if it has none).
inline std::string helpFirstLine(const std::string& fragment, const std::string& topic) {
  std::ifstream in(std::string(MELVORA_SOURCE_DIR) + "/help/" + fragment);
  for (std::string l; std::getline(in, l);)
    if (helpTopicName(l) == topic) return std::getline(in, l) ? l : std::string();
  return "";
}

}  // namespace melvora::testing
