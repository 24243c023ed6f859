// The help window and the help file. The file is read afresh each time help is asked for
// (it is small, and may be replaced while the program runs); what is read is capped so that
// a damaged or huge file cannot exhaust memory or time.
#include <algorithm>
#include <filesystem>
#include <fstream>

#include "screen/internal.h"

#ifndef MELVORA_DATADIR
#define MELVORA_DATADIR "/usr/local/share/melvora"
#endif

namespace melvora::screen {

namespace {
constexpr std::size_t MAX_FILE = 1 << 20;  // bytes read of the help file
constexpr std::size_t MAX_LINES = 5000;    // lines kept of one topic
constexpr std::size_t TOPIC_LEN = 8;

// A topic line's name is its first word; the rest of the line is its title.
struct TopicLine {
  std::string key;    // upper case, at most 8 characters
  std::string title;  // as written, blanks around it dropped
};

TopicLine topicLine(std::string_view s) {
  constexpr std::string_view BLANKS = " \t\r";
  TopicLine t;
  const auto a = s.find_first_not_of(BLANKS);
  if (a == std::string_view::npos) return t;
  s = s.substr(a);
  const auto nameEnd = std::min(s.find_first_of(BLANKS), s.size());
  t.key = std::string(s.substr(0, std::min(nameEnd, TOPIC_LEN)));
  for (char& c : t.key) c = asciiUpper(c);
  s = s.substr(nameEnd);
  if (const auto b = s.find_first_not_of(BLANKS); b != std::string_view::npos) {
    s = s.substr(b);
    t.title = std::string(s.substr(0, s.find_last_not_of(BLANKS) + 1));
  }
  return t;
}

std::optional<std::string> readCapped(const std::filesystem::path& p) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(p, ec)) return std::nullopt;
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::string data(MAX_FILE, '\0');
  in.read(data.data(), static_cast<std::streamsize>(data.size()));
  data.resize(static_cast<std::size_t>(in.gcount()));
  return data;
}

std::optional<std::string> findHelpFile(const std::string& name) {
  namespace fs = std::filesystem;
  std::vector<fs::path> places;
  const fs::path given(name);
  places.push_back(given);
  if (!given.is_absolute()) {
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (!ec) {
      places.push_back(exe.parent_path() / given);
      // an installed tree moved or unpacked elsewhere: PREFIX/bin/melvora finds
      // PREFIX/share/melvora wherever PREFIX now is
      places.push_back(exe.parent_path().parent_path() / "share" / "melvora" / given);
    }
    places.push_back(fs::path(MELVORA_DATADIR) / given);
  }
  for (const auto& p : places)
    if (auto data = readCapped(p)) return data;
  return std::nullopt;
}

// A line as the window shows it: tabs to the next multiple of 8, control bytes as blanks.
std::string displayLine(std::string_view raw) {
  std::string out;
  for (char ch : raw) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '\t') {
      do out += ' ';
      while (out.size() % 8 != 0);
    } else {
      out += ch;
    }
    if (out.size() > 200) break;
  }
  blankUndisplayable(out);
  return out;
}

// A topic of the help file: its title and text, blank lines at the end dropped.
struct Topic {
  bool found = false;
  std::string title;
  std::vector<std::string> lines;
};

Topic findTopic(std::string_view data, const std::string& topic) {
  const std::string want = topicLine(topic).key;
  Topic t;
  bool inTopic = false;
  std::size_t at = 0;
  while (at < data.size()) {
    auto end = data.find('\n', at);
    if (end == std::string::npos) end = data.size();
    std::string_view line = data.substr(at, end - at);
    at = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty() && line[0] == '#') continue;
    if (!line.empty() && line[0] == '@') {
      if (t.found) break;
      const TopicLine tl = topicLine(line.substr(1));
      inTopic = t.found = !want.empty() && tl.key == want;
      if (inTopic) t.title = displayLine(tl.title);
      continue;
    }
    if (inTopic && t.lines.size() < MAX_LINES) t.lines.push_back(displayLine(line));
  }
  while (!t.lines.empty() && t.lines.back().find_first_not_of(' ') == std::string::npos)
    t.lines.pop_back();
  return t;
}

