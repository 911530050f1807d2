// Counts heap allocations made through operator new on the calling thread while armed.
// Tests wrap audio-thread code in it to prove the steady state allocates nothing.
#pragma once

#include <cstddef>

namespace test_support {

class allocation_scope_t {
 public:
  allocation_scope_t();
  ~allocation_scope_t();
  allocation_scope_t(const allocation_scope_t&) = delete;
  allocation_scope_t& operator=(const allocation_scope_t&) = delete;
  /// Allocations on this thread since the scope began.
  size_t count() const;

 private:
  size_t start_;
};

}  // namespace test_support
