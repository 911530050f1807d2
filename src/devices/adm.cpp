/*
 * Keeps a table of the system's audio devices and the two default devices in step with the
 * hardware layer and tells subscribers of every change. adm_create registers the system-object
 * listeners, builds the table and reads the defaults; afterwards the listeners, running on the
 * notification thread, rebuild the table, replace the defaults or refresh one device's cached name
 * and rate, and then notify subscribers. Listeners get only the manager's raw address and recover
 * a shared pointer through its weak self-reference, returning early once the manager is gone. The
 * device map is guarded by devices_lock and the defaults by defaults_lock; the destructor
 * unregisters the listeners and deletes every device.
 */
#include "devices/adm.h"

#include <mutex>
#include <set>

#include "devices/adm_internal.h"
#include "devices/hal_factory.h"
#include "foundation/lgr.h"

using namespace adm_detail;

namespace {

[[noreturn]] void adm_log_and_throw(const char* step, hal::status_t status) {
  const std::string text = std::string(step) + " OSStatus: " + std::to_string(status);
  lgr_err(lgr_area_audio, "%s", text.c_str());
  throw adm_exception_e(text);
}

std::vector<uint32_t> read_device_ids(const hal::hal_pt& hal) {
  uint32_t bytes = 0;
  if (hal::status_t s = hal->property_data_size(hal::c_system_object, global(hal::sel_devices), bytes)) {
    adm_log_and_throw("adm_enum, AudioObjectGetPropertyDataSize", s);
  }
  std::vector<uint32_t> ids;
  // A size smaller than one id means no devices, and the list is returned empty without a second
  // read.
  if (bytes < sizeof(uint32_t)) return ids;
  if (hal::status_t s = hal->device_ids(ids)) adm_log_and_throw("adm_enum, AudioObjectGetPropertyData", s);
  return ids;
}

// Brings the table in line with the system's device list; throws adm_exception_e if it cannot be read.
void build_device_list(const adm_cx_pt& adm) {
  const std::vector<uint32_t> reported_list = read_device_ids(adm->hal);
  const std::set<uint32_t> reported(reported_list.begin(), reported_list.end());
  std::unique_lock lock(adm->devices_lock);
  std::set<uint32_t> added, removed;
  // The table is diffed against the reported set rather than rebuilt, so devices still present
  // keep their records, cached state and running callbacks.
  for (uint32_t id : reported) {
    if (!adm->devices.count(id)) added.insert(id);
  }
  for (const auto& [id, ad] : adm->devices) {
    if (!reported.count(id)) removed.insert(id);
  }
  for (uint32_t id : removed) {
    bool alive = false;
    // An unlisted device that still reports itself alive keeps its entry.
    if (adm->hal->is_alive(id, alive) == hal::status_ok && alive) continue;
    // ad_delete unregisters the device's listeners before the entry is erased; it runs with
    // devices_lock held exclusively.
    ad_delete(adm->devices[id]);
    adm->devices.erase(id);
  }
  for (uint32_t id : added) adm->devices[id] = ad_new(adm, id);
}

ad_cx_pt adm_read_and_create_default_device(const adm_cx_pt& adm, bool input) {
  uint32_t id = hal::c_unknown_object;
  if (hal::status_t s = adm->hal->default_device(input, id)) {
    lgr_msg(lgr_area_audio, "adm_read_default_device - error getting default device, is input: %d, OSStatus: %d",
            input ? 1 : 0, s);
    return nullptr;
  }
  // No default device at all: there is nothing to look up or create.
  if (id == hal::c_unknown_object) return nullptr;
  {
    std::shared_lock lock(adm->devices_lock);
    auto it = adm->devices.find(id);
    if (it != adm->devices.end()) return it->second;
  }
  lgr_msg(lgr_area_audio,
          "adm_read_and_create_default_device - unlikely event happened (default device is not in a list of devices)");
  ad_cx_pt ad;
  bool inserted = false;
  {
    std::unique_lock lock(adm->devices_lock);
    // Looked up again under the exclusive lock because another thread may have inserted the device
    // between the shared lookup and here; only the thread that inserts notifies.
    auto it = adm->devices.find(id);
    if (it != adm->devices.end()) {
      ad = it->second;
    } else {
      ad = ad_new(adm, id);
      adm->devices[id] = ad;
      inserted = true;
    }
  }
  // Subscribers are told outside the lock, and only when the table actually gained an entry.
  if (inserted) adm->notification.notify([&](audio_device_change_it* s) { s->audio_device_list_changed(adm); });
  return ad;
}

adm_cx_pt lock_manager(void* client) {
  adm_cx_pt adm = static_cast<adm_cx_t*>(client)->self.lock();
  // An expired self-reference means the manager is being destroyed, and the callback must drop the
  // event.
  if (!adm) {
    lgr_err(lgr_area_audio,
            "system_audio_object_listener - cannot get adm_cx_pt from a pointer, something is very broken");
  }
  return adm;
}

/// Notification thread: the system's device list changed.
void device_list_listener(hal::object_id_t, uint32_t, const hal::property_address_t*, void* client) {
  adm_cx_pt adm = lock_manager(client);
  if (!adm) return;
  try {
    // The table is rebuilt before subscribers are told, so they see the new list when they query
    // it.
    build_device_list(adm);
  } catch (const adm_exception_e& e) {
    // Already logged; the table stays as it was and subscribers still hear of the event.
    (void)e;
  }
  adm->notification.notify([&](audio_device_change_it* s) { s->audio_device_list_changed(adm); });
}

/// Notification thread: the default input and/or output device changed.
void system_object_listener(hal::object_id_t, uint32_t count, const hal::property_address_t* addresses, void* client) {
  adm_cx_pt adm = lock_manager(client);
  if (!adm) return;
  uint32_t flags = 0;
  // Each reported address is mapped to its change flag; addresses not in
  // c_system_object_props_to_listen add nothing.
  for (uint32_t i = 0; i < count; ++i) {
    for (const watched_property_t& w : c_system_object_props_to_listen) {
      if (addresses[i] == w.address) flags |= w.flag;
    }
  }
  if (flags == 0) {
    lgr_err(lgr_area_audio,
            "system_object_listener - the branch should not be taken. Did you subscribed for a new property ?, flags: %x",
            flags);
    return;
  }
  ad_cx_pt in, out;
  if (flags & ad_change_default_input) {
    in = adm_read_and_create_default_device(adm, true);
    // Each default is replaced under defaults_lock only after the slow lookup, so readers never
    // block on the hardware layer.
    std::unique_lock lock(adm->defaults_lock);
    adm->default_input = in;
  }
  if (flags & ad_change_default_output) {
    out = adm_read_and_create_default_device(adm, false);
    std::unique_lock lock(adm->defaults_lock);
    adm->default_output = out;
  }
  auto tell = [&](const ad_cx_pt& ad, uint32_t f) {
    adm->notification.notify([&](audio_device_change_it* s) { s->audio_device_changed(adm, ad, f); });
  };
  const uint32_t both = ad_change_default_input | ad_change_default_output;
  // When both defaults changed to the same device, including both becoming empty, subscribers get
  // one call with both flags; otherwise each changed default gets its own call, input first.
  if ((flags & both) == both && in == out) {
    tell(in, both);
    return;
  }
  if (flags & ad_change_default_input) tell(in, ad_change_default_input);
  if (flags & ad_change_default_output) tell(out, ad_change_default_output);
}

// add and remove walk the same addresses and procedures, so a removal matches exactly what was
// added.
void register_system_listeners(const adm_cx_pt& adm, bool add) {
  void* client = adm.get();
  auto apply = [&](const hal::property_address_t& a, hal::listener_proc_t proc) {
    if (add) {
      adm->hal->add_listener(hal::c_system_object, a, proc, client);
    } else {
      adm->hal->remove_listener(hal::c_system_object, a, proc, client);
    }
  };
  apply(global(hal::sel_devices), device_list_listener);
  for (const watched_property_t& w : c_system_object_props_to_listen) apply(w.address, system_object_listener);
}

}  // namespace

