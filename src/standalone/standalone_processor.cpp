// Construction, device lists, device selection, mappings, playback start and stop, and the
// controls the UI sets. The audio paths are in standalone_audio.cpp, the rate and size rules
// in standalone_rates.cpp.
#include "standalone/standalone_processor.h"

#include <algorithm>
#include <thread>

#include "foundation/lgr.h"
#include "render/meter.h"

const std::array<const char*, 2> c_default_aux_names = {"Aux Input 1", "Aux Input 2"};
const std::array<const char*, 3> c_input_control_names = {"aux_input_button_1", "aux_input_button_2",
                                                          "main_input_button"};
const std::array<const char*, 3> c_mute_control_names = {"aux_input_mute_1", "aux_input_mute_2", "main_input_mute"};
const std::array<const char*, 3> c_keycommand_control_names = {
    "keycommand_aux_input_1_button", "keycommand_aux_input_2_button", "keycommand_main_input_button"};

namespace {
constexpr uint32_t c_bridge_override_frames = 8192;
constexpr int c_link_source_frames = 4096;
}  // namespace

standalone_processor_t::standalone_processor_t(adm_cx_pt adm, main_loop_it& main_loop, link_names_t link_names)
    : base_processor_t(config_front_end_e::standalone),
      kv_tavlin_driver_client_t(std::move(link_names)),
      adm_(std::move(adm)),
      main_loop_(main_loop),
      settings_path_(default_settings_path()) {
  render_bridge_.override_buffer_size(c_bridge_override_frames);
  copy_bridge_.override_buffer_size(c_bridge_override_frames);
  aux_names_ = {"Aux input 1", "Aux Input 2"};
  input_mapping_.fill(-1);
  copy_mapping_.fill(-1);
  render_mapping_.fill(-1);
  silence_ptrs_.fill(silence_.data());
  mixer_inputs_.fill(silence_.data());
  create_input_devices_list();
  create_output_devices_list();
  adm_subscribe(adm_, this);
  set_solo_mute(bit_array_t(c_mixer_inputs), bit_array_t(c_mixer_inputs));
  for (auto& [meter, n] : {std::pair{pre_meter_.get(), c_mixer_inputs}, std::pair{post_meter_.get(), 2}}) {
    mtr::set_sample_rate(*meter, sample_rate_.load());
    mtr::set_num_channels(*meter, n);
    mtr::set_channels_size(*meter, n);
  }
  if (is_ready()) find_sv_driver_device();
}

standalone_processor_t::~standalone_processor_t() {
  // First: a notification thread may be calling into this object (a virtual call) until the
  // unsubscription returns.
  adm_unsubscribe(adm_, this);
  app_state_.store(app_shutting_down);
  life_.reset();
  stop_playback();
  save_settings_to_file();
  deactivate_driver_client();
}

// ---- start-up and playback ----

void standalone_processor_t::start_processor(standalone_gui_it* gui) {
  gui_ = gui;
  read_settings_from_file();
  if (gui_ && !settings_warnings_.empty()) {
    std::string text;
    for (const std::string& line : settings_warnings_) text += (text.empty() ? "" : "\n") + line;
    gui_->display_engine_warning("Settings", text);
  }
  start_playback();
}

void standalone_processor_t::detach_gui() {
  adm_unsubscribe(adm_, this);
  gui_ = nullptr;
}

void standalone_processor_t::start_playback() {
  std::lock_guard lock(playback_lock_);
  if (playing_.load() || app_state_.load() == app_shutting_down || !input_device_) return;
  if (!render_device_ && !copy_input_device_) return;
  // A role still waiting for its device's rate (or refused) starts nothing: its device's
  // confirmation starts playback once every role is ready.
  if (!all_devices_ready()) return;
  if (!create_common_buffersizes_vector()) return;
  // The common size may differ from the one asked for: every work buffer follows it before
  // anything prepares or any IO thread runs.
  size_work_buffers();
  prepare_to_play(sample_rate_.load(), buffer_size_.load());
  if (render_device_) ad_start(render_device_, this);
  if (copy_input_device_ && copy_input_device_ != render_device_) ad_start(copy_input_device_, this);
  if (input_device_ != render_device_ && input_device_ != copy_input_device_ && !is_link(input_device_)) {
    ad_start(input_device_, this);
  }
  playing_.store(true);
  if (is_link(input_device_)) open_link_gate();
  lgr_dbg(lgr_area_audio, "======== PLAYBACK STARTED");
}

