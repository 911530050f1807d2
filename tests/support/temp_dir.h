// A private temporary folder removed with everything in it when the object goes away.
#pragma once

#include <string>

namespace test_support {

class temp_dir_t {
 public:
  temp_dir_t();
  ~temp_dir_t();
  temp_dir_t(const temp_dir_t&) = delete;
  temp_dir_t& operator=(const temp_dir_t&) = delete;
  /// The folder's path, without a trailing slash.
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

/// Sets an environment variable for the lifetime of the object, restoring the old value.
class scoped_env_t {
 public:
  scoped_env_t(const char* name, const std::string& value);
  ~scoped_env_t();
  scoped_env_t(const scoped_env_t&) = delete;
  scoped_env_t& operator=(const scoped_env_t&) = delete;

 private:
  std::string name_;
  std::string old_;
  bool had_old_ = false;
};

}  // namespace test_support
