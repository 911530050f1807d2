// The meters on the real stack: GTK 3, a GtkGLArea over a page-like widget, Mesa's GL on a
// private Xvfb. Frames are read back from the GL area and from the window; a click on a
// button under the meters must reach the button.
#include <epoxy/gl.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "meters/glyph_atlas.h"
#include "meters/gtk/meter_gl_area.h"
#include "meters/meter_geometry.h"
#include "meters/waveform_feed.h"
#include "support/x_session.h"

namespace {

// Created by the environment's SetUp before any test runs and deleted in its TearDown; fixtures
// read it only to report why they skipped.
test_support::x_session_t* g_server = nullptr;

// If the X session does not come up, GTK is never initialised and gtk_ready stays false, so every
// X test skips instead of failing. GDK_BACKEND is set before gtk_init_check so GTK picks the
// private X server. NO_AT_BRIDGE keeps GTK off the accessibility bus.
class xvfb_environment_t : public ::testing::Environment {
 public:
  void SetUp() override {
    g_server = new test_support::x_session_t();
    if (!g_server->ready()) return;
    setenv("GDK_BACKEND", "x11", 1);
    setenv("NO_AT_BRIDGE", "1", 1);
    gtk_ready = gtk_init_check(nullptr, nullptr);
  }
  void TearDown() override {
    // The display stays open: the process ends right after, and GTK cannot close it cleanly.
    delete g_server;
    g_server = nullptr;
  }
  static inline bool gtk_ready = false;
};

// Registered during static initialisation so that Google Test sets it up before the first test;
// Google Test owns the object from then on.
const auto* const g_environment = ::testing::AddGlobalTestEnvironment(new xvfb_environment_t);

// Runs non-blocking iterations of the default GLib main context until done() holds, and returns
// false once the deadline passes. When an iteration dispatched nothing, it sleeps 1 ms rather than
// spinning. Called with a predicate that is never true, it simply pumps events for timeout_ms.
template <typename P>
bool pump_until(P done, int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Stream 0 gives two rows, -30 dB and +6 dB, with peaks of -6 and +6. Stream 1 sits at the -72 dB
// floor. Any other stream number leaves out untouched. The vectors are public so a test can change
// a level while the view runs.
struct fixed_provider_t final : metal_meter_data_provider_it {
  std::vector<float> levels[2] = {{-30.0f, 6.0f}, {-72.0f, -72.0f}};
  std::vector<float> peaks[2] = {{-6.0f, 6.0f}, {-72.0f, -72.0f}};
  void metal_load_meters(std::vector<float>& out, int which, bool want_peaks) override {
    if (which == 0 || which == 1) out = want_peaks ? peaks[which] : levels[which];
  }
};

constexpr int c_channels = 12;
constexpr int c_meter_x = 18, c_meter_y = 40;
// 12 rows of 12 points plus 152 gives a 296-point-high meter area.
constexpr int c_meter_w = 430, c_meter_h = c_channels * 12 + 152;
// The meters start at (18, 40), so the 120 by 24 button covers meter-local x 20 to 140 and y 0 to
// 24, which takes in row 0's bar (y 3 to 9) and row 1's bar (y 15 to 21).
constexpr int c_button_x = 38, c_button_y = 40;  // under the first two bars

struct rgba8_t {
  int r, g, b, a;
};

class meters_on_x : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!xvfb_environment_t::gtk_ready) GTEST_SKIP() << "no X server: " << (g_server ? g_server->why_not() : "");
    // The view draws the stripes, text and waveform slots and reads its levels through a pointer
    // to the fixture's provider.
    view = std::make_shared<meter_view_t>(c_meter_w, c_meter_h, metal_meter_stream_descriptors(c_channels, 0, 0),
                                          &provider,
                                          std::vector{metal_rendering_slot_stripes, metal_rendering_slot_text,
                                                      metal_rendering_slot_waveform});
    // Page coordinates: every pixel a test reads from the window is the meter-local position plus
    // (18, 40).
    view->set_top_left_position(c_meter_x, c_meter_y);

