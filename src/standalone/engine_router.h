// The engine's audio side: the bridges between the devices' clocks, the work buffers sized
// for the engine's buffer size, the channel mappings of the three roles, and the paths the
// audio threads run (input into the mixer, rendered stereo to the render device, the
// unrendered input to the copy device, the two auxiliary stereo inputs past the renderer).
//
// Threads: the control methods run on the engine's main thread, and those that rebuild
// (bridges, buffers, channel pointers) only while no audio thread is inside (playback
// stopped). The audio methods run on each started device's IO thread and on the link's
// receive thread; they never allocate, never take a lock another thread holds for long, and
// never log per block.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <span>
#include <vector>

#include "devices/audio_callback.h"
#include "devices/device_buffer2.h"
#include "headphone_eq/eq_processor.h"
#include "standalone/engine_roles.h"

class engine_router_t {
 public:
  static constexpr int c_mixer_inputs = 12;
  static constexpr int c_silence_frames = 4096;

  /// What the router needs from the render core, called on audio threads.
  class render_it {
   public:
    virtual ~render_it() = default;
    /// Audio: false while the engine shuts down or the render core cannot render.
    virtual bool can_render() const = 0;
    /// Audio: renders `frames` of `inputs` (c_mixer_inputs channels, the mixer's order)
    /// through the mixer into left/right.
    virtual void render_stereo(const float* const* inputs, float* left, float* right, int frames) = 0;
    /// Audio: the output (2 channels) and mixer-input (c_mixer_inputs channels) meters.
    virtual void meter(const float* const* output, const float* const* inputs, int frames) = 0;
  };

  /// What the user sets and the audio threads read (any thread may store).
  struct controls_t {
    std::atomic<int16_t> input_mode{2};  // 0 auxiliary 1, 1 auxiliary 2, 2 main (rendered) input
    std::array<std::atomic<bool>, 3> input_mutes{};
    std::array<std::atomic<double>, 2> aux_gains_db{};
    std::atomic<bool> mute_pass_through{false};
  };

  engine_router_t(const roles_t& roles, render_it& render);

  // ---- control (main; the rebuilding ones only while playback is stopped) ----
  /// Main: the input side's block (every push is one chunk of at most this many frames).
  void set_input_block(int device_frames);
  /// Main: the render device's block.
  void set_render_block(int device_frames);
  /// Main, while the render device's thread is stopped and the input side may run: the next
  /// render device waits for the cushion before it pulls.
  void restart_render_pull();
  /// Main: the copy device's block.
  void set_copy_block(int device_frames);
  /// Main: every work buffer for `frames` per block and the roles' channel counts, channel
  /// pointers re-pointed; the last step before anything prepares.
  void size_work_buffers(int frames);
  /// Main: each role's default mapping for its device's channels.
  void reset_mapping(e_device_type role);
  /// Main: `channel` to `slot` (taken from any other slot); false for a slot out of range.
  bool set_mapping(e_device_type role, uint16_t slot, int16_t channel);
  /// Main: entries beyond the device's channels become -1.
  void restore_mapping(e_device_type role, const std::vector<int16_t>& mapping);
  std::vector<int16_t> mapping_of(e_device_type role) const;
  const int16_t* mapping_data(e_device_type role) const;
  const std::array<int16_t, 16>& input_mapping() const { return input_mapping_; }
  const std::array<int16_t, 12>& copy_mapping() const { return copy_mapping_; }
  const std::array<int16_t, 2>& render_mapping() const { return render_mapping_; }
  /// Main: the bridges' cushions in frames.
  uint32_t input_cushion() const { return input_bridge_.start_level(); }
  uint32_t render_cushion() const { return render_bridge_.start_level(); }
  uint32_t copy_cushion() const { return copy_bridge_.start_level(); }

  controls_t controls;
  /// The headphones' compensation on the rendered pair (its own thread rules: settings from
  /// main, prepare while stopped, process on the input side's thread).
  headphone_eq::eq_processor_t headphone_eq;

  // ---- audio ----
  /// A started device's IO thread.
  void process_block(audio_callback_cx_t* cx);
  /// The input side's thread (input device IO or link receive): the block into the mixer and
  /// the copy bridge, worked through in chunks of at most the engine's buffer size.
  void process_input_block(const float* const* channels, int frames, int num_channels);

 private:
  void point_input_channels();
  std::span<int16_t> mapping_span(e_device_type type);
  std::span<const int16_t> mapping_span(e_device_type type) const;
  void mapping_changed(e_device_type type);
  void point_render_channels();
  void render_chunk(const float* const* channels, int frames, int num_channels);
  /// The input side's thread: the chunk's channels in the mixer's input order (silence for
  /// a slot the mapping leaves empty), for render_stereo.
  void point_mixer_at(const float* const* channels, int num_channels);
  void populate_render_outputs(float* const* outputs, int num_outputs, int frames);
  void copy_to_outputs(float* const* outputs, int num_outputs, int frames, bool also_render);
  void meter_silence(int frames);
  const role_t& role(e_device_type type) const { return roles_[static_cast<size_t>(type)]; }

  const roles_t& roles_;
  render_it& render_;
  device_buffer2_t input_bridge_, render_bridge_, copy_bridge_;
  int chunk_frames_ = 512;  // the buffer size the work buffers hold
  bool render_flowing_ = false;  // render device's thread: the cushion was reached and has not run dry

  std::array<int16_t, 16> input_mapping_{};
  std::array<int16_t, 12> copy_mapping_{};
  std::array<int16_t, 2> render_mapping_{};

  std::vector<float> silence_ = std::vector<float>(c_silence_frames, 0.0f);
  std::array<const float*, c_mixer_inputs> silence_ptrs_{};
  std::vector<float> input_storage_, copy_storage_;
  std::vector<float*> input_channel_ptrs_, copy_channel_ptrs_;
  // The chunk the mixer is rendering, in the mixer's input order (input thread only).
  std::array<const float*, c_mixer_inputs> chunk_inputs_{};
  std::vector<float> mixer_output_storage_, rendered_storage_;
  std::array<float*, 2> mixer_outputs_{}, rendered_ptrs_{};
  std::vector<const float*> render_sources_;
};
