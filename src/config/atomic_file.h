#pragma once

#include <sys/types.h>

#include <compare>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

// Replaces `target` with `text` in one step: the text goes to `target` with
// ".tmp" appended (mode `mode` from its creation), is flushed to disk and
// renamed over `target`, and the directory is flushed after the rename.
// Someone reading `target` at any moment finds the old or the new text,
// whole. On failure `target` stays as it was and false is returned.
bool write_file_atomically(const std::filesystem::path& target, std::string_view text, mode_t mode);

// Removes `target` so that the removal survives a crash; a missing file is
// not an error. False when it could not be removed.
bool remove_file_durably(const std::filesystem::path& target);

// What tells one version of a file from the next when every writer replaces
// it whole: a replaced file is a new inode with a new change time.
struct FileStamp {
  dev_t device = 0;
  ino_t inode = 0;
  int64_t size = 0;
  int64_t changed_ns = 0;

  bool operator==(const FileStamp&) const = default;
};

// The stamp of `path` now; nullopt when it does not exist or cannot be seen.
std::optional<FileStamp> file_stamp(const std::filesystem::path& path);
