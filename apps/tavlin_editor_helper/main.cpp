// The plug-in editor's UI helper: a GTK program that shows the editor page inside the host's
// editor window. It plugs into the X window whose id it is given (XEmbed, GDK's X11 backend)
// and talks to the editor over the socket on descriptor 3: the page engine's frames in, the
// page's messages out, meter values in once per frame. It ends on "quit", when the socket
// closes, when the embedding window goes away, or when its parent process dies.
//
//   tavlin_editor_helper --window-id=<X window> --parent-pid=<pid>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <gtk/gtkx.h>

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <string>
#include <string_view>

#include "foundation/lgr.h"
#include "meters/gtk/meter_gl_area.h"
#include "meters/meter_descriptors.h"
#include "meters/meter_view.h"
#include "plugin/editor/editor_channel.h"
#include "plugin/editor/editor_helper_process.h"
#include "plugin/editor/remote_web_view.h"
#include "ui_gtk/gtk_web_view_backend.h"

namespace {

// Meter heights without rows: with the waveform strip the view is this tall plus 12 per row.
constexpr int c_meter_waveform_height_pt = 356;
constexpr int c_row_height_pt = 12;
constexpr int c_meters_horizontal_offset_pt = 18;
constexpr size_t c_max_waiting_batches = 64;

// Waveform batches received from the editor, handed to the meter view's drawing in order.
class remote_waveform_source_t final : public waveform_batch_source_it {
 public:
  void add(waveform_batch_ptr batch) {
    waiting_.push_back(std::move(batch));
    // The drawing is not keeping up (hidden, suspended): the oldest pixels go, as in process.
    while (waiting_.size() > c_max_waiting_batches) waiting_.pop_front();
  }
  void set_timing(const waveform_timing_t& timing) { timing_ = timing; }
  waveform_batch_ptr take_batch() override {
    if (waiting_.empty()) return nullptr;
    auto batch = std::move(waiting_.front());
    waiting_.pop_front();
    return batch;
  }
  void return_batch(waveform_batch_ptr) override {}
  waveform_timing_t timing() const override { return timing_; }

 private:
  std::deque<waveform_batch_ptr> waiting_;
  waveform_timing_t timing_;
};

struct helper_t {
  editor_link::editor_channel_t channel{editor_link::c_helper_socket_fd};
  std::unique_ptr<editor_link::remote_page_host_t> page;
  // What the meter view draws: the editor's values and batches, once per frame.
  editor_link::remote_meter_data_t meters;
  std::shared_ptr<remote_waveform_source_t> waveform = std::make_shared<remote_waveform_source_t>();
  std::shared_ptr<meter_view_t> meter_view;
  std::unique_ptr<meter_gl_area_t> meter_area;
  GtkWidget* plug = nullptr;
  GtkWidget* fixed = nullptr;
  bool view_attached = false;
  guint flush_source = 0;
};

unsigned long window_id_arg(int argc, char** argv) {
  static constexpr std::string_view c_prefix = "--window-id=";
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.starts_with(c_prefix)) return std::strtoul(argv[i] + c_prefix.size(), nullptr, 10);
  }
  return 0;
}

void quit(helper_t& h) {
  if (gtk_main_level() > 0) gtk_main_quit();
  (void)h;
}

// Once loading has created the web view, it goes into the plug at the top-left corner with
// the meter view over it (hidden until the page has loaded and reported where).
void attach_view(helper_t& h) {
  if (h.view_attached) return;
  auto* widget = static_cast<GtkWidget*>(h.page->backend().native_pointer());
  if (widget == nullptr) return;
  h.meter_view = std::make_shared<meter_view_t>(
      480, 394, metal_meter_stream_descriptors(0, 0, 0), &h.meters,
      std::vector<metal_rendering_slot_e>{metal_rendering_slot_stripes, metal_rendering_slot_text,
                                          metal_rendering_slot_waveform});
  h.meter_view->set_waveform_source(h.waveform);
  h.meter_view->set_visible(false);
  h.meter_area = std::make_unique<meter_gl_area_t>(h.meter_view, widget);
  gtk_fixed_put(GTK_FIXED(h.fixed), h.meter_area->overlay(), 0, 0);
  gtk_widget_show_all(h.plug);
  h.view_attached = true;
}

// The meter view with its waveform strip at the place the page reported (web view points).
void place_meters(helper_t& h, const editor_link::meter_layout_t& layout) {
  if (!h.meter_view) return;
  const int n = layout.channels;
  const auto [width, height] = h.meter_view->get_size();
  (void)height;
  h.meter_view->set_top_left_position(layout.waveform_left, layout.waveform_top);
  h.meter_view->set_size(width, static_cast<float>(n * c_row_height_pt + c_meter_waveform_height_pt));
  h.meter_view->update_stream_descriptors(metal_meter_stream_descriptors(
      n, static_cast<float>(c_meters_horizontal_offset_pt) + layout.left - layout.waveform_left,
      layout.top - layout.waveform_top));
  metal_waveform_stream_descriptor_t look = cs_waveform_descriptor;
  look.channels = n;
  h.meter_view->set_waveform_descriptor(look);
}

// A frame the editor should never send: one line for the first, the rest dropped quietly.
void drop_frame(const std::string& type, const std::string& error) {
  static lgr_once_t once;
  once.err(lgr_area_ui, "tavlin_editor_helper - malformed %s frame dropped (later ones quietly): %s", type.c_str(),
           error.c_str());
}

