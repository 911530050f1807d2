#include "link/shared_data.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <thread>

#include "link/link_test_support.h"
#include "link/region_test_support.h"
#include "support/alloc_counter.h"

using link_test::region_probe_t;
using link_test::signal_at;
using link_test::source_block_t;

namespace {

/// A writer and an unconnected reader on a region of their own. The reader is driven by
/// calling output_callback here, as its receive thread would.
struct region_pair_t {
  link_test::shm_name_t shm;
  kv_tavlin_host_t host{shm.name()};
  std::unique_ptr<link_test::recording_client_t> client =
      std::make_unique<link_test::recording_client_t>(link_names_t{"", shm.name()});

  void post(uint64_t t, uint32_t frames) {
    source_block_t block(frames);
    block.fill(t);
    host.post(t, c_ring_channels, frames, block.pointers());
  }

  /// Posts frames [from, to) in blocks the rings can take, as a run of IO cycles would.
  void post_range(uint64_t from, uint64_t to) {
    for (uint64_t t = from; t < to;) {
      const auto n = static_cast<uint32_t>(std::min<uint64_t>(to - t, 4096));
      post(t, n);
      t += n;
    }
  }

  /// The frames of all blocks read so far, per channel, checked against the signal from `start`.
  void expect_signal_from(uint64_t start) const {
    for (uint32_t c = 0; c < c_ring_channels; ++c) {
      uint64_t t = start;
      for (const auto& block : client->blocks)
        for (const float sample : block.samples.at(c)) ASSERT_EQ(sample, signal_at(c, t++)) << "channel " << c;
    }
  }
};

class region_test : public ::testing::Test {
 protected:
  void TearDown() override {
    // The reader raises the priority of whichever thread reads; give the test thread its own back.
    sched_param normal{};
    pthread_setschedparam(pthread_self(), SCHED_OTHER, &normal);
  }

  region_pair_t pair_;
};

}  // namespace

TEST_F(region_test, new_region_is_zeroed_with_unit_rate_and_private_to_the_user) {
  region_probe_t probe(pair_.shm.name());
  ASSERT_TRUE(probe.is_ready());
  const shared_record_t* record = probe.record();
  EXPECT_EQ(record->sample_rate, 1.0f);
  EXPECT_EQ(record->running, 0);
  EXPECT_EQ(record->sample_time, 0u);
  EXPECT_EQ(record->frames, 0u);
  EXPECT_EQ(record->ring[15][c_ring_frames - 1], 0.0f);
  struct stat st{};
  ASSERT_EQ(stat(("/dev/shm" + pair_.shm.name()).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, static_cast<off_t>(c_shared_data_size));
}

TEST_F(region_test, opening_an_existing_region_keeps_its_contents) {
  pair_.host.set_sample_rate(48000.0f);
  pair_.host.set_start_time(12.5);
  pair_.post(777, 256);
  region_probe_t later(pair_.shm.name());
  const shared_record_t* record = later.record();
  EXPECT_EQ(record->sample_time, 777u);
  EXPECT_EQ(record->frames, 256u);
  EXPECT_EQ(record->channels, 16u);
  EXPECT_EQ(record->sample_rate, 48000.0f);
  EXPECT_EQ(record->start_time, 12.5);
  EXPECT_EQ(record->running, 1);
  EXPECT_EQ(record->ring[3][777 + 5], signal_at(3, 777 + 5));
  pair_.host.stop();
  EXPECT_EQ(record->running, 0);
}

TEST_F(region_test, region_that_cannot_be_opened_is_reported_and_never_touched) {
  link_test::syslog_capture_t syslog;
  kv_tavlin_host_t host("/no/such/region");  // a second slash is not a valid name
  EXPECT_FALSE(host.is_ready());
  ASSERT_EQ(syslog.lines().size(), 1u);
  EXPECT_EQ(syslog.lines()[0], "kv_tavlin kv_tavlin_data_t::kv_tavlin_data_t - shm_open error: 22 Invalid argument");
  source_block_t block(64);
  block.fill(0);
  host.post(0, c_ring_channels, 64, block.pointers());
  host.stop();
  link_test::recording_client_t client(link_names_t{"", "/no/such/region"});
  client.output_callback();
  EXPECT_TRUE(client.blocks.empty());
}

namespace {

/// Makes the object `name` as someone else would before the link first runs.
void plant_region(const std::string& name, mode_t mode, uid_t owner) {
  const int fd = shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, mode);
  ASSERT_NE(fd, -1);
  ASSERT_EQ(fchmod(fd, mode), 0);  // past the umask
  ASSERT_EQ(ftruncate(fd, static_cast<off_t>(c_shared_data_size)), 0);
  if (owner != geteuid()) {
    ASSERT_EQ(fchown(fd, owner, owner), 0);
  }
  close(fd);
}

}  // namespace

