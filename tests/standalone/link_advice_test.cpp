// What the front ends advise when the Link device is wanted but sonovane-link is not running:
// the user unit of an installation, the program of a build tree, or neither.
#include "link_advice.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using standalone_app::link_start_advice;
using standalone_app::settings_file_input_is_link;
using standalone_app::settings_input_is_link;

// Three prefix layouts: a user service unit, the program in bin, or neither. Only the start of the
// advice is compared (rfind at 0), so any text after it is allowed.
TEST(link_advice, names_the_way_to_start_the_daemon_from_this_installation) {
  struct case_t {
    const char* beside_bin;  // a file created relative to the prefix, or nullptr
    std::string expected_start;
  };
  for (const auto& c : {case_t{"lib/systemd/user/sonovane-link.service", "Start it with \"systemctl --user start sonovane-link\""},
                        case_t{"bin/sonovane-link", "Start it with \"<bin>/sonovane-link\"."},
                        case_t{nullptr, "Start sonovane-link, the program that publishes it."}}) {
    // A new prefix for each case keeps one case's files out of the next.
    test_support::temp_dir_t prefix;
    const fs::path bin = fs::path(prefix.path()) / "bin";
    fs::create_directories(bin);
    if (c.beside_bin != nullptr) {
      fs::create_directories((fs::path(prefix.path()) / c.beside_bin).parent_path());
      std::ofstream(fs::path(prefix.path()) / c.beside_bin) << "\n";
    }
    std::string expected = c.expected_start;
    // "<bin>" (5 characters) is replaced with the real bin directory of this prefix.
    if (const auto at = expected.find("<bin>"); at != std::string::npos) expected.replace(at, 5, bin.string());
    EXPECT_EQ(link_start_advice(bin).rfind(expected, 0), 0u) << link_start_advice(bin);
  }
}

// Only an input_device object whose device_name is the Link device's name counts; a number, a
// plain string, a render_device or a top-level array give false.
TEST(link_advice, reads_the_input_of_a_settings_document_by_type) {
  for (const auto& [text, is_link] : std::initializer_list<std::pair<const char*, bool>>{
           {R"({"input_device": {"device_name": "Sonovane Link", "device_uid": "sonovane-link"}})", true},
           {R"({"input_device": {"device_name": "Sim Input"}})", false},
           {R"({"render_device": {"device_name": "Sonovane Link"}})", false},
           {R"({"input_device": {"device_name": 7}})", false},
           {R"({"input_device": "Sonovane Link"})", false},
           {R"(["Sonovane Link"])", false}}) {
    EXPECT_EQ(settings_input_is_link(nlohmann::json::parse(text)), is_link) << text;
  }
  test_support::temp_dir_t dir;
  std::ofstream(dir.file("link.json")) << R"({"input_device": {"device_name": "Sonovane Link"}})";
  std::ofstream(dir.file("broken.json")) << R"({"input_device": {"device_name": "Sonovane Link")";
  // Given a file, it reports false for unparseable or missing files instead of failing.
  EXPECT_TRUE(settings_file_input_is_link(dir.file("link.json")));
  EXPECT_FALSE(settings_file_input_is_link(dir.file("broken.json")));
  EXPECT_FALSE(settings_file_input_is_link(dir.file("missing.json")));
}

}  // namespace
