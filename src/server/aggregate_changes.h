#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include "server/store.h"

// The rule both stores ingest by, kept in one place: an event is stored when
// its key is new, or replaces the stored copy when its token total is larger;
// the aggregates then move by the difference. The changes of one request are
// gathered so that each aggregate row is written once per request.

// Whole micro-dollars of a cost in dollars.
int64_t cost_micros(double cost_usd);

// An event as far as the aggregates need it.
struct StoredCopy {
  SpendTotals sums;  // with events = 1
  std::string source;
  std::optional<std::string> session_id, model;
  std::string day;

  static StoredCopy of(const DatedEvent& dated);
  int64_t token_total() const { return sums.input_tokens + sums.output_tokens + sums.cache_tokens; }
};

SpendTotals& operator+=(SpendTotals& into, const SpendTotals& delta);

class AggregateChanges {
 public:
  struct SessionChange {
    SpendTotals sums;
    std::string last_day;
  };
  using DailyKey = std::tuple<std::string, std::string, std::string>;  // day, source, model
  using SessionKey = std::pair<std::string, std::string>;             // session, source

  // Decides for `incoming` against the copy stored under its key (nullopt
  // when none is) and records the change. True when `incoming` is to be
  // written: its key is new, or it is larger than the stored copy.
  bool take(const StoredCopy& incoming, const std::optional<StoredCopy>& stored);

  const SpendTotals& total() const { return _total; }
  const std::map<DailyKey, SpendTotals>& daily() const { return _daily; }
  const std::map<SessionKey, SessionChange>& sessions() const { return _sessions; }

 private:
  void add(const StoredCopy& copy, int64_t sign);

  SpendTotals _total;
  std::map<DailyKey, SpendTotals> _daily;
  std::map<SessionKey, SessionChange> _sessions;
};
