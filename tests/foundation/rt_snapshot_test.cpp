#include "foundation/rt_snapshot.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

#include "support/alloc_counter.h"

namespace {

std::atomic<int> s_alive{0};

struct counted_t {
  explicit counted_t(int v) : value(v) { s_alive.fetch_add(1); }
  ~counted_t() { s_alive.fetch_sub(1); }
  counted_t(const counted_t&) = delete;
  counted_t& operator=(const counted_t&) = delete;
  int value;
};

std::shared_ptr<counted_t> make(int v) { return std::make_shared<counted_t>(v); }

TEST(rt_snapshot, one_reader_keeps_its_snapshot_until_it_takes_up_a_newer_one) {
  {
    rt_snapshot_tt<counted_t, std::mutex> s;
    EXPECT_EQ(s.acquire(), nullptr);
    s.publish(make(1));
    s.publish(make(2));
    EXPECT_EQ(s_alive.load(), 1) << "replaced before the reader took it: freed at once";
    EXPECT_EQ(s.acquire()->value, 2);

    s.publish(make(3));
    EXPECT_EQ(s_alive.load(), 2) << "2 is still read";
    EXPECT_EQ(s.acquire()->value, 3);
    EXPECT_EQ(s.acquire()->value, 3);
    EXPECT_EQ(s_alive.load(), 2) << "only control threads free";
    s.collect();
    EXPECT_EQ(s_alive.load(), 1);
    EXPECT_EQ(s.latest()->value, 3);
    EXPECT_EQ(s.retained(), 1u);

    s.publish(nullptr);  // "none" is a snapshot too
    EXPECT_EQ(s.acquire(), nullptr);
    s.collect();
    EXPECT_EQ(s_alive.load(), 0);
    EXPECT_EQ(s.latest(), nullptr);
  }
  EXPECT_EQ(s_alive.load(), 0);
}

// A reader that cross-fades holds two snapshots: everything from the older one on stays.
TEST(rt_snapshot, a_reader_holding_two_keeps_both_and_everything_after) {
  rt_snapshot_tt<counted_t> s;
  s.publish(make(1));
  const auto first = s.take();
  s.release_before(first.number);
  s.publish(make(2));
  const auto second = s.take();
  ASSERT_TRUE(second);
  EXPECT_EQ(second.snapshot->value, 2);
  EXPECT_FALSE(s.take()) << "nothing new";
  s.publish(make(3));
  s.collect();
  EXPECT_EQ(s.retained(), 3u);
  s.release_before(second.number);  // the fade to 2 ended
  s.collect();
  EXPECT_EQ(s.retained(), 2u);
  EXPECT_EQ(first.snapshot != nullptr, true);
  s.reset();
  EXPECT_EQ(s.retained(), 0u);
  EXPECT_EQ(s_alive.load(), 0);
}

// Publishing as fast as possible while a reader takes snapshots up: the reader never frees
// (nor allocates), never reads a freed snapshot (AddressSanitizer) and sees them in order; a
// stopped reader leaves a bounded number alive.
TEST(rt_snapshot, publishing_under_a_running_reader) {
  rt_snapshot_tt<counted_t, std::mutex> s;
  s.publish(make(0));
  std::atomic<bool> stop{false};
  std::atomic<size_t> reader_allocations{0};
  std::atomic<size_t> reader_frees{0};
  std::atomic<int> out_of_order{0};
  std::thread reader([&] {
    test_support::allocation_scope_t scope;
    int last = -1;
    while (!stop.load()) {
      const counted_t* c = s.acquire();
      if (c->value < last) out_of_order.fetch_add(1);
      last = c->value;
    }
    reader_allocations = scope.count();
    reader_frees = scope.frees();
  });
  for (int v = 1; v < 50000; ++v) s.publish(make(v));
  stop.store(true);
  reader.join();
  EXPECT_EQ(reader_allocations.load(), 0u);
  EXPECT_EQ(reader_frees.load(), 0u);
  EXPECT_EQ(out_of_order.load(), 0);
  s.publish(make(50000));
  EXPECT_LE(s.retained(), 2u);
}

}  // namespace
