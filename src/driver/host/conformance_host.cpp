/*
 * Loads a driver library and plays the host's side of it for tests. load resolves the entry points
 * and the driver interface; the host table's callbacks record property changes, serve a key-value
 * storage mirrored to a JSON file, and queue configuration-change requests, which a worker thread
 * performs when automatic changes are on, or perform_pending_changes performs on demand. The
 * driver reads time through a function that use_controlled_clock hands it, backed by one
 * process-wide atomic, and io_cycle runs one WriteMix operation through the Will, Begin, Do and
 * End calls.
 */
#include "driver/host/conformance_host.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "foundation/atomic_file.h"

namespace driver_host {

namespace {

// Global rather than per host because the driver receives a bare function pointer with no context;
// every host shares this one clock.
std::atomic<uint64_t> s_clock_ns{0};

uint64_t controlled_clock() { return s_clock_ns.load(std::memory_order_acquire); }

std::string key_text(kv_ref_t key) { return std::string(kv_text(key)); }

}  // namespace

// The 64-bit value of the info pointer is copied byte for byte into a double, so a request whose
// info was built from a double's bits gives that double back.
double configuration_request_t::rate_hz() const {
  const auto bits = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(info));
  double rate = 0;
  std::memcpy(&rate, &bits, sizeof rate);
  return rate;
}

std::unique_ptr<conformance_host_t> conformance_host_t::load(const std::string& library_path,
                                                             const options_t& options, std::string& error) {
  // RTLD_NOW resolves every symbol at once, so a library with missing dependencies fails here and
  // not on a later call; RTLD_LOCAL keeps its symbols out of the global namespace.
  void* library = dlopen(library_path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    const char* why = dlerror();
    error = "cannot load " + library_path + ": " + (why ? why : "unknown error");
    return nullptr;
  }
  auto factory = reinterpret_cast<kv_entry_point_fn>(dlsym(library, kv_entry_point_symbol));
  auto set_clock = reinterpret_cast<kv_set_host_clock_fn>(dlsym(library, kv_set_host_clock_symbol));
  if (factory == nullptr || set_clock == nullptr) {
    error = library_path + " does not export the driver's entry points";
    return nullptr;
  }
  auto reference = static_cast<kv_driver_ref_t>(factory(nullptr, &kv_uuid_plugin_type));
  // The factory's result is a reference whose first level points to the function table, so both
  // levels are checked before QueryInterface is called through it.
  if (reference == nullptr || *reference == nullptr) {
    error = "the driver's factory returned nothing";
    return nullptr;
  }
  void* interface = nullptr;
  if (const kv_status_t status = (*reference)->QueryInterface(reference, kv_uuid_driver_interface, &interface);
      status != kv_no_error || interface == nullptr) {
    error = "the driver does not offer its interface (status " + std::to_string(status) + ")";
    return nullptr;
  }
  return std::unique_ptr<conformance_host_t>(
      new conformance_host_t(library, static_cast<kv_driver_ref_t>(interface), set_clock, options));
}

conformance_host_t::conformance_host_t(void* library, kv_driver_ref_t driver, kv_set_host_clock_fn set_clock,
                                       const options_t& options)
    : library_(library), driver_(driver), set_clock_(set_clock), options_(options) {
  // owner_of casts a table pointer the driver passes back to the enclosing host_table_t, which is
  // how each static callback finds this host.
  host_.table = kv_host_interface_t{on_properties_changed, on_copy_from_storage, on_write_to_storage,
                                    on_delete_from_storage, on_request_change};
  host_.owner = this;
  // Loaded before the worker starts and before initialize hands the table over, so the driver's
  // first storage read sees the file's values.
  load_storage();
  if (options_.perform_changes_automatically) worker_ = std::thread([this] { worker(); });
}

conformance_host_t::~conformance_host_t() {
  {
    std::lock_guard lock(request_mutex_);
    stopping_ = true;
  }
  request_wake_.notify_all();
  // The worker is stopped first so no configuration change runs while the driver is shut down;
  // requests still queued are dropped.
  if (worker_.joinable()) worker_.join();
  // The driver outlives this host (it lives as long as the process): it must not call a host
  // table that is gone, so it is handed none.
  api().Initialize(driver_, nullptr);
  api().Release(driver_);
}

conformance_host_t& conformance_host_t::owner_of(const kv_host_interface_t* host) {
  return *reinterpret_cast<const host_table_t*>(host)->owner;
}

kv_status_t conformance_host_t::initialize() { return api().Initialize(driver_, &host_.table); }

