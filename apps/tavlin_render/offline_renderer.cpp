#include "offline_renderer.h"

#include "foundation/config.h"
#include "foundation/lgr.h"
#include "mixer/hrtf_source.h"
#include "mixer/room.h"
#include "mixer/spatial_mixer_unit.h"
#include "mixer/spatial_mixer.h"

namespace render_app {

class offline_renderer_t::processor_t : public headless_processor_t {
 public:
  bool has_unit() const { return mixer_ != nullptr; }
  au::status_t set_orientation(float yaw_deg) {
    const float angles[3] = {yaw_deg, 0, 0};
    return au::unit_set_property(mixer_, mixer::c_property_head_orientation, au::scope_global, 0, angles,
                                 sizeof angles);
  }
  au::status_t set_sofa_file(const std::string& path) {
    return au::unit_set_property(mixer_, mixer::c_property_sofa_file, au::scope_global, 0, path.data(),
                                 static_cast<uint32_t>(path.size()));
  }
};

namespace {
// The set this render uses: --sofa, else config.json's "sofa_file", else the default set.
// Named explicitly, so the personal set is never loaded here.
std::string sofa_file_for(const render_settings_t& settings) {
  if (!settings.sofa_file.empty()) return settings.sofa_file;
  const std::string configured = mixer::mixer_settings_t::from_config().sofa_file;
  return configured.empty() ? mixer::c_default_sofa_file : configured;
}
}  // namespace

offline_renderer_t::offline_renderer_t(double sample_rate, int channels, uint32_t layout_tag,
                                       const render_settings_t& settings, std::string* error)
    : processor_(std::make_unique<processor_t>()), settings_(settings) {
  // The render core has set up logging from config.json: internal lines go to the log, and
  // this tool tells the user in its own words, pointing at the log for the details.
  if (!processor_->has_unit()) {
    *error = "no spatial mixer is registered";
    return;
  }
  if (channels < 2) {
    *error = "a bed needs at least two channels";
    return;
  }
  // A set that cannot be used is this tool's error, not a silent fall-back to another set.
  // Checked here for the reason; the mixer then finds the set in the process's set cache.
  const std::string sofa = sofa_file_for(settings);
  if (!mixer::check_sofa_file(sofa, sample_rate, error, true)) return;
  if (processor_->set_sofa_file(sofa) != au::no_err) {
    *error = "the spatial mixer refused the SOFA file " + sofa;
    return;
  }
  if (settings.yaw_deg != 0.0f && processor_->set_orientation(settings.yaw_deg) != au::no_err) {
    *error = "the head orientation was refused";
    return;
  }
  processor_->prepare(sample_rate, settings.block_frames, channels, layout_tag, settings.profile, settings.gain_db);
  // A mixer that failed to initialise (no usable SOFA file) refuses to render: find out now.
  // One frame of silence leaves the (linear, zero-state) renderer as it was.
  std::vector<float> silence(static_cast<size_t>(settings.block_frames), 0.0f), left(silence.size()), right(silence.size());
  std::vector<const float*> ptrs(static_cast<size_t>(channels), silence.data());
  if (processor_->process(ptrs.data(), left.data(), right.data(), 1) != au::no_err) {
    *error = "the spatial mixer could not be prepared; " +
             (lgr_output_open() ? "the details are in the log " + lgr_output_name()
                                : std::string("no log could be written (") + lgr_output_name() + ")");
    return;
  }
  // The probe moved the renderer on by one frame, which shifts every later sample against the
  // convolver's partitions: the same result up to rounding, but no longer the plug-in's to the
  // bit. Prepared again, the render starts at frame 0 as in every other front end.
  processor_->prepare(sample_rate, settings.block_frames, channels, layout_tag, settings.profile, settings.gain_db);
  // Filters are held to the input's rate only here: one near 22 kHz is fine at 48 kHz, not at 44.1.
  headphone_eq_.set_settings(settings.headphone_eq, nullptr);
  std::string why;
  if (!headphone_eq_.prepare(sample_rate, settings.block_frames, &why)) {
    *error = "cannot use the EQ file " + settings.eq_file + ": " + why;
    return;
  }
  ok_ = true;
}

offline_renderer_t::~offline_renderer_t() = default;

bool offline_renderer_t::render(const float* const* planar, int frames, float* left, float* right) {
  if (processor_->process(planar, left, right, frames) != au::no_err) return false;
  headphone_eq_.process(left, right, frames);
  return true;
}

double offline_renderer_t::tail_s() const {
  return mixer::room_tail_s(settings_.profile);
}

}  // namespace render_app
