#include "screen/terminal.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

#include "screen/cp437.h"

namespace melvora::screen {
namespace {

// A small terminal of our own that plays back the writer's output: cursor moves, colours,
// clearing and glyphs. Anything else it finds (a raw control byte, a sequence the writer
// should never send) is recorded as a fault.
struct Playback {
  struct Shown {
    char32_t cp = U' ';
    int fg = 7, bg = 0;
    bool bold = false;
  };
  Shown cells[ROWS][COLS];
  int row = 0, col = 0;
  int fg = 7, bg = 0;
  bool bold = false;
  int glyphs = 0;
  int bells = 0;
  std::vector<std::string> faults;

  void sgr(const std::string& params) {
    std::size_t pos = 0;
    while (pos <= params.size()) {
      std::size_t end = params.find(';', pos);
      if (end == std::string::npos) end = params.size();
      const int v = std::atoi(params.substr(pos, end - pos).c_str());
      if (v == 0)
        fg = 37, bg = 40, bold = false;
      else if (v == 1)
        bold = true;
      else if ((v >= 30 && v <= 37) || (v >= 90 && v <= 97))
        fg = v;
      else if (v >= 40 && v <= 47)
        bg = v;
      else
        faults.push_back("SGR " + std::to_string(v));
      pos = end + 1;
    }
  }

