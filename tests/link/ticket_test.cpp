// Alone in its program: the first ticket of a process must not have been drawn by other tests.
#include <gtest/gtest.h>

#include "link/ipc.h"

TEST(ticket_counter, first_ticket_of_a_process_is_zero_and_tickets_count_up) {
  EXPECT_EQ(ipc::cmd_ticket_id_next(), 0u);
  EXPECT_EQ(ipc::cmd_ticket_id_next(), 1u);
  EXPECT_EQ(ipc::cmd_ticket_id_next(), 2u);
}
