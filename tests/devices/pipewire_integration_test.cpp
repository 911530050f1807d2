// The device manager on a real, private PipeWire session with virtual devices.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <memory>
#include <signal.h>
#include <thread>

#include "devices/adm.h"
#include "devices/adm_context.h"
#include "counting_io_hal.h"
#include "devices/backends/pipewire/pw_hal.h"
#include "log_capture.h"
#include "pipewire_session.h"
#include "sim_fixture.h"

namespace {

using namespace devices_test;
using namespace std::chrono_literals;

// The backend reports these node names as device uids, since find_devices and find_by_uid match
// uids against them.
constexpr const char* c_sink = "tavlin-test-sink";
constexpr const char* c_source = "tavlin-test-source";
constexpr const char* c_duplex = "tavlin-test-duplex";
// The RMS and zero-crossing checks in the capture test are derived from this frequency and this
// peak level.
constexpr double c_tone_hz = 1000.0;
constexpr float c_tone_amplitude = 0.5f;

// Builds the property block for a pw-cli adapter node backed by the null audio sink. For example,
// null_node("a", "A", "Audio/Sink", 2, "FL FR") gives { factory.name=support.null-audio-sink
// node.name=a node.description="A" media.class=Audio/Sink audio.channels=2 object.linger=true
// monitor.channel-volumes=true audio.position=[ FL FR ] }. An empty positions leaves
// audio.position out.
std::string null_node(const std::string& name, const std::string& description, const std::string& media_class,
                      int channels, const std::string& positions) {
  std::string props = "{ factory.name=support.null-audio-sink node.name=" + name + " node.description=\"" +
                      description + "\" media.class=" + media_class + " audio.channels=" + std::to_string(channels) +
                      " object.linger=true monitor.channel-volumes=true";
  if (!positions.empty()) props += " audio.position=[ " + positions + " ]";
  return props + " }";
}

// Polls the condition every 10 ms and returns true as soon as it holds. It returns false only when
// a check fails after the deadline, so a condition that is already true never waits.
template <typename F>
bool eventually(F&& condition, std::chrono::milliseconds timeout = 5000ms) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Searches the manager's list for one direction. nullptr means the device is absent, which tests
// use to see that a device is gone or is not offered in that direction.
ad_cx_pt find_by_uid(const adm_cx_pt& adm, bool input, const std::string& uid) {
  for (const ad_cx_pt& ad : adm_enum(adm, input)) {
    if (ad_instance_uid(ad) == uid) return ad;
  }
  return nullptr;
}

class pipewire_test : public ::testing::Test {
 protected:
  // Runs once for the whole suite. When the session is not ready it returns early, and every test
  // then fails in SetUp with the session's reason.
  static void SetUpTestSuite() {
    session = new pipewire_session_t();
    if (!session->ready()) return;
    session->run({"pw-cli", "create-node", "adapter", null_node(c_sink, "Tavlin Test Sink", "Audio/Sink", 2, "FL FR")});
    session->run({"pw-cli", "create-node", "adapter",
                  null_node(c_source, "Tavlin Test Source", "Audio/Source/Virtual", 12, "")});
    session->run({"pw-cli", "create-node", "adapter", null_node(c_duplex, "Tavlin Test Duplex", "Audio/Duplex", 2, "FL FR")});
  }
  static void TearDownTestSuite() {
    delete session;  // stops wireplumber, pipewire and the bus by PID
    session = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(session->ready()) << session->why_not();
    std::string error;
    // Each test gets a fresh backend.
    pw = hal::pw_hal_t::create(error);
    ASSERT_TRUE(pw) << error;
    // Waits until the backend has settled and reports all three virtual nodes, so the manager
    // built next lists them at once.
    ASSERT_TRUE(eventually([&] { return pw->settle() && find_devices(); }));
    // Every IO procedure runs wrapped in the allocation counter.
    io_counter = std::make_shared<counting_io_hal_t>(pw);
    // The manager sees the backend only through the counter, so every IO procedure it creates is
    // wrapped and counted.
    adm = adm_create(io_counter);
    // recorder collects the manager's notifications, and tests drain them with take().
    adm_subscribe(adm, &recorder);
    sink = find_by_uid(adm, false, c_sink);
    source = find_by_uid(adm, true, c_source);
    ASSERT_TRUE(sink && source);
  }
  // adm may be null if SetUp failed early. The objects are dropped in the reverse of the order
  // SetUp built them, after unsubscribing the recorder.
  void TearDown() override {
    if (adm) adm_unsubscribe(adm, &recorder);
    sink.reset();
    source.reset();
    adm.reset();
    io_counter.reset();
    pw.reset();
  }
  // Returns true only when all three test nodes are among the backend's devices. Status returns
  // are ignored: a failed uid lookup leaves the uid empty, matches nothing, and the poll simply
  // tries again.
  bool find_devices() {
    std::vector<hal::object_id_t> ids;
    pw->device_ids(ids);
    int found = 0;
    for (hal::object_id_t id : ids) {
      std::string uid;
      pw->uid(id, uid);
      found += uid == c_sink || uid == c_source || uid == c_duplex;
    }
    return found == 3;
  }

