// Points the per-user configuration and log folders at a private temporary folder, and
// optionally writes a config.json that sends the log to a file the test can read.
#pragma once

#include <memory>
#include <string>

#include "support/temp_dir.h"

namespace test_support {

class isolated_home_t {
 public:
  /// With `log_to_file`, config.json sends every log line ("dbg", all areas) to log_path().
  explicit isolated_home_t(bool log_to_file = true);
  ~isolated_home_t();

  const temp_dir_t& dir() const { return dir_; }
  std::string config_dir() const;
  std::string state_dir() const;
  std::string log_path() const { return dir_.file("test-log.txt"); }
  /// Writes config.json with `text` as its whole content.
  void write_config(const std::string& text) const;
  /// The log file's content so far (flushes the logger first).
  std::string log() const;

 private:
  temp_dir_t dir_;
  std::unique_ptr<scoped_env_t> config_env_;
  std::unique_ptr<scoped_env_t> state_env_;
};

}  // namespace test_support
