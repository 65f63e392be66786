#include "collect/log_walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <utility>

#include <simdjson.h>

namespace {

// Claude Code names a project directory after its working directory with
// the characters it does not keep replaced, so a name that is not UTF-8 was
// never written by it. Skipping such names also keeps every path we store
// in the configuration valid UTF-8.
bool wanted_name(std::string_view name) {
  return !name.empty() && name.front() != '.' && simdjson::validate_utf8(name);
}

class Walk {
 public:
  explicit Walk(std::string_view suffix) : _suffix(suffix) {}

  // Lists the directory `path` (opened as `dir_fd`, owned here), then the
  // directories below it, depth first. Each directory stays open while the
  // ones below it are walked, so they are opened by name, not by a path
  // resolved again from the root.
  void directory(int dir_fd, const std::string& path) {
    struct stat self {};
    if (::fstat(dir_fd, &self) != 0 || !_seen.emplace(self.st_dev, self.st_ino).second) {
      ::close(dir_fd);
      return;
    }
    DIR* listing = ::fdopendir(dir_fd);
    if (!listing) {
      ::close(dir_fd);
      return;
    }
    std::vector<std::string> below;
    while (const dirent* entry = ::readdir(listing)) {
      const std::string_view name = entry->d_name;
      if (!wanted_name(name)) continue;
      const bool log_name = name.size() > _suffix.size() && name.ends_with(_suffix);
      if (entry->d_type == DT_DIR) {
        below.emplace_back(name);
        continue;
      }
      if (entry->d_type == DT_REG && !log_name) continue;
      // A link, a regular log, or a file system that does not say the type.
      struct stat target {};
      if (::fstatat(dir_fd, entry->d_name, &target, 0) != 0) continue;
      if (S_ISDIR(target.st_mode)) {
        below.emplace_back(name);
      } else if (log_name && S_ISREG(target.st_mode)) {
        _logs.push_back({path + '/' + entry->d_name, static_cast<int64_t>(target.st_size)});
      }
    }
    for (const std::string& name : below) {
      const int sub_fd = ::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (sub_fd >= 0) directory(sub_fd, path + '/' + name);
    }
    ::closedir(listing);
  }

  std::vector<FoundLog> take() { return std::move(_logs); }

 private:
  std::string_view _suffix;
  std::set<std::pair<dev_t, ino_t>> _seen;
  std::vector<FoundLog> _logs;
};

}  // namespace

std::vector<FoundLog> find_logs(const std::filesystem::path& root, std::string_view suffix) {
  const std::string top = root.string();
  const int fd = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return {};
  Walk walk(suffix);
  walk.directory(fd, top);
  return walk.take();
}
