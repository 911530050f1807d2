/*
 * Tests a command endpoint that reads size-prefixed commands from a socket and hands each complete
 * one to a sink. Every command starts with a 12-byte header whose size field counts the whole
 * command, header included. The fixture attaches the endpoint to the near end of a socket pair,
 * and the test plays the peer on the far end. The recording sink keeps the delivered bytes, the
 * broken-connection reports, the reading thread's name and whether that thread ended. The cases
 * cover reassembly within and across writes, limits on the announced size, stopping through
 * run_exit in several states, and blocking send against non-blocking try_send.
 */
#include "link/cmd_endpoint.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <future>
#include <thread>

#include "link/link_test_support.h"

using namespace std::chrono_literals;
using link_test::make_cmd;
using link_test::wait_until;

namespace {

/// An endpoint reading the near end of a socket pair on its own thread; the test plays the peer.
class endpoint_test : public ::testing::Test {
 protected:
  void start() { endpoint_.run_on_thread("ep_test"); }

  ipc::cmd_hdr_t read_header(const std::vector<uint8_t>& bytes) {
    ipc::cmd_hdr_t header{};
    // memcpy reads the header from a byte vector without alignment or aliasing trouble; bytes must
    // hold at least a full header.
    std::memcpy(&header, bytes.data(), sizeof header);
    return header;
  }

  link_test::log_capture_t log_;
  link_test::socket_pair_t sockets_;
  link_test::recording_sink_t sink_;
  // Reads and writes the same near fd. It is declared after sockets_ and sink_, so both are built
  // before the endpoint and destroyed after it.
  ipc::cmd_endpoint_t endpoint_{sockets_.near_fd(), sockets_.near_fd(), &sink_};
};

/// run_exit must come back even when nothing arrives; a hang fails instead of blocking ctest.
bool returns_within(const std::function<void()>& work, std::chrono::milliseconds limit) {
  auto done = std::async(std::launch::async, work);
  // Reports false if work has not finished within limit.
  return done.wait_for(limit) == std::future_status::ready;
}

}  // namespace

TEST_F(endpoint_test, twelve_byte_command_is_delivered_whole_on_a_named_thread) {
  start();
  // Built with size 12, so there is no payload; the flags are expected to be zero.
  const ipc::cmd_hdr_t cmd = make_cmd(12, ipc::cmd_output_request, 7);
  sockets_.write_far(&cmd, sizeof cmd);
  ASSERT_TRUE(wait_until([&] { return sink_.command_count() == 1; }));
  const auto commands = sink_.commands();
  ASSERT_EQ(commands[0].size(), 12u);
  const ipc::cmd_hdr_t got = read_header(commands[0]);
  EXPECT_EQ(got.size, 12u);
  EXPECT_EQ(got.opcode, ipc::cmd_output_request);
  EXPECT_EQ(got.flags, 0);
  EXPECT_EQ(got.ticket_id, 7u);
  EXPECT_EQ(sink_.thread_name(), "ep_test");
  EXPECT_EQ(sink_.broken_count(), 0);
}

TEST_F(endpoint_test, payload_follows_its_header_and_a_later_short_command_stays_short) {
  start();
  // A 20-byte command (header plus payload bytes 0xa0 to 0xa7) directly followed by a 12-byte one.
  // The reader must cut at the announced 20 and not take the next header as payload.
  uint8_t stream[20 + 12];
  const ipc::cmd_hdr_t with_payload = make_cmd(20, 0x1111, 1);
  std::memcpy(stream, &with_payload, 12);
  for (int i = 0; i < 8; ++i) stream[12 + i] = static_cast<uint8_t>(0xa0 + i);
  const ipc::cmd_hdr_t plain = make_cmd(12, 0x2222, 2);
  std::memcpy(stream + 20, &plain, 12);
  sockets_.write_far(stream, sizeof stream);
  ASSERT_TRUE(wait_until([&] { return sink_.command_count() == 2; }));
  const auto commands = sink_.commands();
  EXPECT_EQ(commands[0], std::vector<uint8_t>(stream, stream + 20));
  EXPECT_EQ(commands[1], std::vector<uint8_t>(stream + 20, stream + 32));
}

