/*
 * Test helpers that drive a test_processor_t's mixer. set_yaw writes a head orientation property.
 * render feeds planar input through process() in cycling block sizes and collects a stereo result.
 * silence builds zeroed planar input, and max_step measures the largest jump between neighbouring
 * samples.
 */
#include "mixer/render_helpers.h"

#include <algorithm>
#include <cmath>

#include "mixer/spatial_mixer.h"

namespace mixer_test {

au::status_t test_processor_t::set_yaw(float yaw_deg) {
  const float angles[3] = {yaw_deg, 0, 0};
  return au::unit_set_property(mixer_, mixer::c_property_head_orientation, au::scope_global, 0, angles,
                               sizeof angles);
}

stereo_t render(test_processor_t& proc, const planar_t& in, const std::vector<int>& blocks,
                const before_block_fn& before) {
  const size_t total = in.empty() ? 0 : in[0].size();
  stereo_t out{std::vector<float>(total), std::vector<float>(total)};
  std::vector<const float*> ptrs(in.size());
  size_t pos = 0;
  for (size_t b = 0; pos < total; ++b) {
    // blocks must not be empty, because b % blocks.size() would divide by zero. The last block is
    // clipped to what remains: 1000 frames with blocks {300} run as 300, 300, 300, 100.
    const size_t n = std::min<size_t>(static_cast<size_t>(blocks[b % blocks.size()]), total - pos);
    // before sees the block index and its first frame before that block is processed, so a test
    // can change mixer properties mid-render.
    if (before) before(b, pos);
    for (size_t c = 0; c < in.size(); ++c) ptrs[c] = in[c].data() + pos;
    proc.process(ptrs.data(), out.left.data() + pos, out.right.data() + pos, static_cast<int>(n));
    pos += n;
  }
  return out;
}

planar_t silence(int channels, size_t frames) {
  return planar_t(static_cast<size_t>(channels), std::vector<float>(frames, 0.0f));
}

float max_step(const std::vector<float>& x, size_t from, size_t to) {
  float m = 0;
  // Starting at max(from, 1) keeps x[n - 1] in range, and to is clipped to the vector's size; an
  // empty range returns 0.
  for (size_t n = std::max<size_t>(from, 1); n < std::min(to, x.size()); ++n) m = std::max(m, std::fabs(x[n] - x[n - 1]));
  return m;
}

}  // namespace mixer_test
