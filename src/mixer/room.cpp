#include "mixer/room.h"
#include "foundation/target_clones.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace mixer {

namespace {
constexpr float c_speed_of_sound_m_s = 343.0f;

const room_design_t c_rooms[c_num_profiles] = {
    room_design_t{},
    room_design_t{false, 5.0f, 4.0f, 2.8f, 1.2f, 1.5f, 0.55f, 0.30f, 1.0f, 1.0f, 0.30f, 0.008f, 0.35f, 1.0f},
    room_design_t{false, 14.0f, 10.0f, 6.0f, 1.2f, 4.0f, 0.50f, 0.45f, 0.25f, 0.2f, 0.80f, 0.020f, 0.25f, 1.9f},
};
const char* c_profile_names[c_num_profiles] = {"Speakers Music", "Headphones Music", "Headphones Movie"};
}  // namespace

const room_design_t& room_for_profile(int profile) { return c_rooms[std::clamp(profile, 0, c_num_profiles - 1)]; }
double room_tail_s(int profile) {
  const room_design_t& room = room_for_profile(profile);
  // Past 1.5·T60 the late field is more than 90 dB down; the HRIRs add a few tens of ms.
  return room.dry ? 0.02 : room.predelay_s + 1.5 * room.t60_s + 0.05;
}

const char* profile_name(int profile) { return c_profile_names[std::clamp(profile, 0, c_num_profiles - 1)]; }

std::vector<reflection_t> first_order_reflections(const room_design_t& room, float x, float y, float z) {
  std::vector<reflection_t> out;
  if (room.dry) return out;
  const float d = room.speaker_distance_m;
  const float sx = x * d, sy = y * d, sz = z * d;
  const float front = room.depth_m / 2, side = room.width_m / 2;
  const float floor = -room.ear_height_m, ceiling = room.height_m - room.ear_height_m;
  const float images[6][3] = {
      {2 * front - sx, sy, sz}, {-2 * front - sx, sy, sz}, {sx, 2 * side - sy, sz},
      {sx, -2 * side - sy, sz}, {sx, sy, 2 * floor - sz},  {sx, sy, 2 * ceiling - sz},
  };
  for (const auto& p : images) {
    const float r = std::sqrt(p[0] * p[0] + p[1] * p[1] + p[2] * p[2]);
    reflection_t refl;
    refl.x = p[0] / r;
    refl.y = p[1] / r;
    refl.z = p[2] / r;
    refl.delay_s = (r - d) / c_speed_of_sound_m_s;
    refl.gain = room.wall_reflection_gain * d / r;
    out.push_back(refl);
  }
  return out;
}

void fdn_reverb_t::prepare(const room_design_t& room, double sample_rate) {
  // Mutually prime lengths (ms) so the modes spread evenly.
  static const float c_line_ms[c_lines] = {29.7f, 37.1f, 41.1f, 43.7f, 53.9f, 59.3f, 67.1f, 73.3f};
  predelay_.assign(static_cast<size_t>(std::max(1.0, room.predelay_s * sample_rate)), 0.0f);
  for (int i = 0; i < c_lines; ++i) {
    const double length = std::max(1.0, std::round(c_line_ms[i] * room.delay_scale * 1e-3 * sample_rate));
    lines_[i].assign(static_cast<size_t>(length), 0.0f);
    // -60 dB after t60: each pass through a line of n samples loses 60·n/(t60·rate) dB.
    feedback_[i] = room.t60_s > 0 ? static_cast<float>(std::pow(10.0, -3.0 * length / (room.t60_s * sample_rate))) : 0;
  }
  damping_ = room.damping;
  // A chunk may not exceed any delay: then every sample it reads was written before it began.
  size_t shortest = predelay_.size();
  for (const auto& line : lines_) shortest = std::min(shortest, line.size());
  chunk_frames_ = static_cast<int>(std::min<size_t>(c_chunk_frames, shortest));
  scratch_.assign(static_cast<size_t>(c_lines + 4) * c_chunk_frames, 0.0f);
  reset();
}

void fdn_reverb_t::reset() {
  std::fill(predelay_.begin(), predelay_.end(), 0.0f);
  predelay_pos_ = 0;
  for (int i = 0; i < c_lines; ++i) {
    std::fill(lines_[i].begin(), lines_[i].end(), 0.0f);
    pos_[i] = 0;
    lowpass_[i] = 0;
  }
}

