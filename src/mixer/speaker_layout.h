// Virtual loudspeaker directions for the bed layouts the mixer accepts.
#pragma once

#include <cstdint>
#include <vector>

namespace mixer {

struct speaker_t {
  float azimuth_deg = 0;    // counter-clockwise from the front: +30 is front left
  float elevation_deg = 0;  // up is positive
  bool lfe = false;         // not spatialised; see lfe_processor_t
};

struct speaker_layout_t {
  std::vector<speaker_t> speakers;  // in the mixer's input channel order
  bool known = true;                // false: the fallback for an unknown tag was used
};

/// Any thread: the speakers for `tag` with `channels` input channels. A tag the table does not
/// know, or whose channel count disagrees with `channels`, falls back to the table entry with
/// that channel count, else to an even horizontal ring (see the .cpp); `known` is then false.
speaker_layout_t speakers_for_layout(uint32_t tag, uint32_t channels);

}  // namespace mixer