TEST(region_trust, regions_open_to_others_or_of_another_user_are_refused) {
  struct plant_case_t {
    const char* name;
    mode_t mode;
    bool other_user;
  };
  const plant_case_t cases[] = {
      {"open_to_everyone", 0666, false},
      {"readable_by_the_group", 0640, false},
      {"writable_by_others", 0602, false},
      {"another_users_private_region", 0600, true},
  };
  constexpr uid_t c_other_uid = 65534;
  for (const plant_case_t& pc : cases) {
    SCOPED_TRACE(pc.name);
    if (pc.other_user && geteuid() != 0) {
      std::printf("skipped %s: giving a region to another user needs root\n", pc.name);
      continue;
    }
    link_test::shm_name_t shm;
    const uid_t owner = pc.other_user ? c_other_uid : geteuid();
    plant_region(shm.name(), pc.mode, owner);
    link_test::syslog_capture_t syslog;
    kv_tavlin_host_t host(shm.name());
    link_test::recording_client_t client(link_names_t{"", shm.name()});
    EXPECT_FALSE(host.is_ready());
    EXPECT_FALSE(client.is_ready());
    char mode_text[8];
    std::snprintf(mode_text, sizeof mode_text, "%04o", static_cast<unsigned>(pc.mode));
    const std::string expected = "kv_tavlin kv_tavlin_data_t::kv_tavlin_data_t - region " + shm.name() +
                                 " is owned by uid " + std::to_string(owner) + " with mode " + mode_text +
                                 ", not private to uid " + std::to_string(geteuid()) + "; not opened";
    ASSERT_EQ(syslog.lines().size(), 2u);
    EXPECT_EQ(syslog.lines()[0], expected);
    EXPECT_EQ(syslog.lines()[1], expected);
    client.output_callback();
    EXPECT_TRUE(client.blocks.empty());
  }
}

// Another process of the same user shrinks the object under the reader's mapping: the reader
// stops reading (logged once) instead of dying of SIGBUS, and goes on once it is whole again.
TEST_F(region_test, region_shrunk_under_the_reader_is_not_read) {
  link_test::log_capture_t log;
  pair_.post(1000, 256);
  pair_.client->output_callback();
  ASSERT_EQ(pair_.client->blocks.size(), 1u);

  const int fd = shm_open(pair_.shm.name().c_str(), O_RDWR, 0);
  ASSERT_NE(fd, -1);
  ASSERT_EQ(ftruncate(fd, 4096), 0);
  pair_.client->output_callback();
  pair_.client->output_callback();
  EXPECT_EQ(pair_.client->blocks.size(), 1u);
  EXPECT_EQ(log.count("region " + pair_.shm.name() + " was made smaller than its record, nothing read"), 1u);

  ASSERT_EQ(ftruncate(fd, static_cast<off_t>(c_shared_data_size)), 0);  // whole again, zero-filled
  close(fd);
  pair_.post(1256, 256);
  pair_.client->output_callback();
  ASSERT_EQ(pair_.client->blocks.size(), 2u);
  EXPECT_EQ(pair_.client->blocks[1].sample_time, 1256u);
  EXPECT_EQ(pair_.client->blocks[1].samples[5][0], signal_at(5, 1256));
}

