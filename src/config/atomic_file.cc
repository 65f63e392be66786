#include "config/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace fs = std::filesystem;

namespace {

constexpr mode_t PRIVATE_DIR_MODE = 0700;
constexpr mode_t PRIVATE_FILE_MODE = 0600;

// Creates `dir` and its missing parents; the directories made get `mode`.
bool make_dirs(const fs::path& dir, mode_t mode) {
  if (fs::is_directory(dir)) return true;
  if (dir.has_parent_path() && dir.parent_path() != dir && !make_dirs(dir.parent_path(), mode)) {
    return false;
  }
  return ::mkdir(dir.c_str(), mode) == 0 || errno == EEXIST;
}

bool write_all(int fd, std::string_view text) {
  size_t written = 0;
  while (written < text.size()) {
    const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    written += static_cast<size_t>(n);
  }
  return true;
}

bool sync_directory(const fs::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

bool write_temporary(const fs::path& tmp, std::string_view text) {
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, PRIVATE_FILE_MODE);
  if (fd < 0) return false;
  // A stale temporary file from an older save may carry wider permissions.
  bool ok = ::fchmod(fd, PRIVATE_FILE_MODE) == 0 && write_all(fd, text) && ::fsync(fd) == 0;
  ok = ::close(fd) == 0 && ok;
  return ok;
}

}  // namespace

bool replace_file(const fs::path& target, std::string_view text) {
  const fs::path dir = target.parent_path();
  fs::path tmp = target;
  tmp += ".tmp";
  if (!make_dirs(dir, PRIVATE_DIR_MODE)) return false;
  if (!write_temporary(tmp, text) || ::rename(tmp.c_str(), target.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return false;
  }
  // The rename is durable only once the directory itself is on disk.
  sync_directory(dir);
  return true;
}
