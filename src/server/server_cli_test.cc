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
#include "testing/temp_dir.h"

namespace fs = std::filesystem;

namespace {

struct CliRun {
  int status;
  std::string out, err;
};

CliRun run_cli(std::vector<std::string> args, const fs::path& home) {
  std::vector<const char*> argv;
  for (const std::string& arg : args) argv.push_back(arg.c_str());
  std::ostringstream out, err;
  const int status = run_server_cli(static_cast<int>(argv.size()), argv.data(), home, out, err);
  return {status, out.str(), err.str()};
}

class ServerCliTest : public ::testing::Test {
 protected:
  fs::path data() const { return home.path() / "server-data"; }
  std::string store_bytes() const { return read_file(data() / "quellmark.sqlite3"); }

  TempDir home;
};

TEST_F(ServerCliTest, AddUserPrintsTheKeyOnceAndStoresOnlyItsHash) {
  const CliRun first =
      run_cli({"add-user", "ada", "--tz", "Europe/Berlin", "--data", data().string()}, home.path());
  ASSERT_EQ(first.status, 0) << first.err;
  ASSERT_TRUE(std::regex_match(first.out, std::regex("qm_[A-Za-z0-9_-]{43}\n"))) << first.out;
  const std::string key = first.out.substr(0, first.out.size() - 1);
  EXPECT_EQ(first.err.find(key), std::string::npos);

  const std::string stored = store_bytes();
  EXPECT_EQ(stored.find(key), std::string::npos);
  EXPECT_EQ(stored.find(key.substr(3)), std::string::npos);
  const auto store = open_sqlite_store(data() / "quellmark.sqlite3");
  const auto account = store->account_by_key_hash(key_hash(key));
  ASSERT_TRUE(account);
  EXPECT_EQ(account->name, "ada");
  EXPECT_EQ(account->time_zone, "Europe/Berlin");

  const CliRun second = run_cli({"add-user", "bob", "--data", data().string()}, home.path());
  ASSERT_EQ(second.status, 0) << second.err;
  EXPECT_NE(second.out, first.out);
  EXPECT_NE(store->account_by_name("bob"), std::nullopt);

  const CliRun again = run_cli({"add-user", "ada", "--data", data().string()}, home.path());
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.out, "");
}

TEST_F(ServerCliTest, BadCommandLinesAreRefusedWithTheUsage) {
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
  };
  for (const auto& line : lines) {
    std::string shown;
    for (const auto& word : line) shown += word + " ";
    const CliRun run = run_cli(line, home.path());
    EXPECT_EQ(run.status, 2) << shown;
    EXPECT_FALSE(run.err.empty()) << shown;
    EXPECT_EQ(run.out, "") << shown;
  }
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
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  std::string key = read_file(key_file);
  ASSERT_FALSE(key.empty());
  key.pop_back();  // the newline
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

}  // namespace
