// Platform capabilities the render core asks about.
#pragma once

#include <optional>

/// Whether the platform offers personalized HRTF rendering (always on Linux).
bool platform_supports_personalized_hrtf();
/// Tests force the answer (nullopt restores the platform's). Control thread only.
void platform_override_personalized_hrtf_support(std::optional<bool> supported);
