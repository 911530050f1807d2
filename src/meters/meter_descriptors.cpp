/*
 * Builds the layouts of two bar meters: one with n channels and one with two channels below it,
 * both offset by dx and dy.
 */
#include "meters/meter_descriptors.h"

std::vector<metal_meter_stream_descriptor_t> metal_meter_stream_descriptors(int n, float dx, float dy) {
  // The second meter sits below the first meter's rows: with n = 2 and dy = 0 this is 24 + 118 =
  // 142.
  const float post_y = static_cast<float>(n) * 12.0f + 118.0f + dy;
  metal_meter_stream_descriptor_t pre{};
  pre.stream = 0;
  pre.channels = n;
  pre.bar_colour = 0xffffffffu;
  pre.bar_over_colour = 0xff0000ffu;
  pre.text_colour = 0xffffffffu;
  pre.text_warning_colour = 0xfffb50ffu;
  pre.text_over_colour = 0xff0000ffu;
  pre.warning_threshold_db = -6.0f;
  pre.over_threshold_db = 0.1f;
  pre.bar_x = 11.0f + dx;
  pre.bar_y = 3.0f + dy;
  pre.text_x = 305.0f + dx;
  pre.text_y = dy;
  pre.length = 284.0f;
  pre.thickness = 6.0f;
  pre.spacing = 12.0f;
  pre.min_db = -72.0f;
  pre.max_db = 12.0f;

  // The copy inherits the first meter's thresholds, dB range, thickness, spacing and over colours.
  metal_meter_stream_descriptor_t post = pre;
  post.stream = 1;
  post.channels = 2;
  post.bar_colour = 0xc2eb65ffu;
  post.text_colour = 0xc2eb65ffu;
  post.bar_x = dx;
  post.bar_y = post_y;
  post.text_x = 395.0f + dx;
  post.text_y = post_y;
  post.length = 382.0f;
  return {pre, post};
}
