// Meters in a GTK window on a private Xvfb, as the desktop application shows them: a page-like
// widget under the overlay, 12 + 2 channels with moving levels, peak texts and the waveform fed
// by a thread playing the audio thread. Prints frames per second, the main thread's CPU per
// frame and the process's CPU share: with the meters moving, idle (still values, no waveform)
// and hidden.
#include <gtk/gtk.h>
#include <sys/resource.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "meters/gtk/meter_gl_area.h"
#include "meters/waveform_feed.h"
#include "support/x_session.h"

namespace {

struct moving_provider_t final : metal_meter_data_provider_it {
  float phase = 0;
  bool still = false;  // no audio: the render core reports the same values every frame
  void metal_load_meters(std::vector<float>& out, int which, bool peaks) override {
    out.resize(which == 0 ? 12 : 2);
    for (size_t i = 0; i < out.size(); ++i) out[i] = -36.0f + 30.0f * std::sin(phase + static_cast<float>(i)) + (peaks ? 6.0f : 0.0f);
    if (!still) phase += 0.01f;
  }
};

double seconds(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

struct phase_result_t {
  double fps, main_cpu_per_frame_ms, meters_cpu_per_frame_ms, process_cpu_percent;
};

phase_result_t run_phase(meter_view_t& view, const meter_gl_area_t& host, double duration_s) {
  const uint64_t frames0 = view.frames_drawn();
  const double meters0 = host.frame_cpu_seconds();
  const double wall0 = seconds(CLOCK_MONOTONIC), thread0 = seconds(CLOCK_THREAD_CPUTIME_ID);
  const double process0 = seconds(CLOCK_PROCESS_CPUTIME_ID);
  // Wakes the loop 4 times a second so the phase ends even when nothing else happens.
  const guint wake = g_timeout_add(250, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  while (seconds(CLOCK_MONOTONIC) - wall0 < duration_s) g_main_context_iteration(nullptr, TRUE);
  g_source_remove(wake);
  const double wall = seconds(CLOCK_MONOTONIC) - wall0;
  const double frames = static_cast<double>(view.frames_drawn() - frames0);
  const auto per_frame_ms = [&](double cpu_s) { return frames > 0 ? cpu_s / frames * 1e3 : 0.0; };
  return {frames / wall, per_frame_ms(seconds(CLOCK_THREAD_CPUTIME_ID) - thread0),
          per_frame_ms(host.frame_cpu_seconds() - meters0), (seconds(CLOCK_PROCESS_CPUTIME_ID) - process0) / wall * 100.0};
}

}  // namespace

int main(int argc, char** argv) {
  const double duration_s = argc > 1 ? std::atof(argv[1]) : 5.0;
  test_support::x_session_t server;
  if (!server.ready()) {
    std::fprintf(stderr, "Xvfb: %s\n", server.why_not().c_str());
    return 1;
  }
  setenv("GDK_BACKEND", "x11", 1);
  setenv("NO_AT_BRIDGE", "1", 1);
  if (!gtk_init_check(nullptr, nullptr)) return 1;

  moving_provider_t provider;
  const int channels = 12;
  auto view = std::make_shared<meter_view_t>(480, channels * 12 + 356, metal_meter_stream_descriptors(channels, 0, 204),
                                             &provider, std::vector{metal_rendering_slot_stripes, metal_rendering_slot_text,
                                                                    metal_rendering_slot_waveform});
  view->set_top_left_position(10, 10);
  view->set_waveform_descriptor(cs_waveform_descriptor);
  auto feed = view->waveform_feed();
  feed->reset(channels, 48000);
  feed->pre_heat(512);
  std::atomic<bool> running{true};
  std::thread audio([&] {
    std::vector<std::vector<float>> data(channels, std::vector<float>(512));
    std::vector<const float*> pointers;
    for (auto& d : data) pointers.push_back(d.data());
    auto next = std::chrono::steady_clock::now();
    float phase = 0;
    while (running) {
      for (auto& d : data) {
        for (float& x : d) x = 0.5f * std::sin(phase += 0.05f);
      }
      feed->process_waveform(pointers.data(), channels, 512);
      next += std::chrono::microseconds(10667);
      std::this_thread::sleep_until(next);
    }
  });

  GtkWidget* page = gtk_drawing_area_new();
  gtk_widget_set_size_request(page, 500, channels * 12 + 550);
  g_signal_connect(page, "draw", G_CALLBACK(+[](GtkWidget*, cairo_t* cr, gpointer) -> gboolean {
                     cairo_set_source_rgb(cr, 0.12, 0.12, 0.12);
                     cairo_paint(cr);
                     return TRUE;
                   }), nullptr);
  meter_gl_area_t host(view, page);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_container_add(GTK_CONTAINER(window), host.overlay());
  gtk_widget_show_all(window);
  run_phase(*view, host, 1.0);  // warm-up: realize, first atlas

  const phase_result_t on = run_phase(*view, host, duration_s);
  provider.still = true;  // idle as the standalone application is: still values, no waveform
  auto no_waveform = cs_waveform_descriptor;
  no_waveform.lane_width = 0;
  view->set_waveform_descriptor(no_waveform);
  const phase_result_t idle = run_phase(*view, host, duration_s);
  view->set_visible(false);
  const phase_result_t off = run_phase(*view, host, duration_s);
  running = false;
  audio.join();
  std::printf("meters drawing: %.1f frames/s, main thread %.3f ms CPU per frame (of which drawing, copying and "
              "painting the meters %.3f ms), process %.1f %% of one core\n",
              on.fps, on.main_cpu_per_frame_ms, on.meters_cpu_per_frame_ms, on.process_cpu_percent);
  std::printf("meters idle:    %.1f frames/s, process %.1f %% of one core\n", idle.fps, idle.process_cpu_percent);
  std::printf("meters hidden:  %.1f frames/s, process %.1f %% of one core\n", off.fps, off.process_cpu_percent);
  gtk_widget_destroy(window);
  return 0;
}
