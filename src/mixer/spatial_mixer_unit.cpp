/*
 * Implements the spatial mixer unit. Properties and parameters from the component layer are
 * checked and stored under control_mutex_; initialize() turns them into a prepared engine (format,
 * layout, HRTF set, preset, orientation), and render() pulls input through the render callback and
 * has the engine mix it into two output buffers. The HRTF set is chosen in the order named
 * property, personal file, configured file, built-in default. With background loading, a wanted
 * set that find_shared does not have loads on hrtf_loader_t while the current one renders, and
 * adopt_loaded takes it only if it is still the latest request. Head-tracker updates arrive on the
 * receiver thread and are rate-limited before they rebuild the engine's filters.
 */
#include "mixer/spatial_mixer_unit.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>

#include "component/channel_layout.h"
#include "foundation/clock.h"
#include "foundation/config.h"
#include "foundation/lgr.h"
#include "mixer/denormals.h"
#include "mixer/spatial_mixer.h"

namespace mixer {

using namespace au;

namespace {

// One 32-bit float per frame in each buffer (non-interleaved), at 8–384 kHz; isfinite rejects a
// NaN or infinite rate before the range test.
bool valid_float_format(const stream_description_t& d) {
  return d.format_id == format_linear_pcm && (d.format_flags & format_flag_is_float) &&
         (d.format_flags & format_flag_is_non_interleaved) && d.bits_per_channel == 32 && d.bytes_per_frame == 4 &&
         d.bytes_per_packet == 4 && d.frames_per_packet == 1 && std::isfinite(d.sample_rate) &&
         d.sample_rate >= 8000 && d.sample_rate <= 384000;
}

// Upper bound for property_maximum_frames_per_slice, which sizes the input storage at
// initialisation.
constexpr uint32_t c_max_frames_limit = 16384;
// Reported by property_present_preset, indexed by preset_.
const char* const c_preset_names[c_num_profiles] = {"Speakers Music", "Headphones Music", "Headphones Movie"};

// A single object in the anonymous namespace, shared by every unit.
lgr_once_t s_unknown_layout;

}  // namespace

// Values of the wrong JSON type are ignored: a non-string "sofa_file" leaves it empty and a
// non-string "personal_sofa_file" keeps the default path below.
mixer_settings_t mixer_settings_t::from_config() {
  mixer_settings_t s;
  const auto& doc = g_config.document;
  if (doc.contains("sofa_file") && doc["sofa_file"].is_string()) s.sofa_file = doc["sofa_file"].get<std::string>();
  s.personal_sofa_file = config_folder(c_product_id) + "/personal.sofa";
  if (doc.contains("personal_sofa_file") && doc["personal_sofa_file"].is_string()) {
    s.personal_sofa_file = doc["personal_sofa_file"].get<std::string>();
  }
  return s;
}

spatial_mixer_unit_t::spatial_mixer_unit_t(mixer_settings_t settings, tracker_source_fn tracker_source)
    : settings_(std::move(settings)), tracker_source_(std::move(tracker_source)) {
  // Stereo in and out at 48 kHz until the host sets formats.
  input_format_ = float_non_interleaved(48000, 2);
  output_format_ = float_non_interleaved(48000, 2);
  input_layout_tag_ = layout_tag_stereo;
}

// The source is called at most once: it is cleared afterwards, so a source that returns null is
// not asked again. The listener captures `this` and is removed in the destructor.
void spatial_mixer_unit_t::start_tracking_locked() {
  if (tracker_ || !tracker_source_) return;
  tracker_ = tracker_source_();
  tracker_source_ = nullptr;
  if (tracker_) {
    listener_id_ = tracker_->add_listener([this](const orientation_t& o) { on_tracker_orientation(o); });
  }
}

spatial_mixer_unit_t::~spatial_mixer_unit_t() {
  // Removing the listener first stops tracker callbacks into a unit that is being destroyed.
  if (tracker_) tracker_->remove_listener(listener_id_);
  loader_.reset();  // no set is adopted from here on
}

// False whenever a set is named through c_property_sofa_file, which also makes the
// personalized-HRTF mode unwritable (see check_address). Only a regular file counts.
bool spatial_mixer_unit_t::personal_file_exists() const {
  struct stat st {};
  return named_sofa_file_.empty() && !settings_.personal_sofa_file.empty() &&
         ::stat(settings_.personal_sofa_file.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool spatial_mixer_unit_t::personal_hrtf_wanted() const {
  if (!personal_file_exists()) return false;
  // Until a mode has been set, an existing personal file is used; once set, it is used unless the
  // mode is off.
  return hrtf_mode_chosen_ ? hrtf_mode_ != personalized_hrtf_off : true;  // automatic: use it
}

// All candidates are kept, not just the first, so load_choice can fall back through them.
spatial_mixer_unit_t::hrtf_choice_t spatial_mixer_unit_t::hrtf_choice() const {
  hrtf_choice_t choice;
  choice.named = named_sofa_file_;
  if (personal_hrtf_wanted()) choice.personal = settings_.personal_sofa_file;
  choice.configured = settings_.sofa_file;
  return choice;
}

const std::string& spatial_mixer_unit_t::hrtf_choice_t::first() const {
  static const std::string fallback = c_default_sofa_file;
  // e.g. named empty and personal "/a.sofa" gives "/a.sofa", whatever configured holds; all empty
  // gives the default.
  return !named.empty() ? named : !personal.empty() ? personal : !configured.empty() ? configured : fallback;
}

std::string spatial_mixer_unit_t::hrtf_choice_t::identity() const {
  const std::string& path = first();
  struct stat st {};
  // Path plus size and mtime, so a set replaced at the same path gives a new identity; a file that
  // cannot be stat'd gets "|missing".
  if (::stat(path.c_str(), &st) != 0) return path + "|missing";
  return path + "|" + std::to_string(st.st_size) + "|" + std::to_string(st.st_mtim.tv_sec) + "." +
         std::to_string(st.st_mtim.tv_nsec);
}

// A named set gives that set or nullptr. Otherwise personal, configured and default are tried in
// turn, each failure logged, and nullptr comes back only when the default fails too.
std::shared_ptr<hrtf_source_t> spatial_mixer_unit_t::load_choice(const hrtf_choice_t& choice, double sample_rate) {
  std::string error;
  if (!choice.named.empty()) {
    // Named explicitly: that set or none.
    auto named = hrtf_source_t::load_shared(choice.named, sample_rate, &error);
    if (!named) {
      lgr_err(lgr_area_audio, "spatial_mixer_t::load_hrtf, cannot load SOFA file %s: %s", choice.named.c_str(),
              error.c_str());
    }
    return named;
  }
  if (!choice.personal.empty()) {
    if (auto personal = hrtf_source_t::load_shared(choice.personal, sample_rate, &error)) return personal;
    lgr_err(lgr_area_audio, "spatial_mixer_t::load_hrtf, cannot load personal SOFA file %s: %s; using the default set",
            choice.personal.c_str(), error.c_str());
  }
  if (!choice.configured.empty()) {
    if (auto chosen = hrtf_source_t::load_shared(choice.configured, sample_rate, &error)) return chosen;
    lgr_err(lgr_area_audio, "spatial_mixer_t::load_hrtf, cannot load SOFA file %s (config \"sofa_file\"): %s; using %s",
            choice.configured.c_str(), error.c_str(), c_default_sofa_file);
  }
  if (auto fallback = hrtf_source_t::load_shared(c_default_sofa_file, sample_rate, &error)) return fallback;
  lgr_err(lgr_area_audio, "spatial_mixer_t::load_hrtf, cannot load SOFA file %s: %s", c_default_sofa_file,
          error.c_str());
  return nullptr;
}

// Front ends that render in real time load sets that users name (the personal set,
// config.json's "sofa_file", c_property_sofa_file) on the loader's worker: until the set is
// ready the current one renders (at the first preparation, the distribution's default set).
std::shared_ptr<hrtf_source_t> spatial_mixer_unit_t::select_hrtf_locked(double sample_rate) {
  const hrtf_choice_t choice = hrtf_choice();
  const std::string& wanted = choice.first();
  // Recorded for the request, before any load finishes, so reselect_hrtf_locked compares later
  // choices with what was asked for, not with what renders.
  selected_identity_ = choice.identity();
  // Loads here when loading is not in the background, when the default is wanted, or when
  // find_shared already holds the set at this rate. Any pending background load is then cancelled,
  // and hrtf_request_ is cleared because adopt_loaded compares against it.
  if (!settings_.load_in_background || wanted == c_default_sofa_file ||
      hrtf_source_t::find_shared(wanted, sample_rate)) {
    if (loader_) loader_->cancel();
    hrtf_request_ = 0;
    return load_choice(choice, sample_rate);
  }
  if (!loader_) {
    // Made on first need; its callback hands each finished set to adopt_loaded with the generation
    // of its request.
    loader_ = std::make_unique<hrtf_loader_t>([this](std::shared_ptr<hrtf_source_t> set, uint64_t generation) {
      adopt_loaded(std::move(set), generation);
    });
  }
  // The lambda holds its own copy of the choice, so later property changes do not alter the load
  // in flight.
  hrtf_request_ = loader_->request([choice, sample_rate] { return load_choice(choice, sample_rate); });
  auto current = engine_.prepared() ? engine_.hrtf() : nullptr;
  // Keeps rendering the current set while the wanted one loads, but only at the same rate: at the
  // first initialisation or after a rate change, the empty choice below falls through load_choice
  // to the default set, loaded here.
  if (current && current->sample_rate() == sample_rate) return current;
  return load_choice(hrtf_choice_t{}, sample_rate);
}

void spatial_mixer_unit_t::adopt_loaded(std::shared_ptr<hrtf_source_t> set, uint64_t generation) {
  std::lock_guard lock(control_mutex_);
  // Drops a result when the unit is uninitialised, when a newer request has replaced it
  // (generation ≠ hrtf_request_), or when it was loaded at another rate, e.g. 44.1 kHz after a
  // reinitialisation at 48 kHz. Holding control_mutex_ orders it with property changes.
  if (!initialized_ || generation != hrtf_request_ || set->sample_rate() != output_format_.sample_rate) return;
  if (engine_.hrtf() != set) engine_.set_hrtf(std::move(set));
}

bool spatial_mixer_unit_t::loading_hrtf() const { return loader_ && loader_->busy(); }

status_t spatial_mixer_unit_t::initialize() {
  std::lock_guard lock(control_mutex_);
  // Two output channels, 1 to buffer_list_t::capacity inputs, one rate for both.
  if (output_format_.channels_per_frame != 2 || input_format_.channels_per_frame == 0 ||
      input_format_.channels_per_frame > buffer_list_t::capacity ||
      input_format_.sample_rate != output_format_.sample_rate) {
    return err_format_not_supported;
  }
  // Tracking starts at the first initialisation, not at construction.
  start_tracking_locked();
  const double rate = output_format_.sample_rate;
  auto hrtf = select_hrtf_locked(rate);
  // Null only when a named set fails or the default set itself cannot be loaded.
  if (!hrtf) return err_failed_initialization;

  channels_ = input_format_.channels_per_frame;
  // An unknown tag still yields speakers for the channel count, as the message says; it is only
  // logged.
  const speaker_layout_t layout = speakers_for_layout(input_layout_tag_, channels_);
  if (!layout.known) {
    s_unknown_layout.err(lgr_area_audio,
                         "spatial_mixer_t::initialize, layout tag 0x%x does not describe %u channels; using the "
                         "standard layout with that channel count, else an even horizontal ring",
                         input_layout_tag_, channels_);
  }
  // A snapshot, so storage and render's frame limit agree; max_frames_ cannot change while
  // initialised.
  render_max_frames_ = max_frames_;
  // One block per channel: channel c starts at c·render_max_frames_.
  input_storage_.assign(static_cast<size_t>(channels_) * render_max_frames_, 0.0f);
  input_ptrs_.assign(channels_, nullptr);
  engine_.set_gain_db(gain_db_.load());
  // The fixed angles apply unless tracking is on and a tracker exists.
  orientation_t orientation = orientation_t::from_ypr_deg(fixed_orientation_deg_[0], fixed_orientation_deg_[1],
                                                          fixed_orientation_deg_[2]);
  if (head_tracking_ && tracker_) orientation = tracker_->orientation();
  engine_.prepare(rate, static_cast<int>(render_max_frames_), layout.speakers, hrtf, preset_, orientation);
  initialized_ = true;
  return no_err;
}

status_t spatial_mixer_unit_t::uninitialize() {
  std::lock_guard lock(control_mutex_);
  // Only the flag is cleared: engine, set and buffers stay, and render returns err_uninitialized
  // until the next initialize().
  initialized_ = false;
  return no_err;
}

// Which scopes each property lives in, its data size and whether it can be written now.
status_t spatial_mixer_unit_t::check_address(uint32_t id, uint32_t scope, uint32_t element, uint32_t* size,
                                             bool* writable) {
  // There is one element, 0, and the element is tested before the property id, so an unknown
  // property on element 1 gives err_invalid_element.
  if (element != 0) return err_invalid_element;
  const bool io = scope == scope_input || scope == scope_output;
  const bool global = scope == scope_global;
  const bool input = scope == scope_input;
  uint32_t bytes = sizeof(uint32_t);
  bool can_write = true;
  bool scope_ok = false;
  switch (id) {
    case property_stream_format: scope_ok = io, bytes = sizeof(stream_description_t); break;
    case property_element_count: scope_ok = io; break;
    // A layout with its tag only, no channel descriptions.
    case property_audio_channel_layout: scope_ok = io, bytes = channel_layout_size(0); break;
    case property_maximum_frames_per_slice: scope_ok = global; break;
    case property_set_render_callback: scope_ok = input, bytes = sizeof(render_callback_t); break;
    case property_present_preset: scope_ok = global, bytes = sizeof(preset_t); break;
    case property_spatialization_algorithm: scope_ok = input; break;
    case property_spatial_mixer_source_mode: scope_ok = input; break;
    case property_spatial_mixer_output_type: scope_ok = global; break;
    case property_spatial_mixer_enable_head_tracking:
      // Writable only while a tracker is present and connected.
      scope_ok = global, can_write = tracker_ && tracker_->connected();
      break;
    case property_spatial_mixer_personalized_hrtf_mode: scope_ok = global, can_write = personal_file_exists(); break;
    case c_property_head_orientation: scope_ok = global, bytes = 3 * sizeof(float); break;
    // The maximum path length, not the current one; set_sofa_file is reached before set_property's
    // exact-size test.
    case c_property_sofa_file: scope_ok = global, bytes = c_max_sofa_path_bytes; break;
    default: return err_invalid_property;
  }
  if (!scope_ok) return err_invalid_scope;
  if (size) *size = bytes;
  if (writable) *writable = can_write;
  return no_err;
}

status_t spatial_mixer_unit_t::get_property_info(uint32_t id, uint32_t scope, uint32_t element, uint32_t* size,
                                                 bool* writable) {
  std::lock_guard lock(control_mutex_);
  return check_address(id, scope, element, size, writable);
}

status_t spatial_mixer_unit_t::get_property(uint32_t id, uint32_t scope, uint32_t element, void* data,
                                            uint32_t* size) {
  std::lock_guard lock(control_mutex_);
  uint32_t bytes = 0;
  if (auto err = check_address(id, scope, element, &bytes, nullptr)) return err;
  if (id == property_set_render_callback) return err_invalid_property;  // write-only
  if (id == c_property_sofa_file) {
    // The path is copied without a terminating NUL; the caller's *size must hold at least its
    // length, and an empty path returns size 0.
    if (data == nullptr || size == nullptr || *size < named_sofa_file_.size()) return err_invalid_property_value;
    std::memcpy(data, named_sofa_file_.data(), named_sofa_file_.size());
    *size = static_cast<uint32_t>(named_sofa_file_.size());
    return no_err;
  }
  // Every other property needs a buffer of at least the size check_address gave.
  if (data == nullptr || size == nullptr || *size < bytes) return err_invalid_property_value;
  auto put_u32 = [&](uint32_t v) {
    std::memcpy(data, &v, sizeof v);
    *size = sizeof v;
    return no_err;
  };
  switch (id) {
    case property_stream_format:
      std::memcpy(data, scope == scope_input ? &input_format_ : &output_format_, sizeof(stream_description_t));
      *size = sizeof(stream_description_t);
      return no_err;
    case property_element_count: return put_u32(1);
    case property_audio_channel_layout: {
      channel_layout_t layout{};
      // The output layout is always reported as stereo.
      layout.tag = scope == scope_input ? input_layout_tag_ : layout_tag_stereo;
      std::memcpy(data, &layout, channel_layout_size(0));
      *size = channel_layout_size(0);
      return no_err;
    }
    case property_maximum_frames_per_slice: return put_u32(max_frames_);
    case property_present_preset: {
      // set_preset stores only numbers within the table's range.
      const preset_t preset{preset_, c_preset_names[preset_]};
      std::memcpy(data, &preset, sizeof preset);
      *size = sizeof preset;
      return no_err;
    }
    case property_spatialization_algorithm: return put_u32(algorithm_);
    case property_spatial_mixer_source_mode: return put_u32(source_mode_);
    case property_spatial_mixer_output_type: return put_u32(output_type_);
    case property_spatial_mixer_enable_head_tracking: return put_u32(head_tracking_ ? 1 : 0);
    case property_spatial_mixer_personalized_hrtf_mode:
      // Reports automatic until a mode has been set, while a personal file exists; otherwise the
      // stored mode.
      return put_u32(!hrtf_mode_chosen_ && personal_file_exists() ? personalized_hrtf_auto : hrtf_mode_);
    case c_property_head_orientation:
      std::memcpy(data, fixed_orientation_deg_, sizeof fixed_orientation_deg_);
      *size = sizeof fixed_orientation_deg_;
      return no_err;
    default: return err_invalid_property;
  }
}

status_t spatial_mixer_unit_t::set_property(uint32_t id, uint32_t scope, uint32_t element, const void* data,
                                            uint32_t size) {
  std::lock_guard lock(control_mutex_);
  uint32_t bytes = 0;
  bool writable = false;
  if (auto err = check_address(id, scope, element, &bytes, &writable)) return err;
  // Writability is tested before the data, so a read-only property rejects even a null pointer
  // this way.
  if (!writable) return err_property_not_writable;
  if (data == nullptr) return err_invalid_property_value;
  // Layout and path have variable sizes and are handled before the exact-size test.
  if (id == property_audio_channel_layout) return set_channel_layout(scope, data, size);
  if (id == c_property_sofa_file) return set_sofa_file(data, size);
  if (size != bytes) return err_invalid_property_value;
  uint32_t value = 0;
  // The first four bytes as a number for the scalar properties; the struct-valued ones copy `data`
  // again themselves.
  std::memcpy(&value, data, std::min<uint32_t>(size, sizeof value));
  switch (id) {
    case property_stream_format: return set_stream_format(scope, data, size);
    case property_element_count: return value == 1 ? no_err : err_invalid_property_value;
    case property_maximum_frames_per_slice:
      if (value == 0 || value > c_max_frames_limit) return err_invalid_property_value;
      // While initialised, only the current value can be written.
      if (initialized_ && value != max_frames_) return err_initialized;
      max_frames_ = value;
      return no_err;
    case property_set_render_callback: {
      // Double buffering: the slot render may be reading is never written. The other slot is
      // filled, then its index is published (−1 for a null proc, which makes render return
      // err_no_connection). With slot 0 live, slot 1 is written and 1 published; from −1, slot 1
      // is also used.
      const int next = callback_slot_.load() == 0 ? 1 : 0;
      std::memcpy(&callback_slots_[next], data, sizeof(render_callback_t));
      callback_slot_.store(callback_slots_[next].proc != nullptr ? next : -1);
      return no_err;
    }
    case property_present_preset: return set_preset(data, size);
    case property_spatialization_algorithm:
      if (value > spatialization_use_output_type) return err_invalid_property_value;
      algorithm_ = value;
      return no_err;
    case property_spatial_mixer_source_mode:
      if (value > source_mode_ambience_bed) return err_invalid_property_value;
      source_mode_ = value;
      return no_err;
    case property_spatial_mixer_output_type:
      // Output types 1 to 3 are accepted.
      if (value < 1 || value > 3) return err_invalid_property_value;
      output_type_ = value;  // rendering is binaural for every output type
      return no_err;
    case property_spatial_mixer_enable_head_tracking: return set_head_tracking(value);
    case property_spatial_mixer_personalized_hrtf_mode: return set_hrtf_mode(value);
    case c_property_head_orientation: {
      float angles[3];
      std::memcpy(angles, data, sizeof angles);
      for (float a : angles) {
        // All three angles must be finite and within ±360° before any is stored.
        if (!std::isfinite(a) || std::fabs(a) > 360.0f) return err_invalid_property_value;
      }
      std::memcpy(fixed_orientation_deg_, angles, sizeof angles);
      apply_orientation();
      return no_err;
    }
    default: return err_invalid_property;
  }
}

status_t spatial_mixer_unit_t::set_stream_format(uint32_t scope, const void* data, uint32_t) {
  stream_description_t d;
  std::memcpy(&d, data, sizeof d);
  // Validity comes before the initialised test, so a bad format reports a format error even while
  // initialised.
  if (!valid_float_format(d)) return err_format_not_supported;
  if (scope == scope_output && d.channels_per_frame != 2) return err_format_not_supported;
  if (scope == scope_input && (d.channels_per_frame < 1 || d.channels_per_frame > buffer_list_t::capacity)) {
    return err_format_not_supported;
  }
  if (initialized_) return err_initialized;
  (scope == scope_input ? input_format_ : output_format_) = d;
  return no_err;
}

status_t spatial_mixer_unit_t::set_channel_layout(uint32_t scope, const void* data, uint32_t size) {
  // 12 bytes is the fixed header copied below; with at most 64 descriptions, the size check cannot
  // be made to overflow.
  if (size < 12) return err_invalid_property_value;
  channel_layout_t header{};
  std::memcpy(static_cast<void*>(&header), data, 12);
  if (header.number_descriptions > 64 || size < channel_layout_size(header.number_descriptions)) {
    return err_invalid_property_value;
  }
  if (scope == scope_output) {
    // The output layout is not stored, only checked to have two channels.
    return layout_tag_channel_count(header.tag) == 2 ? no_err : err_format_not_supported;
  }
  // While initialised, only the current tag can be written.
  if (initialized_ && header.tag != input_layout_tag_) return err_initialized;
  input_layout_tag_ = header.tag;
  return no_err;
}

status_t spatial_mixer_unit_t::set_head_tracking(uint32_t value) {
  if (value > 1) return err_invalid_property_value;
  head_tracking_ = value == 1;
  apply_orientation();
  return no_err;
}

status_t spatial_mixer_unit_t::set_hrtf_mode(uint32_t value) {
  if (value > personalized_hrtf_auto) return err_invalid_property_value;
  // Any valid write marks the mode as chosen, including one with the automatic value.
  hrtf_mode_chosen_ = true;
  hrtf_mode_ = value;
  // Setting the mode is when the personal file is looked at again: it may have been installed
  // or replaced since the set rendering now was chosen (a render core re-asserts its mode
  // after the user picked a new set; availability polls set it once the file appears).
  reselect_hrtf_locked();
  return no_err;
}

void spatial_mixer_unit_t::reselect_hrtf_locked() {
  // Nothing happens when the choice and its file's size and mtime are unchanged; a personal.sofa
  // installed since, with a new mtime, gives a new identity and a reselection.
  if (!initialized_ || hrtf_choice().identity() == selected_identity_) return;
  // The engine cross-fades to the new set (in the background: once it is loaded).
  auto hrtf = select_hrtf_locked(output_format_.sample_rate);
  // With a background load pending, select returns the set already rendering, so nothing changes
  // here until adopt_loaded.
  if (hrtf && hrtf != engine_.hrtf()) engine_.set_hrtf(hrtf);
}

status_t spatial_mixer_unit_t::set_sofa_file(const void* data, uint32_t size) {
  // An empty path clears the name and returns to the personal and configured sets.
  if (size > c_max_sofa_path_bytes) return err_invalid_property_value;
  std::string path(static_cast<const char*>(data), size);
  if (path.find('\0') != std::string::npos) return err_invalid_property_value;
  // The same path is a no-op, even when the file behind it has changed.
  if (path == named_sofa_file_) return no_err;
  const std::string previous = std::move(named_sofa_file_);
  named_sofa_file_ = std::move(path);
  // Stored only; initialize() will load it.
  if (!initialized_) return no_err;
  // The engine cross-fades to the new set (in the background: once it is loaded). A set that
  // cannot be loaded leaves the current one rendering and, loaded here, the property as it was.
  const std::string previous_identity = selected_identity_;
  auto hrtf = select_hrtf_locked(output_format_.sample_rate);
  // Null only when a named set failed to load here, so both the name and the identity are
  // restored.
  if (!hrtf) {
    named_sofa_file_ = previous;
    selected_identity_ = previous_identity;
    return err_invalid_property_value;
  }
  if (hrtf != engine_.hrtf()) engine_.set_hrtf(hrtf);
  return no_err;
}

status_t spatial_mixer_unit_t::set_preset(const void* data, uint32_t) {
  preset_t preset;
  std::memcpy(&preset, data, sizeof preset);
  // Keeps preset_ a valid index into c_preset_names.
  if (preset.number < 0 || preset.number >= c_num_profiles) return err_invalid_property_value;
  preset_ = preset.number;
  // A preset is the room and its calibration only; the gain stays. Resetting it here would
  // be heard: the audio thread would glide to 0 dB while the new filter set is built (tens
  // of milliseconds) and until the front end had set its gain again.
  if (initialized_) engine_.set_profile(preset_);
  return no_err;
}

void spatial_mixer_unit_t::apply_orientation() {
  if (!initialized_) return;
  if (head_tracking_ && tracker_) {
    // Turning tracking on takes the tracker's orientation at once with a full build (reflections
    // not shared) and counts as settled.
    take_tracked(tracker_->orientation(), static_cast<int64_t>(shared::host_time_ns()), false);
    settled_ = true;
  } else {
    // Tracking off, or no tracker: the fixed angles apply.
    engine_.set_orientation(orientation_t::from_ypr_deg(fixed_orientation_deg_[0], fixed_orientation_deg_[1],
                                                        fixed_orientation_deg_[2]));
  }
}

// Receiver thread. Filter sets are rebuilt for turns of c_tracker_deadband_deg or more, at
// most every 10 ms (at 90°/s a cross-faded step of about 2°), and never more often than every
// second build's duration, so that rooms with many reflections keep this thread at most half
// busy.
void spatial_mixer_unit_t::on_tracker_orientation(const orientation_t& orientation) {
  // The receiver thread never waits on a control thread; an update that finds the lock taken is
  // dropped, and a later one is taken instead.
  std::unique_lock lock(control_mutex_, std::try_to_lock);
  if (!lock.owns_lock() || !initialized_ || !head_tracking_) return;
  const int64_t now = static_cast<int64_t>(shared::host_time_ns());
  // At least 10 ms, or twice the last build: a build of 8 ms gives 16 ms.
  const int64_t interval_ns = std::max<int64_t>(10'000'000, 2 * last_build_ns_);
  const float off_deg = orientation.angle_to_deg(last_tracked_);
  // A large turn after the interval gets a quick build with shared reflections and leaves the
  // state unsettled.
  if (off_deg >= c_tracker_deadband_deg && now - last_tracked_ns_ >= interval_ns) {
    settled_ = false;
    take_tracked(orientation, now, true);
    return;
  }
  const bool moved = off_deg >= c_rest_precision_deg;
  // Within c_settle_ns of the last build nothing is done; once settled, nothing more unless the
  // head moves by c_rest_precision_deg or more.
  if (now - last_tracked_ns_ < c_settle_ns || (settled_ && !moved)) return;
  // At rest: the exact orientation, reflections included.
  if (moved) {
    take_tracked(orientation, now, false);
  } else {
    // Not moved since the quick build: the engine settles the orientation it already has.
    engine_.settle_orientation();
  }
  settled_ = true;
}

void spatial_mixer_unit_t::take_tracked(const orientation_t& orientation, int64_t now_ns, bool share_reflections) {
  last_tracked_ = orientation;
  last_tracked_ns_ = now_ns;
  engine_.set_orientation(orientation, share_reflections);
  // Measured from now_ns, so it includes the whole set_orientation call; it feeds the interval
  // above.
  last_build_ns_ = static_cast<int64_t>(shared::host_time_ns()) - now_ns;
}

status_t spatial_mixer_unit_t::get_parameter(uint32_t id, uint32_t scope, uint32_t element, float* value) {
  // Only the gain, at input scope on element 0; the atomic lets this be read without
  // control_mutex_.
  if (id != parameter_gain_db) return err_invalid_parameter;
  if (scope != scope_input) return err_invalid_scope;
  if (element != 0) return err_invalid_element;
  if (value == nullptr) return err_param;
  *value = gain_db_.load();
  return no_err;
}

status_t spatial_mixer_unit_t::set_parameter(uint32_t id, uint32_t scope, uint32_t element, float value, uint32_t) {
  if (id != parameter_gain_db) return err_invalid_parameter;
  if (scope != scope_input) return err_invalid_scope;
  if (element != 0) return err_invalid_element;
  if (std::isnan(value)) return err_invalid_property_value;
  // NaN is rejected; infinities clamp to the limits.
  const float clamped = std::clamp(value, c_min_gain_db, c_max_gain_db);
  gain_db_.store(clamped);
  engine_.set_gain_db(clamped);
  return no_err;
}

status_t spatial_mixer_unit_t::render(uint32_t* action_flags, const timestamp_t* timestamp, uint32_t output_bus,
                                      uint32_t frames, buffer_list_t* io_data) {
  // Decaying tails would otherwise pass through slow denormal arithmetic (the input callback
  // runs in this mode too).
  const scoped_flush_denormals_t flush_denormals;
  // Every check comes before the output buffers are touched.
  if (!initialized_) return err_uninitialized;
  if (output_bus != 0) return err_invalid_element;
  if (frames > render_max_frames_) return err_too_many_frames_to_process;
  if (io_data == nullptr || io_data->number_buffers < 2) return err_param;
  const size_t bytes = static_cast<size_t>(frames) * sizeof(float);
  // Both outputs must hold `frames` floats.
  for (int b = 0; b < 2; ++b) {
    if (io_data->buffers[b].data == nullptr || io_data->buffers[b].data_byte_size < bytes) return err_param;
  }
  auto* left = static_cast<float*>(io_data->buffers[0].data);
  auto* right = static_cast<float*>(io_data->buffers[1].data);
  // Zero frames pass the checks and return without calling the input callback.
  if (frames == 0) return no_err;
  const int slot = callback_slot_.load(std::memory_order_acquire);
  if (slot < 0) return err_no_connection;
  // A copy, so a later set_property writing the other slot does not affect this render.
  const render_callback_t callback = callback_slots_[slot];

  input_list_.number_buffers = channels_;
  for (uint32_t c = 0; c < channels_; ++c) {
    // Each input buffer points to its own block of input_storage_ with the byte size of this
    // render.
    input_list_.buffers[c] = buffer_t{1, static_cast<uint32_t>(bytes), input_storage_.data() + static_cast<size_t>(c) * render_max_frames_};
  }
  // The callback gets a copy of the flags; its changes are not written back to action_flags.
  uint32_t flags = action_flags ? *action_flags : 0;
  if (const status_t err = callback.proc(callback.ref_con, &flags, timestamp, 0, frames, &input_list_)) {
    // On a callback error both outputs are silenced and the error is returned.
    std::fill_n(left, frames, 0.0f);
    std::fill_n(right, frames, 0.0f);
    return err;
  }
  // The callback may hand its own buffers instead of filling ours.
  for (uint32_t c = 0; c < channels_; ++c) {
    const buffer_t& b = input_list_.buffers[c];
    // A null or too-small buffer is passed on to the engine as nullptr for that channel.
    input_ptrs_[c] = b.data != nullptr && b.data_byte_size >= bytes ? static_cast<const float*>(b.data) : nullptr;
  }
  engine_.process(input_ptrs_.data(), static_cast<int>(frames), left, right);
  // The output sizes are set to exactly this render's frames.
  io_data->buffers[0].data_byte_size = static_cast<uint32_t>(bytes);
  io_data->buffers[1].data_byte_size = static_cast<uint32_t>(bytes);
  return no_err;
}

}  // namespace mixer
