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

// Cursor's state database, below the folder where the platform keeps the
// data of desktop applications: "Library/Application Support" in the home
// directory on macOS; elsewhere $XDG_CONFIG_HOME, or ".config" in the home
// directory when that is unset, empty or not an absolute path.
inline constexpr std::string_view CURSOR_STATE_DB = "Cursor/User/globalStorage/state.vscdb";

enum class Platform { macos, xdg };
#ifdef __APPLE__
inline constexpr Platform BUILD_PLATFORM = Platform::macos;
#else
inline constexpr Platform BUILD_PLATFORM = Platform::xdg;
#endif

// Where Cursor keeps CURSOR_STATE_DB on `platform`, for the user whose home
// directory is `home` and whose environment gives `xdg_config_home` as
// $XDG_CONFIG_HOME (empty when unset).
std::filesystem::path cursor_db_path(Platform platform, const std::filesystem::path& home,
                                     const std::filesystem::path& xdg_config_home);

// The name under which a model that Cursor names is priced. Cursor writes
// Claude's version before the family ("claude-4.5-opus-high-thinking"); from
// Claude 4 on, Claude Code writes the family first ("claude-opus-4-5-..."),
// and the price list follows Claude Code. Such names are put in Claude Code's
// order, with dots in the version as dashes; every other name is unchanged.
std::string cursor_price_model(std::string_view cursor_model);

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
  // `xdg_config_home` is $XDG_CONFIG_HOME as the environment gives it,
  // empty when unset: it places Cursor's database (see cursor_db_path).
  // `codex_home` is Codex CLI's folder; empty for "<home>/.codex".
  Collector(Config& cfg, std::filesystem::path home, const Clock& clock,
            const std::filesystem::path& xdg_config_home = {},
            const std::filesystem::path& codex_home = {});

  // New Claude Code usage, in listing order of the logs and line order within
  // a log; stages the byte offset reached in every log read. The copies of one
  // response (same event_key) become one event: the copy with the largest
  // token total, at the place of the first. A log that cannot
  // be measured, opened or read is skipped and tried again at the next poll.
  std::vector<UsageEvent> claude_events();

  // New Cursor usage; stages the row id reached. The unit is the request:
  // the chat messages ("bubbles") that share a "usageUuid", with the user's
  // message that starts them. A request whose bubbles carry Cursor's token
  // counts gives one event with those counts; one without counts gives one
  // event estimated from the length of its texts. Both copies have the same
  // key, so the counted one replaces an estimate sent before Cursor wrote
  // the counts. A bubble outside any request is estimated on its own; a
  // user's message only once the next one shows that no request followed
  // it, since until then it may yet start one.
  // A unit is reported, whole, at each poll that finds one of its bubbles
  // above the position: the other bubbles of its conversation are read again
  // by key, and so is the conversation's "composerData" row (the model, and
  // the order of the bubbles). Events come in the order of their first new
  // bubble's row id.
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
  std::optional<UsageEvent> _parse_claude_line(std::string_view line,
                                               const std::string& path) const;

  // One row of Cursor's key-value table as an event of its own (an estimate
  // of its text, or its counts), or nothing.
  std::optional<UsageEvent> _parse_cursor_bubble(std::string_view key,
                                                 std::string_view value) const;

  // The Cursor database this Collector reads.
  const std::filesystem::path& cursor_db() const { return _cursor_db; }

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
  std::filesystem::path _cursor_db;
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
