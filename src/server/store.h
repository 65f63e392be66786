#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "collect/usage_event.h"

// What the server keeps: accounts, the events each account uploaded, and
// aggregates kept up to date on every ingest so that reading totals costs
// the same however many events are stored. Money is kept in whole
// micro-dollars so that sums never drift.
//
// Every operation answers a failure of the storage with nullopt / false and
// leaves the stored state as it was. Implementations are safe to call from
// many threads at once.

struct Account {
  int64_t id = 0;
  std::string name;
  std::string time_zone;  // IANA name; the account's calendar days are in it
};

struct SpendTotals {
  int64_t cost_micros = 0;
  int64_t input_tokens = 0;
  int64_t output_tokens = 0;
  int64_t cache_tokens = 0;
  int64_t events = 0;

  bool operator==(const SpendTotals&) const = default;
};

// An event with the calendar day (account's zone, "YYYY-MM-DD") it counts on.
struct DatedEvent {
  UsageEvent event;
  std::string day;
};

struct DaySourceSpend {
  std::string day;
  std::string source;
  int64_t cost_micros = 0;
};

struct ModelSpend {
  std::string model;  // "" for events that named none
  SpendTotals totals;
};

struct SessionSpend {
  std::string session_id;
  std::string source;
  int64_t cost_micros = 0;
  int64_t events = 0;
  std::string last_day;
};

// Spend from a first day on: per day and source (in day order), per model
// and the costliest sessions (both by cost, highest first).
struct DailyReport {
  std::vector<DaySourceSpend> days;
  std::vector<ModelSpend> models;
  std::vector<SessionSpend> sessions;
};

class Store {
 public:
  virtual ~Store() = default;

  // Creates an account; nullopt when the name or key hash is taken.
  virtual std::optional<Account> add_account(std::string_view name, std::string_view key_hash,
                                             std::string_view time_zone) = 0;
  virtual std::optional<Account> account_by_key_hash(std::string_view key_hash) = 0;
  virtual std::optional<Account> account_by_name(std::string_view name) = 0;

  // Stores `events` for `account` in one transaction. An event whose key the
  // account already holds replaces the stored one only when its token total
  // (input + output + cache) is larger. Returns how many events were inserted
  // or replaced; nullopt (and nothing stored) on failure.
  virtual std::optional<size_t> ingest(int64_t account, std::span<const DatedEvent> events) = 0;

  virtual std::optional<SpendTotals> totals(int64_t account) = 0;
  virtual std::optional<SpendTotals> day_totals(int64_t account, std::string_view day) = 0;
  virtual std::optional<DailyReport> daily(int64_t account, std::string_view first_day,
                                           size_t max_sessions) = 0;
};
