/*
 * Answers property calls for the objects a device owns: its streams and its data source control.
 * Both look up their owner by owner_id_ on every call, so formats, latency and names come from the
 * device's current values rather than a cache. Their own mutable state, a stream's active flag and
 * the control's current item, is kept under mutex_. Setting a stream format validates a whole
 * format description and then asks the driver to change the rate; the stream itself changes
 * nothing, and the new rate appears once the device reports it. Changed selectors go into the
 * caller's changes only when a value actually differs.
 */
#include "driver/kv_device.h"
#include "driver/kv_driver.h"

namespace {

// Prefix for too-small-buffer errors; kv_out::need appends the property name.
constexpr const char* c_space = "not enough space to return a device value of ";

// Copies sizeof(T) bytes from host data that may be unaligned; callers check the size first, since
// nothing here knows how large data is.
template <typename T>
T read_value(const void* data) {
  T value{};
  std::memcpy(&value, data, sizeof value);
  return value;
}

kv_device_t& owner_device(kv_object_id_t owner) {
  // A missing owner, or one that is not a device, fails with kv_error_bad_property_size.
  auto* device = dynamic_cast<kv_device_t*>(kv_audio_object_t::find_object(owner));
  kv_require(device != nullptr, kv_error_bad_property_size, "cannot find owner device by id");
  return *device;
}

}  // namespace

// Every stream is created with output scope under its device. The available-format lists hold one
// ranged format per entry of c_sample_rate_list, e.g. three rates give three times
// sizeof(kv_ranged_stream_format_t).
kv_stream_t::kv_stream_t(const std::string& name, kv_object_id_t device) : kv_audio_object_t(name, kv_scope_output, device) {
  for (uint32_t selector : {kAudioObjectPropertyBaseClass, kAudioObjectPropertyClass, kAudioObjectPropertyOwner,
                            kAudioStreamPropertyDirection, kAudioStreamPropertyTerminalType,
                            kAudioStreamPropertyStartingChannel, kAudioStreamPropertyLatency})
    add_property(selector, 4, false);
  add_property(kAudioObjectPropertyOwnedObjects, 0, false);
  add_property(kAudioStreamPropertyIsActive, 4, true);
  add_property(kAudioStreamPropertyVirtualFormat, sizeof(kv_stream_format_t), true);
  add_property(kAudioStreamPropertyPhysicalFormat, sizeof(kv_stream_format_t), true);
  const auto all_formats = static_cast<uint32_t>(sizeof(kv_ranged_stream_format_t) * c_sample_rate_list.size());
  add_property(kAudioStreamPropertyAvailableVirtualFormats, all_formats, false);
  add_property(kAudioStreamPropertyAvailablePhysicalFormats, all_formats, false);
}

// Looked up afresh on each call, so it throws if the owner is no longer found.
kv_device_t& kv_stream_t::device() const { return owner_device(owner_id_); }

void kv_stream_t::check_stream(kv_object_id_t object) const {
  kv_device_t& dev = device();
  // The id must be nonzero, be one of the owner's two stream ids and be this stream's own id, so a
  // call addressed to the sibling stream fails here.
  kv_require(object != 0 && (object == dev.input_stream_id() || object == dev.output_stream_id()) && object == id(),
             kv_error_bad_object, "object is not a stream");
}

// Derived from the device each time: bytes per packet and per frame are bytes per sample times
// channels, e.g. 4-byte samples over 16 channels give 64, with one frame per packet and 32 bits
// per channel.
kv_stream_format_t kv_stream_t::current_format(kv_device_t& dev) {
  const uint32_t channels = dev.max_channels();
  return kv_stream_format_t{dev.nominal_rate(),   kv_format_linear_pcm, kv_format_flags_float_packed,
                            dev.bytes_per_sample() * channels, 1, dev.bytes_per_sample() * channels, channels, 32, 0};
}

