#version 150
// Shared by bars and waveform: the vertex colour, premultiplied for blending over the page.
in vec4 v_colour;
out vec4 frag_colour;

void main() {
  frag_colour = vec4(v_colour.rgb * v_colour.a, v_colour.a);
}
