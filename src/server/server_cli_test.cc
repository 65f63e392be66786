/*
 * Runs run_server_cli in-process with a temporary home and captured streams, and checks what each
 * command prints, its exit status and what it leaves in the store, key file and configuration.
 * ServerCliTest uses a SQLite data directory inside the temporary home; ServerCliStoreTest repeats
 * one scenario for SQLite and PostgreSQL by adding the options its StoreLocation gives. The checks
 * follow the rule that a plain key appears once on standard output and nowhere else, while the
 * store keeps only its hash.
 */
#include "server/server_cli.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "config/config.h"
#include "server/api_key.h"
#include "server/sqlite_store.h"
#include "server/test_store.h"
#include "testing/temp_dir.h"

namespace fs = std::filesystem;

namespace {

struct CliRun {
  int status;
  std::string out, err;
};

// The argv pointers point into `args`, which outlives the call; no program name is added, matching
// run_server_cli.
CliRun run_cli(std::vector<std::string> args, const fs::path& home) {
  std::vector<const char*> argv;
  for (const std::string& arg : args) argv.push_back(arg.c_str());
  std::ostringstream out, err;
  const int status = run_server_cli(static_cast<int>(argv.size()), argv.data(), home, out, err);
  return {status, out.str(), err.str()};
}

class ServerCliTest : public ::testing::Test {
 protected:
  // Passed explicitly with --data, so it differs from the default directory that
  // BadCommandLinesAreRefusedWithTheUsage checks stays absent.
  fs::path data() const { return home.path() / "server-data"; }
  // The raw file bytes, searched for any trace of a plain key.
  std::string store_bytes() const { return read_file(data() / "quellmark.sqlite3"); }

  TempDir home;
};

TEST_F(ServerCliTest, AddUserPrintsTheKeyOnceAndStoresOnlyItsHash) {
  const CliRun first =
      run_cli({"add-user", "ada", "--tz", "Europe/Berlin", "--data", data().string()}, home.path());
  ASSERT_EQ(first.status, 0) << first.err;
  // The whole of standard output must be one key and its newline.
  ASSERT_TRUE(std::regex_match(first.out, std::regex("qm_[A-Za-z0-9_-]{43}\n"))) << first.out;
  const std::string key = first.out.substr(0, first.out.size() - 1);
  EXPECT_EQ(first.err.find(key), std::string::npos);

  const std::string stored = store_bytes();
  // Neither the key nor its part after "qm_" may appear among the stored bytes.
  EXPECT_EQ(stored.find(key), std::string::npos);
  EXPECT_EQ(stored.find(key.substr(3)), std::string::npos);
  const auto store = open_sqlite_store(data() / "quellmark.sqlite3");
  const auto account = store->account_by_key_hash(key_hash(key));
  ASSERT_TRUE(account);
  EXPECT_EQ(account->name, "ada");
  EXPECT_EQ(account->time_zone, "Europe/Berlin");

  // Without --tz the local zone is used; each new account gets a different key.
  const CliRun second = run_cli({"add-user", "bob", "--data", data().string()}, home.path());
  ASSERT_EQ(second.status, 0) << second.err;
  EXPECT_NE(second.out, first.out);
  EXPECT_NE(store->account_by_name("bob"), std::nullopt);

  // A taken name fails after the store opens, so the status is 1 rather than 2, and no key is
  // printed.
  const CliRun again = run_cli({"add-user", "ada", "--data", data().string()}, home.path());
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.out, "");
}

TEST_F(ServerCliTest, BadCommandLinesAreRefusedWithTheUsage) {
  // Each line must be refused with status 2, a reason on err and nothing on out: no command, an
  // unknown command, a missing or extra positional word, an unknown zone, an option without its
  // value, bad listen forms, a lone TLS file, an unknown option, a bad role and migrate without
  // --database.
  const std::vector<std::vector<std::string>> lines = {
      {},
      {"frobnicate"},
      {"add-user"},
      {"add-user", "ada", "--tz", "Mars/Olympus_Mons"},
      {"add-user", "ada", "--tz"},
      {"serve", "--listen", "8787"},
      {"serve", "--listen", "127.0.0.1:99999"},
      {"serve", "--tls-cert", "cert.pem"},
      {"serve", "--port", "1"},
      {"connect-local", "extra"},
      {"add-user", "ada", "--team", "t", "--role", "owner"},
      {"add-team"},
      {"rotate-key"},
      {"revoke-key", "a", "b"},
      {"migrate"},
  };
  for (const auto& line : lines) {
    std::string shown;
    for (const auto& word : line) shown += word + " ";
    const CliRun run = run_cli(line, home.path());
    EXPECT_EQ(run.status, 2) << shown;
    EXPECT_FALSE(run.err.empty()) << shown;
    EXPECT_EQ(run.out, "") << shown;
  }
  // None of the lines passes --data, so a store here would mean some refusal came only after
  // open_store.
  EXPECT_FALSE(fs::exists(home.path() / ".quellmark-server" / "quellmark.sqlite3"));
}

