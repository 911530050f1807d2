#include "plugin/juce/plugin_processor.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <utility>

// The VST3 SDK's interface headers, as JUCE ships them; they do not build under our warnings.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wshadow"
#include <pluginterfaces/vst/ivsteditcontroller.h>
#pragma GCC diagnostic pop

#include "mixer/room.h"
#include "plugin/juce/plugin_editor_juce.h"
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

// Every format starts with the widest bed: LV2 ports are fixed when a host instantiates
// the plug-in, and VST3 hosts that do not negotiate (Ardour) keep the starting layout, on
// which a stereo start would drop ten channels of a 7.1.4 bed. Hosts that negotiate may
// still choose any accepted layout.
juce::AudioProcessor::BusesProperties plugin_processor_t::buses() {
  return BusesProperties()
      .withInput("Input", juce::AudioChannelSet::create7point1point4(), true)
      .withOutput("Output", juce::AudioChannelSet::stereo(), true);
}

namespace {

// Short enough that an automated switch lands within a frame of the editor, long enough that
// polling one atomic costs nothing.
constexpr int c_pending_change_poll_ms = 15;
// Head tracking and personalized HRTF availability is read once a second.
constexpr int c_availability_poll_ticks = 1000 / c_pending_change_poll_ms;

// The VST3 component handler's interface id, spelled out so that this file does not need the
// SDK's id definitions, which only the VST3 build links.
const Steinberg::TUID c_component_handler_iid =
    INLINE_UID(0x93A0BEA3, 0x0BD045DB, 0x8E890B0C, 0xC1E46AC6);

}  // namespace

// The processor a format wrapper's instantiation built on this thread (the LV2 entry points
// find the processor behind JUCE's instance this way).
static thread_local plugin_processor_t* t_last_constructed = nullptr;

// Polls the processor's pending parameter changes on the message thread.
class plugin_processor_t::pending_change_timer_t final : public juce::Timer {
 public:
  explicit pending_change_timer_t(plugin_processor_core_t& processor) : processor_(&processor) {}

