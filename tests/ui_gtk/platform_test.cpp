// The GTK platform on a private X server: timers, the main-thread queue, windows, the modal
// warning, the global key monitor (fed by xdotool) and finding the pages.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "gtk_fixture.h"
#include "support/temp_dir.h"
#include "ui_gtk/glib_main_queue.h"
#include "ui_gtk/gtk_ui_platform.h"
#include "ui_gtk/gtk_web_view_backend.h"

namespace {

using ui_gtk_test::pump_for;
using ui_gtk_test::pump_until;

class platform_test : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!ui_gtk_test::gtk_ready(why)) GTEST_SKIP() << "no X server: " << why;
    platform = std::make_unique<gtk_ui_platform_t>();
  }
  std::unique_ptr<gtk_ui_platform_t> platform;
};

TEST_F(platform_test, timers_repeat_until_stopped_even_from_their_own_tick) {
  int ticks = 0;
  uint64_t handle = 0;
  handle = platform->start_repeating_timer(10, [&] {
    if (++ticks == 3) platform->stop_repeating_timer(handle);
  });
  EXPECT_NE(handle, 0u);
  ASSERT_TRUE(pump_until([&] { return ticks == 3; }, 5000));
  pump_for(100);
  EXPECT_EQ(ticks, 3);
  platform->stop_repeating_timer(handle);  // already stopped: ignored
  platform->stop_repeating_timer(12345);   // unknown: ignored
}

TEST_F(platform_test, posts_from_many_threads_run_on_the_main_thread_in_each_threads_order) {
  const auto main_id = std::this_thread::get_id();
  std::vector<std::pair<int, int>> ran;
  std::atomic<bool> off_main{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        platform->post_to_main_thread([&, t, i] {
          if (std::this_thread::get_id() != main_id) off_main = true;
          ran.emplace_back(t, i);
        });
      }
    });
  }
  for (auto& th : threads) th.join();
  ASSERT_TRUE(pump_until([&] { return ran.size() == 2000; }, 5000));
  EXPECT_FALSE(off_main);
  int next[4] = {};
  for (const auto& [t, i] : ran) EXPECT_EQ(i, next[t]++) << "thread " << t;
}

TEST_F(platform_test, a_queue_gone_drops_what_it_still_held) {
  int ran = 0;
  {
    glib_main_queue_t queue;
    queue.post([&] { ++ran; });
  }
  pump_for(50);
  EXPECT_EQ(ran, 0);
}

TEST_F(platform_test, windows_take_the_page_and_give_it_back_when_closed) {
  web_view_t view(platform->create_web_view_backend(), ui_gtk_test::fixture_page("bridge.html"), 530, 740);
  EXPECT_EQ(platform->live_views().size(), 1u);
  ui_window_options_t options{"Settings", 530, 740, false, &platform->main_window()};
  auto window = platform->open_window(view, options);
  auto* gtk_window = dynamic_cast<gtk_ui_window_t*>(window.get());
  ASSERT_NE(gtk_window, nullptr);
  EXPECT_FALSE(gtk_window_get_deletable(gtk_window->window()));
  EXPECT_EQ(gtk_window_get_transient_for(gtk_window->window()), platform->gtk_main_window().window());
  EXPECT_STREQ(gtk_window_get_title(gtk_window->window()), "Settings");
  window->present();
  ASSERT_TRUE(pump_until([&] { return view.page_ready(); }));
  auto* widget = static_cast<GtkWidget*>(view.get_native_pointer());
  EXPECT_TRUE(gtk_widget_get_mapped(widget));
  window.reset();
  // The page belongs to its web view, which outlives the window (kept hidden for the page).
  EXPECT_FALSE(gtk_widget_get_mapped(widget));
  EXPECT_TRUE(GTK_IS_WIDGET(widget));
  platform->main_window().set_content(view);
  platform->main_window().set_content_size(500, 574);
  platform->main_window().present();
  pump_until([&] { return gtk_widget_get_mapped(widget); }, 5000);
  EXPECT_TRUE(gtk_widget_get_mapped(widget));
  int width = 0, height = 0;
  pump_until([&] {
    gtk_window_get_size(platform->gtk_main_window().window(), &width, &height);
    return width == 500 && height == 574;
  }, 5000);
  EXPECT_EQ(width, 500);
  EXPECT_EQ(height, 574);
}

