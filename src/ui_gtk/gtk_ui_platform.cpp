#include "ui_gtk/gtk_ui_platform.h"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <malloc.h>

#include <algorithm>
#include <utility>

#include "ui_gtk/gtk_web_view_backend.h"

namespace {

constexpr int c_main_window_width_pt = 500;
constexpr int c_main_window_height_pt = 744;
// The address find_html_path looks up to locate this program's image.
constexpr char c_html_anchor[] = "tavlin_ui_gtk";

ui_key_press_t key_press_of(const GdkEventKey* event) {
  ui_key_press_t press;
  press.hardware_keycode = event->hardware_keycode;
  press.keyval = event->keyval;
  press.state = event->state;
  return press;
}

}  // namespace

// ---------------------------------------------------------------- gtk_ui_window_t

gtk_ui_window_t::gtk_ui_window_t(gtk_ui_platform_t& owner, const ui_window_options_t& options,
                                 page_window_cache_t::window_t kept, bool keep_on_close)
    : owner_(owner), window_(kept.window), overlay_(kept.overlay), content_(kept.content), keep_on_close_(keep_on_close) {
  if (window_ == nullptr) {
    window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    g_object_ref_sink(window_);
  }
  gtk_window_set_title(window_, options.title.c_str());
  if (!options.closable) gtk_window_set_deletable(window_, FALSE);
  if (options.transient_for != nullptr) {
    auto* parent = dynamic_cast<gtk_ui_window_t*>(options.transient_for);
    if (parent != nullptr) {
      gtk_window_set_transient_for(window_, parent->window());
      gtk_window_set_position(window_, GTK_WIN_POS_CENTER_ON_PARENT);
    }
  }
  if (overlay_ == nullptr) {
    overlay_ = gtk_overlay_new();
    gtk_container_add(GTK_CONTAINER(window_), overlay_);
    gtk_widget_show(overlay_);
  }
  set_content_size(options.width_pt, options.height_pt);
  // Before the window's own handling, which gives the key to the focused page: a page that
  // takes every key (a field waiting for a key combination) would otherwise keep it.
  g_signal_connect(window_, "key-press-event", G_CALLBACK(+[](GtkWidget*, GdkEvent* event, gpointer self) -> gboolean {
                     auto* me = static_cast<gtk_ui_window_t*>(self);
                     return me->on_key_capture_ && me->on_key_capture_(key_press_of(&event->key)) ? TRUE : FALSE;
                   }),
                   this);
  // After the window's own handling (accelerators, the focused page's key bindings): key
  // commands see what nothing else took.
  g_signal_connect_after(window_, "key-press-event", G_CALLBACK(+[](GtkWidget*, GdkEventKey* event, gpointer self) -> gboolean {
                           auto* me = static_cast<gtk_ui_window_t*>(self);
                           if (me->on_key_) me->on_key_(key_press_of(event));
                           return FALSE;
                         }),
                         this);
  // GTK's default answer to a close from the window manager destroys the window, while its
  // owner still holds this object and the page in it: the owner decides instead.
  g_signal_connect(window_, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                     auto* me = static_cast<gtk_ui_window_t*>(self);
                     // A copy: the handler may release this window (and its handler) while it runs.
                     if (const auto on_close = me->on_close_request_) {
                       on_close();
                     } else {
                       me->hide();
                     }
                     return TRUE;
                   }),
                   this);
  owner_.window_created(window_);
}

gtk_ui_window_t::~gtk_ui_window_t() {
  meters_.reset();  // releases its GL objects while the window still exists
  owner_.window_destroyed(window_);
  g_signal_handlers_disconnect_by_data(window_, this);
  const bool holds_page = content_ != nullptr && gtk_widget_get_parent(content_) == overlay_;
  if (keep_on_close_ && holds_page) {
    gtk_widget_hide(GTK_WIDGET(window_));
    owner_.window_cache().keep_window({window_, overlay_, content_});  // takes our reference
    return;
  }
  if (holds_page) gtk_container_remove(GTK_CONTAINER(overlay_), content_);
  gtk_widget_destroy(GTK_WIDGET(window_));
  g_object_unref(window_);
}

