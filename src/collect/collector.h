#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "collect/price_file.h"
#include "collect/usage_event.h"
#include "collect/usage_source.h"
#include "config/config.h"

class Clock;

// Claude Code session logs: "*.jsonl" at any depth below these directories
// of the home directory (newer releases keep their projects under
// ".config/claude"). Names beginning with a dot are skipped; directory
// symlinks are followed.
inline constexpr std::array<std::string_view, 2> CLAUDE_GLOBS = {
    ".claude/projects/**/*.jsonl", ".config/claude/projects/**/*.jsonl"};

// Cursor's state database, below the home directory.
inline constexpr std::string_view CURSOR_DB =
    "Library/Application Support/Cursor/User/globalStorage/state.vscdb";

// Reads the local sources of AI usage and returns, at each poll, what is new
// since the last read. Every source has a staged position, moved by every
// read, and a committed one, moved only by commit() after the events were
// sent, and kept in the configuration.
//
// The Collector holds a reference to `cfg` (owned by QuelApp, which outlives
// it): it reads its committed positions from it once and writes them back at
// each commit(). Only one thread calls it, one poll at a time.
class Collector {
 public:
  // `codex_home` is Codex CLI's folder; empty for "<home>/.codex".
  Collector(Config& cfg, std::filesystem::path home, const Clock& clock,
            const std::filesystem::path& codex_home = {});

  // New Claude Code usage, in listing order of the logs and line order within
  // a log; stages the byte offset reached in every log read. The copies of one
  // response (same event_key) become one event: the copy with the largest
  // token total, at the place of the first. A log that cannot
  // be measured, opened or read is skipped and tried again at the next poll.
  std::vector<UsageEvent> claude_events();

  // New Cursor messages in ascending row-id order; stages the row id reached.
  // The first sight of the database only records where its table ends.
  // On a database error, returns what was gathered and stages nothing.
  std::vector<UsageEvent> cursor_events();

  // The sources read after Claude Code and Cursor, in the order the poll
  // reads them: Codex CLI, Gemini CLI.
  const std::vector<std::unique_ptr<UsageSource>>& sources() const { return _sources; }

  // Promotes every staged position to committed and saves the configuration.
  // Returns the save's result; the positions in memory have moved either way.
  bool commit();

  // Takes the committed positions from the configuration again, after it was
  // replaced by what another program saved; staged positions are dropped.
  void reload_positions();

  // Forgets the positions a failed poll staged, so the next poll reads the
  // same usage again. A first-sight Cursor baseline is kept: it reports
  // nothing, so nothing is lost by keeping it.
  void discard_staged();

  // One log line of the log at `path` as an event, or nothing for a line that
  // is empty, not JSON, not of the expected shape, or without usage.
  std::optional<UsageEvent> _parse_claude_line(std::string_view line, const std::string& path) const;

  // One row of Cursor's key-value table as an event, or nothing.
  std::optional<UsageEvent> _parse_cursor_bubble(std::string_view key, std::string_view value) const;

  // Reads the user's price file again if it changed; the readers price
  // what they read next with it.
  void refresh_prices() { _price_file.refresh(); }

  // Why the user's price file is ignored, or empty.
  const std::string& price_problem() const { return _price_file.problem(); }

  // Committed positions, as they are kept in the configuration.
  const std::unordered_map<std::string, int64_t>& claude_offsets() const { return _claude_offsets; }
  std::optional<int64_t> cursor_last_rowid() const { return _cursor_last_rowid; }

 private:
  Config& _cfg;
  std::filesystem::path _home;
  std::filesystem::path _codex_home;
  const Clock& _clock;
  PriceFile _price_file;
  std::vector<std::unique_ptr<UsageSource>> _sources;

  // Committed byte offsets by log path; `_claude_order` keeps the paths in
  // the order the configuration lists them, new paths appended.
  std::unordered_map<std::string, int64_t> _claude_offsets;
  std::vector<std::string> _claude_order;
  std::optional<int64_t> _cursor_last_rowid;

  std::unordered_map<std::string, int64_t> _staged_claude;
  std::optional<int64_t> _staged_cursor;
};
