// Drives the render core exactly as a front end does: prepare once, then blocks of planar
// input in, binaural stereo out.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "headphone_eq/eq_processor.h"
#include "headphone_eq/eq_settings.h"
#include "render/headless_processor.h"

namespace render_app {

struct render_settings_t {
  int profile = 1;
  double gain_db = 0;
  int block_frames = 512;
  float yaw_deg = 0;
  std::string sofa_file;  // "" = config.json's "sofa_file", else the default set
  std::shared_ptr<const headphone_eq::eq_settings_t> headphone_eq;  // null: no headphone compensation
  std::string eq_file;  // where headphone_eq came from, for messages
};

class offline_renderer_t {
 public:
  /// Main thread: creates and prepares the render core; `error` is set when it cannot render.
  offline_renderer_t(double sample_rate, int channels, uint32_t layout_tag, const render_settings_t& settings,
                     std::string* error);
  ~offline_renderer_t();
  bool ok() const { return ok_; }
  /// Renders `frames` (≤ block) planar frames in mixer order, then the headphone compensation.
  bool render(const float* const* planar, int frames, float* left, float* right);
  /// Seconds of room tail worth rendering after the input ends.
  double tail_s() const;

 private:
  class processor_t;
  std::unique_ptr<processor_t> processor_;
  headphone_eq::eq_processor_t headphone_eq_;
  render_settings_t settings_;
  bool ok_ = false;
};

}  // namespace render_app