kv_status_t conformance_host_t::get(kv_object_id_t object, uint32_t selector, void* data, uint32_t data_size,
                                    uint32_t& out_size, uint32_t scope, uint32_t qualifier_size,
                                    const void* qualifier) const {
  const kv_property_address_t address{selector, scope, kv_element_main};
  return api().GetPropertyData(driver_, object, 0, &address, qualifier_size, qualifier, data_size, &out_size, data);
}

std::string conformance_host_t::get_string(kv_object_id_t object, uint32_t selector, uint32_t scope) const {
  kv_ref_t value = nullptr;
  uint32_t size = 0;
  // A failed query yields an empty string, indistinguishable from an empty value.
  if (get(object, selector, &value, sizeof value, size, scope) != kv_no_error) return {};
  kv_holder_t held(value);
  return std::string(kv_text(value));
}

// --- host table ---------------------------------------------------------------------------------

kv_status_t conformance_host_t::on_properties_changed(const kv_host_interface_t* host, kv_object_id_t object,
                                                      uint32_t count, const kv_property_address_t* addresses) {
  conformance_host_t& self = owner_of(host);
  recorded_change_t change{object, {}};
  // A null address list is recorded as a change with no addresses rather than rejected.
  if (addresses != nullptr) change.addresses.assign(addresses, addresses + count);
  std::lock_guard lock(self.changed_mutex_);
  self.changed_.push_back(std::move(change));
  return kv_no_error;
}

kv_status_t conformance_host_t::on_copy_from_storage(const kv_host_interface_t* host, kv_ref_t key,
                                                     kv_ref_t* out_value) {
  if (key == nullptr || out_value == nullptr) return kv_error_illegal_operation;
  *out_value = owner_of(host).stored(key_text(key));
  return kv_no_error;
}

kv_status_t conformance_host_t::on_write_to_storage(const kv_host_interface_t* host, kv_ref_t key, kv_ref_t value) {
  if (key == nullptr) return kv_error_illegal_operation;
  conformance_host_t& self = owner_of(host);
  std::lock_guard lock(self.storage_mutex_);
  // The map keeps its own copy, so the driver may release its reference; an existing key is
  // replaced.
  self.storage_[key_text(key)].reset(kv_copy(value));
  ++self.storage_writes_;
  // The whole storage is rewritten on every write and delete while storage_mutex_ is still held,
  // so two writers cannot interleave their files.
  self.save_storage();
  return kv_no_error;
}

kv_status_t conformance_host_t::on_delete_from_storage(const kv_host_interface_t* host, kv_ref_t key) {
  if (key == nullptr) return kv_error_illegal_operation;
  conformance_host_t& self = owner_of(host);
  std::lock_guard lock(self.storage_mutex_);
  self.storage_.erase(key_text(key));
  self.save_storage();
  return kv_no_error;
}

kv_status_t conformance_host_t::on_request_change(const kv_host_interface_t* host, kv_object_id_t device,
                                                  uint64_t action, void* info) {
  conformance_host_t& self = owner_of(host);
  {
    std::lock_guard lock(self.request_mutex_);
    // Only queued here, so the driver's call returns before the change runs, later on the worker
    // or in perform_pending_changes.
    self.requests_.push_back({device, action, info});
    // requests_seen_ only grows while requests_ is drained, so wait_for_requests also counts
    // requests already performed.
    ++self.requests_seen_;
  }
  self.request_wake_.notify_all();
  return kv_no_error;
}

// --- storage ------------------------------------------------------------------------------------

std::vector<recorded_change_t> conformance_host_t::take_properties_changed() {
  std::lock_guard lock(changed_mutex_);
  std::vector<recorded_change_t> taken;
  taken.swap(changed_);
  return taken;
}

size_t conformance_host_t::storage_writes() const {
  std::lock_guard lock(storage_mutex_);
  return storage_writes_;
}

kv_ref_t conformance_host_t::stored(const std::string& key) const {
  std::lock_guard lock(storage_mutex_);
  auto it = storage_.find(key);
  return it == storage_.end() ? nullptr : kv_retain(it->second.get());
}

void conformance_host_t::load_storage() {
  if (options_.storage_file.empty()) return;
  std::ifstream in(options_.storage_file);
  if (!in) return;
  // With no callback and exceptions off, bad JSON yields a discarded value, which is not an
  // object.
  const nlohmann::json document = nlohmann::json::parse(in, nullptr, false);
  if (!document.is_object()) return;  // unreadable storage: start empty, the file is replaced on the next write
  std::lock_guard lock(storage_mutex_);
  for (const auto& [key, value] : document.items()) {
    // Only booleans and strings are kept; numbers, arrays and nulls in the file are skipped.
    if (value.is_boolean()) storage_[key].reset(kv_boolean(value.get<bool>()));
    else if (value.is_string()) storage_[key].reset(kv_string_create(value.get<std::string>()));
  }
}

