// Where the meter view goes over the page: the page reports the meter strip's place
// (js2cpp_meter_location) and the controller re-places the view whenever that or the input
// channel count changes.
#pragma once

#include "meters/meter_view.h"

// The page's meter placement in web-view points.
struct meter_page_location_t {
  float waveform_left = 0, waveform_top = 0;
  float left = 0, top = 0;
};

// Meter view heights without channel rows, without and with the waveform strip (points).
constexpr int c_meter_view_height_pt = 152;
constexpr int c_meter_view_waveform_height_pt = 356;
constexpr int c_meter_row_pt = 12;

/// Main thread: places and sizes the view for `channels` input rows (width unchanged) and gives
/// it the matching descriptors. With a waveform strip the view sits at the waveform's place and
/// the bars are shifted inside it to the meter place; otherwise the view sits at the meter
/// place moved right by `horizontal_offset_pt`.
void meter_view_adjust_to_page(meter_view_t& view, int channels, const meter_page_location_t& location,
                               int horizontal_offset_pt);
