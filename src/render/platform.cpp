/*
 * Answers the personalized-HRTF question from an atomic override; with no override set the answer
 * is always yes.
 */
#include "render/platform.h"

#include <atomic>

namespace {
// -1: no override, 0: unsupported, 1: supported.
std::atomic<int> s_hrtf_override{-1};
}  // namespace

bool platform_supports_personalized_hrtf() {
  const int forced = s_hrtf_override.load();
  return forced < 0 ? true : forced == 1;
}

void platform_override_personalized_hrtf_support(std::optional<bool> supported) {
  s_hrtf_override.store(supported ? (*supported ? 1 : 0) : -1);
}