    // The page: a dark background and a button partly under the meters.
    GtkWidget* page = gtk_fixed_new();
    GtkWidget* background = gtk_drawing_area_new();
    gtk_widget_set_size_request(background, 500, 574);
    // The page is painted a flat 0x20 grey, so any window pixel the meters leave transparent reads
    // exactly that value.
    g_signal_connect(background, "draw", G_CALLBACK(+[](GtkWidget*, cairo_t* cr, gpointer) -> gboolean {
                       cairo_set_source_rgb(cr, 0x20 / 255.0, 0x20 / 255.0, 0x20 / 255.0);
                       cairo_paint(cr);
                       return TRUE;
                     }), nullptr);
    gtk_fixed_put(GTK_FIXED(page), background, 0, 0);
    button = gtk_button_new_with_label("page control");
    gtk_widget_set_size_request(button, 120, 24);
    g_signal_connect(button, "clicked", G_CALLBACK(+[](GtkButton*, gpointer self) {
                       ++static_cast<meters_on_x*>(self)->clicks;
                     }), this);
    gtk_fixed_put(GTK_FIXED(page), button, c_button_x, c_button_y);

    host = std::make_unique<meter_gl_area_t>(view, page);
    // Set before the window is shown so the very first rendered frame is already copied into
    // `frame`.
    host->set_after_render(&meters_on_x::read_back, this);
    window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 500, 574);
    gtk_container_add(GTK_CONTAINER(window), host->overlay());
    gtk_widget_show_all(window);
    // Waits up to 10 s for the first GL frame, then pumps another 200 ms so the window's own
    // drawing is done before a test reads the screen.
    ASSERT_TRUE(pump_until([&] { return view->frames_drawn() >= 1; }, 10000)) << "no frames drawn";
    pump_until([] { return false; }, 200);  // the window's own drawing settles
    ASSERT_TRUE(host->realized());
  }

  void TearDown() override {
    if (window) gtk_widget_destroy(window);
    host.reset();
    // Lets GTK handle the work queued by the destroy before the next test builds a new window.
    pump_until([] { return false; }, 50);
  }

  // In the GL area's render signal, right after the meters were drawn: its framebuffer, top row first.
  static void read_back(void* context, int width, int height) {
    auto* self = static_cast<meters_on_x*>(context);
    // glReadPixels returns the bottom row first, so the rows are flipped into `frame` top row
    // first. Pack alignment 1 keeps each row exactly width x 4 bytes with no padding.
    std::vector<uint8_t> rows(static_cast<size_t>(width) * static_cast<size_t>(height) * 4);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadPixels(0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, rows.data());
    self->frame.assign(rows.size(), 0);
    const size_t stride = static_cast<size_t>(width) * 4;
    for (int y = 0; y < height; ++y) {
      std::copy_n(&rows[static_cast<size_t>(height - 1 - y) * stride], stride, &self->frame[static_cast<size_t>(y) * stride]);
    }
    // The GL area's pixel size; the first test checks that it equals the meter size, 430 by 296.
    self->frame_w = width;
    self->frame_h = height;
  }

  // Reads RGBA at (x, y), with the origin at the top-left of the last frame read back. x and y
  // must lie inside frame_w by frame_h.
  rgba8_t at(int x, int y) const {
    const uint8_t* p = &frame[(static_cast<size_t>(y) * static_cast<size_t>(frame_w) + static_cast<size_t>(x)) * 4];
    return {p[0], p[1], p[2], p[3]};
  }

  // The last column of row y that anything was drawn in, from x0 on.
  int last_drawn_column(int y, int x0, int x1) const {
    int last = -1;
    for (int x = x0; x < x1; ++x) {
      if (at(x, y).a > 0) last = x;
    }
    // -1 when no pixel in [x0, x1) has any alpha.
    return last;
  }

  // Declared before view and host, so it is destroyed after both and stays alive for as long as
  // the view can call it.
  fixed_provider_t provider;
  std::shared_ptr<meter_view_t> view;
  std::unique_ptr<meter_gl_area_t> host;
  GtkWidget* window = nullptr;
  GtkWidget* button = nullptr;
  int clicks = 0;
  std::vector<uint8_t> frame;
  int frame_w = 0, frame_h = 0;
};