void standalone_processor_t::stop_playback() {
  std::lock_guard lock(playback_lock_);
  close_link_gate();
  if (!playing_.load()) return;
  // ad_stop_sync on a device the callback never started on returns at once.
  for (const ad_cx_pt& device : {render_device_, copy_input_device_, input_device_}) {
    if (device) ad_stop_sync(device, this);
  }
  playing_.store(false);
  lgr_dbg(lgr_area_audio, "======== PLAYBACK STOPPED");
}

void standalone_processor_t::open_link_gate() { link_gate_open_.store(true); }

// The sink thread checks the gate after announcing its block (both sequentially consistent), so
// once the gate is closed and no block is announced, none can be inside the audio side.
void standalone_processor_t::close_link_gate() {
  link_gate_open_.store(false);
  while (link_blocks_in_flight_.load() != 0) std::this_thread::yield();
}

void standalone_processor_t::size_work_buffers() {
  const size_t frames = static_cast<size_t>(buffer_size_.load());
  const size_t inputs = static_cast<size_t>(num_input_channels_);
  input_storage_.assign(frames * inputs, 0.0f);
  copy_storage_.assign(frames * inputs, 0.0f);
  input_channel_ptrs_.resize(inputs);
  copy_channel_ptrs_.resize(inputs);
  mixer_output_storage_.assign(2 * frames, 0.0f);
  rendered_storage_.assign(2 * frames, 0.0f);
  render_sources_.resize(render_device_ ? static_cast<size_t>(num_output_channels_) : 0);
  create_input_indexes();
  create_render_indexes();
}

void standalone_processor_t::prepare_to_play(double rate, int frames) {
  initialize_audiounit(rate, frames, au::preset_t{rendering_profile_, nullptr}, c_layout_tag_atmos_7_1_4);
  // After the preparation, which sets the longest block the snapshots must hold.
  const auto [solos, mutes] = solo_mute();
  update_solo_mute(std::make_shared<solo_mute_t>(solos, mutes, snapshot_frames()));
  mtr::set_num_channels(*post_meter_, 2);
  mtr::set_channels_size(*post_meter_, 2);
  if (mixer_ != nullptr) {
    if (auto err = install_render_callback(&standalone_processor_t::mixer_input_callback)) {
      lgr_err(lgr_area_audio, "standalone_processor_t::prepare_to_play, kAudioUnitProperty_SetRenderCallback failed err: 0x%x",
              static_cast<unsigned>(err));
    }
  }
  base_processor_t::set_input_gain_db(main_input_gain_, flag_apply_to_mixer);
}

// ---- device lists ----

void standalone_processor_t::create_input_devices_list() {
  std::map<uint32_t, ad_cx_pt> devices;
  for (const ad_cx_pt& d : adm_enum(adm_, true)) devices.emplace(ad_device_id(d), d);
  std::lock_guard lock(input_devices_mutex_);
  input_devices_.swap(devices);
}

void standalone_processor_t::create_output_devices_list() {
  std::map<uint32_t, ad_cx_pt> devices;
  for (const ad_cx_pt& d : adm_enum(adm_, false)) devices.emplace(ad_device_id(d), d);
  std::lock_guard lock(output_devices_mutex_);
  output_devices_.swap(devices);
}

void standalone_processor_t::find_sv_driver_device() {
  ad_cx_pt found;
  {
    std::lock_guard lock(output_devices_mutex_);
    for (const auto& [id, device] : output_devices_) {
      if (ad_name(device) == c_sv_device_name) {
        found = device;
        break;
      }
    }
  }
  if (!found || found == link_device_) return;
  link_device_ = found;
  io_link_.store(found.get());
  activate_driver_client();
}

void standalone_processor_t::schedule_on_main_thread(std::function<void()> task) {
  main_loop_.post([life = life_weak_, task = std::move(task)] {
    if (life.lock()) task();
  });
}

