// Channel routes between the host's channels and the mixer's input: the mixer remap, the
// display remap, the user channel reorder and the input solo. All on the main thread.
#include <algorithm>

#include "foundation/lgr.h"
#include "plugin/core/plugin_processor_core.h"

namespace {

// A reorder is usable only as a permutation: each mixer slot taken exactly once.
bool is_permutation_of_slots(const std::vector<int>& reorder) {
  std::vector<bool> taken(reorder.size(), false);
  for (int slot : reorder) {
    if (slot < 0 || static_cast<size_t>(slot) >= reorder.size() || taken[static_cast<size_t>(slot)]) return false;
    taken[static_cast<size_t>(slot)] = true;
  }
  return true;
}

// Plug-in channel i sits at DAW position ab[i]; the user sent that position to slot u[...].
std::vector<int> mixer_map_with_reorder(const chl2::ParsedChannelLayoutDescriptor& d, const std::vector<int>& u) {
  chl2::names_t picked;
  picked.reserve(u.size());
  for (int slot : u) picked.push_back(d.mixer[static_cast<size_t>(slot)]);
  const chl2::permutation_t x = chl2::index(d.daw, picked);
  return chl2::follow(d.ca, chl2::follow(x, d.ab));
}

}  // namespace

void plugin_processor_core_t::remake_channel_remap(int channels) {
  std::vector<int> reorder;
  {
    std::shared_lock lock(user_channel_reorder_mutex_);
    if (static_cast<int>(user_channel_reorder_.size()) == channels) reorder = user_channel_reorder_;
  }
  const chl2::ParsedChannelLayoutDescriptor* d = chl2::best_descriptor(host_family_, wrapper_, channels);
  std::vector<int> map;
  if (d == nullptr) {
    map = reorder;
  } else if (reorder.empty()) {
    map = d->cb;
  } else {
    map = mixer_map_with_reorder(*d, reorder);
  }
  mixer_remap_.swap_in(map.empty() ? nullptr
                                   : std::make_shared<channel_remap_t>(static_cast<int>(map.size()), map.data()));

  // The matrix takes the bus's share of the 12 channel choices, which outlive narrower buses.
  install_channel_choices();
}

// Host channel N of a 12-channel bus carries the 7.1.4 file order's speaker N in both formats,
// and its solo and mute act on the renderer channel of that speaker. The framework may hand
// the plug-in those speakers in its own order (JUCE's VST3 wrapper does), so the speaker is
// looked up among the plug-in's channels. Narrower buses keep the host's numbering.
int plugin_processor_core_t::mixer_slot_of_channel(int channel) {
  const int channels = get_num_input_channels();
  if (channel < 0 || channel >= channels) return -1;
  const chl2::ParsedChannelLayoutDescriptor* d = chl2::best_descriptor(host_family_, wrapper_, channels);
  int plugin_channel = channel;
  if (channels == plugin_params::c_max_channels && d != nullptr) {
    const std::string& role = plugin_params::bed_port_roles()[static_cast<size_t>(channel)];
    const auto it = std::find(d->plugin.begin(), d->plugin.end(), role);
    if (it != d->plugin.end()) plugin_channel = static_cast<int>(it - d->plugin.begin());
  }
  // The layout's own route to the mixer, without the user's routing edits: a solo or mute is
  // the user's choice for a speaker, and a routing edit never moves it to another one.
  if (d == nullptr || d->cb.size() != static_cast<size_t>(channels)) return plugin_channel;
  return d->cb[static_cast<size_t>(plugin_channel)];
}

int plugin_processor_core_t::channel_of_mixer_slot(int slot) {
  for (int c = 0; c < get_num_input_channels(); ++c) {
    if (mixer_slot_of_channel(c) == slot) return c;
  }
  return -1;
}