void fdn_reverb_t::process_reference(const float* in, int frames, float* left, float* right) {
  // The state lives in locals for the whole call: the delay lines are floats, so a store into
  // one would otherwise force the members (positions, filter states) to be reloaded each sample.
  float* line[c_lines];
  size_t pos[c_lines], size[c_lines];
  float lowpass[c_lines], feedback[c_lines];
  for (int i = 0; i < c_lines; ++i) {
    line[i] = lines_[i].data();
    pos[i] = pos_[i];
    size[i] = lines_[i].size();
    lowpass[i] = lowpass_[i];
    feedback[i] = feedback_[i];
  }
  float* predelay = predelay_.data();
  const size_t predelay_size = predelay_.size();
  size_t predelay_pos = predelay_pos_;
  const float damping = damping_;
  const float pass = 1.0f - damping;
  for (int n = 0; n < frames; ++n) {
    const float x = predelay[predelay_pos];
    predelay[predelay_pos] = in[n];
    predelay_pos = predelay_pos + 1 == predelay_size ? 0 : predelay_pos + 1;

    float v[c_lines];
    float sum = 0;
    for (int i = 0; i < c_lines; ++i) {
      const float out = line[i][pos[i]];
      lowpass[i] = pass * out + damping * lowpass[i];
      v[i] = lowpass[i] * feedback[i];
      sum += v[i];
    }
    const float householder = 2.0f / c_lines * sum;
    float l = 0, r = 0;
    for (int i = 0; i < c_lines; ++i) {
      const float y = v[i] - householder;
      const float sign_l = (i & 1) ? -1.0f : 1.0f;
      const float sign_r = (i & 2) ? -1.0f : 1.0f;
      l += sign_l * v[i];
      r += sign_r * v[i];
      line[i][pos[i]] = y + ((i & 4) ? -x : x);
      pos[i] = pos[i] + 1 == size[i] ? 0 : pos[i] + 1;
    }
    left[n] += l * c_out_scale;
    right[n] += r * c_out_scale;
  }
  for (int i = 0; i < c_lines; ++i) {
    pos_[i] = pos[i];
    lowpass_[i] = lowpass[i];
  }
  predelay_pos_ = predelay_pos;
}

namespace {
/// Copies `count` samples of a ring buffer starting at `pos` (count ≤ ring size).
void read_ring(const std::vector<float>& ring, size_t pos, int count, float* out) {
  const size_t first = std::min(static_cast<size_t>(count), ring.size() - pos);
  std::memcpy(out, ring.data() + pos, first * sizeof(float));
  std::memcpy(out + first, ring.data(), (static_cast<size_t>(count) - first) * sizeof(float));
}
/// Writes `count` samples into a ring buffer at `pos` and returns the position after them.
size_t write_ring(std::vector<float>& ring, size_t pos, const float* in, int count) {
  const size_t first = std::min(static_cast<size_t>(count), ring.size() - pos);
  std::memcpy(ring.data() + pos, in, first * sizeof(float));
  std::memcpy(ring.data(), in + first, (static_cast<size_t>(count) - first) * sizeof(float));
  const size_t next = pos + static_cast<size_t>(count);
  return next >= ring.size() ? next - ring.size() : next;
}
}  // namespace

void fdn_reverb_t::process(const float* in, int frames, float* left, float* right) {
  for (int done = 0; done < frames;) {
    const int count = std::min(frames - done, chunk_frames_);
    process_chunk(in + done, count, left + done, right + done);
    done += count;
  }
}

