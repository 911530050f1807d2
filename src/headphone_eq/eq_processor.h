// Headphone compensation on a stereo pair, with settings changed while it plays.
//
// Lifecycle: construct, prepare() at the start of playback (allocates everything, designs the
// filters at the stream's rate), then process() each block on the audio thread (allocates,
// locks and logs nothing). set_settings() and set_enabled() design the new filter set on the
// calling control thread and publish it by one pointer swap; the audio thread fades from the old
// set's output to the new one's over c_eq_fade_s, so a change never clicks. Filter sets the audio
// thread has let go of are freed by the next change or collect(), on a control thread.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/rt_snapshot.h"
#include "headphone_eq/eq_chain.h"
#include "headphone_eq/eq_settings.h"

namespace headphone_eq {

/// Length of the crossfade between the old and the new filter set.
constexpr double c_eq_fade_s = 0.02;

class eq_processor_t {
 public:
  eq_processor_t();
  ~eq_processor_t();
  eq_processor_t(const eq_processor_t&) = delete;
  eq_processor_t& operator=(const eq_processor_t&) = delete;

  /// Control thread, while process() is not running: sizes everything for blocks of up to
  /// `max_block_frames` and designs the current filters at `sample_rate_hz`, in effect from the
  /// first block without a fade. False with `error` (naming the line) when a filter cannot be
  /// built at this rate: the sound then passes unchanged until a change that can.
  bool prepare(double sample_rate_hz, int max_block_frames, std::string* error);

  /// Control thread: new filters (null: none). Once prepared they are designed at once at the
  /// prepared rate; one that cannot be built there refuses the change (false, `error` naming the
  /// line) and the previous filters stay.
  bool set_settings(std::shared_ptr<const eq_settings_t> settings, std::string* error);

  /// Control thread: switches the compensation on or off (faded, like any change).
  void set_enabled(bool enabled);

  /// Control thread.
  bool enabled() const;

  /// Control thread: frees filter sets the audio thread has finished with (each change does too).
  void collect();

  /// Audio thread: filters a stereo block in place; blocks longer than prepared are taken in
  /// parts. Before prepare() the sound passes unchanged.
  void process(float* left, float* right, int frames);

 private:
  bool publish_locked(std::shared_ptr<const eq_settings_t> settings, bool enabled, std::string* error);
  void adopt_published();
  void process_part(float* left, float* right, int frames);
  void begin_fade_if_changed();
  void crossfade(float* left, float* right, int frames);

  // Control side, under control_mutex_ (never taken by the audio thread).
  mutable std::mutex control_mutex_;
  std::shared_ptr<const eq_settings_t> settings_;
  bool enabled_ = true;
  double sample_rate_hz_ = 0.0;  // 0: not prepared

  rt_snapshot_tt<const eq_chain_t> chains_;

  // Audio side; prepare() sets them while process() is not running.
  int max_block_frames_ = 0;
  int fade_frames_ = 1;
  const eq_chain_t* current_ = nullptr;  // null: pass-through
  const eq_chain_t* incoming_ = nullptr;
  uint64_t incoming_number_ = 0;
  bool fading_ = false;
  int faded_frames_ = 0;
  int current_bank_ = 0;
  std::vector<section_pair_state_t> state_banks_[2];  // per bank one state per section pair
  std::vector<float> incoming_left_, incoming_right_;
};

}  // namespace headphone_eq
