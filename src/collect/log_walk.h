#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

// A log file found by find_logs, with its size when it was found.
struct FoundLog {
  std::string path;
  int64_t size = 0;
};

// Every regular file whose name ends in `suffix`, at any depth below `root`
// (directly inside it too), in file-system listing order (not sorted).
// Names beginning with a dot are skipped, of directories and of files, and
// so are names that are not valid UTF-8. Symbolic links are followed; each
// directory is walked once however many links lead to it, so a link cycle
// ends the walk instead of repeating it. What cannot be listed or measured
// is left out; a missing `root` gives an empty list.
std::vector<FoundLog> find_logs(const std::filesystem::path& root, std::string_view suffix);