  void play(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
      const auto b = static_cast<unsigned char>(s[i]);
      if (b == 0x1B) {
        if (i + 1 < s.size() && (s[i + 1] == '=' || s[i + 1] == '>')) {  // keypad mode
          i += 2;
          continue;
        }
        if (i + 1 >= s.size() || s[i + 1] != '[') {
          faults.push_back("bare Esc");
          ++i;
          continue;
        }
        std::size_t j = i + 2;
        while (j < s.size() && static_cast<unsigned char>(s[j]) >= 0x20 &&
               static_cast<unsigned char>(s[j]) <= 0x3F)
          ++j;
        if (j >= s.size()) {
          faults.push_back("sequence cut short");
          return;
        }
        const std::string params(s.substr(i + 2, j - i - 2));
        const char f = s[j];
        if (f == 'H') {
          int r = 1, c = 1;
          std::sscanf(params.c_str(), "%d;%d", &r, &c);
          row = r - 1, col = c - 1;
        } else if (f == 'J' && params == "2") {
          for (auto& line : cells)
            for (auto& cell : line) cell = Shown{};
        } else if (f == 'm' && !params.empty() && params[0] >= '0' && params[0] <= '9') {
          sgr(params);
        } else if (f == 'h' || f == 'l' || f == 'm' || f == 'u') {
          // modes and keyboard protocols
        } else {
          faults.push_back("CSI " + params + f);
        }
        i = j + 1;
        continue;
      }
      if (b == 0x07) {
        ++bells, ++i;
        continue;
      }
      auto ch = decodeUtf8(s.substr(i));
      if (!ch || ch->cp < 0x20 || (ch->cp >= 0x7F && ch->cp <= 0x9F)) {
        faults.push_back("control byte " + std::to_string(b));
        ++i;
        continue;
      }
      if (row < 0 || row >= ROWS || col < 0 || col >= COLS) {
        faults.push_back("glyph off the screen");
      } else {
        cells[row][col] = Shown{ch->cp, fg, bg, bold};
        if (col < COLS - 1) ++col;
      }
      ++glyphs;
      i += ch->len;
    }
  }
};

constexpr int kAnsi[8] = {0, 4, 2, 6, 1, 5, 3, 7};

// Every byte, in every colour, somewhere on the screen.
Grid everyByte() {
  Grid g{};
  for (int r = 0; r < ROWS; ++r)
    for (int c = 0; c < COLS; ++c) {
      const int i = r * COLS + c;
      g[r][c] = Cell{static_cast<std::uint8_t>(i % 256), static_cast<std::uint8_t>(i / 7 % 16),
                     static_cast<std::uint8_t>(i / 3 % 8)};
    }
  return g;
}

void expectShows(const Playback& p, const Grid& g, bool bright) {
  for (int r = 0; r < ROWS; ++r)
    for (int c = 0; c < COLS; ++c) {
      const Cell& cell = g[r][c];
      const auto& s = p.cells[r][c];
      SCOPED_TRACE(testing::Message() << "row " << r + 1 << " col " << c + 1);
      ASSERT_EQ(fromCodepoint(s.cp), cell.ch == 0 ? std::uint8_t{' '} : cell.ch);
      const int base = kAnsi[cell.fg & 7];
      if (cell.fg < 8) {
        ASSERT_EQ(s.fg, 30 + base);
        ASSERT_FALSE(s.bold);
      } else if (bright) {
        ASSERT_EQ(s.fg, 90 + base);
      } else {
        ASSERT_EQ(s.fg, 30 + base);
        ASSERT_TRUE(s.bold);
      }
      ASSERT_EQ(s.bg, 40 + kAnsi[cell.bg]);
    }
}

TEST(Renderer, DrawsEveryByteAsItsGlyphInItsColours) {
  for (int colours : {256, 8}) {
    SCOPED_TRACE(colours);
    Renderer ren(colours);
    const Grid g = everyByte();
    Playback p;
    p.play(ren.frame(g, 3, 4, true));
    EXPECT_EQ(p.faults, std::vector<std::string>{});
    expectShows(p, g, colours >= 16);
    EXPECT_EQ(p.row, 2);
    EXPECT_EQ(p.col, 3);
  }
}

TEST(Renderer, WritesOnlyWhatChanged) {
  Renderer ren;
  Grid g = everyByte();
  Playback p;
  p.play(ren.frame(g, 1, 1, false));
  EXPECT_EQ(ren.frame(g, 1, 1, false), "");  // nothing changed: nothing to write

  g[0][0].ch = 'A';                       // top left
  g[24][79] = Cell{0xDB, 14, 1};          // bottom right: must not scroll the screen
  g[12][40].fg = 9, g[12][41].ch = 0x1B;  // a colour, and the byte that is Esc
  p.glyphs = 0;
  const std::string out = ren.frame(g, 1, 1, false);
  p.play(out);
  EXPECT_EQ(p.faults, std::vector<std::string>{});
  EXPECT_EQ(p.glyphs, 4);
  expectShows(p, g, true);

  // After invalidate() the whole screen comes again, the terminal cleared first.
  ren.invalidate();
  Playback fresh;
  fresh.play(ren.frame(g, 1, 1, false));
  EXPECT_EQ(fresh.glyphs, ROWS * COLS);
  expectShows(fresh, g, true);
}

TEST(Renderer, SmallNoticeIsCentredAndFits) {
  std::string s = smallNotice(60, 10);
  EXPECT_NE(s.find("\x1b[4;12HThis window is too small"), std::string::npos);  // centred
  EXPECT_NE(s.find("80 columns by 25 rows; it has 60 x 10"), std::string::npos);
  EXPECT_NE(s.find("press Esc to end"), std::string::npos);
  for (int w : {60, 20, 1}) {
    for (int h : {10, 2, 1}) {
      s = smallNotice(w, h);
      Playback p;
      p.play(s);
      EXPECT_EQ(p.faults, std::vector<std::string>{});
      for (int r = 0; r < ROWS; ++r)
        for (int c = 0; c < COLS; ++c)
          if (r >= h || c >= w) {
            EXPECT_EQ(p.cells[r][c].cp, U' ') << w << "x" << h;
          }
    }
  }
}

// ---- the terminal itself, on a pseudo-terminal ----

class PtyTest : public testing::Test {
 protected:
  void SetUp() override {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master_, 0);
    ASSERT_EQ(::grantpt(master_), 0);
    ASSERT_EQ(::unlockpt(master_), 0);
    slave_ = ::open(::ptsname(master_), O_RDWR | O_NOCTTY);
    ASSERT_GE(slave_, 0);
    resize(80, 25);
    ASSERT_EQ(::tcgetattr(slave_, &before_), 0);
    reader_ = std::thread([this] {
      while (!stop_) {
        pollfd pf{master_, POLLIN, 0};
        if (::poll(&pf, 1, 20) <= 0) continue;
        char buf[4096];
        ssize_t n = ::read(master_, buf, sizeof buf);
        if (n <= 0) break;
        std::lock_guard<std::mutex> lock(mu_);
        output_.append(buf, static_cast<std::size_t>(n));
      }
    });
  }
  void TearDown() override {
    stop_ = true;
    if (reader_.joinable()) reader_.join();
    if (slave_ >= 0) ::close(slave_);
    if (master_ >= 0) ::close(master_);
  }
  void resize(int cols, int rows) {
    winsize ws{};
    ws.ws_col = static_cast<unsigned short>(cols), ws.ws_row = static_cast<unsigned short>(rows);
    ASSERT_EQ(::ioctl(master_, TIOCSWINSZ, &ws), 0);
  }
  void type(std::string_view bytes) {
    ASSERT_EQ(::write(master_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  // Everything written to the terminal so far, waiting (boundedly) until `until` shows.
  std::string output(std::string_view until = {}, std::size_t from = 0) {
    for (int i = 0; i < 500; ++i) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (until.empty() || output_.find(until, from) != std::string::npos) return output_;
      }
      ::usleep(10000);
    }
    std::lock_guard<std::mutex> lock(mu_);
    return output_;
  }
  std::unique_ptr<Terminal> open() {
    std::string error;
    auto t = Terminal::openFd(slave_, &error);
    EXPECT_TRUE(t) << error;
    return t;
  }

  int master_ = -1, slave_ = -1;
  termios before_{};
  std::thread reader_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::string output_;
};

// Generous bound for a key already typed: a failure shows as K_NONE, never as a hang.
constexpr int kWait = 5000;

TEST_F(PtyTest, ReadsNamedKeysAndCharacters) {
  auto t = open();
  ASSERT_TRUE(t);
  type("\x1bOP\n\x11\x1b[A\xc3\xa9\x1b[13;5u\x1b[5;5~\x1b[1;5F\r");
  for (Key want : std::initializer_list<Key>{K_F1, K_CTRL_ENTER, K_CTRL_ESC, K_UP, Key{0x82},
                                             K_CTRL_ENTER, K_CTRL_PGUP, K_CTRL_PGDN, K_ENTER})
    EXPECT_EQ(t->readKey(kWait), want);

  type("\x1b");  // a lone Esc, once the escape delay has passed
  EXPECT_EQ(t->readKey(kWait), K_ESC);
  EXPECT_EQ(t->readKey(0), K_NONE);

  type("x");  // peeking leaves the key for the read
  for (int i = 0; i < 500 && t->peekKey() == K_NONE; ++i) ::usleep(10000);
  EXPECT_EQ(t->peekKey(), 'x');
  EXPECT_EQ(t->readKey(0), 'x');
}

// Keys that only the terminal's own description explains, looked up under TERM.
TEST_F(PtyTest, TerminalsOwnKeySequences) {
  struct Case {
    const char* term;
    const char* bytes;
    std::vector<Key> keys;
  };
  const Case cases[] = {
      {"vt52",
       "\x1b"
       "A\x1bP",
       {K_UP, K_F1}},  // without a terminfo entry both mean nothing
      {"sun", "\x1b[224z\x1b[216z", {K_F1, K_PGUP}},
      {"cons25", "\x1b[M", {K_F1}},
  };
  const char* old = std::getenv("TERM");
  const std::string saved = old ? old : "";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.term);
    ::setenv("TERM", c.term, 1);
    auto t = open();
    ASSERT_TRUE(t);
    type(c.bytes);
    type("z");
    std::vector<Key> got;
    for (Key k; (k = t->readKey(kWait)) != 'z' && k != K_NONE;) got.push_back(k);
    EXPECT_EQ(got, c.keys);
  }
  if (old)
    ::setenv("TERM", saved.c_str(), 1);
  else
    ::unsetenv("TERM");
}