TEST_F(endpoint_test, two_commands_in_one_write_arrive_complete_and_in_order) {
  start();
  const ipc::cmd_hdr_t both[2] = {make_cmd(12, ipc::cmd_output_request, 10), make_cmd(12, ipc::cmd_output_request, 11)};
  sockets_.write_far(both, sizeof both);
  ASSERT_TRUE(wait_until([&] { return sink_.command_count() == 2; }));
  const auto commands = sink_.commands();
  EXPECT_EQ(read_header(commands[0]).ticket_id, 10u);
  EXPECT_EQ(read_header(commands[1]).ticket_id, 11u);
}

TEST_F(endpoint_test, command_split_across_writes_is_delivered_once_and_complete) {
  start();
  uint8_t stream[16];
  const ipc::cmd_hdr_t cmd = make_cmd(16, 0x3333, 5);
  std::memcpy(stream, &cmd, 12);
  std::memcpy(stream + 12, "abcd", 4);
  // The cuts after bytes 5 and 11 fall inside the header, the one after 14 inside the payload. No
  // command may be delivered until the last two bytes arrive.
  for (const auto& [from, to] : {std::pair{0, 5}, std::pair{5, 11}, std::pair{11, 14}}) {
    sockets_.write_far(stream + from, static_cast<size_t>(to - from));
    std::this_thread::sleep_for(10ms);
    EXPECT_EQ(sink_.command_count(), 0u) << "delivered before byte " << to;
  }
  sockets_.write_far(stream + 14, 2);
  ASSERT_TRUE(wait_until([&] { return sink_.command_count() == 1; }));
  // The extra wait checks that the completed command is not delivered a second time.
  std::this_thread::sleep_for(20ms);
  ASSERT_EQ(sink_.command_count(), 1u);
  EXPECT_EQ(sink_.commands()[0], std::vector<uint8_t>(stream, stream + 16));
}

TEST_F(endpoint_test, peer_closing_reports_one_broken_connection_and_ends_the_loop) {
  start();
  const ipc::cmd_hdr_t cmd = make_cmd(12, ipc::cmd_output_request, 1);
  sockets_.write_far(&cmd, sizeof cmd);
  ASSERT_TRUE(wait_until([&] { return sink_.command_count() == 1; }));
  sockets_.close_far();
  ASSERT_TRUE(wait_until([&] { return sink_.thread_ended(); }));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(sink_.broken_count(), 1);
  // run_exit must still return after the loop has already ended on its own.
  EXPECT_TRUE(returns_within([&] { endpoint_.run_exit(); }, 2s));
}

TEST_F(endpoint_test, run_exit_returns_while_idle_and_in_the_middle_of_a_command) {
  start();
  EXPECT_TRUE(returns_within([&] { endpoint_.run_exit(); }, 2s));
  EXPECT_TRUE(sink_.thread_ended());
  EXPECT_EQ(sink_.broken_count(), 0);

  // A peer that stops after part of a header cannot hold the loop.
  link_test::recording_sink_t sink;
  // A second endpoint on the fixture's near fd, with its own sink. It is sent three bytes, fewer
  // than a header, and run_exit must still stop it with nothing delivered.
  ipc::cmd_endpoint_t endpoint(sockets_.near_fd(), sockets_.near_fd(), &sink);
  endpoint.run_on_thread("");
  sockets_.write_far("\x10\x00\x00", 3);
  std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(returns_within([&] { endpoint.run_exit(); }, 2s));
  EXPECT_EQ(sink.command_count(), 0u);
}

TEST_F(endpoint_test, run_exit_waits_for_a_loop_run_on_the_owners_thread) {
  // run() blocks on the caller's thread. run_exit from the test thread must end it so that join
  // returns.
  std::thread owner([&] { endpoint_.run(); });
  const ipc::cmd_hdr_t cmd = make_cmd(12, ipc::cmd_output_request, 3);
  sockets_.write_far(&cmd, sizeof cmd);
  ASSERT_TRUE(wait_until([&] { return sink_.command_count() == 1; }));
  EXPECT_TRUE(returns_within([&] { endpoint_.run_exit(); }, 2s));
  owner.join();
}

TEST_F(endpoint_test, endpoint_that_never_ran_is_destroyed_at_once) {
  link_test::recording_sink_t sink;
  EXPECT_TRUE(returns_within([&] { ipc::cmd_endpoint_t unused(sockets_.near_fd(), sockets_.near_fd(), &sink); }, 2s));
}