TEST_F(ServerCliTest, ConnectLocalGivesAConfigWithoutKeyTheLocalAccount) {
  const std::vector<std::string> connect = {"connect-local", "--data", data().string(), "--url",
                                            "http://127.0.0.1:18080"};
  const CliRun first = run_cli(connect, home.path());
  ASSERT_EQ(first.status, 0) << first.err;
  const fs::path key_file = data() / "local-account.key";
  struct stat info{};
  ASSERT_EQ(::stat(key_file.c_str(), &info), 0);
  // Only the permission bits are compared, and they must be owner read and write only.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  std::string key = read_file(key_file);
  ASSERT_FALSE(key.empty());
  key.pop_back();  // the newline
  // The local key is written only to the file and the configuration, never printed.
  EXPECT_EQ(first.out.find(key), std::string::npos);
  EXPECT_EQ(first.err.find(key), std::string::npos);
  const Config cfg = load_config(home.path());
  EXPECT_EQ(cfg["backend"], "http://127.0.0.1:18080");
  EXPECT_EQ(cfg["api_key"], key);
  const auto store = open_sqlite_store(data() / "quellmark.sqlite3");
  ASSERT_TRUE(store->account_by_key_hash(key_hash(key)));

  // A later run reuses the account and leaves a configuration with a key alone.
  Config own = {{"backend", "https://example.invalid"}, {"api_key", "qm_mine"}, {"x", 1}};
  ASSERT_TRUE(save_config(own, home.path()));
  const CliRun second = run_cli(connect, home.path());
  ASSERT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(load_config(home.path()), own);
  EXPECT_EQ(read_file(key_file), key + "\n");
  EXPECT_EQ(store->account_by_name("local")->id, store->account_by_key_hash(key_hash(key))->id);

  // An empty key counts as none.
  own["api_key"] = "";
  ASSERT_TRUE(save_config(own, home.path()));
  ASSERT_EQ(run_cli(connect, home.path()).status, 0);
  EXPECT_EQ(load_config(home.path())["api_key"], key);
  EXPECT_EQ(load_config(home.path())["x"], 1);
}

// The key printed last on standard output.
std::string printed_key(const CliRun& run) {
  // regex_search returns the first match, and "" when there is none; each output here carries at
  // most one key.
  std::smatch match;
  const bool found = std::regex_search(run.out, match, std::regex("qm_[A-Za-z0-9_-]{43}"));
  return found ? match.str() : "";
}

class ServerCliStoreTest : public ::testing::TestWithParam<StoreKind> {
 protected:
  CliRun run(std::vector<std::string> args) {
    const auto options = location.options();
    args.insert(args.end(), options.begin(), options.end());
    return run_cli(args, home.path());
  }

  TempDir home;
  // Declared after `home`, so `home` is already constructed when GetParam() and it build the
  // location.
  StoreLocation location{GetParam(), home};
};

