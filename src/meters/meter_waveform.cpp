// The waveform strip's drawing: the model takes the batches and keeps the history; this side
// copies the newest pixels of each lane into texture buffers and draws the lanes without
// vertex attributes.
#include <epoxy/gl.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "foundation/lgr.h"
#include "meters/gl_program.h"
#include "meters/meter_shaders.h"
#include "meters/meter_view_impl.h"
#include "meters/waveform_model.h"

namespace {

// Binding point shared by the program's waveform_uniforms block and ubo_; construct_pipeline ties
// the block to it once and draw binds the buffer to it every frame.
constexpr GLuint c_uniform_binding = 0;
// Texture units: 0 is the text atlas; the waveform's three buffers follow.
constexpr GLint c_min_unit = 1, c_max_unit = 2, c_lanes_unit = 3;

// The waveform slot. The model owns the batches and history, and this object owns only GL names.
// The GL names are made in construct_pipeline and dropped in release_pipeline, so the model's
// history outlives an unrealize and realize cycle.
class meter_waveform_t final : public metal_object_t {
 public:
  explicit meter_waveform_t(std::shared_ptr<waveform_batch_source_it> source) : model_(std::move(source)) {}

  meter_waveform_model_t& model() { return model_; }

  // Returns false before generating any GL object, so a failed build leaves every name at 0 and
  // draw returns at its first check. The sampler units are set once here because a program keeps
  // its uniform values. allocated_ is cleared so the first draw sizes the texture buffers.
  bool construct_pipeline(meter_view_impl_t* impl) override {
    std::string error;
    program_ = meter_gl_build_program(c_meter_shader_waveform_vert, c_meter_shader_flat_frag, error);
    if (program_ == 0) {
      lgr_err(lgr_area_ui, "meter_waveform_t::construct_pipeline creation error: %s", error.c_str());
      return false;
    }
    // A block the linker removed gives GL_INVALID_INDEX; the binding is then skipped rather than
    // raising a GL error.
    const GLuint block = glGetUniformBlockIndex(program_, "waveform_uniforms");
    if (block != GL_INVALID_INDEX) glUniformBlockBinding(program_, block, c_uniform_binding);
    // glUniform1i acts on the current program, so the program must be in use before the three
    // sampler units are set.
    glUseProgram(program_);
    glUniform1i(glGetUniformLocation(program_, "min_values"), c_min_unit);
    glUniform1i(glGetUniformLocation(program_, "max_values"), c_max_unit);
    glUniform1i(glGetUniformLocation(program_, "lanes"), c_lanes_unit);
    u_scale_ = glGetUniformLocation(program_, "scale");
    glGenVertexArrays(1, &vao_);
    glGenBuffers(1, &ubo_);
    glGenBuffers(3, buffers_);
    glGenTextures(3, textures_);
    allocated_ = false;
    model_.set_drawable_size(impl->drawable_width, impl->drawable_height);
    return true;
  }

  // Zeroing the names afterwards makes a second call do nothing and lets construct_pipeline run
  // again. Only the first of each trio is tested because all three are generated together.
  void release_pipeline() override {
    if (program_) glDeleteProgram(program_);
    if (vao_) glDeleteVertexArrays(1, &vao_);
    if (ubo_) glDeleteBuffers(1, &ubo_);
    if (buffers_[0]) glDeleteBuffers(3, buffers_);
    if (textures_[0]) glDeleteTextures(3, textures_);
    program_ = vao_ = ubo_ = 0;
    buffers_[0] = buffers_[1] = buffers_[2] = 0;
    textures_[0] = textures_[1] = textures_[2] = 0;
  }

  void viewport_size_changed(meter_view_impl_t* impl) override {
    model_.set_drawable_size(impl->drawable_width, impl->drawable_height);
  }

  void scale_factor_changed(cx_t& cx) override { model_.scale_factor_changed(cx.scale); }

  // Always consumes waiting batches and records the revision. While lane_width is 0 it reports no
  // change, and revisions passed during that time are not reported later.
  bool take_new_pixels() {
    model_.process_batches();
    const uint64_t revision = model_.history().revision();
    const bool changed = revision != shown_revision_ && model_.descriptor().lane_width != 0;
    shown_revision_ = revision;
    return changed;
  }

  // Texture storage is rebuilt when the model asks for it or on the first draw after
  // construct_pipeline. The uploads write each vector's full size into storage sized at the last
  // allocate(), so the vectors must not grow between rebuilds.
  void draw(cx_t& cx) override {
    model_.process_batches();  // always, so batches keep flowing while nothing is drawn
    if (program_ == 0 || model_.descriptor().lane_width == 0) return;
    if (!model_.lane_data(mins_, maxs_, lanes_) || model_.vertex_count() == 0) return;
    if (model_.take_rebuild() || !allocated_) allocate();
    upload(buffers_[0], mins_);
    upload(buffers_[1], maxs_);
    upload(buffers_[2], lanes_);
    glUseProgram(program_);
    glUniform1f(u_scale_, cx.scale);
    glBindBuffer(GL_UNIFORM_BUFFER, ubo_);
    // The whole uniform struct is respecified each frame with glBufferData instead of being
    // updated in place.
    glBufferData(GL_UNIFORM_BUFFER, sizeof(waveform_uniforms_t), &model_.uniforms(), GL_STREAM_DRAW);
    glBindBufferBase(GL_UNIFORM_BUFFER, c_uniform_binding, ubo_);
    bind_texture(c_min_unit, textures_[0]);
    bind_texture(c_max_unit, textures_[1]);
    bind_texture(c_lanes_unit, textures_[2]);
    // A core profile context needs a vertex array bound to draw even with no attributes; vao_
    // stays empty.
    glBindVertexArray(vao_);
    glDrawArrays(GL_TRIANGLES, 0, model_.vertex_count());
    glBindVertexArray(0);
    // Leaves unit 0 active again because bind_texture left unit 3 active and unit 0 belongs to the
    // text atlas.
    glActiveTexture(GL_TEXTURE0);
    // Reads the first element of mins_, maxs_ and lanes_, so it is reached only after lane_data
    // has filled them.
    add_bounds(*cx.impl, cx.scale);
  }

