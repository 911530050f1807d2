// Wire format of the driver link's commands, its errors and the process-wide ticket counter.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace ipc {

using cmd_opcode_t = uint16_t;

/// The driver has just written a block into the shared region; the application should read it.
constexpr cmd_opcode_t cmd_output_request = 0x2101;

/// A command: this 12-byte header (host byte order), then size - 12 bytes of payload.
struct __attribute__((packed)) cmd_hdr_t {
  uint32_t size;  // whole command in bytes, header included
  cmd_opcode_t opcode;
  uint16_t flags;  // always 0 when sent, ignored when received
  uint32_t ticket_id;
};
static_assert(sizeof(cmd_hdr_t) == 12);

constexpr uint32_t c_cmd_hdr_size = sizeof(cmd_hdr_t);
/// Largest command a receiver accepts; anything bigger is garbage and closes the connection
/// (a 32-bit size read off the wire must never decide how much memory we take).
constexpr uint32_t c_cmd_size_max = 0x10000;

/// Socket set-up and connect failures.
class exception_e : public std::runtime_error {
 public:
  explicit exception_e(const std::string& what) : std::runtime_error(what) {}
};

/// Endpoint construction and send failures.
class endpoint_exception_e : public std::runtime_error {
 public:
  explicit endpoint_exception_e(const std::string& what) : std::runtime_error(what) {}
};

/// Any thread: the next ticket id of this process (0 first, wraps modulo 2^32).
uint32_t cmd_ticket_id_next();

}  // namespace ipc
