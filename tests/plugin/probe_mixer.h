// A spatial mixer stand-in that shows the order its input arrives in: each render pulls the
// input through the render callback and keeps the first sample of every input slot.
// Output: left = slot 0, right = slot 1.
#pragma once

#include <array>
#include <memory>
#include <vector>

#include "component/audio_unit.h"

struct probe_state_t {
  std::array<float, au::buffer_list_t::capacity> first_sample{};
  uint32_t input_channels = 0;
};

std::shared_ptr<probe_state_t> install_probe_mixer();
