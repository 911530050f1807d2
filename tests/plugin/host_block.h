// A host's planar audio buffer for tests.
#pragma once

#include <vector>

struct host_block_t {
  host_block_t(int channels, int frames) : frames(frames), storage(static_cast<size_t>(channels)), pointers(storage.size()) {
    for (size_t c = 0; c < storage.size(); ++c) {
      storage[c].assign(static_cast<size_t>(frames), 0.0f);
      pointers[c] = storage[c].data();
    }
  }
  /// Channel c holds the constant value c + 1.
  void fill_with_channel_numbers() {
    for (size_t c = 0; c < storage.size(); ++c) storage[c].assign(storage[c].size(), static_cast<float>(c + 1));
  }
  int channels() const { return static_cast<int>(storage.size()); }
  float* const* data() { return pointers.data(); }

  int frames;
  std::vector<std::vector<float>> storage;
  std::vector<float*> pointers;
};
