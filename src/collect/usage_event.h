#pragma once

#include <cstdint>
#include <optional>
#include <string>

// One unit of AI usage found on disk. Built once by a reader and not changed
// afterwards; the member order is the order of the upload format.
struct UsageEvent {
  std::string source;                     // "claude_code" or "cursor"
  std::optional<std::string> session_id;  // null when the source names none
  std::optional<std::string> model;       // null when a record names none
  int64_t input_tokens = 0;
  int64_t output_tokens = 0;
  int64_t cache_tokens = 0;  // cache creation + cache read
  double cost_usd = 0.0;     // rounded to six decimals
  int estimated = 0;         // 1 when tokens are estimated from text
  std::string event_key;     // the same unit read again yields the same key
  std::string occurred_at;

  bool operator==(const UsageEvent&) const = default;
};

// `cost` rounded to six decimal places: decided on the exact value of the
// double, ties to even, and returned as the double nearest that decimal.
double round_cost(double cost);
