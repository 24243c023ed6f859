// A small catalogue in a temporary directory, a keyboard that types while a report prints,
// a printer that keeps what it gets, and the expected page bytes written from the layouts.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <deque>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "data/data.h"
#include "reports/printer.h"
#include "reports/reports.h"
#include "screen/screen.h"
#include "support/temp_dir.h"

namespace melvora::reports::testing {

namespace fs = std::filesystem;
using melvora::testing::TempDir;
using screen::Key;

// Keys typed while a report prints become visible one at a time, each after a number of
// keyboard checks; the device-error prompt gets the answers and leaves a picture of the grid.
class Desk : public screen::Headless {
 public:
  void typeAfter(int checks, Key k) { typed_.push_back({checks, k}); }
  void answer(const std::vector<Key>& keys) {
    answers_.insert(answers_.end(), keys.begin(), keys.end());
  }

  Key peekKey() override {
    ++checks;
    if (onCheck) onCheck();
    return typedReady() ? typed_.front().second : screen::K_NONE;
  }
  Key readKey(int) override {
    if (typedReady()) {
      Key k = typed_.front().second;
      typed_.pop_front();
      return k;
    }
    prompts.push_back(shown);
    if (onPrompt) onPrompt();
    if (answers_.empty()) throw ScriptExhausted{};
    Key k = answers_.front();
    answers_.pop_front();
    return k;
  }

  std::size_t typedLeft() const { return typed_.size(); }

  int checks = 0;
  std::function<void()> onCheck;      // what happens meanwhile, at each look at the keyboard
  std::function<void()> onPrompt;     // what the user does before answering
  std::vector<screen::Grid> prompts;  // the grid as shown each time the prompt waited

 private:
  bool typedReady() const { return !typed_.empty() && checks > typed_.front().first; }
  std::deque<std::pair<int, Key>> typed_;
  std::deque<Key> answers_;
};

// Keeps the bytes of each write; refuses the writes whose numbers (from 1, the probe's
// being the first) are listed.
class MemPrinter : public Printer {
 public:
  std::string bytes;
  std::vector<std::string> writes;  // every write attempted, refused ones included
  std::set<int> refuse;
  Fault fault = Fault::OffLine;
  bool opened = false, closed = false;

  const std::string& name() const override { return name_; }
  Result open() override {
    opened = true;
    return {};
  }
  Result write(std::string_view b) override {
    writes.emplace_back(b);
    if (refuse.erase(static_cast<int>(writes.size()))) return {fault, 0};
    bytes.append(b);
    return {};
  }
  Result close() override {
    closed = true;
    return {};
  }

 private:
  std::string name_ = "PRN";
};

struct Catalogue {
  TempDir dir;
  Desk desk;
  screen::Console con{desk};
  data::Context ctx{dir.path.string(), con};

  Catalogue() {
    ctx.store.setDurable(false);
    for (store::File* f :
         {&ctx.AUDIO, &ctx.VIDEO, &ctx.MEDIA, &ctx.AUD_SEL, &ctx.VID_SEL, &ctx.USER}) {
      f->CREATE();
      EXPECT_EQ(ctx.store.ERRORCODE(), 0) << f->decl().name << ": " << ctx.store.ERROR();
    }
    owner("Pat Collector");
  }

  void owner(const std::string& name) { ctx.USE.NAME.set(name); }