TEST_F(meters_on_x, bars_have_the_colour_and_length_of_their_level) {
  ASSERT_EQ(frame_w, c_meter_w);
  ASSERT_EQ(frame_h, c_meter_h);
  // Row 0 at -30 dB: white from x 11 to 11 + 284 / 2 = 153 (exclusive), 6 pixels high from y 3.
  const rgba8_t white = at(100, 6);
  EXPECT_EQ((std::vector<int>{white.r, white.g, white.b, white.a}), (std::vector<int>{255, 255, 255, 255}));
  // GL fills a pixel when its centre lies inside the bar: pixel 152's centre, 152.5, is inside the
  // end at 153; pixel 153's is not.
  EXPECT_EQ(last_drawn_column(6, 0, 300), 152);
  EXPECT_EQ(at(100, 2).a, 0) << "above the bar";
  EXPECT_EQ(at(100, 9).a, 0) << "below the bar";
  // Row 1 at +6 dB: red, to 11 + 284 * 78 / 84 = 274.7.
  const rgba8_t red = at(100, 18);
  EXPECT_EQ((std::vector<int>{red.r, red.g, red.b, red.a}), (std::vector<int>{255, 0, 0, 255}));
  // Allowed to be off by one, since the end at 274.7 puts pixel 274's centre, 274.5, just inside
  // it.
  EXPECT_NEAR(last_drawn_column(18, 0, 300), 274, 1);
  // Rows without a value are empty.
  for (int row = 2; row < c_channels; ++row) EXPECT_EQ(last_drawn_column(3 + row * 12 + 3, 0, 300), -1) << row;
}

