// Sends the process log to a private file for the fixture's lifetime, so tests can check lines.
#pragma once

#include <fstream>
#include <sstream>
#include <string>

#include "foundation/lgr.h"
#include "support/temp_dir.h"

namespace devices_test {

class log_capture_t {
 public:
  log_capture_t() { lgr_init({dir_.file("log.txt"), lgr_lod_dbg, lgr_area_all, false}); }
  ~log_capture_t() { lgr_init({"", lgr_lod_err, lgr_area_all, false}); }
  std::string text() const {
    lgr_sync();
    std::ifstream in(dir_.file("log.txt"));
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
  }
  bool contains(const std::string& line) const { return text().find(line) != std::string::npos; }

 private:
  test_support::temp_dir_t dir_;
};

}  // namespace devices_test
