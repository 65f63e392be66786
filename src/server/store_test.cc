// The store's rules, run on each implementation.

#include "server/store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "server/aggregate_changes.h"
#include "server/api_key.h"
#include "server/test_server.h"
#include "server/test_store.h"

namespace {

// Members are built in declaration order: dir, then location inside it, then the store opened
// there. Moving store above location would open a store at an unset location.
class StoreTest : public ::testing::TestWithParam<StoreKind> {
 protected:
  // The key hash comes from the account's own name, so key_hash(name) finds the account again
  // later in a test.
  int64_t add(const std::string& name, std::optional<int64_t> team = std::nullopt,
              TeamRole role = TeamRole::member) {
    return store->add_account({name, key_hash(name), "UTC", team, role})->id;
  }
  // Each event has 1000 input tokens and happens at 10:00 UTC on `day`, which is also given as its
  // dated day.
  static DatedEvent dated(const std::string& key, int64_t output, const std::string& day,
                          const std::string& session = "s1") {
    UsageEvent event = test_event(key, 1000, output, day + "T10:00:00Z");
    event.session_id = session;
    return {event, day};
  }
  // The count returned is the number of batch events that added or raised a stored copy; nullopt
  // means the ingest failed.
  std::optional<size_t> ingest(int64_t account, const std::vector<DatedEvent>& events) {
    return store->ingest(account, events);
  }

