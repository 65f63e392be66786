// A value of Cursor's key-value table: the first byte picks whether it is
// stored under a bubble's key or a composer's, the rest is the value.
// Whatever event it makes must upload as valid, ASCII-only JSON.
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
  if (size == 0) return 0;
  const std::string_view key = data[0] % 2 == 0 ? "bubbleId:composer-1:bubble-1" : "composerData:composer-1";
  const std::string_view value(reinterpret_cast<const char*>(data) + 1, size - 1);
  const auto event = collector._parse_cursor_bubble(key, value);
  if (!event) return 0;
  // A bubble of a request is keyed by its request, any other by its row.
  const bool keyed = event->event_key == key || event->event_key.starts_with("cursorRequest:");
  if (event->source != "cursor" || !keyed) std::abort();
  const std::string body = upload_body(std::span(&*event, 1));
  for (const char c : body) {
    if (static_cast<unsigned char>(c) >= 0x80) std::abort();
  }
  if (!nlohmann::json::accept(body)) std::abort();
  return 0;
}
