// Every property of the five objects, read through the driver's entry points only.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "driver_fixture.h"

namespace {

using namespace driver_test;

// Packs a four-character code into a selector word; name_of reads a selector back with its first
// character in the highest byte, so the trace shows the code as written.
constexpr uint32_t fc(const char (&code)[5]) { return kv_fourcc(code); }
// Also the default of `data_size`, meaning GetPropertyData writes exactly `size` bytes, and a word
// to skip: device 'nsrt' checks only that 8 bytes come back, not the two values in them.
constexpr uint32_t c_none = 0xffffffffu;  // the value is not compared in the table

// One row of the table: the object and address asked about, the size GetPropertyDataSize must
// answer and what GetPropertyData must write. Words are compared from the buffer's start in 4-byte
// steps; for text rows the buffer's first bytes hold a string reference whose text is compared
// instead.
struct property_case_t {
  kv_object_id_t object;
  uint32_t selector;
  uint32_t scope;
  uint32_t size;                 // what GetPropertyDataSize answers
  std::vector<uint32_t> words;   // the value as 32-bit words (empty: none), unless `text`
  const char* text = nullptr;    // a string value
  uint32_t data_size = c_none;   // what GetPropertyData writes when it differs from `size`
};

// Label for SCOPED_TRACE, so a failing row reads as the object id, the selector's four characters
// in quotes and the scope's four characters.
std::string name_of(const property_case_t& c) {
  char code[5] = {static_cast<char>(c.selector >> 24), static_cast<char>(c.selector >> 16),
                  static_cast<char>(c.selector >> 8), static_cast<char>(c.selector), 0};
  char scope[5] = {static_cast<char>(c.scope >> 24), static_cast<char>(c.scope >> 16), static_cast<char>(c.scope >> 8),
                   static_cast<char>(c.scope), 0};
  return "object " + std::to_string(c.object) + " '" + code + "' " + scope;
}

// Built once on first call and kept in a function-local static. Sizes follow the other tests:
// device 'srnd' output is 332 = a 12-byte header plus 16 descriptions of 20 bytes; 'nsr#' is 96 =
// 6 ranges of 16 bytes; 'sfma'/'pfta' is 336 = 6 ranged formats of 56 bytes. Rows repeating a
// selector in several scopes ('ownd', 'stm#', 'srnd') check that the answer depends on the scope,
// e.g. the device owns nothing in input scope.
const std::vector<property_case_t>& cases() {
  // Short names keep the scope column narrow.
  const uint32_t g = kv_scope_global, o = kv_scope_output, i = kv_scope_input;
  static const std::vector<property_case_t> table{
      // plug-in
      {c_plugin, fc("bcls"), g, 4, {fc("aobj")}},
      {c_plugin, fc("clas"), g, 4, {fc("aplg")}},
      {c_plugin, fc("stdv"), g, 4, {0}},
      {c_plugin, fc("lmak"), g, 8, {}, "Kelvadorine"},
      {c_plugin, fc("ownd"), g, 8, {c_box, 0}},
      {c_plugin, fc("box#"), g, 4, {c_box}},
      {c_plugin, fc("dev#"), g, 4, {c_device}},
      {c_plugin, fc("rsrc"), g, 8, {}, "com.kelvadorine.tavlin.driver"},
      // box
      {c_box, fc("bcls"), g, 4, {fc("aobj")}},
      {c_box, fc("clas"), g, 4, {fc("abox")}},
      {c_box, fc("stdv"), g, 4, {c_plugin}},
      {c_box, fc("lnam"), g, 8, {}, "Sonovane Box"},
      {c_box, fc("lmod"), g, 8, {}, "Kelvadorine Sonovane MacOSX driver"},
      {c_box, fc("lmak"), g, 8, {}, "Kelvadorine"},
      {c_box, fc("ownd"), g, 0, {}},
      {c_box, fc("iden"), g, 4, {0}},
      {c_box, fc("snum"), g, 8, {}, "00000001"},
      {c_box, fc("fwvn"), g, 8, {}, "1.0"},
      {c_box, fc("buid"), g, 8, {}, "Sonovane_driver_Box_UID"},
      {c_box, fc("tran"), g, 4, {fc("virt")}},
      {c_box, fc("bhau"), g, 4, {1}},
      {c_box, fc("bhvi"), g, 4, {0}},
      {c_box, fc("bhmi"), g, 4, {0}},
      {c_box, fc("bpro"), g, 4, {0}},
      {c_box, fc("bxon"), g, 4, {1}},
      {c_box, fc("bxof"), g, 4, {0}},
      {c_box, fc("bdv#"), g, 4, {c_device}},
      // device
      {c_device, fc("bcls"), g, 4, {fc("aobj")}},
      {c_device, fc("clas"), g, 4, {fc("adev")}},
      {c_device, fc("stdv"), g, 4, {c_plugin}},
      {c_device, fc("lnam"), g, 8, {}, "Sonovane Link"},
      {c_device, fc("lmak"), g, 8, {}, "Kelvadorine"},
      {c_device, fc("ownd"), g, 8, {c_stream, c_control}},
      {c_device, fc("ownd"), o, 8, {c_stream, c_control}},
      {c_device, fc("ownd"), i, 8, {}, nullptr, 0},
      {c_device, fc("uid "), g, 8, {}, "Sonovane_driver_UID"},
      {c_device, fc("muid"), g, 8, {}, "Sonovane_driver_UID"},
      {c_device, fc("tran"), g, 4, {fc("virt")}},
      {c_device, fc("akin"), g, 4, {c_device}},
      {c_device, fc("clkd"), g, 4, {0}},
      {c_device, fc("livn"), g, 4, {1}},
      {c_device, fc("goin"), g, 4, {0}},
      {c_device, fc("ctrl"), g, 4, {c_control}},
      {c_device, fc("nsrt"), g, 8, {c_none, c_none}},
      {c_device, fc("nsr#"), g, 96, {}},
      {c_device, fc("hidn"), g, 4, {0}},
      {c_device, fc("ring"), g, 4, {16384}},
      {c_device, fc("stm#"), g, 4, {c_stream}},
      {c_device, fc("stm#"), o, 4, {c_stream}},
      {c_device, fc("stm#"), i, 0, {}},
      {c_device, fc("dflt"), o, 4, {1}},
      {c_device, fc("sflt"), o, 4, {1}},
      {c_device, fc("ltnc"), o, 4, {0}},
      {c_device, fc("saft"), o, 4, {64}},
      {c_device, fc("dch2"), o, 8, {1, 2}},
      {c_device, fc("srnd"), o, 332, {}},
      {c_device, fc("srnd"), g, 52, {}},
      // stream
      {c_stream, fc("bcls"), g, 4, {fc("aobj")}},
      {c_stream, fc("clas"), g, 4, {fc("astr")}},
      {c_stream, fc("stdv"), g, 4, {c_device}},
      {c_stream, fc("ownd"), g, 0, {}},
      {c_stream, fc("sact"), g, 4, {1}},
      {c_stream, fc("sdir"), g, 4, {0}},
      {c_stream, fc("term"), g, 4, {fc("line")}},
      {c_stream, fc("schn"), g, 4, {1}},
      {c_stream, fc("ltnc"), g, 4, {64}},
      {c_stream, fc("sfmt"), g, 40, {}},
      {c_stream, fc("pft "), g, 40, {}},
      {c_stream, fc("sfma"), g, 336, {}},
      {c_stream, fc("pfta"), g, 336, {}},
      // data source control
      {c_control, fc("bcls"), g, 4, {fc("slct")}},
      {c_control, fc("clas"), g, 4, {fc("dsrc")}},
      {c_control, fc("stdv"), g, 4, {c_device}},
      {c_control, fc("ownd"), g, 0, {}},
      {c_control, fc("cscp"), g, 4, {fc("outp")}},
      {c_control, fc("celm"), g, 4, {0}},
      {c_control, fc("scci"), g, 4, {0}},
      {c_control, fc("scai"), g, 0, {}},
  };
  return table;
}

// The fixture supplies `api`, `ref`, `h` and `address`, which the tests below use without
// defining.
class property_table_test : public driver_fixture {};

// Walks every row through HasProperty, GetPropertyDataSize and GetPropertyData in turn, so each
// row is checked by all three entry points.
TEST_F(property_table_test, every_property_answers_its_size_and_value) {
  for (const property_case_t& c : cases()) {
    SCOPED_TRACE(name_of(c));
    const kv_property_address_t a = address(c.selector, c.scope);
    EXPECT_TRUE(api.HasProperty(ref, c.object, 0, &a));
    uint32_t size = 0;
    ASSERT_EQ(api.GetPropertyDataSize(ref, c.object, 0, &a, 0, nullptr, &size), kv_no_error);
    EXPECT_EQ(size, c.size);
    // A buffer larger than needed, filled with a pattern to catch writes beyond the value.
    std::vector<uint8_t> buffer(c.size + 64, 0xAB);
    uint32_t written = 0;
    // The capacity passed is 64 bytes more than the answered size, so a call that writes past its
    // own size lands in the pattern instead of failing with a size error.
    ASSERT_EQ(api.GetPropertyData(ref, c.object, 0, &a, 0, nullptr, c.size + 64, &written, buffer.data()), kv_no_error);
    // Example: device 'ownd' in input scope answers size 8 but writes 0 bytes, so its row sets
    // data_size to 0.
    const uint32_t expected_written = c.data_size == c_none ? c.size : c.data_size;
    EXPECT_EQ(written, expected_written);
    // ASSERT ends the whole loop at the first stray byte, since the rows after it would report the
    // same damage.
    for (size_t b = written; b < buffer.size(); ++b) ASSERT_EQ(buffer[b], 0xAB) << "byte " << b << " written";
    if (c.text != nullptr) {
      kv_ref_t value = nullptr;
      // The reference is copied out with memcpy because the byte buffer has no pointer alignment.
      std::memcpy(&value, buffer.data(), sizeof value);
      ASSERT_NE(value, nullptr);
      EXPECT_EQ(kv_text(value), c.text);
      EXPECT_GE(kv_retain_count(value), 1u);  // a reference of our own, released here
      kv_release(value);
    }
    for (size_t w = 0; w < c.words.size(); ++w) {
      if (c.words[w] == c_none) continue;
      uint32_t word = 0;
      // memcpy here too: word offsets 4·w need not be aligned for uint32_t inside a byte vector.
      std::memcpy(&word, buffer.data() + 4 * w, 4);
      EXPECT_EQ(word, c.words[w]) << "word " << w;
    }
  }
}

// Checks a sample of rows for the settable flag, then that an unknown selector is refused both
// here and by HasProperty.
TEST_F(property_table_test, settable_flags_follow_the_tables) {
  const struct {
    kv_object_id_t object;
    uint32_t selector;
    bool settable;
  } settable[] = {{c_box, fc("bxon"), true},    {c_box, fc("bxof"), false},   {c_box, fc("lnam"), true},
                  {c_box, fc("iden"), true},    {c_plugin, fc("dev#"), false}, {c_device, fc("nsrt"), true},
                  {c_device, fc("lnam"), false}, {c_stream, fc("sact"), true}, {c_stream, fc("pft "), true},
                  {c_stream, fc("pfta"), false}, {c_control, fc("scci"), true}};
  for (const auto& s : settable) {
    const kv_property_address_t a = address(s.selector);
    // Starts at the opposite of the expected answer, so a call that returns no error but leaves
    // `out` untouched still fails.
    bool out = !s.settable;
    EXPECT_EQ(api.IsPropertySettable(ref, s.object, 0, &a, &out), kv_no_error);
    EXPECT_EQ(out, s.settable) << s.object << " " << std::hex << s.selector;
  }
  // 'zzzz' stands for any selector absent from the tables.
  const kv_property_address_t unknown = address(fc("zzzz"));
  bool out = false;
  EXPECT_EQ(api.IsPropertySettable(ref, c_box, 0, &unknown, &out), kv_error_unknown_property);
  EXPECT_FALSE(api.HasProperty(ref, c_box, 0, &unknown));
}

// These five selectors appear in the table only in output scope; the test adds that asking in
// global scope reports them absent rather than falling back to the output answer.
TEST_F(property_table_test, scoped_device_properties_exist_only_in_input_and_output_scope) {
  for (uint32_t selector : {fc("dflt"), fc("sflt"), fc("ltnc"), fc("saft"), fc("dch2")}) {
    const kv_property_address_t global = address(selector, kv_scope_global);
    const kv_property_address_t output = address(selector, kv_scope_output);
    EXPECT_FALSE(api.HasProperty(ref, c_device, 0, &global));
    EXPECT_TRUE(api.HasProperty(ref, c_device, 0, &output));
  }
}

// Each capacity is below the answered size, by one byte or more: 'buid' 4 < 8, 'lmak' 7 < 8,
// 'bcls' 3 < 4, 'srnd' 331 < 332, 'pft ' 39 < 40, 'scci' 0 < 4. Scalars and strings must fail
// whole, unlike the lists in the next test.
TEST_F(property_table_test, values_too_large_for_the_buffer_fail_with_a_size_error_and_write_nothing) {
  const struct {
    kv_object_id_t object;
    uint32_t selector;
    uint32_t scope;
    uint32_t data_size;
  } cases[] = {
      {c_box, fc("buid"), kv_scope_global, 4},    {c_plugin, fc("lmak"), kv_scope_global, 7},
      {c_plugin, fc("bcls"), kv_scope_global, 3}, {c_device, fc("nsrt"), kv_scope_global, 4},
      {c_device, fc("srnd"), kv_scope_output, 331}, {c_device, fc("dch2"), kv_scope_output, 4},
      {c_stream, fc("pft "), kv_scope_global, 39}, {c_control, fc("scci"), kv_scope_global, 0},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> buffer(400, 0xAB);
    const kv_property_address_t a = address(c.selector, c.scope);
    uint32_t written = 12345;
    EXPECT_EQ(api.GetPropertyData(ref, c.object, 0, &a, 0, nullptr, c.data_size, &written, buffer.data()),
              kv_error_bad_property_size)
        << c.object << " " << std::hex << c.selector;
    // The 400-byte buffer is larger than any size in the table, so any partial write would show
    // here.
    for (uint8_t b : buffer) ASSERT_EQ(b, 0xAB);
  }
}

// Lists are cut rather than refused: 48 bytes hold exactly 3 ranges of 16 bytes, and 6 bytes hold
// one 4-byte object id, with the 2 spare bytes left unwritten.
TEST_F(property_table_test, lists_are_cut_to_the_whole_entries_that_fit) {
  kv_value_range_t ranges[3]{};
  uint32_t written = 0;
  const kv_property_address_t a = address(fc("nsr#"));
  // Asking for 3 of the 6 ranges that 'nsr#' answers (96 bytes) returns the first three in order.
  ASSERT_EQ(api.GetPropertyData(ref, c_device, 0, &a, 0, nullptr, 48, &written, ranges), kv_no_error);
  EXPECT_EQ(written, 48u);
  EXPECT_EQ(ranges[0].minimum, 44100.0);
  EXPECT_EQ(ranges[1].maximum, 48000.0);
  EXPECT_EQ(ranges[2].minimum, 88200.0);

  uint32_t ids[1] = {0};
  const kv_property_address_t owned = address(fc("ownd"));
  // The device owns the stream then the control; only the stream fits, and `written` is 4, not 6.
  ASSERT_EQ(api.GetPropertyData(ref, c_device, 0, &owned, 0, nullptr, 6, &written, ids), kv_no_error);
  EXPECT_EQ(written, 4u);
  EXPECT_EQ(ids[0], c_stream);
}

// Reads the current format with the fixture's typed getter: 16 channels of 32 bits give 64 bytes
// per frame, and one frame per packet makes bytes_per_packet equal to bytes_per_frame.
TEST_F(property_table_test, stream_formats_describe_16_packed_float_channels) {
  kv_stream_format_t format{};
  ASSERT_EQ(h.get_value(c_stream, fc("pft "), format), kv_no_error);
  EXPECT_EQ(format.sample_rate, 44100.0);
  EXPECT_EQ(format.format_id, fc("lpcm"));
  EXPECT_EQ(format.format_flags, 9u);
  EXPECT_EQ(format.bytes_per_packet, 64u);
  EXPECT_EQ(format.frames_per_packet, 1u);
  EXPECT_EQ(format.bytes_per_frame, 64u);
  EXPECT_EQ(format.channels_per_frame, 16u);
  EXPECT_EQ(format.bits_per_channel, 32u);

  kv_ranged_stream_format_t available[6]{};
  uint32_t written = 0;
  // sizeof available is 6 × 56 = 336, matching the table's 'pfta' size, so all six entries fit
  // exactly.
  ASSERT_EQ(h.get(c_stream, fc("pfta"), available, sizeof available, written), kv_no_error);
  ASSERT_EQ(written, sizeof available);
  for (size_t i = 0; i < 6; ++i) {
    // Each available format covers one rate only: its range's minimum and maximum equal the
    // format's own rate.
    EXPECT_EQ(available[i].format.sample_rate, available[i].rate_range.minimum);
    EXPECT_EQ(available[i].rate_range.minimum, available[i].rate_range.maximum);
    EXPECT_EQ(available[i].format.channels_per_frame, 16u);
  }
  EXPECT_EQ(available[5].rate_range.maximum, 192000.0);
}

TEST_F(property_table_test, channel_layout_labels_the_16_outputs_1_to_16) {
  std::vector<uint8_t> layout(332);
  uint32_t written = 0;
  // Output scope: in global scope 'srnd' answers only 52 bytes, too few for 16 descriptions.
  ASSERT_EQ(h.get(c_device, fc("srnd"), layout.data(), 332, written, kv_scope_output), kv_no_error);
  kv_channel_layout_header_t header{};
  std::memcpy(&header, layout.data(), sizeof header);
  EXPECT_EQ(header.tag, 0u);
  EXPECT_EQ(header.description_count, 16u);
  for (uint32_t c = 0; c < 16; ++c) {
    kv_channel_description_t d{};
    // Descriptions start after the 12-byte header and are 20 bytes apart, so channel c sits at 12
    // + 20·c, e.g. channel 15 at 312, ending at 332.
    std::memcpy(&d, layout.data() + 12 + 20 * c, sizeof d);
    EXPECT_EQ(d.label, c + 1);
  }
}

// The qualifier is the address of a string reference, 8 bytes; a 4-byte or null qualifier fails
// with a size error, while an unknown string succeeds and writes id 0.
TEST_F(property_table_test, uid_translations_need_an_8_byte_string_qualifier) {
  kv_holder_t device_uid(kv_string_create("Sonovane_driver_UID"));
  kv_holder_t box_uid(kv_string_create("Sonovane_driver_Box_UID"));
  kv_holder_t other(kv_string_create("something else"));
  const auto translate = [&](uint32_t selector, uint32_t qualifier_size, const void* qualifier, uint32_t& id) {
    uint32_t written = 0;
    return h.get(c_plugin, selector, &id, 4, written, kv_scope_global, qualifier_size, qualifier);
  };
  kv_ref_t q = device_uid.get();
  // Starts at 99 so the 0 written for an unmatched string is seen as written, not left over.
  uint32_t id = 99;
  EXPECT_EQ(translate(fc("uidd"), 8, &q, id), kv_no_error);
  EXPECT_EQ(id, c_device);
  q = other.get();
  EXPECT_EQ(translate(fc("uidd"), 8, &q, id), kv_no_error);
  EXPECT_EQ(id, 0u);
  EXPECT_EQ(translate(fc("uidd"), 4, &q, id), kv_error_bad_property_size);
  EXPECT_EQ(translate(fc("uidd"), 8, nullptr, id), kv_error_bad_property_size);
  q = box_uid.get();
  EXPECT_EQ(translate(fc("uidb"), 8, &q, id), kv_no_error);
  EXPECT_EQ(id, c_box);
  q = other.get();
  EXPECT_EQ(translate(fc("uidb"), 8, &q, id), kv_no_error);
  EXPECT_EQ(id, 0u);
}

// Object 99 is not among the five objects; the null address, size or data pointers each fail with
// an illegal-operation error rather than being written through.
TEST_F(property_table_test, calls_on_missing_objects_or_without_places_to_answer_fail_cleanly) {
  const kv_property_address_t a = address(fc("bcls"));
  uint32_t value = 0;
  uint32_t size = 0;
  EXPECT_FALSE(api.HasProperty(ref, 99, 0, &a));
  EXPECT_EQ(api.GetPropertyData(ref, 99, 0, &a, 0, nullptr, 4, &size, &value), kv_error_illegal_operation);
  EXPECT_EQ(api.GetPropertyDataSize(ref, 99, 0, &a, 0, nullptr, &size), kv_error_illegal_operation);
  EXPECT_EQ(api.GetPropertyData(ref, c_box, 0, nullptr, 0, nullptr, 4, &size, &value), kv_error_illegal_operation);
  EXPECT_EQ(api.GetPropertyData(ref, c_box, 0, &a, 0, nullptr, 4, nullptr, &value), kv_error_illegal_operation);
  EXPECT_EQ(api.GetPropertyData(ref, c_box, 0, &a, 0, nullptr, 4, &size, nullptr), kv_error_illegal_operation);
  EXPECT_EQ(api.GetPropertyDataSize(ref, c_box, 0, &a, 0, nullptr, nullptr), kv_error_illegal_operation);
  EXPECT_EQ(api.IsPropertySettable(ref, c_box, 0, &a, nullptr), kv_error_illegal_operation);
  EXPECT_EQ(api.SetPropertyData(ref, c_box, 0, &a, 0, nullptr, 4, nullptr), kv_error_illegal_operation);
  const kv_property_address_t who = address(fc("box#"));
  // 'box#' exists only on the plug-in, so asking the device for it is an unknown property, not an
  // illegal operation.
  EXPECT_EQ(api.GetPropertyData(ref, c_device, 0, &who, 0, nullptr, 4, &size, &value), kv_error_unknown_property);
}

}  // namespace
