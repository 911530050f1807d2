#version 150
// Glyph quads: position in pixels, atlas coordinate, colour.
in vec2 position;
in vec2 texcoord;
in vec4 colour;
uniform uvec2 drawable_size;
out vec2 v_texcoord;
out vec4 v_colour;

void main() {
  v_texcoord = texcoord;
  v_colour = colour;
  vec2 size = vec2(drawable_size);
  gl_Position = vec4(position.x / size.x * 2.0 - 1.0, 1.0 - position.y / size.y * 2.0, 0.0, 1.0);
}
