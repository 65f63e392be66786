#pragma once

#include <filesystem>
#include <optional>

// The spend totals of the last successful fetch, kept beside the
// configuration in "<home>/.quellmark/totals.json" so that other programs
// (panel plugins running `quellmark-agent --today`) can show them without
// asking the backend. The configuration file's format stays as it is.
struct SavedTotals {
  double fetched_at = 0;  // seconds since the Unix epoch
  double today_usd = 0;
  double total_usd = 0;
};

std::filesystem::path totals_path(const std::filesystem::path& home);

// Replaces the file atomically, readable only by the user; false on failure,
// leaving the previous file as it was.
bool save_totals(const SavedTotals& totals, const std::filesystem::path& home);

// The saved totals; nullopt when the file is missing, unreadable, or lacks a
// number for any of the three.
std::optional<SavedTotals> load_totals(const std::filesystem::path& home);
