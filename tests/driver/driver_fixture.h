// One loaded driver per test process (its singleton is built when the library loads), on
// link names private to the process, initialised through the conformance host.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "driver/host/conformance_host.h"
#include "support/temp_dir.h"

namespace driver_test {

constexpr kv_object_id_t c_plugin = 1;
constexpr kv_object_id_t c_box = 2;
constexpr kv_object_id_t c_device = 3;
constexpr kv_object_id_t c_stream = 4;
constexpr kv_object_id_t c_control = 5;

/// The link names this process gives the driver (set before the library loads).
struct private_link_t {
  std::string socket_path;
  std::string shared_data_name;
};
const private_link_t& private_link();

/// The process's host, loaded and initialised on first use (manual configuration changes,
/// controlled clock starting at 1 s).
driver_host::conformance_host_t& host();

class driver_fixture : public ::testing::Test {
 protected:
  driver_host::conformance_host_t& h = host();
  const kv_driver_interface_t& api = h.api();
  kv_driver_ref_t ref = h.driver();
};

kv_property_address_t address(uint32_t selector, uint32_t scope = kv_scope_global);

}  // namespace driver_test
