/*
 * Tests the chl2 channel catalogue and channel_remap_t. The catalogue tests cover parsing channel
 * orders with aliases, building and composing permutations, and choosing a host descriptor by
 * family, wrapper and channel count. Mixer layout tags, accepted speaker arrangements and pointer
 * remapping are tested too.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "component/channel_layout.h"
#include "plugin/core/channel_layout2.h"
#include "plugin/core/channel_remap.h"

namespace {

using chl2::permutation_t;

TEST(ChannelLayoutCatalogue, ParsesOrdersWithAliasesAndLooseWhiteSpace) {
  // Aliases are normalised: Lfe→LFE, Tfl and Vhl→Ltf, Trr→Rtr, Lrs→Rls, Wl→Lw, Tsr→Rtm. Tabs and
  // repeated spaces both separate names.
  EXPECT_EQ(chl2::parse_channels("  L   R Lfe\tTfl Trr Vhl Lrs Wl Tsr  "),
            (chl2::names_t{"L", "R", "LFE", "Ltf", "Rtr", "Ltf", "Rls", "Lw", "Rtm"}));
  EXPECT_TRUE(chl2::parse_channels("   ").empty());
}

TEST(ChannelLayoutCatalogue, IndexAndFollowComposePermutations) {
  const chl2::names_t dst{"A", "B", "C"};
  // For each source name, index gives its position in dst: C is at 2, A at 0, B at 1.
  EXPECT_EQ(chl2::index(dst, {"C", "A", "B"}), (permutation_t{2, 0, 1}));
  // follow takes result[i] = first[second[i]], so {10, 20, 30} through {2, 0, 1} is {30, 10, 20}.
  EXPECT_EQ(chl2::follow({10, 20, 30}, {2, 0, 1}), (permutation_t{30, 10, 20}));
  try {
    chl2::index(dst, {"A", "X"});
    FAIL() << "a missing channel must raise";
  } catch (const std::runtime_error& e) {
    // The full message text is compared exactly.
    EXPECT_STREQ(e.what(), "channel_layout.cpp, index, Channel X not found in destination channel set");
  }
}

// Which catalogue entry each host, wrapper and channel count gets, told by its raw orders.
struct descriptor_case_t {
  const char* name;
  int family;
  int wrapper;
  int channels;
  const char* plugin_order;  // null: no descriptor
  // host_family expected on the chosen raw entry; 0 where a host falls back to the generic entry.
  int raw_family;
};

class BestDescriptor : public ::testing::TestWithParam<descriptor_case_t> {};

TEST_P(BestDescriptor, PicksTheFirstMatchingEntry) {
  const auto& c = GetParam();
  const auto* d = chl2::best_descriptor(c.family, c.wrapper, c.channels);
  if (c.plugin_order == nullptr) {
    EXPECT_EQ(d, nullptr);
    return;
  }
  ASSERT_NE(d, nullptr);
  EXPECT_STREQ(d->raw->plugin_order, c.plugin_order);
  EXPECT_EQ(d->raw->host_family, c.raw_family);
  // Only the 12-channel VST3 case that resolves to a family-0 entry expects wrapper 2 on the raw
  // entry; every other case expects 0.
  EXPECT_EQ(d->raw->wrapper, c.wrapper == chl2::wrapper_vst3 && c.raw_family == 0 && c.channels == 12 ? 2 : 0);
}

INSTANTIATE_TEST_SUITE_P(
    Hosts, BestDescriptor,
    ::testing::Values(
        descriptor_case_t{"NoFamilyStereo", chl2::no_family, 0, 2, "L R", 0},
        descriptor_case_t{"LogicStereoFallsBack", chl2::family_logic, 0, 2, "L R", 0},
        descriptor_case_t{"Logic51", chl2::family_logic, 0, 6, "L R Ls Rs C LFE", 1},
        descriptor_case_t{"Cubase51FallsBack", chl2::family_cubase, 2, 6, "L R C Lfe Ls Rs", 0},
        descriptor_case_t{"NoFamily714", chl2::no_family, 0, 12, "L R C Lfe Lss Rss Tfl Tfr Trl Trr Lrs Rrs", 0},
        descriptor_case_t{"NoFamily714Vst3", chl2::no_family, 2, 12, "L R C Lfe Lss Rss Tfl Tfr Trl Trr Lrs Rrs", 0},
        descriptor_case_t{"Reaper714Vst3", chl2::family_reaper, 2, 12, "L R C Lfe Lss Rss Tfl Tfr Trl Trr Lrs Rrs", 0},
        descriptor_case_t{"ProTools714", chl2::family_pro_tools, 0, 12, "L R C Lfe Lss Rss Tfl Tfr Trl Trr Lrs Rrs", 3},
        descriptor_case_t{"Logic714", chl2::family_logic, 0, 12, "L R Rls Rrs Lss Rss C LFE Vhl Vhr Ltr Rtr", 1},
        descriptor_case_t{"SevenChannels", chl2::no_family, 0, 7, nullptr, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ChannelLayoutCatalogue, PermutationsOfTheHostTables) {
  // Logic 7.1.4: "Rls" at plug-in channel 2 goes to mixer slot 6, "C" at channel 6 to slot 2.
  EXPECT_EQ(chl2::best_descriptor(chl2::family_logic, 0, 12)->cb, (permutation_t{0, 1, 6, 7, 4, 5, 2, 3, 8, 9, 10, 11}));
  // No family: the height pair goes to slots 8-11, "Lrs Rrs" to slots 6 and 7.
  EXPECT_EQ(chl2::best_descriptor(chl2::no_family, 0, 12)->cb, (permutation_t{0, 1, 2, 3, 4, 5, 8, 9, 10, 11, 6, 7}));
  // For Pro Tools 7.1.4, position 1 holds 2 and position 7 holds 3, with positions 2 to 6 shifted
  // by one; the rest are the identity.
  EXPECT_EQ(chl2::initial_ui_order(chl2::family_pro_tools, 0, 12), (permutation_t{0, 2, 1, 4, 5, 6, 7, 3, 8, 9, 10, 11}));
  // Pro Tools: plug-in channel 4 ("Lss") is the fourth channel the user sees.
  EXPECT_EQ(chl2::best_descriptor(chl2::family_pro_tools, 0, 12)->ab[4], 3);
}

TEST(ChannelLayoutCatalogue, UnknownChannelCountsHaveNoNamesAndTheIdentityOrder) {
  // Seven channels have no names, so the UI order falls back to the identity.
  EXPECT_TRUE(chl2::au_channels(7).empty());
  EXPECT_EQ(chl2::initial_ui_order(chl2::no_family, 0, 7), (permutation_t{0, 1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(chl2::au_channels(8), (chl2::names_t{"L", "R", "C", "LFE", "Rls", "Rrs", "Lss", "Rss"}));
}

TEST(ChannelLayoutCatalogue, MixerFormatTags) {
  // The low 16 bits of each tag equal the channel count: 0x00C0000C ends in 0x000C, which is 12.
  // Counts with no layout (3, 1, 0) get the unknown tag.
  const std::pair<int, uint32_t> cases[] = {{2, 0x00650002}, {5, 0x00750005},  {6, 0x00790006},
                                            {8, 0x00BD0008}, {10, 0x00C4000A}, {12, 0x00C0000C},
                                            {14, 0x00CB000E}, {16, 0x00C10010}, {3, au::layout_tag_unknown},
                                            {1, au::layout_tag_unknown}, {0, au::layout_tag_unknown}};
  for (const auto& [channels, tag] : cases) EXPECT_EQ(chl2::mixer_format_tag(channels), tag) << channels;
}

// Name order is ignored but the set of names must match one supported layout: stereo, 5.1 with Ls
// Rs, and 7.1.4 pass.
TEST(ChannelLayoutCatalogue, SupportedArrangementsIgnoreOrder) {
  EXPECT_TRUE(chl2::is_speaker_arrangement_supported("L R"));
  EXPECT_TRUE(chl2::is_speaker_arrangement_supported("Lfe C L R Rs Ls"));
  EXPECT_TRUE(chl2::is_speaker_arrangement_supported("L R C Lfe Lss Rss Tfl Tfr Trl Trr Lrs Rrs"));
  EXPECT_FALSE(chl2::is_speaker_arrangement_supported("L R C Lfe Lss Rss"));  // 5.1 with side surrounds
  EXPECT_FALSE(chl2::is_speaker_arrangement_supported("L R C Lfe Lss Rss Lrs Rrs"));  // 7.1
  EXPECT_FALSE(chl2::is_speaker_arrangement_supported("C"));
}

TEST(ChannelRemap, PermutesPassesThroughAndRefusesOtherCounts) {
  float a = 1, b = 2, c = 3;
  const float* in[] = {&a, &b, &c};
  const int map[] = {2, 0, 1};
  // map[i] is the output slot for input i: a goes to slot 2, b to slot 0, c to slot 1.
  channel_remap_t remap(3, map);
  const float* const* out = remap.remap_channels(in, 3);
  EXPECT_EQ(out[0], &b);
  EXPECT_EQ(out[1], &c);
  EXPECT_EQ(out[2], &a);
  // A count other than the map's size returns the input array itself, and so does an empty map for
  // any count.
  EXPECT_EQ(remap.remap_channels(in, 2), in);
  channel_remap_t empty(0, nullptr);
  EXPECT_EQ(empty.remap_channels(in, 3), in);
}

}  // namespace
