#include "config/config.h"

#include <fstream>
#include <sstream>

#include "config/atomic_file.h"

namespace fs = std::filesystem;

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
  return cfg.dump(2, ' ', /*ensure_ascii=*/true, Config::error_handler_t::replace);
}

bool save_config(const Config& cfg, const fs::path& home) {
  return replace_file(config_path(home), config_text(cfg));
}
