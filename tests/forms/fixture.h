// Stations for the form tests: a context with its own headless console on a temporary
// catalogue directory, and helpers that put records straight into the files.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "data/data.h"
#include "forms/form.h"
#include "forms/forms.h"
#include "store/env.h"
#include "support/temp_dir.h"

namespace melvora::formtest {

namespace fs = std::filesystem;
using screen::Headless;
using melvora::testing::TempDir;
using screen::Key;

// The real file layer, whose writes fail as on a full disk while `full` is set, or once
// `writesLeft` more writes have gone through (-1: never).
class FullDiskEnv : public store::EnvWrapper {
 public:
  FullDiskEnv() : EnvWrapper(store::defaultEnv()) {}
  std::atomic<bool> full{false};
  std::atomic<int> writesLeft{-1};
  ssize_t pwrite(int fd, const void* b, size_t n, off_t o) override {
    if (refuse()) return -1;
    return EnvWrapper::pwrite(fd, b, n, o);
  }
  int truncate(int fd, off_t s) override {
    if (refuse()) return -1;
    return EnvWrapper::truncate(fd, s);
  }
  ssize_t copy(int from, off_t fromOff, int to, off_t toOff, size_t n) override {
    return Env::copy(from, fromOff, to, toOff, n);  // through the full disk's pwrite
  }

 private:
  bool refuse() {
    if (!full) {
      int left = writesLeft;
      if (left < 0) return false;
      if (left > 0) {
        --writesLeft;
        return false;
      }
      full = true;
    }
    errno = ENOSPC;
    return true;
  }
};

// The headless keyboard, which also keeps the screen as it stood when the program last asked
// for a key: a script that runs out leaves the screen the user would be looking at.
class Keys : public Headless {
 public:
  Key readKey(int timeoutMs) override {
    seen = shown;
    seenRow = cursorRow;
    seenCol = cursorCol;
    if (onRead) onRead(*this);
    return Headless::readKey(timeoutMs);
  }
  void present(const screen::Grid& g, int r, int c, bool v) override {
    Headless::present(g, r, c, v);
    if (onPresent) onPresent(*this);
  }
  // The text at row r, column c, n cells of the screen when the last key was asked for.
  std::string at(int r, int c, int n) const {
    std::string s;
    for (int i = 0; i < n && c - 1 + i < screen::COLS; ++i)
      s += static_cast<char>(seen[r - 1][c - 1 + i].ch);
    return s;
  }
  screen::Cell cellAt(int r, int c) const { return seen[r - 1][c - 1]; }
  bool seenText(std::string_view t) const {
    for (int r = 1; r <= screen::ROWS; ++r)
      if (at(r, 1, screen::COLS).find(t) != std::string::npos) return true;
    return false;
  }