  static pipewire_session_t* session;
  std::shared_ptr<hal::pw_hal_t> pw;
  std::shared_ptr<counting_io_hal_t> io_counter;
  adm_cx_pt adm;
  recorder_t recorder;
  ad_cx_pt sink;
  ad_cx_pt source;
};

pipewire_session_t* pipewire_test::session = nullptr;

TEST_F(pipewire_test, virtual_devices_are_listed_with_names_uids_and_channels) {
  EXPECT_EQ(ad_name(sink), "Tavlin Test Sink");
  EXPECT_EQ(ad_num_output_channels(sink), 2);
  EXPECT_EQ(ad_num_input_channels(sink), 0);
  EXPECT_EQ(ad_name(source), "Tavlin Test Source");
  EXPECT_EQ(ad_num_input_channels(source), 12);
  EXPECT_EQ(ad_num_output_channels(source), 0);
  EXPECT_EQ(find_by_uid(adm, true, c_sink), nullptr);  // a sink offers no input streams
  EXPECT_EQ(ad_sample_rate(sink), 48000.0);
  EXPECT_GT(ad_buffer_size(sink), 0u);
  // At 48 kHz the offered sizes must reach down to 32 frames or less and up to 1024 or more.
  const std::vector<int> sizes = ad_buffer_sizes(sink, 48000);
  ASSERT_FALSE(sizes.empty());
  EXPECT_LE(sizes.front(), 32);
  EXPECT_GE(sizes.back(), 1024);
}

TEST_F(pipewire_test, devices_coming_and_going_notify_the_list) {
  // Drains older notifications, so the check below sees only those the new node causes.
  recorder.take();
  ASSERT_EQ(session->run({"pw-cli", "create-node", "adapter",
                          null_node("tavlin-transient", "Transient", "Audio/Sink", 4, "FL FR RL RR")}),
            0);
  ASSERT_TRUE(eventually([&] { return find_by_uid(adm, false, "tavlin-transient") != nullptr; }));
  ad_cx_pt transient = find_by_uid(adm, false, "tavlin-transient");
  EXPECT_EQ(ad_num_output_channels(transient), 4);
  EXPECT_FALSE(recorder.take().empty());

  ASSERT_EQ(session->run({"pw-cli", "destroy", "tavlin-transient"}), 0);
  // The record is marked deleted before subscribers hear of the new list, and property
  // notifications for the vanishing node may still come first: wait for the list one.
  std::vector<heard_t> heard;
  const auto heard_list_change = [&] {
    for (const heard_t& h : recorder.take()) heard.push_back(h);
    // A notification with device id 0 is the list change the test waits for.
    return std::any_of(heard.begin(), heard.end(), [](const heard_t& h) { return h.device_id == 0u; });
  };
  ASSERT_TRUE(eventually(heard_list_change));
  // The record handed out earlier is still valid and is now flagged as deleted.
  EXPECT_TRUE(transient->deleted);
  EXPECT_EQ(find_by_uid(adm, false, "tavlin-transient"), nullptr);
}

// Plays a 1 kHz tone on the left channel and half of it on the right.
class tone_client_t : public audio_callback_it {
 public:
  // The phase advances by 2π·1000/rate per frame, about 0.1309 rad at 48 kHz, and is wrapped back
  // below 2π.
  void process_block(audio_callback_cx_t* cx) override {
    // Falls back to 48 kHz when the context carries no device.
    const double rate = cx->device ? ad_sample_rate(cx->device) : 48000.0;
    for (int i = 0; i < cx->num_frames; ++i) {
      const float s = c_tone_amplitude * static_cast<float>(std::sin(phase_));
      phase_ += 2.0 * M_PI * c_tone_hz / rate;
      if (phase_ > 2.0 * M_PI) phase_ -= 2.0 * M_PI;
      if (cx->num_outputs > 0) cx->outputs[0][i] = s;
      if (cx->num_outputs > 1) cx->outputs[1][i] = 0.5f * s;
    }
    // Publishes the last channel count and the call count for the test thread to poll.
    outputs = cx->num_outputs;
    ++calls;
  }
  std::atomic<int> calls{0};
  std::atomic<int> outputs{0};