TEST_F(meters_on_x, peak_texts_match_their_glyphs_and_colours) {
  // The text layer as the atlas and the quads predict it, blended in drawing order.
  meter_glyph_atlas_t atlas;
  std::string error;
  ASSERT_TRUE(meter_build_glyph_atlas(1.0f, atlas, error)) << error;
  // Each pixel's coverage and colour, built by source-over blending of each glyph quad's atlas
  // coverage in the order the quads come out.
  std::vector<float> alpha(static_cast<size_t>(frame_w * frame_h), 0.0f);
  std::vector<meter_rgba_t> colour(alpha.size(), meter_rgba_t{});
  for (const auto& d : metal_meter_stream_descriptors(c_channels, 0, 0)) {
    std::vector<meter_text_run_t> runs;
    meter_text_runs(d, provider.peaks[d.stream], runs);
    std::vector<meter_text_vertex_t> v;
    meter_text_vertices(d, runs, 1.0f, atlas.layout, v);
    // Each glyph quad is six vertices: v[q] is its top-left corner and v[q + 4] the bottom-right.
    // At scale 1 a quad is exactly its cell's size, so atlas pixels map one to one onto frame
    // pixels, with the cell's left column recovered from u.
    for (size_t q = 0; q < v.size(); q += 6) {
      const int x0 = static_cast<int>(v[q].x), y0 = static_cast<int>(v[q].y);
      const int x1 = static_cast<int>(v[q + 4].x), y1 = static_cast<int>(v[q + 4].y);
      const int cell_x = static_cast<int>(std::lround(v[q].u * static_cast<float>(atlas.layout.width_px)));
      // Rows above the frame, such as row 0's text starting at y -3, are clipped.
      for (int y = std::max(y0, 0); y < std::min(y1, frame_h); ++y) {
        for (int x = x0; x < std::min(x1, frame_w); ++x) {
          const float c = atlas.pixels[static_cast<size_t>((y - y0) * atlas.layout.width_px + cell_x + x - x0)] / 255.0f;
          const size_t i = static_cast<size_t>(y * frame_w + x);
          alpha[i] = c + alpha[i] * (1 - c);
          for (int k = 0; k < 3; ++k) colour[i][static_cast<size_t>(k)] = v[q].colour[static_cast<size_t>(k)] * c + colour[i][static_cast<size_t>(k)] * (1 - c);
        }
      }
    }
  }
  int compared = 0, inked = 0;
  for (int y = 0; y < frame_h; ++y) {
    // Only columns from 300 on are checked: the bars end by x 295 and the texts start at 305, so
    // this strip holds the text layer alone.
    for (int x = 300; x < frame_w; ++x) {
      const size_t i = static_cast<size_t>(y * frame_w + x);
      // A tolerance of 2.5 covers 8-bit rounding of alpha.
      ASSERT_NEAR(at(x, y).a, alpha[i] * 255.0f, 2.5f) << "x " << x << " y " << y;
      ++compared;
      // Colour is compared only where coverage is nearly full; there, blended and premultiplied
      // colour agree, and at partly covered edges they would not.
      if (alpha[i] < 0.99f) continue;
      ++inked;
      EXPECT_NEAR(at(x, y).r, colour[i][0] * 255.0f, 2.5f) << "x " << x << " y " << y;
      EXPECT_NEAR(at(x, y).g, colour[i][1] * 255.0f, 2.5f) << "x " << x << " y " << y;
      EXPECT_NEAR(at(x, y).b, colour[i][2] * 255.0f, 2.5f) << "x " << x << " y " << y;
    }
  }
  EXPECT_GT(inked, 40) << "the texts are there";
  // "-06.0" in the warning colour on row 0 and "+06.0" in red on row 1.
  bool yellow = false, red = false;
  for (int x = 305; x < 340; ++x) {
    // The warning colour 0xfffb50 has high green and low blue; row 0's text spans y -3 to 13, so y
    // 0 to 8 lies inside it.
    for (int y = 0; y < 9; ++y) yellow |= at(x, y).a == 255 && at(x, y).b < 100 && at(x, y).g > 240;
    // Pure red: high red, almost no green, in row 1's text at y 9 to 25.
    for (int y = 14; y < 22; ++y) red |= at(x, y).a == 255 && at(x, y).g < 10 && at(x, y).r > 250;
  }
  EXPECT_TRUE(yellow);
  EXPECT_TRUE(red);
}

TEST_F(meters_on_x, window_shows_the_meters_over_the_page_and_clicks_reach_the_page) {
  GdkWindow* gdk_window = gtk_widget_get_window(window);
  // Reads the window itself, so the check covers the GL area composited over the page, not just
  // the GL framebuffer.
  GdkPixbuf* shot = gdk_pixbuf_get_from_window(gdk_window, 0, 0, 500, 300);
  ASSERT_NE(shot, nullptr);
  const int stride = gdk_pixbuf_get_rowstride(shot), channels = gdk_pixbuf_get_n_channels(shot);
  const guchar* pixels = gdk_pixbuf_get_pixels(shot);
  auto pixel = [&](int x, int y) {
    const guchar* p = pixels + y * stride + x * channels;
    return std::vector<int>{p[0], p[1], p[2]};
  };
  // Window (118, 46) lies on the -30 dB bar, which ends at 18 + 153, and also inside the button,
  // so white here shows the meters are drawn above the page.
  EXPECT_EQ(pixel(c_meter_x + 100, c_meter_y + 6), (std::vector<int>{255, 255, 255})) << "bar over the button";
  // At x 218 the bar has ended; the GL area is transparent there and the page's grey shows through
  // unchanged.
  EXPECT_EQ(pixel(c_meter_x + 200, c_meter_y + 6), (std::vector<int>{0x20, 0x20, 0x20})) << "page beside the bar";
  EXPECT_EQ(pixel(c_meter_x + 100, c_meter_y + 18), (std::vector<int>{255, 0, 0}));
  g_object_unref(shot);

  GtkWidget* area = host->meter_widget();
  // The meter widget cannot take focus, tells accessibility tools it is redundant, and has a
  // pass-through GDK window, so pointer input goes to the widgets beneath it.
  EXPECT_FALSE(gtk_widget_get_can_focus(area));
  EXPECT_EQ(atk_object_get_role(gtk_widget_get_accessible(area)), ATK_ROLE_REDUNDANT_OBJECT);
  EXPECT_TRUE(gdk_window_get_pass_through(gtk_widget_get_window(area)));

  // Click on the white bar, right above the page's button.
  gint origin_x = 0, origin_y = 0;
  gdk_window_get_origin(gdk_window, &origin_x, &origin_y);
  // xdotool works in screen coordinates, so the window's origin is added. Meter-local (60, 6) is
  // on row 0's white bar and also inside the button.
  const std::string x = std::to_string(origin_x + c_meter_x + 60), y = std::to_string(origin_y + c_meter_y + 6);
  // The command runs in the private X session with a 10 s limit and must exit with status 0.
  ASSERT_EQ(g_server->run({"xdotool", "mousemove", "--sync", x, y, "click", "1"}, 10000), 0) << "xdotool failed";
  EXPECT_TRUE(pump_until([&] { return clicks > 0; }, 5000)) << "the click did not reach the button under the meters";
}

