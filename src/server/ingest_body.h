#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "collect/usage_event.h"

// Most events one upload request may carry.
inline constexpr size_t MAX_EVENTS_PER_REQUEST = 5000;

// An upload body read into events, or the reason it was refused.
struct IngestBody {
  std::vector<UsageEvent> events;
  std::string error;  // empty when the body was accepted
};

// Reads {"events": [...]} whose elements have the ten members of an event
// with their types: "source" and "event_key" non-empty strings,
// "session_id" and "model" strings or null (absent counts as null), the
// three token counts non-negative integers, "cost_usd" a non-negative number,
// "estimated" 0 or 1, "occurred_at" a string. Other members are ignored.
// The whole body is refused (with an error text naming the first fault) when
// any element is wrong, so that nothing of it is stored.
IngestBody parse_ingest_body(std::string_view body);
