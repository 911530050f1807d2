// Construction, device lists, device selection, mappings, playback start and stop, and the
// controls the UI sets. The audio paths are in standalone_audio.cpp, the rate and size rules
// in standalone_rates.cpp.
#include "standalone/standalone_processor.h"

#include <algorithm>
#include <thread>

#include "component/channel_layout.h"
#include "foundation/lgr.h"
#include "headphone_eq/eq_parser.h"
#include "render/meter.h"

const std::array<const char*, 2> c_default_aux_names = {"Aux Input 1", "Aux Input 2"};
const std::array<const char*, 3> c_input_control_names = {"aux_input_button_1", "aux_input_button_2",
                                                          "main_input_button"};
const std::array<const char*, 3> c_mute_control_names = {"aux_input_mute_1", "aux_input_mute_2", "main_input_mute"};
const std::array<const char*, 3> c_keycommand_control_names = {
    "keycommand_aux_input_1_button", "keycommand_aux_input_2_button", "keycommand_main_input_button"};

namespace {
lgr_once_t s_render_failure;
}  // namespace

standalone_processor_t::standalone_processor_t(adm_cx_pt adm, main_loop_it& main_loop, link_names_t link_names)
    : base_processor_t(config_front_end_e::standalone),
      kv_tavlin_driver_client_t(std::move(link_names)),
      adm_(std::move(adm)),
      main_loop_(main_loop),
      settings_path_(default_settings_path()) {
  aux_names_ = {"Aux input 1", "Aux Input 2"};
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
  availability_poll_.cancel();
  app_state_.store(app_shutting_down);
  life_.end();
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
  arm_availability_poll();
}

void standalone_processor_t::detach_gui() {
  adm_unsubscribe(adm_, this);
  gui_ = nullptr;
}

void standalone_processor_t::start_playback() {
  std::lock_guard lock(playback_lock_);
  const ad_cx_pt& input = role(device_type_input).device;
  const ad_cx_pt& render = role(device_type_render).device;
  const ad_cx_pt& copy = role(device_type_copy_input).device;
  if (playing_.load() || app_state_.load() == app_shutting_down || !input) return;
  if (!render && !copy) return;
  // A role still waiting for its device's rate (or refused) starts nothing: its device's
  // confirmation starts playback once every role is ready.
  if (!all_devices_ready()) return;
  if (!create_common_buffersizes_vector()) return;
  // The common size may differ from the one asked for: every work buffer follows it before
  // anything prepares or any IO thread runs.
  // The link's blocks come in the engine's buffer size, settled just now.
  if (is_link(input)) router_.set_input_block(buffer_size_.load());
  size_work_buffers();
  prepare_to_play(sample_rate_.load(), buffer_size_.load());
  if (render) ad_start(render, this);
  if (copy && copy != render) ad_start(copy, this);
  if (input != render && input != copy && !is_link(input)) ad_start(input, this);
  playing_.store(true);
  if (is_link(input)) {
    open_link_gate();
    // Players of the Link learn what the engine adds behind it, for lip-sync.
    publish_reader_latency(render_path_latency_frames());
  }
  if (gui_) gui_->notify_latency_changed();
  lgr_dbg(lgr_area_audio, "======== PLAYBACK STARTED");
}

