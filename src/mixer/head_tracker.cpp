/*
 * Receives head orientation on two nonblocking UDP sockets and turns each datagram into an
 * orientation_t. The constructor binds both ports and, if either binds, starts a thread in run()
 * that polls them, drains every queued datagram and passes it to handle(). handle() parses it with
 * parse_opentrack or parse_osc, stores the result under orientation_mutex_, stamps last_valid_ns_
 * and calls notify(). Readers copy the orientation under that mutex and read the counters and
 * connection state from atomics. Listeners run on the receiver thread while listeners_mutex_ is
 * held, so a listener must not add or remove listeners itself.
 */
#include "mixer/head_tracker.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>

#include "foundation/clock.h"
#include "foundation/config.h"
#include "foundation/json_number.h"
#include "foundation/lgr.h"
#include "foundation/utils.h"

namespace mixer {

namespace {

// Largest magnitude accepted for any sent angle. angles_ok rejects a packet when any of the three
// values is non-finite or beyond ±360 degrees; 360 itself passes.
constexpr float c_max_angle_deg = 360.0f;

bool angles_ok(const double v[3]) {
  for (int i = 0; i < 3; ++i) {
    if (!std::isfinite(v[i]) || std::fabs(v[i]) > c_max_angle_deg) return false;
  }
  return true;
}

// Applies the configured axis order and signs. With "tracker_axis_order" set to "pyr", yaw_index
// is 1, so yaw is read from sent[1] and multiplied by yaw_sign before conversion.
orientation_t from_sent_angles(const double sent[3], const tracker_settings_t& s) {
  return orientation_t::from_ypr_deg(s.yaw_sign * static_cast<float>(sent[s.yaw_index]),
                                     s.pitch_sign * static_cast<float>(sent[s.pitch_index]),
                                     s.roll_sign * static_cast<float>(sent[s.roll_index]));
}

// connected() treats a stored 0 in last_valid_ns_ as "no packet yet", and any other value as a
// time from this clock.
int64_t now_ns() { return static_cast<int64_t>(shared::host_time_ns()); }

// OSC strings are NUL-terminated and padded to a multiple of four bytes.
bool read_osc_string(const uint8_t* data, size_t size, size_t& pos, std::string& out) {
  const size_t start = pos;
  while (pos < size && data[pos] != 0) ++pos;
  // No terminator inside the buffer means the message is malformed.
  if (pos >= size) return false;
  out.assign(reinterpret_cast<const char*>(data + start), pos - start);
  // Skips the NUL and the padding after it. A NUL at 4 gives (4 + 4) & ~3 = 8, and a NUL at 2
  // gives 4. Padding that runs past size fails.
  pos = (pos + 4) & ~size_t{3};
  return pos <= size;
}

// OSC numbers are big-endian and are read byte by byte, so the host byte order does not matter.
// 'i' is a signed 32-bit integer, 'f' a 32-bit float and 'd' a 64-bit float. Any other type tag
// fails, which rejects the whole message.
bool read_osc_number(const uint8_t* data, size_t size, size_t& pos, char type, double& out) {
  if (type == 'f' || type == 'i') {
    if (pos + 4 > size) return false;
    uint32_t bits = (uint32_t(data[pos]) << 24) | (uint32_t(data[pos + 1]) << 16) | (uint32_t(data[pos + 2]) << 8) |
                    uint32_t(data[pos + 3]);
    pos += 4;
    if (type == 'i') {
      out = static_cast<int32_t>(bits);
    } else {
      float f;
      std::memcpy(&f, &bits, sizeof f);
      out = f;
    }
    return true;
  }
  if (type == 'd') {
    if (pos + 8 > size) return false;
    uint64_t bits = 0;
    for (int i = 0; i < 8; ++i) bits = (bits << 8) | data[pos + static_cast<size_t>(i)];
    pos += 8;
    std::memcpy(&out, &bits, sizeof out);
    return true;
  }
  return false;
}

// Accepts only "/ypr" with three numeric arguments and "/quaternion" with four. The type string
// must start with ',' and name at least that many arguments; extra arguments are not read. *out is
// written only when the message is accepted.
bool parse_osc_message(const uint8_t* data, size_t size, const tracker_settings_t& settings, orientation_t* out) {
  size_t pos = 0;
  std::string address, types;
  if (!read_osc_string(data, size, pos, address) || address.empty() || address[0] != '/') return false;
  if (!read_osc_string(data, size, pos, types) || types.empty() || types[0] != ',') return false;
  double values[4] = {};
  const size_t wanted = address == "/ypr" ? 3 : address == "/quaternion" ? 4 : 0;
  // types.size() - 1 counts the type tags after ','. For example, ",fff" gives 3, which is enough
  // for /ypr but not for /quaternion.
  if (wanted == 0 || types.size() - 1 < wanted) return false;
  for (size_t i = 0; i < wanted; ++i) {
    if (!read_osc_number(data, size, pos, types[i + 1], values[i]) || !std::isfinite(values[i])) return false;
  }
  if (wanted == 3) {
    if (!angles_ok(values)) return false;
    *out = from_sent_angles(values, settings);
    return true;
  }
  const double norm = std::sqrt(values[0] * values[0] + values[1] * values[1] + values[2] * values[2] + values[3] * values[3]);
  // The quaternion must be roughly unit length: a norm of 0.5 or less, or of 2 or more, is
  // rejected. The four values are passed on as sent.
  if (!(norm > 0.5 && norm < 2.0)) return false;
  *out = orientation_t::from_quaternion(static_cast<float>(values[0]), static_cast<float>(values[1]),
                                        static_cast<float>(values[2]), static_cast<float>(values[3]));
  return true;
}

// Returns a nonblocking socket bound to address:port and writes the port actually bound to
// *bound_port. Port 0 lets the system choose, which is how the caller learns it. errno is saved
// around close so the caller can still log it.
int bind_udp(const std::string& address, int port, int* bound_port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1 ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return -1;
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  *bound_port = ntohs(addr.sin_port);
  return fd;
}

}  // namespace

// Starts from the defaults and overrides only keys that are present and usable. A port changes
// only when json_number::as<uint16_t> yields a value. A sign comes from any number: negative gives
// -1, anything else, 0 included, gives 1.
tracker_settings_t tracker_settings_t::from_config(const nlohmann::json& doc) {
  tracker_settings_t s;
  auto port = [&](const char* key, int& value) {
    if (!doc.contains(key)) return;
    if (const auto v = json_number::as<uint16_t>(doc[key])) value = *v;
  };
  auto sign = [&](const char* key, float& value) {
    if (doc.contains(key) && doc[key].is_number()) value = doc[key].get<double>() < 0 ? -1.0f : 1.0f;
  };
  if (doc.contains("tracker_address") && doc["tracker_address"].is_string()) {
    s.address = doc["tracker_address"].get<std::string>();
  }
  port("tracker_opentrack_port", s.opentrack_port);
  port("tracker_osc_port", s.osc_port);
  if (doc.contains("tracker_axis_order") && doc["tracker_axis_order"].is_string()) {
    const std::string order = doc["tracker_axis_order"].get<std::string>();
    const auto y = order.find('y'), p = order.find('p'), r = order.find('r');
    // Exactly three characters containing y, p and r must be a permutation. Each letter's position
    // becomes that angle's index, so "rpy" gives roll_index 0, pitch_index 1 and yaw_index 2.
    if (order.size() == 3 && y != std::string::npos && p != std::string::npos && r != std::string::npos) {
      s.yaw_index = static_cast<int>(y), s.pitch_index = static_cast<int>(p), s.roll_index = static_cast<int>(r);
    }
  }
  sign("tracker_yaw_sign", s.yaw_sign);
  sign("tracker_pitch_sign", s.pitch_sign);
  sign("tracker_roll_sign", s.roll_sign);
  return s;
}

bool head_tracker_t::parse_opentrack(const uint8_t* data, size_t size, const tracker_settings_t& settings,
                                     orientation_t* out) {
  // Exactly 48 bytes, read as six doubles in host byte order. All six must be finite, though only
  // the last three, the angles, are used.
  if (size != 6 * sizeof(double)) return false;
  double v[6];
  std::memcpy(v, data, sizeof v);
  for (double x : v) {
    if (!std::isfinite(x)) return false;
  }
  const double angles[3] = {v[3], v[4], v[5]};
  if (!angles_ok(angles)) return false;
  *out = from_sent_angles(angles, settings);
  return true;
}

bool head_tracker_t::parse_osc(const uint8_t* data, size_t size, const tracker_settings_t& settings,
                               orientation_t* out) {
  static constexpr char c_bundle[8] = {'#', 'b', 'u', 'n', 'd', 'l', 'e', 0};
  // A bundle begins with these 8 bytes and an 8-byte time tag, so its first element sits at offset
  // 16. Anything else is parsed as a single message.
  if (size >= 16 && std::memcmp(data, c_bundle, 8) == 0) {
    // Bundle: tag, 8-byte time tag, then (int32 size, element)…; the last valid message wins.
    bool any = false;
    size_t pos = 16;
    while (pos + 4 <= size) {
      const uint32_t len = (uint32_t(data[pos]) << 24) | (uint32_t(data[pos + 1]) << 16) |
                           (uint32_t(data[pos + 2]) << 8) | uint32_t(data[pos + 3]);
      pos += 4;
      // A zero length, or one running past the datagram, ends the walk and keeps whatever earlier
      // elements produced.
      if (len == 0 || len > size - pos) return any;
      // Only elements starting with '/' are parsed, so nested bundles are skipped. Each accepted
      // message overwrites *out. The parse comes before the ||, so it is never short-circuited by
      // an earlier success.
      if (data[pos] == '/') any = parse_osc_message(data + pos, len, settings, out) || any;
      pos += len;
    }
    return any;
  }
  return parse_osc_message(data, size, settings, out);
}

namespace {
// One line per port that cannot be bound. A port held by another process (a second renderer,
// another DAW running the plug-in) is the common case: the system delivers the tracker's
// packets to that process, so this one silently never hears them unless told so.
void log_bind_failure(const tracker_settings_t& settings, int port, const char* protocol, const char* key,
                      int error) {
  if (error == EADDRINUSE) {
    lgr_err(lgr_area_audio,
            "head_tracker_t::head_tracker_t, UDP port %d on %s (%s) is taken by another process: head-tracking "
            "packets sent to it go to that process, not to this one; set \"%s\" in config.json to use another port",
            port, settings.address.c_str(), protocol, key);
  } else {
    lgr_err(lgr_area_audio, "head_tracker_t::head_tracker_t, cannot listen for %s on %s:%d: %s", protocol,
            settings.address.c_str(), port, std::strerror(error));
  }
}
}  // namespace

head_tracker_t::head_tracker_t(const tracker_settings_t& settings) : settings_(settings) {
  // errno is read straight after each bind_udp, so the log names that socket's own failure.
  opentrack_fd_ = bind_udp(settings.address, settings.opentrack_port, &opentrack_port_);
  if (opentrack_fd_ < 0) log_bind_failure(settings, settings.opentrack_port, "opentrack", "tracker_opentrack_port", errno);
  osc_fd_ = bind_udp(settings.address, settings.osc_port, &osc_port_);
  if (osc_fd_ < 0) log_bind_failure(settings, settings.osc_port, "OSC", "tracker_osc_port", errno);
  // The thread starts only when at least one socket is bound. run() polls both descriptors, and
  // poll ignores one left at -1.
  if (opentrack_fd_ >= 0 || osc_fd_ >= 0) thread_ = std::thread([this] { run(); });
}

head_tracker_t::~head_tracker_t() {
  // run() sees stop_ at the latest after its 100 ms poll timeout. The sockets are closed only
  // after the join, so the thread never polls a closed descriptor.
  stop_.store(true);
  if (thread_.joinable()) thread_.join();
  if (opentrack_fd_ >= 0) ::close(opentrack_fd_);
  if (osc_fd_ >= 0) ::close(osc_fd_);
}

// The tracker is built on the first call from the config as it is then; later calls return the
// same tracker, so later config changes do not reach it. The mutex makes concurrent first calls
// build only one.
std::shared_ptr<head_tracker_t> head_tracker_t::shared() {
  static std::mutex mutex;
  static std::shared_ptr<head_tracker_t> tracker;
  std::lock_guard lock(mutex);
  if (!tracker) tracker = std::make_shared<head_tracker_t>(tracker_settings_t::from_config(g_config.document));
  return tracker;
}

bool head_tracker_t::connected() const {
  const int64_t last = last_valid_ns_.load();
  // A stored 0 means no valid packet yet. Otherwise the last packet must be younger than
  // c_connected_window_ns, which is 2 s.
  return last != 0 && now_ns() - last < c_connected_window_ns;
}

orientation_t head_tracker_t::orientation() const {
  std::lock_guard lock(orientation_mutex_);
  return orientation_;
}

int head_tracker_t::add_listener(listener_fn listener) {
  std::lock_guard lock(listeners_mutex_);
  listeners_[next_listener_] = std::move(listener);
  // Ids start at 1 and only grow, so a removed id is not handed out again.
  return next_listener_++;
}

void head_tracker_t::remove_listener(int id) {
  std::lock_guard lock(listeners_mutex_);
  listeners_.erase(id);
}

void head_tracker_t::notify() {
  // The orientation is copied before listeners_mutex_ is taken, so the two mutexes are never held
  // together here. Holding listeners_mutex_ through the calls is what makes remove_listener wait
  // for a running call.
  const orientation_t o = orientation();
  std::lock_guard lock(listeners_mutex_);
  for (auto& [id, listener] : listeners_) listener(o);
}

void head_tracker_t::handle(const uint8_t* data, size_t size, bool osc) {
  orientation_t o;
  const bool ok = osc ? parse_osc(data, size, settings_, &o) : parse_opentrack(data, size, settings_, &o);
  // A rejected packet changes nothing but the counter. An accepted one updates the orientation,
  // the timestamp and the count, then informs listeners on this thread.
  if (!ok) {
    rejected_packets_.fetch_add(1);
    return;
  }
  {
    std::lock_guard lock(orientation_mutex_);
    orientation_ = o;
  }
  last_valid_ns_.store(now_ns());
  valid_packets_.fetch_add(1);
  notify();
}

void head_tracker_t::run() {
  shared::set_thread_name("head_tracker");
  uint8_t buffer[2048];
  while (!stop_.load()) {
    pollfd fds[2] = {{opentrack_fd_, POLLIN, 0}, {osc_fd_, POLLIN, 0}};
    // Waits at most 100 ms. A timeout or poll error re-sends the current orientation while
    // connected, which gives the periodic calls between packets; every pass also rechecks stop_.
    const int ready = ::poll(fds, 2, 100);
    if (ready <= 0) {
      if (connected()) notify();
      continue;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & POLLIN)) continue;
      // Drains the socket: recv without waiting fails once the queue is empty, so every queued
      // datagram is handled before the next poll. Index 1 is the OSC socket.
      for (;;) {
        const ssize_t n = ::recv(fds[i].fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n < 0) break;
        handle(buffer, static_cast<size_t>(n), i == 1);
      }
    }
  }
}

}  // namespace mixer
