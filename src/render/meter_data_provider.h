#pragma once

#include <vector>

// Where meter views pull decibel arrays from.
class metal_meter_data_provider_it {
 public:
  /// Called on the UI's drawing thread. `which`: 0 pre-render, 1 post-render.
  virtual void metal_load_meters(std::vector<float>& out, int which, bool peaks) = 0;

 protected:
  ~metal_meter_data_provider_it() = default;
};
