/*
 * Turns the boxes each stream drew into the rectangles a host must copy. Each frame runs
 * begin_frame, then one add_drawn_bounds per stream, then end_frame. end_frame pairs each box with
 * the box at the same position in the last frame and keeps this frame's boxes for the next one.
 */
#include "meters/meter_damage.h"

#include <algorithm>
#include <cmath>

namespace {

meter_pixel_rect_t joined(const meter_pixel_rect_t& a, const meter_pixel_rect_t& b) {
  // An empty side is ignored, so a stream that drew nothing in one of the frames contributes only
  // its other box.
  if (a.empty()) return b;
  if (b.empty()) return a;
  const int x0 = std::min(a.x, b.x), y0 = std::min(a.y, b.y);
  const int x1 = std::max(a.x + a.width, b.x + b.width), y1 = std::max(a.y + a.height, b.y + b.height);
  return {x0, y0, x1 - x0, y1 - y0};
}

bool overlap(const meter_pixel_rect_t& a, const meter_pixel_rect_t& b) {
  // Edges are half-open: boxes that only touch do not overlap and stay separate.
  return a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;
}

meter_pixel_rect_t clamped(const meter_pixel_rect_t& r, int width_px, int height_px) {
  // A box wholly outside the drawable ends with a width or height of 0 and is dropped by the
  // caller.
  const int x0 = std::clamp(r.x, 0, width_px), y0 = std::clamp(r.y, 0, height_px);
  const int x1 = std::clamp(r.x + r.width, 0, width_px), y1 = std::clamp(r.y + r.height, 0, height_px);
  return {x0, y0, x1 - x0, y1 - y0};
}

// Overlapping rectangles become their bounding box until none overlap, so no pixel is copied
// twice. A handful of boxes per frame: the quadratic passes cost nothing.
void merge_overlapping(std::vector<meter_pixel_rect_t>& rects) {
  // The scan restarts after every merge, because the grown box may now overlap one checked
  // earlier.
  for (bool merged = true; merged;) {
    merged = false;
    for (size_t i = 0; i < rects.size() && !merged; ++i) {
      for (size_t j = i + 1; j < rects.size(); ++j) {
        if (!overlap(rects[i], rects[j])) continue;
        rects[i] = joined(rects[i], rects[j]);
        rects.erase(rects.begin() + static_cast<std::ptrdiff_t>(j));
        merged = true;
        break;
      }
    }
  }
}

}  // namespace

void meter_damage_t::begin_frame() { current_.clear(); }

void meter_damage_t::add_drawn_bounds(float x0, float y0, float x1, float y1) {
  if (!(x1 > x0 && y1 > y0)) {
    // An empty box still takes a slot, so each index keeps pairing with the same stream in the
    // next frame.
    current_.push_back({});
    return;
  }
  // Outward to whole pixels: a triangle edge on a pixel's centre may or may not light it.
  const int left = static_cast<int>(std::floor(x0)) - 1, top = static_cast<int>(std::floor(y0)) - 1;
  const int right = static_cast<int>(std::ceil(x1)) + 1, bottom = static_cast<int>(std::ceil(y1)) + 1;
  current_.push_back({left, top, right - left, bottom - top});
}

void meter_damage_t::end_frame(bool everything, int width_px, int height_px) {
  damage_.clear();
  // When the box count changes the indices no longer pair up, so the whole drawable is damaged; a
  // zero-sized drawable gets no rectangle.
  if (everything || current_.size() != previous_.size()) {
    if (width_px > 0 && height_px > 0) damage_.push_back({0, 0, width_px, height_px});
  } else {
    for (size_t i = 0; i < current_.size(); ++i) {
      const meter_pixel_rect_t r = clamped(joined(current_[i], previous_[i]), width_px, height_px);
      if (!r.empty()) damage_.push_back(r);
    }
    merge_overlapping(damage_);
  }
  // This frame's boxes become the previous ones; the next begin_frame clears the swapped-in old
  // list.
  previous_.swap(current_);
}
