#include "mixer/hrtf_loader.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "foundation/utils.h"

namespace mixer {

struct hrtf_loader_t::state_t {
  mutable std::mutex mutex;  // everything below but adopt
  std::condition_variable wake;
  load_fn pending;
  uint64_t generation = 0;  // of the newest request
  bool loading = false;
  bool started = false;
  bool alive = true;
  // Held while a result is adopted, and by the owner's destructor, so that adopt never runs
  // once the owner is gone. Taken before `mutex` where both are held.
  std::mutex adopt_mutex;
  adopt_fn adopt;
};

hrtf_loader_t::hrtf_loader_t(adopt_fn adopt) : state_(std::make_shared<state_t>()) { state_->adopt = std::move(adopt); }

hrtf_loader_t::~hrtf_loader_t() {
  std::lock_guard adopt_lock(state_->adopt_mutex);
  std::lock_guard lock(state_->mutex);
  state_->alive = false;
  state_->pending = nullptr;
  state_->adopt = nullptr;
  state_->wake.notify_all();
}

uint64_t hrtf_loader_t::request(load_fn load) {
  std::lock_guard lock(state_->mutex);
  state_->pending = std::move(load);
  const uint64_t generation = ++state_->generation;
  if (!state_->started) {
    state_->started = true;
    std::thread(&hrtf_loader_t::run, state_).detach();
  }
  state_->wake.notify_all();
  return generation;
}

void hrtf_loader_t::cancel() {
  std::lock_guard lock(state_->mutex);
  state_->pending = nullptr;
  ++state_->generation;
}

bool hrtf_loader_t::busy() const {
  std::lock_guard lock(state_->mutex);
  return state_->pending != nullptr || state_->loading;
}

// Worker thread; it holds the state, so it outlives its owner while a load runs.
void hrtf_loader_t::run(std::shared_ptr<state_t> state) {
  shared::set_thread_name("hrtf_loader");
  std::unique_lock lock(state->mutex);
  for (;;) {
    state->wake.wait(lock, [&] { return !state->alive || state->pending != nullptr; });
    if (!state->alive) return;
    // Let a burst of requests settle to its last one.
    uint64_t seen = state->generation;
    while (state->wake.wait_for(lock, std::chrono::milliseconds(c_settle_ms),
                                [&] { return !state->alive || state->generation != seen; })) {
      if (!state->alive) return;
      seen = state->generation;
    }
    if (state->pending == nullptr) continue;
    load_fn load = std::move(state->pending);
    state->pending = nullptr;
    const uint64_t generation = state->generation;
    state->loading = true;
    lock.unlock();
    std::shared_ptr<hrtf_source_t> set = load();
    lock.lock();
    if (!set || !state->alive || generation != state->generation) {
      state->loading = false;
      continue;
    }
    lock.unlock();
    {
      std::lock_guard adopt_lock(state->adopt_mutex);
      if (state->adopt) state->adopt(std::move(set), generation);
    }
    lock.lock();
    state->loading = false;
  }
}

}  // namespace mixer
