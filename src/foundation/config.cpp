/*
 * Finds per-user folders through the XDG base-directory variables, reads config.json into a
 * config_t and sets up the logger from it. read_from_file creates the folders, reads the file when
 * it is there, makes lgr_file_folder end in '/', then parses the logger keys; a parse or type
 * error goes to s_alert and the configuration comes back as far as it was read.
 * lgr_setup_for_instance stores the result in g_config, picks an explicit log file or a dated name
 * in the log folder, prunes old logs there and initialises the logger.
 */
#include "foundation/config.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <vector>

#include "foundation/json_number.h"

// Filled by lgr_setup_for_instance.
config_t g_config;

std::function<void(const std::string&, const std::string&)> config_t::s_alert =
    [](const std::string& title, const std::string& text) {
      std::fprintf(stderr, "%s %s\n", title.c_str(), text.c_str());
    };

namespace {

// With XDG_CONFIG_HOME unset or relative and HOME=/home/u, config_folder gives
// "/home/u/.config/<product_id>".
std::string xdg_folder(const char* variable, const char* home_fallback, const char* product_id) {
  const char* base = std::getenv(variable);
  std::string folder;
  if (base != nullptr && base[0] == '/') {
    folder = base;
  } else {
    const char* home = std::getenv("HOME");
    folder = std::string(home != nullptr ? home : "") + "/" + home_fallback;
  }
  return folder + "/" + product_id;
}

bool make_folders(const std::string& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  return !ec;
}

bool read_whole_file(const std::string& path, std::string& text, int& error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // read_from_file compares this errno, left by the failed open, with ENOENT.
    error = errno;
    return false;
  }
  std::ostringstream contents;
  contents << in.rdbuf();
  text = contents.str();
  return true;
}

void parse_logger_keys(config_t& config, const std::string& text) {
  // The document is stored before the object check, so a non-object document stays in
  // config.document even though the call throws. An empty text also throws here, which
  // read_from_file reports.
  config.document = nlohmann::json::parse(text);
  const auto& doc = config.document;
  if (!doc.is_object()) throw std::runtime_error("the configuration is not a JSON object");
  if (doc.contains("lgr_file_folder")) config.lgr_file_folder = doc.at("lgr_file_folder").get<std::string>();
  if (doc.contains("lgr_file")) config.lgr_file = doc.at("lgr_file").get<std::string>();
  // json_number::get throws type_error for a value uint32_t cannot hold exactly, such as -1 or
  // 1.5; the catch in read_from_file reports it and keeps keys already read.
  if (doc.contains("lgr_area")) config.lgr_area = json_number::get<uint32_t>(doc.at("lgr_area"));
  if (doc.contains("lgr_lod")) {
    const auto& lod = doc.at("lgr_lod");
    config.lgr_lod = lod.is_string() ? lgr_lod_from_str(lod.get<std::string>().c_str())
                                     : static_cast<lgr_lod_e>(json_number::get<int32_t>(lod));
  }
}

void report_config_error(const std::string& path, const char* what) {
  std::fprintf(stderr,
               "config_t::read_from_file exception during reading file: %s and parsing JSON, it says: %s\n",
               path.c_str(), what);
  config_t::s_alert("Config read error!", std::string("config_t::read_from_file exception during reading file : ") +
                                              path + " and parsing JSON, it says : " + what);
}

}  // namespace

std::string config_folder(const char* product_id) { return xdg_folder("XDG_CONFIG_HOME", ".config", product_id); }

std::string log_folder(const char* product_id) { return xdg_folder("XDG_STATE_HOME", ".local/state", product_id); }

std::string cache_folder(const char* product_id) { return xdg_folder("XDG_CACHE_HOME", ".cache", product_id); }

config_t config_t::read_from_file(const char* product_id, config_front_end_e front_end) {
  config_t config;
  const std::string logs = log_folder(product_id);
  const std::string folder = config_folder(product_id);
  config.file_path = folder + "/config.json";

  std::string text;
  if (front_end == config_front_end_e::standalone) {
    // The log folder holds without a config file too: the current directory is wherever the
    // application happened to be started (a home folder, a project), no place for log files.
    make_folders(logs);
    config.lgr_file_folder = logs + "/";
    int error = 0;
    // A missing file leaves the defaults with the log folder already set.
    if (!read_whole_file(config.file_path, text, error)) {
      // The file is optional and most users never write one: only a file that is there and
      // cannot be read is worth a line.
      if (error != ENOENT) std::fprintf(stderr, "Error reading config.json file: %s\n", std::strerror(error));
      return config;
    }
  } else {
    make_folders(logs);
    make_folders(folder);
    config.lgr_file_folder = logs;
    std::error_code ec;
    int error = 0;
    // A missing file or a directory leaves text empty; read errors are not reported on this path.
    if (std::filesystem::exists(config.file_path, ec) && !std::filesystem::is_directory(config.file_path, ec)) {
      read_whole_file(config.file_path, text, error);
    }
  }
  // The plug-in path arrives here without the slash; log file names and clean_files_older_than
  // append names directly to this folder.
  if (config.lgr_file_folder.empty() || config.lgr_file_folder.back() != '/') config.lgr_file_folder += '/';
  // Only plug-ins skip an empty text; the standalone path parses it and reports the error.
  if (text.empty() && front_end == config_front_end_e::plugin) return config;

  try {
    parse_logger_keys(config, text);
  } catch (const std::exception& e) {
    report_config_error(config.file_path, e.what());
  }
  return config;
}