void gtk_ui_window_t::set_content(web_view_t& view) {
  auto* widget = static_cast<GtkWidget*>(view.get_native_pointer());
  if (widget == content_) return;
  if (content_ != nullptr && gtk_widget_get_parent(content_) == overlay_) {
    gtk_container_remove(GTK_CONTAINER(overlay_), content_);
  }
  content_ = widget;
  if (widget == nullptr) return;
  if (GtkWidget* parent = gtk_widget_get_parent(widget)) gtk_container_remove(GTK_CONTAINER(parent), widget);
  gtk_container_add(GTK_CONTAINER(overlay_), widget);
  gtk_widget_show(widget);
}

void gtk_ui_window_t::set_meter_view(std::shared_ptr<meter_view_t> view) {
  meters_.reset();
  if (view) meters_ = std::make_unique<meter_gl_area_t>(std::move(view), GTK_OVERLAY(overlay_));
}

void gtk_ui_window_t::set_content_size(int width_pt, int height_pt) {
  if (content_ != nullptr) gtk_widget_set_size_request(content_, width_pt, height_pt);
  // The pages are laid out for one size: the window keeps exactly that size (the web view's
  // natural size would otherwise decide a non-resizable window's size).
  GdkGeometry fixed{};
  fixed.min_width = fixed.max_width = width_pt;
  fixed.min_height = fixed.max_height = height_pt;
  gtk_window_set_geometry_hints(window_, nullptr, &fixed, static_cast<GdkWindowHints>(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
  gtk_window_set_default_size(window_, width_pt, height_pt);
  gtk_window_resize(window_, width_pt, height_pt);
}

void gtk_ui_window_t::present() {
  gtk_window_set_focus_on_map(window_, TRUE);
  gtk_widget_show(GTK_WIDGET(window_));
  gtk_window_present(window_);
}

void gtk_ui_window_t::show_behind() {
  gtk_window_set_focus_on_map(window_, FALSE);
  gtk_widget_show(GTK_WIDGET(window_));
  if (GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(window_))) gdk_window_lower(gdk_window);
}

void gtk_ui_window_t::hide() { gtk_widget_hide(GTK_WIDGET(window_)); }

void gtk_ui_window_t::set_key_press_handler(std::function<void(const ui_key_press_t&)> on_key) {
  on_key_ = std::move(on_key);
}

void gtk_ui_window_t::set_key_capture_handler(std::function<bool(const ui_key_press_t&)> on_key) {
  on_key_capture_ = std::move(on_key);
}

void gtk_ui_window_t::set_close_request_handler(std::function<void()> on_close) {
  on_close_request_ = std::move(on_close);
}

void gtk_ui_window_t::top_left_on_screen(int& x_pt, int& y_pt) const { gtk_window_get_position(window_, &x_pt, &y_pt); }

// ---------------------------------------------------------------- gtk_ui_platform_t

gtk_ui_platform_t::gtk_ui_platform_t() {
  ui_window_options_t options;
  options.title = "Sonovane";
  options.width_pt = c_main_window_width_pt;
  options.height_pt = c_main_window_height_pt;
  main_window_ = std::make_unique<gtk_ui_window_t>(*this, options);
  gtk_window_set_position(main_window_->window(), GTK_WIN_POS_CENTER);
  // The window stays: the shell tears down in its own order.
  main_window_->set_close_request_handler([this] {
    if (on_close_) {
      on_close_();
    } else {
      quit();
    }
  });
}

gtk_ui_platform_t::~gtk_ui_platform_t() {
  on_activation_ = nullptr;
  closing_ = true;
  for (GtkWidget* chooser : std::vector<GtkWidget*>(choosers_)) gtk_widget_destroy(chooser);
  for (auto& [window, cursor] : hidden_cursors_) {
    if (cursor != nullptr) g_object_unref(cursor);
    g_object_unref(window);
  }
  main_window_.reset();
  for (const auto& [handle, source] : timers_) g_source_remove(source);
  if (activation_check_ != 0) g_source_remove(activation_check_);
  if (trim_source_ != 0) g_source_remove(trim_source_);
}

std::unique_ptr<web_view_backend_it> gtk_ui_platform_t::create_web_view_backend() {
  auto backend = std::make_unique<gtk_web_view_backend_t>(
      [this](gtk_web_view_backend_t* gone) { views_.erase(std::remove(views_.begin(), views_.end(), gone), views_.end()); },
      window_cache_);
  views_.push_back(backend.get());
  return backend;
}

ui_window_it& gtk_ui_platform_t::main_window() { return *main_window_; }

std::unique_ptr<ui_window_it> gtk_ui_platform_t::open_window(web_view_t& content, const ui_window_options_t& options) {
  auto* page = static_cast<GtkWidget*>(content.get_native_pointer());
  auto window = std::make_unique<gtk_ui_window_t>(*this, options, window_cache_->take_window(page), true);
  window->set_content(content);
  return window;
}

void gtk_ui_platform_t::show_warning(const std::string& title, const std::string& text) {
  GtkWidget* dialog = gtk_message_dialog_new(main_window_->window(), GTK_DIALOG_MODAL, GTK_MESSAGE_WARNING,
                                             GTK_BUTTONS_OK, "%s", title.c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  GtkWidget* outer = std::exchange(running_dialog_, dialog);
  gtk_dialog_run(GTK_DIALOG(dialog));
  running_dialog_ = outer;
  gtk_widget_destroy(dialog);
}

// One open file chooser: the answer to give, until it is given or the platform goes.
struct gtk_ui_platform_t::file_chooser_t {
  gtk_ui_platform_t* owner;
  std::function<void(const std::string&)> on_chosen;
};

void gtk_ui_platform_t::choose_file(const ui_file_choice_t& choice,
                                    std::function<void(const std::string& path)> on_chosen) {
  GtkWindow* parent = main_window_->window();
  if (auto* window = dynamic_cast<gtk_ui_window_t*>(choice.transient_for)) parent = window->window();
  GtkWidget* dialog = gtk_file_chooser_dialog_new(choice.title.c_str(), parent, GTK_FILE_CHOOSER_ACTION_OPEN, "_Cancel",
                                                  GTK_RESPONSE_CANCEL, "_Open", GTK_RESPONSE_ACCEPT, nullptr);
  gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  gtk_window_set_destroy_with_parent(GTK_WINDOW(dialog), TRUE);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  auto* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_local_only(chooser, TRUE);
  if (!choice.patterns.empty()) {
    GtkFileFilter* matching = gtk_file_filter_new();
    gtk_file_filter_set_name(matching, choice.filter_name.c_str());
    for (const std::string& pattern : choice.patterns) gtk_file_filter_add_pattern(matching, pattern.c_str());
    gtk_file_chooser_add_filter(chooser, matching);
    GtkFileFilter* all = gtk_file_filter_new();
    gtk_file_filter_set_name(all, "All files");
    gtk_file_filter_add_pattern(all, "*");
    gtk_file_chooser_add_filter(chooser, all);
  }
  auto* pending = new file_chooser_t{this, std::move(on_chosen)};
  g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
                     auto* me = static_cast<file_chooser_t*>(data);
                     std::string path;
                     if (response == GTK_RESPONSE_ACCEPT) {
                       if (char* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d))) {
                         path = name;
                         g_free(name);
                       }
                     }
                     auto answer = std::move(me->on_chosen);
                     me->on_chosen = nullptr;
                     gtk_widget_destroy(GTK_WIDGET(d));  // frees `me`
                     if (answer) answer(path);
                   }),
                   pending);
  // Gone without an answer (with its parent window): cancelled, told from the main loop
  // rather than from inside whatever destroyed the parent.
  g_signal_connect_data(
      dialog, "destroy", G_CALLBACK(+[](GtkWidget* d, gpointer data) {
        auto* me = static_cast<file_chooser_t*>(data);
        me->owner->choosers_.erase(std::remove(me->owner->choosers_.begin(), me->owner->choosers_.end(), d),
                                   me->owner->choosers_.end());
        me->owner->window_destroyed(GTK_WINDOW(d));
        if (me->on_chosen && !me->owner->closing_) {
          me->owner->post_to_main_thread([answer = std::move(me->on_chosen)] { answer(""); });
        }
        me->on_chosen = nullptr;
      }),
      pending, [](gpointer data, GClosure*) { delete static_cast<file_chooser_t*>(data); }, GConnectFlags(0));
  choosers_.push_back(dialog);
  // One of the application's windows: while it has the focus the application stays active.
  window_created(GTK_WINDOW(dialog));
  gtk_window_present(GTK_WINDOW(dialog));
}