TEST_F(endpoint_test, announced_sizes_below_the_header_close_the_connection) {
  // Each size below 12 gets a fresh socket pair and is followed by a valid command. That command
  // must not be delivered, because the connection closes at the bad size. One log line per size
  // makes 12 in all.
  for (uint32_t size = 0; size < 12; ++size) {
    SCOPED_TRACE(size);
    link_test::socket_pair_t sockets;
    link_test::recording_sink_t sink;
    ipc::cmd_endpoint_t endpoint(sockets.near_fd(), sockets.near_fd(), &sink);
    endpoint.run_on_thread("");
    const ipc::cmd_hdr_t stream[2] = {make_cmd(size, ipc::cmd_output_request, 1),
                                      make_cmd(12, ipc::cmd_output_request, 2)};
    sockets.write_far(stream, sizeof stream);
    ASSERT_TRUE(wait_until([&] { return sink.thread_ended(); }));
    EXPECT_EQ(sink.broken_count(), 1);
    EXPECT_EQ(sink.command_count(), 0u);
  }
  EXPECT_EQ(log_.count("cmd_endpoint.posix, read_and_dispatch_command - wrong command (size < 0), closing connection"),
            12u);
}

TEST_F(endpoint_test, oversized_announced_size_closes_the_connection_without_reading_on) {
  start();
  // 0xfffffff0 is 4294967280, above the 65536 limit in the log line. The connection closes at
  // once, without waiting for the payload.
  const ipc::cmd_hdr_t cmd = make_cmd(0xfffffff0u, ipc::cmd_output_request, 1);
  sockets_.write_far(&cmd, sizeof cmd);
  ASSERT_TRUE(wait_until([&] { return sink_.thread_ended(); }));
  EXPECT_EQ(sink_.broken_count(), 1);
  EXPECT_EQ(sink_.command_count(), 0u);
  EXPECT_EQ(log_.count("wrong command (size 4294967280 > 65536), closing connection"), 1u);
}

TEST_F(endpoint_test, send_writes_whole_commands_and_throws_once_the_peer_is_gone) {
  const ipc::cmd_hdr_t cmd = make_cmd(12, ipc::cmd_output_request, 9);
  // send works without the read loop running; the far end reads exactly one 12-byte command.
  endpoint_.send(&cmd);
  ipc::cmd_hdr_t got{};
  ASSERT_EQ(read(sockets_.far_fd(), &got, sizeof got), 12);
  EXPECT_EQ(got.ticket_id, 9u);

  sockets_.close_far();
  try {
    endpoint_.send(&cmd);
    FAIL() << "send to a closed peer succeeded";
  } catch (const ipc::endpoint_exception_e& e) {
    EXPECT_STREQ(e.what(), "cmd_endpoint_t::send - cannot send to pipe, ret code: -1");
  }
}

TEST_F(endpoint_test, try_send_drops_whole_commands_when_the_socket_is_full_and_never_blocks) {
  const ipc::cmd_hdr_t cmd = make_cmd(12, ipc::cmd_output_request, 4);
  int sent = 0;
  while (endpoint_.try_send(&cmd) == ipc::send_result_e::sent) ++sent;
  EXPECT_GT(sent, 0);
  EXPECT_EQ(endpoint_.try_send(&cmd), ipc::send_result_e::would_block);

  // Everything that went out is whole commands.
  int received_bytes = 0;
  uint8_t buffer[4096];
  // MSG_DONTWAIT drains the far end without blocking. Exactly sent * 12 bytes shows that no
  // partial command was written.
  for (ssize_t n; (n = recv(sockets_.far_fd(), buffer, sizeof buffer, MSG_DONTWAIT)) > 0;)
    received_bytes += static_cast<int>(n);
  EXPECT_EQ(received_bytes, sent * 12);

  // After the drain there is room again; once the peer has closed, try_send reports failed.
  EXPECT_EQ(endpoint_.try_send(&cmd), ipc::send_result_e::sent);
  sockets_.close_far();
  EXPECT_EQ(endpoint_.try_send(&cmd), ipc::send_result_e::failed);
}
