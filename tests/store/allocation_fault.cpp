#include "allocation_fault.h"

#include <cstdlib>
#include <new>

namespace {
thread_local long allocationsUntilFailure = 0;  // 0: none fails
thread_local bool allocationFailed = false;
}  // namespace

namespace melvora::store::testing {

AllocationFault::AllocationFault(long n) {
  allocationFailed = false;
  allocationsUntilFailure = n;
}
AllocationFault::~AllocationFault() {
  allocationsUntilFailure = 0;
}
bool AllocationFault::reached() {
  return allocationFailed;
}

}  // namespace melvora::store::testing

// In a file of their own, so that no call is inlined with them and the compiler sees the
// pairs it expects (new and delete), not malloc and free.
void* operator new(std::size_t n) {
  if (allocationsUntilFailure > 0 && --allocationsUntilFailure == 0) {
    allocationFailed = true;
    throw std::bad_alloc();
  }
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) {
  return ::operator new(n);
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete[](void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  std::free(p);
}
