// A headless render core with the real mixer, and a block loop for tests.
#pragma once

#include <functional>
#include <vector>

#include "component/channel_layout.h"
#include "mixer/mixer_test_support.h"
#include "render/headless_processor.h"

namespace mixer_test {

class test_processor_t : public headless_processor_t {
 public:
  au::unit_handle_t mixer() { return mixer_; }
  au::status_t set_u32(uint32_t id, uint32_t scope, uint32_t value) {
    return au::unit_set_property(mixer_, id, scope, 0, &value, sizeof value);
  }
  uint32_t get_u32(uint32_t id, uint32_t scope) {
    uint32_t v = 0xFFFFFFFF, size = sizeof v;
    au::unit_get_property(mixer_, id, scope, 0, &v, &size);
    return v;
  }
  au::status_t set_yaw(float yaw_deg);
};

using planar_t = std::vector<std::vector<float>>;
using before_block_fn = std::function<void(size_t block, size_t frame)>;

/// Calls process() with block sizes cycling through `blocks` until the input ends.
stereo_t render(test_processor_t& proc, const planar_t& in, const std::vector<int>& blocks,
                const before_block_fn& before = {});

/// `channels` channels of silence, `frames` long.
planar_t silence(int channels, size_t frames);

/// Largest |x[n] - x[n-1]| for n in [from, to).
float max_step(const std::vector<float>& x, size_t from, size_t to);

}  // namespace mixer_test