// By name too: after a broken connection the input still holds the old Link device, which
// must never be opened as an ordinary device.
bool standalone_processor_t::is_link(const ad_cx_pt& device) const {
  return device && (device == link_device_ || ad_name(device) == c_sv_device_name);
}

void standalone_processor_t::audio_device_list_changed(adm_cx_pt) {
  if (app_state_.load() == app_shutting_down) return;
  schedule_on_main_thread([this] { handle_device_list_change(); });
}

void standalone_processor_t::audio_device_changed(adm_cx_pt, ad_cx_pt device, uint32_t flags) {
  if (app_state_.load() == app_shutting_down || !device) return;
  schedule_on_main_thread([this, device = std::move(device), flags] { handle_device_change(device, flags); });
}

ad_cx_pt& standalone_processor_t::device_of(e_device_type role) {
  return role == device_type_input ? input_device_ : role == device_type_render ? render_device_ : copy_input_device_;
}

std::atomic<int32_t>& standalone_processor_t::state_of(e_device_type role) {
  return role == device_type_input ? input_state_ : role == device_type_render ? render_state_ : copy_state_;
}

void standalone_processor_t::select_device(e_device_type role, uint32_t id) {
  switch (role) {
    case device_type_input: set_input_device(id); break;
    case device_type_render: set_render_device(id); break;
    case device_type_copy_input: set_copy_input_device(id); break;
  }
}

// The listed device with `uid` that can take `role`: the Link (found among the outputs) only
// for a role that held the Link, never an ordinary device for it.
ad_cx_pt standalone_processor_t::listed_device_with_uid(e_device_type role, const std::string& uid, bool link) {
  const bool input = role == device_type_input && !link;
  std::lock_guard lock(input ? input_devices_mutex_ : output_devices_mutex_);
  for (const auto& [id, device] : input ? input_devices_ : output_devices_) {
    if ((ad_name(device) == c_sv_device_name) == link && ad_instance_uid(device) == uid) return device;
  }
  return nullptr;
}

namespace {
constexpr std::array<e_device_type, 3> c_roles = {device_type_input, device_type_render, device_type_copy_input};
}

void standalone_processor_t::handle_device_list_change() {
  if (app_state_.load() == app_shutting_down) return;
  create_input_devices_list();
  create_output_devices_list();
  auto listed = [this](e_device_type role, const ad_cx_pt& d) {
    // The Link device, when it is the input, is listed among the output devices.
    const bool in_inputs = role == device_type_input && ad_name(d) != c_sv_device_name;
    std::lock_guard lock(in_inputs ? input_devices_mutex_ : output_devices_mutex_);
    const auto& list = in_inputs ? input_devices_ : output_devices_;
    const auto it = list.find(ad_device_id(d));
    return it != list.end() && it->second == d;
  };
  std::array<bool, 3> gone{};
  for (e_device_type role : c_roles) gone[role] = device_of(role) && !listed(role, device_of(role));
  find_sv_driver_device();
  bool stopped = false;
  for (e_device_type role : c_roles) {
    if (!gone[role]) continue;
    if (!stopped) stop_playback();
    stopped = true;
    const bool link = role == device_type_input && ad_name(device_of(role)) == c_sv_device_name;
    departed_t departed{role_uids_[role], ad_name(device_of(role)), link, mapping_of(role)};
    select_device(role, 0);
    departed_[role] = std::move(departed);
    if (gui_) gui_->notify_selected_device_update(0, 0, role);
  }
  reselect_returned_devices(stopped);
  // Whatever is left keeps playing: a copy device leaving does not silence the headphones.
  if (stopped || (input_device_ && !playing_.load())) start_playback();
  if (gui_) {
    gui_->notify_device_list_changed(true);
    gui_->notify_device_list_changed(false);
  }
}

