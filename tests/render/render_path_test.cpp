#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "render/meter.h"
#include "render/processor_fixture.h"
#include "support/alloc_counter.h"
#include "support/lock_probe.h"

namespace {

constexpr int c_channels = 12;
constexpr int c_block = 256;

class render_path_test : public processor_fixture {
 protected:
  void SetUp() override {
    processor_fixture::SetUp();
    prepare(c_channels, c_block);
    // Channel i carries the constant value 2^i, so the fake's sum shows which channels passed.
    for (int ch = 0; ch < c_channels; ++ch) {
      inputs.emplace_back(c_block, static_cast<float>(1 << ch) / 4096.0f);
      pointers.push_back(inputs.back().data());
    }
  }

  float render(int frames = c_block) {
    processor->process(pointers.data(), left.data(), right.data(), frames);
    return std::lround(left[0] * 4096.0f);
  }

  std::vector<std::vector<float>> inputs;
  std::vector<const float*> pointers;
  std::vector<float> left = std::vector<float>(c_block);
  std::vector<float> right = std::vector<float>(c_block);
};

TEST_F(render_path_test, block_passes_through_the_mixer_and_advances_the_sample_time) {
  EXPECT_EQ(render(), 4095);
  EXPECT_EQ(right[c_block - 1], left[0]);
  EXPECT_EQ(processor->sample_time(), static_cast<uint64_t>(c_block));
  render(100);
  EXPECT_EQ(processor->sample_time(), static_cast<uint64_t>(c_block + 100));
  EXPECT_EQ(mixer->rendered_frames.load(), static_cast<uint64_t>(c_block + 100));
}

TEST_F(render_path_test, solo_and_mute_apply_at_the_next_block) {
  bit_array_t solos(c_channels), mutes(c_channels);
  solos[2] = solos[5] = true;
  mutes[5] = true;
  processor->set_solo_mute(solos, mutes);
  EXPECT_EQ(render(), 1 << 2);

  processor->patch_solo_mute(2, true, false);  // only the muted solo on 5 is left
  EXPECT_EQ(render(), 0);
  processor->patch_solo_mute(5, true, false);  // no solo left; channel 5 stays muted
  EXPECT_EQ(render(), 4095 - (1 << 5));
  ASSERT_EQ(solo_mute_notices.size(), 2u);
  EXPECT_FALSE(solo_mute_notices[1].first[2]);
  EXPECT_TRUE(solo_mute_notices[1].second[5]);

  processor->patch_solo_mute(5, false, true);   // already muted: nothing happens
  processor->patch_solo_mute(12, true, true);   // beyond the matrix: nothing happens
  EXPECT_EQ(solo_mute_notices.size(), 2u);
  const auto before = processor->solo_mute();
  EXPECT_THROW(processor->set_solo_mute(bit_array_t(3), bit_array_t(4)), std::runtime_error);
  EXPECT_EQ(render(), 4095 - (1 << 5)) << "the previous snapshot stays in force";
  EXPECT_EQ(processor->solo_mute(), before) << "and so does the matrix the UI and patches read";
}

TEST_F(render_path_test, pre_meter_shows_muted_channels_silent_but_ignores_solos) {
  bit_array_t solos(c_channels), mutes(c_channels);
  solos[6] = true;
  mutes[1] = true;
  processor->set_solo_mute(solos, mutes);
  render();
  std::vector<float> pre;
  processor->metal_load_meters(pre, 0, false);
  ASSERT_EQ(pre.size(), static_cast<size_t>(c_channels));
  EXPECT_FLOAT_EQ(pre[1], -72.0f);
  EXPECT_GT(pre[2], -72.0f) << "not soloed, still metered";
  std::vector<float> post;
  processor->metal_load_meters(post, 1, false);
  EXPECT_NEAR(post[0], 20.0f * std::log10(64.0f / 4096.0f), 0.01f) << "only the soloed channel was rendered";
}

TEST_F(render_path_test, loading_meters_for_another_record_only_clamps) {
  std::vector<float> values = {100.0f, -300.0f, 3.0f};
  processor->metal_load_meters(values, 2, true);
  EXPECT_EQ(values, (std::vector<float>{12.0f, -72.0f, 3.0f}));
}

TEST_F(render_path_test, steady_state_rendering_allocates_and_frees_nothing) {
  bit_array_t solos(c_channels), mutes(c_channels);
  mutes[3] = true;
  processor->set_solo_mute(solos, mutes);
  render();  // the first block may size what it needs
  test_support::allocation_scope_t scope;
  for (int block = 0; block < 200; ++block) render(block % 2 == 0 ? c_block : 64);
  EXPECT_EQ(scope.count(), 0u);
  EXPECT_EQ(scope.frees(), 0u);
}

// Snapshots are built for the prepared block size: neither an edit made before the first
// preparation (a state restored before the host prepares) nor a preparation for longer blocks
// after an edit leaves anything to size on the audio thread.
TEST_F(render_path_test, first_block_after_an_edit_or_a_longer_preparation_allocates_nothing) {
  bit_array_t solos(c_channels), mutes(c_channels);
  mutes[3] = true;
  struct case_t {
    const char* name;
    int block_at_edit;  // 0: edited before the first preparation
  };
  for (const case_t c : {case_t{"edited before preparing", 0}, case_t{"prepared for longer blocks", c_block / 4}}) {
    SCOPED_TRACE(c.name);
    make_processor();
    if (c.block_at_edit != 0) prepare(c_channels, c.block_at_edit);
    processor->set_solo_mute(solos, mutes);
    prepare(c_channels, c_block);
    size_t allocations = 0;
    float sum = 0;
    {
      test_support::allocation_scope_t scope;
      sum = render();
      allocations = scope.count();
    }
    EXPECT_EQ(allocations, 0u);
    EXPECT_EQ(sum, 4095 - (1 << 3));
  }
}

// Every block the audio thread takes the snapshot's mutex and the meters' locks. Control
// threads that edit or read them must never allocate or free while holding one of them, or a
// block would wait for the allocator.
TEST_F(render_path_test, control_threads_never_allocate_under_the_audio_threads_locks) {
  std::vector<float> l(c_block), r(c_block);
  test_support::lock_probe_t probe([&] { processor->process(pointers.data(), l.data(), r.data(), c_block); });
  bit_array_t solos(c_channels), mutes(c_channels);
  mutes[3] = true;
  probe.watch([&] {
    processor->set_solo_mute(solos, mutes);
    processor->patch_solo_mute(4, true, true);
    (void)processor->solo_mute();
    std::vector<float> meters;
    processor->metal_load_meters(meters, 0, true);
    processor->metal_load_meters(meters, 1, false);
    (void)mtr::to_json(*processor->post_meter());
    mtr::set_num_channels(*processor->post_meter(), 2);
    mtr::set_channels_size(*processor->post_meter(), 2);
  });
  EXPECT_GT(probe.probes(), 5);
  EXPECT_EQ(probe.stalls(), 0);
}

// The matrix the UI reads and edits is the control threads' own: the render entry takes the
// mutes for its pre meter from the snapshot, so a block goes through (muted channel silent on
// both meters' input side and for the mixer) while a control thread holds the matrix's lock
// and allocates under it.
class matrix_lock_holder_t : public headless_processor_t {
 public:
  /// Runs `work` under the matrix's lock, taken as an edit takes it.
  void while_matrix_locked(const std::function<void()>& work) {
    std::unique_lock lock(solo_mute_bits_mutex_);
    work();
  }
};

TEST_F(render_path_test, the_render_entry_never_waits_for_the_matrix_lock) {
  matrix_lock_holder_t holder;
  holder.prepare(48000.0, c_block, c_channels, au::layout_tag_atmos_7_1_4);
  bit_array_t solos(c_channels), mutes(c_channels);
  mutes[4] = true;
  holder.set_solo_mute(solos, mutes);
  std::vector<float> l(c_block), r(c_block);
  test_support::lock_probe_t probe([&] { holder.process(pointers.data(), l.data(), r.data(), c_block); });
  std::vector<std::shared_ptr<std::vector<float>>> kept;
  probe.watch([&] {
    holder.while_matrix_locked([&] {
      for (int i = 0; i < 3; ++i) kept.push_back(std::make_shared<std::vector<float>>(64));
    });
  });
  EXPECT_GE(probe.probes(), 3);
  EXPECT_EQ(probe.stalls(), 0);
  EXPECT_EQ(std::lround(l[0] * 4096.0f), 4095 - (1 << 4));
  std::vector<float> pre;
  holder.metal_load_meters(pre, 0, false);
  ASSERT_EQ(pre.size(), static_cast<size_t>(c_channels));
  EXPECT_FLOAT_EQ(pre[4], -72.0f);
  EXPECT_GT(pre[5], -72.0f);
}

// Edits swap snapshots while an audio thread renders: the audio thread must neither free a
// snapshot (frees counted on it stay zero) nor use a freed one (AddressSanitizer).
TEST_F(render_path_test, snapshots_swapped_under_a_running_audio_thread) {
  std::atomic<bool> stop{false};
  std::atomic<size_t> audio_frees{0};
  std::atomic<int> blocks{0};
  std::thread audio([&] {
    std::vector<float> l(c_block), r(c_block);
    test_support::allocation_scope_t scope;
    while (!stop.load()) {
      processor->process(pointers.data(), l.data(), r.data(), c_block);
      blocks.fetch_add(1);
    }
    audio_frees = scope.frees();
  });
  for (int edit = 0; edit < 20000 || blocks.load() < 100; ++edit) {
    processor->patch_solo_mute(edit % c_channels, edit % 3 == 0, edit % 2 == 0);
    if (edit % 7 == 0) {
      processor->set_solo_mute(bit_array_t(c_channels), bit_array_t(c_channels));
    }
  }
  stop.store(true);
  audio.join();
  EXPECT_EQ(audio_frees.load(), 0u);
  EXPECT_GE(blocks.load(), 100);
}

}  // namespace
