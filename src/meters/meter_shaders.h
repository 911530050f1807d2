// Internal: the GLSL sources of the meter programs (from shaders/*.glsl, embedded at build time).
#pragma once

extern const char* const c_meter_shader_stripe_vert;
extern const char* const c_meter_shader_flat_frag;
extern const char* const c_meter_shader_text_vert;
extern const char* const c_meter_shader_text_frag;
extern const char* const c_meter_shader_waveform_vert;
