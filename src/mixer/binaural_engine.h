// The spatial mixer's DSP: bed channels → virtual loudspeakers (HRIRs, room reflections) →
// two ears, plus the late room tail, the LFE path and the smoothed gain.
//
// Threads: prepare() runs on the main thread while nothing renders. set_profile(),
// set_hrtf() and set_orientation() run on control threads (main, head-tracker receiver):
// they build a complete filter set and publish it with one pointer store. process() runs on
// the audio thread: it picks up a newly published set at the next block, cross-fades to it
// linearly, and never allocates, locks or frees. Sets the audio thread has left behind are
// freed by the next control-thread publish (or by prepare/destruction).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "foundation/rt_snapshot.h"
#include "mixer/biquad.h"
#include "mixer/convolver.h"
#include "mixer/hrtf_source.h"
#include "mixer/orientation.h"
#include "mixer/room.h"
#include "mixer/speaker_layout.h"

namespace mixer {

struct filter_set_t {
  int profile = 0;
  std::shared_ptr<const hrtf_source_t> hrtf;  // the ears it was built for
  int fade_samples = 0;             // 0: replaces the current set at once
  bool fade_within_block = false;   // fade over the block that adopts it instead
  std::unique_ptr<partitioned_filters_t> filters;  // one input per spatial channel
  std::vector<float> reverb_send;                  // per spatial channel, into the profile's tail
};

class binaural_engine_t {
 public:
  // LFE: not spatialised. A 2nd-order Butterworth low-pass at 120 Hz, then −3 dB into each ear
  // (equal power for the pair), the same in every profile.
  static constexpr float c_lfe_cutoff_hz = 120.0f;
  static constexpr float c_lfe_gain = 0.70710678f;
  // Cross-fade lengths when a new filter set arrives.
  static constexpr double c_profile_fade_s = 0.040;
  // A new head orientation fades in over the block that adopts it (the smoothest fade that
  // renders no block twice over), but over no fewer samples than this.
  static constexpr int c_min_orientation_fade_samples = 32;
  // While the head has turned less than this since the tail partitions (reflections beyond the
  // first L taps) were built, new orientations rebuild only the head partitions and share the
  // tail: late reflections are diffuse and low-passed, and the audio thread then computes the
  // tail once. When the head comes to rest, settle_orientation() brings the tail up to date.
  static constexpr float c_tail_reuse_deg = 8.0f;
  // Reflections use this much of their HRIR pair after its onset, the end faded out over
  // the last c_reflection_fade_s.
  static constexpr double c_reflection_hrir_s = 0.0025;
  static constexpr double c_reflection_fade_s = 0.0005;
  // Walls and air absorb high frequencies: reflections are low-passed (linear phase) from
  // c_reflection_lowpass_hz, 100 dB down from c_reflection_stopband_hz. The convolver then
  // skips the empty upper bins of partitions that hold only reflections.
  static constexpr double c_reflection_lowpass_hz = 8000;
  static constexpr double c_reflection_stopband_hz = 12000;
  // A gain change ramps linearly to its target over this time and then holds it exactly (an
  // exponential glide would stall a rounding step short of it).
  static constexpr double c_gain_ramp_s = 0.020;

  binaural_engine_t() = default;
  ~binaural_engine_t();
  binaural_engine_t(const binaural_engine_t&) = delete;
  binaural_engine_t& operator=(const binaural_engine_t&) = delete;

  /// Main thread, nothing rendering: allocates everything for the layout and publishes the
  /// filter set for `profile` at `orientation`.
  void prepare(double sample_rate, int max_frames, const std::vector<speaker_t>& speakers,
               std::shared_ptr<hrtf_source_t> hrtf, int profile, const orientation_t& orientation);
  bool prepared() const { return prepared_; }

  /// Control threads: rebuild and publish.
  void set_profile(int profile);
  void set_hrtf(std::shared_ptr<hrtf_source_t> hrtf);
  /// `share_reflections`: while the head moves (a tracker), small turns keep the reflection
  /// partitions built for an earlier orientation (see c_tail_reuse_deg); a one-off
  /// orientation (a host or the user setting it) is rendered exactly.
  void set_orientation(const orientation_t& orientation, bool share_reflections = false);
  /// Control threads, when the head has come to rest: rebuilds the tail partitions for the
  /// current orientation if they were shared from an earlier one (cross-faded like a turn).
  /// Returns whether a set was published.
  bool settle_orientation();
  int profile() const;
  std::shared_ptr<hrtf_source_t> hrtf() const;
  /// Control threads: the orientation the newest filter set was built for.
  orientation_t orientation() const;

