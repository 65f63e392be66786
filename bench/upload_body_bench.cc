// The upload body for one full chunk: written straight into a string, against
// building a JSON document per event and writing that.
#include <benchmark/benchmark.h>

#include <vector>

#include "backend/backend.h"
#include "collect/json_text.h"

namespace {

// Builds CHUNK_SIZE ASCII events that differ in session, input tokens, cost and event key, so each
// body has varying strings and numbers.
std::vector<UsageEvent> chunk_of_events() {
  std::vector<UsageEvent> events;
  for (size_t n = 0; n < CHUNK_SIZE; ++n) {
    UsageEvent event;
    event.source = "claude_code";
    event.session_id = "4f1c2a7e-9b0d-4e3a-8c55-" + std::to_string(100000000000 + n);
    event.model = "claude-sonnet-4-20250514";
    event.input_tokens = 1200 + static_cast<int64_t>(n);
    event.output_tokens = 340;
    event.cache_tokens = 51234;
    event.cost_usd = round_cost(0.0003 * static_cast<double>(n + 1) / 7);
    event.event_key = "req_011CQ" + std::to_string(n) + "xYzAbCdEfGh";
    event.occurred_at = "2026-12-15T10:00:00.123Z";
    events.push_back(std::move(event));
  }
  return events;
}

// Times upload_body on one fixed chunk. Counting events as items makes the reported rate events
// per second.
void BM_UploadBodyWrittenDirectly(benchmark::State& state) {
  const std::vector<UsageEvent> events = chunk_of_events();
  for (auto _ : state) benchmark::DoNotOptimize(upload_body(events));
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(events.size()));
}

// Builds, per event, an object with the same keys in the same order, ordered_json keeping
// insertion order. Absent session or model become null. The array is wrapped under "events" and
// written by json_text, so the two benchmarks produce comparable text.
void BM_UploadBodyThroughJsonObjects(benchmark::State& state) {
  const std::vector<UsageEvent> events = chunk_of_events();
  for (auto _ : state) {
    nlohmann::ordered_json array = nlohmann::ordered_json::array();
    for (const UsageEvent& e : events) {
      array.push_back(
          {{"source", e.source},
           {"session_id", e.session_id ? nlohmann::ordered_json(*e.session_id) : nullptr},
           {"model", e.model ? nlohmann::ordered_json(*e.model) : nullptr},
           {"input_tokens", e.input_tokens},
           {"output_tokens", e.output_tokens},
           {"cache_tokens", e.cache_tokens},
           {"cost_usd", e.cost_usd},
           {"estimated", e.estimated},
           {"event_key", e.event_key},
           {"occurred_at", e.occurred_at}});
    }
    benchmark::DoNotOptimize(json_text({{"events", std::move(array)}}));
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(events.size()));
}

BENCHMARK(BM_UploadBodyWrittenDirectly);
BENCHMARK(BM_UploadBodyThroughJsonObjects);

}  // namespace

// Supplies main, which runs the two benchmarks registered above.
BENCHMARK_MAIN();
