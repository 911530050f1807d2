#include "headphone_eq/eq_cascade.h"

#include <algorithm>

#include "foundation/target_clones.h"

namespace headphone_eq {

namespace {

using v4df = double __attribute__((vector_size(32)));
using v4di = long long __attribute__((vector_size(32)));

// The most pairs one wavefront carries; longer chains run as several groups in turn, one
// after another over the block. Each pair keeps three vectors on the chain (output and state).
constexpr int c_group_pairs = 6;

// Vectors pass by reference only: by value they would take a different calling convention in
// each clone (these helpers are always inlined, so none is ever called).
[[gnu::always_inline]] inline void load(v4df& to, const double* from) { __builtin_memcpy(&to, from, sizeof to); }

[[gnu::always_inline]] inline void store_flushed(double* to, const v4df& v) {
  const v4df floor = {c_state_floor, c_state_floor, c_state_floor, c_state_floor};
  const v4df zero = {};
  const v4df kept = (v < floor && v > -floor) ? zero : v;
  __builtin_memcpy(to, &kept, sizeof kept);
}

// R pairs (2R sections) in flight: pair r holds sections 2r and 2r + 1 of the group.
template <int R>
struct wavefront_t {
  v4df b0[R], b1[R], b2[R], a1[R], a2[R];
  v4df s1[R], s2[R];
  v4df y[R] = {};    // each section's output of the last step
  v4df index[R];     // each lane's section number within the group

  [[gnu::always_inline]] wavefront_t(const section_pair_t* c, const section_pair_state_t* st) {
    #pragma GCC unroll 8
    for (int r = 0; r < R; ++r) {
      load(b0[r], c[r].b0), load(b1[r], c[r].b1), load(b2[r], c[r].b2);
      load(a1[r], c[r].a1), load(a2[r], c[r].a2);
      load(s1[r], st[r].s1), load(s2[r], st[r].s2);
      const double first = 2.0 * r;
      index[r] = v4df{first, first, first + 1, first + 1};
    }
  }

  [[gnu::always_inline]] void save(section_pair_state_t* st) const {
    #pragma GCC unroll 8
    for (int r = 0; r < R; ++r) store_flushed(st[r].s1, s1[r]), store_flushed(st[r].s2, s2[r]);
  }

  // What each section takes in this step: its predecessor's last output; the first section
  // takes the next input sample pair (lanes 0 and 1 of `in`).
  [[gnu::always_inline]] void inputs(const v4df& in, v4df x[R]) const {
    x[0] = __builtin_shufflevector(in, y[0], 0, 1, 4, 5);
    #pragma GCC unroll 8
    for (int r = 1; r < R; ++r) x[r] = __builtin_shufflevector(y[r - 1], y[r], 2, 3, 4, 5);
  }

  // Transposed direct form II; the input's share of the next state does not wait for the output.
  [[gnu::always_inline]] void step(const v4df& in) {
    v4df x[R];
    inputs(in, x);
    #pragma GCC unroll 8
    for (int r = 0; r < R; ++r) {
      const v4df out = b0[r] * x[r] + s1[r];
      s1[r] = (b1[r] * x[r] + s2[r]) - a1[r] * out;
      s2[r] = b2[r] * x[r] - a2[r] * out;
      y[r] = out;
    }
  }

  // Step `t` of a block of `frames` where some sections have no sample yet or any more:
  // those keep their state (what they output is never taken by a section that has one).
  [[gnu::always_inline]] void step_partly(const v4df& in, double t, double frames) {
    v4df x[R];
    inputs(in, x);
    #pragma GCC unroll 8
    for (int r = 0; r < R; ++r) {
      const v4di active = index[r] <= t && index[r] > t - frames;
      const v4df out = b0[r] * x[r] + s1[r];
      s1[r] = active ? (b1[r] * x[r] + s2[r]) - a1[r] * out : s1[r];
      s2[r] = active ? b2[r] * x[r] - a2[r] * out : s2[r];
      y[r] = out;
    }
  }


  [[gnu::always_inline]] void output(float* left, float* right, int n) const {
    left[n] = static_cast<float>(y[R - 1][2]);
    right[n] = static_cast<float>(y[R - 1][3]);
  }
};

// Step t puts out sample t - (2R - 1); steps 2R - 1 up to the block's length have every section busy.
template <int R>
[[gnu::always_inline]] inline void run_group(const section_pair_t* c, section_pair_state_t* st, float* left,
                                             float* right, int frames) {
  constexpr int c_lag = 2 * R - 1;
  wavefront_t<R> w(c, st);
  const int steps = frames + c_lag;
  const int busy_from = std::min(c_lag, frames);
  int t = 0;
  for (; t < busy_from; ++t) w.step_partly(v4df{left[t], right[t], 0.0, 0.0}, t, frames);
  for (; t < frames; ++t) {
    w.step(v4df{left[t], right[t], 0.0, 0.0});
    w.output(left, right, t - c_lag);
  }
  for (; t < steps; ++t) {
    w.step_partly(v4df{}, t, frames);
    if (t >= c_lag) w.output(left, right, t - c_lag);
  }
  w.save(st);
}

// The x86-64-v3 clone (AVX2 + FMA) runs on any such CPU.
TAVLIN_CLONES_X86_64_V3 void run_groups(const section_pair_t* pairs, section_pair_state_t* states, int count,
                                        float* left, float* right, int frames) {
  for (int done = 0; done < count;) {
    const int group = std::min(count - done, c_group_pairs);
    const section_pair_t* c = pairs + done;
    section_pair_state_t* st = states + done;
    switch (group) {
      case 1: run_group<1>(c, st, left, right, frames); break;
      case 2: run_group<2>(c, st, left, right, frames); break;
      case 3: run_group<3>(c, st, left, right, frames); break;
      case 4: run_group<4>(c, st, left, right, frames); break;
      case 5: run_group<5>(c, st, left, right, frames); break;
      default: run_group<6>(c, st, left, right, frames); break;
    }
    done += group;
  }
}

}  // namespace

void run_section_pairs(const section_pair_t* pairs, section_pair_state_t* states, int count, float* left,
                       float* right, int frames) {
  if (count > 0 && frames > 0) run_groups(pairs, states, count, left, right, frames);
}

}  // namespace headphone_eq
