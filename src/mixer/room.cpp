#include "mixer/room.h"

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
  for (int n = 0; n < frames; ++n) {
    const float x = predelay[predelay_pos];
    predelay[predelay_pos] = in[n];
    predelay_pos = predelay_pos + 1 == predelay_size ? 0 : predelay_pos + 1;

    float v[c_lines];
    float sum = 0;
    for (int i = 0; i < c_lines; ++i) {
      const float out = line[i][pos[i]];
      lowpass[i] = out + damping * (lowpass[i] - out);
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

// The same network as process_reference(), a chunk at a time: the loops run along the samples
// of one line (contiguous, vectorised) except for the damping filters, whose eight independent
// recursions are interleaved.
void fdn_reverb_t::process_chunk(const float* in, int count, float* left, float* right) {
  constexpr int C = c_chunk_frames;
  float* x = scratch_.data();   // the pre-delayed input
  float* sum = x + C;           // 2/N · Σ v_i: the Householder reflection's common term
  float* l = sum + C;
  float* r = l + C;
  float* v = r + C;             // line i at v + i·C: its damped, attenuated output
  read_ring(predelay_, predelay_pos_, count, x);
  predelay_pos_ = write_ring(predelay_, predelay_pos_, in, count);
  for (int i = 0; i < c_lines; ++i) read_ring(lines_[static_cast<size_t>(i)], pos_[i], count, v + i * C);

  float lowpass[c_lines], feedback[c_lines];
  for (int i = 0; i < c_lines; ++i) lowpass[i] = lowpass_[i], feedback[i] = feedback_[i];
  const float damping = damping_;
  for (int n = 0; n < count; ++n) {
    for (int i = 0; i < c_lines; ++i) {
      const float out = v[i * C + n];
      lowpass[i] = out + damping * (lowpass[i] - out);
      v[i * C + n] = lowpass[i] * feedback[i];
    }
  }
  for (int i = 0; i < c_lines; ++i) lowpass_[i] = lowpass[i];

  std::fill_n(sum, count, 0.0f);
  std::fill_n(l, count, 0.0f);
  std::fill_n(r, count, 0.0f);
  for (int i = 0; i < c_lines; ++i) {
    const float* vi = v + i * C;
    const float sign_l = (i & 1) ? -1.0f : 1.0f;
    const float sign_r = (i & 2) ? -1.0f : 1.0f;
    for (int n = 0; n < count; ++n) {
      sum[n] += vi[n];
      l[n] += sign_l * vi[n];
      r[n] += sign_r * vi[n];
    }
  }
  for (int n = 0; n < count; ++n) {
    sum[n] *= 2.0f / c_lines;
    left[n] += l[n] * c_out_scale;
    right[n] += r[n] * c_out_scale;
  }
  for (int i = 0; i < c_lines; ++i) {
    float* vi = v + i * C;
    const float sign_in = (i & 4) ? -1.0f : 1.0f;
    for (int n = 0; n < count; ++n) vi[n] = vi[n] - sum[n] + sign_in * x[n];
    pos_[i] = write_ring(lines_[static_cast<size_t>(i)], pos_[i], vi, count);
  }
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
