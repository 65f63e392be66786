#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/http.h"
#include "collect/usage_event.h"

// The backend used when the configuration names none; a build setting.
inline constexpr std::string_view DEFAULT_BACKEND = QUELLMARK_DEFAULT_BACKEND;

// Events per upload request.
inline constexpr size_t CHUNK_SIZE = 500;

// Time-outs of one upload request and of one totals request.
inline constexpr ExchangeTimeouts UPLOAD_TIMEOUTS{.connect_seconds = 30, .data_wait_seconds = 30};
inline constexpr ExchangeTimeouts TOTALS_TIMEOUTS{.connect_seconds = 20, .data_wait_seconds = 20};

// The reply of the usage endpoint: a JSON object with "ok", "today" and
// "totals" (each an object with "cost_usd").
using UsageTotals = nlohmann::json;

// `backend` without trailing slashes, followed by `path`.
std::string endpoint_url(std::string_view backend, std::string_view path);

// The upload body: {"events": [...]}, each event with its ten members in
// order, single-line, ASCII only.
std::string upload_body(std::span<const UsageEvent> events);

// Uploads `events` to "/api/ingest.php" in consecutive chunks of at most
// `chunk`, each in its own request with the key as a bearer token. True when
// every chunk was answered 200 (an empty list sends nothing and succeeds);
// false at the first failure, leaving later chunks unsent. Any status but
// 200 is a failure, a redirect included. A key that does not fit a header
// (see api_key_fits_header) fails without sending anything.
bool post_events(std::string_view backend, std::string_view api_key,
                 std::span<const UsageEvent> events, size_t chunk = CHUNK_SIZE,
                 ExchangeTimeouts timeouts = UPLOAD_TIMEOUTS);

// The account's totals from "/api/usage.php": the reply of any 2xx status
// whose body is a UTF-8 JSON object, returned as it is (its "ok" unchecked).
// nullopt on any other outcome, and without a request for a key that does
// not fit a header.
std::optional<UsageTotals> fetch_totals(std::string_view backend, std::string_view api_key,
                                        ExchangeTimeouts timeouts = TOTALS_TIMEOUTS);

// The body of a totals reply as JSON, or nullopt when it is not a UTF-8
// JSON object.
std::optional<UsageTotals> parse_totals_reply(std::string_view body);

// A "cost_usd" member of `totals`' `section` ("today" or "totals") as dollars:
// missing, null, non-numeric or a section that is not an object count as 0;
// a numeric string counts as its number.
double totals_cost(const UsageTotals& totals, std::string_view section);