uint64_t gtk_ui_platform_t::start_repeating_timer(int period_ms, std::function<void()> tick) {
  auto* fn = new std::function<void()>(std::move(tick));
  const unsigned source = g_timeout_add_full(
      G_PRIORITY_DEFAULT, static_cast<guint>(std::max(period_ms, 1)),
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_CONTINUE;
      },
      fn, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  const uint64_t handle = next_timer_++;
  timers_[handle] = source;
  return handle;
}

void gtk_ui_platform_t::stop_repeating_timer(uint64_t handle) {
  const auto it = timers_.find(handle);
  if (it == timers_.end()) return;
  // Safe from inside the tick: GLib keeps the callback data until the dispatch returns.
  g_source_remove(it->second);
  timers_.erase(it);
}

void gtk_ui_platform_t::post_to_main_thread(std::function<void()> task) { queue_.post(std::move(task)); }

bool gtk_ui_platform_t::global_key_monitor_available() {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return false;
  return x11_key_monitor_t::available(gdk_display_get_name(display));
}

bool gtk_ui_platform_t::install_global_key_monitor(std::function<void(const ui_key_press_t&)> on_key) {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return false;
  return key_monitor_.start(gdk_display_get_name(display), [this, on_key = std::move(on_key)](ui_key_press_t press) {
    // The root window sees every key, ours included; those reach the focused window's own
    // handler, so the monitor only passes keys typed into other programs.
    if (application_active()) return;
    GdkModifierType state = static_cast<GdkModifierType>(press.state);
    gdk_keymap_add_virtual_modifiers(gdk_keymap_get_for_display(gdk_display_get_default()), &state);
    press.state = static_cast<uint32_t>(state);
    on_key(press);
  });
}

