/*
 * Turns an upload body into UsageEvents with simdjson's DOM parser. parse_ingest_body checks the
 * outer shape and the event count, then hands each array element to read_event. read_event checks
 * the members in a fixed order through small readers that return false on a wrong type or range.
 * The first failing element ends the whole call, and its index and member name become the error
 * text.
 */
#include "server/ingest_body.h"

#include <optional>

#include <simdjson.h>

namespace {

using simdjson::dom::element;
using simdjson::dom::object;

// Bounds that keep every sum of a long history far from overflowing.
constexpr uint64_t MAX_TOKENS = 1'000'000'000'000;
constexpr double MAX_COST_USD = 1'000'000'000.0;

// Fails when the member is absent or not a string. An empty string passes, so callers that need
// text check empty() themselves.
bool read_text(const object& item, const char* name, std::string& out) {
  std::string_view text;
  if (item[name].get_string().get(text)) return false;
  out = text;
  return true;
}

// Absent and null both mean "none".
bool read_optional_text(const object& item, const char* name, std::optional<std::string>& out) {
  const auto member = item[name];
  // Any other lookup result, such as a number or an object, reaches get_string below and fails
  // there.
  if (member.error() == simdjson::NO_SUCH_FIELD || member.is_null()) return true;
  std::string_view text;
  if (member.get_string().get(text)) return false;
  out = std::string(text);
  return true;
}

bool read_tokens(const object& item, const char* name, int64_t& out) {
  uint64_t count = 0;  // negative numbers and fractions fail here
  // MAX_TOKENS fits in int64_t, so the cast below keeps every accepted value.
  if (item[name].get_uint64().get(count) || count > MAX_TOKENS) return false;
  out = static_cast<int64_t>(count);
  return true;
}

// Fills `event` from `value`, or returns the name of the first wrong member.
std::optional<std::string> read_event(element value, UsageEvent& event) {
  object item;
  if (value.get_object().get(item)) return "event is not an object";
  if (!read_text(item, "source", event.source) || event.source.empty()) return "source";
  if (!read_optional_text(item, "session_id", event.session_id)) return "session_id";
  if (!read_optional_text(item, "model", event.model)) return "model";
  if (!read_tokens(item, "input_tokens", event.input_tokens)) return "input_tokens";
  if (!read_tokens(item, "output_tokens", event.output_tokens)) return "output_tokens";
  if (!read_tokens(item, "cache_tokens", event.cache_tokens)) return "cache_tokens";
  const auto cost = item["cost_usd"];
  // Written as !(>= 0) so that any value that does not compare as non-negative is refused, not
  // only values below zero.
  if (!cost.is_number() || cost.get_double().get(event.cost_usd) || !(event.cost_usd >= 0) ||
      event.cost_usd > MAX_COST_USD) {
    return "cost_usd";
  }
  int64_t estimated = -1;
  // get_int64 refuses booleans, strings and fractional numbers, so only the JSON integers 0 and 1
  // pass.
  if (item["estimated"].get_int64().get(estimated) || (estimated != 0 && estimated != 1)) {
    return "estimated";
  }
  event.estimated = static_cast<int>(estimated);
  if (!read_text(item, "event_key", event.event_key) || event.event_key.empty()) return "event_key";
  if (!read_text(item, "occurred_at", event.occurred_at)) return "occurred_at";
  return std::nullopt;
}

}  // namespace

IngestBody parse_ingest_body(std::string_view body) {
  simdjson::dom::parser parser;
  element document;
  // padded_string copies the body to give simdjson the trailing padding it may read past the end.
  if (parser.parse(simdjson::padded_string(body)).get(document)) return {{}, "body is not JSON"};
  simdjson::dom::array events;
  if (!document.is_object() || document["events"].get_array().get(events)) {
    return {{}, "body is not an object with an \"events\" array"};
  }
  if (events.size() > MAX_EVENTS_PER_REQUEST) {
    return {{}, "more than " + std::to_string(MAX_EVENTS_PER_REQUEST) + " events"};
  }
  IngestBody result;
  result.events.reserve(events.size());
  size_t index = 0;
  for (const element value : events) {
    UsageEvent event;
    // For example, a wrong cost in the fourth element yields "event 3: cost_usd" and an empty
    // event list.
    if (const auto wrong = read_event(value, event)) {
      return {{}, "event " + std::to_string(index) + ": " + *wrong};
    }
    result.events.push_back(std::move(event));
    ++index;
  }
  return result;
}