TEST_F(meters_on_x, nothing_is_drawn_while_hidden) {
  view->set_visible(false);
  // Gives any frame already under way time to finish before the count is taken.
  pump_until([] { return false; }, 100);
  const uint64_t frames = view->frames_drawn();
  pump_until([] { return false; }, 300);
  EXPECT_EQ(view->frames_drawn(), frames);
  view->set_visible(true);
  EXPECT_TRUE(pump_until([&] { return view->frames_drawn() > frames; }, 5000));
  // Hiding and showing again keeps the atlas: one build for the whole test.
  EXPECT_EQ(view->atlas_builds(), 1) << "the atlas is built once per scale";
}

TEST_F(meters_on_x, still_values_draw_no_new_frames_until_they_change) {
  // Lets the frames from setup settle, so any later frame would come from a change.
  pump_until([] { return false; }, 100);
  const uint64_t frames = view->frames_drawn();
  pump_until([] { return false; }, 400);
  EXPECT_EQ(view->frames_drawn(), frames) << "nothing changed: nothing drawn";
  // Row 0 of stream 0 goes from -30 to 0 dB. The view must notice this on its own and draw again.
  provider.levels[0][0] = 0.0f;
  ASSERT_TRUE(pump_until([&] { return view->frames_drawn() > frames; }, 5000));
  pump_until([] { return false; }, 100);
  // 11 + 284 x 72 / 84 = 254.43. Pixel 253's centre, 253.5, lies inside that end and pixel 254's
  // does not.
  EXPECT_EQ(last_drawn_column(6, 0, 300), 253) << "the bar shows the new level: 0 dB ends at 254.4";
}

TEST(meters_on_x_overlay, meters_join_and_leave_an_existing_page_overlay) {
  if (!xvfb_environment_t::gtk_ready) GTEST_SKIP() << "no X server";
  fixed_provider_t provider;
  auto view = std::make_shared<meter_view_t>(c_meter_w, c_meter_h, metal_meter_stream_descriptors(c_channels, 0, 0),
                                             &provider, std::vector{metal_rendering_slot_stripes});
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  // The window already holds its page in a GtkOverlay, so the host is handed that overlay instead
  // of creating its own.
  GtkWidget* overlay = gtk_overlay_new();  // as a window that already shows its page in an overlay
  GtkWidget* page = gtk_drawing_area_new();
  gtk_widget_set_size_request(page, 500, 574);
  gtk_container_add(GTK_CONTAINER(overlay), page);
  gtk_container_add(GTK_CONTAINER(window), overlay);
  gtk_widget_show_all(window);
  auto host = std::make_unique<meter_gl_area_t>(view, GTK_OVERLAY(overlay));
  // The host reports the existing overlay rather than a new one.
  EXPECT_EQ(host->overlay(), overlay);
  EXPECT_TRUE(pump_until([&] { return view->frames_drawn() >= 1; }, 10000));
  auto children = [&] {
    GList* list = gtk_container_get_children(GTK_CONTAINER(overlay));
    const guint n = g_list_length(list);
    g_list_free(list);
    return n;
  };
  // Page plus meters. Dropping the host removes only the meter child it added.
  EXPECT_EQ(children(), 2u);
  host.reset();  // the meters go, the page stays
  EXPECT_EQ(children(), 1u);
  pump_until([] { return false; }, 100);
  gtk_widget_destroy(window);
  pump_until([] { return false; }, 50);
}

