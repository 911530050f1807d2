// A second-order IIR section (transposed direct form II) that runs eight samples per step.
//
// A biquad's recursion allows one sample per two chained multiply-adds, so a plain loop spends
// most of its time waiting on the previous output. Here eight outputs come at once from the
// state and the eight inputs (the section's first eight impulse-response taps, and what the
// state contributes to each output), and the state jumps eight samples ahead in one step; only
// that 2×2 jump stays on the chain. The matrices are derived in double precision when the
// coefficients are set.
//
// Threads: set() on a control thread while nothing processes; process() on the audio thread.
#pragma once

namespace mixer {

struct biquad_coefficients_t {
  double b0 = 1, b1 = 0, b2 = 0, a1 = 0, a2 = 0;  // a0 = 1
  /// RBJ cookbook low-pass: `cutoff_hz` at `sample_rate`, quality `q`.
  static biquad_coefficients_t low_pass(double cutoff_hz, double sample_rate, double q);
};

class block_biquad_t {
 public:
  static constexpr int c_step = 8;

  /// Control thread: new coefficients; clears the state.
  void set(const biquad_coefficients_t& c);
  /// Audio thread: filters x in place, continuing from the previous call.
  void process(float* x, int frames);
  void reset() { z0_ = z1_ = 0; }

  /// The same filter one sample at a time in double precision: the reference for tests, and
  /// what finishes a call's last few samples.
  static void process_reference(const biquad_coefficients_t& c, double state[2], float* x, int frames);

 private:
  using v8sf = float __attribute__((vector_size(32)));
  using v4sf = float __attribute__((vector_size(16)));

  biquad_coefficients_t c_;
  double z0_ = 0, z1_ = 0;
  // Output k of a step: Σ_j taps_[j][k]·x[j] + from_z0_[k]·z0 + from_z1_[k]·z1.
  v8sf taps_[c_step] = {};
  v8sf from_z0_ = {}, from_z1_ = {};
  // The state after a step: jump·(z0, z1) + Σ_j into_state_[j]·x[j] (the first two lanes).
  v4sf into_state_[c_step] = {};
  double jump_[2][2] = {};
};

}  // namespace mixer
