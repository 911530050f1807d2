// The render core shared by every front end: owns the spatial mixer, configures it,
// exposes gain, rendering profile, head tracking and personalized HRTF, holds the solo/mute
// matrix and the pre/post meters. Front ends supply the block loop and hand each block's input
// to render_block, the one render entry; the mixer's input callback stays in here.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <utility>
#include <vector>

#include "component/audio_unit.h"
#include "foundation/config.h"
#include "foundation/rt_snapshot.h"
#include "render/meter.h"
#include "render/meter_data_provider.h"
#include "render/solo_mute.h"

// Control flags shared by the render core and its front ends.
enum control_flag_e : unsigned {
  flag_apply_to_mixer = 1,
  flag_store_in_front_end = 2,
  flag_tell_ui = 4,
  flag_ui_may_throttle = 8,
};

enum rendering_profile_e : int {
  profile_speakers_music = 0,
  profile_headphones_music = 1,
  profile_headphones_movie = 2,
};
constexpr int c_num_rendering_profiles = 3;
const char* rendering_profile_name(int profile);

class base_processor_t : public metal_meter_data_provider_it {
 public:
  // Counted once per constructed render core, never decremented.
  static std::atomic<int64_t> s_plugin_instance;

  base_processor_t(const base_processor_t&) = delete;
  base_processor_t& operator=(const base_processor_t&) = delete;

  /// UI drawing thread.
  void metal_load_meters(std::vector<float>& out, int which, bool peaks) override;
  virtual int get_buffer_size() = 0;
  virtual int get_num_input_channels() = 0;
  virtual int get_num_output_channels() = 0;
  /// Main thread or the host's parameter thread.
  virtual void set_input_gain_db(double gain_db, unsigned flags);
  /// Main thread or the host's parameter thread.
  virtual void set_rendering_profile(int profile, unsigned flags);
  virtual void notify_ui_headtracking_device_changed() {}
  virtual void notify_ui_solo_mute_changed(const bit_array_t& solos, const bit_array_t& mutes) = 0;
  virtual void notify_ui_hrtf_available(bool ht_available, bool hrtf_available, bool ht_on, bool hrtf_on) = 0;
  /// The mixer's gain in dB, or -1000.0 when it cannot be read.
  virtual double read_input_gain_db();

  /// Main thread: (re)configures the mixer for a rate, block size, preset and bed layout.
  void initialize_audiounit(double sample_rate, int block_size, au::preset_t preset, uint32_t input_layout_tag);

  bool is_ht_prop_writable();
  bool is_hrtf_prop_writable();
  void turn_on_head_tracking(bool on);
  void turn_on_personalized_hrtf(bool on);
  bool read_head_tracking();
  uint32_t read_hrtf();
  /// Main thread, polled by the UI timers.
  void update_hrtf_available_status();
  /// Main thread: a personal HRTF set was installed or replaced. While personalized HRTF is on
  /// the mode is set again, which makes the mixer load the new set (off the audio thread; it
  /// is swapped in when ready); the availability is looked at now rather than at the next
  /// poll, and the UI told when it changed.
  void personal_hrtf_set_changed();
  /// Main thread: applies stored switches (settings, saved state).
  void update_hrtf_from_settings(const bool& head_tracking, const bool& personalized_hrtf);
  /// Main thread: head tracking and personalized HRTF as the user chose them (settings,
  /// saved state, the page, the command line). The choice is kept; poll_availability applies
  /// it whenever the mixer can take it.
  void record_hrtf_choice(bool head_tracking, bool personalized_hrtf);
  /// Main thread: the user switched head tracking and personalized HRTF: recorded, and
  /// applied now where the mixer can take it.
  void choose_hrtf_switches(bool head_tracking, bool personalized_hrtf);
  /// Main thread, about once a second (one owner per front end): re-reads whether head
  /// tracking and personalized HRTF can be switched, applies the recorded choices once they
  /// can, and tells the UI when that changed anything.
  virtual void poll_availability();
  /// Main thread: a tracker was sending at the last poll.
  bool head_tracker_present() const { return head_tracking_available_; }
  /// Main thread: the mixer follows a tracker that was sending at the last poll.
  bool head_tracking_applied() { return head_tracking_available_ && read_head_tracking(); }

  /// Any thread: a copy of (solos, mutes).
  std::pair<bit_array_t, bit_array_t> solo_mute() const;
  /// Main thread. Throws std::runtime_error when the arrays differ in length.
  void set_solo_mute(const bit_array_t& solos, const bit_array_t& mutes);
  /// Main thread: installs a snapshot built by the caller (sized for snapshot_frames()).
  void update_solo_mute(std::shared_ptr<solo_mute_t> processor);
  /// Any thread: the longest block the solo/mute snapshots are built for (the block size of
  /// the last preparation; 0 before the first).
  int snapshot_frames() const { return snapshot_frames_.load(std::memory_order_relaxed); }
  /// Main thread or the host's parameter thread. `which`: true solo, false mute.
  void patch_solo_mute(int channel, bool which, bool value);

  /// Audio thread (the host's render thread, a device IO thread or the link's receive thread):
  /// renders one block of `frames` from `inputs` (`channels` planar channels in the mixer's
  /// order) into left/right through the mixer, meters both sides and advances the sample time.
  /// The mixer pulls `inputs` through the render core's own callback, which meters them
  /// (muted channels count as silent) and applies the solo/mute snapshot. `inputs` may alias
  /// left/right: the mixer takes its input before it writes the output. Writes silence when
  /// the processor cannot render or has no mixer. Allocates nothing and takes no lock that
  /// control code holds for longer than a pointer exchange.
  au::status_t render_block(const float* const* inputs, int channels, float* left, float* right, int frames);