namespace {
constexpr int c_lines = fdn_reverb_t::c_lines;

using v8sf = float __attribute__((vector_size(32)));
using v8sf_u = float __attribute__((vector_size(32), aligned(4)));  // for unaligned loads and stores

// Transposes 8 × 8 floats in place (rows become columns).
inline __attribute__((always_inline)) void transpose8(v8sf m[8]) {
  v8sf t[8], u[8];
  for (int i = 0; i < 8; i += 2) {
    t[i] = __builtin_shufflevector(m[i], m[i + 1], 0, 8, 1, 9, 4, 12, 5, 13);
    t[i + 1] = __builtin_shufflevector(m[i], m[i + 1], 2, 10, 3, 11, 6, 14, 7, 15);
  }
  for (int i = 0; i < 8; i += 4) {
    u[i] = __builtin_shufflevector(t[i], t[i + 2], 0, 1, 8, 9, 4, 5, 12, 13);
    u[i + 1] = __builtin_shufflevector(t[i], t[i + 2], 2, 3, 10, 11, 6, 7, 14, 15);
    u[i + 2] = __builtin_shufflevector(t[i + 1], t[i + 3], 0, 1, 8, 9, 4, 5, 12, 13);
    u[i + 3] = __builtin_shufflevector(t[i + 1], t[i + 3], 2, 3, 10, 11, 6, 7, 14, 15);
  }
  for (int i = 0; i < 4; ++i) {
    m[i] = __builtin_shufflevector(u[i], u[i + 4], 0, 1, 2, 3, 8, 9, 10, 11);
    m[i + 4] = __builtin_shufflevector(u[i], u[i + 4], 4, 5, 6, 7, 12, 13, 14, 15);
  }
}

// The arithmetic of fdn_reverb_t::process_chunk on `count` samples: `v` holds each line's
// output (line i at v + i·stride) and receives what goes back into the line; `x` is the
// pre-delayed input. The x86-64-v3 clone (AVX2 + FMA) runs on any such CPU.
TAVLIN_CLONES_X86_64_V3 void fdn_chunk(
    float* v, int stride, const float* x, int count, float* lowpass, const float* feedback, float damping,
    float out_scale, float* sum, float* left, float* right) {
  const float pass = 1.0f - damping;
  // Eight samples at a time the lines' values are transposed so that one vector holds every
  // line at one sample; the eight recursions then take one multiply-add per sample together.
  v8sf lp, gain;
  for (int i = 0; i < c_lines; ++i) lp[i] = lowpass[i], gain[i] = feedback[i];
  int n = 0;
  for (; n + 8 <= count; n += 8) {
    v8sf m[c_lines];
    for (int i = 0; i < c_lines; ++i) m[i] = *reinterpret_cast<const v8sf_u*>(v + i * stride + n);
    transpose8(m);
    for (int k = 0; k < 8; ++k) {
      lp = pass * m[k] + damping * lp;
      m[k] = lp * gain;
    }
    transpose8(m);
    for (int i = 0; i < c_lines; ++i) *reinterpret_cast<v8sf_u*>(v + i * stride + n) = m[i];
  }
  for (; n < count; ++n) {
    for (int i = 0; i < c_lines; ++i) {
      lp[i] = pass * v[i * stride + n] + damping * lp[i];
      v[i * stride + n] = lp[i] * gain[i];
    }
  }
  for (int i = 0; i < c_lines; ++i) lowpass[i] = lp[i];

  // One pass over all lines per 8 samples: the sums stay in registers.
  for (n = 0; n + 8 <= count; n += 8) {
    v8sf y[c_lines];
    for (int i = 0; i < c_lines; ++i) y[i] = *reinterpret_cast<const v8sf_u*>(v + i * stride + n);
    const v8sf a = y[0] + y[1], b = y[0] - y[1], c = y[2] + y[3], d = y[2] - y[3];
    const v8sf e = y[4] + y[5], f = y[4] - y[5], g = y[6] + y[7], h = y[6] - y[7];
    const v8sf all = (a + c) + (e + g);
    const v8sf l = (b + d) + (f + h);  // lines with i & 1 negated
    const v8sf r = (a - c) + (e - g);  // lines with i & 2 negated
    *reinterpret_cast<v8sf_u*>(sum + n) = all * (2.0f / c_lines);
    *reinterpret_cast<v8sf_u*>(left + n) += l * out_scale;
    *reinterpret_cast<v8sf_u*>(right + n) += r * out_scale;
  }
  for (; n < count; ++n) {
    float y[c_lines];
    for (int i = 0; i < c_lines; ++i) y[i] = v[i * stride + n];
    const float a = y[0] + y[1], b = y[0] - y[1], c = y[2] + y[3], d = y[2] - y[3];
    const float e = y[4] + y[5], f = y[4] - y[5], g = y[6] + y[7], h = y[6] - y[7];
    sum[n] = ((a + c) + (e + g)) * (2.0f / c_lines);
    left[n] += ((b + d) + (f + h)) * out_scale;
    right[n] += ((a - c) + (e - g)) * out_scale;
  }
  for (int i = 0; i < c_lines; ++i) {
    float* vi = v + i * stride;
    const float sign_in = (i & 4) ? -1.0f : 1.0f;
    for (int j = 0; j < count; ++j) vi[j] = vi[j] - sum[j] + sign_in * x[j];
  }
}
}  // namespace

// The same network as process_reference(), a chunk at a time (fdn_chunk).
void fdn_reverb_t::process_chunk(const float* in, int count, float* left, float* right) {
  constexpr int C = c_chunk_frames;
  float* x = scratch_.data();   // the pre-delayed input
  float* sum = x + C;           // 2/N · Σ v_i: the Householder reflection's common term
  float* v = sum + C;           // line i at v + i·C
  read_ring(predelay_, predelay_pos_, count, x);
  predelay_pos_ = write_ring(predelay_, predelay_pos_, in, count);
  for (int i = 0; i < c_lines; ++i) read_ring(lines_[static_cast<size_t>(i)], pos_[i], count, v + i * C);
  fdn_chunk(v, C, x, count, lowpass_, feedback_, damping_, c_out_scale, sum, left, right);
  for (int i = 0; i < c_lines; ++i) pos_[i] = write_ring(lines_[static_cast<size_t>(i)], pos_[i], v + i * C, count);
}

double pink_energy(const std::vector<float>& ir) {
  pink_filter_t pink;
  double energy = 0;
  const size_t total = ir.size() + 24000;  // let the filter's low end ring out
  for (size_t n = 0; n < total; ++n) {
    const double y = pink.step(n < ir.size() ? ir[n] : 0.0);
    energy += y * y;
  }
  return energy;
}

}  // namespace mixer
