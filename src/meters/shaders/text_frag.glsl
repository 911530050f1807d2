#version 150
// The atlas's single channel is the coverage of the vertex colour.
in vec2 v_texcoord;
in vec4 v_colour;
uniform sampler2D atlas;
out vec4 frag_colour;

void main() {
  float a = v_colour.a * texture(atlas, v_texcoord).r;
  frag_colour = vec4(v_colour.rgb * a, a);
}
