#include "screen/terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <utility>
#include <vector>

#include "screen/cp437.h"
#include "screen/keys.h"

namespace melvora::screen {
namespace {

// What the running terminal's terminfo entry says; read at the end of this file, where
// <term.h> and its many macros can hide nothing.
struct TermInfo {
  int colours = 8;
  std::string smcup = "\x1b[?1049h", rmcup = "\x1b[?1049l";
  std::string smkx = "\x1b[?1h\x1b=", rmkx = "\x1b[?1l\x1b>";
  std::string cnorm = "\x1b[?25h", civis = "\x1b[?25l";
  std::vector<std::pair<std::string, Key>> keys;
};
TermInfo loadTermInfo(int fd);

std::string cup(int row, int col) {
  return "\x1b[" + std::to_string(row) + ";" + std::to_string(col) + "H";
}

// ---- what the signal handlers and the exit safety net need: plain data only ----
int g_out = -1;
int g_in = -1;
int g_pipe[2] = {-1, -1};
termios g_saved{};
termios g_raw{};
char g_setup[512];
std::size_t g_setupLen = 0;
char g_restore[512];
std::size_t g_restoreLen = 0;
volatile sig_atomic_t g_active = 0;
volatile sig_atomic_t g_continued = 0;  // times SIGCONT came
bool g_netInstalled = false;
std::terminate_handler g_oldTerminate = nullptr;

// SIGINT can only come from outside (the keyboard's is off): it ends the program as SIGTERM.
// SIGQUIT ends it at once, as it would without us, but on a terminal given back.
constexpr int kSignals[] = {SIGWINCH, SIGTERM, SIGHUP, SIGINT, SIGTSTP, SIGCONT, SIGQUIT};
struct sigaction g_oldActions[std::size(kSignals)];

// Writes everything, waiting out a full buffer; false once the terminal is gone.
bool writeAll(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w > 0) {
      p += w, n -= static_cast<std::size_t>(w);
    } else if (w < 0 && errno == EINTR) {
      continue;
    } else if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd pf{fd, POLLOUT, 0};
      ::poll(&pf, 1, 1000);
    } else {
      return false;
    }
  }
  return true;
}

// Both are safe inside a signal handler.
void restoreNow() {
  if (!g_active) return;
  writeAll(g_out, g_restore, g_restoreLen);
  ::tcsetattr(g_in, TCSADRAIN, &g_saved);
}
void setupNow() {
  if (!g_active) return;
  ::tcsetattr(g_in, TCSADRAIN, &g_raw);
  writeAll(g_out, g_setup, g_setupLen);
}

void notify(char c) {
  if (g_pipe[1] >= 0) {
    ssize_t r = ::write(g_pipe[1], &c, 1);
    (void)r;  // a full pipe already holds a wake-up
  }
}

void onSignal(int sig);

void install(int sig, struct sigaction* old) {
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(sig, &sa, old);
}

// Takes the signal's default action now (stop, or end with a core dump), from inside its
// handler.
void raiseDefault(int sig) {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(sig, &dfl, nullptr);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
  ::raise(sig);
}

void onSignal(int sig) {
  const int savedErrno = errno;
  switch (sig) {
    case SIGWINCH:
      notify('W');
      break;
    case SIGTERM:
    case SIGHUP:
    case SIGINT:
      notify('H');
      break;
    case SIGQUIT:
      restoreNow();
      raiseDefault(SIGQUIT);
      break;
    case SIGCONT:
      g_continued = g_continued + 1;
      setupNow();
      notify('C');
      break;
    case SIGTSTP: {
      // Give the terminal back, stop for real, and take it again when continued (in the
      // SIGCONT handler, which runs before raise() returns).
      const sig_atomic_t continued = g_continued;
      restoreNow();
      raiseDefault(SIGTSTP);
      install(SIGTSTP, nullptr);
      // No stop at all: the kernel drops it for an orphaned process group.
      if (g_continued == continued) setupNow();
      notify('C');
      break;
    }
    default:
      break;
  }
  errno = savedErrno;
}

