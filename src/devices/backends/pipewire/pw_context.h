// A PipeWire context whose streams' process callbacks run on a realtime data thread.
#pragma once

struct pw_context;
struct pw_loop;

namespace hal {

/// The node group of "Sonovane Link" and of the engine's playback streams. The engine reads the
/// link through shared memory, not a PipeWire link, so without it PipeWire may drive the link
/// and the render device from different drivers (clocks); nodes of one group always share one
/// driver, so the link follows the render device's clock and its cycle.
inline constexpr const char* c_link_node_group = "sonovane.link";

/// Main thread (or the thread that owns `loop`): a new context on `loop`. Debian 12's PipeWire
/// loads its realtime module only for clients that ask for the "client-rt.conf" configuration;
/// with the default one, the data thread that runs PW_STREAM_FLAG_RT_PROCESS callbacks stays
/// an ordinary thread and a busy machine delays it past the graph's deadline (dropouts). Where
/// that configuration does not exist (newer PipeWire loads the module for every client), the
/// default one is used. Null when neither works.
pw_context* new_realtime_context(pw_loop* loop);

}  // namespace hal
