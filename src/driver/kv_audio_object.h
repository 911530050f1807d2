// The base of every object in the driver's tree: an id, a table of declared properties that
// answers the generic questions (exists? settable? how large?), a registry of all objects.
#pragma once

#include <cstdint>
#include <cstring>
#include <type_traits>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "driver/kv_abi.h"
#include "driver/kv_exception.h"

class kv_driver_t;

struct kv_property_item_t {
  uint32_t selector = 0;
  uint32_t size = 0;  // used when no size function is set
  bool settable = false;
  std::function<bool(const kv_property_address_t&)> presence;   // empty: always present
  std::function<uint32_t(const kv_property_address_t&)> size_fn;  // empty: fixed size
};

/// The changes a setter reports; the driver announces them to the host afterwards.
struct kv_changes_t {
  uint32_t count = 0;
  kv_property_address_t addresses[2]{};
  void add(uint32_t selector) {
    if (count < 2) addresses[count++] = {selector, kv_scope_global, kv_element_main};
  }
};

/// The arguments every property call carries besides the object id.
struct kv_property_call_t {
  const kv_property_address_t& address;
  uint32_t qualifier_size;
  const void* qualifier;
};

class kv_audio_object_t {
 public:
  /// Construction order decides ids (1, 2, ...); every object registers itself.
  explicit kv_audio_object_t(std::string name, uint32_t scope = kv_scope_global, kv_object_id_t owner = 0);
  virtual ~kv_audio_object_t() = default;
  kv_audio_object_t(const kv_audio_object_t&) = delete;
  kv_audio_object_t& operator=(const kv_audio_object_t&) = delete;

  kv_object_id_t id() const { return id_; }
  const std::string& name() const { return name_; }
  kv_object_id_t owner_id() const { return owner_id_; }

  /// Host threads. False for a foreign id or an undeclared selector.
  bool has_property(kv_driver_t& driver, kv_object_id_t object, pid_t client, const kv_property_address_t& address);
  virtual kv_status_t is_property_settable(kv_driver_t& driver, kv_object_id_t object, pid_t client,
                                           const kv_property_address_t& address, bool& out);
  virtual kv_status_t get_property_data_size(kv_driver_t& driver, kv_object_id_t object, pid_t client,
                                             const kv_property_call_t& call, uint32_t& out_size);
  virtual kv_status_t get_property_data(kv_driver_t& driver, kv_object_id_t object, pid_t client,
                                        const kv_property_call_t& call, uint32_t data_size, uint32_t& out_size,
                                        void* out_data) = 0;
  virtual kv_status_t set_property_data(kv_driver_t& driver, kv_object_id_t object, pid_t client,
                                        const kv_property_call_t& call, uint32_t data_size, const void* data,
                                        kv_changes_t* changes) = 0;

  /// The registry's entry for `id`, or null.
  static kv_audio_object_t* find_object(kv_object_id_t id);
  /// Ids of the device objects, in creation order.
  static std::vector<kv_object_id_t>& devices();
  static uint32_t last_id;

 protected:
  void add_property(uint32_t selector, uint32_t size, bool settable);
  void add_property(uint32_t selector, std::function<bool(const kv_property_address_t&)> presence, uint32_t size,
                    bool settable);
  void add_property(uint32_t selector, std::function<uint32_t(const kv_property_address_t&)> size_fn, bool settable);

  /// Fails with '!obj' "object is not a <what>" unless `object` is this one.
  void check_object(kv_object_id_t object, const char* what) const;
  /// Fails with 'nope' "no place to return ..." and clears the count.
  static void check_changes(kv_changes_t* changes);

  std::mutex mutex_;  // guards the mutable fields of derived classes
  uint32_t scope_;
  kv_object_id_t owner_id_;

 private:
  const kv_property_item_t& declared(kv_object_id_t object, const kv_property_address_t& address) const;

  kv_object_id_t id_;
  std::string name_;
  std::map<uint32_t, kv_property_item_t> properties_;
};

/// Helpers for getters: check space, write a value, report its size.
namespace kv_out {

/// '!siz' "<prefix><constant>" unless `data_size` holds `needed` bytes.
void need(uint32_t data_size, uint32_t needed, const char* prefix, const char* constant);

template <typename T>
void put(void* out, uint32_t& out_size, const T& value) {
  static_assert(std::is_trivially_copyable_v<T>);
  std::memcpy(out, &value, sizeof(T));
  out_size = sizeof(T);
}

/// Writes as many whole ids as fit.
void put_ids(void* out, uint32_t data_size, uint32_t& out_size, const std::vector<kv_object_id_t>& ids);

}  // namespace kv_out