// A role emptied because its device left takes it back when it is listed again (the same UID;
// the Link keeps its UID across daemon restarts): headphones plugged back in, or a restarted
// sonovane-link, play again without the user choosing anew.
void standalone_processor_t::reselect_returned_devices(bool& stopped) {
  for (e_device_type role : c_roles) {
    const departed_t departed = departed_[role];
    if (device_of(role) || departed.uid.empty()) continue;
    const ad_cx_pt back = listed_device_with_uid(role, departed.uid, departed.link);
    if (!back) continue;
    if (!stopped) stop_playback();
    stopped = true;
    select_device(role, ad_device_id(back));
    restore_mapping(role, departed.mapping);
    lgr_msg(lgr_area_audio, "standalone_processor_t::handle_device_list_change - %s device \"%s\" is back",
            role == device_type_input ? "input" : role == device_type_render ? "render" : "copy", ad_name(back).c_str());
  }
}

std::vector<int16_t> standalone_processor_t::mapping_of(e_device_type role) const {
  auto copy = [](const auto& m) { return std::vector<int16_t>(m.begin(), m.end()); };
  return role == device_type_input ? copy(input_mapping_) : role == device_type_render ? copy(render_mapping_) : copy(copy_mapping_);
}

// Entries beyond the (new) device's channels become -1, as when settings are loaded.
void standalone_processor_t::restore_mapping(e_device_type role, const std::vector<int16_t>& mapping) {
  auto restore = [&mapping](auto& target, int channels) {
    for (size_t i = 0; i < target.size() && i < mapping.size(); ++i) {
      target[i] = mapping[i] >= 0 && mapping[i] < channels ? mapping[i] : int16_t{-1};
    }
  };
  if (role == device_type_input) {
    restore(input_mapping_, num_input_channels_);
    create_input_indexes();
  } else if (role == device_type_render) {
    restore(render_mapping_, num_output_channels_);
    create_render_indexes();
  } else {
    restore(copy_mapping_, num_copy_channels_);
  }
  notify_mapping(role);
}

void standalone_processor_t::handle_device_change(const ad_cx_pt& device, uint32_t flags) {
  if (app_state_.load() == app_shutting_down) return;
  if (device != input_device_ && device != render_device_ && device != copy_input_device_) return;
  if (flags & ad_change_buffer_size) handle_buffer_size_event(device);
  if (flags & ad_change_sample_rate) handle_sample_rate_event(device);
  if (flags & ad_change_output_streams) handle_output_streams_event(device);
  if (flags & ad_change_input_streams) handle_input_streams_event(device);
}

nlohmann::json standalone_processor_t::get_audio_devices_list(bool input) {
  nlohmann::json list = nlohmann::json::array();
  list.push_back({{"device_name", "None"}, {"device_id", 0}});
  auto entry = [&](const ad_cx_pt& d, bool refused) {
    const std::string name = ad_name(d);
    list.push_back({{"device_name", refused ? create_unsupported_samplerate_string(name, ad_sample_rate(d)) : name},
                    {"device_id", ad_device_id(d)},
                    {"color", refused ? "#FF0000" : "#FFFFFF"}});
  };
  if (input) {
    std::lock_guard lock(input_devices_mutex_);
    if (link_device_) entry(link_device_, link_device_ == input_device_ && input_state_.load() == device_refused);
    for (const auto& [id, d] : input_devices_) entry(d, d == input_device_ && input_state_.load() == device_refused);
  } else {
    std::lock_guard lock(output_devices_mutex_);
    for (const auto& [id, d] : output_devices_) {
      if (ad_name(d) == c_sv_device_name) continue;
      const bool refused = (d == render_device_ && render_state_.load() == device_refused) ||
                           (d == copy_input_device_ && copy_state_.load() == device_refused);
      entry(d, refused);
    }
  }
  return list;
}

uint32_t standalone_processor_t::get_input_device_id() const { return input_device_ ? ad_device_id(input_device_) : 0; }
uint32_t standalone_processor_t::get_render_device_id() const {
  return render_device_ ? ad_device_id(render_device_) : 0;
}
uint32_t standalone_processor_t::get_copy_input_device_id() const {
  return copy_input_device_ ? ad_device_id(copy_input_device_) : 0;
}
uint32_t standalone_processor_t::get_sv_driver_device_id() const { return link_device_ ? ad_device_id(link_device_) : 0; }

// ---- device selection ----

