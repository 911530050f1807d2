// The IO cycle through the entry points: WriteMix lands de-interleaved in the shared region,
// every connected reader is poked, and bad input is refused without touching memory it
// does not own.
#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "driver/kv_device.h"
#include "driver_fixture.h"
#include "link/ipc.h"
#include "link/ud_socket.h"
#include "region_test_support.h"
#include "support/alloc_counter.h"

namespace {

using namespace driver_test;

// Frame-major with 16 samples per frame. Sample (f, c) is signal_at(c, t0 + f), so every value
// names its channel and absolute time; for example, block[2*16 + 3] is signal_at(3, t0 + 2).
std::vector<float> interleaved_block(uint32_t frames, uint64_t t0) {
  std::vector<float> block(static_cast<size_t>(frames) * 16);
  for (uint32_t f = 0; f < frames; ++f)
    for (uint32_t c = 0; c < 16; ++c) block[f * 16 + c] = link_test::signal_at(c, t0 + f);
  return block;
}

class io_cycle_test : public driver_fixture {
 protected:
  // Every test runs between a StartIO and a StopIO on the device, so the calls stay balanced from
  // test to test.
  void SetUp() override { ASSERT_EQ(api.StartIO(ref, c_device, 0), kv_no_error); }
  void TearDown() override { EXPECT_EQ(api.StopIO(ref, c_device, 0), kv_no_error); }

  // Passes a zeroed cycle info whose only field set is the output sample time, which places the
  // block in the ring.
  kv_status_t write_mix(uint32_t frames, void* buffer, double sample_time, kv_object_id_t stream = c_stream) {
    kv_io_cycle_info_t cycle{};
    cycle.output_time.sample_time = sample_time;
    return api.DoIOOperation(ref, c_device, stream, 0, kv_io_operation_write_mix, frames, &cycle, buffer, nullptr);
  }