void onTerminate() {
  restoreNow();
  if (g_oldTerminate) g_oldTerminate();
  std::abort();
}

int escapeDelayFromEnv() {
  const char* e = std::getenv("ESCDELAY");
  if (!e || !*e) return 25;
  long v = 0;
  for (const char* p = e; *p; ++p) {
    if (*p < '0' || *p > '9') return 25;
    v = v * 10 + (*p - '0');
    if (v > 10000) return 25;
  }
  return static_cast<int>(v);
}

// Gives back what openFd took: the old signal handlers and the wake-up pipe. It sends no
// restore sequence; callers that set the terminal up call restoreNow() first.
void releaseGlobals() {
  g_active = 0;
  for (std::size_t i = 0; i < std::size(kSignals); ++i)
    ::sigaction(kSignals[i], &g_oldActions[i], nullptr);
  ::close(g_pipe[0]), ::close(g_pipe[1]);
  g_pipe[0] = g_pipe[1] = -1;
}

bool copySeq(char* dst, std::size_t cap, std::size_t* len, const std::string& s) {
  if (s.size() > cap) return false;
  std::memcpy(dst, s.data(), s.size());
  *len = s.size();
  return true;
}

}  // namespace

// ---- the renderer ----

std::string Renderer::sgr(std::uint8_t fg, std::uint8_t bg) const {
  static constexpr int kAnsi[8] = {0, 4, 2, 6, 1, 5, 3, 7};  // PC colour -> ANSI colour
  fg &= 15, bg &= 7;
  int colour = 30 + kAnsi[fg & 7];
  const bool bold = fg >= 8 && !bright_;
  if (fg >= 8 && bright_) colour += 60;
  char buf[16];
  std::snprintf(buf, sizeof buf, bold ? "0;1;%d;%d" : "0;%d;%d", colour, 40 + kAnsi[bg]);
  return buf;
}

std::string Renderer::frame(const Grid& grid, int cursorRow, int cursorCol, bool cursorVisible) {
  std::string out;
  const bool full = !last_;
  if (full) out += "\x1b[?25l\x1b[0m\x1b[H\x1b[2J";
  int atRow = -1, atCol = -1;  // where the terminal's cursor is; -1: not known
  std::string pen;
  for (int r = 0; r < ROWS; ++r) {
    for (int c = 0; c < COLS; ++c) {
      const Cell& cell = grid[r][c];
      if (!full && (*last_)[r][c] == cell) continue;
      if (out.empty() && cursorVisible) out += "\x1b[?25l";  // no cursor flying about
      if (atRow != r || atCol != c) out += cup(r + 1, c + 1);
      std::string s = sgr(cell.fg, cell.bg);
      if (s != pen) {
        out += "\x1b[" + s + "m";
        pen = std::move(s);
      }
      out += glyph(cell.ch);
      atRow = r, atCol = c + 1;
      if (atCol >= COLS) atRow = -1;  // with wrapping off it stays on the last column
    }
  }
  const bool moved = full || !out.empty() || cursorRow != cursorRow_ || cursorCol != cursorCol_ ||
                     cursorVisible != cursorVisible_;
  if (moved) {
    if (cursorVisible) {
      out += cup(std::clamp(cursorRow, 1, ROWS), std::clamp(cursorCol, 1, COLS));
      out += "\x1b[?25h";
    } else {
      out += "\x1b[?25l";
    }
  }
  last_ = grid;
  cursorRow_ = cursorRow, cursorCol_ = cursorCol, cursorVisible_ = cursorVisible;
  return out;
}

std::string smallNotice(int width, int height) {
  const std::string lines[] = {
      "This window is too small for Melvora.",
      "It needs 80 columns by 25 rows; it has " + std::to_string(width) + " x " +
          std::to_string(height) + ".",
      "Make it larger to go on, or press Esc to end.",
  };
  std::string out = "\x1b[?25l\x1b[0m\x1b[H\x1b[2J";
  const int n = static_cast<int>(std::size(lines));
  const int top = std::max(1, (height - n) / 2 + 1);
  for (int i = 0; i < n; ++i) {
    if (top + i > std::max(height, 1)) break;
    std::string text = lines[i].substr(0, static_cast<std::size_t>(std::max(width, 1)));
    const int col = std::max(1, (width - static_cast<int>(text.size())) / 2 + 1);
    out += cup(top + i, col) + text;
  }
  return out;
}