// A reader that stalls for longer than the rings last goes on from the oldest frame the rings
// still hold, never from frames the writer has overwritten; the loss is counted and logged once.
TEST_F(region_test, reader_lagging_more_than_the_rings_resumes_at_the_oldest_frame) {
  link_test::log_capture_t log;
  region_pair_t& r = pair_;
  r.client->set_output_size(4096);
  r.post(1000, 512);
  r.client->output_callback();  // P = 1512
  r.client->blocks.clear();

  constexpr uint64_t c_latest = 1512 + 20000;  // 20000 frames posted while the reader stalls
  r.post_range(1512, c_latest);
  r.post(c_latest, 512);
  r.client->output_callback();
  const uint64_t oldest = c_latest + 512 - c_ring_frames;
  ASSERT_EQ(r.client->blocks.size(), 1u);
  EXPECT_EQ(r.client->blocks[0].frames, 4096u);
  EXPECT_EQ(r.client->blocks[0].sample_time, c_latest) << "block times keep their definition";
  r.expect_signal_from(oldest);
  EXPECT_EQ(r.client->lost_frames(), oldest - 1512);

  // Catching up from there loses nothing more, and the first loss was the only line.
  r.client->blocks.clear();
  r.post(c_latest + 512, 512);
  r.client->output_callback();
  r.expect_signal_from(oldest + 4096);
  EXPECT_EQ(r.client->lost_frames(), oldest - 1512);
  r.post_range(c_latest + 1024, c_latest + 1024 + 2 * c_ring_frames);
  r.client->output_callback();
  EXPECT_GT(r.client->lost_frames(), oldest - 1512);
  EXPECT_EQ(log.count("frames further behind than the rings hold"), 1u);
}

TEST_F(region_test, block_at_ring_end_wraps_and_reads_back_in_order) {
  const uint64_t t = 3 * c_ring_frames + 16380;
  source_block_t block(8);
  block.fill(t);
  pair_.host.post(t, c_ring_channels, 8, block.pointers());
  EXPECT_TRUE(block.all_zero()) << "source buffers are left zeroed for the next mix";

  region_probe_t probe(pair_.shm.name());
  for (uint32_t c = 0; c < c_ring_channels; ++c) {
    for (uint32_t i = 0; i < 4; ++i) {
      EXPECT_EQ(probe.record()->ring[c][16380 + i], signal_at(c, t + i));
      EXPECT_EQ(probe.record()->ring[c][i], signal_at(c, t + 4 + i));
    }
    EXPECT_EQ(probe.record()->ring[c][4], 0.0f);
  }
  pair_.client->output_callback();
  ASSERT_EQ(pair_.client->blocks.size(), 1u);
  EXPECT_EQ(pair_.client->blocks[0].frames, 8u);
  EXPECT_EQ(pair_.client->blocks[0].sample_time, t);
  pair_.expect_signal_from(t);
}

TEST_F(region_test, post_zeroes_full_source_blocks) {
  source_block_t block(512);
  block.fill(100);
  pair_.host.post(100, c_ring_channels, 512, block.pointers());
  EXPECT_TRUE(block.all_zero());
}

namespace {

struct reader_case_t {
  const char* name;
  uint32_t earlier_frames;  // a block at 1000 read before, setting P = 1000 + earlier_frames; 0: none
  uint64_t latest_time;
  uint32_t latest_frames;
  uint32_t output_size;
  uint64_t expected_start;
  std::vector<std::pair<uint32_t, uint64_t>> expected_blocks;  // frames, sample_time
  uint64_t expected_position;
};

std::vector<reader_case_t> reader_cases() {
  std::vector<std::pair<uint32_t, uint64_t>> eight_blocks;
  for (uint64_t m = 0; m < 4096; m += 512) eight_blocks.emplace_back(512, 5097 + m);
  return {
      {"first_read_takes_the_latest_block", 0, 1000, 512, 512, 1000, {{512, 1000}}, 1512},
      {"missed_300_frames", 512, 1812, 512, 512, 1512, {{512, 1812}, {300, 2324}}, 2324},
      {"missed_more_than_3584_frames", 512, 5097, 512, 512, 1512, eight_blocks, 1512 + 4096},
      {"reader_ahead_of_writer_restarts_at_latest_block", 512, 1200, 256, 512, 1200, {{256, 1200}}, 1456},
      {"count_1100_in_blocks_of_512", 512, 2100, 512, 512, 1512, {{512, 2100}, {512, 2612}, {76, 3124}}, 2612},
      {"driver_block_512_in_blocks_of_256", 0, 1000, 512, 256, 1000, {{256, 1000}, {256, 1256}}, 1512},
      {"output_size_0_taken_as_1", 0, 1000, 3, 0, 1000, {{1, 1000}, {1, 1001}, {1, 1002}}, 1003},
      {"output_size_above_4096_capped", 512, 6512, 512, 10000, 1512, {{4096, 6512}}, 1512 + 4096},
  };
}

}  // namespace