TEST_F(PtyTest, UnmappableCharacterBeepsAndIsDropped) {
  auto t = open();
  ASSERT_TRUE(t);
  type(
      "\xe2\x82\xac"
      "b");  // the euro sign has no byte
  EXPECT_EQ(t->readKey(kWait), 'b');
  EXPECT_NE(output("\a").find('\a'), std::string::npos);
}

TEST_F(PtyTest, SetsUpAndRestoresTheTerminal) {
  {
    auto t = open();
    ASSERT_TRUE(t);
    termios raw{};
    ASSERT_EQ(::tcgetattr(slave_, &raw), 0);
    EXPECT_EQ(raw.c_lflag & (ICANON | ECHO | ISIG), 0u);
    EXPECT_EQ(raw.c_iflag & (ICRNL | IXON), 0u);  // Enter stays CR, Ctrl-Q reaches us
    std::string error;
    EXPECT_FALSE(Terminal::openFd(slave_, &error)) << "a second terminal at once";
    EXPECT_FALSE(error.empty());
    Grid g{};
    g[0][0].ch = 0xC9;
    t->present(g, 1, 1, false);
    output("\xe2\x95\x94");
  }
  termios after{};
  ASSERT_EQ(::tcgetattr(slave_, &after), 0);
  EXPECT_EQ(after.c_lflag, before_.c_lflag);
  EXPECT_EQ(after.c_iflag, before_.c_iflag);
  EXPECT_EQ(after.c_oflag, before_.c_oflag);
  EXPECT_EQ(after.c_cflag, before_.c_cflag);

  const std::size_t wrapOn = output("\x1b[?7h").rfind("\x1b[?7h");
  const std::string out = output("\x1b[?25h", wrapOn);
  const std::size_t on = out.find("\x1b[>4;2m\x1b[>1u"), off = out.rfind("\x1b[<u\x1b[>4;0m");
  ASSERT_NE(on, std::string::npos);
  ASSERT_NE(off, std::string::npos);
  EXPECT_LT(on, off);
  EXPECT_NE(out.find("\x1b[?25h", off), std::string::npos);  // cursor shown again

  // Nothing held: the terminal can be opened again.
  EXPECT_TRUE(open());
}