TEST_F(meters_on_x, waveform_lanes_show_the_signal_envelope) {
  // Two lanes below the bars: lane 0 gets a steady 0.5, lane 1 silence.
  auto d = cs_waveform_descriptor;
  d.channels = 2;
  d.lane_origin_y = 190;
  view->set_waveform_descriptor(d);
  auto feed = view->waveform_feed();
  ASSERT_TRUE(feed);
  // Two channels at 48000 Hz; 512 frames at that rate last 10.67 ms, which is where the thread's
  // period comes from.
  feed->reset(2, 48000);
  feed->pre_heat(512);
  // A thread plays the host's audio thread: a 512-frame block every 10.67 ms.
  std::atomic<bool> running{true};
  // Keeps to the schedule with sleep_until on an absolute next_block time, so time spent in
  // process_waveform does not add up as drift.
  std::thread audio([&] {
    const std::vector<float> half(512, 0.5f), zero(512, 0.0f);
    const float* channels[] = {half.data(), zero.data()};
    auto next_block = std::chrono::steady_clock::now();
    while (running) {
      feed->process_waveform(channels, 2, 512);
      next_block += std::chrono::microseconds(10667);
      std::this_thread::sleep_until(next_block);
    }
  });
  // 1.9 s of audio: about 60 pixels, more than a lane shows.
  const uint64_t start = view->frames_drawn();
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1900);
  // Needs both more than 20 new frames and 1.9 s of wall time. The result is not checked; the
  // pixel checks below are what fail if too little was drawn.
  pump_until([&] { return view->frames_drawn() > start + 20 && std::chrono::steady_clock::now() > until; }, 10000);
  running = false;
  // Joined before any pixel is read, so the feed gets no more blocks during the checks.
  audio.join();
  // Lane 0 is centred on 19 + 37 / 2 = 37.5; 0.5 reaches 0.5 x 37 x 0.5 to its right, 0 is the centre.
  const int y = 190 + 10;
  for (int row = 190; row < 200; ++row) {
    EXPECT_GT(at(40, row).a, 200) << "inside the envelope, row " << row;
    EXPECT_GT(at(45, row).a, 200) << "inside the envelope, row " << row;
  }
  EXPECT_EQ(at(49, y).a, 0) << "right of the maximum";
  EXPECT_EQ(at(33, y).a, 0) << "left of the minimum";
  ASSERT_GT(at(42, y).a, 0);
  // The framebuffer is premultiplied, so green and blue are divided by alpha before being compared
  // with the waveform colour's 0xeb and 0x62.
  EXPECT_NEAR(at(42, y).g * 255.0 / at(42, y).a, 0xeb, 8) << "the waveform colour (premultiplied)";
  EXPECT_NEAR(at(42, y).b * 255.0 / at(42, y).a, 0x62, 8) << "the waveform colour (premultiplied)";
  // Ten points into the silent lane, away from its centre, nothing is drawn.
  EXPECT_EQ(at(57 + 10, y).a, 0) << "silent lane: only a hairline at its centre";
  // Row 240, 50 points below the newest rows, still has some alpha but less than row 200.
  EXPECT_GT(at(40, 190 + 50).a, 0) << "older pixels are still drawn";
  EXPECT_LT(at(40, 190 + 50).a, at(40, y).a) << "and fade with age";
}

}  // namespace
