// Hands immutable snapshots (filter sets, solo/mute matrices, channel remaps) from control
// threads to one audio thread, and frees the ones the audio thread has let go of on a
// control thread. The audio thread never allocates, frees or waits for control work here.
//
// Control threads publish(); the audio thread take()s what was published since its last
// take and tells, with release_before(), the oldest snapshot it still reads. Snapshots are
// numbered in publishing order: every one older than that (and one replaced before the audio
// thread ever took it) is freed by the next publish() or collect(), on that control thread.
//
// `Mutex` guards the one hand-over slot where a design names a lock for it; both sides hold
// it only to exchange one pointer, never while allocating, freeing or logging. The default
// takes no lock (the slot is an atomic pointer either way).
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

struct rt_no_lock_t {
  void lock() {}
  void unlock() {}
};

template <typename T, typename Mutex = rt_no_lock_t>
class rt_snapshot_tt {
 public:
  /// What the audio thread took: a snapshot (null when "none" was published) and its number.
  struct taken_t {
    T* snapshot = nullptr;
    uint64_t number = 0;  // 0: nothing new was published
    explicit operator bool() const { return number != 0; }
  };

  rt_snapshot_tt() = default;
  rt_snapshot_tt(const rt_snapshot_tt&) = delete;
  rt_snapshot_tt& operator=(const rt_snapshot_tt&) = delete;

  /// Control threads: makes `snapshot` (null for none) the newest, then frees what the audio
  /// thread has let go of.
  void publish(std::shared_ptr<T> snapshot) {
    std::lock_guard control(control_mutex_);
    kept_.push_back(std::make_unique<entry_t>(entry_t{std::move(snapshot), next_number_++}));
    entry_t* entry = kept_.back().get();
    entry_t* superseded = nullptr;
    {
      std::lock_guard slot(slot_mutex_);
      superseded = pending_.exchange(entry, std::memory_order_acq_rel);
    }
    latest_ = entry;
    collect_locked(superseded);
  }

  /// Control threads: frees what the audio thread has let go of since the last publish.
  void collect() {
    std::lock_guard control(control_mutex_);
    collect_locked(nullptr);
  }

  /// Control threads: the newest published snapshot.
  std::shared_ptr<T> latest() const {
    std::lock_guard control(control_mutex_);
    return latest_ != nullptr ? latest_->value : nullptr;
  }

  /// Control threads, while no audio thread reads (preparation, teardown): forgets all.
  void reset() {
    std::lock_guard control(control_mutex_);
    {
      std::lock_guard slot(slot_mutex_);
      pending_.store(nullptr, std::memory_order_release);
    }
    in_use_.store(0, std::memory_order_release);
    latest_ = nullptr;
    kept_.clear();
    audio_current_ = nullptr;
  }

  /// Control threads: snapshots kept alive (bounded whether or not the audio thread runs).
  size_t retained() const {
    std::lock_guard control(control_mutex_);
    return kept_.size();
  }

  /// Audio thread: the snapshot published since the last take, if any.
  taken_t take() {
    entry_t* entry = nullptr;
    {
      std::lock_guard slot(slot_mutex_);
      entry = pending_.exchange(nullptr, std::memory_order_acq_rel);
    }
    if (entry == nullptr) return {};
    return {entry->value.get(), entry->number};
  }

  /// Audio thread: snapshots numbered below `number` are no longer read.
  void release_before(uint64_t number) { in_use_.store(number, std::memory_order_release); }

  /// Audio thread, for a reader that uses one snapshot at a time: takes up a newly published
  /// snapshot and lets go of the ones before it. Returns the snapshot in use (null when none).
  T* acquire() {
    if (const taken_t taken = take()) {
      audio_current_ = taken.snapshot;
      release_before(taken.number);
    }
    return audio_current_;
  }

 private:
  struct entry_t {
    std::shared_ptr<T> value;
    uint64_t number = 0;
  };

  void collect_locked(const entry_t* superseded) {
    const uint64_t in_use = in_use_.load(std::memory_order_acquire);
    std::erase_if(kept_, [&](const std::unique_ptr<entry_t>& e) {
      return e.get() != latest_ && (e.get() == superseded || e->number < in_use);
    });
  }

  // Control threads only, under control_mutex_.
  mutable std::mutex control_mutex_;
  std::vector<std::unique_ptr<entry_t>> kept_;  // published and possibly still read
  entry_t* latest_ = nullptr;
  uint64_t next_number_ = 1;

  // The hand-over.
  Mutex slot_mutex_;
  std::atomic<entry_t*> pending_{nullptr};  // the newest entry until the audio thread takes it
  std::atomic<uint64_t> in_use_{0};         // the oldest number the audio thread still reads

  T* audio_current_ = nullptr;  // audio thread only (acquire())
};