void standalone_processor_t::set_input_device(uint32_t id) {
  // The audio side is rebuilt below: no IO or link thread may be inside it.
  stop_playback();
  input_device_ = id != 0 ? adm_ad_from_id(adm_, id) : nullptr;
  io_input_.store(input_device_.get());
  const bool restarting = input_state_.load() == device_restarting;
  if (!restarting) departed_[device_type_input] = {};
  role_uids_[device_type_input] = input_device_ ? ad_instance_uid(input_device_) : std::string();
  if (!input_device_) {
    num_input_channels_ = 0;
    if (!restarting) reset_channel_mappings(device_type_input);
  } else {
    input_buffer_sizes_ = ad_buffer_sizes(input_device_, sample_rate_.load());
    const bool link = is_link(input_device_);
    num_input_channels_ = link ? ad_num_output_channels(input_device_) : ad_num_input_channels(input_device_);
    const int device_frames = static_cast<int>(ad_buffer_size(input_device_));
    input_bridge_.update_source({num_input_channels_, link ? c_link_source_frames : device_frames});
    input_bridge_.update_sink({num_input_channels_, 1});
    render_bridge_.update_source({2, device_frames});
    copy_bridge_.update_source({num_input_channels_, device_frames});
    size_work_buffers();
    if (restarting) {
      create_input_indexes();
    } else {
      reset_channel_mappings(device_type_input);
    }
    apply_rate_and_size(input_device_, device_type_input);
  }
  if (gui_ && !restarting) {
    gui_->notify_selected_device_update(id != 0 && input_device_ ? id : 0, static_cast<int16_t>(num_input_channels_),
                                        device_type_input);
    notify_mapping(device_type_input);
  }
}

void standalone_processor_t::set_render_device(uint32_t id) {
  stop_playback();
  render_device_ = id != 0 ? adm_ad_from_id(adm_, id) : nullptr;
  io_render_.store(render_device_.get());
  const bool restarting = render_state_.load() == device_restarting;
  if (!restarting) departed_[device_type_render] = {};
  role_uids_[device_type_render] = render_device_ ? ad_instance_uid(render_device_) : std::string();
  if (!render_device_) {
    num_output_channels_ = 0;
    render_sources_.clear();
    if (!restarting) reset_channel_mappings(device_type_render);
  } else {
    num_output_channels_ = ad_num_output_channels(render_device_);
    render_buffer_sizes_ = ad_buffer_sizes(render_device_, sample_rate_.load());
    render_bridge_.update_sink({num_output_channels_, static_cast<int>(ad_buffer_size(render_device_))});
    size_work_buffers();
    if (restarting) {
      create_render_indexes();
    } else {
      reset_channel_mappings(device_type_render);
    }
    apply_rate_and_size(render_device_, device_type_render);
  }
  if (gui_ && !restarting) {
    gui_->notify_selected_device_update(render_device_ ? id : 0, static_cast<int16_t>(num_output_channels_),
                                        device_type_render);
    notify_mapping(device_type_render);
  }
}

void standalone_processor_t::set_copy_input_device(uint32_t id) {
  stop_playback();
  copy_input_device_ = id != 0 ? adm_ad_from_id(adm_, id) : nullptr;
  io_copy_.store(copy_input_device_.get());
  const bool restarting = copy_state_.load() == device_restarting;
  if (!restarting) departed_[device_type_copy_input] = {};
  role_uids_[device_type_copy_input] = copy_input_device_ ? ad_instance_uid(copy_input_device_) : std::string();
  if (!copy_input_device_) {
    num_copy_channels_ = 0;
    if (!restarting) reset_channel_mappings(device_type_copy_input);
  } else {
    num_copy_channels_ = ad_num_output_channels(copy_input_device_);
    copy_buffer_sizes_ = ad_buffer_sizes(copy_input_device_, sample_rate_.load());
    copy_bridge_.update_sink({num_copy_channels_, static_cast<int>(ad_buffer_size(copy_input_device_))});
    if (!restarting) reset_channel_mappings(device_type_copy_input);
    apply_rate_and_size(copy_input_device_, device_type_copy_input);
  }
  if (gui_ && !restarting) {
    gui_->notify_selected_device_update(copy_input_device_ ? id : 0, static_cast<int16_t>(num_copy_channels_),
                                        device_type_copy_input);
    notify_mapping(device_type_copy_input);
  }
}

