// Loads HRTF sets on a worker thread of its own. A SOFA file is parsed by a third-party
// library that a crafted file can keep busy for minutes; front ends that render in real time
// keep rendering with their current set meanwhile and switch when the new one is ready.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "mixer/hrtf_source.h"

namespace mixer {

class hrtf_loader_t {
 public:
  using load_fn = std::function<std::shared_ptr<hrtf_source_t>()>;
  /// Worker thread: takes a loaded set (never null) for request `generation`.
  using adopt_fn = std::function<void(std::shared_ptr<hrtf_source_t> set, uint64_t generation)>;

  /// Requests made within this time of each other replace each other before any loading
  /// starts (a host preparing a plug-in turns the switches on and off again at once).
  static constexpr int c_settle_ms = 50;

  explicit hrtf_loader_t(adopt_fn adopt);
  /// Waits only for an adopt call in progress, never for a load: a worker still loading
  /// finishes on its own and drops its result.
  ~hrtf_loader_t();
  hrtf_loader_t(const hrtf_loader_t&) = delete;
  hrtf_loader_t& operator=(const hrtf_loader_t&) = delete;

  /// Control threads: runs `load` on the worker (started on first use) in place of any request
  /// not yet started; returns the request's generation.
  uint64_t request(load_fn load);
  /// Control threads: forgets pending requests; results of loads in progress are dropped.
  void cancel();
  /// Any thread: a request is waiting or loading.
  bool busy() const;

 private:
  struct state_t;
  static void run(std::shared_ptr<state_t> state);
  std::shared_ptr<state_t> state_;
};

}  // namespace mixer