// Year, month and day are joined without zero padding; instance 0 adds no suffix, instance 3 adds
// "-3" before ".txt".
std::string config_t::gen_log_file_name(const std::string& prefix, int64_t time_s, int64_t instance) {
  const time_t t = static_cast<time_t>(time_s);
  tm local{};
  localtime_r(&t, &local);
  std::string name = prefix + "-" + std::to_string(local.tm_year + 1900) + std::to_string(local.tm_mon + 1) +
                     std::to_string(local.tm_mday);
  if (instance != 0) name += "-" + std::to_string(instance);
  return name + ".txt";
}

namespace {

template <typename... A>
void report_clean_error(bool to_logger, const char* format, A... args) {
  if (to_logger) {
    lgr_err(lgr_area_file_maintenance, format, args...);
  } else {
    std::fprintf(stderr, format, args...);
    std::fputc('\n', stderr);  // a line of its own, not glued to whatever is printed next
  }
}

// Some filesystems report DT_UNKNOWN; lstat then decides without following a symbolic link.
bool is_regular_file(const std::string& path, const dirent* entry) {
  if (entry->d_type == DT_REG) return true;
  if (entry->d_type != DT_UNKNOWN) return false;
  struct stat info{};
  return lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

}  // namespace

// folder must end with '/', since entry names are appended to it directly.
void clean_files_older_than(const std::string& folder, const std::string& pattern, int64_t age_s,
                            bool report_to_logger) {
  // Only files modified strictly before this instant are deleted.
  const int64_t cutoff = static_cast<int64_t>(std::time(nullptr)) - age_s;
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) {
    report_clean_error(report_to_logger, "Error: in: %s cannot open dir: %s errno: %d", "clean_files_older_than",
                       folder.c_str(), errno);
    return;
  }
  // regex_match must cover the whole name, ignoring case; a malformed pattern throws
  // std::regex_error from here.
  const std::regex matcher(pattern, std::regex::ECMAScript | std::regex::icase);
  std::vector<std::string> old_files;
  while (const dirent* entry = readdir(dir)) {
    const std::string path = folder + entry->d_name;
    if (!is_regular_file(path, entry) || !std::regex_match(entry->d_name, matcher)) continue;
    struct stat info{};
    if (stat(path.c_str(), &info) == 0 && info.st_mtime < cutoff) old_files.push_back(path);
  }
  closedir(dir);
  // Deleting only after closedir keeps the directory unchanged while readdir walks it, since
  // whether removed entries still show up is unspecified.
  for (const auto& path : old_files) {
    if (unlink(path.c_str()) != 0) {
      report_clean_error(report_to_logger, "Error: in: %s cannot delete file: %s errno: %d", "clean_files_older_than",
                         path.c_str(), errno);
    }
  }
}

void lgr_setup_for_instance(int64_t instance, config_front_end_e front_end) {
  // Both front ends go through read_from_file, which differ only in how a missing file is treated.
  g_config = config_t::read_from_file(c_product_id, front_end);
  lgr_init_t init;
  init.announce = true;
  init.lod = g_config.lgr_lod;
  init.area = g_config.lgr_area;
  // An explicit log file path takes precedence and skips the pruning below.
  if (!g_config.lgr_file.empty()) {
    init.output = g_config.lgr_file;
  } else {
    init.output = g_config.lgr_file_folder +
                  config_t::gen_log_file_name("tavlin.", static_cast<int64_t>(std::time(nullptr)), instance);
    if (!g_config.lgr_file_folder.empty()) {
      // 25200 seconds is seven hours; as a regex, "tavlin.*" matches any name starting with
      // "tavlin", in any case, because '.' stands for any character.
      clean_files_older_than(g_config.lgr_file_folder, "tavlin.*", 25200, false);
    }
  }
  lgr_init(init);
}
