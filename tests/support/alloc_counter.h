// Counts heap allocations (operator new) and frees (operator delete) made on the calling
// thread while armed.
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
  /// Frees (operator delete) on this thread since the scope began.
  size_t frees() const;

 private:
  size_t start_;
  size_t start_frees_;
};

}  // namespace test_support
