// PLACEHOLDER: replaced by the Cursor reader.
#include "collect/collector.h"
std::vector<UsageEvent> Collector::cursor_events() { return {}; }
std::optional<UsageEvent> Collector::_parse_cursor_bubble(std::string_view, std::string_view) const { return std::nullopt; }