TEST_P(ServerCliStoreTest, TeamsMembersAndKeyRotationAndRevocation) {
  // A missing team fails after the store opens, hence status 1.
  EXPECT_EQ(run({"add-user", "ada", "--team", "platform"}).status, 1);  // no team yet
  ASSERT_EQ(run({"add-team", "platform"}).status, 0);
  EXPECT_EQ(run({"add-team", "platform"}).status, 1);
  const CliRun lead = run({"add-user", "lead", "--team", "platform", "--role", "admin"});
  ASSERT_EQ(lead.status, 0) << lead.err;
  ASSERT_EQ(run({"add-user", "ada", "--team", "platform"}).status, 0);
  const auto store = location.open_store();
  ASSERT_TRUE(store);
  const auto team = store->team_by_name("platform");
  ASSERT_TRUE(team);
  EXPECT_EQ(store->account_by_name("lead")->role, TeamRole::admin);
  EXPECT_EQ(store->account_by_name("ada")->role, TeamRole::member);
  EXPECT_EQ(store->account_by_name("ada")->team_id, team->id);

  const std::string old_key = printed_key(lead);
  const CliRun rotated = run({"rotate-key", "lead"});
  ASSERT_EQ(rotated.status, 0) << rotated.err;
  const std::string new_key = printed_key(rotated);
  ASSERT_FALSE(new_key.empty());
  EXPECT_NE(new_key, old_key);
  // After rotation the old key's hash no longer finds any account.
  EXPECT_EQ(store->account_by_key_hash(key_hash(old_key)), std::nullopt);
  EXPECT_EQ(store->account_by_key_hash(key_hash(new_key))->name, "lead");

  ASSERT_EQ(run({"revoke-key", "lead"}).status, 0);
  EXPECT_EQ(store->account_by_key_hash(key_hash(new_key)), std::nullopt);
  EXPECT_EQ(run({"rotate-key", "nobody"}).status, 1);
}

INSTANTIATE_TEST_SUITE_P(Stores, ServerCliStoreTest,
                         ::testing::Values(StoreKind::sqlite, StoreKind::postgres),
                         ::testing::PrintToStringParamName());

TEST_F(ServerCliTest, MigrateCopiesSqliteIntoPostgresAndAgainOnlyWhatIsNew) {
  const StoreLocation postgres(StoreKind::postgres, home);
  ASSERT_EQ(run_cli({"add-team", "platform", "--data", data().string()}, home.path()).status, 0);
  const CliRun lead = run_cli({"add-user", "lead", "--team", "platform", "--role", "admin",
                               "--tz", "Europe/Berlin", "--data", data().string()},
                              home.path());
  ASSERT_EQ(run_cli({"add-user", "ada", "--data", data().string()}, home.path()).status, 0);
  const auto sqlite = open_sqlite_store(data() / "quellmark.sqlite3");
  const int64_t lead_id = sqlite->account_by_name("lead")->id;
  std::vector<DatedEvent> events;
  for (int i = 0; i < 12; ++i) {
    // Events whose i is a multiple of 3 have no model; i % 5 spreads the twelve over five distinct
    // days, which the daily check below counts.
    events.push_back({{"claude_code", "s", i % 3 ? std::optional<std::string>("m") : std::nullopt,
                       100 + i, 10, 0, 0.001 * i, 0, "k" + std::to_string(i),
                       "2025-12-1" + std::to_string(i % 5) + "T10:00:00Z"},
                      "2025-12-1" + std::to_string(i % 5)});
  }
  ASSERT_EQ(sqlite->ingest(lead_id, events), 12u);

  const std::vector<std::string> migrate = {"migrate", "--data", data().string(), "--database",
                                            postgres.address()};
  const CliRun first = run_cli(migrate, home.path());
  ASSERT_EQ(first.status, 0) << first.err;
  // Re-ingesting events[0] with a larger value must show up in the second migrate as the one new
  // event for lead out of 12.
  events[0].event.output_tokens = 500;  // a larger copy arrives at the old server
  ASSERT_EQ(sqlite->ingest(lead_id, std::vector{events[0]}), 1u);
  const CliRun second = run_cli(migrate, home.path());
  ASSERT_EQ(second.status, 0) << second.err;
  EXPECT_NE(second.out.find("lead: 12 events, 1 new"), std::string::npos) << second.out;

  const auto copy = postgres.open_store();
  const auto lead_there = copy->account_by_key_hash(key_hash(printed_key(lead)));
  ASSERT_TRUE(lead_there);
  EXPECT_EQ(lead_there->name, "lead");
  EXPECT_EQ(lead_there->time_zone, "Europe/Berlin");
  EXPECT_EQ(lead_there->role, TeamRole::admin);
  EXPECT_EQ(lead_there->team_id, copy->team_by_name("platform")->id);
  EXPECT_TRUE(copy->account_by_name("ada"));
  // Totals must match the SQLite store's, including the re-ingested event.
  EXPECT_EQ(copy->totals(lead_there->id), sqlite->totals(lead_id));
  EXPECT_EQ(copy->daily(lead_there->id, "", 10)->days.size(), 5u);
  // Without --database migrate has no destination and is refused with status 2.
  EXPECT_EQ(run_cli({"migrate", "--data", data().string()}, home.path()).status, 2);
}

}  // namespace
