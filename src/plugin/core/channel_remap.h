// A fixed channel permutation for one channel count, and the holder through which control
// code publishes a new one while an audio thread may still be using the old one.
#pragma once

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <type_traits>
#include <vector>

#include "foundation/rt_snapshot.h"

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

// Holds the current remap. Control threads publish a new one; the audio thread takes it up at
// its next block and keeps using it until then. A replaced remap is freed on a control thread
// once the audio thread has left it, never on the audio thread. `Mutex` (std::mutex or
// std::shared_mutex) is the routing lock both sides hold only to exchange the pointer.
template <typename Mutex>
class remap_holder_t {
 public:
  /// Control threads: the current remap, or null.
  std::shared_ptr<channel_remap_t> get() const { return remaps_.latest(); }

  /// Audio thread (one per holder): the current remap, or null.
  channel_remap_t* acquire() { return remaps_.acquire(); }

  /// Control thread: publishes `remap` (null for none).
  void swap_in(std::shared_ptr<channel_remap_t> remap) { remaps_.publish(std::move(remap)); }

  /// Control thread: frees replaced remaps that the audio thread has left.
  void collect() { remaps_.collect(); }

 private:
  rt_snapshot_tt<channel_remap_t, Mutex> remaps_;
};
