/*
 * Applies a channel permutation to an array of channel pointers: the constructor copies the map
 * and sizes an output array to match, and each call only writes pointers into that array, so the
 * audio thread allocates nothing.
 */
#include "plugin/core/channel_remap.h"

#include "foundation/lgr.h"

namespace {
lgr_once_t s_wrong_map_size;
lgr_once_t s_wrong_channel_count;
}  // namespace

// A non-positive count gives an empty map, which remap_channels passes through unchanged.
channel_remap_t::channel_remap_t(int channels, const int* map)
    : map_(map, map + (channels > 0 ? channels : 0)), output_(map_.size(), nullptr) {}

const float* const* channel_remap_t::remap_channels(const float* const* input, int channels) {
  if (map_.empty()) return input;
  if (map_.size() != output_.size()) {
    s_wrong_map_size.err(lgr_area_channel_order, "channel_remap_t::remap_channels a map has wrong size: %d while must be: %d",
                         static_cast<int>(map_.size()), static_cast<int>(output_.size()));
    return input;
  }
  if (channels != num_channels()) {
    s_wrong_channel_count.err(
        lgr_area_channel_order,
        "channel_remap_t::remap_channels the remapped is designed for %d channels while it gets on input: %d of them",
        num_channels(), channels);
    return input;
  }
  // Scatters rather than gathers: with map 2 1 0, input 0 lands in output slot 2.
  for (size_t i = 0; i < map_.size(); ++i) output_[static_cast<size_t>(map_[i])] = input[i];
  return output_.data();
}
