// Property listeners of the hardware layer and the notification thread that calls them.
// Backends post changes from any thread; the hub delivers them in order on its own thread,
// one call per listener with every changed address it watches.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "devices/hal/hal.h"

namespace hal {

class listener_hub_t {
 public:
  explicit listener_hub_t(const char* thread_name);
  ~listener_hub_t();
  listener_hub_t(const listener_hub_t&) = delete;
  listener_hub_t& operator=(const listener_hub_t&) = delete;

  /// Any thread.
  status_t add(object_id_t object, const property_address_t& address, listener_proc_t proc, void* client_data);
  /// Any thread; waits for a running call of (proc, client_data) unless called on the notification thread.
  status_t remove(object_id_t object, const property_address_t& address, listener_proc_t proc, void* client_data);
  /// Any thread: queues a change of these properties of `object`.
  void post(object_id_t object, std::vector<property_address_t> addresses);
  /// Any thread but the notification thread: returns once everything posted so far was delivered.
  void flush();
  bool on_notification_thread() const { return std::this_thread::get_id() == thread_.get_id(); }

 private:
  struct registration_t {
    object_id_t object;
    property_address_t address;
    listener_proc_t proc;
    void* client_data;
  };
  struct event_t {
    object_id_t object;
    std::vector<property_address_t> addresses;
  };

  void run();
  void deliver(const event_t& event, std::unique_lock<std::mutex>& lock);

  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<registration_t> registrations_;
  std::deque<event_t> queue_;
  uint64_t posted_ = 0;
  uint64_t delivered_ = 0;
  listener_proc_t busy_proc_ = nullptr;
  void* busy_client_ = nullptr;
  bool quit_ = false;
  std::thread thread_;
};

}  // namespace hal
