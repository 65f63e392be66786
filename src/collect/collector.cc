#include "collect/collector.h"

#include <utility>

#include "collect/codex_reader.h"
#include "collect/gemini_reader.h"
#include "config/home.h"

Collector::Collector(Config& cfg, std::filesystem::path home, const Clock& clock,
                     const std::filesystem::path& xdg_config_home,
                     const std::filesystem::path& codex_home)
    : _cfg(cfg),
      _home(std::move(home)),
      _codex_home(codex_home.empty() ? codex_home_dir(_home, nullptr) : codex_home),
      _clock(clock),
      _cursor_db(cursor_db_path(BUILD_PLATFORM, _home, xdg_config_home)),
      _price_file(_home) {
  reload_positions();
}

void Collector::reload_positions() {
  _claude_offsets.clear();
  _claude_order.clear();
  _cursor_last_rowid.reset();
  _staged_claude.clear();
  _staged_cursor.reset();
  // The other sources take their committed positions from the configuration
  // when they are made, and start with nothing staged.
  _sources.clear();
  _sources.push_back(
      std::make_unique<CodexReader>(_cfg, _codex_home, _price_file.prices(), _clock));
  _sources.push_back(std::make_unique<GeminiReader>(_cfg, _home, _price_file.prices(), _clock));
  if (const auto offsets = _cfg.find("claude_offsets");
      offsets != _cfg.end() && offsets->is_object()) {
    for (const auto& [path, offset] : offsets->items()) {
      // Hand-edited junk is dropped: without an offset the log is read from its start.
      if (!offset.is_number_integer()) continue;
      _claude_order.push_back(path);
      _claude_offsets.emplace(path, offset.get<int64_t>());
    }
  }
  if (const auto rowid = _cfg.find("cursor_last_rowid");
      rowid != _cfg.end() && rowid->is_number_integer()) {
    _cursor_last_rowid = rowid->get<int64_t>();
  }
}

bool Collector::commit() {
  for (auto& [path, offset] : _staged_claude) {
    const auto [it, added] = _claude_offsets.insert_or_assign(path, offset);
    if (added) _claude_order.push_back(path);
  }
  _staged_claude.clear();
  if (_staged_cursor) {
    _cursor_last_rowid = _staged_cursor;
    _staged_cursor.reset();
  }

  // Built as a plain array of pairs and converted once: inserting key by key
  // into the ordered object searches it linearly for every key.
  Config offsets = Config::object();
  auto& members = offsets.get_ref<Config::object_t&>();
  members.reserve(_claude_order.size());
  for (const std::string& path : _claude_order) {
    members.Container::emplace_back(path, _claude_offsets.at(path));
  }
  _cfg["claude_offsets"] = std::move(offsets);
  _cfg["cursor_last_rowid"] = _cursor_last_rowid ? Config(*_cursor_last_rowid) : Config(nullptr);
  for (const auto& source : _sources) source->commit(_cfg);
  return save_config(_cfg, _home);
}

void Collector::discard_staged() {
  _staged_claude.clear();
  for (const auto& source : _sources) source->discard_staged();
  // Without a committed row id the staged one is the first-sight baseline.
  if (_cursor_last_rowid) _staged_cursor.reset();
}