void take_waveform(helper_t& h, const nlohmann::json& body) {
  std::vector<editor_link::waveform_batch_t> batches;
  editor_link::waveform_timing_fields_t timing_fields;
  std::string error;
  if (!editor_link::read_waveform_body(body, batches, error) ||
      (!editor_link::read_waveform_timing(body, timing_fields, error) && !error.empty())) {
    drop_frame("waveform", error);
    return;
  }
  for (auto& b : batches) {
    auto batch = std::make_shared<waveform_batch_t>();
    batch->timestamp_us = b.timestamp_us;
    batch->channels = b.channels;
    batch->pixels = b.pixels;
    batch->min_values = std::move(b.min_values);
    batch->max_values = std::move(b.max_values);
    h.waveform->add(std::move(batch));
  }
  if (body.contains("timing")) {
    waveform_timing_t timing;
    timing.sample_rate = timing_fields.sample_rate;
    timing.block_size = timing_fields.block_size;
    timing.channels = timing_fields.channels;
    timing.generation = timing_fields.generation;
    h.waveform->set_timing(timing);
  }
}

gboolean flush_pending(gpointer data) {
  auto& h = *static_cast<helper_t*>(data);
  h.channel.flush();
  if (h.channel.pending_out_bytes() > 0 && !h.channel.closed()) return G_SOURCE_CONTINUE;
  h.flush_source = 0;
  return G_SOURCE_REMOVE;
}

void keep_flushing(helper_t& h) {
  if (h.channel.pending_out_bytes() > 0 && h.flush_source == 0) h.flush_source = g_timeout_add(5, flush_pending, &h);
}

// One frame from the editor; false once the helper is to end.
bool take_frame(helper_t& h, const editor_link::frame_t& frame) {
  std::string error;
  if (h.page->apply(frame)) {
    if (frame.type == "load") attach_view(h);
  } else if (frame.type == "quit") {
    return false;
  } else if (frame.type == "meters") {
    if (!h.meters.update(frame.body)) drop_frame(frame.type, "meter values missing or out of range");
  } else if (frame.type == "waveform") {
    take_waveform(h, frame.body);
  } else if (frame.type == "meter_layout") {
    editor_link::meter_layout_t layout;
    if (editor_link::read_meter_layout(frame.body, layout, error)) {
      place_meters(h, layout);
    } else {
      drop_frame(frame.type, error);
    }
  } else if (frame.type == "meter_visible") {
    bool visible = false;
    if (!editor_link::read_visible(frame.body, visible, error)) {
      drop_frame(frame.type, error);
    } else if (h.meter_view) {
      h.meter_view->set_visible(visible);
    }
  } else {
    lgr_err(lgr_area_ui, "tavlin_editor_helper - unknown frame %s ignored", frame.type.c_str());
  }
  return true;
}

gboolean on_socket(gint, GIOCondition, gpointer data) {
  auto& h = *static_cast<helper_t*>(data);
  for (const auto& frame : h.channel.receive()) {
    bool go_on = true;
    try {
      go_on = take_frame(h, frame);
    } catch (const std::exception& e) {
      // Nothing may unwind into GLib's main loop: that would end the helper mid-frame.
      drop_frame(frame.type, e.what());
    }
    if (!go_on) {
      quit(h);
      return G_SOURCE_REMOVE;
    }
  }
  if (h.channel.closed()) {
    quit(h);
    return G_SOURCE_REMOVE;
  }
  keep_flushing(h);
  return G_SOURCE_CONTINUE;
}

}  // namespace

int main(int argc, char** argv) {
  editor_link::helper_follow_parent(editor_link::helper_parent_pid_arg(argc, argv));
  helper_t h;
  const unsigned long window_id = window_id_arg(argc, argv);
  if (window_id == 0) {
    h.channel.send("error", {{"reason", "The editor helper was not given a window"}});
    return 2;
  }
  // XEmbed needs X11; under a Wayland session GDK must not pick its Wayland backend.
  gdk_set_allowed_backends("x11");
  meter_gl_area_t::prepare_toolkit();
  if (!gtk_init_check(&argc, &argv)) {
    h.channel.send("error", {{"reason", "The editor helper cannot open the X11 display"}});
    return 1;
  }
  auto send = [&h](const std::string& type, nlohmann::json body) {
    const bool ok = h.channel.send(type, std::move(body));
    keep_flushing(h);
    return ok;
  };
  h.page = std::make_unique<editor_link::remote_page_host_t>(std::make_unique<gtk_web_view_backend_t>(), send);

  h.plug = gtk_plug_new(static_cast<Window>(window_id));
  gtk_window_set_title(GTK_WINDOW(h.plug), "tavlin_editor_helper");  // tells the plug apart in the window tree
  h.fixed = gtk_fixed_new();
  gtk_container_add(GTK_CONTAINER(h.plug), h.fixed);
  // The host closed the editor's window under us: nothing left to show.
  g_signal_connect(h.plug, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer) { if (gtk_main_level() > 0) gtk_main_quit(); }), nullptr);
  gtk_widget_show_all(h.plug);
  g_unix_fd_add(h.channel.fd(), static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), on_socket, &h);
  h.channel.send("ready", {{"embedded", gtk_plug_get_embedded(GTK_PLUG(h.plug)) != FALSE}});

  gtk_main();
  h.meter_area.reset();
  h.page.reset();
  return 0;
}