  TempDir dir;
  StoreLocation location{GetParam(), dir};
  std::unique_ptr<Store> store = location.open_store();
};

// One event key identifies one event. Of its copies, the one with more output tokens replaces the
// stored one, along with its day and session, and totals change only by the difference.
TEST_P(StoreTest, TheLargerCopyWinsAndTheAggregatesMoveByTheDifference) {
  ASSERT_TRUE(store);
  const int64_t ada = add("ada");
  // output tokens: a partial copy, the final one a day later, a smaller one,
  // and within one batch a new event sent twice.
  EXPECT_EQ(ingest(ada, {dated("k1", 100, "2025-12-14")}), 1u);
  // k1 arrives again, larger, on a later day and in s2. k2 is new and sent twice in this batch.
  // All three count, but only k2's 20-token copy is kept.
  EXPECT_EQ(ingest(ada, {dated("k1", 300, "2025-12-15", "s2"), dated("k2", 10, "2025-12-15"),
                         dated("k2", 20, "2025-12-15")}),
            3u);
  // Both copies are smaller than the stored ones, so nothing changes and 0 is returned.
  EXPECT_EQ(ingest(ada, {dated("k1", 200, "2025-12-14"), dated("k2", 5, "2025-12-15")}), 0u);

  const StoredCopy k1 = StoredCopy::of(dated("k1", 300, "2025-12-15"));
  const StoredCopy k2 = StoredCopy::of(dated("k2", 20, "2025-12-15"));
  // Two events, each with 1000 input tokens, give 2000; output is 300 + 20 = 320; cost is the sum
  // of the two kept copies.
  const SpendTotals expected{k1.sums.cost_micros + k2.sums.cost_micros, 2000, 320, 0, 2};
  EXPECT_EQ(store->totals(ada), expected);
  EXPECT_EQ(store->day_totals(ada, "2025-12-15"), expected);
  // k1's first copy was on 2025-12-14. When the larger copy moved it to the 15th, that day was
  // left empty rather than holding the difference.
  EXPECT_EQ(store->day_totals(ada, "2025-12-14"), SpendTotals{});
  const auto report = store->daily(ada, "2025-12-01", 10);
  ASSERT_TRUE(report);
  ASSERT_EQ(report->days.size(), 1u);
  EXPECT_EQ(report->days[0].day, "2025-12-15");
  EXPECT_EQ(report->days[0].totals, expected);
  // s2 holds k1, whose kept cost is the larger, and is listed before s1.
  ASSERT_EQ(report->sessions.size(), 2u);
  EXPECT_EQ(report->sessions[0].session_id, "s2");
  EXPECT_EQ(report->sessions[0].cost_micros, k1.sums.cost_micros);
  EXPECT_EQ(report->sessions[1].session_id, "s1");
  EXPECT_EQ(report->sessions[1].events, 1);
  // A first day of "" reports from the beginning.
  EXPECT_EQ(store->daily(ada, "", 10)->days.size(), 1u);
}

// Event keys are scoped per account. Bob's k1 with 50 tokens is a new event, not a smaller copy of
// Ada's, which would have been refused.
TEST_P(StoreTest, AccountsSeeOnlyTheirOwnEvents) {
  const int64_t ada = add("ada"), bob = add("bob");
  ASSERT_EQ(ingest(ada, {dated("k1", 100, "2025-12-15")}), 1u);
  EXPECT_EQ(ingest(bob, {dated("k1", 50, "2025-12-15")}), 1u);
  EXPECT_EQ(store->totals(ada)->output_tokens, 100);
  EXPECT_EQ(store->totals(bob)->output_tokens, 50);
  // An account without events reports zero totals, not nullopt.
  EXPECT_EQ(store->totals(add("cy")), SpendTotals{});
}

// Rules for teams and accounts: team names are unique, and account names and key hashes are
// unique. An account's team must exist.
TEST_P(StoreTest, TeamsMembersAndKeys) {
  const auto team = store->add_team("platform");
  ASSERT_TRUE(team);
  EXPECT_EQ(store->add_team("platform"), std::nullopt);
  EXPECT_EQ(store->team_by_name("platform"), team);
  EXPECT_EQ(store->team_by_name("nobody"), std::nullopt);
  const int64_t lead = add("lead", team->id, TeamRole::admin);
  add("zed", team->id);
  add("solo");
  // team->id + 100 names no existing team, so the account is refused.
  EXPECT_EQ(store->add_account({"ghost", key_hash("ghost"), "UTC", team->id + 100}), std::nullopt);
  // Refused for the name already used; the next line is refused for the key hash already used.
  EXPECT_EQ(store->add_account({"lead", key_hash("other"), "UTC", std::nullopt}), std::nullopt);
  EXPECT_EQ(store->add_account({"other", key_hash("lead"), "UTC", std::nullopt}), std::nullopt);

  const auto members = store->team_members(team->id);
  ASSERT_TRUE(members);
  ASSERT_EQ(members->size(), 2u);
  EXPECT_EQ((*members)[0], (Account{lead, "lead", "UTC", team->id, TeamRole::admin}));
  EXPECT_EQ((*members)[1].name, "zed");
  EXPECT_EQ((*members)[1].role, TeamRole::member);
  EXPECT_EQ(store->account_by_name("solo")->team_id, std::nullopt);

  // A rotated key opens the account and the old one no longer does; a
  // revoked account is opened by no key.
  ASSERT_TRUE(store->set_key_hash(lead, key_hash("new")));
  EXPECT_EQ(store->account_by_key_hash(key_hash("lead")), std::nullopt);
  EXPECT_EQ(store->account_by_key_hash(key_hash("new"))->id, lead);
  // A key hash another account already holds is refused; so is an account id that does not exist.
  EXPECT_FALSE(store->set_key_hash(lead, key_hash("zed")));
  ASSERT_TRUE(store->set_key_hash(lead, std::nullopt));
  EXPECT_EQ(store->account_by_key_hash(key_hash("new")), std::nullopt);
  EXPECT_FALSE(store->set_key_hash(lead + 100, key_hash("x")));

  // Records cover every account, even one with no key, and give the team by name.
  const auto records = store->account_records();
  ASSERT_TRUE(records);
  ASSERT_EQ(records->size(), 3u);
  EXPECT_EQ((*records)[0].account.name, "lead");
  EXPECT_EQ((*records)[0].key_hash, std::nullopt);
  EXPECT_EQ((*records)[0].team_name, "platform");
  EXPECT_EQ((*records)[2].key_hash, key_hash("solo"));
  EXPECT_EQ((*records)[2].team_name, std::nullopt);
}

// Export pages through an account's events in batches of the given size: 25 events at 10 give 10,
// 10, 5. They come in event-key order, so the source is sorted by key before comparing.
TEST_P(StoreTest, ExportHandsOverEveryEventOnceInBatches) {
  const int64_t ada = add("ada");
  std::vector<DatedEvent> events;
  for (int i = 0; i < 25; ++i) events.push_back(dated("k" + std::to_string(i), i, "2025-12-15"));
  // A missing model and a missing session must survive the round trip as missing.
  events[3].event.model = std::nullopt;
  events[4].event.session_id = std::nullopt;
  ASSERT_EQ(ingest(ada, events), 25u);
  std::vector<DatedEvent> exported;
  std::vector<size_t> sizes;
  ASSERT_TRUE(store->export_events(ada, 10, [&](std::vector<DatedEvent>&& batch) {
    sizes.push_back(batch.size());
    exported.insert(exported.end(), batch.begin(), batch.end());
    return true;
  }));
  EXPECT_EQ(sizes, (std::vector<size_t>{10, 10, 5}));
  std::sort(events.begin(), events.end(),
            [](const auto& a, const auto& b) { return a.event.event_key < b.event.event_key; });
  ASSERT_EQ(exported.size(), events.size());
  for (size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(exported[i].event, events[i].event) << i;
    EXPECT_EQ(exported[i].day, events[i].day) << i;
  }
  // A callback that returns false stops the export, and the export then reports failure.
  EXPECT_FALSE(store->export_events(ada, 10, [](std::vector<DatedEvent>&&) { return false; }));
}

// Agent a sends events 25a through 199+25a: agent 0 covers 0–199 and agent 7 covers 175–374. Each
// agent sends its window three times, through a different server each round.
TEST_P(StoreTest, SeveralStoresOnOneDatabaseCountEachEventOnce) {
  // Three servers' stores share the data; eight agents upload overlapping
  // windows of one history through them at once, half as partial copies.
  const int64_t ada = add("ada");
  std::vector<std::unique_ptr<Store>> servers;
  for (int i = 0; i < 3; ++i) servers.push_back(location.open_store());
  std::vector<DatedEvent> history;
  for (int i = 0; i < 400; ++i) {
    history.push_back(dated("e" + std::to_string(i), 100, i % 2 ? "2025-12-14" : "2025-12-15",
                            "s" + std::to_string(i % 7)));
  }
  std::atomic<int> failed{0};
  std::vector<std::thread> agents;
  for (int agent = 0; agent < 8; ++agent) {
    agents.emplace_back([&, agent] {
      std::vector<DatedEvent> window(history.begin() + agent * 25,
                                     history.begin() + 200 + agent * 25);
      // Even agents send partial copies with 50 output tokens; odd agents send the full 100.
      if (agent % 2 == 0) {
        for (DatedEvent& event : window) event.event.output_tokens = 50;
      }
      for (int round = 0; round < 3; ++round) {
        if (!servers[static_cast<size_t>(agent + round) % 3]->ingest(ada, window)) ++failed;
      }
    });
  }
  for (auto& agent : agents) agent.join();
  EXPECT_EQ(failed, 0);
  // Events 0-24 only ever arrive partial; 25-374 also final.
  SpendTotals expected;
  // Only agent 0 covers events 0–24, and it is even, so those stay at 50. Agents 1, 3, 5 and 7
  // together cover 25–374 at 100. Events 375–399 are never sent.
  for (int i = 0; i < 375; ++i) {
    DatedEvent event = history[static_cast<size_t>(i)];
    if (i < 25) event.event.output_tokens = 50;
    expected += StoredCopy::of(event).sums;
  }
  EXPECT_EQ(store->totals(ada), expected);
  // Events alternate between the two days, so the two day totals must add up to the account total.
  SpendTotals by_day = *store->day_totals(ada, "2025-12-14");
  by_day += *store->day_totals(ada, "2025-12-15");
  EXPECT_EQ(by_day, expected);
  int64_t session_events = 0;
  const auto report = store->daily(ada, "", 10);
  ASSERT_TRUE(report);
  for (const SessionSpend& session : report->sessions) {
    session_events += session.events;
  }
  // Every counted event sits in exactly one session, however many copies were raced in.
  EXPECT_EQ(session_events, 375);
}

// Reopening keeps the data. A store that finds a schema version newer than its own refuses to
// open.
TEST_P(StoreTest, ReopeningKeepsEverythingAndANewerSchemaIsRefused) {
  const int64_t ada = add("ada");
  ASSERT_EQ(ingest(ada, {dated("k1", 100, "2025-12-15")}), 1u);
  store.reset();
  store = location.open_store();
  ASSERT_TRUE(store);
  EXPECT_EQ(store->totals(ada)->events, 1);
  store.reset();
  // SQLite keeps the version in user_version and PostgreSQL in a schema_version table.
  ASSERT_TRUE(location.run_sql(GetParam() == StoreKind::sqlite
                                   ? "PRAGMA user_version = 99"
                                   : "UPDATE schema_version SET version = 99"));
  EXPECT_EQ(location.open_store(), nullptr);
}

// Test names use the StoreKind operator<<, giving Stores/StoreTest.X/sqlite and …/postgres.
INSTANTIATE_TEST_SUITE_P(Stores, StoreTest,
                         ::testing::Values(StoreKind::sqlite, StoreKind::postgres),
                         ::testing::PrintToStringParamName());

// An old SQLite file with no team columns is upgraded in place on open. The account keeps its id
// and time zone, has no team, and reads back with the default role.
TEST(SqliteStore, AStoreFromBeforeTeamsIsUpgradedWithItsData) {
  TempDir dir;
  const StoreLocation location(StoreKind::sqlite, dir);
  ASSERT_TRUE(location.run_sql(R"sql(
    CREATE TABLE accounts(id INTEGER PRIMARY KEY, name TEXT NOT NULL UNIQUE,
      key_hash TEXT NOT NULL UNIQUE, time_zone TEXT NOT NULL);
    CREATE TABLE account_totals(account_id INTEGER PRIMARY KEY,
      cost_micros INTEGER NOT NULL, input_tokens INTEGER NOT NULL, output_tokens INTEGER NOT NULL,
      cache_tokens INTEGER NOT NULL, events INTEGER NOT NULL);
    INSERT INTO accounts VALUES(7, 'ada', 'abc', 'Europe/Berlin');
    INSERT INTO account_totals VALUES(7, 1500000, 10, 20, 30, 2);
  )sql"));
  const auto store = location.open_store();
  ASSERT_TRUE(store);
  EXPECT_EQ(store->account_by_key_hash("abc"), (Account{7, "ada", "Europe/Berlin"}));
  EXPECT_EQ(store->totals(7), (SpendTotals{1'500'000, 10, 20, 30, 2}));
  const auto team = store->add_team("platform");
  ASSERT_TRUE(team);
  EXPECT_TRUE(store->add_account({"bob", key_hash("bob"), "UTC", team->id, TeamRole::admin}));
  // In the old table key_hash was NOT NULL, so revoking this key shows the upgrade lifted that
  // rule.
  EXPECT_TRUE(store->set_key_hash(7, std::nullopt));
}

}  // namespace