kv_status_t kv_stream_t::get_property_data(kv_driver_t&, kv_object_id_t object, pid_t, const kv_property_call_t& call,
                                           uint32_t size, uint32_t& out_size, void* out) {
  try {
    // check_stream runs before any output, and failures become a status in the catch below.
    check_stream(object);
    kv_device_t& dev = device();
    const auto u32 = [&](uint32_t value, const char* constant) {
      kv_out::need(size, 4, c_space, constant);
      kv_out::put(out, out_size, value);
    };
    switch (call.address.selector) {
      case kAudioObjectPropertyBaseClass: u32(kv_class_object, "kAudioObjectPropertyBaseClass"); break;
      case kAudioObjectPropertyClass: u32(kv_class_stream, "kAudioObjectPropertyClass"); break;
      case kAudioObjectPropertyOwner: u32(dev.id(), "kAudioObjectPropertyOwner"); break;
      case kAudioObjectPropertyOwnedObjects: out_size = 0; break;
      case kAudioStreamPropertyIsActive: {
        kv_out::need(size, 4, c_space, "kAudioStreamPropertyIsActive");
        std::lock_guard lock(mutex_);
        kv_out::put(out, out_size, active_ ? 1u : 0u);
        break;
      }
      case kAudioStreamPropertyDirection:
        // 1 marks the input stream, 0 the output stream.
        u32(object == dev.input_stream_id() ? 1 : 0, "kAudioStreamPropertyDirection");
        break;
      case kAudioStreamPropertyTerminalType: u32(kv_terminal_line, "kAudioStreamPropertyTerminalType"); break;
      case kAudioStreamPropertyStartingChannel: u32(1, "kAudioStreamPropertyStartingChannel"); break;
      // Stream latency is reported as the device's safety offset.
      case kAudioStreamPropertyLatency: u32(dev.safety_offset(), "kAudioStreamPropertyLatency"); break;
      case kAudioStreamPropertyVirtualFormat:
      case kAudioStreamPropertyPhysicalFormat:
        // Virtual and physical formats are the same current format; the need text names the
        // physical one for both.
        kv_out::need(size, sizeof(kv_stream_format_t), c_space, "kAudioStreamPropertyPhysicalFormat");
        kv_out::put(out, out_size, current_format(dev));
        break;
      case kAudioStreamPropertyAvailableVirtualFormats:
      case kAudioStreamPropertyAvailablePhysicalFormats: {
        // As many whole entries as fit are written and the rest dropped without error, e.g. room
        // for two entries with five listed rates writes two; a buffer smaller than one entry
        // writes none and out_size is 0.
        const size_t fit = std::min<size_t>(c_sample_rate_list.size(), size / sizeof(kv_ranged_stream_format_t));
        for (size_t i = 0; i < fit; ++i) {
          // Each entry is the current format with its rate replaced and a range of exactly that
          // rate; bytes per packet and per frame come from the device's bytes_per_frame instead of
          // the computed product.
          kv_ranged_stream_format_t ranged{current_format(dev), {c_sample_rate_list[i], c_sample_rate_list[i]}};
          ranged.format.sample_rate = c_sample_rate_list[i];
          ranged.format.bytes_per_packet = dev.bytes_per_frame();
          ranged.format.bytes_per_frame = dev.bytes_per_frame();
          std::memcpy(static_cast<uint8_t*>(out) + i * sizeof ranged, &ranged, sizeof ranged);
        }
        out_size = static_cast<uint32_t>(fit * sizeof(kv_ranged_stream_format_t));
        break;
      }
      default:
        throw kv_exception(kv_error_unknown_property, "unknown property of the stream");
    }
    return kv_no_error;
  } catch (const std::exception& e) {
    return kv_exception::handle_exception(e, "kv_stream_t::get_property_data");
  }
}

