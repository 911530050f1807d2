// Waiting in tests for something another process or thread brings about, bounded in time.
#pragma once

#include <chrono>
#include <thread>

namespace test_support {

/// Polls `condition` every 20 ms until it holds (true) or `timeout` passes (false).
template <typename F>
bool eventually(F&& condition, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace test_support