TEST_F(PtyTest, EndingSignalsEndReadsForGood) {
  for (int sig : {SIGTERM, SIGHUP, SIGINT}) {
    SCOPED_TRACE(sig);
    auto t = open();
    ASSERT_TRUE(t);
    ::raise(sig);  // our handler turns it into a key
    EXPECT_EQ(t->readKey(kWait), K_HANGUP);
    EXPECT_EQ(t->readKey(0), K_HANGUP);
    EXPECT_EQ(t->peekKey(), K_HANGUP);
  }
}

TEST_F(PtyTest, ResizeRedrawsAndTooSmallWaits) {
  auto t = open();
  ASSERT_TRUE(t);
  Grid g{};
  g[2][2].ch = 'Q';
  t->present(g, 1, 1, false);
  const std::size_t drawn = output("Q").size();

  resize(100, 30);
  ::raise(SIGWINCH);
  EXPECT_EQ(t->readKey(kWait), K_RESIZE);
  const std::string out = output("Q", drawn);  // the whole screen drawn again
  const std::size_t cleared = out.find("\x1b[2J", drawn);
  ASSERT_NE(cleared, std::string::npos);
  EXPECT_NE(out.find("Q", cleared), std::string::npos);

  // Too small: the notice shows and keys other than Esc are ignored; Esc ends the program.
  resize(60, 20);
  ::raise(SIGWINCH);
  type("a\r\x1b");
  EXPECT_EQ(t->readKey(kWait), K_HANGUP);
  EXPECT_NE(output("it has 60 x 20").find("too small"), std::string::npos);
}

