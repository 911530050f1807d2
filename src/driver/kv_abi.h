// The audio-server plug-in interface as this driver speaks it: status codes, four-character
// selectors, property addresses, the value records, the driver's function table and the host's.
// Everything here is plain C layout so that a host built separately (the conformance host, the
// PipeWire daemon) and the driver library agree on it byte for byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

#include "driver/kv_value.h"

using kv_status_t = int32_t;
using kv_object_id_t = uint32_t;

/// A four-character code as the big-endian number the interface uses ('nope' and friends).
constexpr uint32_t kv_fourcc(const char (&code)[5]) {
  // Packs the four characters big-endian, the first in the top byte: "abcd" gives 0x61626364. Each
  // char goes through uint8_t first so a byte above 0x7F does not sign-extend into the higher
  // bits. The array size of 5 accepts only a literal of exactly four characters plus its
  // terminator.
  return (static_cast<uint32_t>(static_cast<uint8_t>(code[0])) << 24) |
         (static_cast<uint32_t>(static_cast<uint8_t>(code[1])) << 16) |
         (static_cast<uint32_t>(static_cast<uint8_t>(code[2])) << 8) | static_cast<uint32_t>(static_cast<uint8_t>(code[3]));
}
// The same bits read as a signed status, so these codes compare equal to whatever the driver's
// handlers return.
constexpr kv_status_t kv_status(const char (&code)[5]) { return static_cast<kv_status_t>(kv_fourcc(code)); }

// Status codes.
constexpr kv_status_t kv_no_error = 0;
// Getters and setters return these codes; kv_no_error is the only zero, so any non-zero status is
// a failure.
constexpr kv_status_t kv_error_bad_object = kv_status("!obj");
constexpr kv_status_t kv_error_illegal_operation = kv_status("nope");
constexpr kv_status_t kv_error_bad_property_size = kv_status("!siz");
constexpr kv_status_t kv_error_unsupported_operation = kv_status("unop");
constexpr kv_status_t kv_error_unknown_property = kv_status("who?");
constexpr kv_status_t kv_error_unsupported_format = kv_status("!dat");
constexpr kv_status_t kv_error_unspecified = kv_status("what");
constexpr kv_status_t kv_error_no_interface = static_cast<kv_status_t>(0x80000004u);

// Scopes and the main element.
constexpr uint32_t kv_scope_global = kv_fourcc("glob");
constexpr uint32_t kv_scope_input = kv_fourcc("inpt");
constexpr uint32_t kv_scope_output = kv_fourcc("outp");
constexpr uint32_t kv_element_main = 0;

// The three fields that name a property. kv_audio_object_t keys its property table on the selector
// alone, so scope and element only matter through the presence and size functions and the getters.
struct kv_property_address_t {
  uint32_t selector;
  uint32_t scope;
  uint32_t element;
};

// Object ids fixed by the interface.
constexpr kv_object_id_t kv_object_unknown = 0;
// The device answers this id as its Owner.
constexpr kv_object_id_t kv_object_plugin = 1;

// Class ids.
constexpr uint32_t kv_class_object = kv_fourcc("aobj");
constexpr uint32_t kv_class_plugin = kv_fourcc("aplg");
constexpr uint32_t kv_class_box = kv_fourcc("abox");
constexpr uint32_t kv_class_device = kv_fourcc("adev");
constexpr uint32_t kv_class_stream = kv_fourcc("astr");
constexpr uint32_t kv_class_selector_control = kv_fourcc("slct");
constexpr uint32_t kv_class_data_source_control = kv_fourcc("dsrc");
// The device answers kv_transport_virtual as its TransportType.
constexpr uint32_t kv_transport_virtual = kv_fourcc("virt");
constexpr uint32_t kv_terminal_line = kv_fourcc("line");
constexpr uint32_t kv_format_linear_pcm = kv_fourcc("lpcm");
constexpr uint32_t kv_format_flags_float_packed = 9;

