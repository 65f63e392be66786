/*
 * Writes upload bodies and talks to the backend's two endpoints. upload_body builds the JSON by
 * hand, appending each event's members in a fixed order. post_events sends that body in chunks.
 * fetch_totals gets the totals reply and parses it into JSON, and totals_cost reads its cost
 * fields leniently. endpoint_url joins the base address and the path for both requests.
 */
#include "backend/backend.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "collect/json_text.h"

namespace {

// Far beyond any totals reply; a larger body is not one.
constexpr size_t MAX_TOTALS_BODY = 1 << 20;

// key_and_colon carries the leading comma or brace, the quoted key and the colon, so the caller
// controls the separators.
void append_member(std::string& out, const char* key_and_colon, const std::string& text) {
  out += key_and_colon;
  append_json_string(out, text);
}

// An absent optional becomes JSON null, as the session id and model can be.
void append_member(std::string& out, const char* key_and_colon,
                   const std::optional<std::string>& text) {
  if (text) {
    append_member(out, key_and_colon, *text);
  } else {
    out += key_and_colon;
    out += "null";
  }
}

// Integers are written unquoted in plain decimal.
void append_member(std::string& out, const char* key_and_colon, int64_t number) {
  out += key_and_colon;
  out += std::to_string(number);
}

// The member order is fixed, and the byte-for-byte body test depends on it. estimated is widened
// to int64_t to pick the integer overload.
void append_event(std::string& out, const UsageEvent& event) {
  append_member(out, "{\"source\": ", event.source);
  append_member(out, ", \"session_id\": ", event.session_id);
  append_member(out, ", \"model\": ", event.model);
  append_member(out, ", \"input_tokens\": ", event.input_tokens);
  append_member(out, ", \"output_tokens\": ", event.output_tokens);
  append_member(out, ", \"cache_tokens\": ", event.cache_tokens);
  out += ", \"cost_usd\": ";
  // shortest_double writes 1.5e-05 and 12.0, as the body test expects.
  out += shortest_double(event.cost_usd);
  append_member(out, ", \"estimated\": ", int64_t{event.estimated});
  append_member(out, ", \"event_key\": ", event.event_key);
  append_member(out, ", \"occurred_at\": ", event.occurred_at);
  out += '}';
}

// A number spelt in plain decimal ("12.50"); nullopt for anything else.
std::optional<double> decimal_number(const std::string& text) {
  // from_chars must use up the whole text, so "12,50", "12.50 USD" and "" fail. "nan" parses but
  // is not finite, so it fails too.
  double value = 0;
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  if (error != std::errc() || stop != end || !std::isfinite(value)) return std::nullopt;
  return value;
}

}  // namespace

std::string endpoint_url(std::string_view backend, std::string_view path) {
  const size_t kept = backend.find_last_not_of('/');
  backend = kept == std::string_view::npos ? std::string_view() : backend.substr(0, kept + 1);
  return std::string(backend) + std::string(path);
}

std::string upload_body(std::span<const UsageEvent> events) {
  // Commas go only between events, so an empty list gives {"events": []}.
  std::string out = "{\"events\": [";
  for (size_t i = 0; i < events.size(); ++i) {
    if (i > 0) out += ", ";
    append_event(out, events[i]);
  }
  out += "]}";
  return out;
}

bool post_events(std::string_view backend, std::string_view api_key,
                 std::span<const UsageEvent> events, size_t chunk, ExchangeTimeouts timeouts) {
  // Checked before the key, so an empty list succeeds even with a key that would be refused.
  if (events.empty()) return true;
  if (!api_key_fits_header(api_key)) return false;
  const std::string url = endpoint_url(backend, "/api/ingest.php");
  // A chunk of 0 is treated as 1; a step of 0 would never advance the loop.
  const size_t step = std::max<size_t>(chunk, 1);
  for (size_t start = 0; start < events.size(); start += step) {
    // The last part takes what remains: 1001 events in chunks of 500 give 500, 500 and 1.
    const auto part = events.subspan(start, std::min(step, events.size() - start));
    const std::optional<HttpReply> reply =
        http_post_json(url, api_key, upload_body(part), timeouts);
    // Chunks that were already sent stay sent; nothing is retried.
    if (!reply || reply->status != 200) return false;
  }
  return true;
}

std::optional<UsageTotals> fetch_totals(std::string_view backend, std::string_view api_key,
                                        ExchangeTimeouts timeouts) {
  const std::optional<HttpReply> reply =
      http_get(endpoint_url(backend, "/api/usage.php"), api_key, timeouts, MAX_TOTALS_BODY);
  // Any 2xx status is accepted here, while uploads take only 200.
  if (!reply || reply->status < 200 || reply->status > 299) return std::nullopt;
  return parse_totals_reply(reply->body);
}

std::optional<UsageTotals> parse_totals_reply(std::string_view body) {
  // The parser rejects invalid UTF-8, so a body it accepts is valid text.
  UsageTotals totals = UsageTotals::parse(body, nullptr, /*allow_exceptions=*/false);
  if (!totals.is_object()) return std::nullopt;
  return totals;
}

double totals_cost(const UsageTotals& totals, std::string_view section) {
  // Each missing or mistyped step yields 0, which the caller shows as a zero amount.
  if (!totals.is_object()) return 0;
  const auto part = totals.find(section);
  if (part == totals.end() || !part->is_object()) return 0;
  const auto cost = part->find("cost_usd");
  if (cost == part->end()) return 0;
  if (cost->is_number()) return cost->get<double>();
  if (cost->is_string()) return decimal_number(cost->get_ref<const std::string&>()).value_or(0);
  return 0;
}
