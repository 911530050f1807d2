// Lifecycle, setters, configuration changes, the clock and reference counts, through the
// entry points.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <unistd.h>

#include <cstring>

#include "driver_fixture.h"
#include "region_test_support.h"

namespace {

using namespace driver_test;

// The char[5] parameter counts the terminator, so only four-character literals compile.
constexpr uint32_t fc(const char (&code)[5]) { return kv_fourcc(code); }

// EXPECT rather than ASSERT, because gtest's ASSERT only works in functions returning void. A
// failure is recorded and 0 is returned.
double nominal_rate(driver_host::conformance_host_t& h) {
  double rate = 0;
  EXPECT_EQ(h.get_value(c_device, fc("nsrt"), rate), kv_no_error);
  return rate;
}

kv_stream_format_t format_at(double rate_hz) {
  // Every field but the rate is fixed. Setting channels_per_frame to 2 on this format makes the
  // driver refuse it as unsupported.
  return {rate_hz, fc("lpcm"), 9, 64, 1, 64, 16, 32, 0};
}

class driver_behaviour_test : public driver_fixture {
 protected:
  void SetUp() override {
    // Drains reports and performs leftover changes so each case starts with no recorded reports
    // and nothing pending from an earlier case.
    h.take_properties_changed();
    h.perform_pending_changes();
  }
  /// Restores 44100 Hz for the next case.
  void TearDown() override {
    // Counted before performing, so the wait below is for the restoring request only.
    const size_t seen = h.requests_seen();
    h.perform_pending_changes();
    if (nominal_rate(h) != 44100.0) {
      ASSERT_EQ(h.set_value(c_device, fc("nsrt"), 44100.0), kv_no_error);
      // set_value only requests the change; the host must receive it before
      // perform_pending_changes can apply it.
      ASSERT_TRUE(h.wait_for_requests(seen + 1, 2000));
      h.perform_pending_changes();
    }
  }
};

TEST_F(driver_behaviour_test, a_nominal_rate_set_changes_only_when_the_host_performs_it) {
  const size_t seen = h.requests_seen();
  ASSERT_EQ(h.set_value(c_device, fc("nsrt"), 48000.0), kv_no_error);
  const auto changed = h.take_properties_changed();
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_EQ(changed[0].object, c_device);
  ASSERT_EQ(changed[0].addresses.size(), 1u);
  EXPECT_EQ(changed[0].addresses[0].selector, fc("nsrt"));
  ASSERT_TRUE(h.wait_for_requests(seen + 1, 2000));
  EXPECT_EQ(nominal_rate(h), 44100.0);  // requested, not yet performed
  // perform_pending_changes returns how many changes it applied, here exactly the one request.
  EXPECT_EQ(h.perform_pending_changes(), 1u);
  EXPECT_EQ(nominal_rate(h), 48000.0);
  kv_stream_format_t format{};
  ASSERT_EQ(h.get_value(c_stream, fc("sfmt"), format), kv_no_error);
  EXPECT_EQ(format.sample_rate, 48000.0);
}

TEST_F(driver_behaviour_test, unlisted_rates_and_wrong_sizes_are_refused_without_a_request) {
  const size_t seen = h.requests_seen();
  EXPECT_EQ(h.set_value(c_device, fc("nsrt"), 22050.0), kv_error_illegal_operation);
  // A float is 4 bytes where the rate is 8, so the size check fails before the value is looked at.
  EXPECT_EQ(h.set_value(c_device, fc("nsrt"), 44100.0f), kv_error_bad_property_size);
  kv_stream_format_t two_channels = format_at(48000.0);
  two_channels.channels_per_frame = 2;
  EXPECT_EQ(h.set_value(c_stream, fc("pft "), two_channels), kv_error_unsupported_format);
  // 96001 Hz is off by one from the 96000 Hz accepted elsewhere, so the rate list is matched
  // exactly.
  EXPECT_EQ(h.set_value(c_stream, fc("pft "), format_at(96001.0)), kv_error_illegal_operation);
  // The 200 ms wait is short because no request is expected to arrive.
  EXPECT_FALSE(h.wait_for_requests(seen + 1, 200));
  EXPECT_TRUE(h.take_properties_changed().empty());
}

TEST_F(driver_behaviour_test, physical_format_at_the_current_rate_requests_nothing_and_another_rate_does) {
  const size_t seen = h.requests_seen();
  // 44100 Hz is the current rate after SetUp and the previous TearDown, so no request is made.
  EXPECT_EQ(h.set_value(c_stream, fc("pft "), format_at(44100.0)), kv_no_error);
  EXPECT_FALSE(h.wait_for_requests(seen + 1, 200));
  EXPECT_EQ(h.set_value(c_stream, fc("pft "), format_at(96000.0)), kv_no_error);
  ASSERT_TRUE(h.wait_for_requests(seen + 1, 2000));
  EXPECT_TRUE(h.take_properties_changed().empty());  // the format change reports no address
  h.perform_pending_changes();
  EXPECT_EQ(nominal_rate(h), 96000.0);
}

TEST_F(driver_behaviour_test, configuration_changes_check_rate_action_and_device) {
  // The requested rate travels in the bits of the change-info pointer: the double's 8 bytes are
  // copied into an integer and cast to void*.
  const auto bits = [](double rate) {
    uint64_t b = 0;
    std::memcpy(&b, &rate, 8);
    return reinterpret_cast<void*>(static_cast<uintptr_t>(b));
  };
  // Action 1 with an unlisted rate is refused. Action 2 is accepted but leaves the rate alone. The
  // box object is refused. Only action 1 on the device with a listed rate applies it.
  EXPECT_EQ(api.PerformDeviceConfigurationChange(ref, c_device, 1, bits(96001.0)), kv_error_bad_object);
  EXPECT_EQ(nominal_rate(h), 44100.0);
  EXPECT_EQ(api.PerformDeviceConfigurationChange(ref, c_device, 2, bits(96000.0)), kv_no_error);
  EXPECT_EQ(nominal_rate(h), 44100.0);
  EXPECT_EQ(api.PerformDeviceConfigurationChange(ref, c_box, 1, bits(96000.0)), kv_error_bad_object);
  EXPECT_EQ(api.PerformDeviceConfigurationChange(ref, c_device, 1, bits(96000.0)), kv_no_error);
  EXPECT_EQ(nominal_rate(h), 96000.0);
}

TEST_F(driver_behaviour_test, box_acquisition_hides_the_device_and_is_stored_once_per_change) {
  const size_t writes = h.storage_writes();
  // The box starts acquired, so setting 1 again writes nothing and reports nothing.
  ASSERT_EQ(h.set_value(c_box, fc("bxon"), uint32_t{1}), kv_no_error);  // unchanged
  EXPECT_EQ(h.storage_writes(), writes);
  EXPECT_TRUE(h.take_properties_changed().empty());

  // Releasing the box writes storage once, under "box_acquired", as boolean false.
  ASSERT_EQ(h.set_value(c_box, fc("bxon"), uint32_t{0}), kv_no_error);
  EXPECT_EQ(h.storage_writes(), writes + 1);
  kv_holder_t stored(h.stored("box_acquired"));
  EXPECT_EQ(kv_kind(stored.get()), kv_value_kind_e::boolean);
  EXPECT_FALSE(kv_bool_value(stored.get()));
  uint32_t size = 99;
  const kv_property_address_t devices = address(fc("dev#"));
  ASSERT_EQ(api.GetPropertyDataSize(ref, c_plugin, 0, &devices, 0, nullptr, &size), kv_no_error);
  // A size of 0 bytes means the plug-in lists no device while the box is released.
  EXPECT_EQ(size, 0u);
  // Two addresses at once, then the plug-in's device list from the background queue.
  // Wait for the plug-in's device-list notice of this change before making the next one.
  bool plugin_heard = false;
  // Polls for up to 100 × 10 ms, 1 s. Otherwise the release's late plug-in notice could be counted
  // among the two reports of the acquire below.
  for (int i = 0; i < 100 && !plugin_heard; ++i) {
    for (const auto& c : h.take_properties_changed()) plugin_heard = plugin_heard || c.object == c_plugin;
    if (!plugin_heard) usleep(10000);
  }
  ASSERT_TRUE(plugin_heard);
  ASSERT_EQ(h.set_value(c_box, fc("bxon"), uint32_t{1}), kv_no_error);
  std::vector<driver_host::recorded_change_t> heard;
  // Collects until two reports arrive or 1 s passes.
  for (int i = 0; i < 100; ++i) {
    for (auto& c : h.take_properties_changed()) heard.push_back(c);
    if (heard.size() >= 2) break;
    usleep(10000);
  }
  ASSERT_EQ(heard.size(), 2u);
  // The background notice may come before or after the setter's own report.
  if (heard[0].object == c_plugin) std::swap(heard[0], heard[1]);
  EXPECT_EQ(heard[0].object, c_box);
  ASSERT_EQ(heard[0].addresses.size(), 2u);
  EXPECT_EQ(heard[0].addresses[0].selector, fc("bxon"));
  EXPECT_EQ(heard[0].addresses[1].selector, fc("bdv#"));
  EXPECT_EQ(heard[1].object, c_plugin);
  ASSERT_EQ(heard[1].addresses.size(), 1u);
  EXPECT_EQ(heard[1].addresses[0].selector, fc("dev#"));
  ASSERT_EQ(api.GetPropertyDataSize(ref, c_plugin, 0, &devices, 0, nullptr, &size), kv_no_error);
  // The size is back to 4 bytes from 0, so the device is listed again.
  EXPECT_EQ(size, 4u);
}

TEST_F(driver_behaviour_test, box_name_is_held_as_a_reference_and_returned_as_a_new_one) {
  kv_holder_t name(kv_string_create("My Box"));
  kv_ref_t raw = name.get();
  ASSERT_EQ(h.set_value(c_box, fc("lnam"), raw), kv_no_error);
  // The box retains the string it was given instead of copying it.
  EXPECT_EQ(kv_retain_count(raw), 2u);  // ours and the box's
  EXPECT_EQ(h.get_string(c_box, fc("lnam")), "My Box");
  EXPECT_EQ(kv_retain_count(raw), 2u);  // the returned reference was released
  kv_holder_t other(kv_string_create("Sonovane Box"));
  raw = other.get();
  ASSERT_EQ(h.set_value(c_box, fc("lnam"), raw), kv_no_error);
  // Replacing the name releases the box's hold on the old string.
  EXPECT_EQ(kv_retain_count(name.get()), 1u);  // the box let go of the old name
  // A uint32_t has the wrong size for a reference.
  EXPECT_EQ(h.set_value(c_box, fc("lnam"), uint32_t{0}), kv_error_bad_property_size);
  // A null reference is accepted and drops the box's hold on the second name.
  ASSERT_EQ(h.set_value(c_box, fc("lnam"), kv_ref_t{nullptr}), kv_no_error);
  EXPECT_EQ(kv_retain_count(other.get()), 1u);
}

TEST_F(driver_behaviour_test, selector_and_stream_setters_report_changes_and_refuse_bad_items) {
  EXPECT_EQ(h.set_value(c_control, fc("scci"), uint32_t{0}), kv_error_bad_property_size);  // no items at all
  ASSERT_EQ(h.set_value(c_stream, fc("sact"), uint32_t{0}), kv_no_error);
  auto changed = h.take_properties_changed();
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_EQ(changed[0].addresses[0].selector, fc("sact"));
  // Setting the value the stream already has reports nothing.
  ASSERT_EQ(h.set_value(c_stream, fc("sact"), uint32_t{0}), kv_no_error);
  EXPECT_TRUE(h.take_properties_changed().empty());
  // Puts the stream back to active, since TearDown restores only the rate.
  ASSERT_EQ(h.set_value(c_stream, fc("sact"), uint32_t{1}), kv_no_error);
  EXPECT_EQ(h.set_value(c_plugin, fc("bcls"), uint32_t{1}), kv_error_unknown_property);
}

TEST_F(driver_behaviour_test, io_counts_starts_and_stops) {
  uint32_t running = 9;
  // StartIO is counted: "goin" stays 1 until as many stops as starts, and one stop too many is
  // refused.
  EXPECT_EQ(api.StartIO(ref, c_device, 0), kv_no_error);
  ASSERT_EQ(h.get_value(c_device, fc("goin"), running), kv_no_error);
  EXPECT_EQ(running, 1u);
  EXPECT_EQ(api.StartIO(ref, c_device, 0), kv_no_error);
  EXPECT_EQ(api.StopIO(ref, c_device, 0), kv_no_error);
  ASSERT_EQ(h.get_value(c_device, fc("goin"), running), kv_no_error);
  EXPECT_EQ(running, 1u);
  EXPECT_EQ(api.StopIO(ref, c_device, 0), kv_no_error);
  ASSERT_EQ(h.get_value(c_device, fc("goin"), running), kv_no_error);
  EXPECT_EQ(running, 0u);
  EXPECT_EQ(api.StopIO(ref, c_device, 0), kv_error_illegal_operation);
  EXPECT_EQ(api.StartIO(ref, c_box, 0), kv_error_bad_object);
}

// The application's latency after the link is the device's output latency, as a host reads it.
TEST_F(driver_behaviour_test, device_latency_is_what_the_application_publishes_on_the_link) {
  // frames is preset to 7 so that a successful call that wrote nothing would show up.
  const auto latency = [&](uint32_t scope) {
    uint32_t frames = 7;
    EXPECT_EQ(h.get_value(c_device, fc("ltnc"), frames, scope), kv_no_error);
    return frames;
  };
  // The client joins the fixture's private link through its socket path and shared data name.
  link_test::recording_client_t reader(link_names_t{private_link().socket_path, private_link().shared_data_name});
  EXPECT_EQ(latency(kv_scope_output), 0u);
  reader.publish_reader_latency(2400);
  EXPECT_EQ(latency(kv_scope_output), 2400u);
  EXPECT_EQ(latency(kv_scope_input), 0u);  // the device has no input
  reader.publish_reader_latency(0);
  EXPECT_EQ(latency(kv_scope_output), 0u);
}

TEST_F(driver_behaviour_test, zero_time_stamps_advance_at_most_one_period_per_call) {
  using host_t = driver_host::conformance_host_t;
  const uint64_t start_ns = host_t::clock_ns();
  ASSERT_EQ(api.StartIO(ref, c_device, 0), kv_no_error);
  // One period is 16384 frames at 44100 Hz: 16384e9 / 44100 ≈ 371,519,274 ns.
  const double period_ns = 16384.0 * 1e9 / 44100.0;
  double sample = -1;
  uint64_t host_time = 0, seed = 0;
  ASSERT_EQ(api.GetZeroTimeStamp(ref, c_device, 0, &sample, &host_time, &seed), kv_no_error);
  EXPECT_EQ(sample, 0.0);
  EXPECT_EQ(host_time, start_ns);
  EXPECT_EQ(seed, 1u);
  // Half a period has passed, so no full period is due.
  host_t::set_clock_ns(start_ns + static_cast<uint64_t>(period_ns / 2));
  ASSERT_EQ(api.GetZeroTimeStamp(ref, c_device, 0, &sample, &host_time, &seed), kv_no_error);
  EXPECT_EQ(sample, 0.0);  // within one period: unchanged
  // At 3.5 periods, each call moves forward by at most one period: 16384, 32768, 49152. The fourth
  // call stays at 49152 because 65536 frames are not yet due.
  host_t::set_clock_ns(start_ns + static_cast<uint64_t>(3.5 * period_ns));
  for (double expected : {16384.0, 32768.0, 49152.0, 49152.0}) {
    ASSERT_EQ(api.GetZeroTimeStamp(ref, c_device, 0, &sample, &host_time, &seed), kv_no_error);
    EXPECT_EQ(sample, expected);
    // The host time matches the sample: start plus periods times period_ns, e.g. start plus about
    // 743 ms for 32768.
    EXPECT_EQ(host_time, static_cast<uint64_t>(expected / 16384.0 * period_ns + static_cast<double>(start_ns)));
  }
  EXPECT_EQ(api.GetZeroTimeStamp(ref, c_device, 0, nullptr, &host_time, &seed), kv_error_illegal_operation);
  ASSERT_EQ(api.StopIO(ref, c_device, 0), kv_no_error);
  // Restores the controllable host clock for later cases.
  host_t::set_clock_ns(start_ns);
}

TEST_F(driver_behaviour_test, reference_counts_and_interfaces) {
  // AddRef returns the new count, so subtracting 1 gives the count before the call.
  const uint32_t before = api.AddRef(ref) - 1;
  EXPECT_EQ(api.Release(ref), before);
  void* out = nullptr;
  const kv_uuid_t unknown{{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}};
  EXPECT_EQ(api.QueryInterface(ref, unknown, &out), kv_error_no_interface);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(api.AddRef(ref), before + 1);  // the refused query took no reference
  EXPECT_EQ(api.Release(ref), before);
  EXPECT_EQ(api.QueryInterface(ref, kv_uuid_iunknown, &out), kv_no_error);
  // The IUnknown query returns the reference itself and takes a reference, which the next Release
  // returns.
  EXPECT_EQ(out, static_cast<void*>(ref));
  EXPECT_EQ(api.Release(ref), before);
  EXPECT_EQ(api.QueryInterface(ref, kv_uuid_driver_interface, nullptr), kv_error_illegal_operation);
  // Release never goes below zero.
  uint32_t count = before;
  // Drops the count to 0. The extra Release below stays at 0, and the AddRefs after it restore the
  // fixture's references.
  for (uint32_t i = 0; i < before; ++i) count = api.Release(ref);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(api.Release(ref), 0u);
  for (uint32_t i = 0; i < before; ++i) api.AddRef(ref);
  EXPECT_EQ(api.CreateDevice(ref, nullptr, nullptr, nullptr), kv_error_unsupported_operation);
  EXPECT_EQ(api.DestroyDevice(ref, c_device), kv_error_unsupported_operation);
}

TEST_F(driver_behaviour_test, the_factory_answers_only_the_driver_type_and_entries_check_the_reference) {
  auto factory = reinterpret_cast<kv_entry_point_fn>(dlsym(h.library(), kv_entry_point_symbol));
  ASSERT_NE(factory, nullptr);
  const kv_uuid_t other{{0x44, 0x3A, 0xBA, 0xB8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}};
  // Both an unknown type and a null type give nullptr. The plug-in type returns the very same
  // driver reference.
  EXPECT_EQ(factory(nullptr, &other), nullptr);
  EXPECT_EQ(factory(nullptr, nullptr), nullptr);
  EXPECT_EQ(factory(nullptr, &kv_uuid_plugin_type), static_cast<void*>(ref));
  // fake points to the same function table through a different pointer. The entries check the
  // reference itself, so they refuse it.
  kv_driver_interface_t* fake_table = *ref;
  kv_driver_ref_t fake = &fake_table;
  EXPECT_EQ(api.StartIO(fake, c_device, 0), kv_error_bad_object);
  EXPECT_EQ(api.Initialize(fake, nullptr), kv_error_bad_object);
  const kv_property_address_t a = address(fc("bcls"));
  EXPECT_FALSE(api.HasProperty(fake, c_box, 0, &a));
  bool will_do = false, in_place = false;
  // Input reads happen in place, mixing output is not done, and a null in_place pointer is
  // accepted.
  EXPECT_EQ(api.WillDoIOOperation(ref, c_device, 0, kv_io_operation_read_input, &will_do, &in_place), kv_no_error);
  EXPECT_TRUE(will_do);
  EXPECT_TRUE(in_place);
  EXPECT_EQ(api.WillDoIOOperation(ref, c_device, 0, kv_io_operation_mix_output, &will_do, nullptr), kv_no_error);
  EXPECT_FALSE(will_do);
  EXPECT_EQ(api.AddDeviceClient(ref, c_device, nullptr), kv_no_error);
  EXPECT_EQ(api.RemoveDeviceClient(ref, c_device, nullptr), kv_no_error);
  // An unknown object id is refused even with a null client.
  EXPECT_EQ(api.AddDeviceClient(ref, 42, nullptr), kv_error_bad_object);
}

}  // namespace
