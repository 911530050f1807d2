#include "component/channel_names.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

// Every spelling in the bed table names the speaker of its row, so the pages, PipeWire and LV2
// can only disagree with the renderer by disagreeing with this table.
TEST(bed_7_1_4, every_spelling_of_a_row_names_the_same_speaker) {
  std::vector<std::string> names;
  for (const chn::bed_channel_t& c : chn::bed_7_1_4()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(chn::name_for(c.name), c.name);
    EXPECT_EQ(chn::name_for(c.page_name), c.name);
    EXPECT_STRNE(c.position, "");
    names.push_back(c.name);
  }
  EXPECT_EQ(chn::parse_names(chn::bed_7_1_4_order()), names);
  std::vector<std::string> file_order = chn::parse_names(chn::c_7_1_4_file_order);
  std::sort(file_order.begin(), file_order.end());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(file_order, names) << "the file order holds the same twelve speakers";
}

}  // namespace