  bool has_mixer() const { return mixer_ != nullptr; }
  /// The channels the mixer's input was last configured for (0 before the first preparation).
  int mixer_input_channels() const { return mixer_input_channels_; }
  bool cannot_render() const { return cannot_render_; }
  uint64_t sample_time() const { return sample_time_; }
  bool head_tracking_on() const { return head_tracking_on_; }
  uint32_t hrtf_mode() const { return hrtf_mode_; }
  const std::shared_ptr<mtr::meter_info_t>& pre_meter() const { return pre_meter_; }
  const std::shared_ptr<mtr::meter_info_t>& post_meter() const { return post_meter_; }
  /// Any thread: true when meters changed since the last call.
  bool take_new_meter_data() { return new_meter_data_.exchange(false); }

 protected:
  /// Counts the instance, sets up logging and creates the mixer and the meter records.
  explicit base_processor_t(config_front_end_e front_end = config_front_end_e::plugin);
  virtual ~base_processor_t();

  /// Main thread: installs `proc` as the mixer's input callback with this processor as
  /// ref_con. initialize_audiounit installs the render core's own; test doubles and
  /// benchmarks that feed the mixer themselves replace it afterwards.
  au::status_t install_render_callback(au::render_callback_fn proc);

  /// Main thread: frees solo/mute snapshots that the audio thread has left.
  void collect_retired_solo_mute();

  /// Control threads: applies `edit(solos, mutes)` to copies of the edited matrix, made
  /// outside the matrix's lock, and swaps them in under it unless another edit came first
  /// (then it starts again). `edit` returns false to leave the matrix as it is. Returns
  /// whether the matrix was replaced; the replaced arrays are freed after the lock is released.
  template <typename Edit>
  bool edit_solo_mute_bits(Edit&& edit);

  au::unit_handle_t mixer_ = nullptr;
  // The once-per-process line render_block logs when the mixer fails to render; front ends
  // name themselves in it. Takes the status as its one argument.
  const char* render_failure_format_ = "base_processor_t::render_block, AudioUnitRender failed, err: %d";
  uint64_t sample_time_ = 0;
  uint32_t hrtf_mode_ = 0;
  bool head_tracking_on_ = false;
  bool head_tracking_available_ = false;
  bool cannot_render_ = false;
  bool hrtf_available_ = false;
  // The recorded choices; empty until chosen, and then the front end's (and its saved
  // state's) until the mixer can take them.
  std::optional<bool> chosen_head_tracking_;
  std::optional<bool> chosen_personalized_hrtf_;

  // The current solo/mute snapshot, swapped under its mutex (held only to exchange a pointer);
  // replaced snapshots are freed on control threads once the audio thread has left them. The
  // audio thread reads the mutes from it too, never the matrix below.
  rt_snapshot_tt<solo_mute_t, std::mutex> solo_mute_snapshots_;
  // The matrix the UI, patches and saved state read and edit; control threads only.
  mutable std::shared_mutex solo_mute_bits_mutex_;
  bit_array_t solos_;
  bit_array_t mutes_;

  std::shared_ptr<mtr::meter_info_t> pre_meter_;
  std::shared_ptr<mtr::meter_info_t> post_meter_;
  std::atomic<bool> new_meter_data_{false};

 private:
  static constexpr int c_max_metered_channels = au::buffer_list_t::capacity;

  /// Audio thread, called by the mixer inside render_block: feeds the block's inputs.
  static au::status_t render_callback(void* ref_con, uint32_t* action_flags, const au::timestamp_t* timestamp,
                                      uint32_t bus, uint32_t frames, au::buffer_list_t* io_data);
  /// Audio thread, inside the render callback: meters `channels` (muted ones count as
  /// silent), applies the solo/mute snapshot and copies the result into the mixer's input.
  void feed_mixer_input(const float* const* channels, int count, int frames, au::buffer_list_t* io_data);
  au::status_t render_through_mixer(float* left, float* right, int frames);

  au::status_t set_global_u32(uint32_t property, uint32_t value);
  au::status_t get_global_u32(uint32_t property, uint32_t& value);
  bool is_global_writable(uint32_t property);
  void prepare_meters(double sample_rate);
  void swap_solo_mute(std::shared_ptr<solo_mute_t> processor);
  /// Main thread, preparing: rebuilds the snapshot in use for the new block size.
  void resize_solo_mute_snapshot(int block_size);

  std::atomic<int> snapshot_frames_{0};
  int mixer_input_channels_ = 0;
  // Audio thread only: the block render_block is rendering, for the render callback.
  const float* const* block_inputs_ = nullptr;
  int block_channels_ = 0;
  int block_frames_ = 0;
  // Audio thread scratch: muted channels replaced by null for the pre meter.
  const float* metered_[c_max_metered_channels] = {};
};

template <typename Edit>
bool base_processor_t::edit_solo_mute_bits(Edit&& edit) {
  for (;;) {
    const auto [solos, mutes] = solo_mute();
    bit_array_t new_solos = solos;
    bit_array_t new_mutes = mutes;
    if (!edit(new_solos, new_mutes)) return false;
    std::unique_lock lock(solo_mute_bits_mutex_);
    if (solos_ != solos || mutes_ != mutes) continue;  // another edit came first
    solos_.swap(new_solos);
    mutes_.swap(new_mutes);
    lock.unlock();
    return true;  // the previous arrays, now in new_solos and new_mutes, are freed here
  }
}
