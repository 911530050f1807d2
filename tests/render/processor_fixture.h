// A render core on the fake spatial mixer, with its log going to a private file.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <tuple>
#include <vector>

#include "component/channel_layout.h"
#include "component/testing/fake_spatial_mixer.h"
#include "render/headless_processor.h"
#include "support/isolated_home.h"

// Gives each test a headless_processor_t on the fake spatial mixer, and records the notices its
// hooks send so tests can count and inspect them.
class processor_fixture : public ::testing::Test {
 protected:
  using hrtf_notice_t = std::tuple<bool, bool, bool, bool>;

  // The fake mixer is installed before the processor is made; mixer keeps the shared state that
  // tests read, such as rendered_frames.
  void SetUp() override {
    mixer = au::testing::install_fake_spatial_mixer();
    make_processor();
  }

  // Destroys the processor before uninstalling the mixer, the reverse of SetUp.
  void TearDown() override {
    processor.reset();
    au::testing::uninstall_spatial_mixer();
  }

  void make_processor() {
    // The old processor is destroyed before the new one is built, so two never exist at once. The
    // hooks capture this, so every processor's notices land in the same vectors.
    processor.reset();
    processor = std::make_unique<headless_processor_t>();
    processor->hooks.hrtf_available = [this](bool a, bool b, bool c, bool d) { hrtf_notices.emplace_back(a, b, c, d); };
    processor->hooks.solo_mute_changed = [this](const bit_array_t& s, const bit_array_t& m) {
      solo_mute_notices.emplace_back(s, m);
    };
  }

  // Defaults to 12 channels in 512-frame blocks at 48 kHz with the atmos 7.1.4 layout tag.
  void prepare(int channels = 12, int block = 512, uint32_t tag = au::layout_tag_atmos_7_1_4) {
    processor->prepare(48000.0, block, channels, tag);
  }

  test_support::isolated_home_t home;
  std::shared_ptr<au::testing::fake_mixer_state_t> mixer;
  std::unique_ptr<headless_processor_t> processor;
  std::vector<hrtf_notice_t> hrtf_notices;
  std::vector<std::pair<bit_array_t, bit_array_t>> solo_mute_notices;
};
