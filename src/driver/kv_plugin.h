// The two objects at the top of the tree: the plug-in (id 1) and the box (id 2).
#pragma once

#include "driver/kv_audio_object.h"
#include "driver/kv_value.h"

class kv_plugin_t : public kv_audio_object_t {
 public:
  kv_plugin_t();
  kv_status_t get_property_data(kv_driver_t& driver, kv_object_id_t object, pid_t client, const kv_property_call_t& call,
                                uint32_t data_size, uint32_t& out_size, void* out_data) override;
  kv_status_t set_property_data(kv_driver_t& driver, kv_object_id_t object, pid_t client, const kv_property_call_t& call,
                                uint32_t data_size, const void* data, kv_changes_t* changes) override;

 private:
  void get(kv_driver_t& driver, const kv_property_call_t& call, uint32_t data_size, uint32_t& out_size, void* out);
};

class kv_box_t : public kv_audio_object_t {
 public:
  kv_box_t();
  kv_status_t get_property_data(kv_driver_t& driver, kv_object_id_t object, pid_t client, const kv_property_call_t& call,
                                uint32_t data_size, uint32_t& out_size, void* out_data) override;
  kv_status_t set_property_data(kv_driver_t& driver, kv_object_id_t object, pid_t client, const kv_property_call_t& call,
                                uint32_t data_size, const void* data, kv_changes_t* changes) override;

  /// Any thread.
  bool acquired();
  /// Initialisation: gives the box `name` unless it has one. Takes no ownership.
  void set_default_name(const char* name);

 private:
  void get(const kv_property_call_t& call, uint32_t data_size, uint32_t& out_size, void* out);
  void set(kv_driver_t& driver, const kv_property_call_t& call, uint32_t data_size, const void* data,
           kv_changes_t& changes);

  bool acquired_ = true;  // under mutex_
  kv_holder_t name_;      // under mutex_
};
