// A PipeWire context whose streams' process callbacks run on a realtime data thread.
#pragma once

struct pw_context;
struct pw_loop;

namespace hal {

/// Main thread (or the thread that owns `loop`): a new context on `loop`. Debian 12's PipeWire
/// loads its realtime module only for clients that ask for the "client-rt.conf" configuration;
/// with the default one, the data thread that runs PW_STREAM_FLAG_RT_PROCESS callbacks stays
/// an ordinary thread and a busy machine delays it past the graph's deadline (dropouts). Where
/// that configuration does not exist (newer PipeWire loads the module for every client), the
/// default one is used. Null when neither works.
pw_context* new_realtime_context(pw_loop* loop);

}  // namespace hal
