// The upload body: events of every shape the backend accepts, written by the
// app's writer, read back by the server's reader, are the same events.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>
#include <simdjson.h>

#include "backend/backend.h"
#include "server/ingest_body.h"

namespace {

// Text as the readers hand it on: valid UTF-8. Text that is not is made
// ASCII, which keeps its length and most of its shape.
std::string text(FuzzedDataProvider& input) {
  std::string value = input.ConsumeRandomLengthString(64);
  if (!simdjson::validate_utf8(value)) {
    for (char& c : value) c = static_cast<char>(c & 0x7F);
  }
  return value;
}

std::optional<std::string> maybe_text(FuzzedDataProvider& input) {
  if (input.ConsumeBool()) return std::nullopt;
  return text(input);
}

std::string non_empty_text(FuzzedDataProvider& input) {
  std::string value = text(input);
  return value.empty() ? "k" : value;
}

UsageEvent event(FuzzedDataProvider& input) {
  UsageEvent event;
  event.source = non_empty_text(input);
  event.session_id = maybe_text(input);
  event.model = maybe_text(input);
  // The server's limits on one event's tokens and cost.
  constexpr int64_t most = 1'000'000'000'000;
  event.input_tokens = input.ConsumeIntegralInRange<int64_t>(0, most);
  event.output_tokens = input.ConsumeIntegralInRange<int64_t>(0, most);
  event.cache_tokens = input.ConsumeIntegralInRange<int64_t>(0, most);
  const double cost = input.ConsumeFloatingPoint<double>();
  event.cost_usd = std::isfinite(cost) ? std::fmod(std::fabs(cost), 1e9) : 0.0;
  event.estimated = input.ConsumeBool() ? 1 : 0;
  event.event_key = non_empty_text(input);
  event.occurred_at = text(input);
  return event;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  std::vector<UsageEvent> events;
  const size_t count = input.ConsumeIntegralInRange<size_t>(0, 20);
  for (size_t i = 0; i < count && input.remaining_bytes() > 0; ++i) events.push_back(event(input));
  const IngestBody read = parse_ingest_body(upload_body(events));
  if (!read.error.empty() || read.events != events) std::abort();
  return 0;
}
