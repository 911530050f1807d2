/*
 * Checks how the hardware layer factory picks its backend: an explicit argument wins, then the
 * environment variable, and an empty variable falls back to pipewire. Also checks that a device
 * manager on the sim backend lists exactly one input and one output, with 12 and 2 channels.
 */
#include "devices/hal_factory.h"

#include <gtest/gtest.h>

#include "devices/adm.h"
#include "support/temp_dir.h"

namespace {

TEST(hal_factory, backend_comes_from_the_argument_then_the_environment_then_pipewire) {
  {
    test_support::scoped_env_t env(hal::c_backend_env, "sim");
    EXPECT_EQ(hal::backend_name(), "sim");
    EXPECT_EQ(hal::backend_name("pipewire"), "pipewire");
  }
  test_support::scoped_env_t empty(hal::c_backend_env, "");
  EXPECT_EQ(hal::backend_name(), "pipewire");
}

TEST(hal_factory, sim_backend_offers_a_12_channel_input_and_a_stereo_output_as_defaults) {
  adm_cx_pt adm = adm_create(hal::hal_create("sim"));
  ad_cx_pt in = adm_default_input(adm);
  ad_cx_pt out = adm_default_output(adm);
  ASSERT_TRUE(in && out);
  EXPECT_EQ(ad_num_input_channels(in), 12);
  EXPECT_EQ(ad_num_output_channels(out), 2);
  EXPECT_EQ(adm_enum(adm, true).size(), 1u);
  EXPECT_EQ(adm_enum(adm, false).size(), 1u);
}

}  // namespace