namespace adm_detail {

void device_property_listener(hal::object_id_t id, uint32_t count, const hal::property_address_t* addresses,
                              void* client) {
  adm_cx_pt adm = lock_manager(client);
  if (!adm) return;
  ad_cx_pt ad;
  {
    // Events for ids not in the table, or for a device already marked deleted, are dropped without
    // notifying anyone.
    std::shared_lock lock(adm->devices_lock);
    auto it = adm->devices.find(id);
    if (it == adm->devices.end()) return;
    ad = it->second;
  }
  {
    std::shared_lock lock(ad->name_lock);
    if (ad->deleted) return;
  }
  uint32_t flags = 0;
  for (uint32_t i = 0; i < count; ++i) {
    for (const watched_property_t& w : c_device_props_to_listen) {
      if (addresses[i] == w.address) flags |= w.flag;
    }
  }
  if (flags & ad_change_name) {
    // The name is read without the lock held and swapped in under the exclusive lock, so ad_name
    // callers are blocked only for the move.
    std::string name = ad_read_string(ad->hal, id, hal::sel_name);
    std::unique_lock lock(ad->name_lock);
    ad->name = std::move(name);
  }
  if (flags & ad_change_sample_rate) ad_read_sample_rate(ad);
  // Unmatched addresses produce no notification and no refresh.
  if (flags == 0) return;
  adm->notification.notify([&](audio_device_change_it* s) { s->audio_device_changed(adm, ad, flags); });
}

}  // namespace adm_detail

