/*
 * Replaces the global operator new and delete families so each heap allocation and release on a
 * thread goes through counted_alloc, counted_aligned_alloc or counted_free, backed by malloc,
 * aligned_alloc and free. Counting happens only while an allocation_scope_t is alive on that
 * thread, and a scope reports the growth of the thread's running totals since it was built.
 * allocation_hook_scope_t installs a callback that runs before each allocation and each non-null
 * free, and restores the prior callback when destroyed, so hook scopes must end in reverse order.
 */
#include "support/alloc_counter.h"

#include <cstdlib>
#include <new>

namespace {
thread_local size_t t_allocations = 0;
thread_local size_t t_frees = 0;
// A depth count rather than a flag, so nested allocation scopes keep counting until the outermost
// one ends.
thread_local int t_armed = 0;
thread_local void (*t_hook)(void*) = nullptr;
thread_local void* t_hook_context = nullptr;
// Stops a hook that itself allocates from re-entering run_hook without end.
thread_local bool t_in_hook = false;

void run_hook() {
  if (t_hook == nullptr || t_in_hook) return;
  t_in_hook = true;
  t_hook(t_hook_context);
  t_in_hook = false;
}

void* counted_alloc(std::size_t size) {
  run_hook();
  if (t_armed > 0) ++t_allocations;
  // A zero-byte request asks malloc for one byte, so it still gets a distinct non-null pointer.
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}

void* counted_aligned_alloc(std::size_t size, std::align_val_t align) {
  run_hook();
  if (t_armed > 0) ++t_allocations;
  const auto alignment = static_cast<std::size_t>(align);
  // aligned_alloc needs a size that is a multiple of the alignment: size 20 with alignment 16
  // gives (20+15)/16*16 = 32, and size 0 rounds to 0, which is raised to one alignment unit.
  const std::size_t rounded = (size + alignment - 1) / alignment * alignment;
  if (void* p = std::aligned_alloc(alignment, rounded == 0 ? alignment : rounded)) return p;
  throw std::bad_alloc();
}
void counted_free(void* p) noexcept {
  // Deleting null runs no hook and counts no free.
  if (p != nullptr) run_hook();
  if (p != nullptr && t_armed > 0) ++t_frees;
  std::free(p);
}
}  // namespace

void* operator new(std::size_t size) { return counted_alloc(size); }
void* operator new[](std::size_t size) { return counted_alloc(size); }
void* operator new(std::size_t size, std::align_val_t align) { return counted_aligned_alloc(size, align); }
void* operator new[](std::size_t size, std::align_val_t align) { return counted_aligned_alloc(size, align); }
// The nothrow forms too (std::stable_sort's temporary buffer uses one): otherwise the library's
// own would allocate what counted_free then releases.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return counted_alloc(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
void* operator new(std::size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
  try {
    return counted_aligned_alloc(size, align);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, std::align_val_t align, const std::nothrow_t& tag) noexcept {
  return operator new(size, align, tag);
}
void operator delete(void* p, const std::nothrow_t&) noexcept { counted_free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { counted_free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { counted_free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { counted_free(p); }
// Every delete form, sized or aligned, ends in free, which releases memory from both malloc and
// aligned_alloc.
void operator delete(void* p) noexcept { counted_free(p); }
void operator delete[](void* p) noexcept { counted_free(p); }
void operator delete(void* p, std::size_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::size_t) noexcept { counted_free(p); }
void operator delete(void* p, std::align_val_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { counted_free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { counted_free(p); }

namespace test_support {

allocation_scope_t::allocation_scope_t() : start_(t_allocations), start_frees_(t_frees) { ++t_armed; }
allocation_scope_t::~allocation_scope_t() { --t_armed; }
// Totals of 10 at construction and 13 now give 3, including allocations made while inner scopes
// were alive.
size_t allocation_scope_t::count() const { return t_allocations - start_; }
size_t allocation_scope_t::frees() const { return t_frees - start_frees_; }

allocation_hook_scope_t::allocation_hook_scope_t(void (*hook)(void*), void* context)
    : previous_hook_(t_hook), previous_context_(t_hook_context) {
  t_hook = hook;
  t_hook_context = context;
}

allocation_hook_scope_t::~allocation_hook_scope_t() {
  t_hook = previous_hook_;
  t_hook_context = previous_context_;
}

}  // namespace test_support
