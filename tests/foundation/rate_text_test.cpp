/*
 * Checks that khz_text writes a rate in Hz as kHz with one decimal, cut rather than rounded: 47999
 * gives "47.9" and 22050 gives "22.0".
 */
#include "foundation/rate_text.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace {

TEST(khz_text, keeps_one_decimal_cut_rather_than_rounded) {
  for (const auto& [rate, text] : std::vector<std::pair<double, const char*>>{
           {48000, "48.0"}, {44100, "44.1"}, {22050, "22.0"}, {47999, "47.9"}, {176400, "176.4"}, {0, "0.0"}}) {
    EXPECT_EQ(shared::khz_text(rate), text) << rate;
  }
}

}  // namespace
