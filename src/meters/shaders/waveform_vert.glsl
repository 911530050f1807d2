#version 150
// Waveform lanes without vertex attributes: lane i, segment k between history pixels k and
// k + 1 (k = 0 newest, at the lane's top), two triangles spanning each pixel's minimum to
// maximum across the lane. Older pixels fade from colour 0/1 towards colour 2.
layout(std140) uniform waveform_uniforms {
  uvec2 drawable_size;
  uvec2 padding;
  vec4 colour0;
  vec4 colour1;
  vec4 colour2;
  vec2 lane_width_points;
  float shader_scalar;
  int points;
};
uniform samplerBuffer min_values;
uniform samplerBuffer max_values;
uniform samplerBuffer lanes;
uniform float scale;
out vec4 v_colour;

void main() {
  int segments = max(points - 1, 1);
  int lane = gl_VertexID / (segments * 6);
  int segment = (gl_VertexID / 6) % segments;
  int corner = gl_VertexID % 6;
  // Corners: 0 top-min, 1 top-max, 2 bottom-min, 3 top-max, 4 bottom-max, 5 bottom-min.
  bool bottom = corner == 2 || corner == 4 || corner == 5;
  bool is_max = corner == 1 || corner == 3 || corner == 4;
  int k = segment + (bottom ? 1 : 0);
  int at = lane * points + k;
  float value = is_max ? texelFetch(max_values, at).r : texelFetch(min_values, at).r;
  vec2 origin = texelFetch(lanes, lane).rg;
  float width = lane_width_points.x;
  float half_pixel = 0.5 / scale;  // silence still shows a hairline
  float x = origin.x + width * 0.5 + value * width * shader_scalar + (is_max ? half_pixel : -half_pixel);
  float y = origin.y + float(k);
  float age = float(k) / float(segments);
  v_colour = mix(is_max ? colour1 : colour0, colour2, age);
  vec2 size = vec2(drawable_size);
  vec2 px = vec2(x, y) * scale;
  gl_Position = vec4(px.x / size.x * 2.0 - 1.0, 1.0 - px.y / size.y * 2.0, 0.0, 1.0);
}
