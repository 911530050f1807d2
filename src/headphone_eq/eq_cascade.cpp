#include "headphone_eq/eq_cascade.h"

#include <algorithm>

#include "foundation/target_clones.h"

namespace headphone_eq {

namespace {

using v4df = double __attribute__((vector_size(32)));
using v4sf = float __attribute__((vector_size(16)));

// Vectors pass by reference only: by value they would take a different calling convention in
// each clone (the helpers are always inlined, so none is ever called).
[[gnu::always_inline]] inline void load(v4df& to, const double (&from)[4]) { __builtin_memcpy(&to, from, sizeof from); }

[[gnu::always_inline]] inline void store_flushed(double (&to)[4], const v4df& v, const v4df& floor) {
  const v4df zero = {};
  const v4df kept = (v < floor && v > -floor) ? zero : v;
  __builtin_memcpy(to, &kept, sizeof to);
}

// R pairs in flight: pair r holds sections 2r and 2r + 1 of the group.
template <int R>
struct wavefront_t {
  static constexpr int c_lag = 2 * R - 1;  // step t puts out sample t - c_lag

  v4df b1[R], b2[R], a1[R], a2[R];
  double gain;  // on the input
  v4df s1[R], s2[R];
  v4df y[R] = {};  // each section's output of the last step
  v4df index[R];   // each lane's section number within the group

  [[gnu::always_inline]] wavefront_t(const section_pair_t* c, const section_pair_state_t* st, double input_gain)
      : gain(input_gain) {
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r) {
      load(b1[r], c[r].b1), load(b2[r], c[r].b2), load(a1[r], c[r].a1), load(a2[r], c[r].a2);
      load(s1[r], st[r].s1), load(s2[r], st[r].s2);
      const double first = 2.0 * r;
      index[r] = v4df{first, first, first + 1, first + 1};
    }
  }

  [[gnu::always_inline]] void save(const section_pair_t* c, section_pair_state_t* st) const {
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r) {
      v4df floor;
      load(floor, c[r].state_floor);
      store_flushed(st[r].s1, s1[r], floor), store_flushed(st[r].s2, s2[r], floor);
    }
  }

  // What each section takes in this step: its predecessor's last output; the first section
  // takes the sample pair in lanes 2·Half and 2·Half + 1 of `in`.
  template <int Half>
  [[gnu::always_inline]] void inputs(const v4df& in, v4df x[R]) const {
    x[0] = __builtin_shufflevector(in, y[0], 2 * Half, 2 * Half + 1, 4, 5);
#pragma GCC unroll 8
    for (int r = 1; r < R; ++r) x[r] = __builtin_shufflevector(y[r - 1], y[r], 2, 3, 4, 5);
  }

  // Transposed direct form II (b0 = 1); the input's share of the next state does not wait for the output.
  template <int Half = 0>
  [[gnu::always_inline]] void step(const v4df& in) {
    v4df x[R];
    inputs<Half>(in, x);
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r) {
      const v4df out = x[r] + s1[r];
      s1[r] = (b1[r] * x[r] + s2[r]) - a1[r] * out;
      s2[r] = b2[r] * x[r] - a2[r] * out;
      y[r] = out;
    }
  }

  // Step `t` of a block of `frames` where some sections have no sample yet or any more:
  // those keep their state (what they output is never taken by a section that has one).
  [[gnu::always_inline]] void step_partly(const v4df& in, double t, double frames) {
    v4df x[R];
    inputs<0>(in, x);
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r) {
      const auto active = index[r] <= t && index[r] > t - frames;
      const v4df out = x[r] + s1[r];
      s1[r] = active ? (b1[r] * x[r] + s2[r]) - a1[r] * out : s1[r];
      s2[r] = active ? b2[r] * x[r] - a2[r] * out : s2[r];
      y[r] = out;
    }
  }

  [[gnu::always_inline]] void step_partly(float* left, float* right, int t, int frames) {
    step_partly(t < frames ? v4df{left[t] * gain, right[t] * gain} : v4df{}, t, frames);
    if (t >= c_lag) output(left, right, t - c_lag);
  }

  [[gnu::always_inline]] void output(float* left, float* right, int n) const {
    left[n] = static_cast<float>(y[R - 1][2]);
    right[n] = static_cast<float>(y[R - 1][3]);
  }

  // Four steps with every section busy (t ≥ c_lag, t + 4 ≤ the block's length): the samples
  // are converted four at a time, in and out, rather than one by one.
  [[gnu::always_inline]] void four_steps(float* left, float* right, int t) {
    v4sf l, r;
    __builtin_memcpy(&l, left + t, sizeof l);
    __builtin_memcpy(&r, right + t, sizeof r);
    const v4df wide_l = __builtin_convertvector(l, v4df) * gain, wide_r = __builtin_convertvector(r, v4df) * gain;
    const v4df first = __builtin_shufflevector(wide_l, wide_r, 0, 4, 1, 5);  // L0 R0 L1 R1
    const v4df second = __builtin_shufflevector(wide_l, wide_r, 2, 6, 3, 7);
    step<0>(first);
    const v4df out0 = y[R - 1];
    step<1>(first);
    const v4df out01 = __builtin_shufflevector(out0, y[R - 1], 2, 3, 6, 7);  // L0 R0 L1 R1
    step<0>(second);
    const v4df out2 = y[R - 1];
    step<1>(second);
    const v4df out23 = __builtin_shufflevector(out2, y[R - 1], 2, 3, 6, 7);
    const v4sf narrow01 = __builtin_convertvector(out01, v4sf), narrow23 = __builtin_convertvector(out23, v4sf);
    const v4sf out_l = __builtin_shufflevector(narrow01, narrow23, 0, 2, 4, 6);
    const v4sf out_r = __builtin_shufflevector(narrow01, narrow23, 1, 3, 5, 7);
    __builtin_memcpy(left + t - c_lag, &out_l, sizeof out_l);
    __builtin_memcpy(right + t - c_lag, &out_r, sizeof out_r);
  }
};

