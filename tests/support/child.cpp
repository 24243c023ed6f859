/*
 * Forks a process that runs a callable and steps it against the parent over two pipes: what the
 * child tells comes up one, go bytes travel down the other. start() opens both pipes before the
 * fork and then leaves each process its own two ends, so that reached() meets end of file once the
 * child is gone. wait() reaps the child and forgets its pid; kill(), finish() and killAfter() end
 * in it, and the destructor kills only while a pid is still held.
 */
#include "support/child.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace melvora::testing {

namespace {
void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}
[[noreturn]] void broken(const char* what) {
  throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
}
}  // namespace

void Child::start(std::function<int(Child&)> body) {
  if (::pipe(up_) != 0) broken("pipe");
  if (::pipe(down_) != 0) {
    closeFd(up_[0]);
    closeFd(up_[1]);
    broken("pipe");
  }
  pid_ = ::fork();
  if (pid_ < 0) {
    for (int* fd : {&up_[0], &up_[1], &down_[0], &down_[1]}) closeFd(*fd);
    broken("fork");
  }
  if (pid_ == 0) {
    closeFd(up_[0]);
    closeFd(down_[1]);
    int status = 3;
    try {
      status = body(*this);
    } catch (...) {
    }
    ::_exit(status);  // no destructors, no test runner: the parent owns those
  }
  closeFd(up_[1]);
  closeFd(down_[0]);
}

Child::~Child() {
  if (pid_ > 0) kill();
  closeFd(up_[0]);
  closeFd(down_[1]);
}

void Child::tell(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(up_[1], bytes.data(), bytes.size());
    if (n <= 0 && errno != EINTR) return;  // the test is gone: nobody to tell
    if (n > 0) bytes.remove_prefix(std::size_t(n));
  }
}

void Child::awaitGo() {
  char c;
  while (::read(down_[0], &c, 1) < 0 && errno == EINTR) {
  }
}

bool Child::goSaid() {
  pollfd p{down_[0], POLLIN, 0};
  // The byte stays in the pipe, so a later awaitGo() still finds it and returns at once.
  return ::poll(&p, 1, 0) > 0;
}

bool Child::reached() {
  char c;
  ssize_t n;
  while ((n = ::read(up_[0], &c, 1)) < 0 && errno == EINTR) {
  }
  return n == 1;
}

void Child::go() {
  const char c = 'g';
  if (::write(down_[1], &c, 1) != 1) broken("telling the child to go on");
}

int Child::wait() {
  if (pid_ <= 0) throw std::logic_error("no child to wait for");
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  // Once reaped, the number may be given to another process, which the destructor must not signal.
  pid_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

void Child::kill() {
  ::kill(pid_, SIGKILL);
  wait();
}

int Child::finish() {
  go();
  return wait();
}

std::string Child::killAfter(unsigned us) {
  ::usleep(us);
  kill();
  std::string all;
  char buf[4096];
  // The child is dead and its write end closed, so this drains what is left in the pipe and stops
  // at end of file.
  for (ssize_t n; (n = ::read(up_[0], buf, sizeof buf)) > 0;) all.append(buf, std::size_t(n));
  return all;
}

}  // namespace melvora::testing
