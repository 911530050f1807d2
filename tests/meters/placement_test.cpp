// Placing the meter view over the page for a channel count (no GL needed).
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "meters/meter_placement.h"

namespace {

// Gives the views a provider that loads no meter values, since these tests look only at where the
// view and its bars land.
struct no_values_t final : metal_meter_data_provider_it {
  void metal_load_meters(std::vector<float>&, int, bool) override {}
};

TEST(meter_placement, view_follows_the_page_with_and_without_waveform) {
  no_values_t provider;
  const meter_page_location_t location{10, 20, 30, 100};

  // The view asks for 430 by 248 with stripes and text only; placing it for six channels is
  // expected to give height 6 * 12 + 152 = 224 at (48, 100), and to leave the waveform lane at
  // width 0.
  meter_view_t bars(430, 248, metal_meter_stream_descriptors(12, 0, 0), &provider,
                    {metal_rendering_slot_stripes, metal_rendering_slot_text});
  meter_view_adjust_to_page(bars, 6, location, 18);
  EXPECT_EQ(bars.get_top_left_position(), (std::pair<float, float>{48, 100}));
  EXPECT_EQ(bars.get_size(), (std::pair<float, float>{430, 6 * 12 + 152}));
  auto d = bars.stream_descriptors();
  ASSERT_EQ(d.size(), 2u);
  EXPECT_EQ(d[0].channels, 6);
  EXPECT_FLOAT_EQ(d[0].bar_x, 11);
  EXPECT_EQ(bars.waveform_descriptor().lane_width, 0) << "no waveform slot";

  meter_view_t with_waveform(480, 394, metal_meter_stream_descriptors(12, 0, 0), &provider,
                             {metal_rendering_slot_stripes, metal_rendering_slot_text, metal_rendering_slot_waveform});
  // With a waveform slot and no channels, the view is expected at the page origin (10, 20),
  // keeping its width of 480 but taking height 356 instead of the 394 it asked for.
  meter_view_adjust_to_page(with_waveform, 0, location, 18);
  EXPECT_EQ(with_waveform.get_top_left_position(), (std::pair<float, float>{10, 20}));
  EXPECT_EQ(with_waveform.get_size(), (std::pair<float, float>{480, 356}));
  d = with_waveform.stream_descriptors();
  // The bar x is 11 shifted by 18 and 30, less the view's own x of 10: 49, relative to the view.
  EXPECT_FLOAT_EQ(d[0].bar_x, 11 + 18 + 30 - 10);
  // Likewise 3 + 100 - 20 = 83, taking off the view's top of 20.
  EXPECT_FLOAT_EQ(d[0].bar_y, 3 + 100 - 20);
  EXPECT_FLOAT_EQ(d[1].bar_y, 118 + 80);
  EXPECT_EQ(with_waveform.waveform_descriptor().channels, 0);
  EXPECT_EQ(with_waveform.waveform_descriptor().lane_width, 37);
}

}  // namespace
