// Which parts of a meter frame can differ from the frame before. Every drawing object reports
// the bounds of what it drew, one box per stream (or lane set), in the same order each frame;
// a pixel outside every box of this frame and of the last one was transparent in both, so a
// host that reads the frame back and repaints it only has to copy the boxes of both frames.
// The meters cover about a quarter of their frame, and what a host copies is also what the
// toolkit repaints of the page below and sends to the display server. Main thread only.
#pragma once

#include <algorithm>
#include <vector>

struct meter_pixel_rect_t {
  int x = 0, y = 0, width = 0, height = 0;  // drawable pixels, top-left origin

  bool empty() const { return width <= 0 || height <= 0; }
  bool operator==(const meter_pixel_rect_t&) const = default;
};

/// The box around a set of points (pixels); empty until the first point.
struct meter_bounds_t {
  float x0 = 0, y0 = 0, x1 = -1, y1 = -1;
  bool any = false;

  void add(float x, float y) {
    if (!any) x0 = x1 = x, y0 = y1 = y, any = true;
    x0 = std::min(x0, x), x1 = std::max(x1, x), y0 = std::min(y0, y), y1 = std::max(y1, y);
  }
};

class meter_damage_t {
 public:
  /// Starts collecting this frame's boxes.
  void begin_frame();
  /// The bounds (pixels, top-left origin) of what one stream drew, or an empty box (x1 <= x0)
  /// when it drew nothing this frame; called once per stream in a stable order.
  void add_drawn_bounds(float x0, float y0, float x1, float y1);
  void add_drawn_bounds(const meter_bounds_t& b) { add_drawn_bounds(b.x0, b.y0, b.x1, b.y1); }
  /// Ends the frame on a drawable of width x height pixels: everything is damaged when
  /// `everything` is set (size, scale, clipping or streams changed) or when the number of
  /// boxes changed; otherwise each box joined with its box of the last frame.
  void end_frame(bool everything, int width_px, int height_px);
  /// What end_frame found: disjoint rectangles inside the drawable.
  const std::vector<meter_pixel_rect_t>& damage() const { return damage_; }

 private:
  std::vector<meter_pixel_rect_t> current_, previous_, damage_;
};
