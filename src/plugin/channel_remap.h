// A fixed channel permutation for one channel count, and the holder through which control
// code publishes a new one while an audio thread may still be using the old one.
#pragma once

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <type_traits>
#include <vector>

class channel_remap_t {
 public:
  /// Control thread: input channel i goes to output position map[i].
  channel_remap_t(int channels, const int* map);

  /// Audio thread: the channels in output order, or `input` unchanged when the map is empty
  /// or made for another channel count. Writes the remap's own output array, so one remap
  /// serves one audio thread.
  const float* const* remap_channels(const float* const* input, int channels);

  const std::vector<int>& map() const { return map_; }
  int num_channels() const { return static_cast<int>(map_.size()); }

 private:
  std::vector<int> map_;
  std::vector<const float*> output_;
};

// Holds the current remap. The audio thread takes a counted reference for one block; a
// replaced remap is kept here until no block holds it, then freed on a control thread, so
// the audio thread never frees one. `Mutex` is std::mutex or std::shared_mutex.
template <typename Mutex>
class remap_holder_t {
 public:
  /// Audio thread (and control threads): the current remap, or null.
  std::shared_ptr<channel_remap_t> get() const {
    if constexpr (std::is_same_v<Mutex, std::shared_mutex>) {
      std::shared_lock lock(mutex_);
      return current_;
    } else {
      std::lock_guard lock(mutex_);
      return current_;
    }
  }

  /// Control thread: publishes `remap` (null for none).
  void swap_in(std::shared_ptr<channel_remap_t> remap) {
    {
      std::unique_lock lock(mutex_);
      current_.swap(remap);
    }
    if (remap) retired_.push_back(std::move(remap));
    collect();
  }

  /// Control thread: frees replaced remaps that no block holds any more.
  void collect() {
    // use_count 1: only this list holds it, and it can no longer be taken by get().
    std::erase_if(retired_, [](const std::shared_ptr<channel_remap_t>& r) { return r.use_count() == 1; });
  }

 private:
  mutable Mutex mutex_;
  std::shared_ptr<channel_remap_t> current_;
  std::vector<std::shared_ptr<channel_remap_t>> retired_;  // control threads only
};
