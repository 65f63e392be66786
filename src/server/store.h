#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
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

// A team's admin reads the spend of every member; a member only their own.
enum class TeamRole { member, admin };

struct Account {
  int64_t id = 0;
  std::string name;
  std::string time_zone;  // IANA name; the account's calendar days are in it
  std::optional<int64_t> team_id = std::nullopt;
  TeamRole role = TeamRole::member;  // within the team, when there is one

  bool operator==(const Account&) const = default;
};

// What a new account is made of. A key hash of nullopt makes an account that
// no key opens until one is given to it.
struct NewAccount {
  std::string name;
  std::optional<std::string> key_hash = std::nullopt;
  std::string time_zone;
  std::optional<int64_t> team_id = std::nullopt;
  TeamRole role = TeamRole::member;
};

struct Team {
  int64_t id = 0;
  std::string name;

  bool operator==(const Team&) const = default;
};

// An account as a copy to another store needs it.
struct AccountRecord {
  Account account;
  std::optional<std::string> key_hash;  // nullopt when revoked
  std::optional<std::string> team_name;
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
  SpendTotals totals;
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

  // Creates an account; nullopt when the name or key hash is taken or the
  // team does not exist.
  virtual std::optional<Account> add_account(const NewAccount& account) = 0;
  virtual std::optional<Account> account_by_key_hash(std::string_view key_hash) = 0;
  virtual std::optional<Account> account_by_name(std::string_view name) = 0;
  // Gives the account a new key hash, or none (revoking every key it had).
  // False when there is no such account or the hash is taken.
  virtual bool set_key_hash(int64_t account, const std::optional<std::string>& key_hash) = 0;
  // Every account with its key hash and team, in the order they were made.
  virtual std::optional<std::vector<AccountRecord>> account_records() = 0;

  // Creates a team; nullopt when the name is taken.
  virtual std::optional<Team> add_team(std::string_view name) = 0;
  virtual std::optional<Team> team_by_name(std::string_view name) = 0;
  // The team's accounts by name.
  virtual std::optional<std::vector<Account>> team_members(int64_t team) = 0;

  // Stores `events` for `account` in one transaction. An event whose key the
  // account already holds replaces the stored one only when its token total
  // (input + output + cache) is larger. Returns how many events were inserted
  // or replaced; nullopt (and nothing stored) on failure.
  virtual std::optional<size_t> ingest(int64_t account, std::span<const DatedEvent> events) = 0;

  virtual std::optional<SpendTotals> totals(int64_t account) = 0;
  virtual std::optional<SpendTotals> day_totals(int64_t account, std::string_view day) = 0;
  // `first_day` "" reports from the first day with spend.
  virtual std::optional<DailyReport> daily(int64_t account, std::string_view first_day,
                                           size_t max_sessions) = 0;

  // Hands every stored event of `account`, with its day, to `take` in
  // batches of at most `batch_size`, in key order; stops and answers false
  // when `take` does or on a failure.
  virtual bool export_events(int64_t account, size_t batch_size,
                             const std::function<bool(std::vector<DatedEvent>&&)>& take) = 0;
};
