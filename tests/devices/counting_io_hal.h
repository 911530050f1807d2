// A hardware layer that forwards everything to another one, but wraps every IO procedure: it
// counts the calls and the heap allocations made inside them (the manager's whole IO cycle,
// client included), on whatever thread the backend calls them.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>

#include "devices/hal/hal.h"
#include "support/alloc_counter.h"

namespace devices_test {

// Every call except create_io_proc and destroy_io_proc goes straight to inner_. Those two put
// trampoline in place of the client's IO procedure and keep the client's procedure and context in
// procs_ until the procedure is destroyed. The counts are therefore taken on whatever thread the
// backend runs its IO on.
class counting_io_hal_t final : public hal::hal_it {
 public:
  // inner_ must be non-null, because every override dereferences it without a check.
  explicit counting_io_hal_t(hal::hal_pt inner) : inner_(std::move(inner)) {}

  // These are running totals over every trampoline call since construction. Both are atomics, so a
  // test thread can read them while IO runs on other threads.
  size_t allocations() const { return allocations_.load(); }
  size_t io_calls() const { return io_calls_.load(); }

  hal::status_t device_ids(std::vector<hal::object_id_t>& ids) override { return inner_->device_ids(ids); }
  hal::status_t default_device(bool input, hal::object_id_t& id) override { return inner_->default_device(input, id); }
  hal::status_t property_data_size(hal::object_id_t o, const hal::property_address_t& a, uint32_t& b) override {
    return inner_->property_data_size(o, a, b);
  }
  hal::status_t is_alive(hal::object_id_t d, bool& v) override { return inner_->is_alive(d, v); }
  hal::status_t name(hal::object_id_t d, std::string& v) override { return inner_->name(d, v); }
  hal::status_t uid(hal::object_id_t d, std::string& v) override { return inner_->uid(d, v); }
  hal::status_t nominal_sample_rate(hal::object_id_t d, double& v) override { return inner_->nominal_sample_rate(d, v); }
  hal::status_t set_nominal_sample_rate(hal::object_id_t d, double v) override {
    return inner_->set_nominal_sample_rate(d, v);
  }
  hal::status_t available_sample_rates(hal::object_id_t d, std::vector<hal::value_range_t>& v) override {
    return inner_->available_sample_rates(d, v);
  }
  hal::status_t buffer_frame_size(hal::object_id_t d, uint32_t& v) override { return inner_->buffer_frame_size(d, v); }
  hal::status_t set_buffer_frame_size(hal::object_id_t d, uint32_t v) override {
    return inner_->set_buffer_frame_size(d, v);
  }
  hal::status_t buffer_frame_size_range(hal::object_id_t d, std::vector<hal::value_range_t>& v) override {
    return inner_->buffer_frame_size_range(d, v);
  }
  hal::status_t stream_configuration(hal::object_id_t d, hal::scope_e s, std::vector<uint32_t>& v) override {
    return inner_->stream_configuration(d, s, v);
  }
  hal::status_t add_listener(hal::object_id_t o, const hal::property_address_t& a, hal::listener_proc_t p,
                             void* c) override {
    return inner_->add_listener(o, a, p, c);
  }
  hal::status_t remove_listener(hal::object_id_t o, const hal::property_address_t& a, hal::listener_proc_t p,
                                void* c) override {
    return inner_->remove_listener(o, a, p, c);
  }
  hal::status_t create_io_proc(hal::object_id_t device, hal::io_proc_t proc, void* client,
                               hal::io_proc_id_t& id) override {
    // The record lives on the heap, so the pointer handed to the backend stays put however procs_
    // changes. If the inner call fails, the unique_ptr frees the record on return.
    auto wrapped = std::make_unique<wrapped_t>(wrapped_t{proc, client, this});
    // The backend receives trampoline and the record instead of the client's procedure and
    // context, and trampoline unpacks them on each call.
    hal::status_t s = inner_->create_io_proc(device, trampoline, wrapped.get(), id);
    if (s == hal::status_ok) {
      // The lock guards procs_ against a concurrent destroy_io_proc. The IO path never takes it,
      // because it reaches its record through the context pointer.
      std::lock_guard lock(mutex_);
      // The record is keyed by the id the backend assigned, and a repeated id would replace and
      // free the earlier record.
      procs_[id] = std::move(wrapped);
    }
    return s;
  }
  hal::status_t destroy_io_proc(hal::object_id_t device, hal::io_proc_id_t id) override {
    // The backend is told to drop the procedure before its record is freed below. The record is
    // erased whatever status the inner call returns.
    hal::status_t s = inner_->destroy_io_proc(device, id);
    std::lock_guard lock(mutex_);
    procs_.erase(id);
    return s;
  }
  hal::status_t start(hal::object_id_t d, hal::io_proc_id_t id) override { return inner_->start(d, id); }
  hal::status_t stop(hal::object_id_t d, hal::io_proc_id_t id) override { return inner_->stop(d, id); }
  hal::host_timebase_t host_timebase() const override { return inner_->host_timebase(); }
  void release_forced_settings() override { inner_->release_forced_settings(); }

 private:
  struct wrapped_t {
    hal::io_proc_t proc;
    void* client;
    counting_io_hal_t* owner;
  };

  /// The backend's IO thread.
  static hal::status_t trampoline(hal::object_id_t device, const hal::time_stamp_t* now,
                                  const hal::audio_buffer_list_t* input, const hal::time_stamp_t* input_time,
                                  hal::audio_buffer_list_t* output, const hal::time_stamp_t* output_time,
                                  void* client) {
    // The context is the wrapped_t that create_io_proc registered.
    auto* w = static_cast<wrapped_t*>(client);
    size_t allocations = 0;
    hal::status_t s;
    {
      // The scope counts the heap allocations made while it is alive, so it brackets only the
      // client's call.
      test_support::allocation_scope_t scope;
      s = w->proc(device, now, input, input_time, output, output_time, w->client);
      // The count is read inside the block, before the scope ends.
      allocations = scope.count();
    }
    // These are atomic adds, because several devices' IO threads may run trampoline at once while
    // a test reads the totals.
    w->owner->allocations_ += allocations;
    ++w->owner->io_calls_;
    return s;
  }

  hal::hal_pt inner_;
  std::mutex mutex_;
  // Each live IO procedure's record is owned here, keyed by backend id, while the backend holds
  // only raw pointers to the records.
  std::map<hal::io_proc_id_t, std::unique_ptr<wrapped_t>> procs_;
  std::atomic<size_t> allocations_{0};
  std::atomic<size_t> io_calls_{0};
};

}  // namespace devices_test
