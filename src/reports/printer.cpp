#include "reports/printer.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <vector>

#include "data/files.h"

namespace melvora::reports {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// How often a wait for the printer looks at the keyboard; a signal cuts a slice short.
constexpr milliseconds kSlice{100};

Printer::Fault faultOf(int err) {
  return err == ENOSPC ? Printer::Fault::OutOfPaper : Printer::Fault::OffLine;
}

// A reader that goes away must show as a refused write, not end the program: SIGPIPE is
// ignored while any printer lives, and put back as it was after the last.
class PipeSignalOff {
 public:
  PipeSignalOff() {
    if (count_++ > 0) return;
    struct sigaction ign {};
    ign.sa_handler = SIG_IGN;
    sigemptyset(&ign.sa_mask);
    saved_ = sigaction(SIGPIPE, &ign, &old_) == 0;
  }
  ~PipeSignalOff() {
    if (--count_ == 0 && saved_) sigaction(SIGPIPE, &old_, nullptr);
  }
  PipeSignalOff(const PipeSignalOff&) = delete;
  PipeSignalOff& operator=(const PipeSignalOff&) = delete;

 private:
  static inline int count_ = 0;
  static inline struct sigaction old_ {};
  static inline bool saved_ = false;
};

// Until fd is ready for `events`: false when the deadline passed or `idle` asked to stop.
bool await(int fd, short events, Clock::time_point deadline, const std::function<bool()>& idle) {
  for (;;) {
    if (idle && idle()) return false;
    const auto left = std::chrono::ceil<milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd pf{fd, events, 0};
    const int r = ::poll(&pf, 1, static_cast<int>(std::min(left, kSlice).count()));
    if (r > 0 || (r < 0 && errno != EINTR)) return true;  // the next write tells what it is
  }
}

constexpr int kStalled = -1;
struct Sent {
  Printer::Result r;
  int err = 0;  // errno of the refusal, or kStalled
};

// Writes all of `bytes` to a non-blocking fd. A printer that takes nothing for `stall` is
// off-line; on any fault, how many bytes went out before it.
Sent writeAll(int fd, std::string_view bytes, milliseconds stall,
              const std::function<bool()>& idle) {
  Sent s;
  auto deadline = Clock::now() + stall;
  bool polled = false;
  while (s.r.written < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + s.r.written, bytes.size() - s.r.written);
    if (n > 0) {
      s.r.written += static_cast<std::size_t>(n);
      deadline = Clock::now() + stall;
      polled = false;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // A device that cannot be polled says it is ready when it is not: no spinning on it.
      if (polled) ::poll(nullptr, 0, 10);
      polled = true;
      if (await(fd, POLLOUT, deadline, idle)) continue;
      s.err = kStalled;
      s.r.fault = Printer::Fault::OffLine;
      return s;
    }
    s.err = n < 0 ? errno : 0;
    s.r.fault = n < 0 ? faultOf(errno) : Printer::Fault::OffLine;
    return s;
  }
  return s;
}

// A device gets every section as one write of its own, so that a refusal is the refusal of
// that section. A regular file with ample free space gets the sections in chunks instead: a
// write to a file costs as much as reading a record, and a report writes ~17 sections an
// item. Close to a full disk it falls back to one write per section.
class FilePrinter : public Printer {
 public:
  // plain: a file beside the catalogue (PRINTER.PRN), never a link, FIFO or device put there
  FilePrinter(std::string path, bool plain) : path_(std::move(path)), plain_(plain) {}
  ~FilePrinter() override {
    idle_ = nullptr;  // nothing may throw from here
    if (!stuck_) flush();
    pending_.clear();
    close();
  }

  const std::string& name() const override { return path_; }

  Result open() override {
    if (fd_ >= 0) return {};
    // Non-blocking: a FIFO without a reader or a line without carrier must not hold the
    // program in open(), and a printer that stops taking bytes is waited for with a limit.
    int flags = O_WRONLY | O_APPEND | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    // A missing device must not turn into a plain file in /dev.
    if (path_.rfind("/dev/", 0) != 0) flags |= O_CREAT;
    int fd;
    if (plain_) {
      fd = data::openPlain(path_, flags, false);
    } else {
      do {
        fd = ::open(path_.c_str(), flags, 0666);
      } while (fd < 0 && errno == EINTR);
    }
    if (fd < 0) return {faultOf(errno), 0};
    fd_ = fd;
    struct stat st;
    regular_ = fstat(fd_, &st) == 0 && S_ISREG(st.st_mode);
    measureRoom();
    // A serial or parallel line on a tty would turn LF into CR LF: switch output
    // processing off for the job, as the bytes must reach the printer unchanged. TCSANOW:
    // a stalled line must not hold the program until it drains.
    if (isatty(fd_) && tcgetattr(fd_, &saved_) == 0) {
      termios raw = saved_;
      raw.c_oflag &= ~static_cast<tcflag_t>(OPOST);
      rawMode_ = tcsetattr(fd_, TCSANOW, &raw) == 0;
    }
    return {};
  }

