#include "server/sqlite_store.h"

#include <sqlite3.h>

#include <iterator>
#include <mutex>
#include <utility>

#include "server/aggregate_changes.h"

namespace fs = std::filesystem;

namespace {

// The schema's upgrades, in order; PRAGMA user_version counts those applied.
// A store written before versions were kept has the first one's tables and
// version 0, which the first upgrade's IF NOT EXISTS leaves as they are.
const char* const UPGRADES[] = {
    R"sql(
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
)sql",
    // Teams, and keys that can be revoked (a NULL key hash).
    R"sql(
CREATE TABLE teams(id INTEGER PRIMARY KEY, name TEXT NOT NULL UNIQUE);
CREATE TABLE accounts_new(
  id INTEGER PRIMARY KEY,
  name TEXT NOT NULL UNIQUE,
  key_hash TEXT UNIQUE,
  time_zone TEXT NOT NULL,
  team_id INTEGER REFERENCES teams(id),
  team_admin INTEGER NOT NULL DEFAULT 0);
INSERT INTO accounts_new(id, name, key_hash, time_zone)
  SELECT id, name, key_hash, time_zone FROM accounts;
DROP TABLE accounts;
ALTER TABLE accounts_new RENAME TO accounts;
CREATE INDEX accounts_by_team ON accounts(team_id);
)sql",
};
// Counts every upgrade, so appending one to UPGRADES raises the target version; with two upgrades,
// a file at user_version 1 runs only UPGRADES[1]. A file never reruns an upgrade it already
// counts, so a schema change belongs in a new entry, not an edited one.
constexpr int SCHEMA_VERSION = static_cast<int>(std::size(UPGRADES));

// The aggregates of an event, or their negation when it is taken back.
#define QM_SUMS "cost_micros = cost_micros + excluded.cost_micros, " \
  "input_tokens = input_tokens + excluded.input_tokens, " \
  "output_tokens = output_tokens + excluded.output_tokens, " \
  "cache_tokens = cache_tokens + excluded.cache_tokens, events = events + excluded.events"

// The column order fixes the indices read_event uses, from source at 0 to day at 9; EXPORT_EVENTS
// appends event_key as index 10.
#define QM_EVENT_COLUMNS "source, session_id, model, input_tokens, output_tokens, " \
  "cache_tokens, cost_micros, estimated, occurred_at, day"
const char* const FIND_EVENT = "SELECT " QM_EVENT_COLUMNS
                               " FROM events WHERE account_id = ?1 AND event_key = ?2";
#define QM_EVENT_VALUES "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)"
// DO NOTHING leaves an existing row alone and reports zero changes, which ingest_one reads as the
// sign to compare with the stored copy.
const char* const INSERT_NEW_EVENT =
    "INSERT INTO events " QM_EVENT_VALUES " ON CONFLICT(account_id, event_key) DO NOTHING";
const char* const REPLACE_EVENT = "INSERT OR REPLACE INTO events " QM_EVENT_VALUES;
#undef QM_EVENT_VALUES
// Returns pages in key order: each call resumes after the last key of the previous batch, so the
// primary key serves every page without an offset.
const char* const EXPORT_EVENTS = "SELECT " QM_EVENT_COLUMNS ", event_key FROM events "
                                  "WHERE account_id = ?1 AND event_key > ?2 "
                                  "ORDER BY event_key LIMIT ?3";
#undef QM_EVENT_COLUMNS
// Parameters 5 to 9 carry the deltas in SpendTotals order and are added to an existing row's sums.
const char* const ADD_DAILY =
    "INSERT INTO daily VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9) "
    "ON CONFLICT(account_id, day, source, model) DO UPDATE SET " QM_SUMS;
// Reuses numbers 5 to 9 for the sums, so apply() fills this statement and ADD_DAILY with the same
// lambda; only ?1 is bound besides.
const char* const ADD_TOTALS =
    "INSERT INTO account_totals VALUES(?1, ?5, ?6, ?7, ?8, ?9) "
    "ON CONFLICT(account_id) DO UPDATE SET " QM_SUMS;
