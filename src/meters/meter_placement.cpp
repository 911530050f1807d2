/*
 * Fits the meter view over the page's meter strip for a given input channel count, choosing the
 * waveform or the plain layout by whether the view has a waveform slot.
 */
#include "meters/meter_placement.h"

void meter_view_adjust_to_page(meter_view_t& view, int channels, const meter_page_location_t& location,
                               int horizontal_offset_pt) {
  const float rows_pt = static_cast<float>(channels * c_meter_row_pt);
  const float width = view.get_size().first;
  if (view.has_waveform_slot()) {
    view.set_top_left_position(location.waveform_left, location.waveform_top);
    view.set_size(width, rows_pt + static_cast<float>(c_meter_view_waveform_height_pt));
    // Bars move from the view's origin to the meter place: waveform_left 20, left 50 and offset 4
    // give dx 34. Height grows by 12 points per row, so two channels give 24 + 356 = 380.
    const float dx = static_cast<float>(horizontal_offset_pt) + location.left - location.waveform_left;
    const float dy = location.top - location.waveform_top;
    view.update_stream_descriptors(metal_meter_stream_descriptors(channels, dx, dy));
    auto waveform = cs_waveform_descriptor;
    waveform.channels = channels;
    view.set_waveform_descriptor(waveform);
    return;
  }
  view.set_top_left_position(location.left + static_cast<float>(horizontal_offset_pt), location.top);
  view.set_size(width, rows_pt + static_cast<float>(c_meter_view_height_pt));
  view.update_stream_descriptors(metal_meter_stream_descriptors(channels, 0, 0));
}