TEST_F(region_test, reader_cuts_what_is_new_into_blocks) {
  for (const reader_case_t& rc : reader_cases()) {
    SCOPED_TRACE(rc.name);
    region_pair_t r;
    uint64_t written_to = 0;
    if (rc.earlier_frames != 0) {
      r.post(1000, rc.earlier_frames);
      r.client->output_callback();
      r.client->blocks.clear();
      written_to = 1000 + rc.earlier_frames;
    }
    if (rc.latest_time > written_to && written_to != 0) r.post_range(written_to, rc.latest_time);
    r.post(rc.latest_time, rc.latest_frames);
    r.client->set_output_size(rc.output_size);
    r.client->output_callback();

    ASSERT_EQ(r.client->blocks.size(), rc.expected_blocks.size());
    for (size_t b = 0; b < rc.expected_blocks.size(); ++b) {
      EXPECT_EQ(r.client->blocks[b].frames, rc.expected_blocks[b].first) << "block " << b;
      EXPECT_EQ(r.client->blocks[b].sample_time, rc.expected_blocks[b].second) << "block " << b;
      EXPECT_EQ(r.client->blocks[b].channels, 16u);
    }
    r.expect_signal_from(rc.expected_start);

    // The read position: ten frames later the reader must catch up exactly from it.
    r.client->blocks.clear();
    r.client->set_output_size(4096);
    r.post(rc.expected_position, 10);
    r.post(rc.expected_position + 10, 64);
    r.client->output_callback();
    ASSERT_EQ(r.client->blocks.size(), 1u);
    EXPECT_EQ(r.client->blocks[0].frames, 74u);
    r.expect_signal_from(rc.expected_position);
  }
}

// A reader that takes its request late reads whatever the header shows by then, possibly a
// block posted after the request, or a header in the middle of its update. The requests that
// follow hand out only what is left.
TEST_F(region_test, late_reader_hands_out_every_frame_once_and_in_order) {
  region_pair_t& r = pair_;
  region_probe_t probe(r.shm.name());
  r.client->set_output_size(100);
  const auto frames_read = [&] {
    uint64_t frames = 0;
    for (const auto& block : r.client->blocks) frames += block.frames;
    return frames;
  };
  r.post(744, 256);
  r.client->output_callback();  // P = 1000

  // Two blocks posted before the request for the first is taken: both are read at once, and
  // the request for the second finds nothing new.
  r.post(1000, 256);
  r.post(1256, 256);
  r.client->output_callback();
  EXPECT_EQ(frames_read(), 256u + 512u);
  r.client->output_callback();
  EXPECT_EQ(frames_read(), 256u + 512u) << "a block was handed out twice";

  // A writer stopped between two header fields: nothing is read until it has finished.
  r.post(1512, 256);
  probe.record()->sample_time = c_sample_time_updating;
  probe.record()->frames = 32;
  r.client->output_callback();
  EXPECT_EQ(frames_read(), 256u + 512u);
  r.post(1768, 32);
  r.client->output_callback();
  EXPECT_EQ(frames_read(), 256u + 512u + 288u);
  r.expect_signal_from(744);
}

// The writer at full speed on one thread, the reader polling on another as fast as it can,
// with block lengths that change from post to post: every frame arrives once, in order, with
// the samples the writer put there.
TEST_F(region_test, reader_racing_the_writer_reads_every_frame_once_and_in_order) {
  auto client = std::make_unique<link_test::checking_client_t>(link_names_t{"", pair_.shm.name()});
  client->set_output_size(100);
  constexpr uint64_t first_time = 1000;
  constexpr int c_posts = 3000;
  constexpr uint64_t c_max_lead_frames = 8192;  // keeps the writer from lapping the reader's ring
  source_block_t block(512);
  const auto post = [&](uint64_t t, uint32_t frames) {
    block.fill(t);
    pair_.host.post(t, c_ring_channels, frames, block.pointers());
  };
  post(first_time, 64);
  client->output_callback();
  ASSERT_EQ(client->frames.load(), 64u);

  std::atomic<bool> writing{true};
  uint64_t end = first_time + 64;
  std::thread writer([&] {
    for (int i = 0; i < c_posts; ++i) {
      const uint32_t frames = 32 + static_cast<uint32_t>(i * 97 % 480);
      while (end + frames > first_time + client->frames.load() + c_max_lead_frames) std::this_thread::yield();
      post(end, frames);
      end += frames;
    }
    writing = false;
  });
  while (writing.load()) client->output_callback();
  writer.join();
  // The writer may end up to c_max_lead_frames ahead, and one request reads at most
  // c_max_block_frames: a few more requests take in the rest.
  for (int i = 0; i < 8 && client->frames.load() < end - first_time; ++i) client->output_callback();

  EXPECT_EQ(client->first_time.load(), first_time);
  EXPECT_EQ(client->frames.load(), end - first_time);
  EXPECT_EQ(client->mismatches.load(), 0u);
}

