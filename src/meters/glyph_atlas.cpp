/*
 * Renders the peak-hold glyphs into an 8-bit coverage atlas on the CPU. fontconfig resolves the
 * bold monospace face once per process, and FreeType rasterizes each text into its cell of the
 * layout for the given scale. The FreeType library and face are created and released on each
 * build. The atlas is sized and zeroed before any step can fail, so a failed build leaves it
 * blank.
 */
#include "meters/glyph_atlas.h"

#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include FT_FREETYPE_H

#include <algorithm>
#include <cmath>
#include <mutex>

namespace {

// An empty path means no face matched; the build treats that as failure.
struct font_file_t {
  std::string path;
  int index = 0;
};

// The face fontconfig picks for "monospace:bold", looked up once per process.
const font_file_t& bold_monospace() {
  static font_file_t file;
  static std::once_flag once;
  std::call_once(once, [] {
    // A private configuration, released after the lookup: the process-wide one is never freed.
    FcConfig* config = FcInitLoadConfigAndFonts();
    FcPattern* pattern = FcNameParse(reinterpret_cast<const FcChar8*>("monospace:bold"));
    if (config != nullptr && pattern != nullptr) {
      FcConfigSubstitute(config, pattern, FcMatchPattern);
      FcDefaultSubstitute(pattern);
      FcResult result = FcResultNoMatch;
      if (FcPattern* match = FcFontMatch(config, pattern, &result)) {
        FcChar8* path = nullptr;
        // The string belongs to the match pattern, so it is copied before that pattern is
        // destroyed.
        if (FcPatternGetString(match, FC_FILE, 0, &path) == FcResultMatch && path) file.path = reinterpret_cast<char*>(path);
        // The face index stays 0 when the match has none.
        FcPatternGetInteger(match, FC_INDEX, 0, &file.index);
        FcPatternDestroy(match);
      }
    }
    if (pattern) FcPatternDestroy(pattern);
    if (config) FcConfigDestroy(config);
  });
  return file;
}

// Draws `text` from pen x (pixels) on `baseline`, clipped to [cell_x, cell_x + cell_w).
void render_text(FT_Face face, const char* text, int cell_x, int cell_w, int baseline, meter_glyph_atlas_t& atlas) {
  // The pen is in 26.6 fixed point, 64 units per pixel, so cell_x 10 starts at 640.
  FT_Pos pen = static_cast<FT_Pos>(cell_x) * 64;
  for (const char* c = text; *c; ++c) {
    // A character that fails to load is skipped without advancing the pen.
    if (FT_Load_Char(face, static_cast<FT_ULong>(*c), FT_LOAD_RENDER) != 0) continue;
    const FT_GlyphSlot g = face->glyph;
    // Rows grow downwards, so the bitmap's top lies bitmap_top pixels above the baseline.
    const int left = static_cast<int>(pen >> 6) + g->bitmap_left, top = baseline - g->bitmap_top;
    for (unsigned row = 0; row < g->bitmap.rows; ++row) {
      const int y = top + static_cast<int>(row);
      if (y < 0 || y >= atlas.layout.height_px) continue;
      for (unsigned col = 0; col < g->bitmap.width; ++col) {
        const int x = left + static_cast<int>(col);
        // Columns outside this cell are dropped, so a wide text like "-Inf" cannot spill into a
        // neighbouring cell.
        if (x < cell_x || x >= cell_x + cell_w) continue;
        uint8_t& out = atlas.pixels[static_cast<size_t>(y) * static_cast<size_t>(atlas.layout.width_px) + static_cast<size_t>(x)];
        // Taking the maximum keeps the stronger coverage where neighbouring glyphs overlap.
        out = std::max(out, g->bitmap.buffer[static_cast<size_t>(row) * static_cast<size_t>(std::abs(g->bitmap.pitch)) + col]);
      }
    }
    // The advance stays in 26.6 units, so fractional advances accumulate instead of being rounded
    // per glyph.
    pen += g->advance.x;
  }
}

}  // namespace

bool meter_build_glyph_atlas(float scale, meter_glyph_atlas_t& atlas, std::string& error) {
  atlas.layout = meter_atlas_layout_t::for_scale(scale);
  atlas.pixels.assign(static_cast<size_t>(atlas.layout.width_px) * static_cast<size_t>(atlas.layout.height_px), 0);
  const font_file_t& font = bold_monospace();
  if (font.path.empty()) {
    error = "no font matches monospace:bold";
    return false;
  }
  FT_Library library = nullptr;
  if (FT_Init_FreeType(&library) != 0) {
    error = "FreeType could not start";
    return false;
  }
  FT_Face face = nullptr;
  bool ok = FT_New_Face(library, font.path.c_str(), font.index, &face) == 0;
  if (!ok) error = "cannot load " + font.path;
  // At 72 dpi one point is one pixel, so scale 2 gives 10 × 2 × 64 = 1280 units, a 20-pixel size.
  if (ok && FT_Set_Char_Size(face, 0, static_cast<FT_F26Dot6>(std::lround(10.0f * scale * 64.0f)), 72, 72) != 0) {
    ok = false;
    error = "cannot size " + font.path;
  }
  if (ok) {
    // Digits centred 9 points below the cell's top: the middle of the bar beside them.
    int digit_top = static_cast<int>(std::lround(7.0f * scale));
    // horiBearingY is the height of "0" above its baseline; the fallback of 7 × scale is used only
    // when "0" does not load.
    if (FT_Load_Char(face, '0', FT_LOAD_DEFAULT) == 0) digit_top = static_cast<int>(face->glyph->metrics.horiBearingY >> 6);
    // At scale 1 with a digit height of 7, the baseline is 9 + 3 = 12, which puts the digit's
    // middle near row 9.
    const int baseline = static_cast<int>(std::lround(9.0f * scale)) + digit_top / 2;
    // The position in this array is the glyph index, and it selects the cell the text is drawn
    // into.
    static const char* const glyphs[c_meter_glyph_count] = {"0", "1", "2", "3", "4", "5", "6",
                                                            "7", "8", "9", ".", "+", "-", "-Inf"};
    for (int i = 0; i < c_meter_glyph_count; ++i) {
      render_text(face, glyphs[i], atlas.layout.cell_x(i), atlas.layout.cell_width(i), baseline, atlas);
    }
  }
  if (face) FT_Done_Face(face);
  FT_Done_FreeType(library);
  return ok;
}