adm_cx_t::~adm_cx_t() {
  // `self` has expired here; the listeners only need the record's address to unregister.
  void* client = this;
  // These removals repeat register_system_listeners with add false, which cannot be called here
  // because it takes a shared pointer.
  hal->remove_listener(hal::c_system_object, global(hal::sel_devices), device_list_listener, client);
  for (const watched_property_t& w : c_system_object_props_to_listen) {
    hal->remove_listener(hal::c_system_object, w.address, system_object_listener, client);
  }
  std::unique_lock lock(devices_lock);
  for (auto& [id, ad] : devices) ad_delete(ad);
  devices.clear();
}

adm_cx_pt adm_create(hal::hal_pt hal) {
  auto adm = std::make_shared<adm_cx_t>();
  adm->hal = std::move(hal);
  adm->self = adm;
  // Listeners are registered before the table is built, so a list change arriving in between leads
  // to its own rebuild.
  register_system_listeners(adm, true);
  build_device_list(adm);
  ad_cx_pt in = adm_read_and_create_default_device(adm, true);
  ad_cx_pt out = adm_read_and_create_default_device(adm, false);
  std::unique_lock lock(adm->defaults_lock);
  adm->default_input = in;
  adm->default_output = out;
  return adm;
}

adm_cx_pt adm_create() { return adm_create(hal::hal_default()); }

adm_cx_pt adm_default() {
  // Created on first use; the function-local static's initialization is thread-safe, and the same
  // manager is returned for the rest of the process.
  static adm_cx_pt s_adm = adm_create();
  return s_adm;
}

void adm_release_forced_settings(const adm_cx_pt& adm) {
  // An empty manager or one without a hardware layer makes this do nothing.
  if (adm && adm->hal) adm->hal->release_forced_settings();
}

void adm_subscribe(const adm_cx_pt& adm, audio_device_change_it* subscriber) { adm->notification.subscribe(subscriber); }

bool adm_unsubscribe(const adm_cx_pt& adm, audio_device_change_it* subscriber) {
  return adm->notification.unsubscribe_sync(subscriber);
}

std::vector<ad_cx_pt> adm_enum(const adm_cx_pt& adm, bool input) {
  std::vector<ad_cx_pt> found;
  const hal::property_address_t streams{hal::sel_streams, input ? hal::scope_input : hal::scope_output,
                                        hal::c_element_main};
  std::shared_lock lock(adm->devices_lock);
  // A device is listed for a direction when its streams property in that scope holds at least one
  // id; a failed query leaves the device out. The shared lock is held across the hardware queries.
  for (const auto& [id, ad] : adm->devices) {
    uint32_t bytes = 0;
    if (adm->hal->property_data_size(id, streams, bytes) == hal::status_ok && bytes >= sizeof(uint32_t)) {
      found.push_back(ad);
    }
  }
  return found;
}

ad_cx_pt adm_ad_from_id(const adm_cx_pt& adm, uint32_t id) {
  std::shared_lock lock(adm->devices_lock);
  auto it = adm->devices.find(id);
  // Unknown ids are logged and give an empty pointer.
  if (it != adm->devices.end()) return it->second;
  lgr_err(lgr_area_audio, "adm_ad_from_id - no device with id: %u", id);
  return nullptr;
}

ad_cx_pt adm_default_input(const adm_cx_pt& adm) {
  std::shared_lock lock(adm->defaults_lock);
  return adm->default_input;
}

ad_cx_pt adm_default_output(const adm_cx_pt& adm) {
  std::shared_lock lock(adm->defaults_lock);
  return adm->default_output;
}