// Opening and closing a window again and again (the settings window) must not grow the
// process: the closed window and its page's view come back for the next window of that page,
// with the page loaded anew and its new start-up object.
TEST_F(platform_test, a_closed_window_and_its_view_come_back_for_the_next_window_of_that_page) {
  std::vector<nlohmann::json> hello;
  auto open_page = [&](const std::string& page, int round) {
    return std::make_unique<web_view_t>(
        platform->create_web_view_backend(), ui_gtk_test::fixture_page(page), 530, 740,
        std::initializer_list<web_view_named_cb_t>{{"js2cpp_hello", [&](const nlohmann::json& m) { hello.push_back(m); }}},
        nlohmann::json{{"round", round}});
  };
  const ui_window_options_t options{"Settings", 530, 740, false, &platform->main_window()};
  auto view = open_page("bridge.html", 1);
  auto window = platform->open_window(*view, options);
  window->present();
  ASSERT_TRUE(pump_until([&] { return view->page_ready() && hello.size() == 1; }));
  GtkWindow* first_window = dynamic_cast<gtk_ui_window_t&>(*window).window();
  void* first_page = view->get_native_pointer();
  window.reset();
  view.reset();
  pump_for(100);

  view = open_page("bridge.html", 2);
  EXPECT_EQ(view->get_native_pointer(), first_page);
  window = platform->open_window(*view, options);
  EXPECT_EQ(dynamic_cast<gtk_ui_window_t&>(*window).window(), first_window);
  window->present();
  ASSERT_TRUE(pump_until([&] { return view->page_ready() && hello.size() == 2; }));
  EXPECT_EQ(hello[1]["kv_cpp_seen"], (nlohmann::json{{"round", 2}}));
  EXPECT_TRUE(gtk_widget_get_mapped(static_cast<GtkWidget*>(first_page)));

  // Another page gets a view of its own while this one is in use.
  auto other = open_page("frame.html", 3);
  EXPECT_NE(other->get_native_pointer(), first_page);
}

TEST_F(platform_test, the_warning_is_modal_with_one_ok_button_and_returns_when_dismissed) {
  std::string seen_title, seen_text;
  int buttons = 0;
  g_timeout_add(
      200,
      [](gpointer data) -> gboolean {
        std::unique_ptr<std::tuple<std::string*, std::string*, int*>> out(
            static_cast<std::tuple<std::string*, std::string*, int*>*>(data));
        GList* toplevels = gtk_window_list_toplevels();
        for (GList* l = toplevels; l != nullptr; l = l->next) {
          if (!GTK_IS_MESSAGE_DIALOG(l->data)) continue;
          GtkWidget* dialog = GTK_WIDGET(l->data);
          gchar *primary = nullptr, *secondary = nullptr;
          g_object_get(dialog, "text", &primary, "secondary-text", &secondary, nullptr);
          *std::get<0>(*out) = primary != nullptr ? primary : "";
          *std::get<1>(*out) = secondary != nullptr ? secondary : "";
          g_free(primary);
          g_free(secondary);
          for (int response : {GTK_RESPONSE_OK, GTK_RESPONSE_CANCEL, GTK_RESPONSE_CLOSE, GTK_RESPONSE_YES, GTK_RESPONSE_NO}) {
            if (gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), response) != nullptr) ++*std::get<2>(*out);
          }
          EXPECT_NE(gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK), nullptr);
          EXPECT_TRUE(gtk_window_get_modal(GTK_WINDOW(dialog)));
          gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
        }
        g_list_free(toplevels);
        return G_SOURCE_REMOVE;
      },
      new std::tuple<std::string*, std::string*, int*>(&seen_title, &seen_text, &buttons));
  platform->show_warning("Unsupported Buffer Size", "Impossible to find a common buffer size for selected devices");
  EXPECT_EQ(seen_title, "Unsupported Buffer Size");
  EXPECT_EQ(seen_text, "Impossible to find a common buffer size for selected devices");
  EXPECT_EQ(buttons, 1);
}

// The open file chooser, if any.
GtkWidget* open_file_chooser() {
  GtkWidget* found = nullptr;
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* l = toplevels; l != nullptr; l = l->next) {
    if (GTK_IS_FILE_CHOOSER_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data))) found = GTK_WIDGET(l->data);
  }
  g_list_free(toplevels);
  return found;
}

