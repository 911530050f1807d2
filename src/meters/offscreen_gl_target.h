// An OpenGL 3.2 core context of its own on Mesa's surfaceless EGL platform (no window, no
// display connection) with one framebuffer to draw into and read back. Hosts use it to draw
// the meters off screen and show the pixels with the toolkit's 2D drawing: on X11 without a
// GPU (Xvfb, llvmpipe) a toolkit GL widget makes the whole window go through GLX's software
// presentation every frame, which costs many times what the meters themselves cost.
// Main thread only (the thread that made it).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "meters/meter_damage.h"

class offscreen_gl_target_t {
 public:
  /// Null (with the reason in `why_not`) when the platform has no surfaceless EGL or no
  /// OpenGL 3.2 core context.
  static std::unique_ptr<offscreen_gl_target_t> create(std::string& why_not);
  ~offscreen_gl_target_t();
  offscreen_gl_target_t(const offscreen_gl_target_t&) = delete;
  offscreen_gl_target_t& operator=(const offscreen_gl_target_t&) = delete;

  /// Makes the context current on this thread with the framebuffer bound, sized to at least
  /// width x height pixels (grown, never shrunk, so a window being resized does not
  /// reallocate every frame). False when the context cannot be made current.
  bool begin(int width_px, int height_px);
  /// Copies the bottom-left width x height pixels drawn since begin() into `rows` (top row
  /// first, `stride_bytes` apart) as premultiplied 32-bit ARGB in native byte order, the
  /// layout of a cairo ARGB32 image surface.
  void read_argb32(int width_px, int height_px, uint8_t* rows, int stride_bytes);
  /// The same for one rectangle of a frame `height_px` high (pixels, top-left origin): copied
  /// into the same place of `rows`, which holds the whole frame; the rest stays as it was.
  void read_argb32(const meter_pixel_rect_t& rect, int height_px, uint8_t* rows, int stride_bytes);
  /// Makes the context current (to release GL objects made in it).
  bool make_current();

 private:
  offscreen_gl_target_t() = default;
  void release_framebuffer();

  void* display_ = nullptr;  // EGLDisplay
  void* context_ = nullptr;  // EGLContext
  unsigned fbo_ = 0, colour_ = 0;
  int width_px_ = 0, height_px_ = 0;
};