  void media(const std::string& code, const std::string& name) {
    ctx.MEDIA.CLEAR();
    ctx.MED.MEDIA_CODE.set(code);
    ctx.MED.MEDIA_NAME.set(name);
    add(ctx.MEDIA);
  }
  void audio(const std::string& code, const std::string& artist, const std::string& title,
             const std::string& media, const std::string& comment) {
    ctx.AUDIO.CLEAR();
    ctx.AUD.AUDIO_CODE.set(code);
    ctx.AUD.ARTIST.set(artist);
    ctx.AUD.TITLE.set(title);
    ctx.AUD.MEDIA.set(media);
    ctx.AUD.COMMENT.set(comment);
    add(ctx.AUDIO);
  }
  void video(const std::string& code, const std::string& artist, const std::string& title,
             const std::string& media, const std::string& comment) {
    ctx.VIDEO.CLEAR();
    ctx.VID.VIDEO_CODE.set(code);
    ctx.VID.ARTIST.set(artist);
    ctx.VID.TITLE.set(title);
    ctx.VID.MEDIA.set(media);
    ctx.VID.COMMENT.set(comment);
    add(ctx.VIDEO);
  }
  void selection(const std::string& item, int number, const std::string& title,
                 const std::string& director, const std::string& actor, const std::string& actress,
                 const std::string& comment) {
    ctx.VID_SEL.CLEAR();
    ctx.SEL.ITEM_CODE.set(item);
    ctx.SEL.NUMBER.setNum(number);
    ctx.SEL.TITLE.set(title);
    ctx.SEL.DIRECTOR.set(director);
    ctx.SEL.ACTOR.set(actor);
    ctx.SEL.ACTRESS.set(actress);
    ctx.SEL.TIME_LENG.set(" 1:30:00");
    ctx.SEL.COMMENT.set(comment);
    add(ctx.VID_SEL);
  }

  std::string print(Report r) {
    MemPrinter p;
    printReport(ctx, r, p);
    EXPECT_TRUE(p.closed);
    return p.bytes;
  }

 private:
  void add(store::File& f) {
    f.ADD();
    ASSERT_EQ(ctx.store.ERRORCODE(), 0) << f.decl().name << ": " << ctx.store.ERROR();
  }
};

// ---- expected bytes, from the layout tables ----

inline std::string blanks(int n) {
  return std::string(static_cast<std::size_t>(n), ' ');
}

// One printed line: (column, width, text) cells, each cut or padded to its width.
inline std::string cells(std::initializer_list<std::tuple<int, int, std::string>> cs) {
  std::string s;
  for (const auto& [col, width, text] : cs) {
    EXPECT_LE(s.size(), static_cast<std::size_t>(col - 1)) << "cells overlap at " << col;
    s.resize(static_cast<std::size_t>(col - 1), ' ');
    std::string v = text.substr(0, static_cast<std::size_t>(width));
    v.resize(static_cast<std::size_t>(width), ' ');
    s += v;
  }
  return s;
}

// titleBlanks is written per report from its title column, not computed.
inline std::string header(const std::string& program, int titleBlanks, const std::string& title,
                          const std::string& owner) {
  return cells({{37, 8, program}}) + "\n\r" + blanks(titleBlanks) + title + "\n\n\r" + blanks(8) +
         "Personal Library of " + cells({{1, 45, owner}}) + "\r\n\n\r";
}

inline std::string footer(int bodyLines, const std::string& page3) {
  return "\r" + std::string(static_cast<std::size_t>(47 - bodyLines), '\n') + "\n\r" + blanks(70) +
         "PAGE " + page3 + "\r\n\r\f\r";
}

inline std::string rule() {
  return std::string(80, '\xC4') + "\r\n\n\r";
}

inline const std::string kProbe = "\r";
inline const std::string kClosing = "\r";

inline std::string audioHeader(const std::string& owner = "Pat Collector") {
  return header("Melvora", 30, "Audio Library Report", owner);
}

// A comment of 60-character lines (15 of them at most), from its lines.
inline std::string memo(std::initializer_list<std::string> lines, int width = 60) {
  std::string m;
  for (const std::string& l : lines) {
    std::string x = l.substr(0, static_cast<std::size_t>(width));
    x.resize(static_cast<std::size_t>(width), ' ');
    m += x;
  }
  return m;
}

// The number of LFs: how many lines a run of bytes moves the paper.
inline int lines(const std::string& s) {
  int n = 0;
  for (char c : s) n += c == '\n';
  return n;
}

}  // namespace melvora::reports::testing
