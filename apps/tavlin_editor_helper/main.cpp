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
#include <memory>
#include <string>
#include <string_view>

#include "foundation/lgr.h"
#include "plugin/editor_channel.h"
#include "plugin/editor_helper_process.h"
#include "plugin/remote_web_view.h"
#include "ui_gtk/gtk_web_view_backend.h"

namespace {

struct helper_t {
  editor_link::editor_channel_t channel{editor_link::c_helper_socket_fd};
  std::unique_ptr<editor_link::remote_page_host_t> page;
  // The meter overlay draws from these once the meter view is in this build.
  editor_link::remote_meter_data_t meters;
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

// Once loading has created the web view, it goes into the plug at the top-left corner.
void attach_view(helper_t& h) {
  if (h.view_attached) return;
  auto* widget = static_cast<GtkWidget*>(h.page->backend().native_pointer());
  if (widget == nullptr) return;
  gtk_fixed_put(GTK_FIXED(h.fixed), widget, 0, 0);
  gtk_widget_show_all(h.plug);
  h.view_attached = true;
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

gboolean on_socket(gint, GIOCondition, gpointer data) {
  auto& h = *static_cast<helper_t*>(data);
  for (const auto& frame : h.channel.receive()) {
    if (h.page->apply(frame)) {
      if (frame.type == "load") attach_view(h);
    } else if (frame.type == "quit") {
      quit(h);
      return G_SOURCE_REMOVE;
    } else if (frame.type == "meters") {
      h.meters.update(frame.body);
    } else if (frame.type != "waveform") {
      lgr_err(lgr_area_ui, "tavlin_editor_helper - unknown frame %s ignored", frame.type.c_str());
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
  h.page.reset();
  return 0;
}
