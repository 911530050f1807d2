/*
 * Saves the thread's floating-point control register, sets the flush bits while the guard lives
 * and writes the saved value back afterwards; on other targets the bits are zero, so nothing is
 * written and denormals_flushed reports false.
 */
#include "mixer/denormals.h"

#if defined(__x86_64__) || defined(__i386__)
#include <xmmintrin.h>
#endif

namespace mixer {

namespace {
#if defined(__x86_64__) || defined(__i386__)
constexpr uint64_t c_flush_bits = 0x8040;  // MXCSR: FTZ (bit 15) and DAZ (bit 6)
uint64_t read_mode() { return _mm_getcsr(); }
void write_mode(uint64_t mode) { _mm_setcsr(static_cast<unsigned>(mode)); }
#elif defined(__aarch64__)
constexpr uint64_t c_flush_bits = uint64_t{1} << 24;  // FPCR.FZ
uint64_t read_mode() {
  uint64_t v;
  asm volatile("mrs %0, fpcr" : "=r"(v));
  return v;
}
void write_mode(uint64_t mode) { asm volatile("msr fpcr, %0" : : "r"(mode)); }
#else
constexpr uint64_t c_flush_bits = 0;
uint64_t read_mode() { return 0; }
void write_mode(uint64_t) {}
#endif
}  // namespace

scoped_flush_denormals_t::scoped_flush_denormals_t() : saved_(read_mode()) {
  // Writes only when a flush bit is missing; the destructor repeats this test, so it restores only
  // a mode it changed.
  if ((saved_ & c_flush_bits) != c_flush_bits) write_mode(saved_ | c_flush_bits);
}

scoped_flush_denormals_t::~scoped_flush_denormals_t() {
  if ((saved_ & c_flush_bits) != c_flush_bits) write_mode(saved_);
}

bool denormals_flushed() { return c_flush_bits != 0 && (read_mode() & c_flush_bits) == c_flush_bits; }

}  // namespace mixer
