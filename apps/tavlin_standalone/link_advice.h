// What the front ends tell a user who wants the "Sonovane Link" device while its daemon,
// sonovane-link, is not running: how to start it from this installation.
#pragma once

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

namespace standalone_app {

constexpr const char* c_link_absent_title = "Sonovane Link is not running";

/// How to start sonovane-link for a program installed in `program_folder`: through its user
/// unit when one is installed beside it (bin/../lib/systemd/user), else the program itself
/// when it is in the same folder (a build tree).
std::string link_start_advice(const std::filesystem::path& program_folder);
/// The same for the folder of the running executable.
std::string link_start_advice();
/// Whether a settings document names the Link device as the input.
bool settings_input_is_link(const nlohmann::json& settings_doc);
/// The same for a settings file; false when it cannot be read or parsed.
bool settings_file_input_is_link(const std::string& path);
/// The window's warning when the settings file's input is the Link device and it is absent.
std::string link_absent_warning_text();

}  // namespace standalone_app
