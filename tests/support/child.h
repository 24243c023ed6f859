// A forked process that works as another station: it tells the test what it has reached over
// one pipe and waits for the test's word over another, so that the two take their steps in an
// order the test chooses.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>
#include <type_traits>

namespace melvora::testing {

class Child {
 public:
  // Runs body(child) in a new process, which exits with what it returns (0 when it returns
  // nothing, 3 when it throws); it never returns into the test's own code.
  template <class Body>
  explicit Child(Body&& body) {
    start([b = std::forward<Body>(body)](Child& me) mutable -> int {
      if constexpr (std::is_void_v<std::invoke_result_t<Body&, Child&>>) {
        b(me);
        return 0;
      } else {
        return b(me);
      }
    });
  }
  ~Child();  // kills the child if it is still there
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // ---- in the child
  void tell(std::string_view bytes);  // to the test, which reads them with reached() or killAfter()
  void ready() { tell("r"); }         // a point is reached
  void awaitGo();                     // until the test says go()
  bool goSaid();                      // whether it has, without waiting

  // ---- in the test
  bool reached();  // waits for the next byte told; false when the child ended first
  void go();
  int wait();    // its exit status; 100 + the signal when one ended it
  void kill();   // at once, and waits for it
  int finish();  // go(), then wait()
  // Lets it run `us` microseconds, kills it, and returns all it told that was not read yet.
  std::string killAfter(unsigned us);
  int toldFd() const { return up_[0]; }  // what the child tells, for a read of the test's own

 private:
  void start(std::function<int(Child&)> body);
  int up_[2] = {-1, -1}, down_[2] = {-1, -1};
  pid_t pid_ = -1;
};

}  // namespace melvora::testing
