// A front end without host or devices: planar blocks in, binaural stereo out. The offline
// renderer, benchmarks and tests drive the render core through it exactly as the plug-in and
// the standalone engine do.
#pragma once

#include <functional>

#include "render/base_processor.h"

class headless_processor_t : public base_processor_t {
 public:
  struct hooks_t {
    std::function<void(const bit_array_t&, const bit_array_t&)> solo_mute_changed;
    std::function<void(bool ht_available, bool hrtf_available, bool ht_on, bool hrtf_on)> hrtf_available;
  };

  explicit headless_processor_t(config_front_end_e front_end = config_front_end_e::plugin);
  ~headless_processor_t() override;

  /// Main thread: prepares the mixer for `channels` bed channels with layout `layout_tag`.
  void prepare(double sample_rate, int block_size, int channels, uint32_t layout_tag, int profile = 0,
               double gain_db = 0.0);

  /// Audio thread (the caller's render loop): renders `frames` (≤ the prepared block size) of
  /// planar input, one pointer per prepared channel, to left/right through render_block.
  au::status_t process(const float* const* input, float* left, float* right, int frames) {
    return render_block(input, channels_, left, right, frames);
  }

  int get_buffer_size() override { return block_size_; }
  int get_num_input_channels() override { return channels_; }
  int get_num_output_channels() override { return 2; }
  void notify_ui_solo_mute_changed(const bit_array_t& solos, const bit_array_t& mutes) override;
  void notify_ui_hrtf_available(bool ht_available, bool hrtf_available, bool ht_on, bool hrtf_on) override;

  hooks_t hooks;

 private:
  int block_size_ = 512;
  int channels_ = 2;
};
