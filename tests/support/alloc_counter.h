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

/// Calls `hook(context)` on every allocation and free the calling thread makes while the
/// scope lives (not from inside the hook itself). Tests pause a control thread in its
/// allocations this way, to show what an audio thread can still do meanwhile.
class allocation_hook_scope_t {
 public:
  allocation_hook_scope_t(void (*hook)(void*), void* context);
  ~allocation_hook_scope_t();
  allocation_hook_scope_t(const allocation_hook_scope_t&) = delete;
  allocation_hook_scope_t& operator=(const allocation_hook_scope_t&) = delete;

 private:
  void (*previous_hook_)(void*);
  void* previous_context_;
};

}  // namespace test_support
