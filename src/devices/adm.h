// The audio device manager: a table of the system's audio devices that follows hot-plugging,
// cached names and rates, channel counts and buffer sizes, rate and size changes, audio
// callbacks on a device's IO thread, and change notifications fanned out to subscribers.
// Clients hold the manager and its devices as opaque shared pointers (adm_cx_pt, ad_cx_pt);
// what is behind them is the manager's own (adm_context.h).
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "devices/audio_callback.h"
#include "devices/hal/hal.h"

/// Raised when the system's device list cannot be read.
class adm_exception_e : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// ---- manager ----

/// Any thread: the process-wide manager on the backend chosen by TAVLIN_AUDIO_BACKEND.
adm_cx_pt adm_default();
/// Any thread: a manager on the process-wide hardware layer.
adm_cx_pt adm_create();
/// Any thread: a manager on a given hardware layer (tests, tools).
adm_cx_pt adm_create(hal::hal_pt hal);
void adm_subscribe(const adm_cx_pt& adm, audio_device_change_it* subscriber);
/// Waits for calls in progress unless called from inside the subscriber's own call.
bool adm_unsubscribe(const adm_cx_pt& adm, audio_device_change_it* subscriber);
std::vector<ad_cx_pt> adm_enum(const adm_cx_pt& adm, bool input);
ad_cx_pt adm_ad_from_id(const adm_cx_pt& adm, uint32_t id);
/// Control thread (never an IO thread): gives back the graph settings this process forced
/// through ad_set_sample_rate / ad_set_buffer_size (on PipeWire, writes 0 to clock.force-rate /
/// clock.force-quantum unless someone else has changed them since), so the desktop's audio is
/// not left forced after the application ends. Front ends call it on their way out, also when
/// they end on SIGINT/SIGTERM: from the shutdown path their signal handling leads to, not from
/// inside the signal handler. Safe to call more than once; the layer also does it when it is
/// destroyed.
void adm_release_forced_settings(const adm_cx_pt& adm);
/// The current default devices (empty if none).
ad_cx_pt adm_default_input(const adm_cx_pt& adm);
ad_cx_pt adm_default_output(const adm_cx_pt& adm);

// ---- one device ----

uint32_t ad_device_id(const ad_cx_pt& ad);
std::string ad_name(const ad_cx_pt& ad);
std::string ad_instance_uid(const ad_cx_pt& ad);
int ad_num_input_channels(const ad_cx_pt& ad);
int ad_num_output_channels(const ad_cx_pt& ad);
/// Any thread, audio threads included: the cached nominal rate.
double ad_sample_rate(const ad_cx_pt& ad);
bool ad_set_sample_rate(const ad_cx_pt& ad, double rate);
uint32_t ad_buffer_size(const ad_cx_pt& ad);
bool ad_set_buffer_size(const ad_cx_pt& ad, int frames);
std::vector<int> ad_buffer_sizes(const ad_cx_pt& ad, double sample_rate);
/// Control thread: runs the client's process_block on the device's IO thread.
bool ad_start(const ad_cx_pt& ad, audio_callback_it* callback);
/// Control thread (never the device's own IO thread): returns when no cycle of the client runs.
void ad_stop_sync(const ad_cx_pt& ad, audio_callback_it* callback);