// Steps up to the lag fill the wavefront, steps past the block's length drain it. In place: each
// output lands the lag behind the input read in the same step, on a sample already read.
template <int R>
[[gnu::always_inline]] inline void run_group(const section_pair_t* c, section_pair_state_t* st, double gain,
                                             float* left, float* right, int frames) {
  using wave_t = wavefront_t<R>;
  wave_t w(c, st, gain);
  const int busy_from = std::min(wave_t::c_lag, frames);
  int t = 0;
  for (; t < busy_from; ++t) w.step_partly(left, right, t, frames);
  for (; t + 4 <= frames; t += 4) w.four_steps(left, right, t);
  for (; t < frames; ++t) {
    w.step(v4df{left[t] * w.gain, right[t] * w.gain});
    w.output(left, right, t - wave_t::c_lag);
  }
  for (; t < frames + wave_t::c_lag; ++t) w.step_partly(left, right, t, frames);
  w.save(c, st);
}

// Longer chains run as several groups, one after another over the block; the first takes the gain.
template <int MaxR>
[[gnu::always_inline]] inline void run_groups(const section_pair_t* pairs, section_pair_state_t* states, int count,
                                              double input_gain, float* left, float* right, int frames) {
  for (int done = 0; done < count;) {
    const int group = std::min(count - done, MaxR);
    const section_pair_t* c = pairs + done;
    section_pair_state_t* st = states + done;
    const double gain = done == 0 ? input_gain : 1.0;
    switch (group) {
      case 1: run_group<1>(c, st, gain, left, right, frames); break;
      case 2: run_group<2>(c, st, gain, left, right, frames); break;
      case 3: run_group<3>(c, st, gain, left, right, frames); break;
      case 4: run_group<4>(c, st, gain, left, right, frames); break;
      case 5: run_group<5>(c, st, gain, left, right, frames); break;
      default: run_group<MaxR>(c, st, gain, left, right, frames); break;
    }
    done += group;
  }
}

// A group's vectors (three per pair on the chain, four of coefficients) want registers: six
// pairs spill a few of AVX2's sixteen, none of AVX-512's thirty-two. The x86-64-v4 version
// keeps the four-lane vectors all the same: eight lanes (four sections) a vector ran slower, as
// CPUs with one 512-bit multiply-add unit do no more double operations per cycle that way, and a
// ten-filter chain would fill twelve sections' lanes.
TAVLIN_CLONES_X86_64_V3 void run_v3(const section_pair_t* pairs, section_pair_state_t* states, int count,
                                    double gain, float* left, float* right, int frames) {
  run_groups<6>(pairs, states, count, gain, left, right, frames);
}

[[gnu::target("arch=x86-64-v4")]] void run_v4(const section_pair_t* pairs, section_pair_state_t* states, int count,
                                              double gain, float* left, float* right, int frames) {
  run_groups<6>(pairs, states, count, gain, left, right, frames);
}

const bool c_has_v4 = (__builtin_cpu_init(), __builtin_cpu_supports("x86-64-v4"));

}  // namespace

void run_section_pairs(const section_pair_t* pairs, section_pair_state_t* states, int count, double input_gain,
                       float* left, float* right, int frames) {
  if (count <= 0 || frames <= 0) return;
  if (c_has_v4) {
    run_v4(pairs, states, count, input_gain, left, right, frames);
  } else {
    run_v3(pairs, states, count, input_gain, left, right, frames);
  }
}

void run_section_pairs_without_avx512(const section_pair_t* pairs, section_pair_state_t* states, int count,
                                      double input_gain, float* left, float* right, int frames) {
  if (count > 0 && frames > 0) run_v3(pairs, states, count, input_gain, left, right, frames);
}

}  // namespace headphone_eq
