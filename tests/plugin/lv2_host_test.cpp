// The built LV2 bundle in a host made with lilv, the library Ardour and jalv host LV2 with:
// the control ports drive the plug-in, a state saved with the port values (as those hosts
// save sessions) comes back with them, Solo/Mute N acts on port N, and a 7.1.4 file through
// the plug-in equals tavlin-render's rendering of it.
#include <gtest/gtest.h>

#include <lilv/lilv.h>
#include <lv2/atom/atom.h>
#include <lv2/buf-size/buf-size.h>
#include <lv2/options/options.h>
#include <lv2/state/state.h>
#include <lv2/urid/urid.h>
#include <sndfile.h>

#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "component/channel_layout.h"
#include "mixer/spatial_mixer.h"
#include "render/headless_processor.h"
#include "support/temp_dir.h"
#include "support/wav_writer.h"

namespace {

constexpr double c_rate = 48000;
constexpr int c_block = 512;
constexpr int c_bed = 12;
constexpr uint32_t c_first_control = 19;  // after JUCE's 12 + 2 audio ports and its 5 others
constexpr int c_controls = 27;
constexpr size_t c_atom_capacity = 64 * 1024;
// The mixer slot (L R C LFE Lss Rss Rls Rrs Ltf Rtf Ltr Rtr) of each port (the order of 7.1.4
// files: L R C LFE Rls Rrs Lss Rss Ltf Rtf Ltr Rtr).
constexpr std::array<int, c_bed> c_slot_of_port{0, 1, 2, 3, 6, 7, 4, 5, 8, 9, 10, 11};

// The URID map and unmap a host offers: any thread, under a lock.
class urid_table_t {
 public:
  LV2_URID map(const char* uri) {
    std::lock_guard lock(mutex_);
    auto [it, added] = ids_.try_emplace(uri, static_cast<LV2_URID>(ids_.size() + 1));
    if (added) uris_[it->second] = it->first;
    return it->second;
  }
  const char* unmap(LV2_URID id) {
    std::lock_guard lock(mutex_);
    const auto it = uris_.find(id);
    return it == uris_.end() ? nullptr : it->second.c_str();
  }
  LV2_URID_Map map_feature{this, [](LV2_URID_Map_Handle h, const char* uri) { return static_cast<urid_table_t*>(h)->map(uri); }};
  LV2_URID_Unmap unmap_feature{this,
                               [](LV2_URID_Unmap_Handle h, LV2_URID id) { return static_cast<urid_table_t*>(h)->unmap(id); }};

 private:
  std::mutex mutex_;
  std::map<std::string, LV2_URID> ids_;
  std::map<LV2_URID, std::string> uris_;
};

// The bundle, loaded once into one lilv world.
class world_t {
 public:
  world_t() {
    world = lilv_world_new();
    LilvNode* bundle = lilv_new_uri(world, ("file://" + std::string(TAVLIN_LV2_BUNDLE) + "/").c_str());
    lilv_world_load_bundle(world, bundle);
    lilv_node_free(bundle);
    LilvNode* uri = lilv_new_uri(world, TAVLIN_LV2_URI);
    plugin = lilv_plugins_get_by_uri(lilv_world_get_all_plugins(world), uri);
    lilv_node_free(uri);
  }
  ~world_t() { lilv_world_free(world); }
  LilvWorld* world;
  const LilvPlugin* plugin;
  urid_table_t urids;
};

// One plug-in instance with every port connected, as a host runs it.
class host_t {
 public:
  explicit host_t(world_t& w) : w_(w) {
    options_ = {LV2_Options_Option{LV2_OPTIONS_INSTANCE, 0, w.urids.map(LV2_BUF_SIZE__maxBlockLength), sizeof(int32_t),
                                   w.urids.map(LV2_ATOM__Int), &block_},
                LV2_Options_Option{LV2_OPTIONS_INSTANCE, 0, 0, 0, 0, nullptr}};
    features_store_ = {{LV2_URID__map, &w.urids.map_feature},
                       {LV2_URID__unmap, &w.urids.unmap_feature},
                       {LV2_OPTIONS__options, options_.data()},
                       {LV2_BUF_SIZE__boundedBlockLength, nullptr}};
    for (auto& f : features_store_) features_.push_back(&f);
    features_.push_back(nullptr);
    instance = lilv_plugin_instantiate(w.plugin, c_rate, features_.data());
    if (instance == nullptr) return;
    for (auto& in : inputs) in.assign(c_block, 0.0f);
    for (auto& out : outputs) out.assign(c_block, 0.0f);
    for (uint32_t c = 0; c < c_bed; ++c) lilv_instance_connect_port(instance, c, inputs[c].data());
    for (uint32_t c = 0; c < 2; ++c) lilv_instance_connect_port(instance, c_bed + c, outputs[c].data());
    events_in_.assign(c_atom_capacity / 8, 0);
    events_out_.assign(c_atom_capacity / 8, 0);
    lilv_instance_connect_port(instance, c_bed + 2, events_in_.data());
    lilv_instance_connect_port(instance, c_bed + 3, events_out_.data());
    lilv_instance_connect_port(instance, c_bed + 4, &latency_);
    lilv_instance_connect_port(instance, c_bed + 5, &free_wheeling_);
    lilv_instance_connect_port(instance, c_bed + 6, &enabled_);
    for (int i = 0; i < c_controls; ++i) {
      const LilvPort* port = lilv_plugin_get_port_by_index(w.plugin, c_first_control + static_cast<uint32_t>(i));
      LilvNode* def = nullptr;
      lilv_port_get_range(w.plugin, port, &def, nullptr, nullptr);
      controls[static_cast<size_t>(i)] = def != nullptr ? lilv_node_as_float(def) : 0.0f;
      lilv_node_free(def);
      symbols[static_cast<size_t>(i)] = lilv_node_as_string(lilv_port_get_symbol(w.plugin, port));
      lilv_instance_connect_port(instance, c_first_control + static_cast<uint32_t>(i), &controls[static_cast<size_t>(i)]);
    }
    lilv_instance_activate(instance);
  }
  ~host_t() {
    if (instance == nullptr) return;
    lilv_instance_deactivate(instance);
    lilv_instance_free(instance);
  }

