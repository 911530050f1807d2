#include "mixer/spatial_mixer.h"

// The binaural renderer is not part of this build yet: nothing is registered, and render
// cores run without a mixer (they log it and render silence).
void spatial_mixer_register() {}
