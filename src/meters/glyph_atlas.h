// The peak-hold texts' glyph atlas, rendered on the CPU with FreeType from the bold monospace
// face fontconfig picks: one 8-bit coverage channel, row 0 at the top.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "meters/meter_geometry.h"

struct meter_glyph_atlas_t {
  meter_atlas_layout_t layout;
  std::vector<uint8_t> pixels;  // layout.width_px x layout.height_px
};

/// Main thread: glyphs "0"-"9", ".", "+", "-" and "-Inf" at 10 x `scale` pixels, each
/// left-aligned in its cell. False with `error` when no font could be loaded; the atlas is then
/// blank (texts draw nothing, bars are unaffected).
bool meter_build_glyph_atlas(float scale, meter_glyph_atlas_t& atlas, std::string& error);
