// One line of a Claude Code session log. Whatever event it makes must be
// written into an upload body that is valid, ASCII-only JSON.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include <nlohmann/json.hpp>

#include "backend/backend.h"
#include "collect/collector.h"
#include "fuzz_clock.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Config cfg = Config::object();
  static const FuzzClock clock;
  static const Collector collector(cfg, "/nonexistent", clock);
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  const auto event = collector._parse_claude_line(line, "/nonexistent/.claude/projects/p/s.jsonl");
  if (!event) return 0;
  if (event->source != "claude_code" || event->event_key.empty()) std::abort();
  const std::string body = upload_body(std::span(&*event, 1));
  for (const char c : body) {
    if (static_cast<unsigned char>(c) >= 0x80) std::abort();
  }
  if (!nlohmann::json::accept(body)) std::abort();
  return 0;
}
