// The device table, the caches and the notifications of the device manager.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <shared_mutex>
#include <thread>

#include "devices/adm_context.h"
#include "log_capture.h"
#include "sim_fixture.h"

namespace {

using namespace devices_test;
using hal::property_address_t;

// Tests the audio device manager against the simulated HAL: the device table and its direction
// filter, the cached device properties, and the change notifications passed to subscribers. Most
// tests add devices through the fixture, change something in the sim, and call settle() to collect
// what subscribers heard; each heard entry carries a device id (0 for the device list), the flag
// bits of what changed, and the cached name or rate at that moment. Failure cases make the sim
// refuse a property read and check the logged text, the empty result and that the table survives.
// The last tests check the subscriber list: unsubscribing waits for a running call, a subscriber
// may remove itself from inside its call, and a throwing subscriber does not leave
// unsubscribe_sync waiting.
constexpr property_address_t global(hal::selector_e s) { return {s, hal::scope_global, hal::c_element_main}; }

TEST_F(sim_adm_test, table_follows_devices_and_enum_filters_by_direction) {
  ad_cx_pt out = add(output_device("o1"));
  ad_cx_pt in = add(input_device("i1", {12}));
  hal::sim_device_config_t duplex = output_device("d1");
  duplex.input_streams = {1};
  ad_cx_pt both = add(duplex);
  ASSERT_TRUE(out && in && both);
  // Maps records to ids so whole lists can be compared with EXPECT_EQ, in the order adm_enum
  // returns them.
  auto ids = [](const std::vector<ad_cx_pt>& v) {
    std::vector<uint32_t> r;
    for (auto& d : v) r.push_back(ad_device_id(d));
    return r;
  };
  // The duplex device appears in both lists, so adm_enum filters by whether a device has channels
  // in that direction, not by its kind.
  EXPECT_EQ(ids(adm_enum(adm, true)), (std::vector<uint32_t>{ad_device_id(in), ad_device_id(both)}));
  EXPECT_EQ(ids(adm_enum(adm, false)), (std::vector<uint32_t>{ad_device_id(out), ad_device_id(both)}));
  EXPECT_EQ(ad_name(in), "In i1");
  EXPECT_EQ(ad_instance_uid(in), "i1");
  EXPECT_EQ(ad_num_input_channels(in), 12);
  EXPECT_EQ(ad_num_output_channels(in), 0);
  EXPECT_EQ(ad_sample_rate(in), 48000.0);

  sim->add_device(output_device("o2"));
  // One device arriving gives exactly one call, the list notification, and no per-device call.
  const auto heard = settle();
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(heard[0].device_id, 0u);  // the list notification
  EXPECT_EQ(adm_enum(adm, false).size(), 3u);
}

TEST_F(sim_adm_test, unknown_id_logs_and_yields_nothing) {
  log_capture_t log;
  // An id absent from the table returns null rather than creating an entry, and the miss is logged
  // with the id.
  EXPECT_EQ(adm_ad_from_id(adm, 4711), nullptr);
  EXPECT_TRUE(log.contains("adm_ad_from_id - no device with id: 4711"));
}

TEST_F(sim_adm_test, unplugged_but_alive_device_keeps_its_entry) {
  ad_cx_pt out = add(output_device("o1"));
  sim->remove_device(ad_device_id(out), /*stays_alive=*/true);
  // The removal is still heard, but because the device reports itself alive its record stays in
  // the table and is not marked deleted.
  EXPECT_EQ(settle().size(), 1u);
  EXPECT_EQ(adm_ad_from_id(adm, ad_device_id(out)), out);
  EXPECT_FALSE(out->deleted);
}

TEST_F(sim_adm_test, device_that_is_not_alive_leaves_and_its_events_are_ignored) {
  struct case_t {
    const char* what;
    bool stays_alive;
    bool alive_query_fails;
  };
  // Both a device that reports not alive and one whose alive query fails are treated as gone.
  const case_t cases[] = {{"not alive", false, false}, {"alive query fails", true, true}};
  for (const case_t& c : cases) {
    ad_cx_pt out = add(output_device(c.what));
    const uint32_t id = ad_device_id(out);
    if (c.alive_query_fails) sim->fail_property(id, hal::sel_is_alive, hal::status_bad_object);
    sim->remove_device(id, c.stays_alive);
    const auto heard = settle();
    ASSERT_EQ(heard.size(), 1u) << c.what;
    {
      log_capture_t quiet;
      // The lookup logs the miss; the capture keeps that out of the test output.
      EXPECT_EQ(adm_ad_from_id(adm, id), nullptr) << c.what;
    }
    EXPECT_TRUE(out->deleted) << c.what;
    // A client still holding the record may query it; later events for it are not passed on.
    sim->report(id, {global(hal::sel_name), global(hal::sel_nominal_sample_rate)});
    EXPECT_TRUE(settle().empty()) << c.what;
  }
}

TEST_F(sim_adm_test, queries_on_a_vanished_device_yield_zero_and_log) {
  ad_cx_pt out = add(output_device("gone"));
  sim->remove_device(ad_device_id(out), false);
  settle();
  log_capture_t log;
  // Each query returns its zero value (0, empty list, empty string, false) instead of failing, and
  // logs the HAL status with the device's cached name.
  EXPECT_EQ(ad_num_output_channels(out), 0);
  EXPECT_EQ(ad_buffer_size(out), 0u);
  EXPECT_TRUE(ad_buffer_sizes(out, 48000).empty());
  EXPECT_EQ(ad_instance_uid(out), "");
  EXPECT_FALSE(ad_set_sample_rate(out, 44100));
  EXPECT_TRUE(log.contains("ad_num_channels, AudioObjectGetPropertyDataSize, name: Out gone is_input: 0, OSStatus: "));
  EXPECT_TRUE(log.contains("ad_set_sample_rate, device: Out gone OSStatus: "));
}

TEST_F(sim_adm_test, several_properties_in_one_event_give_one_call_with_all_bits) {
  ad_cx_pt out = add(output_device("o1"));
  const uint32_t id = ad_device_id(out);
  sim->report(id, {global(hal::sel_name), global(hal::sel_nominal_sample_rate), global(hal::sel_buffer_frame_size),
                   {hal::sel_stream_configuration, hal::scope_output, hal::c_element_main}});
  const auto heard = settle();
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(heard[0].device_id, id);
  // Name, nominal rate, buffer frame size and output stream configuration arrive in one event, so
  // one call carries the OR of their bits, 0x04B.
  EXPECT_EQ(heard[0].flags, 0x001u | 0x002u | 0x008u | 0x040u);
}

TEST_F(sim_adm_test, each_watched_property_maps_to_its_flag) {
  ad_cx_pt dev = add(output_device("o1"));
  const uint32_t id = ad_device_id(dev);
  struct case_t {
    property_address_t address;
    uint32_t flag;
  };
  const case_t cases[] = {
      {global(hal::sel_name), 0x001},
      {global(hal::sel_nominal_sample_rate), 0x002},
      {global(hal::sel_available_nominal_sample_rates), 0x004},
      {global(hal::sel_buffer_frame_size), 0x008},
      {global(hal::sel_buffer_frame_size_range), 0x010},
      {{hal::sel_stream_configuration, hal::scope_input, hal::c_element_main}, 0x020},
      {{hal::sel_stream_configuration, hal::scope_output, hal::c_element_main}, 0x040},
  };
  for (const case_t& c : cases) {
    // Each property is reported alone so the heard flags are exactly that property's bit.
    sim->report(id, {c.address});
    const auto heard = settle();
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_EQ(heard[0].flags, c.flag);
  }
  // Stream configuration in the global scope is not watched.
  sim->report(id, {global(hal::sel_stream_configuration)});
  EXPECT_TRUE(settle().empty());
}

TEST_F(sim_adm_test, caches_are_updated_before_subscribers_hear) {
  ad_cx_pt out = add(output_device("o1"));
  const uint32_t id = ad_device_id(out);
  sim->rename(id, "Renamed");
  sim->change_sample_rate(id, 96000);
  const auto heard = settle();
  // Rename and rate change are separate events, so two calls; each call already sees the new
  // cached value, which shows the cache is written before subscribers run.
  ASSERT_EQ(heard.size(), 2u);
  EXPECT_EQ(heard[0].flags, 0x001u);
  EXPECT_EQ(heard[0].name, "Renamed");
  EXPECT_EQ(heard[1].flags, 0x002u);
  EXPECT_EQ(heard[1].rate, 96000.0);
}

TEST_F(sim_adm_test, rate_requests_are_confirmed_by_notification_only) {
  ad_cx_pt out = add(output_device("o1"));
  const uint32_t id = ad_device_id(out);
  // Accepted: the cache follows through the notification.
  EXPECT_TRUE(ad_set_sample_rate(out, 96000));
  auto heard = settle();
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(heard[0].rate, 96000.0);
  // Refused: false, nothing heard.
  sim->set_rate_policy(id, hal::sim_rate_policy_e::refuse);
  {
    log_capture_t log;
    EXPECT_FALSE(ad_set_sample_rate(out, 48000));
    EXPECT_TRUE(log.contains("ad_set_sample_rate, device: Out o1 OSStatus: "));
  }
  // A refused request changes nothing, so no call is heard.
  EXPECT_TRUE(settle().empty());
  // Settled elsewhere: true, and the notification tells the truth.
  sim->set_rate_policy(id, hal::sim_rate_policy_e::settle_elsewhere, 44100);
  EXPECT_TRUE(ad_set_sample_rate(out, 48000));
  heard = settle();
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(heard[0].rate, 44100.0);
  // The device settled on 44100, not the requested 48000, and both the notification and the cache
  // report 44100.
  EXPECT_EQ(ad_sample_rate(out), 44100.0);
}

TEST_F(sim_adm_test, buffer_size_and_stream_changes_reach_subscribers) {
  ad_cx_pt out = add(output_device("o1"));
  EXPECT_TRUE(ad_set_buffer_size(out, 256));
  // The new buffer size reads back at once here.
  EXPECT_EQ(ad_buffer_size(out), 256u);
  {
    log_capture_t log;
    // A size the device refuses returns false and logs the status.
    EXPECT_FALSE(ad_set_buffer_size(out, 10000));
    EXPECT_TRUE(log.contains("ad_set_buffer_size, device: Out o1 OSStatus: "));
  }
  sim->set_stream_configuration(ad_device_id(out), hal::scope_output, {2, 6});
  const auto heard = settle();
  ASSERT_EQ(heard.size(), 2u);
  EXPECT_EQ(heard[0].flags, 0x008u);
  EXPECT_EQ(heard[1].flags, 0x040u);
  // Output channels are the sum over output streams: 2 + 6 = 8.
  EXPECT_EQ(ad_num_output_channels(out), 8);
}

TEST_F(sim_adm_test, buffer_size_lists) {
  ad_cx_pt out = add(output_device("o1"));
  const uint32_t id = ad_device_id(out);
  struct case_t {
    std::vector<hal::value_range_t> ranges;
    std::vector<int> sizes;
  };
  // Each list holds every range's minimum and maximum plus the powers of two inside any range,
  // sorted with duplicates dropped. Example for the third case: 100, 128, 256, 300 from the first
  // range; 256 again from the second is dropped; 4000, 4096, 8192, 9000 from the third.
  const case_t cases[] = {
      {{{14, 4096}}, {14, 16, 32, 64, 128, 256, 512, 1024, 2048, 4096}},
      {{{512, 512}}, {512}},
      {{{100, 300}, {256, 256}, {4000, 9000}}, {100, 128, 256, 300, 4000, 4096, 8192, 9000}},
  };
  for (const case_t& c : cases) {
    sim->set_buffer_frame_ranges(id, c.ranges);
    EXPECT_EQ(ad_buffer_sizes(out, 48000), c.sizes);
  }
  log_capture_t log;
  // A failed size query (status 1) yields an empty list and logs "b1".
  sim->fail_property(id, hal::sel_buffer_frame_size_range, 1, /*size_query=*/true);
  EXPECT_TRUE(ad_buffer_sizes(out, 48000).empty());
  // The size query is made to work again so the next failure hits the data read itself, logged as
  // "b2".
  sim->fail_property(id, hal::sel_buffer_frame_size_range, 0, true);
  sim->fail_property(id, hal::sel_buffer_frame_size_range, 2);
  EXPECT_TRUE(ad_buffer_sizes(out, 48000).empty());
  EXPECT_TRUE(log.contains("ad_buffer_sizes b1 - device: Out o1, OSStatus: 1"));
  EXPECT_TRUE(log.contains("ad_buffer_sizes b2 - device: Out o1 OSStatus: 2"));
}

TEST_F(sim_adm_test, default_devices) {
  ad_cx_pt a = add(output_device("a"));
  ad_cx_pt b = add(output_device("b"));
  // Both defaults move to one device in one event: a single call with both bits.
  sim->set_default_devices(ad_device_id(a), ad_device_id(a));
  auto heard = settle();
  ASSERT_EQ(heard.size(), 1u);
  // 0x080 is the default input bit and 0x100 the default output bit; one device taking both in one
  // event gives a single call with 0x180.
  EXPECT_EQ(heard[0].flags, 0x180u);
  EXPECT_EQ(heard[0].device_id, ad_device_id(a));
  EXPECT_EQ(adm_default_input(adm), a);
  EXPECT_EQ(adm_default_output(adm), a);
  // Only the input default moves.
  sim->set_default_devices(ad_device_id(b), hal::c_unknown_object);
  heard = settle();
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(heard[0].flags, 0x080u);
  EXPECT_EQ(heard[0].device_id, ad_device_id(b));
  EXPECT_EQ(adm_default_input(adm), b);
  EXPECT_EQ(adm_default_output(adm), a);
}

TEST_F(sim_adm_test, no_default_device_means_an_empty_default_and_no_phantom_entry) {
  EXPECT_EQ(adm_default_input(adm), nullptr);
  EXPECT_EQ(adm_default_output(adm), nullptr);
  // The table is read directly, so the shared lock is taken as any other reader would.
  std::shared_lock lock(adm->devices_lock);
  // Asking for defaults that do not exist must not add an entry to the table.
  EXPECT_TRUE(adm->devices.empty());
}

TEST_F(sim_adm_test, default_device_missing_from_the_table_is_added_and_announced) {
  log_capture_t log;
  // The list cannot be read while the device arrives, so the table misses it.
  sim->fail_property(hal::c_system_object, hal::sel_devices, 9);
  const hal::object_id_t id = sim->add_device(output_device("late"));
  settle();
  sim->fail_property(hal::c_system_object, hal::sel_devices, 0);
  // Only the output default is set, to the device the table missed.
  sim->set_default_devices(hal::c_unknown_object, id);
  const auto heard = settle();
  // The manager first adds the missing device, which is heard as a list change, then announces the
  // default with the cached name of the new record.
  ASSERT_EQ(heard.size(), 2u);
  EXPECT_EQ(heard[0].device_id, 0u);  // the table grew
  EXPECT_EQ(heard[1].device_id, id);
  EXPECT_EQ(heard[1].flags, 0x100u);
  EXPECT_EQ(heard[1].name, "Out late");
  EXPECT_TRUE(log.contains(
      "adm_read_and_create_default_device - unlikely event happened (default device is not in a list of devices)"));
}

TEST_F(sim_adm_test, defaults_changing_to_two_devices_in_one_event_give_two_calls) {
  ad_cx_pt a = add(output_device("a"));
  ad_cx_pt b = add(output_device("b"));
  // Different devices for input and output give one call per device, input first.
  sim->set_default_devices(ad_device_id(a), ad_device_id(b));
  const auto heard = settle();
  ASSERT_EQ(heard.size(), 2u);
  EXPECT_EQ(heard[0].flags, 0x080u);
  EXPECT_EQ(heard[0].device_id, ad_device_id(a));
  EXPECT_EQ(heard[1].flags, 0x100u);
  EXPECT_EQ(heard[1].device_id, ad_device_id(b));
}

TEST_F(sim_adm_test, unreadable_device_list_throws_at_creation_and_keeps_the_table_later) {
  ad_cx_pt out = add(output_device("o1"));
  log_capture_t log;
  struct case_t {
    bool size_query;
    const char* text;
  };
  const case_t cases[] = {{true, "adm_enum, AudioObjectGetPropertyDataSize OSStatus: 42"},
                          {false, "adm_enum, AudioObjectGetPropertyData OSStatus: 42"}};
  for (const case_t& c : cases) {
    sim->fail_property(hal::c_system_object, hal::sel_devices, 42, c.size_query);
    // adm_create reads the device list up front and throws with the text of the failing step.
    try {
      adm_create(sim);
      ADD_FAILURE() << "no exception";
    } catch (const adm_exception_e& e) {
      EXPECT_STREQ(e.what(), c.text);
    }
    // A listener that cannot read the list keeps the table and still tells subscribers.
    sim->add_device(output_device("o2"));
    EXPECT_EQ(settle().size(), 1u);
    EXPECT_EQ(adm_enum(adm, false).size(), 1u);
    // Clears the failure so the next case starts from a readable list.
    sim->fail_property(hal::c_system_object, hal::sel_devices, 0, c.size_query);
  }
  EXPECT_TRUE(log.contains("adm_enum, AudioObjectGetPropertyDataSize OSStatus: 42"));
}

// ---- fan-out ----

class blocking_subscriber_t : public audio_device_change_it {
 public:
  // Signals that the call has begun, then holds the notifying thread until the test releases it.
  void audio_device_list_changed(adm_cx_pt) override {
    entered.set_value();
    release.get_future().wait();
    finished = true;
  }
  std::promise<void> entered;
  std::promise<void> release;
  std::atomic<bool> finished{false};
};

TEST_F(sim_adm_test, unsubscribe_from_another_thread_waits_for_the_running_call) {
  blocking_subscriber_t blocking;
  adm_subscribe(adm, &blocking);
  sim->add_device(output_device("o1"));
  blocking.entered.get_future().wait();
  // Runs on another thread so the test can see it block while the call is still inside the
  // subscriber.
  auto unsubscribed = std::async(std::launch::async, [&] { return adm_unsubscribe(adm, &blocking); });
  EXPECT_EQ(unsubscribed.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  blocking.release.set_value();
  EXPECT_TRUE(unsubscribed.get());
  // The subscriber's call had finished before unsubscribe returned.
  EXPECT_TRUE(blocking.finished);
  // No call starts after it returned.
  sim->add_device(output_device("o2"));
  settle();
  // False because the subscriber was already removed, and it was not called for o2.
  EXPECT_FALSE(adm_unsubscribe(adm, &blocking));
}

class self_removing_subscriber_t : public audio_device_change_it {
 public:
  void audio_device_list_changed(adm_cx_pt adm) override {
    ++calls;
    removed = adm_unsubscribe(adm, this);  // returns at once from inside the call
  }
  int calls = 0;
  bool removed = false;
};

TEST_F(sim_adm_test, subscriber_unsubscribes_itself_from_inside_its_call) {
  self_removing_subscriber_t self;
  adm_subscribe(adm, &self);
  sim->add_device(output_device("o1"));
  EXPECT_EQ(settle().size(), 1u);
  sim->add_device(output_device("o2"));
  EXPECT_EQ(settle().size(), 1u);  // the other subscriber hears on
  // The subscriber was called for o1 only; removing itself took effect before o2 arrived.
  EXPECT_EQ(self.calls, 1);
  EXPECT_TRUE(self.removed);
}

TEST(mt_notification, notifies_in_subscription_order_and_survives_a_throwing_subscriber) {
  mt_notification_tt<int*> list;
  int a = 1, b = 2, c = 3;
  list.subscribe(&a);
  list.subscribe(&b);
  list.subscribe(&c);
  // Removing succeeds once; a second attempt for the same entry returns false.
  EXPECT_TRUE(list.unsubscribe_sync(&b));
  EXPECT_FALSE(list.unsubscribe_sync(&b));
  std::vector<int> order;
  list.notify([&](int* p) { order.push_back(*p); });
  // Subscribers are called in the order they subscribed, without the removed one.
  EXPECT_EQ(order, (std::vector<int>{1, 3}));
  // notify passes the subscriber's exception on to its caller.
  EXPECT_THROW(list.notify([](int*) { throw std::runtime_error("x"); }), std::runtime_error);
  // The failed call was accounted for: unsubscribing does not wait forever.
  EXPECT_TRUE(list.unsubscribe_sync(&a));
}

}  // namespace