// ---- the terminal ----

struct Terminal::Impl {
  int in = -1, out = -1;
  bool ownFd = false;
  KeyDecoder decoder;
  Renderer renderer;
  std::deque<Key> ahead;  // keys looked at by peekKey and not yet taken
  Grid grid{};
  int curRow = 1, curCol = 1;
  bool curVisible = false;
  int width = COLS, height = ROWS;
  bool small = false;
  bool noticeShown = false;
  bool hangup = false;
  int escDelay = 25;

  void write(const std::string& s) {
    if (!s.empty() && !writeAll(out, s.data(), s.size())) hangup = true;
  }
  void querySize() {
    winsize ws{};
    if (::ioctl(out, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 && ws.ws_row > 0) {
      width = ws.ws_col, height = ws.ws_row;
    } else {
      width = COLS, height = ROWS;  // a terminal that will not say is taken at its word
    }
    small = width < COLS || height < ROWS;
  }
  void redraw() {
    renderer.invalidate();
    write(renderer.frame(grid, curRow, curCol, curVisible));
  }
  // The too-small notice, once per size; the next frame after it is drawn whole.
  void showNotice() {
    if (noticeShown) return;
    write(smallNotice(width, height));
    renderer.invalidate();
    noticeShown = true;
  }
  std::optional<Key> signals();
  Key read(int timeoutMs);
};

std::optional<Key> Terminal::Impl::signals() {
  bool resized = false, continued = false;
  char buf[64];
  ssize_t n;
  while ((n = ::read(g_pipe[0], buf, sizeof buf)) > 0) {
    for (ssize_t i = 0; i < n; ++i) {
      if (buf[i] == 'H') hangup = true;
      if (buf[i] == 'W') resized = true;
      if (buf[i] == 'C') continued = true;
    }
  }
  if (hangup) return K_HANGUP;
  if (!resized && !continued) return std::nullopt;
  const bool wasSmall = small;
  querySize();
  if (small) {
    noticeShown = false;  // drawn again at the new size
    return std::nullopt;
  }
  redraw();
  if (resized || wasSmall) return K_RESIZE;
  return std::nullopt;
}

Key Terminal::Impl::read(int timeoutMs) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
  for (;;) {
    if (auto k = signals()) return *k;
    if (hangup) return K_HANGUP;
    if (small) showNotice();
    while (auto k = decoder.next()) {
      if (small) {
        if (*k == K_ESC || *k == K_CTRL_ESC) {
          hangup = true;
          return K_HANGUP;
        }
        continue;  // the notice takes no other key
      }
      if (*k == K_UNMAPPABLE) {
        write("\a");
        continue;
      }
      return *k;
    }

    int wait;
    if (decoder.pending()) {
      wait = escDelay;
    } else if (small || timeoutMs < 0) {
      wait = -1;
    } else {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      wait = static_cast<int>(std::max<long long>(0, left.count()));
    }
    pollfd pf[2] = {{in, POLLIN, 0}, {g_pipe[0], POLLIN, 0}};
    const int r = ::poll(pf, 2, wait);
    if (r < 0) {
      if (errno == EINTR) continue;
      hangup = true;
      return K_HANGUP;
    }
    if (r == 0) {
      if (decoder.pending()) {
        decoder.timeout();
        continue;
      }
      if (small) continue;
      return K_NONE;
    }
    if (pf[0].revents & POLLIN) {
      unsigned char buf[512];
      const ssize_t n = ::read(in, buf, sizeof buf);
      if (n > 0) {
        for (ssize_t i = 0; i < n; ++i) decoder.add(buf[i]);
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        hangup = true;
        return K_HANGUP;
      }
    } else if (pf[0].revents & (POLLHUP | POLLERR | POLLNVAL)) {
      hangup = true;
      return K_HANGUP;
    }
  }
}

