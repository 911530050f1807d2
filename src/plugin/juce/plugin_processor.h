// The plug-in as hosts see it: a JUCE audio processor over the plug-in core. It owns the
// buses and the 27 parameter objects and forwards the host's calls to the core.
#pragma once

#include <map>
#include <memory>
#include <string>

#include <juce_audio_processors/juce_audio_processors.h>

#include "plugin/core/plugin_processor_core.h"

namespace chl2 {
/// True for stereo, 5.1 and 7.1.4 channel sets, in any channel order.
bool is_channel_layout_supported(const juce::AudioChannelSet& set);
/// The catalogue's family for a host JUCE has recognised.
int host_family(const juce::PluginHostType& host);
}  // namespace chl2

class plugin_processor_t : public plugin_processor_core_t,
                           public juce::AudioProcessor,
                           public juce::AudioProcessorParameter::Listener,
                           public juce::VST3ClientExtensions,
                           private juce::AsyncUpdater {
 public:
  /// Main thread, called by the format wrapper.
  plugin_processor_t();
  ~plugin_processor_t() override;

  const juce::String getName() const override { return "Kelvadorine Sonovane"; }
  bool hasEditor() const override { return true; }
  /// Message thread: the page in the UI helper, or the plain editor when it cannot run.
  juce::AudioProcessorEditor* createEditor() override;
  bool acceptsMidi() const override { return false; }
  bool producesMidi() const override { return false; }
  /// Any thread: how long the current rendering profile's room rings after the input stops.
  double getTailLengthSeconds() const override;
  int getNumPrograms() override { return 1; }
  int getCurrentProgram() override { return 0; }
  void setCurrentProgram(int) override {}
  const juce::String getProgramName(int) override { return {}; }
  void changeProgramName(int, const juce::String&) override {}

  /// Main thread.
  bool isBusesLayoutSupported(const BusesLayout& layouts) const override;
  /// Main thread.
  void processorLayoutsChanged() override { layouts_changed(); }
  /// Main thread.
  void prepareToPlay(double sample_rate, int block_size) override { prepare(sample_rate, block_size); }
  /// Main thread.
  void releaseResources() override { release(); }
  using juce::AudioProcessor::processBlock;  // the double-precision one stays JUCE's
  /// The host's audio thread.
  void processBlock(juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override;
  using juce::AudioProcessor::processBlockBypassed;
  /// The host's audio thread, while the host's bypass is on: the bus's left and right input
  /// on outputs 1 and 2, cross-faded from and back to the rendering.
  void processBlockBypassed(juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override;
  /// Main thread.
  void getStateInformation(juce::MemoryBlock& block) override;
  /// Main thread.
  void setStateInformation(const void* data, int size) override;
  // No bypass parameter of its own: the VST3 wrapper then adds JUCE's, flagged as the
  // host's bypass, and calls processBlockBypassed; the LV2 wrapper does so from its
  // "enabled" port. The 27 parameters stay the plug-in's controls.

  /// Main thread, VST3 only: the host's component handler, for telling it the tail changed.
  void setIComponentHandler(Steinberg::FUnknown* handler) override;
  /// Main thread or the host's parameter thread.
  void set_rendering_profile(int profile, unsigned flags) override;

  /// Whatever thread the host changes a parameter on, the audio thread included.
  void parameterValueChanged(int index, float value) override { parameter_value_changed(index, value); }
  /// Whatever thread the host reports a gesture on.
  void parameterGestureChanged(int index, bool starting) override { parameter_gesture_changed(index, starting); }

  /// Host's audio thread (the LV2 entry points' run): parameter `index` takes the plain value
  /// the host's control port holds (dB, choice index, 0/1), clamped to its range; the
  /// listeners hear of it only when it differs from the value in force.
  void set_parameter_from_port(int index, float plain);
  /// Any thread: parameter `index`'s plain value, as a control port carries it.
  float parameter_plain_value(int index) const;
  /// The thread that constructs processors (the format wrapper's instantiation): the last
  /// processor constructed on this thread, then null until the next one.
  static plugin_processor_t* take_last_constructed();

  // Render core.
  int get_buffer_size() override { return getBlockSize(); }
  int get_num_input_channels() override { return getTotalNumInputChannels(); }
  int get_num_output_channels() override { return getTotalNumOutputChannels(); }

 protected:
  /// Any thread: JUCE's message thread, where the pending-change timer runs.
  bool is_message_thread() const override { return juce::MessageManager::existsAndIsCurrentThread(); }
  double gain_parameter_db() const override;
  void store_gain_parameter_db(double gain_db) override;
  int profile_parameter_index() const override;
  void store_profile_parameter_index(int profile) override;
  void store_parameter_value(int index, float normalised) override;
  void parameter_gesture(int index, bool begin) override;

 private:
  class pending_change_timer_t;

  static BusesProperties buses();
  void create_parameters();
  void add(juce::RangedAudioParameter* parameter);
  /// Message thread: tells a VST3 host to read the tail again.
  void handleAsyncUpdate() override;

  std::map<std::string, juce::RangedAudioParameter*> parameters_;  // owned by juce::AudioProcessor
  juce::AudioParameterFloat* input_gain_ = nullptr;
  juce::AudioParameterChoice* rendering_profile_ = nullptr;
  // Applies parameter changes that arrived off the message thread; shared so that its last
  // release can happen on the message thread after a callback that was already under way.
  std::shared_ptr<pending_change_timer_t> pending_change_timer_;
  Steinberg::FUnknown* component_handler_ = nullptr;  // VST3 only; counted reference, message thread
  int last_tail_profile_ = profile_headphones_music;  // the tail the host last heard of; message thread
};
