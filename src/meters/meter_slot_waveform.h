// The audio side of a waveform view, as the plug-in processor holds it.
#pragma once

// A waveform view fed with the input blocks the host renders.
class meter_slot_waveform_it {
 public:
  virtual ~meter_slot_waveform_it() = default;
  /// Main thread, at preparation, under the processor's waveform-slot mutex.
  virtual void reset(int channels, double sample_rate) = 0;
  /// Main thread, right after reset, under the same mutex.
  virtual void pre_heat(int block_size) = 0;
  /// Audio thread, once per block while not rendering offline, under the waveform-slot
  /// mutex: the input channels in DAW order. Must not allocate.
  virtual void process_waveform(const float* const* data, int channels, int frames) = 0;
};
