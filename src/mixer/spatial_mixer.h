// The binaural spatial mixer component.
#pragma once

/// Registers the spatial mixer with the component layer. Call once at start-up, on the
/// main thread, before the first render core is constructed. Safe to call again.
void spatial_mixer_register();
