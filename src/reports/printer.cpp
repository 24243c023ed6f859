#include "reports/printer.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace melvora::reports {

namespace {

Printer::Fault faultOf(int err) {
  return err == ENOSPC ? Printer::Fault::OutOfPaper : Printer::Fault::OffLine;
}

// Writes all of `bytes` to fd; on an error, how many went out before it.
Printer::Result writeAll(int fd, std::string_view bytes) {
  Printer::Result r;
  while (r.written < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + r.written, bytes.size() - r.written);
    if (n < 0) {
      if (errno == EINTR) continue;
      r.fault = faultOf(errno);
      return r;
    }
    if (n == 0) {
      r.fault = Printer::Fault::OffLine;
      return r;
    }
    r.written += static_cast<std::size_t>(n);
  }
  return r;
}

// A device gets every section as one write of its own, so that a refusal is the refusal of
// that section. A regular file with ample free space gets the sections in chunks instead: a
// write to a file costs as much as reading a record, and a report writes ~17 sections an
// item. Close to a full disk it falls back to one write per section.
class FilePrinter : public Printer {
 public:
  explicit FilePrinter(std::string path) : path_(std::move(path)) {}
  ~FilePrinter() override {
    if (!stuck_) flush();
    pending_.clear();
    close();
  }

  const std::string& name() const override { return path_; }

  Result open() override {
    if (fd_ >= 0) return {};
    int flags = O_WRONLY | O_APPEND | O_CLOEXEC | O_NOCTTY;
    // A missing device must not turn into a plain file in /dev.
    if (path_.rfind("/dev/", 0) != 0) flags |= O_CREAT;
    int fd;
    do {
      fd = ::open(path_.c_str(), flags, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return {faultOf(errno), 0};
    fd_ = fd;
    struct stat st;
    regular_ = fstat(fd_, &st) == 0 && S_ISREG(st.st_mode);
    measureRoom();
    // A serial or parallel line on a tty would turn LF into CR LF: switch output
    // processing off for the job, as the bytes must reach the printer unchanged.
    if (isatty(fd_) && tcgetattr(fd_, &saved_) == 0) {
      termios raw = saved_;
      raw.c_oflag &= ~static_cast<tcflag_t>(OPOST);
      rawMode_ = tcsetattr(fd_, TCSADRAIN, &raw) == 0;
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
    if (!buffering_) return writeAll(fd_, bytes);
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
    if (rawMode_) tcsetattr(fd_, TCSADRAIN, &saved_);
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

  // Sends what is pending; on a fault, keeps what did not go out.
  Result flush() {
    if (pending_.empty() || fd_ < 0) return {};
    Result r = writeAll(fd_, pending_);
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

  std::string path_;
  int fd_ = -1;
  termios saved_{};
  bool rawMode_ = false;
  bool regular_ = false;
  bool buffering_ = false;
  bool stuck_ = false;  // a chunk was refused and is still pending
  std::string pending_;
};

// The job is also kept in an unnamed temporary file, so that a retry after the command
// failed hands a fresh command the whole job from its start, not a torn tail.
class CommandPrinter : public Printer {
 public:
  explicit CommandPrinter(std::string command)
      : command_(std::move(command)), name_("|" + command_) {}
  ~CommandPrinter() override {
    stop();
    if (copy_) std::fclose(copy_);
    if (sigpipeSaved_) sigaction(SIGPIPE, &oldPipe_, nullptr);
  }

  const std::string& name() const override { return name_; }

  Result open() override {
    if (!sigpipeSaved_) {
      // A spooler that dies must show as a refused write, not end the program.
      struct sigaction ign {};
      ign.sa_handler = SIG_IGN;
      sigemptyset(&ign.sa_mask);
      sigpipeSaved_ = sigaction(SIGPIPE, &ign, &oldPipe_) == 0;
    }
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
    Result r = writeAll(fd_, bytes);
    keep(bytes.substr(0, r.written));
    if (!r.ok()) {
      broken_ = true;
      r.fault = Fault::OffLine;  // a dead pipe, not a full disk
    }
    return r;
  }

  Result close() override {
    if (fd_ < 0 && !broken_) return {};
    if (broken_) {
      Result r = open();
      if (!r.ok()) return r;
    }
    ::close(fd_);
    fd_ = -1;
    int status = reap();
    if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
      broken_ = true;
      return {Fault::OffLine, 0};
    }
    broken_ = false;
    copyLost_ = false;
    if (copy_) {
      std::fclose(copy_);
      copy_ = nullptr;
    }
    return {};
  }

 private:
  void keep(std::string_view bytes) {
    if (copy_ && !bytes.empty() &&
        std::fwrite(bytes.data(), 1, bytes.size(), copy_) != bytes.size())
      copyLost_ = true;
  }

  // Starts the command and replays what the job has sent so far.
  Result start() {
    stop();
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
    ::close(fds[0]);
    fd_ = fds[1];
    pid_ = pid;
    broken_ = false;
    std::fflush(copy_);
    std::rewind(copy_);
    char buf[65536];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, copy_)) > 0) {
      Result r = writeAll(fd_, std::string_view(buf, n));
      if (!r.ok()) {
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

  int reap() {
    int status = 0;
    if (pid_ > 0) {
      while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
    } else {
      status = 1 << 8;  // already gone: it did not take the job
    }
    pid_ = -1;
    return status;
  }

  void stop() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (pid_ > 0) reap();
  }

  std::string command_, name_;
  int fd_ = -1;
  pid_t pid_ = -1;
  bool broken_ = false;
  std::FILE* copy_ = nullptr;
  bool copyLost_ = false;
  struct sigaction oldPipe_ {};
  bool sigpipeSaved_ = false;
};

}  // namespace

std::unique_ptr<Printer> filePrinter(std::string path) {
  return std::make_unique<FilePrinter>(std::move(path));
}

std::unique_ptr<Printer> commandPrinter(std::string command) {
  return std::make_unique<CommandPrinter>(std::move(command));
}

std::unique_ptr<Printer> systemPrinter() {
  const char* v = std::getenv("MELVORA_PRINTER");
  std::string s = v ? v : "";
  if (s.empty()) return filePrinter("PRINTER.PRN");
  if (s[0] == '|') return commandPrinter(s.substr(1));
  return filePrinter(s);
}

}  // namespace melvora::reports
