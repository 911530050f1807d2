#include "ui_gtk/glib_main_queue.h"

#include <glib.h>

#include <deque>
#include <mutex>

struct glib_main_queue_state_t {
  std::mutex mutex;
  std::deque<std::function<void()>> tasks;
  bool idle_scheduled = false;
  bool closed = false;
};

namespace {

// Main thread: runs what was queued when the idle source fired; tasks posted meanwhile
// schedule a fresh source, so a task that posts itself cannot starve the loop.
gboolean drain(gpointer data) {
  auto& state = *static_cast<std::shared_ptr<glib_main_queue_state_t>*>(data);
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard lock(state->mutex);
    state->idle_scheduled = false;
    if (state->closed) return G_SOURCE_REMOVE;
    batch.swap(state->tasks);
  }
  for (auto& task : batch) {
    {
      std::lock_guard lock(state->mutex);
      if (state->closed) break;
    }
    task();
  }
  return G_SOURCE_REMOVE;
}

void release(gpointer data) { delete static_cast<std::shared_ptr<glib_main_queue_state_t>*>(data); }

}  // namespace

glib_main_queue_t::glib_main_queue_t() : state_(std::make_shared<glib_main_queue_state_t>()) {}

glib_main_queue_t::~glib_main_queue_t() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
    dropped.swap(state_->tasks);
  }
  // `dropped` is destroyed here, outside the lock: a task's captures may post again.
}

void glib_main_queue_t::post(std::function<void()> task) {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->closed) return;
    state_->tasks.push_back(std::move(task));
    if (state_->idle_scheduled) return;
    state_->idle_scheduled = true;
  }
  // Default priority, not idle priority: engine notifications must not wait behind redraws.
  g_idle_add_full(G_PRIORITY_DEFAULT, drain, new std::shared_ptr<glib_main_queue_state_t>(state_), release);
}
