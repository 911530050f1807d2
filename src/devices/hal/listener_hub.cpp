/*
 * Runs property listeners on one dedicated thread: posted events queue up under a single mutex,
 * and the thread takes them in order and calls each matching (proc, client_data) pair once with
 * every watched address that changed. busy_proc_ and busy_client_ mark the call in progress so
 * that remove can wait it out, and the posted_ and delivered_ counters let flush wait for
 * everything queued before it. The lock is released around each listener call, so a listener may
 * add, remove or post without deadlocking.
 */
#include "devices/hal/listener_hub.h"

#include <algorithm>
#include <utility>

#include "foundation/utils.h"

namespace hal {

listener_hub_t::listener_hub_t(const char* thread_name) {
  // Started in the constructor body, after every member is initialized, because the thread at once
  // locks mutex_ and waits on cv_.
  thread_ = std::thread([this, thread_name] {
    shared::set_thread_name(thread_name);
    run();
  });
}

listener_hub_t::~listener_hub_t() {
  {
    std::lock_guard lock(mutex_);
    quit_ = true;
  }
  cv_.notify_all();
  // Calling join on the thread's own thread would throw std::system_error, so that case is
  // detached instead.
  if (on_notification_thread()) {
    thread_.detach();  // the last owner let go inside a listener; the thread ends on its own
  } else {
    thread_.join();
  }
}

status_t listener_hub_t::add(object_id_t object, const property_address_t& address, listener_proc_t proc,
                             void* client_data) {
  if (proc == nullptr) return status_illegal_operation;
  std::lock_guard lock(mutex_);
  registrations_.push_back({object, address, proc, client_data});
  return status_ok;
}

status_t listener_hub_t::remove(object_id_t object, const property_address_t& address, listener_proc_t proc,
                                void* client_data) {
  std::unique_lock lock(mutex_);
  auto it = std::find_if(registrations_.begin(), registrations_.end(), [&](const registration_t& r) {
    return r.object == object && r.address == address && r.proc == proc && r.client_data == client_data;
  });
  // Only the first matching registration is erased, so a pair added twice must be removed twice.
  if (it == registrations_.end()) return status_unknown_property;
  registrations_.erase(it);
  if (!on_notification_thread()) {
    // Waits until no call of this pair is running, rechecked on each notify that deliver sends
    // after a call returns; on the notification thread this would wait on itself forever.
    cv_.wait(lock, [&] { return busy_proc_ != proc || busy_client_ != client_data; });
  }
  return status_ok;
}

void listener_hub_t::post(object_id_t object, std::vector<property_address_t> addresses) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back({object, std::move(addresses)});
    ++posted_;
  }
  cv_.notify_all();
}

void listener_hub_t::flush() {
  std::unique_lock lock(mutex_);
  // The count is taken at entry, so events posted later do not lengthen the wait; quit_ ends it
  // early when the hub is being destroyed.
  const uint64_t target = posted_;
  cv_.wait(lock, [&] { return delivered_ >= target || quit_; });
}

void listener_hub_t::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    cv_.wait(lock, [&] { return quit_ || !queue_.empty(); });
    if (quit_) return;
    event_t event = std::move(queue_.front());
    queue_.pop_front();
    deliver(event, lock);
    // Counted only after deliver returns, so flush waits until every listener of the event has
    // returned.
    ++delivered_;
    cv_.notify_all();
  }
}

// Called with the lock held; releases it around each listener call.
void listener_hub_t::deliver(const event_t& event, std::unique_lock<std::mutex>& lock) {
  struct target_t {
    listener_proc_t proc;
    void* client_data;
    std::vector<property_address_t> addresses;
  };
  std::vector<target_t> targets;
  for (const registration_t& r : registrations_) {
    if (r.object != event.object) continue;
    // A pair watching both name and uid, when both changed in one event, is gathered into one
    // target and gets a single call carrying both addresses.
    if (std::find(event.addresses.begin(), event.addresses.end(), r.address) == event.addresses.end()) continue;
    auto t = std::find_if(targets.begin(), targets.end(),
                          [&](const target_t& x) { return x.proc == r.proc && x.client_data == r.client_data; });
    if (t == targets.end()) {
      targets.push_back({r.proc, r.client_data, {}});
      t = targets.end() - 1;
    }
    t->addresses.push_back(r.address);
  }
  for (const target_t& t : targets) {
    // A listener removed by an earlier call of this event is not called any more.
    const bool still_registered = std::any_of(registrations_.begin(), registrations_.end(), [&](const registration_t& r) {
      return r.object == event.object && r.proc == t.proc && r.client_data == t.client_data;
    });
    if (!still_registered) continue;
    // Set before unlocking so that remove on another thread sees this pair is mid-call and waits.
    busy_proc_ = t.proc;
    busy_client_ = t.client_data;
    lock.unlock();
    t.proc(event.object, static_cast<uint32_t>(t.addresses.size()), t.addresses.data(), t.client_data);
    lock.lock();
    busy_proc_ = nullptr;
    busy_client_ = nullptr;
    cv_.notify_all();
  }
}

}  // namespace hal