// Property selectors: objects in general.
constexpr uint32_t kAudioObjectPropertyBaseClass = kv_fourcc("bcls");
constexpr uint32_t kAudioObjectPropertyClass = kv_fourcc("clas");
constexpr uint32_t kAudioObjectPropertyOwner = kv_fourcc("stdv");
constexpr uint32_t kAudioObjectPropertyName = kv_fourcc("lnam");
constexpr uint32_t kAudioObjectPropertyModelName = kv_fourcc("lmod");
constexpr uint32_t kAudioObjectPropertyManufacturer = kv_fourcc("lmak");
constexpr uint32_t kAudioObjectPropertyOwnedObjects = kv_fourcc("ownd");
constexpr uint32_t kAudioObjectPropertyIdentify = kv_fourcc("iden");
constexpr uint32_t kAudioObjectPropertySerialNumber = kv_fourcc("snum");
constexpr uint32_t kAudioObjectPropertyFirmwareVersion = kv_fourcc("fwvn");
constexpr uint32_t kAudioObjectPropertyControlList = kv_fourcc("ctrl");
// The plug-in.
constexpr uint32_t kAudioPlugInPropertyBoxList = kv_fourcc("box#");
constexpr uint32_t kAudioPlugInPropertyTranslateUIDToBox = kv_fourcc("uidb");
constexpr uint32_t kAudioPlugInPropertyDeviceList = kv_fourcc("dev#");
constexpr uint32_t kAudioPlugInPropertyTranslateUIDToDevice = kv_fourcc("uidd");
constexpr uint32_t kAudioPlugInPropertyResourceBundle = kv_fourcc("rsrc");
// The box.
constexpr uint32_t kAudioBoxPropertyBoxUID = kv_fourcc("buid");
constexpr uint32_t kAudioBoxPropertyTransportType = kv_fourcc("tran");
constexpr uint32_t kAudioBoxPropertyHasAudio = kv_fourcc("bhau");
constexpr uint32_t kAudioBoxPropertyHasVideo = kv_fourcc("bhvi");
constexpr uint32_t kAudioBoxPropertyHasMIDI = kv_fourcc("bhmi");
constexpr uint32_t kAudioBoxPropertyIsProtected = kv_fourcc("bpro");
constexpr uint32_t kAudioBoxPropertyAcquired = kv_fourcc("bxon");
constexpr uint32_t kAudioBoxPropertyAcquisitionFailed = kv_fourcc("bxof");
constexpr uint32_t kAudioBoxPropertyDeviceList = kv_fourcc("bdv#");
// The device.
constexpr uint32_t kAudioDevicePropertyDeviceUID = kv_fourcc("uid ");
constexpr uint32_t kAudioDevicePropertyModelUID = kv_fourcc("muid");
// Has the same code as kAudioBoxPropertyTransportType; since each object keeps its own property
// table, the object queried decides which meaning applies.
constexpr uint32_t kAudioDevicePropertyTransportType = kv_fourcc("tran");
constexpr uint32_t kAudioDevicePropertyRelatedDevices = kv_fourcc("akin");
constexpr uint32_t kAudioDevicePropertyClockDomain = kv_fourcc("clkd");
constexpr uint32_t kAudioDevicePropertyDeviceIsAlive = kv_fourcc("livn");
constexpr uint32_t kAudioDevicePropertyDeviceIsRunning = kv_fourcc("goin");
constexpr uint32_t kAudioDevicePropertyNominalSampleRate = kv_fourcc("nsrt");
constexpr uint32_t kAudioDevicePropertyAvailableNominalSampleRates = kv_fourcc("nsr#");
constexpr uint32_t kAudioDevicePropertyIsHidden = kv_fourcc("hidn");
constexpr uint32_t kAudioDevicePropertyZeroTimeStampPeriod = kv_fourcc("ring");
constexpr uint32_t kAudioDevicePropertyIcon = kv_fourcc("icon");
constexpr uint32_t kAudioDevicePropertyStreams = kv_fourcc("stm#");
constexpr uint32_t kAudioDevicePropertyDeviceCanBeDefaultDevice = kv_fourcc("dflt");
constexpr uint32_t kAudioDevicePropertyDeviceCanBeDefaultSystemDevice = kv_fourcc("sflt");
// Shares its code with kAudioStreamPropertyLatency; the object queried tells them apart. The
// device answers this only for input and output scope, with the output latency in output scope and
// 0 in input scope.
constexpr uint32_t kAudioDevicePropertyLatency = kv_fourcc("ltnc");
constexpr uint32_t kAudioDevicePropertySafetyOffset = kv_fourcc("saft");
constexpr uint32_t kAudioDevicePropertyPreferredChannelsForStereo = kv_fourcc("dch2");
constexpr uint32_t kAudioDevicePropertyPreferredChannelLayout = kv_fourcc("srnd");
// The stream.
constexpr uint32_t kAudioStreamPropertyIsActive = kv_fourcc("sact");
constexpr uint32_t kAudioStreamPropertyDirection = kv_fourcc("sdir");
constexpr uint32_t kAudioStreamPropertyTerminalType = kv_fourcc("term");
constexpr uint32_t kAudioStreamPropertyStartingChannel = kv_fourcc("schn");
constexpr uint32_t kAudioStreamPropertyLatency = kv_fourcc("ltnc");
constexpr uint32_t kAudioStreamPropertyVirtualFormat = kv_fourcc("sfmt");
constexpr uint32_t kAudioStreamPropertyPhysicalFormat = kv_fourcc("pft ");
constexpr uint32_t kAudioStreamPropertyAvailableVirtualFormats = kv_fourcc("sfma");
constexpr uint32_t kAudioStreamPropertyAvailablePhysicalFormats = kv_fourcc("pfta");
// Controls.
constexpr uint32_t kAudioControlPropertyScope = kv_fourcc("cscp");
constexpr uint32_t kAudioControlPropertyElement = kv_fourcc("celm");
constexpr uint32_t kAudioSelectorControlPropertyCurrentItem = kv_fourcc("scci");
constexpr uint32_t kAudioSelectorControlPropertyAvailableItems = kv_fourcc("scai");
constexpr uint32_t kAudioSelectorControlPropertyItemName = kv_fourcc("scin");