  Result write(std::string_view bytes) override {
    if (fd_ < 0) {
      Result r = open();
      if (!r.ok()) return r;
    }
    if (stuck_) {  // what was taken before a refused chunk goes out first
      Result r = flush();
      if (!r.ok()) return {r.fault, 0};
    }
    if (!buffering_) return send(bytes);
    const std::size_t before = pending_.size();
    pending_.append(bytes);
    if (pending_.size() < kChunk) return {};
    Result r = flush();
    if (r.ok()) return {};
    if (r.written >= before) {
      // The earlier sections went out, and part of this one: the caller retries the rest.
      pending_.clear();
      stuck_ = false;
      return {r.fault, r.written - before};
    }
    pending_.resize(pending_.size() - bytes.size());  // this section is handed back
    return {r.fault, 0};
  }

  Result close() override {
    if (fd_ < 0) return {};
    Result r = flush();
    if (!r.ok()) return {r.fault, 0};
    if (rawMode_) tcsetattr(fd_, TCSANOW, &saved_);
    rawMode_ = false;
    ::close(fd_);
    fd_ = -1;
    return {};
  }

 private:
  static constexpr std::size_t kChunk = 64 * 1024;
  static constexpr unsigned long long kAmpleRoom = 16ull * 1024 * 1024;

  void measureRoom() {
    struct statvfs vfs;
    buffering_ = regular_ && fstatvfs(fd_, &vfs) == 0 &&
                 static_cast<unsigned long long>(vfs.f_bavail) * vfs.f_frsize > kAmpleRoom;
  }

  Result send(std::string_view bytes) { return writeAll(fd_, bytes, stall_, idle_).r; }

  // Sends what is pending; on a fault, keeps what did not go out.
  Result flush() {
    if (pending_.empty() || fd_ < 0) return {};
    Result r = send(pending_);
    if (r.ok()) {
      pending_.clear();
      stuck_ = false;
      measureRoom();
      return r;
    }
    pending_.erase(0, r.written);
    stuck_ = true;
    return r;
  }

  PipeSignalOff pipeSignal_;
  std::string path_;
  bool plain_ = false;
  int fd_ = -1;
  termios saved_{};
  bool rawMode_ = false;
  bool regular_ = false;
  bool buffering_ = false;
  bool stuck_ = false;  // a chunk was refused and is still pending
  std::string pending_;
};

// Commands left to finish a whole job; reaped whenever a command printer comes or goes.
std::vector<pid_t>& leftRunning() {
  static std::vector<pid_t> pids;
  return pids;
}
void reapLeftRunning() {
  std::erase_if(leftRunning(), [](pid_t pid) {
    int status;
    return waitpid(pid, &status, WNOHANG) != 0;
  });
}

// The command's status once it has ended; nothing when it has not ended by `deadline` or
// `idle` asked to stop.
std::optional<int> awaitExit(pid_t pid, Clock::time_point deadline,
                             const std::function<bool()>& idle) {
  for (;;) {
    int status = 0;
    const pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) return status;
    if (r < 0 && errno != EINTR) return 1 << 8;  // gone: it did not take the job
    if (idle && idle()) return std::nullopt;
    if (Clock::now() >= deadline) return std::nullopt;
    ::poll(nullptr, 0, 20);  // a signal cuts the sleep short
  }
}

// Ends a run whose job was cut off, so that no half job is printed: its process group (the
// shell and what it started) gets SIGTERM, and SIGKILL if it is still there a moment later.
void endRun(pid_t pid) {
  if (kill(-pid, SIGTERM) != 0) kill(pid, SIGTERM);
  const auto deadline = Clock::now() + milliseconds(200);
  if (awaitExit(pid, deadline, nullptr)) return;
  if (kill(-pid, SIGKILL) != 0) kill(pid, SIGKILL);
  if (!awaitExit(pid, Clock::now() + milliseconds(200), nullptr)) leftRunning().push_back(pid);
}

// The job is also kept in an unnamed temporary file, so that a retry after the command
// failed hands a fresh command the whole job from its start, not a torn tail.
class CommandPrinter : public Printer {
 public:
  explicit CommandPrinter(std::string command)
      : command_(std::move(command)), name_("|" + command_) {
    reapLeftRunning();
  }
  ~CommandPrinter() override {
    idle_ = nullptr;  // nothing may throw from here
    if (fd_ >= 0) {
      endTorn();
    } else if (pid_ > 0) {
      leftRunning().push_back(pid_);  // it has the whole job
    }
    reapLeftRunning();
    if (copy_) std::fclose(copy_);
  }

  const std::string& name() const override { return name_; }

  Result open() override {
    if (!copy_) copy_ = std::tmpfile();
    if (!copy_) return {Fault::OffLine, 0};
    if (fd_ >= 0 && !broken_) return {};
    return start();
  }

