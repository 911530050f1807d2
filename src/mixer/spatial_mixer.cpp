/*
 * Registers the spatial mixer's factory with the component layer; each unit it makes reads its
 * settings from the config afresh, then takes its loading mode and tracker source from the options
 * captured here.
 */
#include "mixer/spatial_mixer.h"

#include "component/audio_unit.h"
#include "mixer/spatial_mixer_unit.h"

void spatial_mixer_register(const spatial_mixer_options_t& options) {
  au::register_component(au::c_spatial_mixer_description, "Tavlin binaural spatial mixer", [options]() -> au::unit_t* {
    mixer::spatial_mixer_unit_t::tracker_source_fn tracker;
    if (options.head_tracking) tracker = [] { return mixer::head_tracker_t::shared(); };
    mixer::mixer_settings_t settings = mixer::mixer_settings_t::from_config();
    settings.load_in_background = options.load_sets_in_background;
    return new mixer::spatial_mixer_unit_t(std::move(settings), std::move(tracker));
  });
}
