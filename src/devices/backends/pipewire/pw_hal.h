// The hardware layer on PipeWire. Devices are the graph's audio nodes (Audio/Sink,
// Audio/Source, Audio/Source/Virtual, Audio/Duplex): name = node description, UID = node name,
// channels from the node's audio.channels / audio.position. Rate and buffer size are the
// graph's (the "settings" metadata): reading gives clock.force-rate / clock.force-quantum when
// forced, else clock.rate / clock.quantum; setting forces them and is confirmed only when the
// metadata reports the new value back; what this process forced is written back as 0 when the
// layer goes (or on release_forced_settings). An IO procedure is one pw_stream per direction,
// linked to the node with node.dont-reconnect, F32 interleaved at the graph rate; its process
// callback runs on PipeWire's real-time data thread. With both directions the procedure is
// called once per graph cycle, from the capture stream's callback, with both.
#pragma once

#include <memory>
#include <string>

#include "devices/hal/hal.h"

namespace hal {

class pw_hal_t : public hal_it {
 public:
  /// Connects to the PipeWire daemon of this session; empty (with `error` set) if that fails.
  static std::shared_ptr<pw_hal_t> create(std::string& error);
  /// Any control thread: returns once the daemon's state so far is reflected here and every
  /// resulting notification was delivered.
  virtual bool settle() = 0;
};

}  // namespace hal
