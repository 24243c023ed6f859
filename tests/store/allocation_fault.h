// Allocation failure on demand, for this test program: while an AllocationFault lives, the
// n-th allocation its thread makes throws std::bad_alloc, as an exhausted machine's would.
// Every other allocation goes to malloc as usual (allocation_fault.cpp replaces operator new).
#pragma once

namespace melvora::store::testing {

class AllocationFault {
 public:
  explicit AllocationFault(long n);  // n >= 1
  ~AllocationFault();
  AllocationFault(const AllocationFault&) = delete;
  AllocationFault& operator=(const AllocationFault&) = delete;
  // Whether the last one's n-th allocation came, and failed.
  static bool reached();
};

}  // namespace melvora::store::testing