kv_status_t kv_stream_t::set_property_data(kv_driver_t& driver, kv_object_id_t object, pid_t, const kv_property_call_t& call,
                                           uint32_t size, const void* data, kv_changes_t* changes) {
  try {
    // changes is checked before the id and data, and dereferenced only afterwards.
    check_changes(changes);
    check_stream(object);
    kv_require(data != nullptr, kv_error_illegal_operation, "no data to set");
    switch (call.address.selector) {
      case kAudioStreamPropertyIsActive: {
        kv_require(size == 4, kv_error_bad_property_size, "data for kAudioStreamPropertyIsActive has wrong size");
        // Any nonzero value means active; a change is recorded only when the flag actually flips.
        const bool active = read_value<uint32_t>(data) != 0;
        std::lock_guard lock(mutex_);
        if (active != active_) {
          active_ = active;
          changes->add(kAudioStreamPropertyIsActive);
        }
        break;
      }
      case kAudioStreamPropertyVirtualFormat:
      // Both selectors share one validation and rate request.
      case kAudioStreamPropertyPhysicalFormat: set_format(driver, size, data); break;
      default:
        throw kv_exception(kv_error_unknown_property, "unknown property of the stream");
    }
    return kv_no_error;
  } catch (const std::exception& e) {
    return kv_exception::handle_exception(e, "kv_stream_t::set_property_data");
  }
}

void kv_stream_t::set_format(kv_driver_t& driver, uint32_t size, const void* data) {
  // The size must equal the format struct exactly before any field is read.
  kv_require(size == sizeof(kv_stream_format_t), kv_error_bad_property_size,
             "data for kAudioStreamPropertyPhysicalFormat has wrong size");
  const auto format = read_value<kv_stream_format_t>(data);
  // The checks run in order and the first failure throws kv_error_unsupported_format with its
  // text. Bytes per packet must be 64 and bytes per frame must equal it, e.g. a format with 64 per
  // packet but 32 per frame fails on the frame check.
  const struct {
    bool ok;
    const char* text;
  } checks[] = {
      {format.format_id == kv_format_linear_pcm, "unsupported format for kAudioStreamPropertyPhysicalFormat"},
      {format.format_flags == kv_format_flags_float_packed,
       "unsupported format flags for kAudioStreamPropertyPhysicalFormat"},
      {format.bytes_per_packet == 64, "unsupported bytes per packet for kAudioStreamPropertyPhysicalFormat"},
      {format.frames_per_packet == 1, "unsupported frames per packet for kAudioStreamPropertyPhysicalFormat"},
      {format.bytes_per_frame == format.bytes_per_packet,
       "unsupported bytes per frame for kAudioStreamPropertyPhysicalFormat"},
      {format.channels_per_frame == c_device_channels,
       "unsupported channels per frame for kAudioStreamPropertyPhysicalFormat"},
      {format.bits_per_channel == 32, "unsupported bits per channel for kAudioStreamPropertyPhysicalFormat"},
  };
  for (const auto& c : checks) kv_require(c.ok, kv_error_unsupported_format, c.text);
  // A rate outside the list fails with kv_error_illegal_operation rather than the
  // unsupported-format code.
  kv_require(kv_is_listed_rate(format.sample_rate), kv_error_illegal_operation,
             "unsupported sample rate for kAudioStreamPropertyPhysicalFormat");
  if (format.sample_rate == device().nominal_rate()) return;  // nothing to change
  // The stream records no change itself; the driver carries out the rate change, and the new rate
  // appears in current_format once the device's nominal_rate() reports it.
  driver.request_rate_change(format.sample_rate);
}

// ---------------------------------------------------------------------------------------------

kv_datasource_control_t::kv_datasource_control_t(const std::string& name, kv_object_id_t device)
    : kv_audio_object_t(name, kv_scope_output, device) {
  // The control reports output scope and element 0; its item list is sized at 4 bytes per item,
  // e.g. 12 for three items.
  for (uint32_t selector : {kAudioObjectPropertyBaseClass, kAudioObjectPropertyClass, kAudioObjectPropertyOwner,
                            kAudioControlPropertyScope, kAudioControlPropertyElement})
    add_property(selector, 4, false);
  add_property(kAudioObjectPropertyOwnedObjects, 0, false);
  add_property(kAudioSelectorControlPropertyCurrentItem, 4, true);
  add_property(kAudioSelectorControlPropertyAvailableItems, [this](const kv_property_address_t&) -> uint32_t {
    return 4 * item_count_;
  }, false);
  add_property(kAudioSelectorControlPropertyItemName, 8, false);
}

// Same per-call owner lookup as the stream.
kv_device_t& kv_datasource_control_t::device() const { return owner_device(owner_id_); }