  /// Any thread: gain target in dB (already clamped by the caller). The first block rendered
  /// after prepare() starts at the target; later changes are smoothed.
  void set_gain_db(float gain_db);

  /// Audio thread: `in` holds one pointer per bed channel (null = silent).
  void process(const float* const* in, int frames, float* left, float* right);

  /// Control thread: the calibration factor applied to `profile` to match the dry loudness.
  float loudness_gain(int profile) const;
  const partitioning_t& parts() const { return parts_; }
  /// Control thread: filter sets kept alive for the audio thread (bounded, whether or not it
  /// renders).
  size_t retained_sets() const;

 private:
  void publish_locked(int fade_samples, bool for_orientation = false, bool may_share_tail = false);
  std::shared_ptr<filter_set_t> build_locked(int profile, bool may_share_tail);
  void calibrate_locked();
  /// `max_taps`: the render-rate length needed (0: all of it).
  std::vector<hrir_pair_t> channel_irs(int profile, const orientation_t& orientation, int max_taps = 0) const;
  /// The shortened, render-rate pair a reflection from a direction uses, made once per
  /// measurement and HRTF set. Reflections take the nearest measured direction: they are
  /// many, short and diffuse.
  const hrir_pair_t& reflection_hrir(float azimuth_deg, float elevation_deg) const;
  int max_filter_taps(const hrtf_source_t& hrtf) const;
  void adopt_published(int frames);
  void mix_reverb(const float* const* in, int frames, const filter_set_t* from, const filter_set_t* to);

  // Shared by control threads, guarded by build_mutex_.
  mutable std::mutex build_mutex_;
  std::shared_ptr<hrtf_source_t> hrtf_;
  orientation_t orientation_;
  int profile_ = 0;
  float loudness_gain_[c_num_profiles] = {1, 1, 1};
  struct shared_tail_t {
    int profile = -1;
    const hrtf_source_t* hrtf = nullptr;
    orientation_t orientation;
    std::shared_ptr<const tail_filters_t> tail;
  } shared_tail_;  // the newest set's tail and what it was built for
  // Reflection pairs per measurement of hrtf_ (reflection_hrir()); guarded by build_mutex_.
  mutable std::vector<hrir_pair_t> reflection_cache_;
  mutable std::vector<uint8_t> reflection_cached_;
  // The reflections' fade-out and low-pass at the render rate, made by prepare().
  std::vector<float> reflection_fade_, reflection_lowpass_;

  // Fixed after prepare().
  bool prepared_ = false;
  double sample_rate_ = 48000;
  int max_frames_ = 0;
  partitioning_t parts_;
  std::vector<speaker_t> speakers_;
  std::vector<int> spatial_channels_;  // bed channel of each convolver input
  std::vector<int> lfe_channels_;

  // Hand-over between control threads and the audio thread: published sets, freed on the
  // control threads once the audio thread has left them.
  rt_snapshot_tt<filter_set_t> sets_;
  std::atomic<float> gain_target_{1.0f};

  // Audio thread state.
  binaural_convolver_t convolver_;
  fdn_reverb_t reverb_[c_num_profiles];
  const filter_set_t* current_ = nullptr;
  const filter_set_t* next_ = nullptr;
  uint64_t current_number_ = 0;  // sets_' numbers of current_ and next_
  uint64_t next_number_ = 0;
  int fade_pos_ = 0;
  int fade_len_ = 0;
  int reverb_ring_samples_[c_num_profiles] = {};
  float gain_ = 1.0f;         // the gain applied to the last sample
  float ramp_from_ = 1.0f;    // the ramp under way: from, to, samples done of ramp_samples_
  float ramp_to_ = 1.0f;
  int ramp_done_ = 0;
  int ramp_samples_ = 1;
  // Set by prepare(): the first block after it starts at the gain target instead of gliding
  // from the previous gain, so a gain set while preparing is in force from the first sample.
  bool gain_starts_at_target_ = true;
  block_biquad_t lfe_filter_;
  std::vector<const float*> spatial_in_;
  aligned_floats_t out_[2][2];
  aligned_floats_t reverb_in_, lfe_mix_;
};

}  // namespace mixer
