#include "mixer/spatial_mixer.h"

#include "component/audio_unit.h"
#include "mixer/spatial_mixer_unit.h"

void spatial_mixer_register() {
  au::register_component(au::c_spatial_mixer_description, "Tavlin binaural spatial mixer", []() -> au::unit_t* {
    return new mixer::spatial_mixer_unit_t(mixer::mixer_settings_t::from_config(), mixer::head_tracker_t::shared());
  });
}
