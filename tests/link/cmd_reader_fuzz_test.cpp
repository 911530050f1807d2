// Arbitrary bytes on the command socket, from a fixed seed: the endpoint delivers exactly the
// well-formed commands before the first malformed one, then closes the connection; it never
// crashes, never reads outside its buffers (the sanitizer build checks) and never hangs.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <thread>

#include "link/cmd_endpoint.h"
#include "link/link_test_support.h"

using link_test::wait_until;

namespace {

struct expectation_t {
  std::vector<std::vector<uint8_t>> commands;  // delivered in this order
  bool garbage = false;                        // a malformed size ends the stream
};

/// What a correct reader makes of a byte stream whose writer stays connected.
expectation_t expected_from(const std::vector<uint8_t>& stream) {
  expectation_t result;
  size_t at = 0;
  while (stream.size() - at >= ipc::c_cmd_hdr_size) {
    uint32_t size = 0;
    std::memcpy(&size, stream.data() + at, sizeof size);
    if (size < ipc::c_cmd_hdr_size || size > ipc::c_cmd_size_max) {
      result.garbage = true;
      break;
    }
    if (stream.size() - at < size) break;  // incomplete: the reader waits for more
    result.commands.emplace_back(stream.begin() + static_cast<long>(at), stream.begin() + static_cast<long>(at + size));
    at += size;
  }
  return result;
}

void append(std::vector<uint8_t>& stream, const void* data, size_t len) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  stream.insert(stream.end(), bytes, bytes + len);
}

/// Mostly well-formed commands with random payloads, sometimes a random size, sometimes
/// pure noise, sometimes cut short.
std::vector<uint8_t> random_stream(std::mt19937& random) {
  std::vector<uint8_t> stream;
  std::uniform_int_distribution<int> kind(0, 9);
  std::uniform_int_distribution<uint32_t> any_u32;
  std::uniform_int_distribution<uint32_t> payload_len(0, 40);
  std::uniform_int_distribution<int> byte(0, 255);
  const int pieces = std::uniform_int_distribution<int>(1, 12)(random);
  for (int i = 0; i < pieces; ++i) {
    const int k = kind(random);
    if (k == 0) {  // noise
      const uint32_t n = payload_len(random);
      for (uint32_t b = 0; b < n; ++b) stream.push_back(static_cast<uint8_t>(byte(random)));
    } else if (k == 1) {  // header with an arbitrary size
      const uint32_t size = byte(random) < 128 ? any_u32(random) % 16u : any_u32(random);
      const ipc::cmd_hdr_t header{size, static_cast<uint16_t>(any_u32(random)), 0, any_u32(random)};
      append(stream, &header, sizeof header);
    } else {  // a well-formed command
      const uint32_t n = payload_len(random);
      const ipc::cmd_hdr_t header{ipc::c_cmd_hdr_size + n, static_cast<uint16_t>(any_u32(random)),
                                  static_cast<uint16_t>(any_u32(random)), any_u32(random)};
      append(stream, &header, sizeof header);
      for (uint32_t b = 0; b < n; ++b) stream.push_back(static_cast<uint8_t>(byte(random)));
    }
  }
  if (kind(random) == 0 && !stream.empty()) stream.resize(stream.size() - 1 - random() % stream.size());
  return stream;
}

/// Writes the stream in random slices, as a peer whose writes the kernel may split anywhere.
void write_in_slices(link_test::socket_pair_t& sockets, const std::vector<uint8_t>& stream, std::mt19937& random) {
  size_t at = 0;
  while (at < stream.size()) {
    const size_t n = std::min<size_t>(stream.size() - at, 1 + random() % 24);
    sockets.write_far(stream.data() + at, n);
    at += n;
  }
}

}  // namespace

TEST(cmd_reader_fuzz, random_streams_deliver_exactly_the_well_formed_prefix) {
  link_test::log_capture_t log;  // keeps the expected wrong-command lines out of the output
  std::mt19937 random(20240611);
  int garbage_streams = 0;
  for (int round = 0; round < 400; ++round) {
    SCOPED_TRACE(round);
    const std::vector<uint8_t> stream = random_stream(random);
    const expectation_t expected = expected_from(stream);
    link_test::socket_pair_t sockets;
    link_test::recording_sink_t sink;
    ipc::cmd_endpoint_t endpoint(sockets.near_fd(), sockets.near_fd(), &sink);
    endpoint.run_on_thread("");
    write_in_slices(sockets, stream, random);

    if (expected.garbage) {
      ++garbage_streams;
      ASSERT_TRUE(wait_until([&] { return sink.thread_ended(); })) << "connection not closed on garbage";
      EXPECT_EQ(sink.broken_count(), 1);
    } else {
      ASSERT_TRUE(wait_until([&] { return sink.command_count() == expected.commands.size(); }));
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      EXPECT_EQ(sink.broken_count(), 0);
      sockets.close_far();
      ASSERT_TRUE(wait_until([&] { return sink.thread_ended(); }));
      EXPECT_EQ(sink.broken_count(), 1);
    }
    EXPECT_EQ(sink.commands(), expected.commands);
  }
  EXPECT_GT(garbage_streams, 50);  // the generator really produced garbage
}
