/*
 * Builds the advice shown when the Link device is absent and tells whether a settings document
 * chooses it as input. The advice prefers a user unit installed at ../lib/systemd/user beside the
 * program folder, then a daemon program in that folder, then a general sentence. The form without
 * arguments locates the running executable through /proc/self/exe.
 */
#include "link_advice.h"

#include <fstream>

#include "standalone/standalone_processor.h"

namespace standalone_app {

std::string link_start_advice(const std::filesystem::path& program_folder) {
  std::error_code ec;
  const auto unit = program_folder.parent_path() / "lib" / "systemd" / "user" / "sonovane-link.service";
  // The error_code form turns unreadable paths into "not a file" instead of throwing.
  if (std::filesystem::is_regular_file(unit, ec)) {
    return "Start it with \"systemctl --user start sonovane-link\"; once enabled it starts at every login "
           "(\"systemctl --user enable sonovane-link\").";
  }
  const auto program = program_folder / "sonovane-link";
  if (std::filesystem::is_regular_file(program, ec)) return "Start it with \"" + program.string() + "\".";
  return "Start sonovane-link, the program that publishes it.";
}

std::string link_start_advice() {
  std::error_code ec;
  // Resolving the link gives the real folder even when started through a symlink; on failure the
  // working directory is used.
  const auto exe = std::filesystem::canonical("/proc/self/exe", ec);
  return link_start_advice(ec ? std::filesystem::current_path() : exe.parent_path());
}

bool settings_input_is_link(const nlohmann::json& settings_doc) {
  if (!settings_doc.is_object()) return false;
  const auto input = settings_doc.find("input_device");
  if (input == settings_doc.end() || !input->is_object()) return false;
  const auto name = input->find("device_name");
  // Every step checks the shape, so a document of any form gives false rather than throwing.
  return name != input->end() && name->is_string() && name->get<std::string>() == c_sv_device_name;
}

bool settings_file_input_is_link(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // Unparsable JSON comes back discarded, which is not an object, so it gives false.
  return in && settings_input_is_link(nlohmann::json::parse(in, nullptr, false));
}

std::string link_absent_warning_text() {
  return "The input chosen in the settings is Sonovane Link, but sonovane-link, which publishes it, is not running. " +
         link_start_advice() + " It becomes the input again as soon as it is running.";
}

}  // namespace standalone_app