// Value records, in the byte layouts the interface fixes.
struct kv_value_range_t {
  double minimum;
  double maximum;
};
// These size checks stop the build if padding or a field change moves the layout away from what a
// separately built host expects.
static_assert(sizeof(kv_value_range_t) == 16);

// 40 bytes: the 8-byte double rate followed by eight 4-byte fields, with no padding.
struct kv_stream_format_t {
  double sample_rate;
  uint32_t format_id;
  uint32_t format_flags;
  uint32_t bytes_per_packet;
  uint32_t frames_per_packet;
  uint32_t bytes_per_frame;
  uint32_t channels_per_frame;
  uint32_t bits_per_channel;
  uint32_t reserved;
};
static_assert(sizeof(kv_stream_format_t) == 40);

// 56 bytes: the 40-byte format then the 16-byte rate range.
struct kv_ranged_stream_format_t {
  kv_stream_format_t format;
  kv_value_range_t rate_range;
};
static_assert(sizeof(kv_ranged_stream_format_t) == 56);

/// A channel layout is this 12-byte header followed by `description_count` descriptions.
struct kv_channel_layout_header_t {
  uint32_t tag;
  uint32_t bitmap;
  uint32_t description_count;
};
// 20 bytes: label and flags, then three 4-byte floats.
struct kv_channel_description_t {
  uint32_t label;
  uint32_t flags;
  float coordinates[3];
};
static_assert(sizeof(kv_channel_layout_header_t) == 12);
static_assert(sizeof(kv_channel_description_t) == 20);

// IO.
enum kv_io_operation_e : uint32_t {
  kv_io_operation_thread = kv_fourcc("thrd"),
  kv_io_operation_cycle = kv_fourcc("cycl"),
  kv_io_operation_read_input = kv_fourcc("read"),
  kv_io_operation_process_output = kv_fourcc("pout"),
  kv_io_operation_mix_output = kv_fourcc("mixo"),
  kv_io_operation_write_mix = kv_fourcc("rite"),
};

// A sample position paired with the host-clock tick it corresponds to.
struct kv_time_stamp_t {
  double sample_time;
  uint64_t host_time;
};