  Result write(std::string_view bytes) override {
    if (fd_ < 0 || broken_) {
      Result r = open();
      if (!r.ok()) return r;
    }
    if (childGone()) {
      broken_ = true;
      return {Fault::OffLine, 0};
    }
    Sent s = writeAll(fd_, bytes, stall_, idle_);
    keep(bytes.substr(0, s.r.written));
    if (!s.r.ok()) {
      // A command that stopped reading is waited for again on a retry; a dead pipe is
      // started afresh.
      if (s.err != kStalled) broken_ = true;
      s.r.fault = Fault::OffLine;  // a dead pipe, not a full disk
    }
    return s.r;
  }

  Result close() override {
    if (broken_) {
      Result r = open();
      if (!r.ok()) return r;
    }
    if (fd_ < 0 && pid_ <= 0) return {};
    if (fd_ >= 0) {  // the command has the whole job
      ::close(fd_);
      fd_ = -1;
    }
    if (pid_ <= 0) {  // already gone: it did not take the job
      broken_ = true;
      return {Fault::OffLine, 0};
    }
    // Rendering or queueing the whole job may take longer than any printer stall: a command
    // still at it is left to finish, and the user goes on. Ctrl-Esc goes on at once.
    const std::optional<int> status = awaitExit(pid_, Clock::now() + finish_, idle_);
    if (!status) {
      leftRunning().push_back(pid_);
      pid_ = -1;
      finishing_ = true;
      dropCopy();
      return {};
    }
    pid_ = -1;
    if (!(WIFEXITED(*status) && WEXITSTATUS(*status) == 0)) {
      broken_ = true;
      return {Fault::OffLine, 0};
    }
    broken_ = false;
    dropCopy();
    return {};
  }

  bool finishing() const override { return finishing_; }

 private:
  void dropCopy() {
    copyLost_ = false;
    if (copy_) {
      std::fclose(copy_);
      copy_ = nullptr;
    }
  }

  void keep(std::string_view bytes) {
    if (copy_ && !bytes.empty() &&
        std::fwrite(bytes.data(), 1, bytes.size(), copy_) != bytes.size())
      copyLost_ = true;
  }

  // Starts the command and replays what the job has sent so far.
  Result start() {
    endTorn();
    // Without a whole copy a new run of the command would get a torn job.
    if (copyLost_ || !copy_) return {Fault::OffLine, 0};
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return {Fault::OffLine, 0};
    pid_t pid = fork();
    if (pid < 0) {
      ::close(fds[0]);
      ::close(fds[1]);
      return {Fault::OffLine, 0};
    }
    if (pid == 0) {
      // A group of its own, so that a cut-off job ends with all the command started.
      setpgid(0, 0);
      signal(SIGPIPE, SIG_DFL);
      dup2(fds[0], 0);
      int null = ::open("/dev/null", O_WRONLY);
      if (null >= 0) {
        dup2(null, 1);
        dup2(null, 2);
      }
      // The catalogue's files (and their locks) stay with the program.
      closefrom(3);
      execl("/bin/sh", "sh", "-c", command_.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    setpgid(pid, pid);  // whichever of the two comes first
    ::close(fds[0]);
    fcntl(fds[1], F_SETFL, O_NONBLOCK);
    fd_ = fds[1];
    pid_ = pid;
    broken_ = false;
    finishing_ = false;
    std::fflush(copy_);
    std::rewind(copy_);
    char buf[65536];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, copy_)) > 0) {
      if (!writeAll(fd_, std::string_view(buf, n), stall_, idle_).r.ok()) {
        std::fseek(copy_, 0, SEEK_END);
        broken_ = true;
        return {Fault::OffLine, 0};
      }
    }
    std::fseek(copy_, 0, SEEK_END);
    return {};
  }

  bool childGone() {
    if (pid_ <= 0) return true;
    int status;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_ || (r < 0 && errno == ECHILD)) {
      pid_ = -1;
      return true;
    }
    return false;
  }

  // The run in progress, if any, is given up: ended before its pipe closes, so that it does
  // not take the end of the pipe for the end of the job.
  void endTorn() {
    if (pid_ > 0) endRun(pid_);
    pid_ = -1;
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  PipeSignalOff pipeSignal_;
  std::string command_, name_;
  int fd_ = -1;
  pid_t pid_ = -1;
  bool broken_ = false;
  bool finishing_ = false;
  std::FILE* copy_ = nullptr;
  bool copyLost_ = false;
};

}  // namespace

std::unique_ptr<Printer> filePrinter(std::string path) {
  return std::make_unique<FilePrinter>(std::move(path), false);
}

std::unique_ptr<Printer> commandPrinter(std::string command) {
  return std::make_unique<CommandPrinter>(std::move(command));
}

std::unique_ptr<Printer> systemPrinter() {
  const char* v = std::getenv("MELVORA_PRINTER");
  std::string s = v ? v : "";
  if (s.empty()) return std::make_unique<FilePrinter>("PRINTER.PRN", true);
  if (s[0] == '|') return commandPrinter(s.substr(1));
  return filePrinter(s);
}

}  // namespace melvora::reports
