// Running subcommands in a scratch catalogue directory and seeing what they print.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "companions/common.h"
#include "companions/companions.h"
#include "support/child.h"
#include "support/temp_dir.h"

namespace melvora::companions::testing {

using melvora::testing::Child;
using melvora::testing::TempDir;

// A fresh directory that is the current one while the object lives.
class InDir {
 public:
  // old_ is read before the body changes directory, so it holds the place to return to. The
  // current directory belongs to the whole process: relative names in a test, and in the
  // subcommands it runs, resolve inside the scratch directory. Nested objects must end in reverse
  // order.
  InDir() : old_(std::filesystem::current_path()) { std::filesystem::current_path(dir_.path); }
  ~InDir() { std::filesystem::current_path(old_); }
  const std::filesystem::path& path() const { return dir_.path; }

 private:
  // Destroyed after the destructor's body has run, so the process has already left the directory
  // when its TempDir goes.
  TempDir dir_;
  std::filesystem::path old_;
};

// What one run gave back: status is the return value of run(), not a process's exit status, and
// the two texts are kept apart.
struct Result {
  int status;
  std::string out, err;
};

// Runs "melvora ARGS..."; `input` is what standard input holds; `env`, when given, is the file
// layer the catalogue's files are reached through.
inline Result melvora(std::vector<std::string> args, const std::string& input = "",
                      std::shared_ptr<store::Env> env = nullptr) {
  // The name goes in before the pointers are taken: argv points into the strings of args, so args
  // must not grow or change after the loop. The closing null is not counted, since the count comes
  // from args.
  args.insert(args.begin(), "melvora");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::ostringstream out, err;
  std::istringstream in(input);
  // Only the C++ streams are diverted, within this process; bytes written straight to descriptors
  // 1 or 2 are not captured.
  auto* o = std::cout.rdbuf(out.rdbuf());
  auto* e = std::cerr.rdbuf(err.rdbuf());
  auto* i = std::cin.rdbuf(in.rdbuf());
  int status = env ? run(static_cast<int>(args.size()), argv.data(), std::move(env))
                   : run(static_cast<int>(args.size()), argv.data());
  // The old buffers go back before the local string streams are destroyed, or the global streams
  // would point at dead buffers.
  std::cout.rdbuf(o);
  std::cerr.rdbuf(e);
  std::cin.rdbuf(i);
  std::cout.clear();
  std::cin.clear();
  return {status, out.str(), err.str()};
}

// An existing file is truncated and rewritten in place, so it keeps its inode and mode, and a link
// is followed. The temporary stream closes at the end of the statement, so the text can be read
// back on return.
inline void writeFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}
// A file that cannot be opened reads as an empty string; a test that must tell missing from empty
// checks existence itself.
inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Opens every file of a station on `dir`, creating what is missing.
inline void openAll(Station& s) {
  for (store::File* f :
       {&s.ctx.AUDIO, &s.ctx.VIDEO, &s.ctx.MEDIA, &s.ctx.AUD_SEL, &s.ctx.VID_SEL, &s.ctx.USER})
    if (auto e = openShared(s.ctx.store, *f, true); !e.empty()) throw std::runtime_error(e);
}

// Memo text from lines, each padded to the width.
inline std::string memoOf(const std::vector<std::string>& lines, int width) {
  std::string m;
  for (auto l : lines) {
    // Cuts a longer line as well as padding a shorter one: "ab" and "c" at width 4 give "ab  c
    // ", 8 characters with no separator.
    l.resize(static_cast<std::size_t>(width), ' ');
    m += l;
  }
  return m;
}

inline void addAudio(Station& s, const std::string& code, const std::string& artist,
                     const std::string& title, const std::string& media,
                     const std::vector<std::string>& comment = {}) {
  auto& A = s.ctx.AUD;
  A.FILE->CLEAR();
  A.AUDIO_CODE.set(code), A.ARTIST.set(artist), A.TITLE.set(title), A.MEDIA.set(media);
  A.COMMENT.set(memoOf(comment, data::ITEM_MEMO_WIDTH));
  A.FILE->ADD();
  if (s.ctx.store.ERRORCODE()) throw std::runtime_error("ADD audio: " + s.ctx.store.ERROR());
}

// Three audio items with comments, in the current directory.
inline void seedThree() {
  // The station is gone when this returns, so later subcommands open the files for themselves.
  Station s;
  openAll(s);
  addAudio(s, "A1", "Alpha", "One", "LP", {"memo one"});
  addAudio(s, "A2", "Beta", "Two", "CD", {"memo two"});
  addAudio(s, "A3", "Gamma", "Three", "CD", {"memo three"});
}

inline void addVideo(Station& s, const std::string& code, const std::string& artist,
                     const std::string& title, const std::string& media,
                     const std::vector<std::string>& comment = {}) {
  auto& V = s.ctx.VID;
  // Clears the record first, so values set for an earlier one do not carry over into fields not
  // set here.
  V.FILE->CLEAR();
  V.VIDEO_CODE.set(code), V.ARTIST.set(artist), V.TITLE.set(title), V.MEDIA.set(media);
  V.COMMENT.set(memoOf(comment, data::ITEM_MEMO_WIDTH));
  V.FILE->ADD();
  if (s.ctx.store.ERRORCODE()) throw std::runtime_error("ADD video: " + s.ctx.store.ERROR());
}

inline void addAudSel(Station& s, const std::string& code, int number, const std::string& title,
                      std::int64_t length = 0, const std::vector<std::string>& comment = {}) {
  auto& S = s.ctx.SEA;
  S.FILE->CLEAR();
  S.ITEM_CODE.set(code), S.NUMBER.setNum(number), S.TITLE.set(title), S.LENGTH.setNum(length);
  S.COMMENT.set(memoOf(comment, data::SEL_MEMO_WIDTH));
  S.FILE->ADD();
  if (s.ctx.store.ERRORCODE()) throw std::runtime_error("ADD aud sel: " + s.ctx.store.ERROR());
}

struct VSel {
  std::string code;
  int number;
  std::string title, director, actor, actress;
  // Independent of the time text, as addVidSel stores both unchecked: 1:30:00 is 5400 seconds, so
  // a matching stop from a start of 0 is 54000.
  std::int64_t start = 0, stop = 0;  // tenths
  std::string time;                  // " 1:30:00"
  std::vector<std::string> comment;
};
inline void addVidSel(Station& s, const VSel& v) {
  auto& S = s.ctx.SEL;
  S.FILE->CLEAR();
  S.ITEM_CODE.set(v.code), S.NUMBER.setNum(v.number), S.TITLE.set(v.title);
  S.DIRECTOR.set(v.director), S.ACTOR.set(v.actor), S.ACTRESS.set(v.actress);
  S.CNT_ST.setNum(v.start), S.CNT_END.setNum(v.stop), S.TIME_LENG.set(v.time);
  S.COMMENT.set(memoOf(v.comment, data::SEL_MEMO_WIDTH));
  S.FILE->ADD();
  if (s.ctx.store.ERRORCODE()) throw std::runtime_error("ADD vid sel: " + s.ctx.store.ERROR());
}

}  // namespace melvora::companions::testing