// ---- mappings ----

void standalone_processor_t::reset_channel_mappings(e_device_type type) {
  switch (type) {
    case device_type_input:
      for (int k = 0; k < 16; ++k) input_mapping_[static_cast<size_t>(k)] = k < num_input_channels_ ? static_cast<int16_t>(k) : -1;
      create_input_indexes();
      break;
    case device_type_copy_input:
      for (int k = 0; k < 12; ++k) copy_mapping_[static_cast<size_t>(k)] = k < num_copy_channels_ ? static_cast<int16_t>(k) : -1;
      break;
    case device_type_render:
      render_mapping_ = {static_cast<int16_t>(num_output_channels_ >= 1 ? 0 : -1),
                         static_cast<int16_t>(num_output_channels_ >= 2 ? 1 : -1)};
      create_render_indexes();
      break;
    default:
      lgr_err(lgr_area_audio, "standalone_processor_t::reset_channel_mappings called with invalid device type");
      return;
  }
  notify_mapping(type);
}

void standalone_processor_t::set_channel_mapping(uint16_t slot, int16_t channel, e_device_type type) {
  auto assign = [&](auto& mapping) {
    if (slot >= mapping.size()) return false;
    for (int16_t& entry : mapping) {
      if (entry == channel) entry = -1;
    }
    mapping[slot] = channel;
    return true;
  };
  switch (type) {
    case device_type_input:
      if (!assign(input_mapping_)) return;
      notify_mapping(type);
      create_input_indexes();
      break;
    case device_type_copy_input:
      if (!assign(copy_mapping_)) return;
      notify_mapping(type);
      break;
    case device_type_render:
      if (!assign(render_mapping_)) return;
      notify_mapping(type);
      create_render_indexes();
      break;
    default:
      lgr_err(lgr_area_audio, "standalone_processor_t::set_channel_mapping called with invalid device type");
  }
}

void standalone_processor_t::notify_ui_channel_maping_changed(e_device_type type) {
  if (type != device_type_input && type != device_type_copy_input && type != device_type_render) {
    lgr_err(lgr_area_audio,
            "standalone_processor_t::notify_gui_channel_maping_changed called with invalid device type");
    return;
  }
  notify_mapping(type);
}

void standalone_processor_t::notify_mapping(e_device_type type) {
  if (!gui_) return;
  const int16_t* mapping = type == device_type_input        ? input_mapping_.data()
                           : type == device_type_copy_input ? copy_mapping_.data()
                                                            : render_mapping_.data();
  gui_->notify_channels_mapping_changed(type, mapping);
}

void standalone_processor_t::create_input_indexes() {
  const size_t frames = static_cast<size_t>(buffer_size_.load());
  const size_t channels = std::min({static_cast<size_t>(num_input_channels_), input_channel_ptrs_.size(),
                                    input_storage_.size() / std::max<size_t>(frames, 1)});
  for (size_t c = 0; c < channels; ++c) {
    input_channel_ptrs_[c] = input_storage_.data() + c * frames;
    copy_channel_ptrs_[c] = copy_storage_.data() + c * frames;
  }
  for (size_t k = 0; k < c_mixer_inputs; ++k) {
    const int source = input_mapping_[k];
    mixer_inputs_[k] = source >= 0 && static_cast<size_t>(source) < channels ? input_channel_ptrs_[static_cast<size_t>(source)]
                                                                             : silence_.data();
  }
}

void standalone_processor_t::create_render_indexes() {
  std::fill(render_sources_.begin(), render_sources_.end(), silence_.data());
  if (!render_device_ || mixer_output_storage_.empty()) return;
  const size_t frames = static_cast<size_t>(buffer_size_.load());
  mixer_outputs_ = {mixer_output_storage_.data(), mixer_output_storage_.data() + frames};
  rendered_ptrs_ = {rendered_storage_.data(), rendered_storage_.data() + frames};
  for (size_t side = 0; side < 2; ++side) {
    const int channel = render_mapping_[side];
    if (channel >= 0 && static_cast<size_t>(channel) < render_sources_.size()) {
      render_sources_[static_cast<size_t>(channel)] = rendered_ptrs_[side];
    }
  }
}