Terminal::Terminal(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::unique_ptr<Terminal> Terminal::open(std::string* error) {
  int fd = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd >= 0) {
    auto t = openFd(fd, error);
    if (t) {
      t->impl_->ownFd = true;
      return t;
    }
    ::close(fd);
    return nullptr;
  }
  if (::isatty(STDIN_FILENO) && ::isatty(STDOUT_FILENO)) return openFd(STDIN_FILENO, error);
  if (error) *error = "Melvora must be run in a terminal, and none was found";
  return nullptr;
}

std::unique_ptr<Terminal> Terminal::openFd(int fd, std::string* error) {
  auto fail = [&](std::string why) -> std::unique_ptr<Terminal> {
    if (error) *error = std::move(why);
    return nullptr;
  };
  if (g_active) return fail("the terminal is already in use by this program");
  termios saved{};
  if (!::isatty(fd) || ::tcgetattr(fd, &saved) != 0)
    return fail("Melvora must be run in a terminal, and its input is not one");

  auto impl = std::make_unique<Impl>();
  impl->in = fd;
  impl->out = (fd == STDIN_FILENO && ::isatty(STDOUT_FILENO)) ? STDOUT_FILENO : fd;
  impl->escDelay = escapeDelayFromEnv();

  const TermInfo ti = loadTermInfo(fd);
  impl->renderer = Renderer(ti.colours);
  for (const auto& [seq, key] : ti.keys) impl->decoder.addSequence(seq, key);

  // On: the alternate screen, no wrapping at the last column, the keypad's own sequences,
  // xterm's modifyOtherKeys and the kitty protocol (so Ctrl-Enter and Ctrl-Esc can be told
  // apart). Off in the reverse order, the kitty flags popped while still on the alternate
  // screen, whose stack they were pushed on.
  const std::string setup =
      ti.smcup + "\x1b[?7l" + ti.smkx + "\x1b[>4;2m\x1b[>1u" + "\x1b[0m\x1b[H\x1b[2J" + ti.civis;
  std::string restore = "\x1b[<u\x1b[>4;0m" + ti.rmkx + "\x1b[?7h\x1b[0m" + ti.cnorm;
  restore += ti.rmcup.empty() ? std::string("\x1b[H\x1b[2J") : ti.rmcup;

  int p[2];
  if (::pipe2(p, O_NONBLOCK | O_CLOEXEC) != 0) return fail("cannot set up the terminal");
  if (!copySeq(g_setup, sizeof g_setup, &g_setupLen, setup) ||
      !copySeq(g_restore, sizeof g_restore, &g_restoreLen, restore)) {
    ::close(p[0]), ::close(p[1]);
    return fail("the terminal's description is too long to use");
  }

  termios raw = saved;
  raw.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL |
                                        IXON | IXOFF);
  raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  raw.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB);
  raw.c_cflag |= CS8;
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;

  g_in = impl->in, g_out = impl->out;
  g_saved = saved, g_raw = raw;
  g_pipe[0] = p[0], g_pipe[1] = p[1];
  g_active = 1;
  for (std::size_t i = 0; i < std::size(kSignals); ++i) install(kSignals[i], &g_oldActions[i]);
  if (!g_netInstalled) {
    g_netInstalled = true;
    std::atexit(restoreNow);
    g_oldTerminate = std::set_terminate(onTerminate);
  }
  if (::tcsetattr(fd, TCSADRAIN, &raw) != 0) {
    const int why = errno;  // before the teardown's own calls change it
    releaseGlobals();       // the terminal was never set up: nothing to restore on it
    return fail("cannot put the terminal in raw mode: " + std::string(std::strerror(why)));
  }
  impl->write(setup);
  impl->querySize();
  return std::unique_ptr<Terminal>(new Terminal(std::move(impl)));
}