void gtk_ui_platform_t::hide_pointer_and_remember_position() {
  GdkDisplay* display = gdk_display_get_default();
  GdkSeat* seat = display != nullptr ? gdk_display_get_default_seat(display) : nullptr;
  if (seat == nullptr || pointer_hidden_) return;
  GdkDevice* pointer = gdk_seat_get_pointer(seat);
  gdk_device_get_position(pointer, nullptr, &pointer_x_, &pointer_y_);
  GdkCursor* blank = gdk_cursor_new_for_display(display, GDK_BLANK_CURSOR);
  // The pointer shows the cursor of the window under it: during a drag on a page that is the
  // web view's own window (which also holds the drag's grab), not the top-level. Each window
  // from there up keeps its own cursor to get back.
  GdkWindow* root = gdk_get_default_root_window();
  for (GdkWindow* w = gdk_device_get_window_at_position(pointer, nullptr, nullptr); w != nullptr && w != root;
       w = gdk_window_get_parent(w)) {
    hide_cursor_on(w, blank);
  }
  for (GtkWindow* window : windows_) {
    if (GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(window))) hide_cursor_on(gdk_window, blank);
  }
  g_object_unref(blank);
  pointer_hidden_ = true;
}

void gtk_ui_platform_t::hide_cursor_on(GdkWindow* window, GdkCursor* blank) {
  for (const auto& [w, cursor] : hidden_cursors_) {
    if (w == window) return;
  }
  GdkCursor* own = gdk_window_get_cursor(window);
  hidden_cursors_.emplace_back(GDK_WINDOW(g_object_ref(window)), own != nullptr ? GDK_CURSOR(g_object_ref(own)) : nullptr);
  gdk_window_set_cursor(window, blank);
}

void gtk_ui_platform_t::restore_pointer_position_and_show() {
  GdkDisplay* display = gdk_display_get_default();
  GdkSeat* seat = display != nullptr ? gdk_display_get_default_seat(display) : nullptr;
  if (seat == nullptr || !pointer_hidden_) return;
  gdk_device_warp(gdk_seat_get_pointer(seat), gdk_display_get_default_screen(display), pointer_x_, pointer_y_);
  for (auto& [window, cursor] : hidden_cursors_) {
    if (!gdk_window_is_destroyed(window)) gdk_window_set_cursor(window, cursor);
    if (cursor != nullptr) g_object_unref(cursor);
    g_object_unref(window);
  }
  hidden_cursors_.clear();
  pointer_hidden_ = false;
}

std::string gtk_ui_platform_t::html_path(const char* relative) {
  return find_html_path(c_html_anchor, "../..", relative);
}

