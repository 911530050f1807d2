#include "plugin/plugin_processor.h"

#include <algorithm>
#include <mutex>

#include "mixer/spatial_mixer.h"

namespace chl2 {

bool is_channel_layout_supported(const juce::AudioChannelSet& set) {
  return is_speaker_arrangement_supported(set.getSpeakerArrangementAsString().toStdString());
}

int host_family(const juce::PluginHostType& host) {
  if (host.isGarageBand() || host.isLogic()) return family_logic;
  if (host.isProTools()) return family_pro_tools;
  if (host.isCubase() || host.isNuendo()) return family_cubase;
  if (host.isReaper()) return family_reaper;
  return no_family;
}

}  // namespace chl2

// LV2 ports are fixed when a host instantiates the plug-in, so that build always offers
// the widest bed; other formats start stereo and negotiate.
juce::AudioProcessor::BusesProperties plugin_processor_t::buses_for(WrapperType wrapper) {
  const auto input = wrapper == wrapperType_LV2 ? juce::AudioChannelSet::create7point1point4()
                                                : juce::AudioChannelSet::stereo();
  return BusesProperties()
      .withInput("Input", input, true)
      .withOutput("Output", juce::AudioChannelSet::stereo(), true);
}

namespace {

// Short enough that an automated switch lands within a frame of the editor, long enough that
// polling one atomic costs nothing.
constexpr int c_pending_change_poll_ms = 15;

}  // namespace

// Polls the processor's pending parameter changes on the message thread.
class plugin_processor_t::pending_change_timer_t final : public juce::Timer {
 public:
  explicit pending_change_timer_t(plugin_processor_core_t& processor) : processor_(&processor) {}

  /// Message thread.
  void timerCallback() override {
    std::lock_guard lock(mutex_);
    if (processor_ != nullptr) processor_->apply_pending_parameter_changes();
  }

  /// Any thread but this timer's callback: no callback reaches the processor after this
  /// returns (a running one is waited for).
  void detach() {
    stopTimer();
    std::lock_guard lock(mutex_);
    processor_ = nullptr;
  }

 private:
  std::mutex mutex_;
  plugin_processor_core_t* processor_;
};

plugin_processor_t::plugin_processor_t()
    : plugin_processor_core_t(chl2::host_family(juce::PluginHostType()),
                              static_cast<int>(juce::PluginHostType::getPluginLoadedAs())),
      juce::AudioProcessor(buses_for(juce::PluginHostType::getPluginLoadedAs())) {
  create_parameters();
  if (wrapperType == wrapperType_LV2) layouts_changed();
  pending_change_timer_ = std::make_shared<pending_change_timer_t>(*this);
  pending_change_timer_->startTimer(c_pending_change_poll_ms);
}

plugin_processor_t::~plugin_processor_t() {
  for (auto* parameter : getParameters()) parameter->removeListener(this);
  pending_change_timer_->detach();
  // JUCE may have picked the timer for a callback that has not started yet; off the message
  // thread, the timer object itself is released by a message queued behind that callback.
  if (!juce::MessageManager::existsAndIsCurrentThread()) {
    juce::MessageManager::callAsync([timer = std::move(pending_change_timer_)] {});
  }
}

void plugin_processor_t::add(juce::RangedAudioParameter* parameter) {
  parameters_[parameter->getParameterID().toStdString()] = parameter;
  parameter->addListener(this);
  addParameter(parameter);
}

void plugin_processor_t::create_parameters() {
  using namespace plugin_params;
  auto to_strings = [](const std::vector<std::string>& names) {
    juce::StringArray strings;
    for (const auto& n : names) strings.add(n);
    return strings;
  };
  input_gain_ = new juce::AudioParameterFloat(
      juce::ParameterID{"input_gain"}, "Input Gain",
      juce::NormalisableRange<float>(static_cast<float>(c_gain_min_db), static_cast<float>(c_gain_max_db)), 0.0f,
      juce::AudioParameterFloatAttributes().withLabel("dB"));
  add(input_gain_);
  add(new juce::AudioParameterChoice(juce::ParameterID{"renderer_mode", c_version_hint}, "Renderer Mode",
                                     to_strings(renderer_mode_names()), 0));
  rendering_profile_ = new juce::AudioParameterChoice(juce::ParameterID{"rendering_profile", c_version_hint},
                                                      "Rendering Profile", to_strings(rendering_profile_names()),
                                                      profile_headphones_music);
  add(rendering_profile_);
  for (int index = 3; index < c_num_parameters; ++index) {
    const std::string id = solo_mute_id(index);
    if (parameters_.count(id) != 0) continue;
    add(new juce::AudioParameterBool(juce::ParameterID{id, c_version_hint}, solo_mute_name(index), false));
  }
}

bool plugin_processor_t::isBusesLayoutSupported(const BusesLayout& layouts) const {
  const auto& in = layouts.getMainInputChannelSet();
  const auto& out = layouts.getMainOutputChannelSet();
  if (juce::PluginHostType().isAbletonLive()) return in.size() == 2 && out.size() == 2;
  if (!((out == juce::AudioChannelSet::stereo() && in.size() >= 2) || in == out)) return false;
  if (in.size() == 2) return true;
  if (in.isDiscreteLayout() && in.size() < 13) return true;
  return chl2::is_channel_layout_supported(in);
}

void plugin_processor_t::processBlock(juce::AudioBuffer<float>& buffer, juce::MidiBuffer&) {
  juce::ScopedNoDenormals no_denormals;
  if (cannot_render()) {
    buffer.clear();  // the buffer's clear flag spares clearing it again every block
    return;
  }
  process_block(buffer.getArrayOfWritePointers(), buffer.getNumChannels(), buffer.getNumSamples(), isNonRealtime());
}

void plugin_processor_t::getStateInformation(juce::MemoryBlock& block) {
  const std::string text = save_state();
  block.append(text.data(), text.size());
}

void plugin_processor_t::setStateInformation(const void* data, int size) {
  restore_state(data, static_cast<size_t>(std::max(size, 0)));
}

// The VST3 wrapper adds a bypass parameter of its own unless the processor names one; the
// plug-in has no bypass, so the last channel's mute stands in and the host sees 27.
juce::AudioProcessorParameter* plugin_processor_t::getBypassParameter() const {
  if (wrapperType != wrapperType_VST3) return nullptr;
  const auto it = parameters_.find("mute_12");
  return it == parameters_.end() ? nullptr : it->second;
}

double plugin_processor_t::gain_parameter_db() const { return input_gain_->get(); }

void plugin_processor_t::store_gain_parameter_db(double gain_db) { *input_gain_ = static_cast<float>(gain_db); }

int plugin_processor_t::profile_parameter_index() const { return rendering_profile_->getIndex(); }

void plugin_processor_t::store_profile_parameter_index(int profile) { *rendering_profile_ = profile; }

/// Main thread: the format wrappers' entry into the plug-in.
juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter() {
  spatial_mixer_register({.head_tracking = true, .load_sets_in_background = true});
  return new plugin_processor_t();
}