 private:
  // Buffers sized for the descriptor: points x channels floats twice, channels x 2 floats.
  void allocate() {
    // Byte sizes, four per float.
    const GLsizeiptr sizes[3] = {static_cast<GLsizeiptr>(mins_.size() * 4), static_cast<GLsizeiptr>(maxs_.size() * 4),
                                 static_cast<GLsizeiptr>(lanes_.size() * 4)};
    // Each lane entry in lanes_ is an (x, y) pair, hence two components.
    const GLenum formats[3] = {GL_R32F, GL_R32F, GL_RG32F};
    for (int i = 0; i < 3; ++i) {
      glBindBuffer(GL_TEXTURE_BUFFER, buffers_[i]);
      glBufferData(GL_TEXTURE_BUFFER, sizes[i], nullptr, GL_STREAM_DRAW);
      glBindTexture(GL_TEXTURE_BUFFER, textures_[i]);
      glTexBuffer(GL_TEXTURE_BUFFER, formats[i], buffers_[i]);
    }
    allocated_ = true;
  }

  // One box around all lanes, with the shader's own arithmetic: x = lane origin + half the
  // lane + value x lane width x scalar, widened by half a pixel; rows from the origin down one
  // point per history pixel. Values beyond ±1 (clipped audio) widen it.
  void add_bounds(meter_view_impl_t& impl, float scale) const {
    // Example: lane_width 40, shader_scalar 0.5, values spanning -0.8 to 1.2 give reach 24. At
    // scale 2, half_pixel is 0.25. With lanes at x 10 and 60, the box runs from (10+20-24-0.25)*2
    // = 11.5 to (60+20+24+0.25)*2 = 208.5 pixels.
    const waveform_uniforms_t& u = model_.uniforms();
    const auto [low, high] = std::minmax_element(mins_.begin(), mins_.end());
    const auto [low_max, high_max] = std::minmax_element(maxs_.begin(), maxs_.end());
    const float lowest = std::min(*low, *low_max), highest = std::max(*high, *high_max);
    const float reach = std::max(std::abs(lowest), std::abs(highest)) * u.lane_width * std::abs(u.shader_scalar);
    const float half_pixel = 0.5f / scale;
    float x0 = lanes_[0], x1 = lanes_[0], y0 = lanes_[1], y1 = lanes_[1];
    // lanes_ holds x, y pairs; a trailing odd float is ignored.
    for (size_t i = 0; i + 1 < lanes_.size(); i += 2) {
      x0 = std::min(x0, lanes_[i]), x1 = std::max(x1, lanes_[i]);
      y0 = std::min(y0, lanes_[i + 1]), y1 = std::max(y1, lanes_[i + 1]);
    }
    const float middle = u.lane_width * 0.5f;
    impl.damage.add_drawn_bounds((x0 + middle - reach - half_pixel) * scale, y0 * scale,
                                 (x1 + middle + reach + half_pixel) * scale, (y1 + u.points) * scale);
  }

  static void upload(GLuint buffer, const std::vector<float>& values) {
    glBindBuffer(GL_TEXTURE_BUFFER, buffer);
    glBufferSubData(GL_TEXTURE_BUFFER, 0, static_cast<GLsizeiptr>(values.size() * 4), values.data());
  }

  static void bind_texture(GLint unit, GLuint texture) {
    glActiveTexture(static_cast<GLenum>(GL_TEXTURE0 + unit));
    glBindTexture(GL_TEXTURE_BUFFER, texture);
  }

  meter_waveform_model_t model_;
  uint64_t shown_revision_ = 0;  // the history revision the last frame check saw
  GLuint program_ = 0, vao_ = 0, ubo_ = 0;
  GLuint buffers_[3] = {0, 0, 0}, textures_[3] = {0, 0, 0};
  // Stays -1 if the shader has no such uniform, and GL ignores glUniform1f at location -1.
  GLint u_scale_ = -1;
  bool allocated_ = false;
  std::vector<float> mins_, maxs_, lanes_;
};

}  // namespace

// The functions below cast without a check, so they must only be given an object made here, never
// the stripes or text slot.
std::shared_ptr<metal_object_t> make_meter_waveform(std::shared_ptr<waveform_batch_source_it> source) {
  return std::make_shared<meter_waveform_t>(std::move(source));
}

void meter_waveform_set_descriptor(metal_object_t& waveform, const metal_waveform_stream_descriptor_t& d) {
  static_cast<meter_waveform_t&>(waveform).model().set_waveform_descriptor(d);
}

void meter_waveform_set_source(metal_object_t& waveform, std::shared_ptr<waveform_batch_source_it> source) {
  static_cast<meter_waveform_t&>(waveform).model().set_source(std::move(source));
}

bool meter_waveform_take_new_pixels(metal_object_t& waveform) {
  return static_cast<meter_waveform_t&>(waveform).take_new_pixels();
}

metal_waveform_stream_descriptor_t meter_waveform_descriptor(metal_object_t& waveform) {
  return static_cast<meter_waveform_t&>(waveform).model().descriptor();
}
