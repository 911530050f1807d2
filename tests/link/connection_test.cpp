/*
 * Tests the driver side of the link (client_handler_t) against real local-socket clients, and the
 * application side (driver clients) against a live handler. It covers socket permissions and
 * removal, failure to listen, reader latency passed through the shared region, and output-request
 * pokes that share a ticket per cycle. It also covers the removal of departed, vanished or stalled
 * clients, bit-exact delivery of posted samples without allocation, and notice of a driver that
 * goes away. The fixture builds its members in declaration order, so names_ can use dir_ and shm_,
 * and the handler is already listening when each test starts. Delivery happens on endpoint
 * threads, so tests poll with wait_until instead of checking at once.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "link/client_handler.h"
#include "link/driver_client.h"
#include "link/link_test_support.h"
#include "link/region_test_support.h"
#include "support/alloc_counter.h"

using namespace std::chrono_literals;
using link_test::wait_until;

namespace {

constexpr const char* c_driver_thread_prefix = "ep_event_sink_t";  // "ep_event_sink_thread", cut to 15

/// An application that speaks the link's wire protocol directly and records what it receives.
struct raw_client_t {
  std::shared_ptr<ipc::udcon_t> connection;
  link_test::recording_sink_t sink;
  // Declared last so it is destroyed first: its thread stops before the sink it writes into and
  // the socket it reads from go away.
  std::unique_ptr<ipc::cmd_endpoint_t> endpoint;
};

class connection_test : public ::testing::Test {
 protected:
  // Returns null when nothing listens at the socket path. One descriptor serves for both reading
  // and writing, and the endpoint thread runs before this returns, so commands may arrive at once.
  std::unique_ptr<raw_client_t> connect_raw() {
    auto client = std::make_unique<raw_client_t>();
    client->connection = ipc::udcln_connect_at(names_.socket_path);
    if (!client->connection) return nullptr;
    const int fd = ipc::udcon_fd(client->connection);
    client->endpoint = std::make_unique<ipc::cmd_endpoint_t>(fd, fd, &client->sink);
    client->endpoint->run_on_thread("raw_client");
    return client;
  }

  // Copies the header out with memcpy because a byte vector's storage need not be aligned for
  // cmd_hdr_t; the command must hold at least sizeof header bytes.
  static uint32_t ticket_of(const std::vector<uint8_t>& command) {
    ipc::cmd_hdr_t header{};
    std::memcpy(&header, command.data(), sizeof header);
    return header.ticket_id;
  }

  link_test::log_capture_t log_;
  test_support::temp_dir_t dir_;
  link_test::shm_name_t shm_;
  link_names_t names_{dir_.file("link.sock"), shm_.name()};
  // Listens at construction; tests that need no driver reset it.
  std::unique_ptr<client_handler_t> handler_ = std::make_unique<client_handler_t>(names_.socket_path);
};

}  // namespace

TEST_F(connection_test, driver_listens_on_a_socket_only_its_user_can_reach) {
  ASSERT_TRUE(handler_->is_active());
  struct stat st{};
  ASSERT_EQ(stat(names_.socket_path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  handler_->send_output_request();  // nobody connected: nothing to do
  EXPECT_EQ(handler_->client_count(), 0u);
  handler_.reset();
  // stat fails once the destroyed handler has removed its socket file.
  EXPECT_NE(stat(names_.socket_path.c_str(), &st), 0);
}

TEST_F(connection_test, driver_that_cannot_listen_says_so_in_the_system_log_and_stays_inactive) {
  link_test::syslog_capture_t syslog;
  // The directory plus 120 characters is longer than a local socket address can hold, so creating
  // the server fails.
  const std::string too_long = dir_.path() + "/" + std::string(120, 'x');
  client_handler_t handler(too_long);
  EXPECT_FALSE(handler.is_active());
  // A send on an inactive handler adds no second system log line.
  handler.send_output_request();
  ASSERT_EQ(syslog.lines().size(), 1u);
  EXPECT_EQ(syslog.lines()[0],
            "kv_tavlin client_handler_t::client_handler_t - udsrv_create - socket name " + too_long + " is too long");
}

// The reader's latency travels to the writer through the region, holds while the reader is
// connected, and is taken back by the reader that published it (not by one that never did).
TEST_F(connection_test, reader_latency_reaches_the_writer_while_its_reader_is_connected) {
  kv_tavlin_host_t writer(names_.shared_data_name);
  link_test::recording_client_t reader(names_);
  EXPECT_EQ(writer.reader_latency_frames(), 0u);  // what a reader that publishes nothing leaves
  reader.publish_reader_latency(2400);
  EXPECT_EQ(writer.reader_latency_frames(), 2400u);
  reader.activate_driver_client();
  ASSERT_TRUE(reader.is_driver_client_active());
  {
    // A second client that never publishes a latency; its connecting and leaving must not clear
    // the value the first reader published.
    link_test::recording_client_t meter(names_);
    meter.activate_driver_client();
    ASSERT_TRUE(meter.is_driver_client_active());
  }
  EXPECT_EQ(writer.reader_latency_frames(), 2400u);
  // Deactivating withdraws the published latency; activating again restores the remembered 2400.
  reader.deactivate_driver_client();
  EXPECT_EQ(writer.reader_latency_frames(), 0u);
  reader.activate_driver_client();
  ASSERT_TRUE(reader.is_driver_client_active());
  EXPECT_EQ(writer.reader_latency_frames(), 2400u);  // remembered across the reconnection
  reader.publish_reader_latency(960);
  EXPECT_EQ(writer.reader_latency_frames(), 960u);
  reader.publish_reader_latency(0);
  EXPECT_EQ(writer.reader_latency_frames(), 0u);
}

// Two clients and five cycles. Each poke is a bare 12-byte header, and both clients see the same
// ticket in a cycle. The ticket rises by one per cycle: if the first is T, cycle 3 carries T + 3.
TEST_F(connection_test, every_client_gets_one_poke_per_cycle_with_the_same_ticket) {
  auto first = connect_raw();
  auto second = connect_raw();
  ASSERT_TRUE(first && second);
  ASSERT_TRUE(wait_until([&] { return handler_->client_count() == 2; }));
  constexpr size_t cycles = 5;
  for (size_t i = 0; i < cycles; ++i) handler_->send_output_request();
  ASSERT_TRUE(wait_until([&] { return first->sink.command_count() == cycles && second->sink.command_count() == cycles; }));
  // Lets any extra command arrive, so the exact size checks below catch duplicates.
  std::this_thread::sleep_for(20ms);
  const auto a = first->sink.commands();
  const auto b = second->sink.commands();
  ASSERT_EQ(a.size(), cycles);
  ASSERT_EQ(b.size(), cycles);
  for (size_t i = 0; i < cycles; ++i) {
    ipc::cmd_hdr_t header{};
    ASSERT_EQ(a[i].size(), 12u);
    std::memcpy(&header, a[i].data(), 12);
    EXPECT_EQ(header.size, 12u);
    EXPECT_EQ(header.opcode, ipc::cmd_output_request);
    EXPECT_EQ(header.flags, 0);
    EXPECT_EQ(ticket_of(a[i]), ticket_of(b[i]));
    EXPECT_EQ(ticket_of(a[i]), ticket_of(a[0]) + i);
  }
}

TEST_F(connection_test, client_that_disconnects_is_removed_and_its_thread_joined_elsewhere) {
  auto leaving = connect_raw();
  auto staying = connect_raw();
  ASSERT_TRUE(wait_until([&] { return handler_->client_count() == 2; }));
  // Each endpoint thread names itself once it runs.
  ASSERT_TRUE(wait_until([&] { return link_test::threads_named(c_driver_thread_prefix) == 2; }));

  leaving.reset();  // its endpoint stops, its socket closes
  ASSERT_TRUE(wait_until([&] { return handler_->removed_clients() == 1; }));
  EXPECT_EQ(handler_->client_count(), 1u);
  // Once the handler counts the removal, the departed client's endpoint thread no longer exists.
  EXPECT_EQ(link_test::threads_named(c_driver_thread_prefix), 1);

  handler_->send_output_request();
  ASSERT_TRUE(wait_until([&] { return staying->sink.command_count() == 1; }));
  // The remaining client is poked without any send failure logged.
  EXPECT_EQ(log_.count("cannot send to client"), 0u);
}

TEST_F(connection_test, vanished_client_costs_the_others_nothing) {
  auto vanishing = connect_raw();
  auto staying = connect_raw();
  ASSERT_TRUE(wait_until([&] { return handler_->client_count() == 2; }));
  // Stops the endpoint thread before dropping the socket, the same order raw_client_t destruction
  // uses.
  vanishing->endpoint.reset();
  vanishing->connection.reset();
  for (int i = 0; i < 3; ++i) handler_->send_output_request();  // may find the first one gone
  ASSERT_TRUE(wait_until([&] { return staying->sink.command_count() == 3; }));
  // The staying client gets all three pokes whenever the handler notices the other is gone.
  ASSERT_TRUE(wait_until([&] { return handler_->client_count() == 1; }));
}

TEST_F(connection_test, client_that_stops_reading_misses_pokes_and_never_stalls_the_driver) {
  // Connected first, so it becomes client 0. It never reads, so its socket buffer fills and later
  // pokes to it are dropped instead of blocking the caller.
  const auto stalled = ipc::udcln_connect_at(names_.socket_path);  // connected, never reads
  ASSERT_TRUE(wait_until([&] { return handler_->client_count() == 1; }));
  auto reading = connect_raw();
  ASSERT_TRUE(wait_until([&] { return handler_->client_count() == 2; }));

  size_t sent = 0;
  // 400 pokes in batches of 20. After each batch the reading client must have all of them, so only
  // the stalled client can miss any.
  for (int batch = 0; batch < 20; ++batch) {
    for (int i = 0; i < 20; ++i, ++sent) handler_->send_output_request();
    ASSERT_TRUE(wait_until([&] { return reading->sink.command_count() == sent; }));
  }
  // Some pokes are missed but not all: the early ones fit in the stalled client's buffer.
  EXPECT_GT(handler_->missed_pokes(), 0u);
  EXPECT_LT(handler_->missed_pokes(), sent);
  // Logged once for the stalled client, however many of its pokes are dropped.
  EXPECT_EQ(log_.count("client_handler_t::send_output_request - client 0 does not read, its pokes are dropped"), 1u);
  EXPECT_EQ(log_.count("client 1 does not read"), 0u);
}

TEST_F(connection_test, application_receives_the_posted_signal_bit_exact_without_allocating) {
  // The host writes into the region and notifies the handler, which pokes the application; the
  // application checks every sample against signal_at.
  kv_tavlin_host_t host(shm_.name());
  host.set_sample_rate(48000.0f);
  host.set_notifier(handler_.get());
  auto app = std::make_unique<link_test::checking_client_t>(names_);
  // Each 512-frame post is read as two 256-frame blocks, so 100 cycles give 200 blocks, the last
  // of 256 frames.
  app->set_output_size(256);
  app->activate_driver_client();
  ASSERT_TRUE(app->is_driver_client_active());
  ASSERT_TRUE(wait_until([&] { return handler_->client_count() == 1; }));

  link_test::source_block_t block(512);
  constexpr uint64_t first_time = 48000;
  constexpr uint64_t cycles = 100;
  for (uint64_t cycle = 0; cycle < cycles; ++cycle) {
    // Cycle k posts frames starting at 48000 + 512k.
    const uint64_t t = first_time + cycle * 512;
    block.fill(t);
    // Counts allocations on this thread during the post and the pokes it triggers.
    test_support::allocation_scope_t scope;
    host.post(t, c_ring_channels, 512, block.pointers());
    EXPECT_EQ(scope.count(), 0u) << "post and pokes allocate on the IO thread";
    // Waits until the application has this cycle's frames, so each cycle reads exactly the 512 new
    // ones.
    ASSERT_TRUE(wait_until([&] { return app->frames.load() == (cycle + 1) * 512; }));
  }
  EXPECT_EQ(app->first_time.load(), first_time);
  EXPECT_EQ(app->blocks.load(), cycles * 2);
  EXPECT_EQ(app->last_block_frames.load(), 256u);
  EXPECT_EQ(app->mismatches.load(), 0u);
  EXPECT_EQ(app->allocations.load(), 0u) << "the receive thread allocates in its steady state";
  app->deactivate_driver_client();
  EXPECT_FALSE(app->is_driver_client_active());
  ASSERT_TRUE(wait_until([&] { return handler_->client_count() == 0; }));
}

TEST_F(connection_test, application_is_told_once_when_the_driver_goes_away) {
  auto app = std::make_unique<link_test::checking_client_t>(names_);
  app->activate_driver_client();
  ASSERT_TRUE(wait_until([&] { return handler_->client_count() == 1; }));
  handler_.reset();
  // Destroying the handler closes the connection, which the application reports through its broken
  // callback.
  ASSERT_TRUE(wait_until([&] { return app->broken.load() == 1; }));
  // Gives a repeated notice time to arrive before the count is checked again.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(app->broken.load(), 1);
  EXPECT_TRUE(app->is_driver_client_active()) << "formally active until the engine deactivates it";
  app->deactivate_driver_client();
  EXPECT_FALSE(app->is_driver_client_active());
  app->activate_driver_client();  // no driver now
  EXPECT_FALSE(app->is_driver_client_active());
}

TEST_F(connection_test, application_without_a_driver_tries_twice_and_stays_inactive) {
  handler_.reset();
  auto app = std::make_unique<link_test::checking_client_t>(names_);
  app->activate_driver_client();
  EXPECT_FALSE(app->is_driver_client_active());
  // The connection is attempted twice, and each failure is logged.
  EXPECT_EQ(log_.count("udcln_connect - cannot connect to socket: " + names_.socket_path), 2u);
}

TEST(client_sink, only_output_requests_reach_the_output_callback) {
  client_sink_t sink;
  int outputs = 0;
  int broken = 0;
  // A null command is ignored before any callback is set.
  sink.on_cmd(nullptr, nullptr);  // nothing set, nothing to call
  sink.set_output_cb([&] { ++outputs; });
  sink.set_connection_broken_cb([&] { ++broken; });
  // Exactly one of these four opcodes is the output request; the rest must not call the output
  // callback.
  for (const uint16_t opcode : {uint16_t{0x2101}, uint16_t{0x2102}, uint16_t{0x0000}, uint16_t{0x0121}}) {
    const ipc::cmd_hdr_t cmd{12, opcode, 0, 0};
    sink.on_cmd(&cmd, nullptr);
  }
  sink.on_cmd(nullptr, nullptr);
  sink.on_cmd_connection_broken(nullptr);
  EXPECT_EQ(outputs, 1);
  EXPECT_EQ(broken, 1);
}
