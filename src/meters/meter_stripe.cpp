// Bars and peak markers: one GL program; all streams' vertices go into one buffer per frame,
// one draw per stream with that stream's colour pairs.
#include <epoxy/gl.h>

#include <algorithm>
#include <string>

#include "foundation/lgr.h"
#include "meters/gl_program.h"
#include "meters/meter_geometry.h"
#include "meters/meter_shaders.h"
#include "meters/meter_view_impl.h"

namespace {

constexpr int c_max_stripe_channels = 64;  // the program's colour array holds two per channel

// One glDrawArrays call: the stream's vertex range in xy_ and where its colours start in colours_.
struct stream_draw_t {
  int first_vertex = 0;
  int vertex_count = 0;
  // 6 without peak markers, 12 with them (a bar quad plus a marker quad).
  int vertices_per_channel = 6;
  size_t first_colour = 0;
};

class meter_stripe_t final : public metal_object_t {
 public:
  ~meter_stripe_t() override = default;

  // Positions are the only vertex attribute: two floats, 8 bytes apart, matching
  // meter_append_rect_positions.
  bool construct_pipeline(meter_view_impl_t*) override {
    std::string error;
    program_ = meter_gl_build_program(c_meter_shader_stripe_vert, c_meter_shader_flat_frag, error);
    if (program_ == 0) {
      lgr_err(lgr_area_ui, "meter_stripe_t::construct_pipeline creation error: %s", error.c_str());
      return false;
    }
    u_size_ = glGetUniformLocation(program_, "drawable_size");
    u_per_channel_ = glGetUniformLocation(program_, "vertices_per_channel");
    u_first_ = glGetUniformLocation(program_, "first_vertex");
    u_colours_ = glGetUniformLocation(program_, "colours");
    glGenVertexArrays(1, &vao_);
    glGenBuffers(1, &vbo_);
    glBindVertexArray(vao_);
    glBindBuffer(GL_ARRAY_BUFFER, vbo_);
    const auto position = static_cast<GLuint>(glGetAttribLocation(program_, "position"));
    glEnableVertexAttribArray(position);
    glVertexAttribPointer(position, 2, GL_FLOAT, GL_FALSE, 8, nullptr);
    glBindVertexArray(0);
    return true;
  }

  void release_pipeline() override {
    if (program_) glDeleteProgram(program_);
    if (vbo_) glDeleteBuffers(1, &vbo_);
    if (vao_) glDeleteVertexArrays(1, &vao_);
    // Zeroing capacity_ makes the next draw allocate a fresh buffer with glBufferData.
    program_ = vbo_ = vao_ = 0;
    capacity_ = 0;
  }

  void draw(cx_t& cx) override {
    if (program_ == 0) return;
    build(*cx.impl, cx.scale);
    if (xy_.empty()) return;
    glUseProgram(program_);
    glUniform2ui(u_size_, static_cast<GLuint>(cx.impl->drawable_width), static_cast<GLuint>(cx.impl->drawable_height));
    glBindVertexArray(vao_);
    glBindBuffer(GL_ARRAY_BUFFER, vbo_);
    const auto bytes = static_cast<GLsizeiptr>(xy_.size() * sizeof(float));
    // The buffer is reallocated only when the frame needs more bytes than it holds; otherwise the
    // data overwrite its start.
    if (bytes > capacity_) {
      capacity_ = bytes;
      glBufferData(GL_ARRAY_BUFFER, bytes, xy_.data(), GL_STREAM_DRAW);
    } else {
      glBufferSubData(GL_ARRAY_BUFFER, 0, bytes, xy_.data());
    }
    for (const auto& s : draws_) {
      glUniform1i(u_per_channel_, s.vertices_per_channel);
      glUniform1i(u_first_, s.first_vertex);
      // Each channel has a bar colour and a marker colour. 8 channels with markers give 96
      // vertices, 96 / 12 = 8 pairs and 16 colour vectors.
      const int pairs = s.vertex_count / s.vertices_per_channel;
      glUniform4fv(u_colours_, pairs * 2, &colours_[s.first_colour]);
      glDrawArrays(GL_TRIANGLES, s.first_vertex, s.vertex_count);
      // Bounds go to the damage tracker for each stream after that stream is drawn.
      add_bounds(*cx.impl, s);
    }
    glBindVertexArray(0);
  }

 private:
  // Rectangles of every stream into xy_ and colours_, under the descriptors' lock.
  void build(meter_view_impl_t& impl, float scale) {
    xy_.clear();
    colours_.clear();
    draws_.clear();
    // Without a provider nothing is built, and draw returns before touching GL.
    if (impl.provider == nullptr) return;
    std::lock_guard lock(impl.descriptors_mutex);
    for (size_t i = 0; i < impl.descriptors.size(); ++i) {
      const auto& d = impl.descriptors[i];
      if (d.channels <= 0) continue;
      auto limited = d;
      // Capped so that two colours per channel fit the program's colour array.
      limited.channels = std::min(d.channels, c_max_stripe_channels);
      const std::vector<float>& levels = impl.values(i, d, false, impl.levels);
      // Emptied so a stream without markers passes no peaks instead of the previous stream's;
      // values may return the probed vector rather than this scratch.
      impl.peaks.clear();
      const std::vector<float>& peaks = d.peak_marker_width > 0 ? impl.values(i, d, true, impl.peaks) : impl.peaks;
      rects_.clear();
      const int per_channel = meter_stripe_rects(limited, levels, peaks, scale, rects_);
      stream_draw_t s;
      // xy_ holds two floats per vertex, so half its size is the next vertex index.
      s.first_vertex = static_cast<int>(xy_.size() / 2);
      s.vertex_count = static_cast<int>(rects_.size()) * 6;
      s.vertices_per_channel = per_channel * 6;
      s.first_colour = colours_.size();
      // With one rectangle per channel the bar doubles as the marker, so each channel still gets
      // two colours.
      for (size_t i = 0; i < rects_.size(); i += static_cast<size_t>(per_channel)) {
        const meter_rect_t& bar = rects_[i];
        const meter_rect_t& marker = rects_[i + static_cast<size_t>(per_channel) - 1];
        colours_.insert(colours_.end(), bar.colour.begin(), bar.colour.end());
        colours_.insert(colours_.end(), marker.colour.begin(), marker.colour.end());
      }
      for (const auto& r : rects_) meter_append_rect_positions(r, xy_);
      draws_.push_back(s);
    }
  }

  // A box around the stream's vertex positions, which are already in pixels.
  void add_bounds(meter_view_impl_t& impl, const stream_draw_t& s) const {
    meter_bounds_t bounds;
    for (int v = s.first_vertex; v < s.first_vertex + s.vertex_count; ++v) {
      bounds.add(xy_[static_cast<size_t>(v) * 2], xy_[static_cast<size_t>(v) * 2 + 1]);
    }
    impl.damage.add_drawn_bounds(bounds);
  }

  GLuint program_ = 0, vao_ = 0, vbo_ = 0;
  GLint u_size_ = -1, u_per_channel_ = -1, u_first_ = -1, u_colours_ = -1;
  GLsizeiptr capacity_ = 0;
  std::vector<meter_rect_t> rects_;
  std::vector<float> xy_, colours_;
  std::vector<stream_draw_t> draws_;
};

}  // namespace

std::shared_ptr<metal_object_t> make_meter_stripe() { return std::make_shared<meter_stripe_t>(); }
