#include "server/ingest_body.h"

#include <cmath>
#include <optional>

#include <nlohmann/json.hpp>

using nlohmann::json;

namespace {

// Bounds that keep every sum of a long history far from overflowing.
constexpr int64_t MAX_TOKENS = 1'000'000'000'000;
constexpr double MAX_COST_USD = 1'000'000'000.0;

// Fills `event` from `item`, or returns the name of the first wrong member.
std::optional<std::string> read_event(const json& item, UsageEvent& event) {
  if (!item.is_object()) return "event is not an object";
  const auto text = [&](const char* name, std::string& out) {
    const auto it = item.find(name);
    if (it == item.end() || !it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  const auto optional_text = [&](const char* name, std::optional<std::string>& out) {
    const auto it = item.find(name);
    if (it == item.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  const auto tokens = [&](const char* name, int64_t& out) {
    const auto it = item.find(name);
    if (it == item.end() || !it->is_number_integer()) return false;
    if (!it->is_number_unsigned()) return false;  // only negative integers are signed here
    const auto value = it->get<uint64_t>();
    if (value > static_cast<uint64_t>(MAX_TOKENS)) return false;
    out = static_cast<int64_t>(value);
    return true;
  };
  if (!text("source", event.source) || event.source.empty()) return "source";
  if (!optional_text("session_id", event.session_id)) return "session_id";
  if (!optional_text("model", event.model)) return "model";
  if (!tokens("input_tokens", event.input_tokens)) return "input_tokens";
  if (!tokens("output_tokens", event.output_tokens)) return "output_tokens";
  if (!tokens("cache_tokens", event.cache_tokens)) return "cache_tokens";
  const auto cost = item.find("cost_usd");
  if (cost == item.end() || !cost->is_number() || !(cost->get<double>() >= 0) ||
      cost->get<double>() > MAX_COST_USD) {
    return "cost_usd";
  }
  event.cost_usd = cost->get<double>();
  const auto estimated = item.find("estimated");
  if (estimated == item.end() || !estimated->is_number_integer() ||
      (*estimated != 0 && *estimated != 1)) {
    return "estimated";
  }
  event.estimated = estimated->get<int>();
  if (!text("event_key", event.event_key) || event.event_key.empty()) return "event_key";
  if (!text("occurred_at", event.occurred_at)) return "occurred_at";
  return std::nullopt;
}

}  // namespace

IngestBody parse_ingest_body(std::string_view body) {
  IngestBody result;
  const json document = json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (document.is_discarded()) return {{}, "body is not JSON"};
  const auto events = document.is_object() ? document.find("events") : document.end();
  if (!document.is_object() || events == document.end() || !events->is_array()) {
    return {{}, "body is not an object with an \"events\" array"};
  }
  if (events->size() > MAX_EVENTS_PER_REQUEST) {
    return {{}, "more than " + std::to_string(MAX_EVENTS_PER_REQUEST) + " events"};
  }
  result.events.reserve(events->size());
  for (size_t i = 0; i < events->size(); ++i) {
    UsageEvent event;
    if (const auto wrong = read_event((*events)[i], event)) {
      return {{}, "event " + std::to_string(i) + ": " + *wrong};
    }
    result.events.push_back(std::move(event));
  }
  return result;
}
