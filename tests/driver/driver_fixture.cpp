/*
 * Builds one driver host per test process, on first call to host(). A socket path in a static
 * temporary directory and a shared memory name carrying the pid are exported through the
 * environment before the library loads. The host is then loaded with manual configuration changes
 * and a controlled clock, and initialised. Any failure aborts the process, and a static destructor
 * unlinks the shared memory object at exit.
 */
#include "driver_fixture.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>

namespace driver_test {

namespace {

test_support::temp_dir_t& socket_dir() {
  static test_support::temp_dir_t dir;
  return dir;
}

/// Removes the process's shared memory object when the process ends.
struct region_cleanup_t {
  ~region_cleanup_t() { shm_unlink(private_link().shared_data_name.c_str()); }
};

}  // namespace

const private_link_t& private_link() {
  static const private_link_t link{socket_dir().file("driver.sock"),
                                   "/tavlin_driver_test." + std::to_string(getpid())};
  return link;
}

driver_host::conformance_host_t& host() {
  static std::unique_ptr<driver_host::conformance_host_t> loaded = [] {
    // Built inside the lambda, so it finishes construction before `loaded` does and is destroyed
    // after it: the region is unlinked only once the host is gone.
    static region_cleanup_t cleanup;
    setenv("TAVLIN_LINK_SOCKET", private_link().socket_path.c_str(), 1);
    setenv("TAVLIN_LINK_SHARED_DATA", private_link().shared_data_name.c_str(), 1);
    driver_host::conformance_host_t::options_t options;
    options.perform_changes_automatically = false;
    std::string error;
    auto h = driver_host::conformance_host_t::load(TAVLIN_DRIVER_LIBRARY, options, error);
    if (!h) {
      ADD_FAILURE() << error;
      std::abort();
    }
    // 1000000000 ns is the 1 s start time the header promises.
    driver_host::conformance_host_t::set_clock_ns(1000000000ull);
    driver_host::conformance_host_t::use_controlled_clock(h->clock_setter(), true);
    if (h->initialize() != kv_no_error) std::abort();
    return h;
  }();
  return *loaded;
}

kv_property_address_t address(uint32_t selector, uint32_t scope) { return {selector, scope, kv_element_main}; }

}  // namespace driver_test