// Modal for the window asked, the patterns offered first and every file after; the answer
// comes from the main loop: the chosen file, or "" when cancelled, and none once the platform
// is gone.
TEST_F(platform_test, the_file_chooser_answers_with_the_chosen_file_or_nothing) {
  test_support::temp_dir_t dir;
  const std::string path = dir.file("ears.sofa");
  std::ofstream(path) << "a set";
  std::vector<std::string> answers;
  ui_file_choice_t choice;
  choice.title = "Personal HRTF set";
  choice.filter_name = "SOFA files";
  choice.patterns = {"*.sofa"};
  choice.transient_for = &platform->main_window();
  auto answer = [&](const std::string& chosen) { answers.push_back(chosen); };

  platform->choose_file(choice, answer);
  GtkWidget* dialog = nullptr;
  ASSERT_TRUE(pump_until([&] { return (dialog = open_file_chooser()) != nullptr; }, 5000));
  EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(dialog)), "Personal HRTF set");
  EXPECT_TRUE(gtk_window_get_modal(GTK_WINDOW(dialog)));
  EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(dialog)), platform->gtk_main_window().window());
  GSList* filters = gtk_file_chooser_list_filters(GTK_FILE_CHOOSER(dialog));
  ASSERT_EQ(g_slist_length(filters), 2u);
  EXPECT_STREQ(gtk_file_filter_get_name(GTK_FILE_FILTER(filters->data)), "SOFA files");
  g_slist_free(filters);
  gtk_file_chooser_set_filename(GTK_FILE_CHOOSER(dialog), path.c_str());
  auto selected = [&] {
    gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
    const bool same = name != nullptr && path == name;
    g_free(name);
    return same;
  };
  ASSERT_TRUE(pump_until(selected, 5000));
  EXPECT_TRUE(answers.empty());
  gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  pump_for(50);
  EXPECT_EQ(answers, (std::vector<std::string>{path}));
  EXPECT_EQ(open_file_chooser(), nullptr);

  platform->choose_file(choice, answer);
  ASSERT_TRUE(pump_until([&] { return (dialog = open_file_chooser()) != nullptr; }, 5000));
  gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
  pump_for(50);
  EXPECT_EQ(answers, (std::vector<std::string>{path, ""}));

  platform->choose_file(choice, answer);
  ASSERT_TRUE(pump_until([] { return open_file_chooser() != nullptr; }, 5000));
  platform.reset();
  pump_for(50);
  EXPECT_EQ(answers.size(), 2u);
  EXPECT_EQ(open_file_chooser(), nullptr);
}

TEST_F(platform_test, the_global_key_monitor_sees_keys_typed_into_other_programs) {
  ASSERT_TRUE(platform->global_key_monitor_available());
  std::vector<ui_key_press_t> presses;
  ASSERT_TRUE(platform->install_global_key_monitor([&](const ui_key_press_t& p) { presses.push_back(p); }));
  // No window of ours has the focus: xdotool types to the root window.
  auto& x = ui_gtk_test::x_session();
  ASSERT_EQ(x.run({"xdotool", "key", "a", "ctrl+shift+F5"}), 0) << x.read("tool.log");
  ASSERT_TRUE(pump_until([&] { return presses.size() >= 2; }, 5000));
  const auto a = std::find_if(presses.begin(), presses.end(), [](const auto& p) { return p.keyval == 'a'; });
  ASSERT_NE(a, presses.end());
  EXPECT_EQ(a->hardware_keycode, 38u);  // the evdev code of A + 8
  const auto f5 = std::find_if(presses.begin(), presses.end(), [](const auto& p) { return p.keyval == GDK_KEY_F5; });
  ASSERT_NE(f5, presses.end());
  EXPECT_EQ(f5->state & (GDK_CONTROL_MASK | GDK_SHIFT_MASK), static_cast<uint32_t>(GDK_CONTROL_MASK | GDK_SHIFT_MASK));
}

TEST_F(platform_test, a_parameter_drag_hides_the_pointer_and_puts_it_back_where_it_was) {
  platform->main_window().present();
  GtkWindow* window = platform->gtk_main_window().window();
  ASSERT_TRUE(pump_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(window)); }, 5000));
  GdkDisplay* display = gdk_display_get_default();
  GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
  GdkScreen* screen = gdk_display_get_default_screen(display);
  auto position = [&] {
    int x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    return std::pair{x, y};
  };
  gdk_device_warp(pointer, screen, 123, 234);
  ASSERT_TRUE(pump_until([&] { return position() == std::pair{123, 234}; }, 5000));
  platform->hide_pointer_and_remember_position();
  GdkCursor* cursor = gdk_window_get_cursor(gtk_widget_get_window(GTK_WIDGET(window)));
  ASSERT_NE(cursor, nullptr);
  EXPECT_EQ(gdk_cursor_get_cursor_type(cursor), GDK_BLANK_CURSOR);
  gdk_device_warp(pointer, screen, 600, 700);  // the drag moves it
  pump_for(50);
  platform->restore_pointer_position_and_show();
  EXPECT_TRUE(pump_until([&] { return position() == std::pair{123, 234}; }, 5000));
  EXPECT_EQ(gdk_window_get_cursor(gtk_widget_get_window(GTK_WIDGET(window))), nullptr);
}

TEST(find_html_path, finds_pages_beside_the_program_then_in_share_and_logs_when_missing) {
  // The test program's folder holds a symlinked copy of the fixtures as "html" (see CMake).
  static const char anchor[] = "anchor";
  const std::string beside = find_html_path(anchor, "../..", "html/bridge.html");
  EXPECT_TRUE(std::filesystem::is_regular_file(beside)) << beside;
  EXPECT_TRUE(std::filesystem::path(beside).is_absolute());
  EXPECT_EQ(find_html_path(anchor, "../..", "html/nope.html"), "");
  int on_stack = 0;
  EXPECT_EQ(find_html_path(&on_stack, "../..", "html/bridge.html"), "");
}

}  // namespace
