#include "mixer/room.h"

#include <algorithm>
#include <cmath>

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

void fdn_reverb_t::process(const float* in, int frames, float* left, float* right) {
  constexpr float c_out_scale = 0.35355339f;  // 1/sqrt(8)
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

double pink_energy(const std::vector<float>& ir) {
  // Paul Kellet's pink shaping filter (-3 dB/octave within ±0.05 dB above 10 Hz at 44.1 kHz).
  double b0 = 0, b1 = 0, b2 = 0, b3 = 0, b4 = 0, b5 = 0, b6 = 0;
  double energy = 0;
  const size_t total = ir.size() + 24000;  // let the filter's low end ring out
  for (size_t n = 0; n < total; ++n) {
    const double w = n < ir.size() ? ir[n] : 0.0;
    b0 = 0.99886 * b0 + w * 0.0555179;
    b1 = 0.99332 * b1 + w * 0.0750759;
    b2 = 0.96900 * b2 + w * 0.1538520;
    b3 = 0.86650 * b3 + w * 0.3104856;
    b4 = 0.55000 * b4 + w * 0.5329522;
    b5 = -0.7616 * b5 - w * 0.0168980;
    const double pink = b0 + b1 + b2 + b3 + b4 + b5 + b6 + w * 0.5362;
    b6 = w * 0.115926;
    energy += pink * pink;
  }
  return energy;
}

}  // namespace mixer