kv_status_t kv_datasource_control_t::get_property_data(kv_driver_t&, kv_object_id_t object, pid_t,
                                                       const kv_property_call_t& call, uint32_t size,
                                                       uint32_t& out_size, void* out) {
  try {
    // Unlike streams, the id goes through the generic check_object.
    check_object(object, "data source control");
    kv_device_t& dev = device();
    const auto u32 = [&](uint32_t value, const char* constant) {
      kv_out::need(size, 4, c_space, constant);
      kv_out::put(out, out_size, value);
    };
    switch (call.address.selector) {
      // The base class is the selector control class, not the plain object class the stream
      // reports.
      case kAudioObjectPropertyBaseClass: u32(kv_class_selector_control, "kAudioObjectPropertyBaseClass"); break;
      case kAudioObjectPropertyClass: u32(kv_class_data_source_control, "kAudioObjectPropertyClass"); break;
      case kAudioObjectPropertyOwner: u32(dev.id(), "kAudioObjectPropertyOwner"); break;
      case kAudioObjectPropertyOwnedObjects: out_size = 0; break;
      case kAudioControlPropertyScope: u32(kv_scope_output, "kAudioControlPropertyScope"); break;
      case kAudioControlPropertyElement: u32(0, "kAudioControlPropertyElement"); break;
      case kAudioSelectorControlPropertyCurrentItem: {
        kv_out::need(size, 4, c_space, "kAudioSelectorControlPropertyCurrentItem");
        std::lock_guard lock(mutex_);
        kv_out::put(out, out_size, current_item_);
        break;
      }
      case kAudioSelectorControlPropertyAvailableItems: {
        std::vector<kv_object_id_t> items;
        // Items are numbered 0 to item_count_-1, e.g. three items give 0, 1, 2.
        for (uint32_t i = 0; i < item_count_; ++i) items.push_back(i);
        kv_out::put_ids(out, size, out_size, items);
        break;
      }
      case kAudioSelectorControlPropertyItemName:
        // A 4-byte qualifier must be present, but its value is not read: every item is named with
        // the device's name, as a newly created string.
        kv_require(call.qualifier != nullptr && call.qualifier_size == 4, kv_error_bad_property_size,
                   "kAudioSelectorControlPropertyItemName qualifier has a wrong size");
        kv_out::need(size, 8, c_space, "kAudioSelectorControlPropertyItemName");
        kv_out::put(out, out_size, kv_string_create(dev.device_name()));
        break;
      default:
        throw kv_exception(kv_error_unknown_property, "unknown property of the data source control");
    }
    return kv_no_error;
  } catch (const std::exception& e) {
    return kv_exception::handle_exception(e, "kv_datasource_control_t::get_property_data");
  }
}

kv_status_t kv_datasource_control_t::set_property_data(kv_driver_t&, kv_object_id_t object, pid_t,
                                                       const kv_property_call_t& call, uint32_t size, const void* data,
                                                       kv_changes_t* changes) {
  try {
    check_changes(changes);
    check_object(object, "data source control");
    kv_require(data != nullptr, kv_error_illegal_operation, "no data to set");
    // CurrentItem is the only settable property; anything else is unknown.
    if (call.address.selector != kAudioSelectorControlPropertyCurrentItem)
      throw kv_exception(kv_error_unknown_property, "unknown property of the data source control");
    kv_require(size == 4, kv_error_bad_property_size, "data for kAudioSelectorControlPropertyCurrentItem has wrong size");
    const auto item = read_value<uint32_t>(data);
    // Items index from 0, so item_count_ itself is out of range and fails with
    // kv_error_bad_property_size.
    kv_require(item < item_count_, kv_error_bad_property_size,
               "wrong item requested in kAudioSelectorControlPropertyCurrentItem");
    std::lock_guard lock(mutex_);
    // Setting the current item again leaves changes untouched.
    if (item != current_item_) {
      current_item_ = item;
      changes->add(kAudioSelectorControlPropertyCurrentItem);
    }
    return kv_no_error;
  } catch (const std::exception& e) {
    return kv_exception::handle_exception(e, "kv_datasource_control_t::set_property_data");
  }
}