// last_day keeps the later of the two days; "YYYY-MM-DD" text compares in date order, so max()
// picks the later date.
const char* const ADD_SESSION =
    "INSERT INTO sessions VALUES(?1, ?2, ?3, ?4, ?5, ?6) "
    "ON CONFLICT(account_id, session_id, source) DO UPDATE SET "
    "cost_micros = cost_micros + excluded.cost_micros, events = events + excluded.events, "
    "last_day = max(last_day, excluded.last_day)";
#undef QM_SUMS
// When ?4 names a missing team, the SELECT yields no row, so the insert adds nothing and raises no
// error; add_account detects this through a change count of 0. A NULL ?4 skips the check.
const char* const ADD_ACCOUNT =
    "INSERT INTO accounts(name, key_hash, time_zone, team_id, team_admin) "
    "SELECT ?1, ?2, ?3, ?4, ?5 WHERE ?4 IS NULL OR EXISTS (SELECT 1 FROM teams WHERE id = ?4)";
// Ends in a space so a WHERE clause can follow by literal concatenation; the column order matches
// read_account's indices.
#define QM_ACCOUNT_COLUMNS "SELECT id, name, time_zone, team_id, team_admin FROM accounts "

// Owns one prepared statement; every bind and column accessor is 1- or
// 0-based as in SQLite.
class Statement {
 public:
  Statement(sqlite3* db, const char* sql) {
    if (sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &_stmt, nullptr) != SQLITE_OK) {
      // After a failed prepare the handle is finalized and set to null, so valid() answers false
      // and the destructor's finalize of null does nothing.
      sqlite3_finalize(_stmt);
      _stmt = nullptr;
    }
  }
  ~Statement() { sqlite3_finalize(_stmt); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  bool valid() const { return _stmt != nullptr; }
  // Binders return *this, so a statement's parameters chain in one expression.
  Statement& bind(int i, int64_t value) {
    sqlite3_bind_int64(_stmt, i, value);
    return *this;
  }
  Statement& bind(int i, std::string_view text) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes, so the view may point at a temporary that dies
    // before step().
    sqlite3_bind_text(_stmt, i, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Statement& bind_nullable(int i, const std::optional<std::string>& text) {
    if (text) return bind(i, std::string_view(*text));
    sqlite3_bind_null(_stmt, i);
    return *this;
  }
  Statement& bind_nullable(int i, std::optional<int64_t> value) {
    if (value) return bind(i, *value);
    sqlite3_bind_null(_stmt, i);
    return *this;
  }
  // SQLITE_ROW, SQLITE_DONE or an error code.
  int step() { return sqlite3_step(_stmt); }
  // Runs a statement that returns no rows and makes it ready for the next use.
  bool run() {
    // Resets even after a failed step, so the statement stays reusable. Only SQLITE_DONE counts as
    // success, so a statement that yields a row reads as failed.
    const int rc = step();
    reset();
    return rc == SQLITE_DONE;
  }
  // Clearing bindings as well as resetting makes any parameter left unbound on the next use read
  // as NULL instead of the previous call's value.
  void reset() {
    sqlite3_reset(_stmt);
    sqlite3_clear_bindings(_stmt);
  }
  // Calls `row` for every row; false when a step fails.
  template <typename Row>
  bool each(Row row) {
    // Like run(), this resets whatever the outcome. The callback receives the statement itself and
    // reads the current row through the column accessors.
    int rc;
    while ((rc = step()) == SQLITE_ROW) row(*this);
    reset();
    return rc == SQLITE_DONE;
  }
  int64_t integer(int column) const { return sqlite3_column_int64(_stmt, column); }
  std::string text(int column) const {
    const auto* value = sqlite3_column_text(_stmt, column);
    // A NULL column reads as an empty string; nullable_text tells NULL apart by checking the
    // column type first.
    return value ? reinterpret_cast<const char*>(value) : "";
  }
  bool is_null(int column) const { return sqlite3_column_type(_stmt, column) == SQLITE_NULL; }
  std::optional<std::string> nullable_text(int column) const {
    return is_null(column) ? std::nullopt : std::optional(text(column));
  }

 private:
  sqlite3_stmt* _stmt = nullptr;
};

// Deleter for Connection; sqlite3_close_v2 defers the close while statements on the handle are
// still unfinalized.
struct Closer {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using Connection = std::unique_ptr<sqlite3, Closer>;

// Opens the file, creating it when missing. NOMUTEX drops SQLite's per-connection locking, so each
// connection must be used by one thread at a time: the writer under _write_mutex, and readers by
// being taken out of the pool.
Connection open_connection(const fs::path& file) {
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(file.c_str(), &raw,
                                 SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                                 nullptr);
  // The handle is wrapped before rc is checked because SQLite can hand one back even when opening
  // fails, and that handle must still be closed; returning nullptr destroys it.
  Connection db(raw);
  if (rc != SQLITE_OK) return nullptr;
  // A connection that finds the file locked retries for up to 5000 ms before the call fails with
  // SQLITE_BUSY.
  sqlite3_busy_timeout(db.get(), 5000);
  return db;
}

bool exec(sqlite3* db, const char* sql) {
  return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

// Reads five consecutive columns as cost, input, output, cache and events; the days query starts
// them at column 2, the models query at column 1.
SpendTotals read_totals(const Statement& row, int first_column) {
  return {row.integer(first_column), row.integer(first_column + 1),
          row.integer(first_column + 2), row.integer(first_column + 3),
          row.integer(first_column + 4)};
}

Account read_account(const Statement& row) {
  return {row.integer(0), row.text(1), row.text(2),
          row.is_null(3) ? std::nullopt : std::optional(row.integer(3)),
          row.integer(4) ? TeamRole::admin : TeamRole::member};
}

// An event read from a row with the columns of FIND_EVENT.
DatedEvent read_event(const Statement& row, std::string event_key) {
  // Cost is stored in micro-dollars and turned back into dollars here, e.g. 1250000 becomes 1.25.
  // The event key comes from the caller because FIND_EVENT does not select it.
  UsageEvent event{row.text(0), row.nullable_text(1), row.nullable_text(2),
                   row.integer(3), row.integer(4), row.integer(5),
                   static_cast<double>(row.integer(6)) / 1e6, static_cast<int>(row.integer(7)),
                   std::move(event_key), row.text(8)};
  return {std::move(event), row.text(9)};
}

// Brings the schema up to SCHEMA_VERSION in one transaction.
bool upgrade_schema(sqlite3* db) {
  // user_version reads 0 in a new or unversioned file, so every upgrade runs.
  Statement version(db, "PRAGMA user_version");
  if (!version.valid() || version.step() != SQLITE_ROW) return false;
  const int64_t current = version.integer(0);
  version.reset();
  if (current == SCHEMA_VERSION) return true;
  // A file from a newer schema is refused. BEGIN IMMEDIATE takes the write lock at once, so the
  // upgrades and the new version commit together or not at all.
  if (current > SCHEMA_VERSION || !exec(db, "BEGIN IMMEDIATE")) return false;
  bool ok = true;
  // From version 1, for example, the loop runs only UPGRADES[1]; it stops at the first script that
  // fails.
  for (int64_t step = current; ok && step < SCHEMA_VERSION; ++step) {
    ok = exec(db, UPGRADES[step]);
  }
  // The version is written inside the same transaction, so a rolled-back upgrade keeps the old
  // number and the next open retries from there.
  const std::string set_version = "PRAGMA user_version = " + std::to_string(SCHEMA_VERSION);
  if (ok && exec(db, set_version.c_str()) && exec(db, "COMMIT")) return true;
  exec(db, "ROLLBACK");
  return false;
}

// The statements of the one writer connection, prepared once.
struct Writer {
  // db is declared before the statements, so it is initialised first and destroyed last, after
  // every statement has been finalized.
  explicit Writer(Connection connection)
      : db(std::move(connection)),
        find_event(db.get(), FIND_EVENT),
        insert_new_event(db.get(), INSERT_NEW_EVENT),
        replace_event(db.get(), REPLACE_EVENT),
        add_daily(db.get(), ADD_DAILY),
        add_totals(db.get(), ADD_TOTALS),
        add_session(db.get(), ADD_SESSION) {}

  // False when any of the six statements failed to prepare, e.g. against a schema that lacks a
  // table.
  bool valid() const {
    return find_event.valid() && insert_new_event.valid() && replace_event.valid() &&
           add_daily.valid() && add_totals.valid() && add_session.valid();
  }

  Connection db;
  Statement find_event, insert_new_event, replace_event, add_daily, add_totals, add_session;
};

// Writes serialise on _write_mutex and the writer connection. Reads each borrow a pooled
// connection, so they run alongside writes and alongside each other.
class SqliteStore : public Store {
 public:
  SqliteStore(fs::path file, std::unique_ptr<Writer> writer)
      : _file(std::move(file)), _writer(std::move(writer)) {}

  // The insert runs in autocommit, so by the time the lock is released the row is committed and
  // visible to the reading connection that account_by_name uses.
  std::optional<Account> add_account(const NewAccount& account) override {
    {
      std::lock_guard lock(_write_mutex);
      Statement insert(_writer->db.get(), ADD_ACCOUNT);
      if (!insert.valid()) return std::nullopt;
      insert.bind(1, account.name).bind_nullable(2, account.key_hash).bind(3, account.time_zone);
      insert.bind_nullable(4, account.team_id);
      insert.bind(5, int64_t{account.role == TeamRole::admin});
      // A duplicate name or key hash fails run() through UNIQUE; a missing team inserts nothing,
      // which the change count catches.
      if (!insert.run() || sqlite3_changes(_writer->db.get()) != 1) return std::nullopt;
    }
    return account_by_name(account.name);
  }

  std::optional<Account> account_by_key_hash(std::string_view key_hash) override {
    return find_account(QM_ACCOUNT_COLUMNS "WHERE key_hash = ?1", key_hash);
  }
  std::optional<Account> account_by_name(std::string_view name) override {
    return find_account(QM_ACCOUNT_COLUMNS "WHERE name = ?1", name);
  }

  // nullopt writes NULL, and SQLite's UNIQUE allows any number of NULL key hashes. A change count
  // of 0 means no account had the id; a taken hash fails run().
  bool set_key_hash(int64_t account, const std::optional<std::string>& key_hash) override {
    std::lock_guard lock(_write_mutex);
    Statement update(_writer->db.get(), "UPDATE accounts SET key_hash = ?2 WHERE id = ?1");
    return update.valid() && update.bind(1, account).bind_nullable(2, key_hash).run() &&
           sqlite3_changes(_writer->db.get()) == 1;
  }

  // The LEFT JOIN keeps accounts without a team, whose team name reads as nullopt; rows come in id
  // order.
  std::optional<std::vector<AccountRecord>> account_records() override {
    // Reader is declared before the Statement, so the statement is finalized before the connection
    // goes back to the pool.
    Reader reader(*this);
    if (!reader.db) return std::nullopt;
    Statement query(reader.db.get(),
                    "SELECT a.id, a.name, a.time_zone, a.team_id, a.team_admin, a.key_hash, t.name "
                    "FROM accounts a LEFT JOIN teams t ON t.id = a.team_id ORDER BY a.id");
    std::vector<AccountRecord> records;
    if (!query.valid() || !query.each([&](const Statement& row) {
          records.push_back({read_account(row), row.nullable_text(5), row.nullable_text(6)});
        })) {
      return std::nullopt;
    }
    return records;
  }

  std::optional<Team> add_team(std::string_view name) override {
    {
      std::lock_guard lock(_write_mutex);
      Statement insert(_writer->db.get(), "INSERT INTO teams(name) VALUES(?1)");
      // A taken name fails run() through UNIQUE, so no team is read back.
      if (!insert.valid() || !insert.bind(1, name).run()) return std::nullopt;
    }
    return team_by_name(name);
  }

  std::optional<Team> team_by_name(std::string_view name) override {
    Reader reader(*this);
    if (!reader.db) return std::nullopt;
    Statement query(reader.db.get(), "SELECT id, name FROM teams WHERE name = ?1");
    if (!query.valid() || query.bind(1, name).step() != SQLITE_ROW) return std::nullopt;
    return Team{query.integer(0), query.text(1)};
  }

  std::optional<std::vector<Account>> team_members(int64_t team) override {
    Reader reader(*this);
    if (!reader.db) return std::nullopt;
    Statement query(reader.db.get(), QM_ACCOUNT_COLUMNS "WHERE team_id = ?1 ORDER BY name");
    std::vector<Account> members;
    if (!query.valid() ||
        !query.bind(1, team).each([&](const Statement& row) { members.push_back(read_account(row)); })) {
      return std::nullopt;
    }
    return members;
  }

  // All events share one BEGIN IMMEDIATE transaction, so a failing event or apply() rolls back
  // every row and aggregate of the call. Deltas are gathered in AggregateChanges and written once
  // at the end. With three events, one new, one replacing its stored copy and one keeping it, the
  // result is 2.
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
    // A failed COMMIT also rolls back, so a nullopt result leaves the stored state as it was.
    if (!apply(account, changes) || !exec(db, "COMMIT")) {
      exec(db, "ROLLBACK");
      return std::nullopt;
    }
    return stored;
  }

  // account_totals holds one running row per account. An account that never ingested has no row,
  // which read_sums answers with zeros.
  std::optional<SpendTotals> totals(int64_t account) override {
    return read_sums(
        "SELECT cost_micros, input_tokens, output_tokens, cache_tokens, events "
        "FROM account_totals WHERE account_id = ?1",
        account, "");
  }

  // total() gives 0.0 rather than NULL over no rows, so this query returns one row and a day
  // without spend reads as zeros. The float results are read back through sqlite3_column_int64.
  std::optional<SpendTotals> day_totals(int64_t account, std::string_view day) override {
    return read_sums(
        "SELECT total(cost_micros), total(input_tokens), total(output_tokens), "
        "total(cache_tokens), total(events) FROM daily WHERE account_id = ?1 AND day = ?2",
        account, day);
  }

  // Runs three queries on one borrowed connection. Rows whose events sum is 0 are skipped, so
  // aggregates that netted out do not show. A session is listed when its last day is on or after
  // first_day, with its whole stored cost. ORDER BY 2 sorts models by summed cost.
  std::optional<DailyReport> daily(int64_t account, std::string_view first_day,
                                   size_t max_sessions) override {
    Reader reader(*this);
    if (!reader.db) return std::nullopt;
    DailyReport report;
    Statement days(reader.db.get(),
                   "SELECT day, source, sum(cost_micros), sum(input_tokens), sum(output_tokens), "
                   "sum(cache_tokens), sum(events) FROM daily WHERE account_id = ?1 "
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
    // && stops at the first failed query, and the nullopt return then drops whatever was gathered.
    const bool ok =
        days.each([&](const Statement& row) {
          report.days.push_back({row.text(0), row.text(1), read_totals(row, 2)});
        }) &&
        models.each([&](const Statement& row) {
          report.models.push_back({row.text(0), read_totals(row, 1)});
        }) &&
        sessions.each([&](const Statement& row) {
          report.sessions.push_back(
              {row.text(0), row.text(1), row.integer(2), row.integer(3), row.text(4)});
        });
    if (!ok) return std::nullopt;
    return report;
  }

  // Pages by key and rebinds the same statement each round, because each() clears its bindings.
  // The loop ends on the first empty page, so a full final page costs one more query. A batch_size
  // of 0 gives LIMIT 0 and returns true at once with nothing handed over.
  bool export_events(int64_t account, size_t batch_size,
                     const std::function<bool(std::vector<DatedEvent>&&)>& take) override {
    Reader reader(*this);
    if (!reader.db) return false;
    Statement query(reader.db.get(), EXPORT_EVENTS);
    if (!query.valid()) return false;
    for (std::string after;;) {
      std::vector<DatedEvent> batch;
      query.bind(1, account).bind(2, after).bind(3, static_cast<int64_t>(batch_size));
      // Column 10 is event_key, appended after the FIND_EVENT columns.
      if (!query.each([&](const Statement& row) { batch.push_back(read_event(row, row.text(10))); })) {
        return false;
      }
      if (batch.empty()) return true;
      after = batch.back().event.event_key;
      if (!take(std::move(batch))) return false;
    }
  }

 private:
  // A reading connection borrowed from the pool for one operation.
  struct Reader {
    // Takes the most recently returned idle connection. The pool lock covers only the vector; when
    // no connection is idle, a fresh one is opened outside the lock.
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
    // Returns the connection to the pool. The pool grows to the largest number of readers out at
    // once and is never trimmed.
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

  // Both callers look up UNIQUE columns, so at most one row matches; no match gives nullopt.
  std::optional<Account> find_account(const char* sql, std::string_view value) {
    Reader reader(*this);
    if (!reader.db) return std::nullopt;
    Statement query(reader.db.get(), sql);
    if (!query.valid()) return std::nullopt;
    query.bind(1, value);
    if (query.step() != SQLITE_ROW) return std::nullopt;
    return read_account(query);
  }

  std::optional<SpendTotals> read_sums(const char* sql, int64_t account, std::string_view day) {
    Reader reader(*this);
    if (!reader.db) return std::nullopt;
    Statement query(reader.db.get(), sql);
    if (!query.valid()) return std::nullopt;
    query.bind(1, account).bind(2, day);
    const int rc = query.step();
    // No row gives zeroed totals rather than nullopt.
    if (rc == SQLITE_DONE) return SpendTotals{};
    if (rc != SQLITE_ROW) return std::nullopt;
    return read_totals(query, 0);
  }

  // Binds in events column order. micros is passed in rather than derived here, and estimated is
  // stored as an integer.
  static Statement& bind_event(Statement& statement, int64_t account, const DatedEvent& dated,
                               int64_t micros) {
    const UsageEvent& event = dated.event;
    statement.bind(1, account).bind(2, event.event_key).bind(3, event.source);
    statement.bind_nullable(4, event.session_id).bind_nullable(5, event.model);
    statement.bind(6, event.input_tokens).bind(7, event.output_tokens).bind(8, event.cache_tokens);
    statement.bind(9, micros).bind(10, static_cast<int64_t>(event.estimated));
    return statement.bind(11, event.occurred_at).bind(12, dated.day);
  }

  // True when the event was inserted or replaced, false when the stored copy
  // stays; nullopt on a storage failure.
  std::optional<bool> ingest_one(int64_t account, const DatedEvent& dated,
                                 AggregateChanges& changes) {
    // Tries the insert first. Only when the key already exists does it read the stored row and let
    // changes.take weigh the two copies.
    const StoredCopy incoming = StoredCopy::of(dated);
    // Most events are new: one statement stores those.
    if (!bind_event(_writer->insert_new_event, account, dated, incoming.sums.cost_micros).run()) {
      return std::nullopt;
    }
    // One change means the row was new, so take gets no stored copy and its answer is returned.
    if (sqlite3_changes(_writer->db.get()) == 1) return changes.take(incoming, std::nullopt);
    Statement& find = _writer->find_event;
    find.bind(1, account).bind(2, dated.event.event_key);
    // The statement is reset before rc is checked, so it is ready for the next event even when
    // this lookup fails.
    const int rc = find.step();
    std::optional<StoredCopy> stored;
    // The key is not read back because FIND_EVENT selects none.
    if (rc == SQLITE_ROW) stored = StoredCopy::of(read_event(find, ""));
    find.reset();
    // A missing row or a step error here counts as a storage failure and aborts the whole
    // transaction.
    if (rc != SQLITE_ROW) return std::nullopt;
    // When take answers false, the stored copy stays: nothing is written and the event is not
    // counted.
    if (!changes.take(incoming, stored)) return false;
    // The whole row is overwritten; the deltas for the swap are already in changes.
    if (!bind_event(_writer->replace_event, account, dated, incoming.sums.cost_micros).run()) {
      return std::nullopt;
    }
    return true;
  }

  // Writes the gathered deltas: one upsert per (day, source, model) key, one for the account's
  // totals, and one per (session, source) key. It stops at the first failure and leaves the
  // rollback to ingest.
  bool apply(int64_t account, const AggregateChanges& changes) {
    const auto bind_sums = [](Statement& statement, const SpendTotals& s) -> Statement& {
      return statement.bind(5, s.cost_micros).bind(6, s.input_tokens).bind(7, s.output_tokens)
          .bind(8, s.cache_tokens).bind(9, s.events);
    };
    for (const auto& [key, sums] : changes.daily()) {
      const auto& [day, source, model] = key;
      Statement& daily = _writer->add_daily;
      if (!bind_sums(daily.bind(1, account).bind(2, day).bind(3, source).bind(4, model), sums).run()) {
        return false;
      }
    }
    // Runs once per ingest and creates the account_totals row on the first.
    if (!bind_sums(_writer->add_totals.bind(1, account), changes.total()).run()) return false;
    for (const auto& [key, change] : changes.sessions()) {
      Statement& session = _writer->add_session;
      session.bind(1, account).bind(2, key.first).bind(3, key.second);
      session.bind(4, change.sums.cost_micros).bind(5, change.sums.events).bind(6, change.last_day);
      if (!session.run()) return false;
    }
    return true;
  }

  fs::path _file;
  // Guards _writer: its connection and every statement prepared on it.
  std::mutex _write_mutex;
  std::unique_ptr<Writer> _writer;
  // Guards only _idle_readers; the connections themselves are used outside it.
  std::mutex _readers_mutex;
  std::vector<Connection> _idle_readers;
};

#undef QM_ACCOUNT_COLUMNS

}  // namespace

std::unique_ptr<Store> open_sqlite_store(const fs::path& file) {
  Connection db = open_connection(file);
  if (!db) return nullptr;
  // WAL lets readers run beside the one writer; NORMAL syncs at checkpoints,
  // which in WAL mode still never corrupts the file on a crash. A 64 MiB page
  // cache keeps the event index of a long history mostly in memory.
  if (!exec(db.get(), "PRAGMA journal_mode=WAL") || !exec(db.get(), "PRAGMA synchronous=NORMAL") ||
      !exec(db.get(), "PRAGMA cache_size=-65536") || !exec(db.get(), "PRAGMA foreign_keys=ON") ||
      !upgrade_schema(db.get())) {
    return nullptr;
  }
  auto writer = std::make_unique<Writer>(std::move(db));
  // One statement that failed to prepare drops the whole store; destroying the Writer finalizes
  // the rest and closes the file.
  if (!writer->valid()) return nullptr;
  return std::make_unique<SqliteStore>(file, std::move(writer));
}
