// An off-screen OpenGL 3.2 core context (the meters' own surfaceless EGL target), current on
// the creating thread, with a framebuffer of width x height bound.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "meters/offscreen_gl_target.h"

namespace meters_test {

class offscreen_gl_t {
 public:
  offscreen_gl_t(int width, int height) {
    std::string why_not;
    target_ = offscreen_gl_target_t::create(why_not);
    ready_ = target_ && target_->begin(width, height);
  }

  bool ready() const { return ready_; }

  /// The bottom-left width x height pixels as the target copies them (native ARGB words).
  std::vector<uint8_t> read_native(int width, int height) const {
    std::vector<uint8_t> out(static_cast<size_t>(width) * static_cast<size_t>(height) * 4);
    target_->read_argb32(width, height, out.data(), width * 4);
    return out;
  }

  /// One rectangle of a frame `height` high into its place in `frame`.
  void read_into(const meter_pixel_rect_t& rect, int height, uint8_t* frame, int stride_bytes) const {
    target_->read_argb32(rect, height, frame, stride_bytes);
  }

  /// The bottom-left width x height pixels (what a viewport of that size drew), top row first, RGBA.
  std::vector<uint8_t> read(int width, int height) const {
    std::vector<uint8_t> out(static_cast<size_t>(width) * static_cast<size_t>(height) * 4);
    target_->read_argb32(width, height, out.data(), width * 4);
    // Native 32-bit ARGB on a little-endian machine is B, G, R, A in memory.
    for (size_t i = 0; i < out.size(); i += 4) std::swap(out[i], out[i + 2]);
    return out;
  }

 private:
  std::unique_ptr<offscreen_gl_target_t> target_;
  bool ready_ = false;
};

}  // namespace meters_test