void plugin_processor_core_t::install_channel_choices() {
  const int n = std::clamp(get_num_input_channels(), 0, plugin_params::c_max_channels);
  const auto [chosen_solos, chosen_mutes] = channel_solo_mute();
  bit_array_t solos(static_cast<size_t>(n), false), mutes(static_cast<size_t>(n), false);
  for (int c = 0; c < n; ++c) {
    const int slot = mixer_slot_of_channel(c);
    if (slot < 0 || slot >= n) continue;
    solos[static_cast<size_t>(slot)] = chosen_solos[static_cast<size_t>(c)];
    mutes[static_cast<size_t>(slot)] = chosen_mutes[static_cast<size_t>(c)];
  }
  if (solo_mute() != std::pair{solos, mutes}) {
    set_solo_mute(solos, mutes);
    notify_ui_solo_mute_changed(solos, mutes);
  }
}

void plugin_processor_core_t::layouts_changed() {
  const int channels = get_num_input_channels();
  const std::shared_ptr<channel_remap_t> current = mixer_remap_.get();
  if ((current ? current->num_channels() : 0) == channels) return;

  std::vector<int> reset_order;
  {
    std::unique_lock lock(user_channel_reorder_mutex_);
    if (static_cast<int>(user_channel_reorder_.size()) != channels) {
      user_channel_reorder_ = chl2::initial_ui_order(host_family_, wrapper_, channels);
      reset_order = user_channel_reorder_;
    }
  }
  const chl2::ParsedChannelLayoutDescriptor* d = chl2::best_descriptor(host_family_, wrapper_, channels);
  display_remap_.swap_in(d ? std::make_shared<channel_remap_t>(channels, d->ab.data()) : nullptr);
  remake_channel_remap(channels);
  const chl2::names_t names = chl2::au_channels(channels);
  for_each_editor([&](plugin_editor_it& e) { e.notify_ui_au_channels_changed(names, reset_order); });
  input_solo_map_.store(d ? &d->ab : nullptr, std::memory_order_release);
  // A soloed channel the new bus does not have would silence every channel.
  if (input_solo_.load() >= channels) set_input_solo(-1);
}

std::vector<int> plugin_processor_core_t::user_channel_reorder() const {
  std::shared_lock lock(user_channel_reorder_mutex_);
  return user_channel_reorder_;
}

void plugin_processor_core_t::update_user_channel_reorder(const std::vector<int>& reorder, bool notify) {
  const int channels = get_num_input_channels();
  if (!reorder.empty() && (static_cast<int>(reorder.size()) != channels || !is_permutation_of_slots(reorder))) {
    lgr_err(lgr_area_channel_order, "plugin_processor_t::update_user_channel_reorder - wrong map was provided, ignoring");
    return;
  }
  {
    std::unique_lock lock(user_channel_reorder_mutex_);
    user_channel_reorder_ = reorder;
  }
  remake_channel_remap(channels);
  if (!notify) return;
  const nlohmann::json payload{{"map", reorder.empty() ? nlohmann::json::array() : nlohmann::json(reorder)}};
  for_each_editor([&](plugin_editor_it& e) {
    if (lgr_has_area_and_lod(lgr_area_ui, lgr_lod_dbg)) {
      lgr_dbg(lgr_area_ui, "plugin_editor_t::notify_ui_user_channel_reoder - %s", payload.dump().c_str());
    }
    e.send_page_message("cpp2js_user_channel_reorder", payload);
  });
}

void plugin_processor_core_t::set_input_solo(int channel) {
  input_solo_.store(channel);
  for_each_editor([&](plugin_editor_it& e) { e.notify_ui_input_solo(channel); });
}

bool plugin_processor_core_t::store_input_solo(int channel) {
  if (channel < -1 || channel >= get_num_input_channels()) {
    lgr_err(lgr_area_channel_order, "plugin_processor_t::store_input_solo - no input channel %d, ignoring", channel);
    return false;
  }
  input_solo_.store(channel);
  return true;
}