void standalone_processor_t::stop_playback() {
  std::lock_guard lock(playback_lock_);
  close_link_gate();
  if (!playing_.load()) return;
  if (is_link(role(device_type_input).device)) publish_reader_latency(0);
  // ad_stop_sync on a device the callback never started on returns at once.
  for (e_device_type type : c_role_order) {
    if (const ad_cx_pt& device = role(type).device) ad_stop_sync(device, this);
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

uint32_t standalone_processor_t::render_path_latency_frames() const {
  const ad_cx_pt& render = role(device_type_render).device;
  return render ? router_.render_cushion() + ad_buffer_size(render) : 0;
}

void standalone_processor_t::size_work_buffers() { router_.size_work_buffers(buffer_size_.load()); }

void standalone_processor_t::prepare_to_play(double rate, int frames) {
  initialize_audiounit(rate, frames, au::preset_t{rendering_profile_, nullptr}, au::layout_tag_atmos_7_1_4);
  // After the preparation, which sets the longest block the snapshots must hold.
  const auto [solos, mutes] = solo_mute();
  update_solo_mute(std::make_shared<solo_mute_t>(solos, mutes, snapshot_frames()));
  mtr::set_num_channels(*post_meter_, 2);
  mtr::set_channels_size(*post_meter_, 2);
  base_processor_t::set_input_gain_db(main_input_gain_, flag_apply_to_mixer);
  std::string eq_error;
  if (!router_.headphone_eq.prepare(rate, frames, &eq_error)) warn("Headphone EQ", headphone_eq_file_ + ": " + eq_error);
}

// ---- headphone compensation ----

bool standalone_processor_t::set_headphone_eq_file(const std::string& path, std::string* error) {
  if (path.empty()) {
    router_.headphone_eq.set_settings(nullptr, nullptr);
    headphone_eq_file_.clear();
    headphone_eq_preamp_db_ = 0;
    return true;
  }
  headphone_eq::eq_parse_result_t parsed = headphone_eq::read_eq_file(path);
  for (const std::string& note : parsed.notes) lgr_msg(lgr_area_audio, "headphone EQ %s: %s", path.c_str(), note.c_str());
  std::string why = parsed.error;
  if (parsed.settings) {
    auto settings = std::make_shared<const headphone_eq::eq_settings_t>(std::move(*parsed.settings));
    const double preamp_db = settings->preamp_db;
    if (router_.headphone_eq.set_settings(std::move(settings), &why)) {
      headphone_eq_file_ = path;
      headphone_eq_preamp_db_ = preamp_db;
      return true;
    }
  }
  if (error) *error = why;
  return false;
}

void standalone_processor_t::set_headphone_eq_on(bool on) { router_.headphone_eq.set_enabled(on); }

// ---- the render core, for the router (audio threads) ----

bool standalone_processor_t::can_render() const { return app_state_.load() != app_shutting_down && !cannot_render_; }

void standalone_processor_t::render_stereo(const float* const* inputs, float* left, float* right, int frames) {
  // render_block meters the inputs (muted channels silent) and applies the solo/mute snapshot.
  const au::status_t err = render_block(inputs, c_mixer_inputs, left, right, frames);
  if (err != au::no_err) {
    s_render_failure.err(lgr_area_audio, "standalone_processor_t::render_stereo, AudioUnitRender failed err: 0x%x",
                         static_cast<unsigned>(err));
  }
}

void standalone_processor_t::meter(const float* const* output, const float* const* inputs, int frames) {
  mtr::update_meters(*post_meter_, output, 2, 0, frames);
  mtr::update_meters(*pre_meter_, inputs, c_mixer_inputs, 0, frames);
  new_meter_data_.store(true);
}

void standalone_processor_t::process_data_block(const kv_tavlin_driver_client_data_t& data) {
  // Announce the block first, then look at the gate: stop_playback closes the gate and waits
  // until no block is announced (see close_link_gate).
  link_blocks_in_flight_.fetch_add(1);
  if (link_gate_open_.load()) process_link_block(data);
  link_blocks_in_flight_.fetch_sub(1);
}

void standalone_processor_t::process_link_block(const kv_tavlin_driver_client_data_t& data) {
  const role_t& input = role(device_type_input);
  ad_cx_t* device = input.io.load();
  if (device == nullptr || device != io_link_.load()) return;
  if (input.state.load() != device_ready || !can_render()) return;
  if (role(device_type_render).io.load() == nullptr && role(device_type_copy_input).io.load() == nullptr) return;
  router_.process_input_block(data.buffers, static_cast<int>(data.frames), static_cast<int>(data.channels));
}

void standalone_processor_t::process_block(audio_callback_cx_t* cx) { router_.process_block(cx); }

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
  main_loop_.post(life_.guard(std::move(task)));
}

void standalone_processor_t::arm_availability_poll() {
  availability_poll_.arm(std::chrono::milliseconds(c_availability_poll_ms), life_.guard([this] {
    poll_availability();
    arm_availability_poll();
  }));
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
  if (app_state_.load() == app_shutting_down) return;
  if (flags & ad_change_default_output) schedule_on_main_thread([this] { follow_default_output(); });
  if (!device) return;
  schedule_on_main_thread([this, device = std::move(device), flags] { handle_device_change(device, flags); });
}

void standalone_processor_t::notify_device_lists() {
  if (!gui_) return;
  gui_->notify_device_list_changed(true);
  gui_->notify_device_list_changed(false);
}

// The listed device with `uid` that can take `role`: the Link (found among the outputs) only
// for a role that held the Link, never an ordinary device for it.
ad_cx_pt standalone_processor_t::listed_device_with_uid(e_device_type type, const std::string& uid, bool link) {
  const bool input = type == device_type_input && !link;
  std::lock_guard lock(input ? input_devices_mutex_ : output_devices_mutex_);
  for (const auto& [id, device] : input ? input_devices_ : output_devices_) {
    if ((ad_name(device) == c_sv_device_name) == link && ad_instance_uid(device) == uid) return device;
  }
  return nullptr;
}

// The Link device, when it is the input, is listed among the output devices.
bool standalone_processor_t::listed(e_device_type type, const ad_cx_pt& device) {
  const bool in_inputs = type == device_type_input && ad_name(device) != c_sv_device_name;
  std::lock_guard lock(in_inputs ? input_devices_mutex_ : output_devices_mutex_);
  const auto& list = in_inputs ? input_devices_ : output_devices_;
  const auto it = list.find(ad_device_id(device));
  return it != list.end() && it->second == device;
}

void standalone_processor_t::handle_device_list_change() {
  if (app_state_.load() == app_shutting_down) return;
  create_input_devices_list();
  create_output_devices_list();
  std::array<bool, 3> gone{};
  for (role_t& r : roles_) gone[r.type] = r.device && !listed(r.type, r.device);
  find_sv_driver_device();
  bool stopped = false;
  for (role_t& r : roles_) {
    if (!gone[r.type]) continue;
    if (!stopped) stop_playback();
    stopped = true;
    const bool link = r.type == device_type_input && ad_name(r.device) == c_sv_device_name;
    departed_t departed{r.uid, ad_name(r.device), link, router_.mapping_of(r.type)};
    select_device(r.type, 0);
    r.departed = std::move(departed);
    if (gui_) gui_->notify_selected_device_update(0, 0, r.type);
  }
  // The render role that follows the system output goes where the default went, not back to
  // the device that left.
  if (follow_system_output_) role(device_type_render).departed = {};
  reselect_returned_devices(stopped);
  if (follow_system_output_ && render_on_default_output()) stopped = true;
  // Whatever is left keeps playing: a copy device leaving does not silence the headphones.
  if (stopped || (role(device_type_input).device && !playing_.load())) start_playback();
  notify_device_lists();
}

// A role emptied because its device left takes it back when it is listed again (the same UID;
// the Link keeps its UID across daemon restarts): headphones plugged back in, or a restarted
// sonovane-link, play again without the user choosing anew.
void standalone_processor_t::reselect_returned_devices(bool& stopped) {
  for (role_t& r : roles_) {
    const departed_t departed = r.departed;
    if (r.device || departed.uid.empty()) continue;
    const ad_cx_pt back = listed_device_with_uid(r.type, departed.uid, departed.link);
    if (!back) continue;
    if (!stopped) stop_playback();
    stopped = true;
    select_device(r.type, ad_device_id(back));
    restore_mapping(r.type, departed.mapping);
    lgr_msg(lgr_area_audio, "standalone_processor_t::handle_device_list_change - %s device \"%s\" is back", r.name,
            ad_name(back).c_str());
  }
}

void standalone_processor_t::restore_mapping(e_device_type type, const std::vector<int16_t>& mapping) {
  router_.restore_mapping(type, mapping);
  notify_mapping(type);
}

void standalone_processor_t::handle_device_change(const ad_cx_pt& device, uint32_t flags) {
  if (app_state_.load() == app_shutting_down) return;
  if (std::none_of(roles_.begin(), roles_.end(), [&](const role_t& r) { return r.device == device; })) return;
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
  auto refused_in = [this](const ad_cx_pt& d, std::initializer_list<e_device_type> types) {
    return std::any_of(types.begin(), types.end(),
                       [&](e_device_type t) { return d == role(t).device && role(t).state.load() == device_refused; });
  };
  if (input) {
    std::lock_guard lock(input_devices_mutex_);
    if (link_device_) entry(link_device_, refused_in(link_device_, {device_type_input}));
    for (const auto& [id, d] : input_devices_) entry(d, refused_in(d, {device_type_input}));
  } else {
    std::lock_guard lock(output_devices_mutex_);
    list.push_back({{"device_name", c_system_output_name}, {"device_id", c_system_output_device_id}, {"color", "#FFFFFF"}});
    for (const auto& [id, d] : output_devices_) {
      if (ad_name(d) != c_sv_device_name) entry(d, refused_in(d, {device_type_render, device_type_copy_input}));
    }
  }
  return list;
}

uint32_t standalone_processor_t::get_input_device_id() const {
  const ad_cx_pt& d = role(device_type_input).device;
  return d ? ad_device_id(d) : 0;
}
uint32_t standalone_processor_t::get_render_device_id() const {
  if (follow_system_output_) return c_system_output_device_id;
  const ad_cx_pt& d = role(device_type_render).device;
  return d ? ad_device_id(d) : 0;
}
uint32_t standalone_processor_t::get_copy_input_device_id() const {
  const ad_cx_pt& d = role(device_type_copy_input).device;
  return d ? ad_device_id(d) : 0;
}
uint32_t standalone_processor_t::get_sv_driver_device_id() const { return link_device_ ? ad_device_id(link_device_) : 0; }

// ---- device selection ----

void standalone_processor_t::set_input_device(uint32_t id) { select_device(device_type_input, id); }
void standalone_processor_t::set_render_device(uint32_t id) {
  follow_system_output_ = id == c_system_output_device_id;
  if (follow_system_output_) {
    const ad_cx_pt output = default_output_to_render();
    id = output ? ad_device_id(output) : 0;
  }
  select_device(device_type_render, id);
}

// The default output, unless it is the Link itself: rendering into it would feed the engine
// its own sound.
ad_cx_pt standalone_processor_t::default_output_to_render() const {
  ad_cx_pt output = adm_default_output(adm_);
  return output && !is_link(output) ? output : nullptr;
}

// Moves the render role onto the default output (stopping playback); false when it is there
// already. The role's mapping starts anew for the new device, as when the user picks one.
bool standalone_processor_t::render_on_default_output() {
  const ad_cx_pt output = default_output_to_render();
  if (output == role(device_type_render).device) return false;
  lgr_msg(lgr_area_audio, "standalone_processor_t - the system output is now \"%s\"",
          output ? ad_name(output).c_str() : "none the engine can render to");
  select_device(device_type_render, output ? ad_device_id(output) : 0);
  return true;
}

// The system's default output changed: a render role that follows it moves there, the render
// stream alone where it can (the input side, a player on the Link, keeps running).
void standalone_processor_t::follow_default_output() {
  if (!follow_system_output_) return;
  const ad_cx_pt output = default_output_to_render();
  if (output == role(device_type_render).device || move_render_alone(output)) return;
  if (render_on_default_output()) start_playback();
}

// Stops the render device alone and starts `output` in its place. Only where nothing the input
// side's thread uses changes: both devices are devices of their own (not the input's or the
// copy's), at the engine's rate, block and channel count. False otherwise, with nothing changed.
bool standalone_processor_t::move_render_alone(const ad_cx_pt& output) {
  role_t& r = role(device_type_render);
  const ad_cx_pt old = r.device;
  if (!playing_.load() || !old || !output || r.state.load() != device_ready) return false;
  for (e_device_type other : {device_type_input, device_type_copy_input}) {
    if (role(other).device == old || role(other).device == output) return false;
  }
  if (ad_sample_rate(output) != sample_rate_.load() || ad_buffer_size(output) != ad_buffer_size(old) ||
      static_cast<int>(ad_num_output_channels(output)) != r.channels) {
    return false;
  }
  ad_stop_sync(old, this);
  // The input side's thread keeps filling the render bridge; it finds the new device under the
  // role's IO pointer.
  r.set_device(output);
  r.uid = ad_instance_uid(output);
  r.departed = {};
  r.buffer_sizes = ad_buffer_sizes(output, sample_rate_.load());
  router_.reset_mapping(device_type_render);
  router_.restart_render_pull();
  ad_start(output, this);
  lgr_msg(lgr_area_audio, "standalone_processor_t - the system output is now \"%s\"; the render stream moved alone",
          ad_name(output).c_str());
  if (gui_) {
    gui_->notify_selected_device_update(c_system_output_device_id, static_cast<int16_t>(r.channels), device_type_render);
    notify_mapping(device_type_render);
  }
  return true;
}
void standalone_processor_t::set_copy_input_device(uint32_t id) { select_device(device_type_copy_input, id); }

// A role in the "restarting" state keeps its mapping and tells the UI nothing: the same device
// is selected again for a new rate or size.
void standalone_processor_t::select_device(e_device_type type, uint32_t id) {
  // The audio side is rebuilt below: no IO or link thread may be inside it.
  stop_playback();
  role_t& r = role(type);
  r.set_device(id != 0 ? adm_ad_from_id(adm_, id) : nullptr);
  const bool restarting = r.state.load() == device_restarting;
  if (!restarting) r.departed = {};
  r.uid = r.device ? ad_instance_uid(r.device) : std::string();
  if (r.device) {
    attach_role_device(r);
  } else {
    r.channels = 0;
    if (type == device_type_render) size_work_buffers();
  }
  if (!restarting) router_.reset_mapping(type);
  if (r.device) apply_rate_and_size(r);
  if (gui_ && !restarting) {
    const bool system = type == device_type_render && follow_system_output_;
    gui_->notify_selected_device_update(system ? c_system_output_device_id : r.device ? id : 0,
                                        static_cast<int16_t>(r.channels), type);
    notify_mapping(type);
  }
}

// The role's channels, offered sizes and bridges from its device. The Link's channels are its
// sink's, found among the outputs; its blocks come in the link's period.
void standalone_processor_t::attach_role_device(role_t& r) {
  const bool link = r.type == device_type_input && is_link(r.device);
  r.channels = r.type == device_type_input && !link ? ad_num_input_channels(r.device) : ad_num_output_channels(r.device);
  r.buffer_sizes = ad_buffer_sizes(r.device, sample_rate_.load());
  const int device_frames = static_cast<int>(ad_buffer_size(r.device));
  switch (r.type) {
    case device_type_input: router_.set_input_block(link ? buffer_size_.load() : device_frames); break;
    case device_type_render: router_.set_render_block(device_frames); break;
    case device_type_copy_input: router_.set_copy_block(device_frames); break;
  }
  if (r.type != device_type_copy_input) size_work_buffers();
}

// ---- mappings ----

void standalone_processor_t::reset_channel_mappings(e_device_type type) {
  if (type != device_type_input && type != device_type_copy_input && type != device_type_render) {
    lgr_err(lgr_area_audio, "standalone_processor_t::reset_channel_mappings called with invalid device type");
    return;
  }
  router_.reset_mapping(type);
  notify_mapping(type);
}

void standalone_processor_t::set_channel_mapping(uint16_t slot, int16_t channel, e_device_type type) {
  if (type != device_type_input && type != device_type_copy_input && type != device_type_render) {
    lgr_err(lgr_area_audio, "standalone_processor_t::set_channel_mapping called with invalid device type");
    return;
  }
  if (router_.set_mapping(type, slot, channel)) notify_mapping(type);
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
  if (gui_) gui_->notify_channels_mapping_changed(type, router_.mapping_data(type));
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
  if (flags & flag_store_in_front_end) router_.controls.aux_gains_db[static_cast<size_t>(index)].store(gain_db);
  if ((flags & flag_tell_ui) && gui_) {
    gui_->notify_ui_gain_db_changed(index == 0 ? "aux_input_gain_1" : "aux_input_gain_2", gain_db,
                                    (flags & flag_ui_may_throttle) != 0);
  }
}

double standalone_processor_t::read_aux_gain_db(int16_t index) const {
  return index >= 0 && index <= 1 ? router_.controls.aux_gains_db[static_cast<size_t>(index)].load() : 0.0;
}

void standalone_processor_t::set_aux_name(int16_t index, const std::string& name) {
  if (index < 0 || index > 1) return;
  aux_names_[static_cast<size_t>(index)] = name;
  if (gui_) gui_->notify_aux_name_changed(index, name);
}

void standalone_processor_t::switch_input_mute(int16_t index) {
  if (index < 0 || index > 2) return;
  std::atomic<bool>& mute = router_.controls.input_mutes[static_cast<size_t>(index)];
  const bool muted = !mute.load();
  mute.store(muted);
  if (gui_) gui_->notify_aux_mute_changed(index, muted);
}

void standalone_processor_t::switch_pass_through_mute() {
  router_.controls.mute_pass_through.store(!router_.controls.mute_pass_through.load());
  notify_passthrough_mute_changed();
}

void standalone_processor_t::switch_headtracking_status() {
  headtracker_status_ = !headtracker_status_;
  if (gui_) gui_->notify_headtracking_status_changed(headtracker_status_);
}

void standalone_processor_t::notify_passthrough_mute_changed() {
  if (gui_) gui_->notify_passthrough_mute_changed(router_.controls.mute_pass_through.load());
}

void standalone_processor_t::notify_aux_mute_changed(int16_t index) {
  if (gui_ && index >= 0 && index <= 2) gui_->notify_aux_mute_changed(index, input_mute(index));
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
  if (is_link(role(device_type_input).device)) stop_playback();
  link_device_.reset();
  deactivate_driver_client();
}