// Reads storage_ without locking; its callers in the write and delete callbacks already hold
// storage_mutex_.
void conformance_host_t::save_storage() const {
  if (options_.storage_file.empty()) return;
  nlohmann::json document = nlohmann::json::object();
  for (const auto& [key, value] : storage_) {
    if (kv_kind(value.get()) == kv_value_kind_e::boolean) document[key] = kv_bool_value(value.get());
    else if (value.get() != nullptr) document[key] = std::string(kv_text(value.get()));
  }
  // A storage that cannot be written keeps the old file; the values stay in memory until the next write.
  shared::replace_file_atomically(options_.storage_file, document.dump(2) + '\n');
}

// --- configuration changes ----------------------------------------------------------------------

bool conformance_host_t::wait_for_requests(size_t count, int timeout_ms) const {
  std::unique_lock lock(request_mutex_);
  // With count 3 this returns true once the third request of the host's lifetime arrives, even if
  // earlier ones were already performed; false on timeout.
  return request_wake_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return requests_seen_ >= count; });
}

size_t conformance_host_t::requests_seen() const {
  std::lock_guard lock(request_mutex_);
  return requests_seen_;
}

size_t conformance_host_t::perform_pending_changes() {
  std::deque<configuration_request_t> pending;
  {
    std::lock_guard lock(request_mutex_);
    // Swapping takes the whole queue at once, so requests arriving during the perform calls below
    // wait for the next call.
    pending.swap(requests_);
  }
  for (const configuration_request_t& request : pending) perform(request);
  return pending.size();
}

void conformance_host_t::set_on_change_performed(
    std::function<void(const configuration_request_t&, kv_status_t)> callback) {
  std::lock_guard lock(request_mutex_);
  on_change_performed_ = std::move(callback);
}

void conformance_host_t::perform(const configuration_request_t& request) {
  const kv_status_t status =
      api().PerformDeviceConfigurationChange(driver_, request.device, request.action, request.info);
  std::function<void(const configuration_request_t&, kv_status_t)> callback;
  {
    std::lock_guard lock(request_mutex_);
    // Copied under the lock and called outside it, so the callback may replace itself or queue
    // requests without deadlocking.
    callback = on_change_performed_;
  }
  if (callback) callback(request, status);
}

void conformance_host_t::worker() {
  std::unique_lock lock(request_mutex_);
  for (;;) {
    request_wake_.wait(lock, [&] { return stopping_ || !requests_.empty(); });
    if (stopping_) return;
    // The request is copied out and the lock released before perform, so a request the driver
    // makes during the change can queue without blocking.
    const configuration_request_t request = requests_.front();
    requests_.pop_front();
    lock.unlock();
    perform(request);
    lock.lock();
  }
}

// --- clock and IO -------------------------------------------------------------------------------

void conformance_host_t::use_controlled_clock(kv_set_host_clock_fn setter, bool controlled) {
  // Passing null returns the driver to its own clock; controlled_clock reads whatever set_clock_ns
  // last stored.
  setter(controlled ? controlled_clock : nullptr);
}

void conformance_host_t::set_clock_ns(uint64_t now_ns) { s_clock_ns.store(now_ns, std::memory_order_release); }
uint64_t conformance_host_t::clock_ns() { return s_clock_ns.load(std::memory_order_acquire); }

kv_status_t conformance_host_t::io_cycle(kv_object_id_t device, kv_object_id_t stream, uint32_t frames,
                                         float* interleaved, double output_sample_time, uint64_t cycle_counter) {
  const kv_driver_interface_t& d = api();
  kv_io_cycle_info_t cycle{};
  cycle.cycle_counter = cycle_counter;
  cycle.buffer_frames = frames;
  cycle.output_time.sample_time = output_sample_time;
  bool will_do = false;
  bool in_place = false;
  if (kv_status_t s = d.WillDoIOOperation(driver_, device, 0, kv_io_operation_write_mix, &will_do, &in_place)) return s;
  // A driver that declines WriteMix is not an error, and no further call is made.
  if (!will_do) return kv_no_error;
  if (kv_status_t s = d.BeginIOOperation(driver_, device, 0, kv_io_operation_write_mix, frames, &cycle)) return s;
  const kv_status_t done =
      d.DoIOOperation(driver_, device, stream, 0, kv_io_operation_write_mix, frames, &cycle, interleaved, nullptr);
  const kv_status_t ended = d.EndIOOperation(driver_, device, 0, kv_io_operation_write_mix, frames, &cycle);
  // End runs whenever Begin succeeded, even after Do failed, so the cycle is always closed; Do's
  // error takes precedence over End's.
  return done != kv_no_error ? done : ended;
}

}  // namespace driver_host
