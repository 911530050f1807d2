// Work posted to another thread or a later turn of a loop may outlive the object that posted
// it; the object holds a token, the work holds it weakly and does nothing once it is gone.
#pragma once

#include <memory>
#include <utility>

namespace shared {

class lifetime_token_t {
 public:
  lifetime_token_t() = default;
  lifetime_token_t(const lifetime_token_t&) = delete;
  lifetime_token_t& operator=(const lifetime_token_t&) = delete;

  /// Any thread: a weak reference whose lock() fails once the token has ended.
  std::weak_ptr<const void> weak() const { return weak_; }
  /// Any thread: `task` wrapped so that it does nothing once the token has ended.
  template <typename task_t>
  auto guard(task_t task) const {
    return [alive = weak_, task = std::move(task)]() mutable {
      if (alive.lock()) task();
    };
  }
  /// The owner's thread, first in its destructor: guarded work that runs from now on (also on
  /// another thread, once this returns) does nothing. Destroying the token ends it too.
  void end() { life_.reset(); }

 private:
  std::shared_ptr<const void> life_ = std::make_shared<int>(0);
  // Never written after construction, so any thread may copy it while the owner ends life_.
  const std::weak_ptr<const void> weak_ = life_;
};

}  // namespace shared
