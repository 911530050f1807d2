// A small audio-unit-style component layer. The render core reaches the spatial mixer
// only through these calls; components register a factory and are found by description.
//
// Thread use: find/instantiate/dispose, initialize/uninitialize and property calls run on
// control threads (main, or a host's parameter thread); unit_render and parameter calls may
// come from the audio thread. A component must make property and parameter calls safe
// while it renders.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace au {

using status_t = int32_t;

// Status codes, numbered as audio-unit hosts know them.
constexpr status_t no_err = 0;
constexpr status_t err_param = -50;
constexpr status_t err_invalid_property = -10879;
constexpr status_t err_invalid_parameter = -10878;
constexpr status_t err_invalid_element = -10877;
constexpr status_t err_no_connection = -10876;
constexpr status_t err_failed_initialization = -10875;
constexpr status_t err_too_many_frames_to_process = -10874;
constexpr status_t err_format_not_supported = -10868;
constexpr status_t err_uninitialized = -10867;
constexpr status_t err_invalid_scope = -10866;
constexpr status_t err_property_not_writable = -10865;
constexpr status_t err_invalid_property_value = -10851;
constexpr status_t err_initialized = -10849;
constexpr status_t err_component_not_found = -2005;

constexpr uint32_t fourcc(const char (&code)[5]) {
  return (uint32_t(uint8_t(code[0])) << 24) | (uint32_t(uint8_t(code[1])) << 16) |
         (uint32_t(uint8_t(code[2])) << 8) | uint32_t(uint8_t(code[3]));
}

enum scope_e : uint32_t { scope_global = 0, scope_input = 1, scope_output = 2 };

enum property_e : uint32_t {
  property_stream_format = 8,
  property_element_count = 11,
  property_maximum_frames_per_slice = 14,
  property_audio_channel_layout = 19,
  property_set_render_callback = 23,
  property_present_preset = 36,
  property_spatialization_algorithm = 3000,
  property_spatial_mixer_source_mode = 3005,
  property_spatial_mixer_output_type = 3100,
  property_spatial_mixer_enable_head_tracking = 3111,
  property_spatial_mixer_personalized_hrtf_mode = 3113,
};

enum parameter_e : uint32_t { parameter_gain_db = 3 };

constexpr uint32_t spatialization_use_output_type = 7;
constexpr uint32_t source_mode_ambience_bed = 3;
constexpr uint32_t output_type_headphones = 1;
constexpr uint32_t personalized_hrtf_off = 0;
constexpr uint32_t personalized_hrtf_on = 1;
constexpr uint32_t personalized_hrtf_auto = 2;

struct component_description_t {
  uint32_t type = 0;
  uint32_t subtype = 0;
  uint32_t manufacturer = 0;
  uint32_t flags = 0;
  uint32_t flags_mask = 0;
};

// The spatial mixer's identity: type 'aumx', subtype '3dem', manufacturer 'appl'.
constexpr component_description_t c_spatial_mixer_description{fourcc("aumx"), fourcc("3dem"), fourcc("appl"), 0, 0};

constexpr uint32_t format_linear_pcm = fourcc("lpcm");
constexpr uint32_t format_flag_is_float = 1u << 0;
constexpr uint32_t format_flag_is_packed = 1u << 3;
constexpr uint32_t format_flag_is_non_interleaved = 1u << 5;

struct stream_description_t {
  double sample_rate = 0;
  uint32_t format_id = 0;
  uint32_t format_flags = 0;
  uint32_t bytes_per_packet = 0;
  uint32_t frames_per_packet = 0;
  uint32_t bytes_per_frame = 0;
  uint32_t channels_per_frame = 0;
  uint32_t bits_per_channel = 0;
  uint32_t reserved = 0;
};

/// 32-bit float, packed, non-interleaved: the only sample format the mixer speaks.
stream_description_t float_non_interleaved(double sample_rate, uint32_t channels);

struct channel_description_t {
  uint32_t label = 0;
  uint32_t flags = 0;
  float coordinates[3] = {0, 0, 0};
};
static_assert(sizeof(channel_description_t) == 20);

