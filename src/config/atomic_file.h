#pragma once

#include <filesystem>
#include <string_view>

// Replaces `target` with `text` in one step, for files only the user may
// read: `target`'s directory is created with mode 0700 when missing, the text
// goes to `target` + ".tmp" (mode 0600 from its creation), is flushed to disk
// and renamed over `target`, and the directory is flushed after the rename.
// On failure the previous file stays as it was, the temporary file is
// removed, and false is returned.
bool replace_file(const std::filesystem::path& target, std::string_view text);