  /// One block of `frames` from `inputs` into `outputs`.
  void run(int frames = c_block) {
    auto* in = reinterpret_cast<LV2_Atom_Sequence*>(events_in_.data());
    in->atom = {sizeof(LV2_Atom_Sequence_Body), w_.urids.map(LV2_ATOM__Sequence)};
    in->body = {0, 0};
    auto* out = reinterpret_cast<LV2_Atom_Sequence*>(events_out_.data());
    out->atom = {static_cast<uint32_t>(c_atom_capacity - sizeof(LV2_Atom)), w_.urids.map(LV2_ATOM__Chunk)};
    lilv_instance_run(instance, static_cast<uint32_t>(frames));
  }
  /// Silence for about `ms` of wall time, so that changes the plug-in applies on its
  /// message thread are in force afterwards, and the room has died away.
  void settle(int ms = 150) {
    for (auto& in : inputs) std::fill(in.begin(), in.end(), 0.0f);
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < until) {
      run();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    for (int i = 0; i < 40; ++i) run();
  }
  /// The value of the plug-in's control port `symbol`; null for another port (the host's
  /// own enabled and free-wheeling ports).
  float* find_control(const std::string& symbol) {
    for (int i = 0; i < c_controls; ++i) {
      if (symbols[static_cast<size_t>(i)] == symbol) return &controls[static_cast<size_t>(i)];
    }
    return nullptr;
  }
  float& control(const std::string& symbol) {
    if (float* value = find_control(symbol)) return *value;
    ADD_FAILURE() << "no control port " << symbol;
    static float none = 0;
    return none;
  }

  /// The host's save: the plug-in's own state plus every control port's value.
  LilvState* save() {
    return lilv_state_new_from_instance(
        w_.plugin, instance, &w_.urids.map_feature, nullptr, nullptr, nullptr, nullptr,
        [](const char* symbol, void* self, uint32_t* size, uint32_t* type) -> const void* {
          auto* host = static_cast<host_t*>(self);
          *size = sizeof(float);
          *type = host->w_.urids.map(LV2_ATOM__Float);
          return host->find_control(symbol);
        },
        this, LV2_STATE_IS_POD | LV2_STATE_IS_PORTABLE, features_.data());
  }
  /// The host's restore: the plug-in's own state, then the ports' values.
  void restore(const LilvState* state) {
    lilv_state_restore(
        state, instance,
        [](const char* symbol, void* self, const void* value, uint32_t size, uint32_t) {
          float* control = static_cast<host_t*>(self)->find_control(symbol);
          if (control != nullptr && size == sizeof(float)) std::memcpy(control, value, sizeof(float));
        },
        this, 0, features_.data());
  }

  LilvInstance* instance = nullptr;
  std::array<std::vector<float>, c_bed> inputs;
  std::array<std::vector<float>, 2> outputs;
  std::array<float, c_controls> controls{};
  std::array<std::string, c_controls> symbols;

