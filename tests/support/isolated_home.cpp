/*
 * Points the per-user config and state folders at subfolders of a private temporary folder through
 * scoped environment variables, and can write a config.json that sends debug logging to a file
 * inside it. Members are built in declaration order (the folder, then the config variable, then
 * the state variable) and torn down in reverse, so both variables are restored before the folder
 * is removed.
 */
#include "support/isolated_home.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include "foundation/lgr.h"

namespace test_support {

isolated_home_t::isolated_home_t(bool log_to_file)
    : config_env_(std::make_unique<scoped_env_t>("XDG_CONFIG_HOME", dir_.file("config"))),
      state_env_(std::make_unique<scoped_env_t>("XDG_STATE_HOME", dir_.file("state"))) {
  // The log file lives in the temporary folder, so each test reads only its own lines through
  // log().
  if (log_to_file) write_config(R"({"lgr_file": ")" + log_path() + R"(", "lgr_lod": "dbg"})");
}

isolated_home_t::~isolated_home_t() {
  // Leave no logger output pointing into the folder that is about to go away.
  lgr_init(lgr_init_t{"", lgr_lod_err, lgr_area_all, false});
}

std::string isolated_home_t::config_dir() const { return dir_.file("config") + "/com.kelvadorine.tavlin"; }

std::string isolated_home_t::state_dir() const { return dir_.file("state") + "/com.kelvadorine.tavlin"; }

void isolated_home_t::write_config(const std::string& text) const {
  // The app subfolder does not exist yet in a fresh home; the trunc stream below replaces any
  // earlier config.
  std::filesystem::create_directories(config_dir());
  std::ofstream(config_dir() + "/config.json", std::ios::trunc) << text;
}

std::string isolated_home_t::log() const {
  // Lines the logger still holds are written out first; a missing log file yields an empty string.
  lgr_sync();
  std::ifstream in(log_path());
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace test_support
