// Peak-hold texts: glyph quads from the atlas, one vertex buffer shared by all streams,
// grown only when too small; the atlas is rebuilt when the scale factor changes.
#include <epoxy/gl.h>

#include <algorithm>
#include <string>

#include "foundation/lgr.h"
#include "meters/gl_program.h"
#include "meters/glyph_atlas.h"
#include "meters/meter_shaders.h"
#include "meters/meter_view_impl.h"

namespace {

constexpr size_t c_text_bytes_per_channel = 960;  // 5 glyphs x 6 vertices x 32 bytes

// Draws the peak-hold texts of every stream in one glDrawArrays from a single-channel glyph atlas
// texture; draw does nothing until scale_factor_changed has uploaded the atlas.
class meter_text_t final : public metal_object_t {
 public:
  bool construct_pipeline(meter_view_impl_t*) override {
    std::string error;
    program_ = meter_gl_build_program(c_meter_shader_text_vert, c_meter_shader_text_frag, error);
    if (program_ == 0) {
      lgr_err(lgr_area_ui, "meter_text_t::construct_pipeline creation error: %s", error.c_str());
      return false;
    }
    u_size_ = glGetUniformLocation(program_, "drawable_size");
    u_atlas_ = glGetUniformLocation(program_, "atlas");
    glGenVertexArrays(1, &vao_);
    glGenBuffers(1, &vbo_);
    glGenTextures(1, &texture_);
    glBindVertexArray(vao_);
    glBindBuffer(GL_ARRAY_BUFFER, vbo_);
    // Offsets 0, 8 and 16 match x, y, then u, v, then the RGBA colour within the 32-byte vertex.
    attribute("position", 2, 0);
    attribute("texcoord", 2, 8);
    attribute("colour", 4, 16);
    glBindVertexArray(0);
    return true;
  }

  void release_pipeline() override {
    if (program_) glDeleteProgram(program_);
    if (vbo_) glDeleteBuffers(1, &vbo_);
    if (vao_) glDeleteVertexArrays(1, &vao_);
    if (texture_) glDeleteTextures(1, &texture_);
    program_ = vbo_ = vao_ = texture_ = 0;
    capacity_ = 0;
    // Cleared so draws wait for the next scale change to upload the atlas again; gl_realize resets
    // the view's scale so that this happens on the first render.
    atlas_ready_ = false;
  }

  void scale_factor_changed(cx_t& cx) override {
    if (program_ == 0) return;
    std::string error;
    if (!meter_build_glyph_atlas(cx.scale, atlas_, error)) lgr_err(lgr_area_ui, "meter_text_t::scale_factor_changed: %s", error.c_str());
    ++cx.impl->atlas_builds;
    glBindTexture(GL_TEXTURE_2D, texture_);
    // Rows of one byte per pixel need not be 4-byte aligned: at scale 1.25 the atlas is 13 x 10 +
    // 40 = 170 pixels wide.
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_R8, atlas_.layout.width_px, atlas_.layout.height_px, 0, GL_RED, GL_UNSIGNED_BYTE,
                 atlas_.pixels.data());
    // Nearest filtering samples the glyph pixels without blending neighbours.
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    atlas_ready_ = true;
  }

  void draw(cx_t& cx) override {
    // Both a built program and an uploaded atlas are required.
    if (program_ == 0 || !atlas_ready_) return;
    build(*cx.impl, cx.scale);
    if (vertices_.empty()) return;
    glUseProgram(program_);
    glUniform2ui(u_size_, static_cast<GLuint>(cx.impl->drawable_width), static_cast<GLuint>(cx.impl->drawable_height));
    glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, texture_);
    glUniform1i(u_atlas_, 0);
    glBindVertexArray(vao_);
    glBindBuffer(GL_ARRAY_BUFFER, vbo_);
    const auto bytes = static_cast<GLsizeiptr>(vertices_.size() * sizeof(meter_text_vertex_t));
    if (bytes > capacity_) {
      // Grown to at least five glyphs for every channel, so later frames with longer texts still
      // fit: 10 channels reserve 9600 bytes, which is 300 vertices. The buffer is allocated empty,
      // and the sub-upload below fills it on every frame.
      capacity_ = std::max(bytes, static_cast<GLsizeiptr>(channels_ * c_text_bytes_per_channel));
      glBufferData(GL_ARRAY_BUFFER, capacity_, nullptr, GL_STREAM_DRAW);
    }
    glBufferSubData(GL_ARRAY_BUFFER, 0, bytes, vertices_.data());
    glDrawArrays(GL_TRIANGLES, 0, static_cast<GLsizei>(vertices_.size()));
    glBindVertexArray(0);
    add_bounds(*cx.impl);
  }

 private:
  // Attributes the program lacks (location -1) are left unbound.
  void attribute(const char* name, GLint size, size_t offset) {
    const GLint at = glGetAttribLocation(program_, name);
    if (at < 0) return;
    glEnableVertexAttribArray(static_cast<GLuint>(at));
    glVertexAttribPointer(static_cast<GLuint>(at), size, GL_FLOAT, GL_FALSE, sizeof(meter_text_vertex_t),
                          reinterpret_cast<const void*>(offset));
  }

  void build(meter_view_impl_t& impl, float scale) {
    vertices_.clear();
    stream_ends_.clear();
    // Recounted every frame from the descriptors that have channels, for the buffer sizing in
    // draw.
    channels_ = 0;
    if (impl.provider == nullptr) return;
    std::lock_guard lock(impl.descriptors_mutex);
    for (size_t i = 0; i < impl.descriptors.size(); ++i) {
      const auto& d = impl.descriptors[i];
      if (d.channels <= 0) continue;
      channels_ += static_cast<size_t>(d.channels);
      const std::vector<float>& peaks = impl.values(i, d, true, impl.peaks);
      runs_.clear();
      // runs_ is reused for each stream, while vertices_ keeps growing across streams.
      meter_text_runs(d, peaks, runs_);
      meter_text_vertices(d, runs_, scale, atlas_.layout, vertices_);
      // A cumulative vertex count, so a stream with no text ends where the previous one did and
      // gets an empty range.
      stream_ends_.push_back(vertices_.size());
    }
  }

  // One box per stream around its glyph quads.
  void add_bounds(meter_view_impl_t& impl) const {
    size_t begin = 0;
    for (const size_t end : stream_ends_) {
      meter_bounds_t bounds;
      for (size_t v = begin; v < end; ++v) bounds.add(vertices_[v].x, vertices_[v].y);
      impl.damage.add_drawn_bounds(bounds);
      begin = end;
    }
  }

  GLuint program_ = 0, vao_ = 0, vbo_ = 0, texture_ = 0;
  GLint u_size_ = -1, u_atlas_ = -1;
  GLsizeiptr capacity_ = 0;
  size_t channels_ = 0;
  bool atlas_ready_ = false;
  meter_glyph_atlas_t atlas_;
  std::vector<meter_text_run_t> runs_;
  std::vector<meter_text_vertex_t> vertices_;
  std::vector<size_t> stream_ends_;  // per stream, the end of its vertices
};

}  // namespace

std::shared_ptr<metal_object_t> make_meter_text() { return std::make_shared<meter_text_t>(); }
