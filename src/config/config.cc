/*
 * Locates, loads, formats and saves the JSON configuration under a home directory. save_config
 * creates the app directory and hands the formatted text to write_file_atomically. load_config
 * falls back to an empty object for any file it cannot use.
 */
#include "config/config.h"

#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include "config/atomic_file.h"

namespace fs = std::filesystem;

namespace {

constexpr mode_t APP_DIR_MODE = 0700;
constexpr mode_t CONFIG_FILE_MODE = 0600;

// Creates `dir` and its missing parents; the directories made get `mode`.
bool make_dirs(const fs::path& dir, mode_t mode) {
  if (fs::is_directory(dir)) return true;
  // Parents are made first by recursion; the parent_path() != dir check stops at the root, whose
  // parent is itself.
  if (dir.has_parent_path() && dir.parent_path() != dir && !make_dirs(dir.parent_path(), mode)) {
    return false;
  }
  // EEXIST counts as success, which covers a directory made between the check above and this call.
  return ::mkdir(dir.c_str(), mode) == 0 || errno == EEXIST;
}

}  // namespace

fs::path app_dir(const fs::path& home) { return home / ".quellmark"; }

fs::path config_path(const fs::path& home) { return app_dir(home) / "config.json"; }

Config load_config(const fs::path& home) {
  std::ifstream in(config_path(home), std::ios::binary);
  if (!in) return Config::object();
  std::stringstream text;
  text << in.rdbuf();
  // A broken file is not reported: the next save writes a fresh one.
  Config cfg = Config::parse(text.str(), nullptr, /*allow_exceptions=*/false);
  return cfg.is_object() ? cfg : Config::object();
}

std::string config_text(const Config& cfg) {
  // The replace handler writes U+FFFD for invalid UTF-8 instead of throwing during the dump.
  return cfg.dump(2, ' ', /*ensure_ascii=*/true, Config::error_handler_t::replace);
}

bool make_app_dir(const fs::path& home) { return make_dirs(app_dir(home), APP_DIR_MODE); }

bool save_config(const Config& cfg, const fs::path& home) {
  return make_app_dir(home) &&
         write_file_atomically(config_path(home), config_text(cfg), CONFIG_FILE_MODE);
}
