#pragma once

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

// The configuration: a JSON object whose keys keep the order in which they
// were read, followed by keys added later. Keys we do not know are carried
// along and written back in place. One per process, owned by QuelApp.
using Config = nlohmann::ordered_json;

// "<home>/.quellmark" and "<home>/.quellmark/config.json".
std::filesystem::path app_dir(const std::filesystem::path& home);
std::filesystem::path config_path(const std::filesystem::path& home);

// Creates "<home>/.quellmark" (mode 0700) when it is missing; false when it
// cannot be made.
bool make_app_dir(const std::filesystem::path& home);

// Reads the configuration under `home`. Never fails: a missing, unreadable or
// invalid file, or one whose top level is not an object, gives an empty object.
Config load_config(const std::filesystem::path& home);

// The exact text written for `cfg`: two-space indentation, ": " after keys,
// ASCII only with lower-case \u escapes, "{}" for an empty object, and no
// newline at the end.
std::string config_text(const Config& cfg);

// Replaces the file under `home` with `cfg` in one step: the directory is
// created with mode 0700 when missing, the text goes to "config.json.tmp"
// (mode 0600 from its creation), is flushed to disk and renamed over the
// file, and the directory is flushed after the rename. On failure the
// previous file stays as it was and false is returned.
bool save_config(const Config& cfg, const std::filesystem::path& home);
