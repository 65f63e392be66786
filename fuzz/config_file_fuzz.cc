// The configuration file: whatever it holds, loading it, saving what was
// loaded and loading that again gives the same text, and the file saved is
// that text. The home directory lives in /dev/shm when there is one, where
// the save's flushes to disk cost nothing.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "config/config.h"

namespace fs = std::filesystem;

namespace {

fs::path make_home() {
  const fs::path base = fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
  std::string pattern = (base / "quellmark-fuzz-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) std::abort();
  fs::create_directories(app_dir(pattern));
  return pattern;
}

std::string read_all(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const fs::path home = make_home();
  std::ofstream(config_path(home), std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  const Config loaded = load_config(home);
  const std::string text = config_text(loaded);
  if (!save_config(loaded, home)) std::abort();
  if (read_all(config_path(home)) != text) std::abort();
  if (config_text(load_config(home)) != text) std::abort();
  return 0;
}
