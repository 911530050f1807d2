/*
 * Builds the hardware layer: an explicit name wins, then the environment variable, then PipeWire;
 * an empty sim layer stands in when PipeWire cannot start.
 */
#include "devices/hal_factory.h"

#include <cstdlib>

#include "devices/backends/pipewire/pw_hal.h"
#include "devices/backends/sim/sim_hal.h"
#include "foundation/lgr.h"

namespace hal {

namespace {

hal_pt demo_sim() {
  auto sim = std::make_shared<sim_hal_t>();
  sim_device_config_t input;
  input.name = "Sim Input";
  input.uid = "sim-input-12";
  input.input_streams = {12};
  sim_device_config_t output;
  output.name = "Sim Output";
  output.uid = "sim-output-2";
  output.output_streams = {2};
  const object_id_t in = sim->add_device(input);
  const object_id_t out = sim->add_device(output);
  sim->set_default_devices(in, out);
  sim->flush_notifications();
  return sim;
}

}  // namespace

std::string backend_name(const std::string& requested) {
  if (!requested.empty()) return requested;
  const char* env = std::getenv(c_backend_env);
  // An environment variable set to the empty string counts as unset.
  return env != nullptr && *env != '\0' ? env : "pipewire";
}

hal_pt hal_create(const std::string& requested) {
  const std::string backend = backend_name(requested);
  if (backend == "sim") return demo_sim();
  // Any other name, a misspelt "sim" included, falls back to PipeWire after a log line.
  if (backend != "pipewire") {
    lgr_err(lgr_area_audio, "hal_create - unknown audio backend: %s, using pipewire", backend.c_str());
  }
  std::string error;
  if (hal_pt pw = pw_hal_t::create(error)) return pw;
  lgr_err(lgr_area_audio, "hal_create - PipeWire is not available (%s), no audio devices", error.c_str());
  // Callers get a layer with no devices rather than null.
  return std::make_shared<sim_hal_t>();
}

hal_pt hal_default() {
  // A function-local static is initialized once even under concurrent first calls, so the backend
  // is fixed for the process and later changes to the environment variable do nothing.
  static hal_pt s_hal = hal_create();
  return s_hal;
}

}  // namespace hal
