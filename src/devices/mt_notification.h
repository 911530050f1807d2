// A subscriber list that any thread may notify, subscribe to or unsubscribe from, including
// a subscriber from inside its own callback. After unsubscribe_sync returns on another thread,
// no call to that subscriber runs or will start.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <vector>

template <typename T>
class mt_notification_tt {
 public:
  struct subscriber_t {
    explicit subscriber_t(T t) : target(t) {}
    T target;
    int calls = 0;  // calls in progress
    bool removed = false;
    std::mutex mutex;
    std::condition_variable cv;
  };
  using subscriber_pt = std::shared_ptr<subscriber_t>;

  /// Any thread.
  void subscribe(T target) {
    auto subscriber = std::make_shared<subscriber_t>(target);
    std::unique_lock lock(lock_);
    subscribers_.push_back(std::move(subscriber));
  }

  /// Any thread; from inside the subscriber's own call it returns at once.
  bool unsubscribe_sync(T target) {
    subscriber_pt found;
    {
      std::shared_lock lock(lock_);
      auto it = std::find_if(subscribers_.begin(), subscribers_.end(),
                             [&](const subscriber_pt& s) { return s->target == target; });
      if (it == subscribers_.end()) return false;
      found = *it;
    }
    if (callers().count(found.get()) != 0) {
      std::lock_guard guard(found->mutex);
      found->removed = true;
    } else {
      std::unique_lock guard(found->mutex);
      found->removed = true;
      found->cv.wait(guard, [&] { return found->calls == 0; });
    }
    std::unique_lock lock(lock_);
    subscribers_.erase(std::remove(subscribers_.begin(), subscribers_.end(), found), subscribers_.end());
    return true;
  }

  /// Any thread: calls `call(target)` for every subscriber in subscription order.
  template <typename F>
  void notify(F&& call) {
    std::vector<subscriber_pt> copy;
    {
      std::shared_lock lock(lock_);
      copy = subscribers_;
    }
    for (const subscriber_pt& s : copy) {
      {
        std::lock_guard guard(s->mutex);
        if (s->removed) continue;
        ++s->calls;
      }
      call_one(s, call);
    }
  }

  size_t size() const {
    std::shared_lock lock(lock_);
    return subscribers_.size();
  }

 private:
  template <typename F>
  static void call_one(const subscriber_pt& s, F& call) {
    struct leave_t {
      subscriber_t* s;
      ~leave_t() {
        callers().erase(callers().find(s));
        {
          std::lock_guard guard(s->mutex);
          --s->calls;
        }
        s->cv.notify_all();
      }
    };
    callers().insert(s.get());
    leave_t leave{s.get()};
    call(s->target);
  }

  static std::multiset<subscriber_t*>& callers() {
    thread_local std::multiset<subscriber_t*> t_callers;
    return t_callers;
  }

  mutable std::shared_mutex lock_;
  std::vector<subscriber_pt> subscribers_;
};