TEST_F(PtyTest, GrowingBackFromTooSmallRedraws) {
  auto t = open();
  ASSERT_TRUE(t);
  resize(70, 25);
  ::raise(SIGWINCH);
  resize(80, 25);
  ::raise(SIGWINCH);
  EXPECT_EQ(t->readKey(kWait), K_RESIZE);
}

TEST_F(PtyTest, EscapeDelayFromTheEnvironment) {
  const std::pair<const char*, int> cases[] = {{nullptr, 25}, {"40", 40}, {"0", 0},
                                               {"abc", 25},   {"-5", 25}, {"99999999999", 25}};
  for (const auto& [value, want] : cases) {
    if (value)
      ::setenv("ESCDELAY", value, 1);
    else
      ::unsetenv("ESCDELAY");
    auto t = open();
    ASSERT_TRUE(t);
    EXPECT_EQ(t->escapeDelayMs(), want) << (value ? value : "unset");
  }
  ::unsetenv("ESCDELAY");
}

// A program that ends without closing the terminal, by exit(), by an uncaught exception or by
// a signal that ends it with a core dump, still gives it back as it found it.
TEST(Terminal, SafetyNetRestoresAtExitAndTerminate) {
  struct Way {
    const char* name;
    int signal;  // the signal the child ends by, 0: exit status 0
  };
  for (const Way way : {Way{"exit", 0}, Way{"terminate", SIGABRT}, Way{"SIGQUIT", SIGQUIT}}) {
    SCOPED_TRACE(way.name);
    int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
    ASSERT_GE(slave, 0);
    termios before{};
    ASSERT_EQ(::tcgetattr(slave, &before), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      std::string error;
      auto t = Terminal::openFd(slave, &error);
      if (!t) ::_exit(10);
      termios raw{};
      ::tcgetattr(slave, &raw);
      if (raw.c_lflag & ICANON) ::_exit(11);
      static Terminal* kept = t.release();  // never destroyed: only the safety net is left
      (void)kept;
      const rlimit noCore{0, 0};
      ::setrlimit(RLIMIT_CORE, &noCore);
      if (way.signal == SIGABRT) std::terminate();
      if (way.signal == SIGQUIT) ::kill(::getpid(), SIGQUIT);
      std::exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    if (way.signal) {
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == way.signal) << status;
    } else {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    termios after{};
    ASSERT_EQ(::tcgetattr(slave, &after), 0);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(after.c_iflag, before.c_iflag);
    char buf[4096];
    std::string out;
    // The child is gone: all it wrote is waiting, so a short bounded wait reads it.
    pollfd pf{master, POLLIN, 0};
    while (::poll(&pf, 1, 200) > 0) {
      const ssize_t n = ::read(master, buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    EXPECT_NE(out.find("\x1b[<u\x1b[>4;0m"), std::string::npos);
    ::close(slave), ::close(master);
  }
}

// A stop that never happens (the kernel drops it in an orphaned process group) must not
// leave the program running on a terminal given back.
TEST(Terminal, StopThatDoesNotHappenKeepsTheTerminal) {
  int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(slave, 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::setsid();  // a session of its own: its process group is orphaned
    std::string error;
    auto t = Terminal::openFd(slave, &error);
    if (!t) ::_exit(10);
    ::raise(SIGTSTP);
    termios now{};
    ::tcgetattr(slave, &now);
    if (now.c_lflag & ICANON) ::_exit(11);
    if (t->readKey(0) != K_NONE) ::_exit(12);
    t.reset();
    ::tcgetattr(slave, &now);
    ::_exit(now.c_lflag & ICANON ? 0 : 13);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  ::close(slave), ::close(master);
}

TEST(Terminal, RefusesWhatIsNotATerminal) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  std::string error;
  EXPECT_FALSE(Terminal::openFd(p[0], &error));
  EXPECT_NE(error.find("terminal"), std::string::npos);
  ::close(p[0]), ::close(p[1]);
}

}  // namespace
}  // namespace melvora::screen
