// Loads the built plug-in bundles through JUCE's own VST3 and LV2 hosting, headless, and
// checks what a host sees: the 27 parameters, the 7.1.4 → stereo layout, the channel order
// (one channel at a time against the render core driven directly), automation and state.
#include <gtest/gtest.h>

#include <juce_audio_processors/juce_audio_processors.h>
#include <sndfile.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <ostream>
#include <cmath>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <filesystem>

#include "component/channel_layout.h"
#include "mixer/room.h"
#include "mixer/spatial_mixer.h"
#include "render/headless_processor.h"
#include "support/alloc_counter.h"
#include "support/temp_dir.h"
#include "support/wav_writer.h"

namespace juce {
// JUCE's own step of its message loop (juce_events, Linux); JUCE's public loop is only
// offered with modal loops, which this test does not build with.
bool dispatchNextMessageOnSystemQueue(bool returnIfNoPendingMessages);
}  // namespace juce

namespace {

constexpr double c_rate = 48000;
constexpr int c_block = 512;
constexpr int c_bed = 12;
// JUCE's 7.1.4 order (L R C LFE Lss Rss Tfl Tfr Trl Trr Lrs Rrs) → the mixer's bed slots.
constexpr std::array<int, c_bed> c_mixer_slot_of_juce_channel{0, 1, 2, 3, 4, 5, 8, 9, 10, 11, 6, 7};
// The order of 7.1.4 files (L R C LFE Lrs Rrs Lss Rss Ltf Rtf Ltr Rtr), the LV2's port order
// → the mixer's bed slots.
constexpr std::array<int, c_bed> c_mixer_slot_of_file_channel{0, 1, 2, 3, 6, 7, 4, 5, 8, 9, 10, 11};

// The mixer slot (L R C LFE Lss Rss Rls Rrs Ltf Rtf Ltr Rtr) of the speaker a host channel
// carries. A port the host knows no speaker for is the plug-in's channel of that number
// (LV2 ports follow 7.1.4 files, the VST3's channels JUCE's order).
std::array<int, c_bed> mixer_slots_of(const juce::AudioChannelSet& set, bool lv2) {
  using T = juce::AudioChannelSet;
  const std::map<int, int> by_role{{T::left, 0},           {T::right, 1},          {T::centre, 2},
                                   {T::LFE, 3},            {T::leftSurroundSide, 4}, {T::rightSurroundSide, 5},
                                   {T::leftSurroundRear, 6}, {T::rightSurroundRear, 7}, {T::topFrontLeft, 8},
                                   {T::topFrontRight, 9},  {T::topRearLeft, 10},   {T::topRearRight, 11}};
  std::array<int, c_bed> slots{};
  for (int c = 0; c < c_bed; ++c) {
    const int type = set.getTypeOfChannel(c);
    const auto it = by_role.find(type);
    const auto& plugin_order = lv2 ? c_mixer_slot_of_file_channel : c_mixer_slot_of_juce_channel;
    slots[static_cast<size_t>(c)] = it != by_role.end() ? it->second
                                    : plugin_order[static_cast<size_t>(type - T::discreteChannel0)];
  }
  return slots;
}

struct format_case_t {
  const char* name;
  bool lv2;
};
void PrintTo(const format_case_t& c, std::ostream* os) { *os << c.name; }

std::unique_ptr<juce::AudioPluginFormat> make_format(bool lv2) {
  if (lv2) return std::make_unique<juce::LV2PluginFormat>();
  return std::make_unique<juce::VST3PluginFormat>();
}

/// The built bundle, or an installed one named in `variable` (the install tests).
juce::String bundle_path(const char* variable, const char* built) {
  const char* installed = std::getenv(variable);
  return installed != nullptr && installed[0] != '\0' ? installed : built;
}

std::unique_ptr<juce::AudioPluginInstance> load(juce::AudioPluginFormat& format, bool lv2) {
  juce::String identifier = bundle_path("TAVLIN_TEST_VST3_BUNDLE", TAVLIN_VST3_BUNDLE);
  if (lv2) {
    // JUCE's LV2 hosting only knows bundles found by a search; it ignores LV2_PATH.
    const juce::File bundle(bundle_path("TAVLIN_TEST_LV2_BUNDLE", TAVLIN_LV2_BUNDLE));
    format.searchPathsForPlugins(juce::FileSearchPath(bundle.getParentDirectory().getFullPathName()), false, true);
    identifier = TAVLIN_LV2_URI;
  }
  juce::OwnedArray<juce::PluginDescription> types;
  format.findAllTypesForFile(types, identifier);
  if (types.isEmpty()) return nullptr;
  juce::String error;
  auto instance = format.createInstanceFromDescription(*types[0], c_rate, c_block, error);
  if (instance == nullptr) ADD_FAILURE() << error;
  return instance;
}

bool set_714_to_stereo(juce::AudioPluginInstance& p, bool lv2) {
  // LV2 ports are fixed by the plug-in's manifest: 7.1.4 in, stereo out.
  if (lv2) return p.getTotalNumInputChannels() == 12 && p.getTotalNumOutputChannels() == 2;
  juce::AudioProcessor::BusesLayout layout;
  layout.inputBuses.add(juce::AudioChannelSet::create7point1point4());
  layout.outputBuses.add(juce::AudioChannelSet::stereo());
  return p.setBusesLayout(layout);
}

// The render core alone, fed the same bed in the mixer's order: what the plug-in must equal.
class reference_t {
 public:
  explicit reference_t(const juce::AudioPluginInstance& hosted)
      : slots(mixer_slots_of(hosted.getBusesLayout().getMainInputChannelSet(),
                             hosted.getPluginDescription().pluginFormatName == "LV2")) {
    core.prepare(c_rate, c_block, c_bed, au::layout_tag_atmos_7_1_4, 1, 0.0);
  }
  /// Renders the JUCE-ordered block `in` and returns the binaural pair.
  std::array<std::vector<float>, 2> render(const juce::AudioBuffer<float>& in) {
    std::array<const float*, c_bed> bed{};
    for (int c = 0; c < c_bed; ++c) bed[static_cast<size_t>(slots[static_cast<size_t>(c)])] = in.getReadPointer(c);
    std::array<std::vector<float>, 2> out{std::vector<float>(c_block), std::vector<float>(c_block)};
    core.process(bed.data(), out[0].data(), out[1].data(), c_block);
    return out;
  }
  std::array<int, c_bed> slots;
  headless_processor_t core;
};

juce::AudioBuffer<float> impulse_on(int channel) {
  juce::AudioBuffer<float> b(c_bed, c_block);
  b.clear();
  if (channel >= 0) {
    b.setSample(channel, 0, 1.0f);
    b.setSample(channel, 100, -0.5f);
    b.setSample(channel, 301, 0.25f);
  }
  return b;
}

float max_difference(const juce::AudioBuffer<float>& plugin, const std::array<std::vector<float>, 2>& reference) {
  float worst = 0;
  for (int c = 0; c < 2; ++c) {
    for (int i = 0; i < c_block; ++i) {
      worst = std::max(worst, std::abs(plugin.getSample(c, i) - reference[static_cast<size_t>(c)][static_cast<size_t>(i)]));
    }
  }
  return worst;
}

// The parameter called `name`, or whose name is `name` and a speaker in brackets ("Mute 01"
// finds "Mute 01 (Left)").
juce::AudioProcessorParameter* param_named(juce::AudioPluginInstance& p, const char* name) {
  for (auto* param : p.getParameters()) {
    const juce::String full = param->getName(64);
    if (full == name || full.startsWith(juce::String(name) + " (")) return param;
  }
  ADD_FAILURE() << "no parameter " << name;
  static juce::AudioParameterFloat none{juce::ParameterID{"none", 1}, "none", 0.0f, 1.0f, 0.0f};
  return &none;
}

void process(juce::AudioPluginInstance& p, juce::AudioBuffer<float>& b) {
  juce::MidiBuffer midi;
  p.processBlock(b, midi);
}

// The plug-in's own state inside what the host stores: JUCE's VST3 hosting keeps it base64
// in an XML element, JUCE's LV2 wrapper as a base64 string property of the preset.
std::string state_text(juce::AudioPluginInstance& p) {
  juce::MemoryBlock block;
  p.getStateInformation(block);
  juce::String encoded;
  if (auto xml = juce::AudioProcessor::getXmlFromBinary(block.getData(), static_cast<int>(block.getSize()))) {
    if (auto* component = xml->getChildByName("IComponent")) encoded = component->getAllSubText();
  } else {
    encoded = block.toString().fromFirstOccurrenceOf("StateString> \"", false, false).upToFirstOccurrenceOf("\"", false, false);
  }
  juce::MemoryBlock decoded;
  if (!decoded.fromBase64Encoding(encoded.trim())) return {};
  return std::string(static_cast<const char*>(decoded.getData()), decoded.getSize());
}

bool contains(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

// The automated settings the tests give the plug-in, given to the reference directly:
// "Headphones Movie", −6 dB, channel 1 muted.
void apply_automated_settings(reference_t& reference) {
  reference.core.set_rendering_profile(2, flag_apply_to_mixer);
  reference.core.set_input_gain_db(-6.0, flag_apply_to_mixer);
  bit_array_t solos(c_bed, false), mutes(c_bed, false);
  mutes[0] = true;
  reference.core.set_solo_mute(solos, mutes);
}

// Parameter changes reach the plug-in on threads that are not its message thread (in these
// hosts that thread is the plug-in's own), with the next block (LV2) or at once (VST3); the
// plug-in applies them on its message thread shortly after. Renders silence until the
// plug-in's state shows the renderer mode "Headtracking Personalized" (changed last, in
// either format's order of delivery), then long enough in both the plug-in and the reference
// for the profile's cross-fade and the gain smoothing to settle. False on time-out.
bool settle_automation(juce::AudioPluginInstance& p, reference_t& reference) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  bool done = false;
  while (!done && std::chrono::steady_clock::now() < deadline) {
    auto silence = impulse_on(-1);
    process(p, silence);
    done = contains(state_text(p), R"("hrtf_on":true)");
    if (!done) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  for (int i = 0; i < 24; ++i) {
    auto silence = impulse_on(-1);
    process(p, silence);
    reference.render(silence);
  }
  return done;
}

class PluginHost : public ::testing::TestWithParam<format_case_t> {
 protected:
  void SetUp() override {
    spatial_mixer_register();
    format = make_format(GetParam().lv2);
    plugin = load(*format, GetParam().lv2);
    ASSERT_NE(plugin, nullptr);
  }

  test_support::temp_dir_t home;
  test_support::scoped_env_t state_home{"XDG_STATE_HOME", home.path()};
  test_support::scoped_env_t config_home{"XDG_CONFIG_HOME", home.path()};
  std::unique_ptr<juce::AudioPluginFormat> format;
  std::unique_ptr<juce::AudioPluginInstance> plugin;
};

TEST_P(PluginHost, ShowsExactlyTheTwentySevenParameters) {
  // Both formats add the host's bypass (JUCE's own, flagged as bypass, in VST3; the
  // "enabled" port in LV2), which is none of the 27. JUCE's LV2 hosting orders parameters
  // by URI; VST3 keeps the plug-in's index order.
  auto* bypass = plugin->getBypassParameter();
  ASSERT_NE(bypass, nullptr);
  std::vector<juce::AudioProcessorParameter*> params;
  for (auto* p : plugin->getParameters()) {
    if (p != bypass) params.push_back(p);
  }
  ASSERT_EQ(params.size(), 27u);
  std::map<std::string, float> defaults;
  std::vector<std::string> names;
  for (auto* p : params) {
    names.push_back(p->getName(64).toStdString());
    // Solo and mute names end with their port's speaker: "Solo 05 (Left Rear Surround)".
    defaults[names.back().substr(0, names.back().find(" ("))] = p->getDefaultValue();
  }
  if (!GetParam().lv2) {
    EXPECT_EQ(names[0], "Input Gain");
    EXPECT_EQ(names[1], "Renderer Mode");
    EXPECT_EQ(names[2], "Rendering Profile");
    EXPECT_EQ(names[3], "Solo 01 (Left)");
    EXPECT_EQ(names[4], "Mute 01 (Left)");
    EXPECT_EQ(names[11], "Solo 05 (Left Rear Surround)");
    EXPECT_EQ(names[25], "Solo 12 (Top Rear Right)");
    EXPECT_EQ(names[26], "Mute 12 (Top Rear Right)");
  }
  ASSERT_EQ(defaults.size(), 27u);
  EXPECT_NEAR(defaults["Input Gain"], 120.0f / 140.0f, 1e-4f);
  EXPECT_NEAR(defaults["Renderer Mode"], 0.0f, 1e-6f);
  EXPECT_NEAR(defaults["Rendering Profile"], 0.5f, 1e-6f);
  for (int c = 1; c <= 12; ++c) {
    char solo[16], mute[16];
    std::snprintf(solo, sizeof solo, "Solo %02d", c);
    std::snprintf(mute, sizeof mute, "Mute %02d", c);
    EXPECT_EQ(defaults.count(solo), 1u) << solo;
    EXPECT_EQ(defaults[mute], 0.0f) << mute;
  }
  EXPECT_TRUE(plugin->hasEditor());  // the page in its helper, or the plain editor
  for (const auto& [name, value] : defaults) EXPECT_NE(bypass->getName(64).toStdString(), name);
}

// Ardour does not negotiate VST3 buses: what the plug-in starts with is what it gets.
TEST_P(PluginHost, AHostThatDoesNotNegotiateGetsTwelveInputs) {
  EXPECT_EQ(plugin->getTotalNumInputChannels(), 12);
  EXPECT_EQ(plugin->getTotalNumOutputChannels(), 2);
  plugin->prepareToPlay(c_rate, c_block);
  reference_t reference(*plugin);
  auto block = impulse_on(9);  // a height channel, lost on a stereo bus
  const auto expected = reference.render(block);
  process(*plugin, block);
  EXPECT_LE(max_difference(block, expected), 1e-5f);
}

TEST_P(PluginHost, RendersA714BedChannelByChannelLikeTheRenderCore) {
  ASSERT_TRUE(set_714_to_stereo(*plugin, GetParam().lv2));
  EXPECT_EQ(plugin->getTotalNumInputChannels(), 12);
  EXPECT_EQ(plugin->getTotalNumOutputChannels(), 2);
  plugin->prepareToPlay(c_rate, c_block);
  reference_t reference(*plugin);
  for (int channel = 0; channel < c_bed; ++channel) {
    auto block = impulse_on(channel);
    const auto expected = reference.render(block);
    process(*plugin, block);
    EXPECT_LE(max_difference(block, expected), 1e-5f) << "channel " << channel;
    if (reference.core.has_mixer()) {
      float energy = 0;
      for (float s : expected[0]) energy += s * s;
      EXPECT_GT(energy, 0.0f) << "a silent reference proves nothing, channel " << channel;
    }
  }
  plugin->releaseResources();
}

TEST_P(PluginHost, AutomationAndStateReachAFreshInstance) {
  ASSERT_TRUE(set_714_to_stereo(*plugin, GetParam().lv2));
  plugin->prepareToPlay(c_rate, c_block);
  reference_t reference(*plugin);
  param_named(*plugin, "Input Gain")->setValueNotifyingHost((120.0f - 6.0f) / 140.0f);  // -6 dB
  param_named(*plugin, "Rendering Profile")->setValueNotifyingHost(1.0f);             // "Headphones Movie"
  param_named(*plugin, "Mute 01")->setValueNotifyingHost(1.0f);
  param_named(*plugin, "Renderer Mode")->setValueNotifyingHost(1.0f);  // "Headtracking Personalized"
  apply_automated_settings(reference);
  ASSERT_TRUE(settle_automation(*plugin, reference));
  for (int channel : {0, 1, 2}) {
    auto block = impulse_on(channel);
    const auto expected = reference.render(block);
    process(*plugin, block);
    EXPECT_LE(max_difference(block, expected), 1e-5f) << "channel " << channel;
  }
  const std::string saved = state_text(*plugin);
  EXPECT_NE(saved.find(R"("rendering_profile":2)"), std::string::npos) << saved;
  EXPECT_NE(saved.find(R"("mutes":[true,false)"), std::string::npos) << saved;
  EXPECT_NE(saved.find(R"("hrtf_on":true)"), std::string::npos) << saved;

  auto fresh = load(*format, GetParam().lv2);
  ASSERT_NE(fresh, nullptr);
  ASSERT_TRUE(set_714_to_stereo(*fresh, GetParam().lv2));
  fresh->prepareToPlay(c_rate, c_block);
  juce::MemoryBlock block;
  plugin->getStateInformation(block);
  fresh->setStateInformation(block.getData(), static_cast<int>(block.getSize()));
  // Let both forget their history (room reverberation included), then compare a block.
  for (int i = 0; i < 3 * static_cast<int>(c_rate) / c_block; ++i) {
    auto a = impulse_on(-1), b = impulse_on(-1);
    process(*plugin, a);
    process(*fresh, b);
  }
  auto a = impulse_on(3), b = impulse_on(3);
  process(*plugin, a);
  process(*fresh, b);
  for (int c = 0; c < 2; ++c) {
    for (int i = 0; i < c_block; ++i) ASSERT_NEAR(a.getSample(c, i), b.getSample(c, i), 1e-6f);
  }
  EXPECT_EQ(state_text(*fresh), saved);
  // Parameter changes a plug-in makes reach an LV2 host through its output port while it
  // processes; by now both formats show the restored values.
  for (const char* name : {"Input Gain", "Rendering Profile"}) {
    EXPECT_NEAR(param_named(*fresh, name)->getValue(), param_named(*plugin, name)->getValue(), 1e-6f) << name;
  }

}

// Solo N and Mute N act on the speaker host channel N carries on a 7.1.4 bus (the order of
// 7.1.4 files: L R C LFE Lrs Rrs Lss Rss Ltf Rtf Ltr Rtr), in both formats, whatever order the
// framework hands the plug-in its channels in.
void pump_messages();

TEST_P(PluginHost, SoloAndMuteNActOnTheSpeakerOfHostChannelN) {
  // The mixer slot (L R C LFE Lss Rss Rls Rrs Ltf Rtf Ltr Rtr) of file-order speaker N.
  constexpr std::array<int, c_bed> slot_of_host_channel{0, 1, 2, 3, 6, 7, 4, 5, 8, 9, 10, 11};
  ASSERT_TRUE(set_714_to_stereo(*plugin, GetParam().lv2));
  plugin->prepareToPlay(c_rate, c_block);
  reference_t reference(*plugin);
  if (!reference.core.has_mixer()) GTEST_SKIP() << "no spatial mixer";
  param_named(*plugin, "Rendering Profile")->setValueNotifyingHost(0.0f);  // dry: no tail between cases
  reference.core.set_rendering_profile(0, flag_apply_to_mixer);
  auto settle = [&] {
    for (int i = 0; i < 40; ++i) {
      auto silence = impulse_on(-1);
      process(*plugin, silence);
      std::this_thread::sleep_for(std::chrono::milliseconds(4));
    }
    for (int i = 0; i < 40; ++i) {
      auto silence = impulse_on(-1);
      reference.render(silence);
    }
  };
  settle();
  char name[16];
  for (const bool solo : {true, false}) {
    for (int n = 1; n <= c_bed; ++n) {
      std::snprintf(name, sizeof name, "%s %02d", solo ? "Solo" : "Mute", n);
      SCOPED_TRACE(name);
      auto* parameter = param_named(*plugin, name);
      parameter->setValueNotifyingHost(1.0f);
      settle();
      bit_array_t solos(c_bed, false), mutes(c_bed, false);
      (solo ? solos : mutes)[static_cast<size_t>(slot_of_host_channel[static_cast<size_t>(n - 1)])] = true;
      reference.core.set_solo_mute(solos, mutes);
      juce::AudioBuffer<float> block(c_bed, c_block);
      block.clear();
      for (int c = 0; c < c_bed; ++c) block.setSample(c, 10 + 7 * c, 0.5f - 0.03f * static_cast<float>(c));
      const auto expected = reference.render(block);
      process(*plugin, block);
      EXPECT_LE(max_difference(block, expected), 1e-6f);
      reference.core.set_solo_mute(bit_array_t(c_bed, false), bit_array_t(c_bed, false));
      parameter->setValueNotifyingHost(0.0f);
    }
  }
  // The profile change asked a VST3 host to read the tail again; that request is answered
  // while the instance still exists.
  pump_messages();
}

// A std::thread stands in for the host's audio thread: automation arriving there is recorded
// without allocating and applied on the plug-in's message thread.
TEST_P(PluginHost, AutomationOnTheAudioThreadAllocatesNothingThereAndIsAppliedSoonAfter) {
  ASSERT_TRUE(set_714_to_stereo(*plugin, GetParam().lv2));
  plugin->prepareToPlay(c_rate, c_block);
  reference_t reference(*plugin);
  auto* profile = param_named(*plugin, "Rendering Profile");
  auto* mute = param_named(*plugin, "Mute 01");
  auto* gain = param_named(*plugin, "Input Gain");
  // JUCE's VST3 wrapper allocates a little in every block of its own; what counts is that
  // the automated block allocates no more than a plain one.
  size_t plain_block_allocations = 0, automated_block_allocations = 0;
  std::thread audio([&] {
    auto silence = impulse_on(-1);
    process(*plugin, silence);  // the host's first block on a thread may set up scratch
    {
      test_support::allocation_scope_t scope;
      process(*plugin, silence);
      plain_block_allocations = scope.count();
    }
    test_support::allocation_scope_t scope;
    profile->setValueNotifyingHost(1.0f);  // "Headphones Movie"
    mute->setValueNotifyingHost(1.0f);
    gain->setValueNotifyingHost((120.0f - 6.0f) / 140.0f);  // -6 dB
    process(*plugin, silence);  // delivers the changes (LV2, and VST3 from a non-message thread)
    automated_block_allocations = scope.count();
  });
  audio.join();
  EXPECT_EQ(automated_block_allocations, plain_block_allocations);

  // A change made afterwards marks when everything before it has been applied.
  param_named(*plugin, "Renderer Mode")->setValueNotifyingHost(1.0f);
  apply_automated_settings(reference);
  ASSERT_TRUE(settle_automation(*plugin, reference));
  const std::string state = state_text(*plugin);
  EXPECT_TRUE(contains(state, R"("mutes":[true,false)")) << state;
  EXPECT_TRUE(contains(state, R"("rendering_profile":2)")) << state;
  for (int channel : {0, 1, 2}) {
    auto block = impulse_on(channel);
    const auto expected = reference.render(block);
    process(*plugin, block);
    EXPECT_LE(max_difference(block, expected), 1e-5f) << "channel " << channel;
  }
}

TEST_P(PluginHost, AcceptsOnlyTheSupportedBeds) {
  if (GetParam().lv2) GTEST_SKIP() << "LV2 ports are fixed by the manifest";
  using S = juce::AudioChannelSet;
  const auto side_51 = S::channelSetWithChannels({S::left, S::right, S::centre, S::LFE, S::leftSurroundSide, S::rightSurroundSide});
  const struct {
    const char* name;
    S in, out;
    bool accepted;
  } cases[] = {
      {"stereo", S::stereo(), S::stereo(), true},       {"5.1", S::create5point1(), S::stereo(), true},
      {"7.1.4", S::create7point1point4(), S::stereo(), true}, {"7.1", S::create7point1(), S::stereo(), false},
      {"5.1 with sides", side_51, S::stereo(), false},  {"mono", S::mono(), S::stereo(), false},
      {"5.1 into 5.1", S::create5point1(), S::create5point1(), true},
  };
  for (const auto& c : cases) {
    juce::AudioProcessor::BusesLayout layout;
    layout.inputBuses.add(c.in);
    layout.outputBuses.add(c.out);
    EXPECT_EQ(plugin->setBusesLayout(layout), c.accepted) << c.name;
  }
}

TEST_P(PluginHost, BrokenStateNeverTakesTheHostDown) {
  ASSERT_TRUE(set_714_to_stereo(*plugin, GetParam().lv2));
  plugin->prepareToPlay(c_rate, c_block);
  const std::string broken[] = {"not json", R"({"input_gain_db":-3)", R"({"input_gain_db":"x"})", std::string(3, '\0')};
  for (const auto& text : broken) plugin->setStateInformation(text.data(), static_cast<int>(text.size()));
  auto b = impulse_on(0);
  process(*plugin, b);
  SUCCEED();
}


// Two low sines on the bus's left and right, noise elsewhere.
juce::AudioBuffer<float> bed_block(int block_index) {
  juce::AudioBuffer<float> b(c_bed, c_block);
  juce::Random random(block_index);
  for (int i = 0; i < c_block; ++i) {
    const double t = (block_index * c_block + i) / c_rate;
    b.setSample(0, i, static_cast<float>(0.5 * std::sin(2 * M_PI * 110 * t)));
    b.setSample(1, i, static_cast<float>(0.4 * std::sin(2 * M_PI * 170 * t)));
    for (int c = 2; c < c_bed; ++c) b.setSample(c, i, 0.2f * (random.nextFloat() - 0.5f));
  }
  return b;
}

// The host's bypass: outputs 1-2 carry the bus's left and right input; switching cross-fades
// from the rendering (a twin instance that is never bypassed shows what it would have been)
// over a few milliseconds, and back.
TEST_P(PluginHost, BypassPassesLeftAndRightWithAShortCrossFade) {
  ASSERT_TRUE(set_714_to_stereo(*plugin, GetParam().lv2));
  auto twin = load(*format, GetParam().lv2);
  ASSERT_NE(twin, nullptr);
  ASSERT_TRUE(set_714_to_stereo(*twin, GetParam().lv2));
  plugin->prepareToPlay(c_rate, c_block);
  twin->prepareToPlay(c_rate, c_block);
  auto* bypass = plugin->getBypassParameter();
  ASSERT_NE(bypass, nullptr);
  int index = 0;
  auto both = [&](juce::AudioBuffer<float>& a, juce::AudioBuffer<float>& b) {
    a = bed_block(index);
    b = bed_block(index);
    ++index;
    process(*plugin, a);
    process(*twin, b);
  };
  juce::AudioBuffer<float> a, b;
  for (int i = 0; i < 8; ++i) both(a, b);
  for (int c = 0; c < 2; ++c) ASSERT_EQ(a.getSample(c, 100), b.getSample(c, 100));

  // How far each sample of output 1 has moved from the rendering towards the dry input.
  auto dry_share = [&](const juce::AudioBuffer<float>& out, const juce::AudioBuffer<float>& rendered,
                       const juce::AudioBuffer<float>& dry) {
    std::vector<float> share;
    for (int i = 0; i < c_block; ++i) {
      const float span = dry.getSample(0, i) - rendered.getSample(0, i);
      if (std::abs(span) > 0.05f) share.push_back((out.getSample(0, i) - rendered.getSample(0, i)) / span);
    }
    return share;
  };
  for (const bool on : {true, false}) {
    bypass->setValueNotifyingHost(on ? 1.0f : 0.0f);
    const auto input = bed_block(index);
    both(a, b);
    const auto share = dry_share(a, b, input);
    ASSERT_GT(share.size(), 100u);
    // It starts near where it was, ends where it goes, and moves one way in between.
    EXPECT_NEAR(share.front(), on ? 0.0f : 1.0f, 0.1f) << "on " << on;
    EXPECT_NEAR(share.back(), on ? 1.0f : 0.0f, 1e-4f) << "on " << on;
    for (size_t i = 1; i < share.size(); ++i) {
      if (on) ASSERT_GE(share[i], share[i - 1] - 1e-3f) << i;
      if (!on) ASSERT_LE(share[i], share[i - 1] + 1e-3f) << i;
    }
    // The fade takes between 1 and 20 ms.
    int moving = 0;
    for (float x : share) moving += (x > 0.01f && x < 0.99f) ? 1 : 0;
    EXPECT_GT(moving, 10) << "on " << on;
    EXPECT_LT(moving, static_cast<int>(0.02 * c_rate)) << "on " << on;
    if (on) {
      const auto next = bed_block(index);
      both(a, b);
      for (int i = 0; i < c_block; ++i) {
        ASSERT_EQ(a.getSample(0, i), next.getSample(0, i)) << i;
        ASSERT_EQ(a.getSample(1, i), next.getSample(1, i)) << i;
      }
    }
  }
  both(a, b);
  for (int c = 0; c < 2; ++c) EXPECT_NEAR(a.getSample(c, 300), b.getSample(c, 300), 1e-6f);
}

// Runs what is queued for this test's message thread (the host's), such as a plug-in's
// request to restart its component, without waiting when nothing is.
void pump_messages() {
  while (juce::dispatchNextMessageOnSystemQueue(true)) {
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

class tail_listener_t : public juce::AudioProcessorListener {
 public:
  void audioProcessorParameterChanged(juce::AudioProcessor*, int, float) override {}
  void audioProcessorChanged(juce::AudioProcessor*, const ChangeDetails&) override { ++changes; }
  std::atomic<int> changes{0};
};

// The host reads the current profile's room tail, and hears when it changes.
TEST_P(PluginHost, ReportsTheTailOfTheCurrentProfile) {
  if (GetParam().lv2) GTEST_SKIP() << "LV2 has no tail to report";
  ASSERT_TRUE(set_714_to_stereo(*plugin, false));
  plugin->prepareToPlay(c_rate, c_block);
  tail_listener_t listener;
  plugin->addListener(&listener);
  EXPECT_NEAR(plugin->getTailLengthSeconds(), mixer::room_tail_s(1), 1.0 / c_rate);
  EXPECT_GT(mixer::room_tail_s(2), mixer::room_tail_s(1));
  for (const int profile : {2, 0, 1}) {
    const int before = listener.changes.load();
    param_named(*plugin, "Rendering Profile")->setValueNotifyingHost(static_cast<float>(profile) / 2.0f);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline &&
           (listener.changes.load() == before ||
            std::abs(plugin->getTailLengthSeconds() - mixer::room_tail_s(profile)) > 1.0 / c_rate)) {
      auto silence = impulse_on(-1);
      process(*plugin, silence);
      pump_messages();
    }
    EXPECT_NEAR(plugin->getTailLengthSeconds(), mixer::room_tail_s(profile), 1.0 / c_rate) << profile;
    EXPECT_GT(listener.changes.load(), before) << "the host was not told, profile " << profile;
  }
  plugin->removeListener(&listener);
}

// A state saved on a stereo bus brings back every channel's mute, and after a restore the
// values a host reads are those in force.
TEST_P(PluginHost, StateRoundTripOnAStereoBusKeepsAllTwelveMutes) {
  // LV2 buses are fixed at 7.1.4; there the test shows the values a host reads back.
  auto to_stereo = [&](juce::AudioPluginInstance& p) {
    if (GetParam().lv2) return true;
    juce::AudioProcessor::BusesLayout layout;
    layout.inputBuses.add(juce::AudioChannelSet::stereo());
    layout.outputBuses.add(juce::AudioChannelSet::stereo());
    return p.setBusesLayout(layout);
  };
  ASSERT_TRUE(to_stereo(*plugin));
  plugin->prepareToPlay(c_rate, c_block);
  for (const char* name : {"Mute 01", "Mute 07", "Solo 12"}) param_named(*plugin, name)->setValueNotifyingHost(1.0f);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::string saved;
  while (std::chrono::steady_clock::now() < deadline && !contains(saved, R"("solos":[false,false,false,false,false,false,false,false,false,false,false,true])")) {
    auto silence = impulse_on(-1);
    process(*plugin, silence);
    saved = state_text(*plugin);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_TRUE(contains(saved, R"("mutes":[true,false,false,false,false,false,true,false,false,false,false,false])")) << saved;

  auto fresh = load(*format, GetParam().lv2);
  ASSERT_NE(fresh, nullptr);
  ASSERT_TRUE(to_stereo(*fresh));
  fresh->prepareToPlay(c_rate, c_block);
  juce::MemoryBlock block;
  plugin->getStateInformation(block);
  fresh->setStateInformation(block.getData(), static_cast<int>(block.getSize()));
  for (int i = 0; i < 4; ++i) {
    auto silence = impulse_on(-1);
    process(*fresh, silence);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(state_text(*fresh), saved);
  for (const char* name : {"Mute 01", "Mute 07", "Solo 12"}) {
    EXPECT_EQ(param_named(*fresh, name)->getValue(), 1.0f) << name;
  }
  EXPECT_EQ(param_named(*fresh, "Mute 02")->getValue(), 0.0f);
}

// A 7.1.4 file (no channel mask: the usual WAV order, L R C LFE Lrs Rrs Lss Rss Ltf Rtf Ltr
// Rtr) on a 12-channel track, each speaker on the host channel of its role, renders as
// tavlin-render renders the file: the largest difference is printed and must be 0.
TEST_P(PluginHost, A714FileRendersAsTavlinRenderRendersIt) {
  ASSERT_TRUE(set_714_to_stereo(*plugin, GetParam().lv2));
  plugin->prepareToPlay(c_rate, c_block);
  const int frames = c_block * 40 + 300;
  auto sample = [](int frame, int file_channel) {
    const double t = frame / c_rate;
    return static_cast<float>(0.2 * std::sin(2 * M_PI * (110.0 + 37.0 * file_channel) * t) *
                              (frame % 4800 < 2400 ? 1.0 : 0.3));
  };
  const std::string in_path = home.file("bed.wav"), out_path = home.file("rendered.wav");
  ASSERT_TRUE(test_support::write_wav(in_path, c_bed, static_cast<uint32_t>(c_rate), frames,
                                      [&](uint32_t frame, int channel) { return sample(static_cast<int>(frame), channel); }));
  const std::string command = std::string(TAVLIN_RENDER) + " '" + in_path + "' '" + out_path + "' --no-tail >/dev/null 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  SF_INFO info{};
  SNDFILE* file = sf_open(out_path.c_str(), SFM_READ, &info);
  ASSERT_NE(file, nullptr);
  std::vector<float> expected(static_cast<size_t>(info.frames) * 2);
  sf_readf_float(file, expected.data(), info.frames);
  sf_close(file);
  ASSERT_GE(info.frames, frames);

  // The file channel of each host channel, by the speaker the host gives it (LV2 ports the
  // host knows no speaker for are numbered as the file's channels).
  using T = juce::AudioChannelSet;
  const std::map<int, int> file_channel_of_role{
      {T::left, 0},           {T::right, 1},          {T::centre, 2},        {T::LFE, 3},
      {T::leftSurroundRear, 4}, {T::rightSurroundRear, 5}, {T::leftSurroundSide, 6}, {T::rightSurroundSide, 7},
      {T::topFrontLeft, 8},   {T::topFrontRight, 9},  {T::topRearLeft, 10},  {T::topRearRight, 11}};
  const auto set = plugin->getBusesLayout().getMainInputChannelSet();
  std::array<int, c_bed> file_channel{};
  for (int c = 0; c < c_bed; ++c) {
    const int type = set.getTypeOfChannel(c);
    const auto it = file_channel_of_role.find(type);
    file_channel[static_cast<size_t>(c)] = it != file_channel_of_role.end() ? it->second : type - T::discreteChannel0;
  }
  float worst = 0;
  for (int done = 0; done < frames; done += c_block) {
    const int n = std::min(c_block, frames - done);
    juce::AudioBuffer<float> block(c_bed, n);
    for (int c = 0; c < c_bed; ++c) {
      for (int i = 0; i < n; ++i) block.setSample(c, i, sample(done + i, file_channel[static_cast<size_t>(c)]));
    }
    process(*plugin, block);
    for (int i = 0; i < n; ++i) {
      for (int ear = 0; ear < 2; ++ear) {
        const float e = expected[static_cast<size_t>(done + i) * 2 + static_cast<size_t>(ear)];
        worst = std::max(worst, std::abs(block.getSample(ear, i) - e));
      }
    }
  }
  std::printf("largest difference between the %s and tavlin-render: %g\n", GetParam().name, static_cast<double>(worst));
  EXPECT_EQ(worst, 0.0f);
}

INSTANTIATE_TEST_SUITE_P(Formats, PluginHost, ::testing::Values(format_case_t{"VST3", false}, format_case_t{"LV2", true}),
                         [](const auto& info) { return std::string(info.param.name); });


// Sends opentrack datagrams (x, y, z, yaw, pitch, roll; degrees) to a loopback port until
// stopped.
class tracker_sender_t {
 public:
  tracker_sender_t(int port, double yaw_deg) {
    thread_ = std::thread([this, port, yaw_deg] {
      const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(static_cast<uint16_t>(port));
      to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      const double packet[6] = {0, 0, 0, yaw_deg, 0, 0};
      while (!stop_.load()) {
        ::sendto(fd, packet, sizeof packet, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      ::close(fd);
    });
  }
  ~tracker_sender_t() {
    stop_.store(true);
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Left/right energy ratio (dB) of the plug-in's answer to an impulse on the centre channel:
// about 0 while the head faces forward, far from it once the head has turned.
double centre_balance_db(juce::AudioPluginInstance& p) {
  for (int i = 0; i < 4; ++i) {  // let the previous impulse die away (dry profile)
    auto silence = impulse_on(-1);
    process(p, silence);
  }
  auto block = impulse_on(2);
  process(p, block);
  double left = 1e-12, right = 1e-12;
  for (int i = 0; i < c_block; ++i) {
    left += block.getSample(0, i) * block.getSample(0, i);
    right += block.getSample(1, i) * block.getSample(1, i);
  }
  return 10 * std::log10(left / right);
}

// Head tracking chosen before any tracker sends is applied once one does, by the plug-in's
// own once-a-second poll, with no editor open and no new prepareToPlay.
TEST(PluginHostAvailability, AStoredHeadTrackingChoiceIsAppliedOnceTheTrackerSends) {
  spatial_mixer_register();
  test_support::temp_dir_t home;
  test_support::scoped_env_t state_home{"XDG_STATE_HOME", home.path()};
  test_support::scoped_env_t config_home{"XDG_CONFIG_HOME", home.path()};
  const int port = 20000 + static_cast<int>(::getpid() % 20000);
  std::filesystem::create_directories(home.path() + "/com.kelvadorine.tavlin");
  std::ofstream(home.path() + "/com.kelvadorine.tavlin/config.json")
      << R"({"tracker_opentrack_port":)" << port << R"(,"tracker_osc_port":)" << port + 1 << "}";
  auto format = make_format(false);
  auto plugin = load(*format, false);
  ASSERT_NE(plugin, nullptr);
  plugin->prepareToPlay(c_rate, c_block);
  param_named(*plugin, "Rendering Profile")->setValueNotifyingHost(0.0f);  // a dry room
  param_named(*plugin, "Renderer Mode")->setValueNotifyingHost(2.0f / 3.0f);  // "Headtracking"
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < deadline && !contains(state_text(*plugin), R"("ht_on":true)")) {
    auto silence = impulse_on(-1);
    process(*plugin, silence);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(contains(state_text(*plugin), R"("ht_on":true)"));
  EXPECT_NEAR(centre_balance_db(*plugin), 0.0, 2.0) << "no tracker yet: the head faces forward";

  tracker_sender_t tracker(port, 70.0);
  double balance_db = 0;
  deadline = std::chrono::steady_clock::now() + std::chrono::seconds(6);
  while (std::chrono::steady_clock::now() < deadline && std::abs(balance_db) < 6.0) {
    balance_db = centre_balance_db(*plugin);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_GT(std::abs(balance_db), 6.0) << "the stored choice was never applied";
}

}  // namespace

int main(int argc, char** argv) {
  juce::ScopedJuceInitialiser_GUI juce_runtime;  // message manager for plug-in loading; opens no display
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
