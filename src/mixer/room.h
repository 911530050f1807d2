// The listening rooms behind the rendering profiles: first-order image-source reflections
// (rendered through the HRIRs, so they carry direction) and a late diffuse tail from a
// feedback delay network.
#pragma once

#include <vector>

#include "mixer/fft.h"

namespace mixer {

// Profile designs:
//  0 "Speakers Music": anechoic; each bed channel is one HRIR pair, nothing else.
//  1 "Headphones Music": a treated 5 × 4 × 2.8 m studio, speakers at 1.5 m; six first-order
//    reflections per speaker and a 0.3 s late tail that starts 8 ms after the direct sound.
//  2 "Headphones Movie": a 14 × 10 × 6 m cinema-like room, screen speakers at 4 m; 0.8 s tail
//    with 20 ms pre-delay; the centre (dialogue) channel gets a quarter of the reflections and
//    a fifth of the reverb so speech stays dry and intelligible.
// Every profile is scaled to the dry profile's loudness on pink noise (see filter_set.cpp).
struct room_design_t {
  bool dry = true;
  float depth_m = 0, width_m = 0, height_m = 0;  // x (front-back), y (left-right), z
  float ear_height_m = 1.2f;
  float speaker_distance_m = 1.5f;
  float wall_reflection_gain = 0;   // amplitude per bounce
  float reverb_send = 0;            // late tail input gain per channel
  float dialogue_reflection_scale = 1;
  float dialogue_reverb_scale = 1;
  float t60_s = 0;
  float predelay_s = 0;
  float damping = 0;                // one-pole low-pass coefficient in the tail's loops
  float delay_scale = 1;            // tail delay-line lengths relative to the small room
};

constexpr int c_num_profiles = 3;
const room_design_t& room_for_profile(int profile);
/// Seconds the profile's room keeps sounding after the input stops (what hosts call the tail).
double room_tail_s(int profile);
const char* profile_name(int profile);

struct reflection_t {
  float x = 0, y = 0, z = 0;  // arrival direction in room coordinates (unit vector)
  float delay_s = 0;          // after the direct sound
  float gain = 0;
};

/// Any thread: the six first-order reflections of a speaker in direction (x, y, z) (unit).
std::vector<reflection_t> first_order_reflections(const room_design_t& room, float x, float y, float z);

/// Late reverberation: an 8-line feedback delay network with a Householder matrix, damping in
/// the loops and two decorrelated output mixes. prepare() allocates; process() does not.
class fdn_reverb_t {
 public:
  static constexpr int c_lines = 8;
  /// Control thread.
  void prepare(const room_design_t& room, double sample_rate);
  /// Audio thread: adds the tail of `in` to left/right.
  void process(const float* in, int frames, float* left, float* right);
  /// The same, one sample at a time in plain code: the reference for tests.
  void process_reference(const float* in, int frames, float* left, float* right);
  void reset();
  bool prepared() const { return !predelay_.empty(); }

 private:
  static constexpr int c_chunk_frames = 256;
  static constexpr float c_out_scale = 0.35355339f;  // 1/sqrt(8)
  void process_chunk(const float* in, int count, float* left, float* right);

  int chunk_frames_ = 1;
  std::vector<float> scratch_;
  std::vector<float> predelay_;
  size_t predelay_pos_ = 0;
  std::vector<float> lines_[c_lines];
  size_t pos_[c_lines] = {};
  float feedback_[c_lines] = {};
  float lowpass_[c_lines] = {};
  float damping_ = 0;
};

/// Paul Kellet's pink shaping filter (−3 dB/octave within ±0.05 dB above 10 Hz at 44.1 kHz):
/// white noise in, pink noise out.
class pink_filter_t {
 public:
  double step(double w) {
    b0_ = 0.99886 * b0_ + w * 0.0555179;
    b1_ = 0.99332 * b1_ + w * 0.0750759;
    b2_ = 0.96900 * b2_ + w * 0.1538520;
    b3_ = 0.86650 * b3_ + w * 0.3104856;
    b4_ = 0.55000 * b4_ + w * 0.5329522;
    b5_ = -0.7616 * b5_ - w * 0.0168980;
    const double pink = b0_ + b1_ + b2_ + b3_ + b4_ + b5_ + b6_ + w * 0.5362;
    b6_ = w * 0.115926;
    return pink;
  }

 private:
  double b0_ = 0, b1_ = 0, b2_ = 0, b3_ = 0, b4_ = 0, b5_ = 0, b6_ = 0;
};

/// Energy of `ir` as heard on pink noise (the IR filtered by pink_filter_t).
double pink_energy(const std::vector<float>& ir);

}  // namespace mixer
