// The LV2 entry points (lv2_descriptor, lv2ui_descriptor): JUCE's LV2 wrapper (its entry
// points renamed juce_lv2_descriptor and juce_lv2ui_descriptor at build time) plus one
// control input port per parameter. JUCE's wrapper offers parameters only as patch
// properties, which hosts show without labels or switches and do not save; hosts show, automate
// and save control ports fully, so the description (see lv2_description.h) declares those
// instead, and these entry points carry their values to the processor's parameters.
//
// Direction of truth: a control port's value is the parameter's value. The plug-in reads
// every port each block and applies a value that changed; after the host restores a state
// it applies them all, so that the plug-in's own state (routing, channel map) never
// contradicts the port values the host restores with it. A change made in the editor
// reaches the port through the UI: its idle callback writes any parameter whose value
// differs from what the host's port last held. JUCE's wrapper still announces parameter
// changes as patch:Set events on its event output; hosts pass them to the UI or ignore them,
// as the description declares no such property.
#include <lv2/core/lv2.h>
#include <lv2/instance-access/instance-access.h>
#include <lv2/state/state.h>
#include <lv2/ui/ui.h>

#include <array>
#include <atomic>
#include <cstring>
#include <map>
#include <optional>
#include <vector>

#include "plugin/core/lv2_description.h"
#include "plugin/juce/plugin_processor.h"

extern "C" {
const LV2_Descriptor* juce_lv2_descriptor(uint32_t index);
const LV2UI_Descriptor* juce_lv2ui_descriptor(uint32_t index);
}