 private:
  double phase_ = 0;
};

class capture_client_t : public audio_callback_it {
 public:
  void process_block(audio_callback_cx_t* cx) override {
    // Records only what the cycle carried, and touches no samples.
    inputs = cx->num_inputs;
    frames = cx->num_frames;
    ++calls;
  }
  std::atomic<int> calls{0};
  std::atomic<int> inputs{0};
  std::atomic<int> frames{0};
};

// The interleaved float samples of a WAV file's data chunk.
std::vector<float> read_wav_f32(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Offset 12 skips the RIFF header. Each chunk after it starts with a 4-byte tag and a 4-byte
  // size, which is read in native byte order.
  size_t at = 12;
  while (at + 8 <= bytes.size()) {
    uint32_t size = 0;
    std::memcpy(&size, &bytes[at + 4], 4);
    if (std::memcmp(&bytes[at], "data", 4) == 0) {
      // The data size is clipped to the bytes actually in the file, so a short file still yields
      // all of its whole samples.
      const size_t count = std::min<size_t>(size, bytes.size() - at - 8) / sizeof(float);
      std::vector<float> samples(count);
      std::memcpy(samples.data(), &bytes[at + 8], count * sizeof(float));
      return samples;
    }
    // A chunk with an odd size is followed by one pad byte. The function returns empty when no
    // data chunk is found, including for an unreadable file.
    at += 8 + size + (size & 1);
  }
  return {};
}

TEST_F(pipewire_test, capture_and_playback_run_and_the_tone_reaches_the_sink_monitor) {
  log_capture_t log;
  capture_client_t capture;
  tone_client_t tone;
  ASSERT_TRUE(ad_start(source, &capture));
  ASSERT_TRUE(ad_start(sink, &tone));
  const std::string wav = session->dir().file("monitor.wav");
  // pw-record captures the sink's monitor into a stereo 32-bit float WAV file in the session
  // directory.
  const pid_t recorder_pid =
      session->spawn({"pw-record", "--target", c_sink, "-P", "{ stream.capture.sink=true }", "--rate", "48000",
                      "--channels", "2", "--channel-map", "FL,FR", "--format", "f32", wav},
                     "pw-record.log");
  // Both clients must have run more than 20 cycles before the recording window counts.
  const bool ran = eventually([&] { return capture.calls > 20 && tone.calls > 20; });
  std::this_thread::sleep_for(700ms);  // let the recorder collect a good stretch of tone
  session->stop(recorder_pid, SIGINT);
  // The devices stop only after the recorder, so the recording ends while the tone is still
  // playing.
  ad_stop_sync(sink, &tone);
  ad_stop_sync(source, &capture);
  ASSERT_TRUE(ran) << "capture cycles: " << capture.calls << ", playback cycles: " << tone.calls;
  EXPECT_EQ(capture.inputs, 12);
  EXPECT_GT(capture.frames, 0);
  EXPECT_EQ(tone.outputs, 2);
  EXPECT_FALSE(log.contains("resampled")) << log.text();  // the streams run at the graph's rate
  // More than 40 calls shows that both devices cycled through the counting wrapper.
  EXPECT_GT(io_counter->io_calls(), 40u);
  EXPECT_EQ(io_counter->allocations(), 0u);  // the IO cycles, clients included, allocate nothing

  const std::vector<float> samples = read_wav_f32(wav);
  // Skip the recorder's start (silence before the link), then measure level and pitch.
  std::vector<float> left, right;
  // Samples are interleaved left, right. Frames are skipped until the first left sample of
  // magnitude 0.05 or more, and every frame after it is kept.
  for (size_t i = 0; i + 1 < samples.size(); i += 2) {
    if (left.empty() && std::fabs(samples[i]) < 0.05f) continue;
    left.push_back(samples[i]);
    right.push_back(samples[i + 1]);
  }
  ASSERT_GT(left.size(), 4800u) << "frames recorded: " << samples.size() / 2;
  // 4800 frames are 0.1 s at 48 kHz, the window that the pitch check assumes.
  left.resize(4800);
  right.resize(4800);
  auto rms = [](const std::vector<float>& v) {
    double sum = 0;
    for (float s : v) sum += double{s} * s;
    return std::sqrt(sum / static_cast<double>(v.size()));
  };
  // A sine of peak A has RMS A/√2, so the left channel should be about 0.5/1.414 ≈ 0.354 and the
  // right about 0.177.
  EXPECT_NEAR(rms(left), c_tone_amplitude / std::sqrt(2.0), 0.03);
  EXPECT_NEAR(rms(right), 0.5 * c_tone_amplitude / std::sqrt(2.0), 0.03);
  int rising = 0;
  // Counts upward zero crossings, one per period, so 1000 Hz over 0.1 s gives 100.
  for (size_t i = 1; i < left.size(); ++i) rising += left[i - 1] < 0 && left[i] >= 0;
  EXPECT_NEAR(rising, 100, 2);  // 1 kHz over 0.1 s
}

// Counts what a duplex device's IO cycles carry.
class duplex_client_t : public audio_callback_it {
 public:
  void process_block(audio_callback_cx_t* cx) override {
    // one_sided counts calls that lack the full two channels in either direction, and with_inputs
    // and with_outputs show which side was missing.
    if (cx->num_inputs != 2 || cx->num_outputs != 2) ++one_sided;
    if (cx->num_inputs > 0) ++with_inputs;
    if (cx->num_outputs > 0) ++with_outputs;
    for (int c = 0; c < cx->num_outputs; ++c) std::fill_n(cx->outputs[c], cx->num_frames, 0.25f);
    frames += cx->num_frames;
    // last_frames lets the test see a quantum change take effect.
    last_frames = cx->num_frames;
    ++calls;
  }
  std::atomic<int> calls{0};
  std::atomic<int> last_frames{0};
  std::atomic<int> one_sided{0};
  std::atomic<int> with_inputs{0};
  std::atomic<int> with_outputs{0};
  std::atomic<int64_t> frames{0};
};

// A device with inputs and outputs gets one IO call per graph cycle carrying both directions,
// so the client sees the graph's rate in frames, not twice it.
TEST_F(pipewire_test, a_duplex_device_gets_one_io_call_per_cycle_with_both_directions) {
  ad_cx_pt duplex = find_by_uid(adm, true, c_duplex);
  ASSERT_TRUE(duplex);
  ASSERT_EQ(ad_num_input_channels(duplex), 2);
  ASSERT_EQ(ad_num_output_channels(duplex), 2);
  duplex_client_t client;
  ASSERT_TRUE(ad_start(duplex, &client));
  const bool ran = eventually([&] { return client.calls > 20; });
  // Frames are counted across about one second of wall time. The check allows 25 %, so anything
  // from 36000 to 60000 frames per second passes at 48 kHz.
  const int64_t frames_before = client.frames;
  const auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(1000ms);
  const int64_t frames = client.frames - frames_before;
  const double elapsed_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // The largest quantum the graph allows, while running: the scratch made at start holds it.
  const uint32_t quantum = ad_buffer_size(duplex);
  // Grows the quantum to 2048 while the device is running, then restores the earlier size before
  // stopping, so later tests find the size they expect.
  ASSERT_TRUE(ad_set_buffer_size(duplex, 2048));
  const bool grew = eventually([&] { return client.last_frames == 2048; });
  ASSERT_TRUE(ad_set_buffer_size(duplex, static_cast<int>(quantum)));
  ad_stop_sync(duplex, &client);
  ASSERT_TRUE(ran);
  EXPECT_TRUE(grew) << "frames per cycle: " << client.last_frames;
  EXPECT_EQ(client.one_sided, 0) << "calls: " << client.calls << ", with inputs: " << client.with_inputs
                                 << ", with outputs: " << client.with_outputs;
  // Two calls per graph cycle would give about 96000 frames per second, well outside the band.
  EXPECT_NEAR(static_cast<double>(frames) / elapsed_s, 48000.0, 0.25 * 48000.0);
  // The count must stay at zero even across the switch to 2048-frame cycles.
  EXPECT_EQ(io_counter->allocations(), 0u);
}

TEST_F(pipewire_test, playback_on_a_vanished_device_is_not_moved_to_the_default) {
  ASSERT_EQ(session->run({"pw-cli", "create-node", "adapter",
                          null_node("tavlin-vanishing", "Vanishing", "Audio/Sink", 2, "FL FR")}),
            0);
  ASSERT_TRUE(eventually([&] { return find_by_uid(adm, false, "tavlin-vanishing") != nullptr; }));
  ad_cx_pt vanishing = find_by_uid(adm, false, "tavlin-vanishing");
  tone_client_t tone;
  ASSERT_TRUE(ad_start(vanishing, &tone));
  const bool ran = eventually([&] { return tone.calls > 10; });
  ASSERT_EQ(session->run({"pw-cli", "destroy", "tavlin-vanishing"}), 0);
  // Waits until the manager has flagged the record as deleted.
  ASSERT_TRUE(eventually([&] { return vanishing->deleted; }));
  // Linked to the default sink instead, the stream would go on being called.
  std::this_thread::sleep_for(200ms);
  // After a 200 ms grace, the call count must not grow across the next 300 ms.
  const int calls = tone.calls;
  std::this_thread::sleep_for(300ms);
  const int later = tone.calls;
  ad_stop_sync(vanishing, &tone);
  EXPECT_TRUE(ran);
  EXPECT_EQ(later, calls);
}

TEST_F(pipewire_test, rate_forced_from_outside_is_reported_and_resampling_is_visible) {
  log_capture_t log;
  tone_client_t tone;
  ASSERT_TRUE(ad_start(sink, &tone));
  ASSERT_TRUE(eventually([&] { return tone.calls > 5; }));
  // Drops earlier notifications, so the loop below sees only those caused by the forced rate.
  recorder.take();
  // Forcing clock.force-rate in the settings metadata makes the graph run at 44.1 kHz while the
  // stream was opened at 48 kHz.
  ASSERT_EQ(session->run({"pw-metadata", "-n", "settings", "0", "clock.force-rate", "44100"}), 0);
  const bool reported = eventually([&] { return ad_sample_rate(sink) == 44100.0; });
  bool heard_rate = false;
  for (const heard_t& h : recorder.take()) heard_rate |= h.device_id == ad_device_id(sink) && (h.flags & 0x002);
  const int calls = tone.calls;
  const bool still_running = eventually([&] { return tone.calls > calls + 5; });
  ad_stop_sync(sink, &tone);
  // Writing 0 lifts the forced rate, and the sink must report 48 kHz again before later tests run.
  ASSERT_EQ(session->run({"pw-metadata", "-n", "settings", "0", "clock.force-rate", "0"}), 0);
  EXPECT_TRUE(eventually([&] { return ad_sample_rate(sink) == 48000.0; }));
  EXPECT_TRUE(reported);
  EXPECT_TRUE(heard_rate);
  EXPECT_TRUE(still_running);
  // The stream was opened at 48 kHz: PipeWire now resamples it, and the log says so.
  EXPECT_TRUE(log.contains("pw_hal_t - graph runs at 44100 Hz, a stream of device ")) << log.text();
}

TEST_F(pipewire_test, rate_and_buffer_size_requests_are_answered_honestly) {
  recorder.take();
  const uint32_t before = ad_buffer_size(sink);
  // Picks a size that differs from the current one: 512 when it is 256, otherwise 256.
  const int wanted = before == 256 ? 512 : 256;
  ASSERT_TRUE(ad_set_buffer_size(sink, wanted));
  ASSERT_TRUE(eventually([&] { return ad_buffer_size(sink) == static_cast<uint32_t>(wanted); }));
  ASSERT_TRUE(eventually([&] {
    for (const heard_t& h : recorder.take()) {
      if (h.device_id == ad_device_id(sink) && (h.flags & 0x008)) return true;
    }
    return false;
  }));
  // Another size and back at once, before the graph's answer to the first request came back:
  // the second request must not be taken for one already in force.
  ASSERT_TRUE(ad_set_buffer_size(sink, static_cast<int>(before)));
  ASSERT_TRUE(ad_set_buffer_size(sink, wanted));
  // After 300 ms, the size in force must be the last one requested.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(ad_buffer_size(sink), static_cast<uint32_t>(wanted));
  EXPECT_FALSE(ad_set_buffer_size(sink, 100000));  // outside the graph's quantum range
  EXPECT_FALSE(ad_set_sample_rate(sink, 12345));   // not among the graph's allowed rates
  EXPECT_TRUE(ad_set_sample_rate(sink, 48000));    // already running at it
}

// What this process forced on the graph is written back when the layer goes away, and by the
// hook front ends call on their way out (also after SIGINT/SIGTERM); a value someone else
// forced after us is theirs and stays.
TEST_F(pipewire_test, forced_quantum_is_given_back_on_teardown_and_by_the_hook) {
  log_capture_t log;
  const uint32_t natural = ad_buffer_size(sink);
  const int forced = natural == 256 ? 512 : 256;
  {
    std::string error;
    // A second backend and manager of its own. Destroying them at the closing brace is what should
    // give the forced quantum back.
    auto own_pw = hal::pw_hal_t::create(error);
    ASSERT_TRUE(own_pw) << error;
    adm_cx_pt own = adm_create(own_pw);
    ad_cx_pt own_sink = find_by_uid(own, false, c_sink);
    ASSERT_TRUE(own_sink);
    ASSERT_TRUE(ad_set_buffer_size(own_sink, forced));
    // The change is observed through the fixture's sink, which belongs to another backend watching
    // the same graph.
    ASSERT_TRUE(eventually([&] { return ad_buffer_size(sink) == static_cast<uint32_t>(forced); }));
  }  // the layer goes
  EXPECT_TRUE(eventually([&] { return ad_buffer_size(sink) == natural; })) << ad_buffer_size(sink);
  EXPECT_TRUE(log.contains("pw_hal_t - gave back the graph settings this process forced: quantum")) << log.text();

  ASSERT_TRUE(ad_set_buffer_size(sink, forced));
  ASSERT_TRUE(eventually([&] { return ad_buffer_size(sink) == static_cast<uint32_t>(forced); }));
  // Gives back the forced quantum without tearing anything down.
  adm_release_forced_settings(adm);
  EXPECT_TRUE(eventually([&] { return ad_buffer_size(sink) == natural; })) << ad_buffer_size(sink);
  adm_release_forced_settings(adm);  // nothing left to give back

  ASSERT_TRUE(ad_set_buffer_size(sink, forced));
  ASSERT_TRUE(eventually([&] { return ad_buffer_size(sink) == static_cast<uint32_t>(forced); }));
  // Someone outside this process forces 128 after our own request, so the value is no longer ours
  // to give back.
  ASSERT_EQ(session->run({"pw-metadata", "-n", "settings", "0", "clock.force-quantum", "128"}), 0);
  ASSERT_TRUE(eventually([&] { return ad_buffer_size(sink) == 128u; }));
  adm_release_forced_settings(adm);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(ad_buffer_size(sink), 128u);  // not ours any more
  // Lifts the outside force, so later tests find the natural quantum.
  ASSERT_EQ(session->run({"pw-metadata", "-n", "settings", "0", "clock.force-quantum", "0"}), 0);
  EXPECT_TRUE(eventually([&] { return ad_buffer_size(sink) == natural; }));
}

}  // namespace