 private:
  world_t& w_;
  int32_t block_ = c_block;
  std::array<LV2_Options_Option, 2> options_;
  std::vector<LV2_Feature> features_store_;
  std::vector<const LV2_Feature*> features_;
  std::vector<uint64_t> events_in_, events_out_;  // 64-bit aligned atom buffers
  float latency_ = 0, free_wheeling_ = 0, enabled_ = 1;
};

// The render core alone, fed in the mixer's slot order: what the plug-in must equal.
struct reference_t {
  explicit reference_t(int profile) { core.prepare(c_rate, c_block, c_bed, au::layout_tag_atmos_7_1_4, profile, 0.0); }
  /// Renders the port-ordered `inputs`; the binaural pair.
  std::array<std::vector<float>, 2> render(const std::array<std::vector<float>, c_bed>& inputs) {
    std::array<const float*, c_bed> bed{};
    for (int c = 0; c < c_bed; ++c) bed[static_cast<size_t>(c_slot_of_port[static_cast<size_t>(c)])] = inputs[static_cast<size_t>(c)].data();
    std::array<std::vector<float>, 2> out{std::vector<float>(c_block), std::vector<float>(c_block)};
    core.process(bed.data(), out[0].data(), out[1].data(), c_block);
    return out;
  }
  headless_processor_t core;
};

float max_difference(const std::array<std::vector<float>, 2>& a, const std::array<std::vector<float>, 2>& b) {
  float worst = 0;
  for (size_t c = 0; c < 2; ++c) {
    for (size_t i = 0; i < a[c].size(); ++i) worst = std::max(worst, std::abs(a[c][i] - b[c][i]));
  }
  return worst;
}

// A distinct click on every port, so that each channel's part of the output is its own.
void clicks_on_every_port(std::array<std::vector<float>, c_bed>& inputs) {
  for (int c = 0; c < c_bed; ++c) {
    std::fill(inputs[static_cast<size_t>(c)].begin(), inputs[static_cast<size_t>(c)].end(), 0.0f);
    inputs[static_cast<size_t>(c)][static_cast<size_t>(10 + 7 * c)] = 0.5f - 0.03f * static_cast<float>(c);
  }
}

class LV2Host : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { spatial_mixer_register(); }
  void SetUp() override { ASSERT_NE(world.plugin, nullptr); }

  test_support::temp_dir_t home;
  test_support::scoped_env_t state_home{"XDG_STATE_HOME", home.path()};
  test_support::scoped_env_t config_home{"XDG_CONFIG_HOME", home.path()};
  world_t world;
};

// Solo N and Mute N act on the channel port N carries, for all 12 ports: the output equals
// the render core given only (solo) or all but (mute) that port's speaker.
TEST_F(LV2Host, SoloAndMuteNActOnPortN) {
  host_t host(world);
  ASSERT_NE(host.instance, nullptr);
  host.control("rendering_profile") = 0;  // dry: nothing rings from one case into the next
  host.settle();
  reference_t reference(0);
  if (!reference.core.has_mixer()) GTEST_SKIP() << "no spatial mixer";
  char symbol[16];
  for (const bool solo : {true, false}) {
    for (int port = 0; port < c_bed; ++port) {
      SCOPED_TRACE((solo ? "solo port " : "mute port ") + std::to_string(port + 1));
      std::snprintf(symbol, sizeof symbol, "%s_%02d", solo ? "solo" : "mute", port + 1);
      host.control(symbol) = 1;
      host.settle();
      clicks_on_every_port(host.inputs);
      host.run();

      bit_array_t solos(c_bed, false), mutes(c_bed, false);
      (solo ? solos : mutes)[static_cast<size_t>(c_slot_of_port[static_cast<size_t>(port)])] = true;
      reference.core.set_solo_mute(solos, mutes);
      const auto expected = reference.render(host.inputs);
      EXPECT_LE(max_difference(host.outputs, expected), 1e-6f);
      reference.core.set_solo_mute(bit_array_t(c_bed, false), bit_array_t(c_bed, false));
      std::array<std::vector<float>, c_bed> silence;
      for (auto& s : silence) s.assign(c_block, 0.0f);
      for (int i = 0; i < 40; ++i) reference.render(silence);
      host.control(symbol) = 0;
    }
  }
}

