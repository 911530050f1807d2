#include "window_app.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <syslog.h>

#include <cstdio>
#include <memory>

#include "standalone_ui/platform_main_loop.h"
#include "standalone_ui/standalone_gui.h"
#include "devices/adm.h"
#include "foundation/lgr.h"
#include "headless.h"
#include "link_advice.h"
#include "meters/gtk/meter_gl_area.h"
#include "mixer/spatial_mixer.h"
#include "standalone/standalone_processor.h"
#include "ui_gtk/gtk_ui_platform.h"
#include "ui_gtk/test_hook.h"

namespace standalone_app {

namespace {

constexpr const char* c_keys_alert_title = "Sonovane needs an X11 session to use Keycommands";
constexpr const char* c_keys_alert_text =
    "Global key commands watch the keyboard through the X11 XInput2 extension, which this session does not offer "
    "(a Wayland session without Xwayland). Log in to an X11 session to use them while other applications have the "
    "focus. The key commands of Sonovane's own windows still work.";

/// The running application: the order of its members is the order of its life.
class application_t {
 public:
  explicit application_t(const options_t& options) : options_(options) {}

  int run() {
    try {
      adm_ = adm_default();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "tavlin-standalone: cannot list the audio devices: %s\n", e.what());
      return 1;
    }
    spatial_mixer_register({.head_tracking = true, .load_sets_in_background = true});

    // 1. The main window, centred, in front.
    platform_ = std::make_unique<gtk_ui_platform_t>();
    platform_->set_menu({{"_Settings", "<Control>comma", [this] {
                            if (gui_) gui_->activate_settings_view();
                          }},
                         {"_Quit", "<Control>q", [this] { shut_down(); }}});
    platform_->set_close_request_handler([this] { shut_down(); });
    platform_->set_activation_handler([this](bool active) {
      if (init_finished_ && gui_) gui_->change_settings_window_status(active);
    });
    platform_->main_window().present();

    // 2. The engine, 3. the UI, 5. the engine started with the UI.
    loop_ = std::make_unique<platform_main_loop_t>(*platform_);
    engine_ = std::make_unique<standalone_processor_t>(adm_, *loop_, link_names_t::from_environment());
    const std::string settings_path = options_.settings.value_or(standalone_processor_t::default_settings_path());
    engine_->set_settings_path(settings_path);
    gui_ = std::make_unique<standalone_gui_t>(*platform_, *engine_, *loop_);
    engine_->start_processor(gui_.get());
    if (!engine_->settings_error().empty()) {
      std::fprintf(stderr, "warning: settings file not used (%s); it was kept as .bad and the defaults apply\n",
                   engine_->settings_error().c_str());
    }
    std::string error;
    if (!apply_engine_options(*engine_, adm_, options_, error)) {
      engine_->set_settings_path("");  // nothing was chosen: leave the file as it is
      tear_down();
      std::fprintf(stderr, "tavlin-standalone: %s\n", error.c_str());
      return 2;
    }

    // The Link input kept in the settings cannot be used while its daemon is not running.
    if (!options_.input && engine_->get_input_device_id() == 0 && engine_->get_sv_driver_device_id() == 0 &&
        settings_file_input_is_link(settings_path)) {
      platform_->show_warning(c_link_absent_title, link_absent_warning_text());
    }

    // 6. Global key commands.
    if (platform_->global_key_monitor_available()) {
      lgr_msg(0x10, "Accessibility permissions granted!");
      syslog(LOG_INFO, "Accessibility permissions granted!");
    } else {
      platform_->show_warning(c_keys_alert_title, c_keys_alert_text);
    }
    hook_ = gtk_test_hook_t::from_environment(*platform_);
    // 7.
    init_finished_ = true;

    const guint sigint = g_unix_signal_add(SIGINT, on_stop_signal, this);
    const guint sigterm = g_unix_signal_add(SIGTERM, on_stop_signal, this);
    if (!stopped_) platform_->run();
    g_source_remove(sigint);
    g_source_remove(sigterm);
    tear_down();
    hook_.reset();
    platform_.reset();
    adm_release_forced_settings(adm_);
    return 0;
  }

 private:
  static gboolean on_stop_signal(gpointer self) {
    static_cast<application_t*>(self)->shut_down();
    return G_SOURCE_CONTINUE;
  }

  /// Main thread, from any callback (a menu item, the close button, a signal): the window goes
  /// away at once; the teardown runs once the main loop has returned, so that no controller
  /// code (a warning being shown, a page message) is still on the stack.
  void shut_down() {
    if (stopped_) return;
    stopped_ = true;
    init_finished_ = false;
    platform_->main_window().hide();
    platform_->quit();
  }

  /// Main thread, outside the main loop: the UI goes first, then the engine (stops its
  /// devices, saves the settings).
  void tear_down() {
    if (engine_) engine_->detach_gui();
    gui_.reset();
    engine_.reset();
  }

  const options_t& options_;
  adm_cx_pt adm_;
  std::unique_ptr<gtk_ui_platform_t> platform_;
  std::unique_ptr<platform_main_loop_t> loop_;
  std::unique_ptr<standalone_processor_t> engine_;
  std::unique_ptr<standalone_gui_t> gui_;
  std::unique_ptr<gtk_test_hook_t> hook_;
  bool init_finished_ = false;
  bool stopped_ = false;
};

}  // namespace

int run_window(const options_t& options) {
  int argc = 0;
  meter_gl_area_t::prepare_toolkit();
  if (!gtk_init_check(&argc, nullptr)) {
    std::fprintf(stderr, "tavlin-standalone: cannot open a display for the window (is DISPLAY set?); "
                         "--headless runs without one\n");
    return 1;
  }
  signal(SIGPIPE, SIG_IGN);
  application_t app(options);
  return app.run();
}

}  // namespace standalone_app