Terminal::~Terminal() {
  restoreNow();
  releaseGlobals();
  if (impl_->ownFd) ::close(impl_->in);
}

void Terminal::present(const Grid& grid, int cursorRow, int cursorCol, bool cursorVisible) {
  Impl& m = *impl_;
  m.grid = grid, m.curRow = cursorRow, m.curCol = cursorCol, m.curVisible = cursorVisible;
  if (m.hangup) return;
  if (m.small) {
    m.showNotice();
    return;
  }
  m.write(m.renderer.frame(grid, cursorRow, cursorCol, cursorVisible));
}

Key Terminal::readKey(int timeoutMs) {
  Impl& m = *impl_;
  if (!m.ahead.empty()) {
    const Key k = m.ahead.front();
    m.ahead.pop_front();
    return k;
  }
  return m.read(timeoutMs);
}

Key Terminal::peekKey() {
  Impl& m = *impl_;
  if (m.ahead.empty()) {
    const Key k = m.read(0);
    if (k == K_NONE) return K_NONE;
    m.ahead.push_back(k);
  }
  return m.ahead.front();
}

void Terminal::beep() {
  impl_->write("\a");
}

int Terminal::escapeDelayMs() const {
  return impl_->escDelay;
}

}  // namespace melvora::screen

// ---- terminfo, kept apart: <term.h> defines a macro for every capability ----
#include <term.h>

namespace melvora::screen {
namespace {

std::string capString(const char* name) {
  const char* s = tigetstr(name);
  if (s == nullptr || s == reinterpret_cast<const char*>(-1)) return {};
  return s;
}

TermInfo loadTermInfo(int fd) {
  TermInfo ti;
  int err = 0;
  if (setupterm(nullptr, fd, &err) != 0) return ti;  // unknown terminal: the defaults
  const int n = tigetnum("colors");
  if (n > 0) ti.colours = n;
  auto take = [](std::string* field, const char* name) {
    std::string s = capString(name);
    if (!s.empty()) *field = s;
  };
  take(&ti.cnorm, "cnorm");
  take(&ti.civis, "civis");
  // A terminal without these has no alternate screen or keypad mode: send nothing for them.
  ti.smcup = capString("smcup"), ti.rmcup = capString("rmcup");
  ti.smkx = capString("smkx"), ti.rmkx = capString("rmkx");

  // Function keys the program has no use for first, so that named keys win a clash.
  for (int i = 11; i <= 63; ++i) {
    if (i == 13) continue;
    std::string s = capString(("kf" + std::to_string(i)).c_str());
    if (!s.empty()) ti.keys.emplace_back(s, K_NONE);
  }
  static const std::pair<const char*, Key> kNamed[] = {
      {"kcuu1", K_UP},        {"kcud1", K_DOWN},       {"kcub1", K_LEFT},
      {"kcuf1", K_RIGHT},     {"khome", K_HOME},       {"kend", K_END},
      {"kich1", K_INS},       {"kdch1", K_DEL},        {"kpp", K_PGUP},
      {"knp", K_PGDN},        {"kcbt", K_SHIFT_TAB},   {"kent", K_ENTER},
      {"kf1", K_F1},          {"kf2", K_F2},           {"kf3", K_F3},
      {"kf4", K_F4},          {"kf5", K_F5},           {"kf6", K_F6},
      {"kf7", K_F7},          {"kf8", K_F8},           {"kf9", K_F9},
      {"kf10", K_F10},        {"kf13", K_SHIFT_F1},    {"kHOM5", K_CTRL_PGUP},
      {"kEND5", K_CTRL_PGDN}, {"kPRV5", K_CTRL_PGUP},  {"kNXT5", K_CTRL_PGDN},
      {"kLFT5", K_CTRL_LEFT}, {"kRIT5", K_CTRL_RIGHT},
  };
  for (const auto& [name, key] : kNamed) {
    std::string s = capString(name);
    if (!s.empty()) ti.keys.emplace_back(s, key);
  }
  del_curterm(cur_term);
  return ti;
}

}  // namespace
}  // namespace melvora::screen
