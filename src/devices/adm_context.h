// What stands behind the device manager's handles: the manager, one device and one running
// callback. Only the manager's own sources (and their tests) look inside; everyone else holds
// adm_cx_pt and ad_cx_pt as opaque handles and goes through adm.h.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "devices/audio_callback.h"
#include "devices/hal/hal.h"
#include "devices/mt_notification.h"

struct adc_cx_t;
using adc_cx_pt = std::shared_ptr<adc_cx_t>;

struct adm_cx_t {
  hal::hal_pt hal;
  std::weak_ptr<adm_cx_t> self;
  mt_notification_tt<audio_device_change_it*> notification;
  ad_cx_pt default_input;
  ad_cx_pt default_output;
  std::shared_mutex defaults_lock;
  std::map<uint32_t, ad_cx_pt> devices;
  std::shared_mutex devices_lock;

  ~adm_cx_t();
};

struct ad_cx_t {
  uint32_t id = 0;
  std::string name;
  std::atomic<double> sample_rate{44100.0};
  std::weak_ptr<adm_cx_t> adm;
  hal::hal_pt hal;
  void* listener_client = nullptr;  // the manager's address, as registered with the listeners
  bool deleted = false;
  std::shared_mutex name_lock;
  std::list<adc_cx_pt> callbacks;
  std::shared_mutex callbacks_lock;
};

/// One running audio callback; the IO procedure's client data.
struct adc_cx_t {
  audio_callback_it* callback = nullptr;
  hal::io_proc_id_t proc_id = 0;
  std::weak_ptr<adc_cx_t> self;
  std::mutex mutex;
  std::condition_variable cv;
  std::weak_ptr<ad_cx_t> device;
  bool stop = false;
  bool in_callback = false;
  std::vector<float> input;
  std::vector<float> output;
  std::vector<float*> input_channels;
  std::vector<float*> output_channels;
  int input_frames = 0;
  int output_frames = 0;
};
