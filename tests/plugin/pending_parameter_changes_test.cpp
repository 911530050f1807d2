/*
 * Tests for pending_parameter_changes_t, which records parameter values by slot index and hands
 * them to a callback on drain. The tests check that a drain applies only the latest value per
 * slot, once, in ascending slot order, and then leaves it empty. They also check that out-of-range
 * indices are refused, that recording never allocates, and that a drain running beside a writer
 * never applies an older value after a newer one.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <utility>
#include <vector>

#include "plugin/core/pending_parameter_changes.h"
#include "support/alloc_counter.h"

namespace {

using applied_t = std::vector<std::pair<int, float>>;

// Keeps the pairs in callback order, so a comparison also checks the order.
applied_t drain(pending_parameter_changes_t& pending) {
  applied_t applied;
  pending.drain([&](int index, float value) { applied.emplace_back(index, value); });
  return applied;
}

TEST(PendingParameterChanges, TheLatestValueOfEachSlotIsAppliedOnceInSlotOrder) {
  pending_parameter_changes_t pending;
  EXPECT_TRUE(pending.empty());
  EXPECT_TRUE(pending.record(26, 1.0f));
  EXPECT_TRUE(pending.record(2, 0.0f));
  EXPECT_TRUE(pending.record(2, 0.5f));
  EXPECT_TRUE(pending.record(0, 0.25f));
  EXPECT_TRUE(pending.record(63, 0.75f));
  EXPECT_TRUE(pending.record(2, 1.0f));
  EXPECT_FALSE(pending.empty());
  // Slot 2 got 0.0, then 0.5, then 1.0, and only 1.0 comes out; slots appear as 0, 2, 26, 63
  // whatever order they were recorded in.
  EXPECT_EQ(drain(pending), (applied_t{{0, 0.25f}, {2, 1.0f}, {26, 1.0f}, {63, 0.75f}}));
  EXPECT_TRUE(pending.empty());
  EXPECT_TRUE(drain(pending).empty());
}

TEST(PendingParameterChanges, SlotsOutOfRangeAreRefused) {
  pending_parameter_changes_t pending;
  // c_capacity itself is the first refused index.
  for (int index : {-1, pending_parameter_changes_t::c_capacity, 1 << 20}) EXPECT_FALSE(pending.record(index, 1.0f)) << index;
  EXPECT_TRUE(pending.empty());
}

TEST(PendingParameterChanges, RecordingAllocatesNothing) {
  pending_parameter_changes_t pending;
  test_support::allocation_scope_t scope;
  for (int i = 0; i < 1000; ++i) pending.record(i % pending_parameter_changes_t::c_capacity, static_cast<float>(i));
  EXPECT_EQ(scope.count(), 0u);
  EXPECT_EQ(scope.frees(), 0u);
}

// One thread automates while another drains: every slot ends at the last value written,
// and no slot ever goes back to an older value.
TEST(PendingParameterChanges, ConcurrentWritesEndAtTheLastValueAndNeverGoBack) {
  constexpr int c_slots = 27;
  constexpr int c_rounds = 20000;
  pending_parameter_changes_t pending;
  std::vector<float> seen(c_slots, -1.0f);
  bool went_back = false;
  // Each round writes a larger value, so a drop means an older write was applied after a newer
  // one.
  auto apply = [&](int index, float value) {
    if (value < seen[static_cast<size_t>(index)]) went_back = true;
    seen[static_cast<size_t>(index)] = value;
  };
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int round = 0; round < c_rounds; ++round) {
      for (int slot = 0; slot < c_slots; ++slot) pending.record(slot, static_cast<float>(round));
    }
    done = true;
  });
  while (!done) pending.drain(apply);
  writer.join();
  // Picks up writes made after the loop's last drain, so every slot can end at c_rounds - 1.
  pending.drain(apply);
  EXPECT_FALSE(went_back);
  for (int slot = 0; slot < c_slots; ++slot) EXPECT_EQ(seen[static_cast<size_t>(slot)], c_rounds - 1.0f) << slot;
}

}  // namespace