// ---- controls ----

void standalone_processor_t::set_input_gain_db(double gain_db, unsigned flags) {
  base_processor_t::set_input_gain_db(gain_db, flags);
  if (flags & flag_store_in_front_end) main_input_gain_ = gain_db;
  if ((flags & flag_tell_ui) && gui_) gui_->notify_ui_gain_db_changed("main_input_gain", gain_db, (flags & flag_ui_may_throttle) != 0);
}

void standalone_processor_t::set_rendering_profile(int profile, unsigned flags) {
  base_processor_t::set_rendering_profile(profile, flags);
  if (flags & flag_store_in_front_end) rendering_profile_ = profile;
  if ((flags & flag_tell_ui) && gui_) gui_->notify_ui_rendering_profile_changed(profile);
}

double standalone_processor_t::read_input_gain_db() {
  const double gain_db = base_processor_t::read_input_gain_db();
  if (gain_db == -1000.0) return main_input_gain_;
  main_input_gain_ = gain_db;
  return gain_db;
}

void standalone_processor_t::set_aux_gain_db(int16_t index, double gain_db, unsigned flags) {
  if (index < 0 || index > 1) return;
  if (flags & flag_store_in_front_end) aux_input_gains_[static_cast<size_t>(index)].store(gain_db);
  if ((flags & flag_tell_ui) && gui_) {
    gui_->notify_ui_gain_db_changed(index == 0 ? "aux_input_gain_1" : "aux_input_gain_2", gain_db,
                                    (flags & flag_ui_may_throttle) != 0);
  }
}

double standalone_processor_t::read_aux_gain_db(int16_t index) const {
  return index >= 0 && index <= 1 ? aux_input_gains_[static_cast<size_t>(index)].load() : 0.0;
}

void standalone_processor_t::set_aux_name(int16_t index, const std::string& name) {
  if (index < 0 || index > 1) return;
  aux_names_[static_cast<size_t>(index)] = name;
  if (gui_) gui_->notify_aux_name_changed(index, name);
}

void standalone_processor_t::switch_input_mute(int16_t index) {
  if (index < 0 || index > 2) return;
  const bool muted = !input_mutes_[static_cast<size_t>(index)].load();
  input_mutes_[static_cast<size_t>(index)].store(muted);
  if (gui_) gui_->notify_aux_mute_changed(index, muted);
}

void standalone_processor_t::switch_pass_through_mute() {
  mute_pass_through_.store(!mute_pass_through_.load());
  notify_passthrough_mute_changed();
}

void standalone_processor_t::switch_headtracking_status() {
  headtracker_status_ = !headtracker_status_;
  if (gui_) gui_->notify_headtracking_status_changed(headtracker_status_);
}

void standalone_processor_t::notify_passthrough_mute_changed() {
  if (gui_) gui_->notify_passthrough_mute_changed(mute_pass_through_.load());
}

void standalone_processor_t::notify_aux_mute_changed(int16_t index) {
  if (gui_ && index >= 0 && index <= 2) gui_->notify_aux_mute_changed(index, input_mutes_[static_cast<size_t>(index)].load());
}

void standalone_processor_t::notify_ui_solo_mute_changed(const bit_array_t& solos, const bit_array_t& mutes) {
  if (gui_) gui_->notify_ui_solo_mute_changed(solos, mutes);
}

void standalone_processor_t::notify_ui_hrtf_available(bool ht_available, bool hrtf_available, bool ht_on, bool hrtf_on) {
  if (gui_) gui_->notify_ui_hrtf_available(ht_available, hrtf_available, ht_on, hrtf_on);
}

// ---- link ----

void standalone_processor_t::connection_broken_callback() {
  // The receive loop ends after this call; everything else is the main thread's.
  io_link_.store(nullptr);
  schedule_on_main_thread([this] { handle_connection_broken(); });
}

void standalone_processor_t::handle_connection_broken() {
  // With the link as the input there is nothing to play until the link is back (the device
  // list brings it back); starting would open the Link's own sink as an ordinary device.
  if (is_link(input_device_)) stop_playback();
  link_device_.reset();
  deactivate_driver_client();
}
