#include "server/sqlite_store.h"

#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>
#include <tuple>
#include <utility>

namespace fs = std::filesystem;

namespace {

const char* const SCHEMA = R"sql(
CREATE TABLE IF NOT EXISTS accounts(
  id INTEGER PRIMARY KEY,
  name TEXT NOT NULL UNIQUE,
  key_hash TEXT NOT NULL UNIQUE,
  time_zone TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS events(
  account_id INTEGER NOT NULL, event_key TEXT NOT NULL,
  source TEXT NOT NULL, session_id TEXT, model TEXT,
  input_tokens INTEGER NOT NULL, output_tokens INTEGER NOT NULL, cache_tokens INTEGER NOT NULL,
  cost_micros INTEGER NOT NULL, estimated INTEGER NOT NULL,
  occurred_at TEXT NOT NULL, day TEXT NOT NULL,
  PRIMARY KEY(account_id, event_key)) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS daily(
  account_id INTEGER NOT NULL, day TEXT NOT NULL, source TEXT NOT NULL, model TEXT NOT NULL,
  cost_micros INTEGER NOT NULL, input_tokens INTEGER NOT NULL, output_tokens INTEGER NOT NULL,
  cache_tokens INTEGER NOT NULL, events INTEGER NOT NULL,
  PRIMARY KEY(account_id, day, source, model)) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS account_totals(
  account_id INTEGER PRIMARY KEY,
  cost_micros INTEGER NOT NULL, input_tokens INTEGER NOT NULL, output_tokens INTEGER NOT NULL,
  cache_tokens INTEGER NOT NULL, events INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS sessions(
  account_id INTEGER NOT NULL, session_id TEXT NOT NULL, source TEXT NOT NULL,
  cost_micros INTEGER NOT NULL, events INTEGER NOT NULL, last_day TEXT NOT NULL,
  PRIMARY KEY(account_id, session_id, source)) WITHOUT ROWID;
)sql";

// The aggregates of an event, or their negation when it is taken back.
#define QM_SUMS "cost_micros = cost_micros + excluded.cost_micros, " \
  "input_tokens = input_tokens + excluded.input_tokens, " \
  "output_tokens = output_tokens + excluded.output_tokens, " \
  "cache_tokens = cache_tokens + excluded.cache_tokens, events = events + excluded.events"

const char* const FIND_EVENT =
    "SELECT input_tokens, output_tokens, cache_tokens, cost_micros, source, session_id, "
    "model, day FROM events WHERE account_id = ?1 AND event_key = ?2";
#define QM_EVENT_VALUES "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)"
const char* const INSERT_NEW_EVENT =
    "INSERT INTO events " QM_EVENT_VALUES " ON CONFLICT(account_id, event_key) DO NOTHING";
const char* const REPLACE_EVENT = "INSERT OR REPLACE INTO events " QM_EVENT_VALUES;
#undef QM_EVENT_VALUES
const char* const ADD_DAILY =
    "INSERT INTO daily VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9) "
    "ON CONFLICT(account_id, day, source, model) DO UPDATE SET " QM_SUMS;
const char* const ADD_TOTALS =
    "INSERT INTO account_totals VALUES(?1, ?5, ?6, ?7, ?8, ?9) "
    "ON CONFLICT(account_id) DO UPDATE SET " QM_SUMS;
const char* const ADD_SESSION =
    "INSERT INTO sessions VALUES(?1, ?2, ?3, ?4, ?5, ?6) "
    "ON CONFLICT(account_id, session_id, source) DO UPDATE SET "
    "cost_micros = cost_micros + excluded.cost_micros, events = events + excluded.events, "
    "last_day = max(last_day, excluded.last_day)";
#undef QM_SUMS

// Owns one prepared statement; every bind and column accessor is 1- or
// 0-based as in SQLite.
class Statement {
 public:
  Statement(sqlite3* db, const char* sql) {
    if (sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &_stmt, nullptr) != SQLITE_OK) {
      sqlite3_finalize(_stmt);
      _stmt = nullptr;
    }
  }
  ~Statement() { sqlite3_finalize(_stmt); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  bool valid() const { return _stmt != nullptr; }
  Statement& bind(int i, int64_t value) {
    sqlite3_bind_int64(_stmt, i, value);
    return *this;
  }
  Statement& bind(int i, std::string_view text) {
    sqlite3_bind_text(_stmt, i, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Statement& bind_nullable(int i, const std::optional<std::string>& text) {
    if (text) return bind(i, std::string_view(*text));
    sqlite3_bind_null(_stmt, i);
    return *this;
  }
  // SQLITE_ROW, SQLITE_DONE or an error code.
  int step() { return sqlite3_step(_stmt); }
  // Runs a statement that returns no rows and makes it ready for the next use.
  bool run() {
    const int rc = step();
    reset();
    return rc == SQLITE_DONE;
  }
  void reset() {
    sqlite3_reset(_stmt);
    sqlite3_clear_bindings(_stmt);
  }
  int64_t integer(int column) const { return sqlite3_column_int64(_stmt, column); }
  std::string text(int column) const {
    const auto* value = sqlite3_column_text(_stmt, column);
    return value ? reinterpret_cast<const char*>(value) : "";
  }
  bool is_null(int column) const { return sqlite3_column_type(_stmt, column) == SQLITE_NULL; }

 private:
  sqlite3_stmt* _stmt = nullptr;
};

struct Closer {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using Connection = std::unique_ptr<sqlite3, Closer>;

Connection open_connection(const fs::path& file) {
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(file.c_str(), &raw,
                                 SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                                 nullptr);
  Connection db(raw);
  if (rc != SQLITE_OK) return nullptr;
  sqlite3_busy_timeout(db.get(), 5000);
  return db;
}

bool exec(sqlite3* db, const char* sql) {
  return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

int64_t cost_micros(double cost_usd) { return std::llround(cost_usd * 1e6); }

SpendTotals read_totals(const Statement& row, int first_column) {
  return {row.integer(first_column), row.integer(first_column + 1),
          row.integer(first_column + 2), row.integer(first_column + 3),
          row.integer(first_column + 4)};
}

// The stored copy of an event, as far as the aggregates need it.
struct StoredCopy {
  SpendTotals sums;
  std::string source;
  std::optional<std::string> session_id, model;
  std::string day;
  int64_t token_total() const { return sums.input_tokens + sums.output_tokens + sums.cache_tokens; }
};

SpendTotals& operator+=(SpendTotals& into, const SpendTotals& delta) {
  into.cost_micros += delta.cost_micros;
  into.input_tokens += delta.input_tokens;
  into.output_tokens += delta.output_tokens;
  into.cache_tokens += delta.cache_tokens;
  into.events += delta.events;
  return into;
}

SpendTotals times(const SpendTotals& sums, int64_t sign) {
  return {sign * sums.cost_micros, sign * sums.input_tokens, sign * sums.output_tokens,
          sign * sums.cache_tokens, sign * sums.events};
}

// The changes one ingest makes to the aggregates, gathered so that each row
// is written once per request rather than once per event.
struct AggregateChanges {
  struct SessionChange {
    SpendTotals sums;
    std::string last_day;
  };

  void add(const StoredCopy& copy, int64_t sign) {
    const SpendTotals delta = times(copy.sums, sign);
    total += delta;
    daily[{copy.day, copy.source, copy.model.value_or("")}] += delta;
    if (!copy.session_id) return;
    SessionChange& session = sessions[{*copy.session_id, copy.source}];
    session.sums += delta;
    session.last_day = std::max(session.last_day, copy.day);
  }

  SpendTotals total;
  std::map<std::tuple<std::string, std::string, std::string>, SpendTotals> daily;
  std::map<std::pair<std::string, std::string>, SessionChange> sessions;
};

// The statements of the one writer connection, prepared once.
struct Writer {
  explicit Writer(Connection connection)
      : db(std::move(connection)),
        find_event(db.get(), FIND_EVENT),
        insert_new_event(db.get(), INSERT_NEW_EVENT),
        replace_event(db.get(), REPLACE_EVENT),
        add_daily(db.get(), ADD_DAILY),
        add_totals(db.get(), ADD_TOTALS),
        add_session(db.get(), ADD_SESSION),
        add_account(db.get(), "INSERT INTO accounts(name, key_hash, time_zone) VALUES(?1, ?2, ?3)") {}

  bool valid() const {
    return find_event.valid() && insert_new_event.valid() && replace_event.valid() && add_daily.valid() && add_totals.valid() &&
           add_session.valid() && add_account.valid();
  }

  Connection db;
  Statement find_event, insert_new_event, replace_event, add_daily, add_totals, add_session, add_account;
};

class SqliteStore : public Store {
 public:
  SqliteStore(fs::path file, std::unique_ptr<Writer> writer)
      : _file(std::move(file)), _writer(std::move(writer)) {}

  std::optional<Account> add_account(std::string_view name, std::string_view key_hash,
                                     std::string_view time_zone) override {
    {
      std::lock_guard lock(_write_mutex);
      if (!_writer->add_account.bind(1, name).bind(2, key_hash).bind(3, time_zone).run()) {
        return std::nullopt;
      }
    }
    return account_by_name(name);
  }

  std::optional<Account> account_by_key_hash(std::string_view key_hash) override {
    return find_account("key_hash", key_hash);
  }
  std::optional<Account> account_by_name(std::string_view name) override {
    return find_account("name", name);
  }

  std::optional<size_t> ingest(int64_t account, std::span<const DatedEvent> events) override {
    std::lock_guard lock(_write_mutex);
    sqlite3* db = _writer->db.get();
    if (!exec(db, "BEGIN IMMEDIATE")) return std::nullopt;
    size_t stored = 0;
    AggregateChanges changes;
    for (const DatedEvent& dated : events) {
      const auto result = ingest_one(account, dated, changes);
      if (!result) {
        exec(db, "ROLLBACK");
        return std::nullopt;
      }
      stored += *result ? 1 : 0;
    }
    if (!apply(account, changes) || !exec(db, "COMMIT")) {
      exec(db, "ROLLBACK");
      return std::nullopt;
    }
    return stored;
  }

  std::optional<SpendTotals> totals(int64_t account) override {
    return read_sums(
        "SELECT cost_micros, input_tokens, output_tokens, cache_tokens, events "
        "FROM account_totals WHERE account_id = ?1",
        account, "");
  }

  std::optional<SpendTotals> day_totals(int64_t account, std::string_view day) override {
    return read_sums(
        "SELECT total(cost_micros), total(input_tokens), total(output_tokens), "
        "total(cache_tokens), total(events) FROM daily WHERE account_id = ?1 AND day = ?2",
        account, day);
  }

  std::optional<DailyReport> daily(int64_t account, std::string_view first_day,
                                   size_t max_sessions) override {
    Reader reader(*this);
    if (!reader.db) return std::nullopt;
    DailyReport report;
    Statement days(reader.db.get(),
                   "SELECT day, source, sum(cost_micros) FROM daily WHERE account_id = ?1 "
                   "AND day >= ?2 AND events > 0 GROUP BY day, source ORDER BY day, source");
    Statement models(reader.db.get(),
                     "SELECT model, sum(cost_micros), sum(input_tokens), sum(output_tokens), "
                     "sum(cache_tokens), sum(events) FROM daily WHERE account_id = ?1 "
                     "AND day >= ?2 AND events > 0 GROUP BY model ORDER BY 2 DESC, model");
    Statement sessions(reader.db.get(),
                       "SELECT session_id, source, cost_micros, events, last_day FROM sessions "
                       "WHERE account_id = ?1 AND last_day >= ?2 AND events > 0 "
                       "ORDER BY cost_micros DESC, session_id LIMIT ?3");
    if (!days.valid() || !models.valid() || !sessions.valid()) return std::nullopt;
    days.bind(1, account).bind(2, first_day);
    models.bind(1, account).bind(2, first_day);
    sessions.bind(1, account).bind(2, first_day).bind(3, static_cast<int64_t>(max_sessions));
    int rc;
    while ((rc = days.step()) == SQLITE_ROW) {
      report.days.push_back({days.text(0), days.text(1), days.integer(2)});
    }
    if (rc != SQLITE_DONE) return std::nullopt;
    while ((rc = models.step()) == SQLITE_ROW) {
      report.models.push_back({models.text(0), read_totals(models, 1)});
    }
    if (rc != SQLITE_DONE) return std::nullopt;
    while ((rc = sessions.step()) == SQLITE_ROW) {
      report.sessions.push_back({sessions.text(0), sessions.text(1), sessions.integer(2),
                                 sessions.integer(3), sessions.text(4)});
    }
    if (rc != SQLITE_DONE) return std::nullopt;
    return report;
  }

 private:
  // A reading connection borrowed from the pool for one operation.
  struct Reader {
    explicit Reader(SqliteStore& store) : _store(store) {
      {
        std::lock_guard lock(store._readers_mutex);
        if (!store._idle_readers.empty()) {
          db = std::move(store._idle_readers.back());
          store._idle_readers.pop_back();
        }
      }
      if (!db) db = open_connection(store._file);
    }
    ~Reader() {
      if (!db) return;
      std::lock_guard lock(_store._readers_mutex);
      _store._idle_readers.push_back(std::move(db));
    }
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    Connection db;

   private:
    SqliteStore& _store;
  };

  std::optional<Account> find_account(const std::string& column, std::string_view value) {
    Reader reader(*this);
    if (!reader.db) return std::nullopt;
    const std::string sql = "SELECT id, name, time_zone FROM accounts WHERE " + column + " = ?1";
    Statement query(reader.db.get(), sql.c_str());
    if (!query.valid()) return std::nullopt;
    query.bind(1, value);
    if (query.step() != SQLITE_ROW) return std::nullopt;
    return Account{query.integer(0), query.text(1), query.text(2)};
  }

  std::optional<SpendTotals> read_sums(const char* sql, int64_t account, std::string_view day) {
    Reader reader(*this);
    if (!reader.db) return std::nullopt;
    Statement query(reader.db.get(), sql);
    if (!query.valid()) return std::nullopt;
    query.bind(1, account).bind(2, day);
    const int rc = query.step();
    if (rc == SQLITE_DONE) return SpendTotals{};
    if (rc != SQLITE_ROW) return std::nullopt;
    return read_totals(query, 0);
  }

  static Statement& bind_event(Statement& statement, int64_t account, const DatedEvent& dated,
                               int64_t cost_micros) {
    const UsageEvent& event = dated.event;
    statement.bind(1, account).bind(2, event.event_key).bind(3, event.source);
    statement.bind_nullable(4, event.session_id).bind_nullable(5, event.model);
    statement.bind(6, event.input_tokens).bind(7, event.output_tokens).bind(8, event.cache_tokens);
    statement.bind(9, cost_micros).bind(10, static_cast<int64_t>(event.estimated));
    return statement.bind(11, event.occurred_at).bind(12, dated.day);
  }

  // True when the event was inserted or replaced, false when the stored copy
  // stays; nullopt on a storage failure.
  std::optional<bool> ingest_one(int64_t account, const DatedEvent& dated,
                                 AggregateChanges& changes) {
    const UsageEvent& event = dated.event;
    const StoredCopy incoming{{cost_micros(event.cost_usd), event.input_tokens,
                               event.output_tokens, event.cache_tokens, 1},
                              event.source, event.session_id, event.model, dated.day};
    // Most events are new: one statement stores those.
    if (!bind_event(_writer->insert_new_event, account, dated, incoming.sums.cost_micros).run()) {
      return std::nullopt;
    }
    if (sqlite3_changes(_writer->db.get()) == 1) {
      changes.add(incoming, +1);
      return true;
    }
    Statement& find = _writer->find_event;
    find.bind(1, account).bind(2, event.event_key);
    const int rc = find.step();
    std::optional<StoredCopy> stored;
    if (rc == SQLITE_ROW) {
      stored = StoredCopy{{find.integer(3), find.integer(0), find.integer(1), find.integer(2), 1},
                          find.text(4),
                          find.is_null(5) ? std::nullopt : std::optional(find.text(5)),
                          find.is_null(6) ? std::nullopt : std::optional(find.text(6)),
                          find.text(7)};
    }
    find.reset();
    if (rc != SQLITE_ROW) return std::nullopt;
    if (incoming.token_total() <= stored->token_total()) return false;
    if (!bind_event(_writer->replace_event, account, dated, incoming.sums.cost_micros).run()) {
      return std::nullopt;
    }
    changes.add(*stored, -1);
    changes.add(incoming, +1);
    return true;
  }

  bool apply(int64_t account, const AggregateChanges& changes) {
    const auto bind_sums = [](Statement& statement, const SpendTotals& s) -> Statement& {
      return statement.bind(5, s.cost_micros).bind(6, s.input_tokens).bind(7, s.output_tokens)
          .bind(8, s.cache_tokens).bind(9, s.events);
    };
    for (const auto& [key, sums] : changes.daily) {
      const auto& [day, source, model] = key;
      Statement& daily = _writer->add_daily;
      if (!bind_sums(daily.bind(1, account).bind(2, day).bind(3, source).bind(4, model), sums).run()) {
        return false;
      }
    }
    if (!bind_sums(_writer->add_totals.bind(1, account), changes.total).run()) return false;
    for (const auto& [key, change] : changes.sessions) {
      Statement& session = _writer->add_session;
      session.bind(1, account).bind(2, key.first).bind(3, key.second);
      session.bind(4, change.sums.cost_micros).bind(5, change.sums.events).bind(6, change.last_day);
      if (!session.run()) return false;
    }
    return true;
  }

  fs::path _file;
  std::mutex _write_mutex;
  std::unique_ptr<Writer> _writer;
  std::mutex _readers_mutex;
  std::vector<Connection> _idle_readers;
};

}  // namespace

std::unique_ptr<Store> open_sqlite_store(const fs::path& file) {
  Connection db = open_connection(file);
  if (!db) return nullptr;
  // WAL lets readers run beside the one writer; NORMAL syncs at checkpoints,
  // which in WAL mode still never corrupts the file on a crash. A 64 MiB page
  // cache keeps the event index of a long history mostly in memory.
  if (!exec(db.get(), "PRAGMA journal_mode=WAL") || !exec(db.get(), "PRAGMA synchronous=NORMAL") ||
      !exec(db.get(), "PRAGMA cache_size=-65536") ||
      !exec(db.get(), SCHEMA)) {
    return nullptr;
  }
  auto writer = std::make_unique<Writer>(std::move(db));
  if (!writer->valid()) return nullptr;
  return std::make_unique<SqliteStore>(file, std::move(writer));
}
