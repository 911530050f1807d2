#version 150
// Flat coloured bars: positions in pixels (top-left origin), one colour pair per channel
// (bar, then peak marker) picked by the vertex's place in its channel's run.
in vec2 position;
uniform uvec2 drawable_size;
uniform int vertices_per_channel;
uniform int first_vertex;
uniform vec4 colours[128];
out vec4 v_colour;

void main() {
  int vertex = gl_VertexID - first_vertex;
  int channel = vertex / vertices_per_channel;
  int which = (vertex % vertices_per_channel) / 6;
  v_colour = colours[channel * 2 + which];
  vec2 size = vec2(drawable_size);
  gl_Position = vec4(position.x / size.x * 2.0 - 1.0, 1.0 - position.y / size.y * 2.0, 0.0, 1.0);
}