namespace {

struct damage_case_t {
  const char* name;
  void (*damage)(shared_record_t&);
  size_t expected_blocks;
  uint32_t expected_channels;
  int32_t expected_rate;
  const char* log_line;  // logged once however often it is met; nullptr: nothing logged
};

}  // namespace

TEST_F(region_test, reader_never_trusts_the_header) {
  const damage_case_t cases[] = {
      {"too_many_channels", [](shared_record_t& r) { r.channels = 40; }, 1, 16, 48000,
       "region announces 40 channels, reading 16"},
      {"too_many_frames", [](shared_record_t& r) { r.frames = 20000; }, 0, 0, 0,
       "region announces 20000 frames, block skipped"},
      {"no_channels", [](shared_record_t& r) { r.channels = 0; }, 1, 0, 48000, nullptr},
      {"rate_not_a_number", [](shared_record_t& r) { r.sample_rate = std::numeric_limits<float>::quiet_NaN(); }, 1,
       16, 0, nullptr},
      {"rate_negative", [](shared_record_t& r) { r.sample_rate = -48000.0f; }, 1, 16, 0, nullptr},
      {"rate_beyond_int", [](shared_record_t& r) { r.sample_rate = 1e12f; }, 1, 16, 0, nullptr},
  };
  link_test::log_capture_t log;
  // Once per process: a repeated run of this test in the same process sees no new lines.
  static int runs_in_this_process = 0;
  const size_t expected_log_lines = runs_in_this_process++ == 0 ? 1 : 0;
  for (const damage_case_t& dc : cases) {
    SCOPED_TRACE(dc.name);
    region_pair_t r;
    r.host.set_sample_rate(48000.0f);
    region_probe_t probe(r.shm.name());
    for (int round = 0; round < 2; ++round) {
      r.post(1000 + 64 * round, 64);
      dc.damage(*probe.record());
      r.client->output_callback();
    }
    ASSERT_EQ(r.client->blocks.size(), 2 * dc.expected_blocks);
    for (const auto& block : r.client->blocks) {
      EXPECT_EQ(block.channels, dc.expected_channels);
      EXPECT_EQ(block.sample_rate, dc.expected_rate);
    }
    if (dc.expected_channels == 16) r.expect_signal_from(1000);
    if (dc.log_line != nullptr) {
      EXPECT_EQ(log.count(dc.log_line), expected_log_lines);
    }
  }
}

namespace {

/// A reader whose engine only counts, so that the read path alone is measured for allocations.
class counting_client_t : public kv_tavlin_driver_client_t {
 public:
  using kv_tavlin_driver_client_t::kv_tavlin_driver_client_t;
  uint64_t frames = 0;
  float last_sample = 0.0f;

 protected:
  void process_data_block(const kv_tavlin_driver_client_data_t& data) override {
    frames += data.frames;
    last_sample = data.buffers[15][data.frames - 1];
  }
};

}  // namespace

TEST_F(region_test, writing_and_reading_blocks_allocates_nothing) {
  auto client = std::make_unique<counting_client_t>(link_names_t{"", pair_.shm.name()});
  client->set_output_size(128);
  source_block_t block(480);
  pair_.host.set_sample_rate(48000.0f);
  uint64_t t = 5000;
  test_support::allocation_scope_t scope;
  for (int cycle = 0; cycle < 200; ++cycle, t += 480) {
    block.fill(t);
    pair_.host.post(t, c_ring_channels, 480, block.pointers());
    client->output_callback();
  }
  EXPECT_EQ(scope.count(), 0u);
  EXPECT_EQ(client->frames, 200u * 480u);
  EXPECT_EQ(client->last_sample, signal_at(15, t - 1));
}
