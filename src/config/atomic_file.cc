/*
 * Replaces files whole through a temporary sibling and a rename, removes files durably, and reads
 * a file's identity stamp. write_file_atomically writes and fsyncs the temporary, renames it over
 * the target and then fsyncs the directory. remove_file_durably does the same directory flush
 * after its unlink. file_stamp copies stat fields into a FileStamp.
 */
#include "config/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace fs = std::filesystem;

namespace {

bool write_all(int fd, std::string_view text) {
  size_t written = 0;
  while (written < text.size()) {
    // write may accept fewer bytes than asked, so the loop carries on from the offset reached.
    const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0) {
      // A signal interrupting the call is retried; any other error ends the write.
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
  // Flushing the directory records its entries, the renamed or removed name, on disk.
  const bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

bool write_temporary(const fs::path& tmp, std::string_view text, mode_t mode) {
  // O_TRUNC empties a leftover temporary; the mode given here only applies when the file is
  // created.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return false;
  // A stale temporary file from an older save may carry wider permissions.
  bool ok = ::fchmod(fd, mode) == 0 && write_all(fd, text) && ::fsync(fd) == 0;
  // close runs even after an earlier step failed, and a failing close also fails the write.
  ok = ::close(fd) == 0 && ok;
  return ok;
}

fs::path directory_of(const fs::path& target) {
  // A bare file name lies in the current directory.
  return target.has_parent_path() ? target.parent_path() : fs::path(".");
}

}  // namespace

bool write_file_atomically(const fs::path& target, std::string_view text, mode_t mode) {
  fs::path tmp = target;
  tmp += ".tmp";
  // On any failure the temporary is unlinked; the target is untouched because no rename happened.
  if (!write_temporary(tmp, text, mode) || ::rename(tmp.c_str(), target.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return false;
  }
  // The rename is durable only once the directory itself is on disk.
  sync_directory(directory_of(target));
  // The directory flush's result is not checked; the new text is already in place under the
  // target's name.
  return true;
}

bool remove_file_durably(const fs::path& target) {
  // ENOENT counts as success, so a missing file returns true without a directory flush.
  if (::unlink(target.c_str()) != 0) return errno == ENOENT;
  sync_directory(directory_of(target));
  return true;
}

std::optional<FileStamp> file_stamp(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  return FileStamp{.device = info.st_dev,
                   .inode = info.st_ino,
                   .size = static_cast<int64_t>(info.st_size),
                   .changed_ns = static_cast<int64_t>(info.st_ctim.tv_sec) * 1'000'000'000 +
                                 info.st_ctim.tv_nsec};
}
