#pragma once

#include <filesystem>
#include <optional>

// An advisory lock (flock) on "<home>/.quellmark", held while a program syncs
// or saves there, so that two programs on one home (the status-bar program
// and an agent, or two agents) never upload the same usage at once or write
// its files over each other. The kernel releases it when the holder ends,
// however it ends.
class DataDirLock {
 public:
  enum class Wait { no, yes };

  // Takes the lock, creating the directory (mode 0700) when it is missing.
  // With Wait::no, nullopt when another program holds it; with Wait::yes,
  // waits for it. A directory that cannot be made or opened, or a file system
  // without locks, gives a lock that holds nothing: the program then works as
  // if it were alone, as it would without this lock.
  static std::optional<DataDirLock> take(const std::filesystem::path& home, Wait wait);

  DataDirLock(DataDirLock&& other) noexcept;
  DataDirLock& operator=(DataDirLock&&) = delete;
  DataDirLock(const DataDirLock&) = delete;
  DataDirLock& operator=(const DataDirLock&) = delete;
  // Releases the lock.
  ~DataDirLock();

 private:
  explicit DataDirLock(int fd) : _fd(fd) {}
  int _fd;  // -1 when nothing is held
};
