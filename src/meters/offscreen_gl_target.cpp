/*
 * Provides an off-screen GL 3.2 core context on Mesa's surfaceless EGL platform and a framebuffer
 * of its own to read frames back from. create() finds the display, makes the context and makes it
 * current, and returns null with a reason at the first step that fails. begin() must come before
 * drawing: it makes the context current, grows the framebuffer if needed and binds it. read_argb32
 * then copies pixels out into a top-down ARGB32 buffer. The destructor drops the framebuffer and
 * context but leaves the display initialised.
 */
#include "meters/offscreen_gl_target.h"

#include <epoxy/egl.h>
#include <epoxy/gl.h>

#include <algorithm>
#include <cstddef>

namespace {

EGLDisplay surfaceless_display(std::string& why_not) {
  if (!epoxy_has_egl() || !epoxy_has_egl_extension(EGL_NO_DISPLAY, "EGL_MESA_platform_surfaceless")) {
    why_not = "no surfaceless EGL platform";
    return EGL_NO_DISPLAY;
  }
  EGLDisplay display = eglGetPlatformDisplayEXT(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
  if (display == EGL_NO_DISPLAY || !eglInitialize(display, nullptr, nullptr)) {
    why_not = "the surfaceless EGL display does not initialise";
    return EGL_NO_DISPLAY;
  }
  return display;
}

EGLContext core_context(EGLDisplay display, std::string& why_not) {
  if (!eglBindAPI(EGL_OPENGL_API)) {
    why_not = "EGL has no desktop OpenGL";
    return EGL_NO_CONTEXT;
  }
  // Surface type 0 asks for no window or pbuffer support, since the context only ever draws into
  // its own framebuffer.
  const EGLint config_attributes[] = {EGL_SURFACE_TYPE, 0, EGL_RENDERABLE_TYPE, EGL_OPENGL_BIT, EGL_NONE};
  EGLConfig config = nullptr;
  EGLint configs = 0;
  if (!eglChooseConfig(display, config_attributes, &config, 1, &configs) || configs < 1) {
    why_not = "no EGL configuration for OpenGL without a surface";
    return EGL_NO_CONTEXT;
  }
  const EGLint context_attributes[] = {EGL_CONTEXT_MAJOR_VERSION, 3, EGL_CONTEXT_MINOR_VERSION, 2,
                                       EGL_CONTEXT_OPENGL_PROFILE_MASK, EGL_CONTEXT_OPENGL_CORE_PROFILE_BIT,
                                       EGL_NONE};
  // With no config a context cannot be made, so this runs only after eglChooseConfig found one.
  EGLContext context = eglCreateContext(display, config, EGL_NO_CONTEXT, context_attributes);
  if (context == EGL_NO_CONTEXT) why_not = "no OpenGL 3.2 core context";
  return context;
}

}  // namespace

std::unique_ptr<offscreen_gl_target_t> offscreen_gl_target_t::create(std::string& why_not) {
  EGLDisplay display = surfaceless_display(why_not);
  if (display == EGL_NO_DISPLAY) return nullptr;
  EGLContext context = core_context(display, why_not);
  if (context == EGL_NO_CONTEXT) return nullptr;
  // The display stays initialised when the target goes: terminating it would unload the
  // driver under any other context of the process using the same display.
  std::unique_ptr<offscreen_gl_target_t> target(new offscreen_gl_target_t());
  target->display_ = display;
  target->context_ = context;
  // Returning here destroys the target, and its destructor then destroys the context.
  if (!target->make_current()) {
    why_not = "the OpenGL context cannot be made current";
    return nullptr;
  }
  return target;
}

offscreen_gl_target_t::~offscreen_gl_target_t() {
  if (context_ == nullptr) return;
  // GL objects can only be deleted with their context current. When that fails, the framebuffer is
  // skipped and the context is still destroyed.
  if (make_current()) release_framebuffer();
  eglMakeCurrent(display_, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
  eglDestroyContext(display_, context_);
}

bool offscreen_gl_target_t::make_current() {
  return eglMakeCurrent(display_, EGL_NO_SURFACE, EGL_NO_SURFACE, context_) == EGL_TRUE;
}

void offscreen_gl_target_t::release_framebuffer() {
  if (fbo_ != 0) glDeleteFramebuffers(1, &fbo_);
  if (colour_ != 0) glDeleteRenderbuffers(1, &colour_);
  fbo_ = colour_ = 0;
  width_px_ = height_px_ = 0;
}

// Growth keeps the larger extent on each axis: at 800x600, a request for 1000x500 makes 1000x600.
// The old renderbuffer is replaced, so earlier pixels are lost. An incomplete framebuffer is
// released with its size back at 0, so the next begin tries again; it also returns false.
bool offscreen_gl_target_t::begin(int width_px, int height_px) {
  if (!make_current()) return false;
  if (width_px > width_px_ || height_px > height_px_) {
    const int width = std::max(width_px, width_px_), height = std::max(height_px, height_px_);
    release_framebuffer();
    glGenFramebuffers(1, &fbo_);
    glGenRenderbuffers(1, &colour_);
    glBindRenderbuffer(GL_RENDERBUFFER, colour_);
    glRenderbufferStorage(GL_RENDERBUFFER, GL_RGBA8, width, height);
    glBindFramebuffer(GL_FRAMEBUFFER, fbo_);
    glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, colour_);
    if (glCheckFramebufferStatus(GL_FRAMEBUFFER) != GL_FRAMEBUFFER_COMPLETE) {
      release_framebuffer();
      return false;
    }
    width_px_ = width;
    height_px_ = height;
  }
  glBindFramebuffer(GL_FRAMEBUFFER, fbo_);
  return true;
}

void offscreen_gl_target_t::read_argb32(int width_px, int height_px, uint8_t* rows, int stride_bytes) {
  read_argb32({0, 0, width_px, height_px}, height_px, rows, stride_bytes);
}

void offscreen_gl_target_t::read_argb32(const meter_pixel_rect_t& rect, int height_px, uint8_t* rows,
                                        int stride_bytes) {
  if (rect.empty()) return;
  // Address of the rectangle's top-left pixel in the caller's full-frame buffer.
  uint8_t* const first = rows + static_cast<ptrdiff_t>(rect.y) * stride_bytes + static_cast<ptrdiff_t>(rect.x) * 4;
  // BGRA bytes read as 8_8_8_8_REV are one native 32-bit ARGB word per pixel.
  glPixelStorei(GL_PACK_ALIGNMENT, 4);
  // A row length in pixels makes GL write rows stride_bytes apart. This needs a stride that is a
  // multiple of 4, which cairo strides are.
  glPixelStorei(GL_PACK_ROW_LENGTH, stride_bytes / 4);
  // GL's window origin is bottom-left: the rectangle's bottom row is GL row height - y - h.
  glReadPixels(rect.x, height_px - rect.y - rect.height, rect.width, rect.height, GL_BGRA,
               GL_UNSIGNED_INT_8_8_8_8_REV, first);
  // Reset to tight rows so later pack operations are unaffected; the alignment of 4 is left set.
  glPixelStorei(GL_PACK_ROW_LENGTH, 0);
  // GL's rows run bottom-up.
  const size_t row_bytes = static_cast<size_t>(rect.width) * 4;
  // glReadPixels put the rectangle's bottom row at `first`, so its rows are swapped in place,
  // stopping at the middle row. A single-row rectangle needs no swap.
  for (int top = 0, bottom = rect.height - 1; top < bottom; ++top, --bottom) {
    uint8_t* const top_row = first + static_cast<ptrdiff_t>(top) * stride_bytes;
    std::swap_ranges(top_row, top_row + static_cast<ptrdiff_t>(row_bytes), first + static_cast<ptrdiff_t>(bottom) * stride_bytes);
  }
}
