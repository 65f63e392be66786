#pragma once

#include <filesystem>
#include <string>
#include <string_view>

// A fresh directory, removed with everything in it when the object dies.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return _path; }

  // Writes `content` to `relative`, creating the directories on the way.
  std::filesystem::path write(const std::filesystem::path& relative, std::string_view content) const;
  // Appends `content` to `relative`.
  void append(const std::filesystem::path& relative, std::string_view content) const;

 private:
  std::filesystem::path _path;
};

// The whole content of `file`, or "" when it cannot be read.
std::string read_file(const std::filesystem::path& file);