// As Ardour saves a session: the plug-in's own state and the port values. A fresh instance
// restored from it has the ports back and renders with them; where the restored ports and
// the plug-in's own state disagree, the ports win.
TEST_F(LV2Host, PortValuesComeBackWithTheStateAndWin) {
  std::string saved;
  {
    host_t host(world);
    ASSERT_NE(host.instance, nullptr);
    host.control("input_gain") = -6;
    host.control("rendering_profile") = 2;
    host.control("renderer_mode") = 3;
    host.control("solo_03") = 1;
    host.control("mute_05") = 1;
    host.settle();
    LilvState* state = host.save();
    ASSERT_NE(state, nullptr);
    char* text = lilv_state_to_string(world.world, &world.urids.map_feature, &world.urids.unmap_feature, state,
                                      "urn:tavlin:test-state", nullptr);
    saved = text;
    lilv_free(text);
    lilv_state_free(state);
  }
  LilvState* state = lilv_state_new_from_string(world.world, &world.urids.map_feature, saved.c_str());
  ASSERT_NE(state, nullptr);

  reference_t probe(2);
  if (!probe.core.has_mixer()) GTEST_SKIP() << "no spatial mixer";
  // Clicks through `host` against the render core at `gain_db` with port 3 soloed and port 5
  // muted, in "Headphones Movie": the largest difference.
  auto difference_from_core = [](host_t& host, double gain_db) {
    reference_t r(2);
    r.core.set_input_gain_db(gain_db, flag_apply_to_mixer);
    bit_array_t solos(c_bed, false), mutes(c_bed, false);
    solos[static_cast<size_t>(c_slot_of_port[2])] = true;
    mutes[static_cast<size_t>(c_slot_of_port[4])] = true;
    r.core.set_solo_mute(solos, mutes);
    clicks_on_every_port(host.inputs);
    host.run();
    return max_difference(host.outputs, r.render(host.inputs));
  };

  host_t fresh(world);
  ASSERT_NE(fresh.instance, nullptr);
  fresh.restore(state);
  const std::map<std::string, float> expected_ports{
      {"input_gain", -6}, {"rendering_profile", 2}, {"renderer_mode", 3}, {"solo_03", 1}, {"mute_05", 1}, {"solo_05", 0}};
  for (const auto& [symbol, value] : expected_ports) EXPECT_EQ(fresh.control(symbol), value) << symbol;
  fresh.settle();
  EXPECT_LE(difference_from_core(fresh, -6.0), 1e-6f);

  // The same state with its gain port edited: the plug-in's own state says -6 dB, the port -10.
  host_t edited(world);
  ASSERT_NE(edited.instance, nullptr);
  lilv_state_restore(
      state, edited.instance,
      [](const char* symbol, void* self, const void* value, uint32_t, uint32_t) {
        float* control = static_cast<host_t*>(self)->find_control(symbol);
        if (control != nullptr) *control = std::string(symbol) == "input_gain" ? -10.0f : *static_cast<const float*>(value);
      },
      &edited, 0, nullptr);
  edited.settle();
  EXPECT_LE(difference_from_core(edited, -10.0), 1e-6f);
  lilv_state_free(state);
}

// A 7.1.4 file (no channel mask: the usual WAV order) through the plug-in, its port N fed
// the file's channel N, equals tavlin-render's rendering of the same file.
TEST_F(LV2Host, A714FileRendersAsTavlinRenderRendersIt) {
  const int frames = c_block * 40 + 300;
  const std::string in_path = home.file("bed.wav"), out_path = home.file("rendered.wav");
  auto sample = [](uint32_t frame, int channel) {
    const double t = frame / c_rate;
    return static_cast<float>(0.2 * std::sin(2 * M_PI * (110.0 + 37.0 * channel) * t) *
                              (frame % 4800 < 2400 ? 1.0 : 0.3));
  };
  ASSERT_TRUE(test_support::write_wav(in_path, c_bed, static_cast<uint32_t>(c_rate), frames, sample));
  const std::string command =
      std::string(TAVLIN_RENDER) + " '" + in_path + "' '" + out_path + "' --no-tail >/dev/null 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  SF_INFO info{};
  SNDFILE* file = sf_open(out_path.c_str(), SFM_READ, &info);
  ASSERT_NE(file, nullptr);
  ASSERT_EQ(info.channels, 2);
  std::vector<float> expected(static_cast<size_t>(info.frames) * 2);
  sf_readf_float(file, expected.data(), info.frames);
  sf_close(file);
  ASSERT_GE(info.frames, frames);

  host_t host(world);
  ASSERT_NE(host.instance, nullptr);
  float worst = 0;
  for (int done = 0; done < frames; done += c_block) {
    const int n = std::min(c_block, frames - done);
    for (int c = 0; c < c_bed; ++c) {
      for (int i = 0; i < n; ++i) host.inputs[static_cast<size_t>(c)][static_cast<size_t>(i)] = sample(static_cast<uint32_t>(done + i), c);
    }
    host.run(n);
    for (int i = 0; i < n; ++i) {
      for (int ear = 0; ear < 2; ++ear) {
        const float e = expected[static_cast<size_t>(done + i) * 2 + static_cast<size_t>(ear)];
        const float d = std::abs(host.outputs[static_cast<size_t>(ear)][static_cast<size_t>(i)] - e);
        worst = std::max(worst, d);
      }
    }
  }
  std::printf("largest difference between the LV2 and tavlin-render: %g\n", static_cast<double>(worst));
  EXPECT_EQ(worst, 0.0f);
}

}  // namespace
