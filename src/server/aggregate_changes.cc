/*
 * Applies the keep-the-larger rule and collects the resulting deltas into a running total, rows
 * per day, source and model, and rows per session and source. take decides; add then subtracts the
 * replaced copy and adds the new one, so every aggregate moves by the difference.
 */
#include "server/aggregate_changes.h"

#include <algorithm>
#include <cmath>

// Rounds to the nearest micro-dollar instead of truncating; 4.5 dollars gives 4500000.
int64_t cost_micros(double cost_usd) { return std::llround(cost_usd * 1e6); }

StoredCopy StoredCopy::of(const DatedEvent& dated) {
  const UsageEvent& event = dated.event;
  return {{cost_micros(event.cost_usd), event.input_tokens, event.output_tokens,
           event.cache_tokens, 1},
          event.source, event.session_id, event.model, dated.day};
}

SpendTotals& operator+=(SpendTotals& into, const SpendTotals& delta) {
  into.cost_micros += delta.cost_micros;
  into.input_tokens += delta.input_tokens;
  into.output_tokens += delta.output_tokens;
  into.cache_tokens += delta.cache_tokens;
  into.events += delta.events;
  return into;
}

bool AggregateChanges::take(const StoredCopy& incoming, const std::optional<StoredCopy>& stored) {
  // Equal token totals count as not larger, so resending the same event changes nothing.
  if (stored && incoming.token_total() <= stored->token_total()) return false;
  if (stored) add(*stored, -1);
  add(incoming, +1);
  return true;
}

void AggregateChanges::add(const StoredCopy& copy, int64_t sign) {
  const SpendTotals& s = copy.sums;
  const SpendTotals delta{sign * s.cost_micros, sign * s.input_tokens, sign * s.output_tokens,
                          sign * s.cache_tokens, sign * s.events};
  _total += delta;
  // A missing model is keyed as the empty string, so events without one share a row per day and
  // source.
  _daily[{copy.day, copy.source, copy.model.value_or("")}] += delta;
  // Events without a session move only the total and the daily rows.
  if (!copy.session_id) return;
  SessionChange& session = _sessions[{*copy.session_id, copy.source}];
  session.sums += delta;
  // Day texts sort as dates, so the string max keeps the latest day.
  session.last_day = std::max(session.last_day, copy.day);
}