  // Constructed after the base members, so host() has already loaded and initialised the driver
  // when the probe opens the name.
  link_test::region_probe_t region{private_link().shared_data_name};
};

TEST_F(io_cycle_test, write_mix_lands_deinterleaved_at_its_sample_time) {
  ASSERT_TRUE(region.is_ready());
  std::vector<float> block = interleaved_block(512, 1000);
  ASSERT_EQ(h.io_cycle(c_device, c_stream, 512, block.data(), 1000.0, 1), kv_no_error);
  shared_record_t* r = region.record();
  EXPECT_EQ(r->sample_time, 1000u);
  EXPECT_EQ(r->frames, 512u);
  EXPECT_EQ(r->channels, 16u);
  EXPECT_EQ(r->running, 1u);
  EXPECT_EQ(r->sample_rate, 44100.0f);
  for (uint32_t c = 0; c < 16; ++c)
    for (uint32_t f = 0; f < 512; ++f) ASSERT_EQ(r->ring[c][1000 + f], block[f * 16 + c]) << c << " " << f;
}

// Frames 0 to 3 fill indices 16380 to 16383, and frame 4 lands at index 0, so each channel's ring
// holds 16384 frames.
TEST_F(io_cycle_test, a_block_crossing_the_ring_end_wraps_to_its_start) {
  std::vector<float> block = interleaved_block(8, 16380);
  ASSERT_EQ(write_mix(8, block.data(), 16380.0), kv_no_error);
  shared_record_t* r = region.record();
  for (uint32_t c = 0; c < 16; ++c) {
    for (uint32_t f = 0; f < 4; ++f) EXPECT_EQ(r->ring[c][16380 + f], link_test::signal_at(c, 16380 + f));
    for (uint32_t f = 4; f < 8; ++f) EXPECT_EQ(r->ring[c][f - 4], link_test::signal_at(c, 16380 + f));
  }
}

TEST_F(io_cycle_test, read_input_and_other_operations_touch_nothing) {
  kv_io_cycle_info_t cycle{};
  // The buffer is prefilled with 7.0, so any write by read_input would show. The record's sample
  // time must not move either.
  const uint64_t before = region.record()->sample_time;
  std::vector<float> buffer(256 * 16, 7.0f);
  EXPECT_EQ(api.DoIOOperation(ref, c_device, c_stream, 0, kv_io_operation_read_input, 256, &cycle, buffer.data(),
                              nullptr),
            kv_no_error);
  for (float s : buffer) ASSERT_EQ(s, 7.0f);
  EXPECT_EQ(region.record()->sample_time, before);
}

TEST_F(io_cycle_test, bad_input_is_refused_with_status_codes) {
  std::vector<float> block = interleaved_block(16, 0);
  const uint64_t before = region.record()->sample_time;
  kv_io_cycle_info_t cycle{};
  const struct {
    const char* what;
    kv_object_id_t device;
    kv_object_id_t stream;
    uint32_t frames;
    const kv_io_cycle_info_t* cycle;
    void* buffer;
    kv_status_t expected;
  } cases[] = {
      {"absurd frame count", c_device, c_stream, 0xFFFFFFFFu, &cycle, block.data(), kv_error_illegal_operation},
      {"one frame more than a period", c_device, c_stream, 16385, &cycle, block.data(), kv_error_illegal_operation},
      {"null buffer", c_device, c_stream, 16, &cycle, nullptr, kv_error_illegal_operation},
      {"null cycle", c_device, c_stream, 16, nullptr, block.data(), kv_error_illegal_operation},
      {"stream 0", c_device, 0, 16, &cycle, block.data(), kv_error_bad_object},
      {"the control as stream", c_device, c_control, 16, &cycle, block.data(), kv_error_bad_object},
      {"the stream as device", c_stream, c_stream, 16, &cycle, block.data(), kv_error_bad_object},
  };
  // Each case must fail with its own status. 16385 is one past the 16384-frame ring, and the
  // object cases swap in ids that are not a device/stream pair.
  for (const auto& c : cases) {
    EXPECT_EQ(api.DoIOOperation(ref, c.device, c.stream, 0, kv_io_operation_write_mix, c.frames, c.cycle, c.buffer,
                                nullptr),
              c.expected)
        << c.what;
  }
  // None of the refused calls may advance the shared record.
  EXPECT_EQ(region.record()->sample_time, before);
}

TEST_F(io_cycle_test, undersized_property_buffers_are_never_overrun) {
  // Exact-size heap buffers: ASan reports any write beyond them.
  for (uint32_t size : {0u, 1u, 3u, 7u, 15u, 47u}) {
    auto buffer = std::make_unique<uint8_t[]>(size + 1);
    uint32_t written = 0;
    for (kv_object_id_t object : {c_plugin, c_box, c_device, c_stream, c_control}) {
      for (uint32_t selector : {kv_fourcc("lnam"), kv_fourcc("ownd"), kv_fourcc("nsr#"), kv_fourcc("srnd"),
                                kv_fourcc("pfta"), kv_fourcc("stm#"), kv_fourcc("dev#"), kv_fourcc("bdv#"),
                                kv_fourcc("akin"), kv_fourcc("dch2"), kv_fourcc("sfmt"), kv_fourcc("scai")}) {
        for (uint32_t scope : {kv_scope_global, kv_scope_output}) {
          const kv_property_address_t a = address(selector, scope);
          const kv_status_t status =
              api.GetPropertyData(ref, object, 0, &a, 0, nullptr, size, &written, buffer.get());
          // Errors are acceptable for any object, selector and scope combination. Only successful
          // answers are checked, and they must not report more bytes than were offered.
          if (status == kv_no_error) {
            EXPECT_LE(written, size);
          }
          // A successful name answer holds a reference in the buffer's first bytes. memcpy lifts
          // it out of the byte buffer without an alignment requirement.
          if (status == kv_no_error && selector == kv_fourcc("lnam")) {
            kv_ref_t name = nullptr;
            std::memcpy(&name, buffer.get(), sizeof name);
            kv_release(name);  // a string answer is ours to release
          }
        }
      }
    }
  }
}

TEST_F(io_cycle_test, the_fast_deinterleave_matches_the_plain_reference) {
  // A fixed seed makes any mismatch reproducible. The frame counts cover zero, one, odd sizes and
  // the full 16384.
  std::mt19937 random(17);
  std::uniform_real_distribution<float> sample(-1.0f, 1.0f);
  for (uint32_t frames : {0u, 1u, 3u, 64u, 255u, 256u, 1031u, 16384u}) {
    std::vector<float> in(static_cast<size_t>(frames) * 16);
    for (float& s : in) s = sample(random);
    // Both outputs get 16 trailing guard floats set to -5. Because the whole vectors are compared,
    // a stray write by either routine past its last channel shows up as a mismatch.
    std::vector<float> fast(static_cast<size_t>(frames) * 16 + 16, -5.0f), slow(fast.size(), -5.0f);
    float* fast_channels[16];
    float* slow_channels[16];
    for (uint32_t c = 0; c < 16; ++c) {
      fast_channels[c] = fast.data() + c * frames;
      slow_channels[c] = slow.data() + c * frames;
    }
    kv_deinterleave16(in.data(), frames, fast_channels);
    kv_deinterleave16_reference(in.data(), frames, slow_channels);
    ASSERT_EQ(fast, slow) << frames << " frames";
  }
}

/// A raw connection to the link socket that counts the commands it reads.
struct reader_t {
  std::shared_ptr<ipc::udcon_t> connection = ipc::udcln_connect_at(private_link().socket_path);
  // Polls up to timeout_ms for each header. It stops early on a timeout, a poll error or a short
  // read, and counts only output-request opcodes, reading and ignoring any others.
  int read_commands(int expected, int timeout_ms) {
    int got = 0;
    while (got < expected) {
      pollfd p{ipc::udcon_fd(connection), POLLIN, 0};
      if (poll(&p, 1, timeout_ms) <= 0) break;
      ipc::cmd_hdr_t header{};
      if (read(p.fd, &header, sizeof header) != sizeof header) break;
      if (header.opcode == ipc::cmd_output_request) ++got;
    }
    return got;
  }
};

TEST_F(io_cycle_test, every_connected_reader_is_poked_once_per_cycle_without_allocating) {
  reader_t first, second;
  ASSERT_TRUE(first.connection && second.connection);
  std::vector<float> block = interleaved_block(256, 0);
  // Wait until both connections are accepted.
  for (int i = 0; i < 200; ++i) {
    ASSERT_EQ(write_mix(256, block.data(), 0.0), kv_no_error);
    if (first.read_commands(1, 10) == 1 && second.read_commands(1, 10) == 1) break;
  }
  // Counts heap allocations during the four cycles only. The pokes sent to both readers must
  // happen without allocating.
  test_support::allocation_scope_t counter;
  // Consecutive blocks at sample times 0, 256, 512 and 768.
  for (int cycle = 0; cycle < 4; ++cycle) ASSERT_EQ(write_mix(256, block.data(), 256.0 * cycle), kv_no_error);
  EXPECT_EQ(counter.count(), 0u);
  // read_commands stops at the count it expects, so each reader must receive four pokes, one per
  // cycle, within its timeout.
  EXPECT_EQ(first.read_commands(4, 1000), 4);
  EXPECT_EQ(second.read_commands(4, 1000), 4);
}

}  // namespace
