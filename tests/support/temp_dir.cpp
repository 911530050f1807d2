/*
 * Creates a uniquely named folder under the system temporary folder and removes it recursively on
 * destruction. Also sets an environment variable for a scope and restores or unsets it afterwards.
 */
#include "support/temp_dir.h"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace test_support {

temp_dir_t::temp_dir_t() {
  std::string pattern = (std::filesystem::temp_directory_path() / "tavlin-test-XXXXXX").string();
  // mkdtemp replaces the trailing XXXXXX in place and creates the folder with owner-only
  // permissions.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

temp_dir_t::~temp_dir_t() {
  std::error_code ec;
  // The error_code overload keeps the destructor from throwing when removal fails.
  std::filesystem::remove_all(path_, ec);
}

scoped_env_t::scoped_env_t(const char* name, const std::string& value) : name_(name) {
  // Whether the variable existed decides if the destructor restores the old value or unsets it.
  if (const char* old = std::getenv(name)) {
    old_ = old;
    had_old_ = true;
  }
  setenv(name, value.c_str(), 1);
}

scoped_env_t::~scoped_env_t() {
  if (had_old_) {
    setenv(name_.c_str(), old_.c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

}  // namespace test_support
