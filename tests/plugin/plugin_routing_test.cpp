#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "host_block.h"
#include "probe_mixer.h"
#include "support/temp_dir.h"
#include "test_plugin_processor.h"

namespace {

using permutation_t = std::vector<int>;

class PluginRouting : public ::testing::Test {
 protected:
  void SetUp() override { probe = install_probe_mixer(); }

  std::unique_ptr<test_plugin_processor_t> make(int family, int wrapper, int channels) {
    auto p = std::make_unique<test_plugin_processor_t>(family, wrapper);
    p->add_editor(&editor, nullptr);
    p->set_layout(channels);
    p->prepare(48000, 64);
    return p;
  }

  /// Renders one block whose host channel c holds c + 1; returns, per mixer slot, the host
  /// channel (from 0) that arrived there, or -1 for silence.
  std::vector<int> route_one_block(test_plugin_processor_t& p) {
    host_block_t block(p.inputs, 64);
    block.fill_with_channel_numbers();
    p.process_block(block.data(), block.channels(), block.frames, false);
    std::vector<int> host_of_slot;
    for (int s = 0; s < p.inputs; ++s) host_of_slot.push_back(static_cast<int>(probe->first_sample[s]) - 1);
    return host_of_slot;
  }

  test_support::temp_dir_t home;
  test_support::scoped_env_t state_home{"XDG_STATE_HOME", home.path()};
  test_support::scoped_env_t config_home{"XDG_CONFIG_HOME", home.path()};
  std::shared_ptr<probe_state_t> probe;
  recording_editor_t editor;
};

TEST_F(PluginRouting, HostTablesReachTheMixerInItsOrder) {
  struct case_t {
    int family, wrapper, channels;
    permutation_t host_of_slot;
  };
  const case_t cases[] = {
      // Logic 7.1.4: "C" (host 6) at slot 2, "Rls" (host 2) at slot 6.
      {chl2::family_logic, 0, 12, {0, 1, 6, 7, 4, 5, 2, 3, 8, 9, 10, 11}},
      // No family, 7.1.4 in JUCE's order: heights (6-9) at slots 8-11, "Lrs Rrs" (10, 11) at 6, 7.
      {chl2::no_family, 0, 12, {0, 1, 2, 3, 4, 5, 10, 11, 6, 7, 8, 9}},
      // VST3 delivers the same JUCE order: sides stay sides, rears stay rears.
      {chl2::no_family, chl2::wrapper_vst3, 12, {0, 1, 2, 3, 4, 5, 10, 11, 6, 7, 8, 9}},
      // Pro Tools, with its default reorder: the same as its natural routing.
      {chl2::family_pro_tools, 0, 12, {0, 1, 2, 3, 4, 5, 10, 11, 6, 7, 8, 9}},
      // Logic 5.1: "L R Ls Rs C LFE".
      {chl2::family_logic, 0, 6, {0, 1, 4, 5, 2, 3}},
      // Cubase 5.1 has no entry of its own.
      {chl2::family_cubase, 0, 6, {0, 1, 2, 3, 4, 5}},
      // A discrete 3-channel bus: no descriptor, the default reorder is the identity.
      {chl2::no_family, 0, 3, {0, 1, 2}},
  };
  for (const auto& c : cases) {
    auto p = make(c.family, c.wrapper, c.channels);
    EXPECT_EQ(route_one_block(*p), c.host_of_slot) << "family " << c.family << " channels " << c.channels;
  }
}

TEST_F(PluginRouting, ProToolsDefaultReorderKeepsTheNaturalRemap) {
  auto p = make(chl2::family_pro_tools, 0, 12);
  EXPECT_EQ(p->user_channel_reorder(), (permutation_t{0, 2, 1, 4, 5, 6, 7, 3, 8, 9, 10, 11}));
  EXPECT_EQ(p->mixer_remap()->map(), chl2::best_descriptor(chl2::family_pro_tools, 0, 12)->cb);
}

TEST_F(PluginRouting, SwappedReorderSwapsLeftAndRight) {
  auto p = make(chl2::no_family, 0, 2);
  p->update_user_channel_reorder({1, 0}, true);
  EXPECT_EQ(route_one_block(*p), (permutation_t{1, 0}));
  ASSERT_EQ(editor.messages.size(), 1u);
  EXPECT_EQ(editor.messages[0].first, "cpp2js_user_channel_reorder");
  EXPECT_EQ(editor.messages[0].second.dump(), R"({"map":[1,0]})");
}

TEST_F(PluginRouting, ReorderFollowsTheHostsChannelNames) {
  // Pro Tools shows "L C R ...": swapping the user's first two positions sends L to the
  // centre slot and C to the left slot.
  auto p = make(chl2::family_pro_tools, 0, 12);
  auto reorder = p->user_channel_reorder();
  std::swap(reorder[0], reorder[1]);
  p->update_user_channel_reorder(reorder, false);
  EXPECT_EQ(route_one_block(*p), (permutation_t{2, 1, 0, 3, 4, 5, 10, 11, 6, 7, 8, 9}));
  EXPECT_TRUE(editor.messages.empty());
}

TEST_F(PluginRouting, EmptyReorderRestoresTheNaturalRouting) {
  auto p = make(chl2::family_logic, 0, 12);
  p->update_user_channel_reorder({1, 0, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, false);
  p->update_user_channel_reorder({}, true);
  EXPECT_TRUE(p->user_channel_reorder().empty());
  EXPECT_EQ(route_one_block(*p), (permutation_t{0, 1, 6, 7, 4, 5, 2, 3, 8, 9, 10, 11}));
  ASSERT_EQ(editor.messages.size(), 1u);
  EXPECT_EQ(editor.messages[0].second.dump(), R"({"map":[]})");
}

TEST_F(PluginRouting, UnusableReordersAreRefused) {
  auto p = make(chl2::no_family, 0, 6);
  const permutation_t before = p->user_channel_reorder();
  for (const permutation_t& bad : {permutation_t{1, 0}, permutation_t{0, 0, 1, 2, 3, 4}, permutation_t{0, 1, 2, 3, 4, 6},
                                   permutation_t{-1, 1, 2, 3, 4, 5}}) {
    p->update_user_channel_reorder(bad, true);
    EXPECT_EQ(p->user_channel_reorder(), before);
  }
  EXPECT_TRUE(editor.messages.empty());
  EXPECT_EQ(route_one_block(*p), (permutation_t{0, 1, 2, 3, 4, 5}));
}

TEST_F(PluginRouting, InputSoloInProToolsKeepsOneChannelByItsDawPosition) {
  auto p = make(chl2::family_pro_tools, 0, 12);
  p->set_input_solo(3);  // the fourth channel the user sees: "Lss", host channel 4
  ASSERT_EQ(editor.input_solos, (std::vector<int>{3}));
  const auto host_of_slot = route_one_block(*p);
  for (int slot = 0; slot < 12; ++slot) EXPECT_EQ(host_of_slot[slot], slot == 4 ? 4 : -1) << slot;
}

TEST_F(PluginRouting, ChangingFrom6To12ChannelsResetsTheReorderAndTellsTheEditors) {
  auto p = make(chl2::family_pro_tools, 0, 6);
  p->update_user_channel_reorder({1, 0, 2, 3, 4, 5}, false);
  editor.au_channels.clear();
  editor.solo_mute.clear();
  p->set_layout(12);
  const permutation_t pro_tools_default{0, 2, 1, 4, 5, 6, 7, 3, 8, 9, 10, 11};
  EXPECT_EQ(p->user_channel_reorder(), pro_tools_default);
  ASSERT_EQ(editor.au_channels.size(), 1u);
  EXPECT_EQ(editor.au_channels[0].first, chl2::au_channels(12));
  EXPECT_EQ(editor.au_channels[0].second, pro_tools_default);
  ASSERT_EQ(editor.solo_mute.size(), 1u);
  EXPECT_EQ(editor.solo_mute[0].first.size(), 12u);
  EXPECT_EQ(p->solo_mute().second.size(), 12u);
}

TEST_F(PluginRouting, ALayoutChangeKeepingTheCountChangesNothing) {
  auto p = make(chl2::no_family, 0, 12);
  p->update_user_channel_reorder({1, 0, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, false);
  const auto remap = p->mixer_remap();
  editor.au_channels.clear();
  p->set_layout(12);
  EXPECT_EQ(p->mixer_remap(), remap);
  EXPECT_TRUE(editor.au_channels.empty());
  EXPECT_EQ(p->user_channel_reorder()[0], 1);
}

TEST_F(PluginRouting, BeforeTheFirstLayoutChangeChannelsPassInHostOrder) {
  auto p = std::make_unique<test_plugin_processor_t>(chl2::family_logic, 0);
  p->inputs = 6;
  p->prepare(48000, 64);
  EXPECT_EQ(p->mixer_remap(), nullptr);
  EXPECT_TRUE(p->user_channel_reorder().empty());
  EXPECT_EQ(route_one_block(*p), (permutation_t{0, 1, 2, 3, 4, 5}));
}

}  // namespace
