// A device manager over a stepping sim layer, and a subscriber that records what it hears.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "devices/adm.h"
#include "devices/backends/sim/sim_hal.h"

namespace devices_test {

struct heard_t {
  uint32_t device_id = 0;  // 0 for a list change
  uint32_t flags = 0;
  std::string name;    // ad_name at the time of the call
  double rate = 0;     // ad_sample_rate at the time of the call
};

class recorder_t : public audio_device_change_it {
 public:
  void audio_device_list_changed(adm_cx_pt) override {
    std::lock_guard lock(mutex_);
    heard_.push_back({});
  }
  void audio_device_changed(adm_cx_pt, ad_cx_pt device, uint32_t flags) override {
    heard_t h;
    h.device_id = device ? ad_device_id(device) : 0xffffffffu;
    h.flags = flags;
    if (device) {
      h.name = ad_name(device);
      h.rate = ad_sample_rate(device);
    }
    std::lock_guard lock(mutex_);
    heard_.push_back(h);
  }
  std::vector<heard_t> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(heard_, {});
  }

 private:
  std::mutex mutex_;
  std::vector<heard_t> heard_;
};

inline hal::sim_device_config_t output_device(const std::string& uid, std::vector<uint32_t> streams = {2}) {
  hal::sim_device_config_t c;
  c.name = "Out " + uid;
  c.uid = uid;
  c.output_streams = std::move(streams);
  return c;
}

inline hal::sim_device_config_t input_device(const std::string& uid, std::vector<uint32_t> streams = {2}) {
  hal::sim_device_config_t c;
  c.name = "In " + uid;
  c.uid = uid;
  c.input_streams = std::move(streams);
  return c;
}

class sim_adm_test : public ::testing::Test {
 protected:
  void SetUp() override {
    sim = std::make_shared<hal::sim_hal_t>(hal::sim_options_t{true});
    adm = adm_create(sim);
    adm_subscribe(adm, &recorder);
  }
  void TearDown() override {
    adm_unsubscribe(adm, &recorder);
    adm.reset();
  }
  /// Adds a device and lets the manager see it.
  ad_cx_pt add(const hal::sim_device_config_t& config) {
    const hal::object_id_t id = sim->add_device(config);
    sim->flush_notifications();
    recorder.take();
    return adm_ad_from_id(adm, id);
  }
  std::vector<heard_t> settle() {
    sim->flush_notifications();
    return recorder.take();
  }

  std::shared_ptr<hal::sim_hal_t> sim;
  adm_cx_pt adm;
  recorder_t recorder;
};

}  // namespace devices_test
