/*
 * Takes the data-directory lock by opening the app directory read-only and calling flock on that
 * descriptor, retrying while a signal interrupts the call. The returned object owns the
 * descriptor: a move hands it over and leaves -1 behind, and destruction closes it.
 */
#include "config/data_dir_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "config/config.h"

std::optional<DataDirLock> DataDirLock::take(const std::filesystem::path& home, Wait wait) {
  make_app_dir(home);
  const int fd = ::open(app_dir(home).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return DataDirLock(-1);
  const int operation = wait == Wait::yes ? LOCK_EX : LOCK_EX | LOCK_NB;
  int locked;
  while ((locked = ::flock(fd, operation)) != 0 && errno == EINTR) {
  }
  if (locked == 0) return DataDirLock(fd);
  // errno is read before close, which may overwrite it.
  const bool held_elsewhere = errno == EWOULDBLOCK;
  ::close(fd);
  if (held_elsewhere) return std::nullopt;
  return DataDirLock(-1);
}

DataDirLock::DataDirLock(DataDirLock&& other) noexcept : _fd(std::exchange(other._fd, -1)) {}

DataDirLock::~DataDirLock() {
  // Closing the only descriptor of the open directory releases the lock.
  if (_fd >= 0) ::close(_fd);
}