// The record passed to Begin, Do and End for one cycle; the device takes its write position from
// output_time.sample_time.
struct kv_io_cycle_info_t {
  uint64_t cycle_counter;
  uint32_t buffer_frames;
  kv_time_stamp_t input_time;
  kv_time_stamp_t output_time;
  kv_time_stamp_t current_time;
};

/// 16 UUID bytes in their textual order.
struct kv_uuid_t {
  uint8_t bytes[16];
};
// Byte-by-byte comparison over all 16 bytes; constexpr so the interface ids can be compared at
// compile time.
constexpr bool operator==(const kv_uuid_t& a, const kv_uuid_t& b) {
  for (int i = 0; i < 16; ++i)
    if (a.bytes[i] != b.bytes[i]) return false;
  return true;
}
/// The type a factory is asked for: an audio-server driver plug-in.
constexpr kv_uuid_t kv_uuid_plugin_type{
    {0x44, 0x3A, 0xBA, 0xB8, 0xE7, 0xB3, 0x49, 0x1A, 0xB9, 0x85, 0xBE, 0xB9, 0x18, 0x70, 0x30, 0xDB}};
/// The generic interface every object answers.
constexpr kv_uuid_t kv_uuid_iunknown{
    {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
/// The driver interface proper.
constexpr kv_uuid_t kv_uuid_driver_interface{
    {0xEE, 0xA5, 0x77, 0x3D, 0xCC, 0x43, 0x49, 0xF1, 0x8E, 0x00, 0x8F, 0x96, 0xE7, 0xD2, 0x3B, 0x17}};

// Declared ahead because kv_driver_ref_t is a pointer to a pointer to the driver table, and both
// tables take these types as arguments before they are defined.
struct kv_host_interface_t;
struct kv_driver_interface_t;
/// What the factory returns and every entry takes first: a pointer to the table pointer.
using kv_driver_ref_t = kv_driver_interface_t**;

/// The host's table, handed to the driver's Initialize. Storage values are kv_value refs.
struct kv_host_interface_t {
  // Each entry takes the table pointer back as its first argument, which lets a host keep its own
  // state beside the table, as the conformance host's host_table_t pairs the table with an owner.
  kv_status_t (*PropertiesChanged)(const kv_host_interface_t* host, kv_object_id_t object, uint32_t count,
                                   const kv_property_address_t* addresses);
  /// *out_value receives a new reference (or null) that the caller releases.
  kv_status_t (*CopyFromStorage)(const kv_host_interface_t* host, kv_ref_t key, kv_ref_t* out_value);
  // Both key and value are kv_value references.
  kv_status_t (*WriteToStorage)(const kv_host_interface_t* host, kv_ref_t key, kv_ref_t value);
  kv_status_t (*DeleteFromStorage)(const kv_host_interface_t* host, kv_ref_t key);
  /// `change_info` carries the pointer-sized change information (for rates, a double's bits).
  kv_status_t (*RequestDeviceConfigurationChange)(const kv_host_interface_t* host, kv_object_id_t device,
                                                  uint64_t change_action, void* change_info);
};

/// The driver's table: a reserved slot, then the entries in this order.
struct kv_driver_interface_t {
  // The order of every field is part of the binary agreement: reordering, inserting or removing an
  // entry shifts the later slots and makes a separately built host call the wrong function.
  void* reserved;
  // Unlike the entries below, these three take a plain void* rather than kv_driver_ref_t.
  kv_status_t (*QueryInterface)(void* driver, kv_uuid_t interface_id, void** out_interface);
  uint32_t (*AddRef)(void* driver);
  uint32_t (*Release)(void* driver);
  // Hands the driver the host's table, which the driver then calls for property notices, storage
  // and configuration-change requests.
  kv_status_t (*Initialize)(kv_driver_ref_t driver, const kv_host_interface_t* host);
  kv_status_t (*CreateDevice)(kv_driver_ref_t driver, kv_ref_t description, const void* client_info,
                              kv_object_id_t* out_device);
  kv_status_t (*DestroyDevice)(kv_driver_ref_t driver, kv_object_id_t device);
  kv_status_t (*AddDeviceClient)(kv_driver_ref_t driver, kv_object_id_t device, const void* client_info);
  kv_status_t (*RemoveDeviceClient)(kv_driver_ref_t driver, kv_object_id_t device, const void* client_info);
  // A nominal-rate set on the device only records and requests the change; the new rate takes
  // effect when the host calls this entry.
  kv_status_t (*PerformDeviceConfigurationChange)(kv_driver_ref_t driver, kv_object_id_t device,
                                                  uint64_t change_action, void* change_info);
  kv_status_t (*AbortDeviceConfigurationChange)(kv_driver_ref_t driver, kv_object_id_t device,
                                                uint64_t change_action, void* change_info);
  // The client is identified by process id in the property calls, while the IO calls take a
  // numeric client.
  bool (*HasProperty)(kv_driver_ref_t driver, kv_object_id_t object, pid_t client,
                      const kv_property_address_t* address);
  kv_status_t (*IsPropertySettable)(kv_driver_ref_t driver, kv_object_id_t object, pid_t client,
                                    const kv_property_address_t* address, bool* out_settable);
  kv_status_t (*GetPropertyDataSize)(kv_driver_ref_t driver, kv_object_id_t object, pid_t client,
                                     const kv_property_address_t* address, uint32_t qualifier_size,
                                     const void* qualifier, uint32_t* out_size);
  kv_status_t (*GetPropertyData)(kv_driver_ref_t driver, kv_object_id_t object, pid_t client,
                                 const kv_property_address_t* address, uint32_t qualifier_size, const void* qualifier,
                                 uint32_t data_size, uint32_t* out_size, void* out_data);
  kv_status_t (*SetPropertyData)(kv_driver_ref_t driver, kv_object_id_t object, pid_t client,
                                 const kv_property_address_t* address, uint32_t qualifier_size, const void* qualifier,
                                 uint32_t data_size, const void* data);
  // kv_tavlin_device_t counts these calls: only the first StartIO anchors its clock, and only the
  // StopIO that brings the count back to zero stops it.
  kv_status_t (*StartIO)(kv_driver_ref_t driver, kv_object_id_t device, uint32_t client);
  kv_status_t (*StopIO)(kv_driver_ref_t driver, kv_object_id_t device, uint32_t client);
  // The device returns one period boundary per call along with its host time and a seed.
  kv_status_t (*GetZeroTimeStamp)(kv_driver_ref_t driver, kv_object_id_t device, uint32_t client,
                                  double* out_sample_time, uint64_t* out_host_time, uint64_t* out_seed);
  // A cycle calls these four in turn: WillDo, Begin, Do, End.
  kv_status_t (*WillDoIOOperation)(kv_driver_ref_t driver, kv_object_id_t device, uint32_t client, uint32_t operation,
                                   bool* out_will_do, bool* out_will_do_in_place);
  kv_status_t (*BeginIOOperation)(kv_driver_ref_t driver, kv_object_id_t device, uint32_t client, uint32_t operation,
                                  uint32_t frames, const kv_io_cycle_info_t* cycle);
  kv_status_t (*DoIOOperation)(kv_driver_ref_t driver, kv_object_id_t device, kv_object_id_t stream, uint32_t client,
                               uint32_t operation, uint32_t frames, const kv_io_cycle_info_t* cycle, void* main_buffer,
                               void* secondary_buffer);
  kv_status_t (*EndIOOperation)(kv_driver_ref_t driver, kv_object_id_t device, uint32_t client, uint32_t operation,
                                uint32_t frames, const kv_io_cycle_info_t* cycle);
};

extern "C" {
/// The factory: the table reference when asked for the driver plug-in type, else null.
using kv_entry_point_fn = void* (*)(void* allocator, const kv_uuid_t* requested_type);
/// Host-time source of the library's clock (nanosecond ticks); null restores the monotonic clock.
using kv_host_clock_fn = uint64_t (*)();
using kv_set_host_clock_fn = void (*)(kv_host_clock_fn clock);
}

// The names under which the library exports its factory and its host-clock setter.
constexpr const char* kv_entry_point_symbol = "entry_point";
constexpr const char* kv_set_host_clock_symbol = "kv_tavlin_set_host_clock";