// Lines wider than the window are wrapped at a blank where there is one, so no text is lost.
std::vector<std::string> wrap(const std::vector<std::string>& in, std::size_t width) {
  std::vector<std::string> out;
  for (const std::string& raw : in) {
    std::string line = raw;
    bool rest = true;
    while (line.size() > width) {
      std::size_t cut = line.rfind(' ', width);
      if (cut == std::string::npos || cut == 0) cut = width;
      out.push_back(line.substr(0, cut));
      const auto next = line.find_first_not_of(' ', cut);
      line = next == std::string::npos ? std::string() : line.substr(next);
      rest = !line.empty();
    }
    if (rest) out.push_back(line);
  }
  return out;
}
}  // namespace

void Console::showHelp(const std::string& topic, const std::string& foot) {
  Impl& ci = *impl_;
  constexpr int ROW = 4, COL = 6, H = 18, W = 70, FG = 0, BG = 3;
  constexpr int TEXT_ROWS = H - 2, TEXT_COLS = W - 4;
  std::vector<std::string> text;
  std::string title;
  if (const auto data = findHelpFile(ci.helpName); !data) {
    text = {"Help file cannot be found"};
  } else {
    Topic t = findTopic(*data, topic);
    title = t.title;
    text = !t.found          ? std::vector<std::string>{"No help for this topic can be found"}
           : t.lines.empty() ? std::vector<std::string>{"No help is available"}
                             : std::move(t.lines);
    if (!foot.empty() && topicLine(foot).key != topicLine(topic).key) {
      Topic f = findTopic(*data, foot);
      if (!f.lines.empty()) {
        text.emplace_back();
        if (!f.title.empty()) text.push_back(f.title + ":");
        text.insert(text.end(), f.lines.begin(), f.lines.end());
      }
    }
  }
  // A topic without a title of its own shows its name, so that it can still be told apart.
  if (title.empty()) title = topicLine(topic).key;
  title = " " + title.substr(0, TEXT_COLS - 2) + " ";
  const std::vector<std::string> lines = wrap(text, TEXT_COLS);
  const Rect all{};
  static constexpr std::string_view HINT = " Up Down PgUp PgDn   Esc: close ";
  const int count = static_cast<int>(lines.size());
  const int maxTop = std::max(0, count - TEXT_ROWS);
  int top = 0;
  const Overlay overlay(ci);
  for (;;) {
    drawBox(ci, ROW, COL, H, W, FG, BG);
    ci.putText(ROW, COL + (W - static_cast<int>(title.size())) / 2, title, FG, BG, all);
    ci.putText(ROW + H - 1, COL + W - 2 - static_cast<int>(HINT.size()), HINT, FG, BG, all);
    for (int r = 0; r < TEXT_ROWS && top + r < count; ++r) {
      std::string l = lines[static_cast<std::size_t>(top + r)].substr(0, TEXT_COLS);
      ci.putText(ROW + 1 + r, COL + 2, l, FG, BG, all);
    }
    if (top > 0) ci.put(ROW + 1, COL + W - 1, 0x1E, FG, BG);           // more above
    if (top < maxTop) ci.put(ROW + H - 2, COL + W - 1, 0x1F, FG, BG);  // more below
    switch (ci.take()) {
      case K_ESC:
      case K_ENTER:
        return;
      case K_UP:
        top = std::max(0, top - 1);
        break;
      case K_DOWN:
        top = std::min(maxTop, top + 1);
        break;
      case K_PGUP:
        top = std::max(0, top - TEXT_ROWS);
        break;
      case K_PGDN:
        top = std::min(maxTop, top + TEXT_ROWS);
        break;
      case K_HOME:
        top = 0;
        break;
      case K_END:
        top = maxTop;
        break;
      default:
        break;
    }
  }
}

}  // namespace melvora::screen