  screen::Grid seen{};
  int seenRow = 0, seenCol = 0;  // the cursor then
  std::function<void(Keys&)> onRead, onPresent;
};

// Leaves a comment field forward the long way: Down moves down its lines and past the last.
inline std::vector<Key> leaveMemo(int lines) {
  return std::vector<Key>(static_cast<std::size_t>(lines), screen::K_DOWN);
}

// Whether another station, in a process of its own, finds record n of the file held.
inline bool heldElsewhere(const fs::path& dir, const store::FileDecl& decl, std::int64_t n) {
  pid_t pid = ::fork();
  if (pid == 0) {
    store::Store s(dir.string());
    store::File& f = s.declare(decl);
    f.SHARE();
    f.HOLD(0.1);
    f.GET(n);
    int code = s.ERRORCODE();
    ::_exit(code == store::E_ALREADY_HELD ? 1 : code == 0 ? 0 : 2);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_NE(WEXITSTATUS(status), 2) << "the other station could not read the record";
  return WIFEXITED(status) && WEXITSTATUS(status) == 1;
}

inline std::string pad(std::string s, std::size_t n) {
  s.resize(n, ' ');
  return s;
}

// One station: its own console and keyboard script, its own store on the shared directory.
struct Station {
  Keys keys;
  screen::Console con{keys};
  data::Context ctx;

  explicit Station(const fs::path& dir, std::shared_ptr<store::Env> env = nullptr)
      : ctx(dir.string(), con, std::move(env)) {
    ctx.store.setDurable(false);
    for (store::File* f : {&ctx.AUDIO, &ctx.VIDEO, &ctx.MEDIA, &ctx.AUD_SEL, &ctx.VID_SEL}) {
      f->SHARE();
      if (ctx.store.ERRORCODE() == store::E_FILE_NOT_FOUND) {
        f->CREATE();
        f->CLOSE();
        f->SHARE();
      }
      EXPECT_EQ(ctx.store.ERRORCODE(), 0) << f->decl().name << ": " << ctx.store.ERROR();
    }
  }

  // Runs a procedure on the keys pushed so far. False if it read past the end of the script:
  // the test's keys did not lead where they should have.
  bool run(const data::Procedure& p) {
    try {
      p(ctx);
    } catch (const Headless::ScriptExhausted&) {
      return false;
    }
    return true;
  }

  // Prepares an add as a caller does: blank buffer, no current record.
  void prepareAdd(store::File& f) {
    f.CLEAR();
    f.GET(std::int64_t{0});
    ctx.ACTION = 1;
  }
  // Prepares a change or delete of the record the buffer's key value finds.
  void prepare(store::File& f, store::KeyRef key, int action) {
    f.GET(key);
    ASSERT_EQ(ctx.store.ERRORCODE(), 0) << ctx.store.ERROR();
    ctx.ACTION = static_cast<std::int16_t>(action);
  }

  void addAudio(const std::string& code, const std::string& artist = "Artist",
                const std::string& title = "Title", const std::string& media = "",
                const std::string& comment = "") {
    auto& a = ctx.AUD;
    ctx.AUDIO.CLEAR();
    a.AUDIO_CODE.set(code);
    a.ARTIST.set(artist);
    a.TITLE.set(title);
    a.MEDIA.set(media);
    a.COMMENT.set(comment);
    ctx.AUDIO.ADD();
    ASSERT_EQ(ctx.store.ERRORCODE(), 0) << ctx.store.ERROR();
  }
  void addMedia(const std::string& code, const std::string& name) {
    ctx.MEDIA.CLEAR();
    ctx.MED.MEDIA_CODE.set(code);
    ctx.MED.MEDIA_NAME.set(name);
    ctx.MEDIA.ADD();
    ASSERT_EQ(ctx.store.ERRORCODE(), 0) << ctx.store.ERROR();
  }
  void addAudioSel(const std::string& item, int number, const std::string& title) {
    ctx.AUD_SEL.CLEAR();
    ctx.SEA.ITEM_CODE.set(item);
    ctx.SEA.NUMBER.setNum(number);
    ctx.SEA.TITLE.set(title);
    ctx.AUD_SEL.ADD();
    ASSERT_EQ(ctx.store.ERRORCODE(), 0) << ctx.store.ERROR();
  }

  // Reads the audio item with this code into the buffer; false if there is none.
  bool findAudio(const std::string& code) {
    ctx.AUD.AUDIO_CODE.set(code);
    ctx.AUDIO.GET(ctx.AUD.AUDIO_KEY);
    return ctx.store.ERRORCODE() == 0;
  }
  bool findAudioSel(const std::string& item, int number) {
    ctx.AUD_SEL.CLEAR();
    ctx.SEA.ITEM_CODE.set(item);
    ctx.SEA.NUMBER.setNum(number);
    ctx.AUD_SEL.GET(ctx.SEA.MAIN_KEY);
    return ctx.store.ERRORCODE() == 0;
  }

  std::string message() const { return ctx.MESSAGE; }
};

}  // namespace melvora::formtest