void gtk_ui_platform_t::set_menu(std::vector<gtk_menu_entry_t> entries) {
  GtkWindow* window = main_window_->window();
  GtkWidget* header = gtk_header_bar_new();
  gtk_header_bar_set_title(GTK_HEADER_BAR(header), gtk_window_get_title(window));
  gtk_header_bar_set_show_close_button(GTK_HEADER_BAR(header), TRUE);
  GtkWidget* button = gtk_menu_button_new();
  gtk_button_set_image(GTK_BUTTON(button), gtk_image_new_from_icon_name("open-menu-symbolic", GTK_ICON_SIZE_BUTTON));
  gtk_widget_set_tooltip_text(button, "Menu");
  GtkWidget* menu = gtk_menu_new();
  GtkAccelGroup* accels = gtk_accel_group_new();
  gtk_window_add_accel_group(window, accels);
  gtk_menu_set_accel_group(GTK_MENU(menu), accels);
  menu_entries_.clear();
  for (auto& entry : entries) {
    auto& kept = *menu_entries_.emplace_back(std::make_unique<gtk_menu_entry_t>(std::move(entry)));
    GtkWidget* item = gtk_menu_item_new_with_mnemonic(kept.label.c_str());
    g_signal_connect(item, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
                       auto* e = static_cast<gtk_menu_entry_t*>(data);
                       if (e->action) e->action();
                     }),
                     &kept);
    guint key = 0;
    GdkModifierType mods{};
    if (!kept.accelerator.empty()) gtk_accelerator_parse(kept.accelerator.c_str(), &key, &mods);
    if (key != 0) gtk_widget_add_accelerator(item, "activate", accels, key, mods, GTK_ACCEL_VISIBLE);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  }
  g_object_unref(accels);
  gtk_widget_show_all(menu);
  gtk_menu_button_set_popup(GTK_MENU_BUTTON(button), menu);
  gtk_header_bar_pack_end(GTK_HEADER_BAR(header), button);
  gtk_widget_show_all(header);
  gtk_window_set_titlebar(window, header);
}

void gtk_ui_platform_t::set_close_request_handler(std::function<void()> on_close) { on_close_ = std::move(on_close); }

void gtk_ui_platform_t::set_activation_handler(std::function<void(bool)> on_change) {
  on_activation_ = std::move(on_change);
}

bool gtk_ui_platform_t::application_active() const {
  return std::any_of(windows_.begin(), windows_.end(), [](GtkWindow* w) { return gtk_window_is_active(w) != FALSE; });
}

void gtk_ui_platform_t::run() { gtk_main(); }
void gtk_ui_platform_t::quit() {
  // A warning runs a loop of its own inside the main loop: it is dismissed first, or the
  // application would sit in it after the main loop was told to end.
  if (running_dialog_ != nullptr) gtk_dialog_response(GTK_DIALOG(running_dialog_), GTK_RESPONSE_DELETE_EVENT);
  if (gtk_main_level() > 0) gtk_main_quit();
}

void gtk_ui_platform_t::window_created(GtkWindow* window) {
  windows_.push_back(window);
  g_signal_connect(window, "notify::is-active", G_CALLBACK(+[](GObject*, GParamSpec*, gpointer self) {
                     static_cast<gtk_ui_platform_t*>(self)->activation_may_have_changed();
                   }),
                   this);
}

void gtk_ui_platform_t::window_destroyed(GtkWindow* window) {
  g_signal_handlers_disconnect_by_data(window, this);
  windows_.erase(std::remove(windows_.begin(), windows_.end(), window), windows_.end());
  activation_may_have_changed();
  give_back_freed_memory_when_idle();
}

// Closing a window comes with megabytes of small and mid-sized blocks freed (on Cancel the
// engine's filters, rebuilt by the restart; a web view that was not kept). glibc returns freed
// memory to the system only from the top of the heap, so without a trim every open-and-close
// left the process a few tens of KiB larger for good. The audio threads never allocate, so the
// arena locks the trim takes are never wanted by them.
void gtk_ui_platform_t::give_back_freed_memory_when_idle() {
  if (trim_source_ != 0) return;
  trim_source_ = g_idle_add_full(
      G_PRIORITY_LOW,
      [](gpointer self) -> gboolean {
        static_cast<gtk_ui_platform_t*>(self)->trim_source_ = 0;
        malloc_trim(0);
        return G_SOURCE_REMOVE;
      },
      this, nullptr);
}

void gtk_ui_platform_t::activation_may_have_changed() {
  // Focus moving between two of our windows passes through "none active"; the check waits
  // until the main loop is idle so that only a real change of the whole application counts.
  if (activation_check_ != 0) return;
  activation_check_ = g_idle_add(
      [](gpointer self) -> gboolean {
        auto* me = static_cast<gtk_ui_platform_t*>(self);
        me->activation_check_ = 0;
        const bool active = me->application_active();
        if (active == me->active_) return G_SOURCE_REMOVE;
        me->active_ = active;
        if (me->on_activation_) me->on_activation_(active);
        return G_SOURCE_REMOVE;
      },
      this);
}