// Variable-length like its platform model: 12 header bytes, then `number_descriptions`
// descriptions; callers allocate 12 + 20 × max(1, n) bytes.
struct channel_layout_t {
  uint32_t tag = 0;
  uint32_t bitmap = 0;
  uint32_t number_descriptions = 0;
  channel_description_t descriptions[1];
};
constexpr uint32_t channel_layout_size(uint32_t descriptions) {
  return 12 + 20 * (descriptions > 0 ? descriptions : 1);
}

struct preset_t {
  int32_t number = 0;
  const char* name = nullptr;
};

struct buffer_t {
  uint32_t number_channels = 1;
  uint32_t data_byte_size = 0;
  void* data = nullptr;
};

// A fixed-capacity list so that building one on the audio thread never allocates.
struct buffer_list_t {
  static constexpr uint32_t capacity = 32;
  uint32_t number_buffers = 0;
  buffer_t buffers[capacity];
};

constexpr uint32_t timestamp_sample_time_valid = 1u << 0;
constexpr uint32_t timestamp_host_time_valid = 1u << 1;

struct timestamp_t {
  double sample_time = 0;
  uint64_t host_time = 0;
  double rate_scalar = 0;
  uint64_t word_clock_time = 0;
  uint32_t flags = 0;
};

/// Runs on the audio thread inside unit_render: fills `io_data` with `frames` input frames.
using render_callback_fn = status_t (*)(void* ref_con, uint32_t* action_flags, const timestamp_t* timestamp,
                                        uint32_t bus, uint32_t frames, buffer_list_t* io_data);

struct render_callback_t {
  render_callback_fn proc = nullptr;
  void* ref_con = nullptr;
};

// What a component implements. All calls use element 0 in this system.
class unit_t {
 public:
  virtual ~unit_t() = default;
  virtual status_t initialize() = 0;
  virtual status_t uninitialize() = 0;
  virtual status_t get_property_info(uint32_t id, uint32_t scope, uint32_t element, uint32_t* size,
                                     bool* writable) = 0;
  virtual status_t get_property(uint32_t id, uint32_t scope, uint32_t element, void* data, uint32_t* size) = 0;
  virtual status_t set_property(uint32_t id, uint32_t scope, uint32_t element, const void* data,
                                uint32_t size) = 0;
  virtual status_t get_parameter(uint32_t id, uint32_t scope, uint32_t element, float* value) = 0;
  virtual status_t set_parameter(uint32_t id, uint32_t scope, uint32_t element, float value,
                                 uint32_t offset_frames) = 0;
  /// Audio thread.
  virtual status_t render(uint32_t* action_flags, const timestamp_t* timestamp, uint32_t output_bus,
                          uint32_t frames, buffer_list_t* io_data) = 0;
};

using unit_handle_t = unit_t*;
using component_factory_fn = std::function<unit_t*()>;

struct component_t;  // a registered component; opaque

/// Registers (or replaces) the component with that exact type/subtype/manufacturer.
void register_component(const component_description_t& description, std::string name,
                        component_factory_fn factory);
/// Removes a registration (tests use it to model a system without the component).
void unregister_component(const component_description_t& description);

/// Next registered component after `after` (null: the first) matching `description`;
/// zero fields match anything. Null when there is none.
const component_t* component_find_next(const component_t* after, const component_description_t& description);
std::string component_name(const component_t* component);
status_t component_instance_new(const component_t* component, unit_handle_t* out_unit);
status_t component_instance_dispose(unit_handle_t unit);

status_t unit_initialize(unit_handle_t unit);
status_t unit_uninitialize(unit_handle_t unit);
status_t unit_get_property_info(unit_handle_t unit, uint32_t id, uint32_t scope, uint32_t element, uint32_t* size,
                                bool* writable);
status_t unit_get_property(unit_handle_t unit, uint32_t id, uint32_t scope, uint32_t element, void* data,
                           uint32_t* size);
status_t unit_set_property(unit_handle_t unit, uint32_t id, uint32_t scope, uint32_t element, const void* data,
                           uint32_t size);
status_t unit_get_parameter(unit_handle_t unit, uint32_t id, uint32_t scope, uint32_t element, float* value);
status_t unit_set_parameter(unit_handle_t unit, uint32_t id, uint32_t scope, uint32_t element, float value,
                            uint32_t offset_frames);
/// Audio thread.
status_t unit_render(unit_handle_t unit, uint32_t* action_flags, const timestamp_t* timestamp, uint32_t output_bus,
                     uint32_t frames, buffer_list_t* io_data);

}  // namespace au