  /// Message thread; runs whether or not an editor is open.
  void timerCallback() override {
    std::lock_guard lock(mutex_);
    if (processor_ == nullptr) return;
    processor_->apply_pending_parameter_changes();
    if (++ticks_ >= c_availability_poll_ticks) {
      ticks_ = 0;
      processor_->poll_availability();
    }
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
  int ticks_ = 0;
};

plugin_processor_t::plugin_processor_t()
    : plugin_processor_core_t(chl2::host_family(juce::PluginHostType()),
                              static_cast<int>(juce::PluginHostType::getPluginLoadedAs())),
      juce::AudioProcessor(buses()) {
  create_parameters();
  layouts_changed();
  pending_change_timer_ = std::make_shared<pending_change_timer_t>(*this);
  pending_change_timer_->startTimer(c_pending_change_poll_ms);
  t_last_constructed = this;
}

plugin_processor_t* plugin_processor_t::take_last_constructed() { return std::exchange(t_last_constructed, nullptr); }

void plugin_processor_t::set_parameter_from_port(int index, float plain) {
  if (index < 0 || index >= getParameters().size() || std::isnan(plain)) return;
  auto* parameter = static_cast<juce::RangedAudioParameter*>(getParameters()[index]);
  const auto& range = parameter->getNormalisableRange();
  const float normalised = parameter->convertTo0to1(std::clamp(plain, range.start, range.end));
  if (normalised != parameter->getValue()) parameter->setValueNotifyingHost(normalised);
}

float plugin_processor_t::parameter_plain_value(int index) const {
  if (index < 0 || index >= getParameters().size()) return 0.0f;
  const auto* parameter = static_cast<const juce::RangedAudioParameter*>(getParameters()[index]);
  return parameter->convertFrom0to1(parameter->getValue());
}

plugin_processor_t::~plugin_processor_t() {
  cancelPendingUpdate();
  if (component_handler_ != nullptr) component_handler_->release();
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
  for (const parameter_info_t& info : parameter_table()) {
    const auto min = static_cast<float>(info.minimum);
    const auto max = static_cast<float>(info.maximum);
    const auto default_value = static_cast<float>(info.default_value);
    switch (info.kind) {
      case kind_e::decibels:
        input_gain_ = new juce::AudioParameterFloat(juce::ParameterID{info.id}, info.name,
                                                    juce::NormalisableRange<float>(min, max), default_value,
                                                    juce::AudioParameterFloatAttributes().withLabel("dB"));
        add(input_gain_);
        break;
      case kind_e::choice: {
        juce::StringArray choices;
        for (const auto& c : info.choices) choices.add(c);
        auto* choice = new juce::AudioParameterChoice(juce::ParameterID{info.id, c_version_hint}, info.name, choices,
                                                      static_cast<int>(info.default_value));
        if (info.id == "rendering_profile") rendering_profile_ = choice;
        add(choice);
        break;
      }
      case kind_e::toggle:
        if (parameters_.count(info.id) == 0) {
          add(new juce::AudioParameterBool(juce::ParameterID{info.id, c_version_hint}, info.name, default_value >= 0.5f));
        }
        break;
    }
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

void plugin_processor_t::processBlockBypassed(juce::AudioBuffer<float>& buffer, juce::MidiBuffer&) {
  juce::ScopedNoDenormals no_denormals;
  if (cannot_render()) {
    buffer.clear();
    return;
  }
  process_block(buffer.getArrayOfWritePointers(), buffer.getNumChannels(), buffer.getNumSamples(), isNonRealtime(),
                true);
}

double plugin_processor_t::getTailLengthSeconds() const { return mixer::room_tail_s(rendering_profile()); }

void plugin_processor_t::set_rendering_profile(int profile, unsigned flags) {
  plugin_processor_core_t::set_rendering_profile(profile, flags);
  if (flags & flag_apply_to_mixer) triggerAsyncUpdate();  // any thread; the host hears on the message thread
}

void plugin_processor_t::setIComponentHandler(Steinberg::FUnknown* handler) {
  if (handler != nullptr) handler->addRef();
  if (component_handler_ != nullptr) component_handler_->release();
  component_handler_ = handler;
}

// JUCE's VST3 wrapper forwards a latency change only when the latency itself changed and
// has no word for the tail, so the plug-in asks the host itself: VST3 hosts read latency and
// tail again on kLatencyChanged.
void plugin_processor_t::handleAsyncUpdate() {
  const int profile = rendering_profile();
  if (profile == last_tail_profile_) return;
  last_tail_profile_ = profile;
  if (component_handler_ == nullptr) return;  // not a VST3 host: it reads the tail when it needs it
  void* handler = nullptr;
  if (component_handler_->queryInterface(c_component_handler_iid, &handler) != Steinberg::kResultOk || handler == nullptr) {
    return;
  }
  auto* component_handler = static_cast<Steinberg::Vst::IComponentHandler*>(handler);
  component_handler->restartComponent(Steinberg::Vst::kLatencyChanged);
  component_handler->release();
}

void plugin_processor_t::getStateInformation(juce::MemoryBlock& block) {
  const std::string text = save_state();
  block.append(text.data(), text.size());
}

void plugin_processor_t::setStateInformation(const void* data, int size) {
  restore_state(data, static_cast<size_t>(std::max(size, 0)));
}

double plugin_processor_t::gain_parameter_db() const { return input_gain_->get(); }

void plugin_processor_t::store_gain_parameter_db(double gain_db) { *input_gain_ = static_cast<float>(gain_db); }

int plugin_processor_t::profile_parameter_index() const { return rendering_profile_->getIndex(); }

void plugin_processor_t::store_profile_parameter_index(int profile) { *rendering_profile_ = profile; }

void plugin_processor_t::store_parameter_value(int index, float normalised) {
  if (index < 0 || index >= getParameters().size()) return;
  getParameters()[index]->setValueNotifyingHost(normalised);
}

juce::AudioProcessorEditor* plugin_processor_t::createEditor() { return new plugin_editor_juce_t(*this); }

void plugin_processor_t::parameter_gesture(int index, bool begin) {
  if (index < 0 || index >= getParameters().size()) return;
  auto* parameter = getParameters()[index];
  if (begin) {
    parameter->beginChangeGesture();
  } else {
    parameter->endChangeGesture();
  }
}

/// Main thread: the format wrappers' entry into the plug-in.
juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter() {
  spatial_mixer_register({.head_tracking = true, .load_sets_in_background = true});
  return new plugin_processor_t();
}
