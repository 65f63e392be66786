// PLACEHOLDER: replaced by the Claude Code reader.
#include "collect/collector.h"
std::vector<UsageEvent> Collector::claude_events() { return {}; }
std::optional<UsageEvent> Collector::_parse_claude_line(std::string_view, const std::string&) const { return std::nullopt; }