namespace {

constexpr int c_controls = plugin_params::c_num_parameters;
constexpr uint32_t c_first_control = lv2_description::c_first_control_port;

std::optional<int> control_of_port(uint32_t port) {
  if (port < c_first_control || port >= c_first_control + c_controls) return std::nullopt;
  return static_cast<int>(port - c_first_control);
}

// One plug-in instance: JUCE's, the processor behind it, and the control ports.
struct instance_t {
  const LV2_Descriptor* juce = nullptr;
  LV2_Handle juce_handle = nullptr;
  plugin_processor_t* processor = nullptr;
  std::array<const float*, c_controls> ports{};
  std::array<float, c_controls> applied{};  // the port values last applied; audio thread
  std::atomic<bool> apply_all{true};        // the first block, and the first after a restore
};

/// Host's audio thread: applies the control ports that changed (all of them when asked).
void apply_ports(instance_t& self) {
  const bool all = self.apply_all.exchange(false, std::memory_order_acquire);
  for (int i = 0; i < c_controls; ++i) {
    const float* port = self.ports[static_cast<size_t>(i)];
    if (port == nullptr) continue;
    const float value = *port;
    if (!all && value == self.applied[static_cast<size_t>(i)]) continue;
    self.applied[static_cast<size_t>(i)] = value;
    self.processor->set_parameter_from_port(i, value);
  }
}

/// Host's main thread.
LV2_Handle instantiate(const LV2_Descriptor*, double rate, const char* bundle, const LV2_Feature* const* features) {
  const LV2_Descriptor* juce = juce_lv2_descriptor(0);
  plugin_processor_t::take_last_constructed();  // nothing left over from another wrapper
  LV2_Handle inner = juce->instantiate(juce, rate, bundle, features);
  if (inner == nullptr) return nullptr;
  auto* self = new instance_t;
  self->juce = juce;
  self->juce_handle = inner;
  self->processor = plugin_processor_t::take_last_constructed();
  if (self->processor == nullptr) {  // cannot happen with JUCE's wrapper; without it no port would work
    juce->cleanup(inner);
    delete self;
    return nullptr;
  }
  return self;
}

/// Host's main thread (or its audio thread between blocks).
void connect_port(LV2_Handle handle, uint32_t port, void* data) {
  auto* self = static_cast<instance_t*>(handle);
  if (const auto control = control_of_port(port)) {
    self->ports[static_cast<size_t>(*control)] = static_cast<const float*>(data);
    self->apply_all.store(true);
    return;
  }
  self->juce->connect_port(self->juce_handle, port, data);
}

/// Host's main thread.
void activate(LV2_Handle handle) {
  auto* self = static_cast<instance_t*>(handle);
  if (self->juce->activate != nullptr) self->juce->activate(self->juce_handle);
}

/// Host's audio thread.
void run(LV2_Handle handle, uint32_t frames) {
  auto* self = static_cast<instance_t*>(handle);
  apply_ports(*self);
  self->juce->run(self->juce_handle, frames);
}

/// Host's main thread.
void deactivate(LV2_Handle handle) {
  auto* self = static_cast<instance_t*>(handle);
  if (self->juce->deactivate != nullptr) self->juce->deactivate(self->juce_handle);
}

/// Host's main thread.
void cleanup(LV2_Handle handle) {
  auto* self = static_cast<instance_t*>(handle);
  self->juce->cleanup(self->juce_handle);
  delete self;
}

const LV2_State_Interface* juce_state() {
  const LV2_Descriptor* juce = juce_lv2_descriptor(0);
  return static_cast<const LV2_State_Interface*>(juce->extension_data(LV2_STATE__interface));
}

/// Host's main thread: the plug-in's own state, as JUCE's wrapper saves it.
LV2_State_Status save_state(LV2_Handle handle, LV2_State_Store_Function store, LV2_State_Handle state, uint32_t flags,
                            const LV2_Feature* const* features) {
  return juce_state()->save(static_cast<instance_t*>(handle)->juce_handle, store, state, flags, features);
}

/// Host's main thread: restores the plug-in's own state; the next block applies every
/// control port again, so the port values the host restored win over the values the state
/// remembers.
LV2_State_Status restore_state(LV2_Handle handle, LV2_State_Retrieve_Function retrieve, LV2_State_Handle state,
                               uint32_t flags, const LV2_Feature* const* features) {
  auto* self = static_cast<instance_t*>(handle);
  const LV2_State_Status status = juce_state()->restore(self->juce_handle, retrieve, state, flags, features);
  self->apply_all.store(true, std::memory_order_release);
  return status;
}

/// Any thread.
const void* extension_data(const char* uri) {
  static const LV2_State_Interface state{save_state, restore_state};
  if (std::strcmp(uri, LV2_STATE__interface) == 0) return &state;
  return juce_lv2_descriptor(0)->extension_data(uri);
}

// ----- UI -----

// One editor: JUCE's UI instance (whose handle the host holds), the processor it edits and
// the host's port values as the UI last knew them. UI thread only.
struct ui_link_t {
  plugin_processor_t* processor = nullptr;
  LV2UI_Write_Function write = nullptr;
  LV2UI_Controller controller = nullptr;
  std::array<float, c_controls> port_values{};
};

std::map<LV2UI_Handle, ui_link_t>& ui_links() {
  static std::map<LV2UI_Handle, ui_link_t> links;
  return links;
}

/// Host's UI thread: JUCE's editor with the instance access JUCE's UI expects (its own
/// instance, not this wrapper's).
LV2UI_Handle ui_instantiate(const LV2UI_Descriptor*, const char* plugin_uri, const char* bundle,
                            LV2UI_Write_Function write, LV2UI_Controller controller, LV2UI_Widget* widget,
                            const LV2_Feature* const* features) {
  std::vector<LV2_Feature> copies;
  instance_t* instance = nullptr;
  for (auto* const* f = features; f != nullptr && *f != nullptr; ++f) copies.push_back(**f);
  for (LV2_Feature& f : copies) {
    if (std::strcmp(f.URI, LV2_INSTANCE_ACCESS_URI) != 0 || f.data == nullptr) continue;
    instance = static_cast<instance_t*>(f.data);
    f.data = instance->juce_handle;
  }
  if (instance == nullptr) return nullptr;  // JUCE's editor needs the instance
  std::vector<const LV2_Feature*> pointers;
  for (const LV2_Feature& f : copies) pointers.push_back(&f);
  pointers.push_back(nullptr);
  const LV2UI_Descriptor* juce = juce_lv2ui_descriptor(0);
  LV2UI_Handle ui = juce->instantiate(juce, plugin_uri, bundle, write, controller, widget, pointers.data());
  if (ui == nullptr) return nullptr;
  ui_link_t& link = ui_links()[ui];
  link.processor = instance->processor;
  link.write = write;
  link.controller = controller;
  for (int i = 0; i < c_controls; ++i) link.port_values[static_cast<size_t>(i)] = instance->processor->parameter_plain_value(i);
  return ui;
}

/// Host's UI thread.
void ui_cleanup(LV2UI_Handle ui) {
  ui_links().erase(ui);
  juce_lv2ui_descriptor(0)->cleanup(ui);
}

/// Host's UI thread: a port's value changed in the host.
void ui_port_event(LV2UI_Handle ui, uint32_t port, uint32_t size, uint32_t format, const void* buffer) {
  const auto control = control_of_port(port);
  const auto it = ui_links().find(ui);
  if (control && it != ui_links().end() && format == 0 && size == sizeof(float)) {
    std::memcpy(&it->second.port_values[static_cast<size_t>(*control)], buffer, sizeof(float));
  }
  juce_lv2ui_descriptor(0)->port_event(ui, port, size, format, buffer);
}

/// Host's UI thread: the editor's changes go to the host's ports.
void write_changed_parameters(ui_link_t& link) {
  for (int i = 0; i < c_controls; ++i) {
    const float value = link.processor->parameter_plain_value(i);
    float& known = link.port_values[static_cast<size_t>(i)];
    if (value == known) continue;
    known = value;
    link.write(link.controller, c_first_control + static_cast<uint32_t>(i), sizeof(float), 0, &value);
  }
}

/// Host's UI thread.
int ui_idle(LV2UI_Handle ui) {
  const auto* juce_idle =
      static_cast<const LV2UI_Idle_Interface*>(juce_lv2ui_descriptor(0)->extension_data(LV2_UI__idleInterface));
  const int result = juce_idle != nullptr ? juce_idle->idle(ui) : 0;
  if (const auto it = ui_links().find(ui); it != ui_links().end()) write_changed_parameters(it->second);
  return result;
}

/// Any thread.
const void* ui_extension_data(const char* uri) {
  static const LV2UI_Idle_Interface idle{ui_idle};
  if (std::strcmp(uri, LV2_UI__idleInterface) == 0) return &idle;
  return juce_lv2ui_descriptor(0)->extension_data(uri);
}

}  // namespace

extern "C" {

LV2_SYMBOL_EXPORT const LV2_Descriptor* lv2_descriptor(uint32_t index) {
  if (index != 0) return nullptr;
  static const LV2_Descriptor descriptor{juce_lv2_descriptor(0)->URI, instantiate, connect_port, activate, run,
                                         deactivate, cleanup, extension_data};
  return &descriptor;
}

LV2_SYMBOL_EXPORT const LV2UI_Descriptor* lv2ui_descriptor(uint32_t index) {
  if (index != 0) return nullptr;
  static const LV2UI_Descriptor descriptor{juce_lv2ui_descriptor(0)->URI, ui_instantiate, ui_cleanup, ui_port_event,
                                           ui_extension_data};
  return &descriptor;
}

}  // extern "C"
