/*
 * Implements Store on PostgreSQL through libpq. Each public method borrows a connection from a
 * ConnectionPool and runs statements through run(). Rows turns their text columns into accounts,
 * totals and events, and the connection goes back when the lease leaves scope. The ingest and the
 * schema upgrade run inside in_transaction. open_postgres_store must come first: it checks the
 * address and brings the schema to SCHEMA_VERSION on a separate connection before building the
 * store, and batches travel as one JSON parameter that json_to_recordset expands into rows.
 */
#include "server/postgres_store.h"

#include <libpq-fe.h>

#include <charconv>
#include <condition_variable>
#include <iterator>
#include <map>
#include <mutex>
#include <ostream>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "server/aggregate_changes.h"

using nlohmann::json;

namespace {

// The schema's upgrades, in order; schema_version holds how many are applied.
const char* const UPGRADES[] = {
    R"sql(
CREATE TABLE teams(id BIGSERIAL PRIMARY KEY, name TEXT NOT NULL UNIQUE);
CREATE TABLE accounts(
  id BIGSERIAL PRIMARY KEY,
  name TEXT NOT NULL UNIQUE,
  key_hash TEXT UNIQUE,
  time_zone TEXT NOT NULL,
  team_id BIGINT REFERENCES teams(id),
  team_admin BOOLEAN NOT NULL DEFAULT false);
CREATE INDEX accounts_by_team ON accounts(team_id);
CREATE TABLE events(
  account_id BIGINT NOT NULL, event_key TEXT NOT NULL,
  source TEXT NOT NULL, session_id TEXT, model TEXT,
  input_tokens BIGINT NOT NULL, output_tokens BIGINT NOT NULL, cache_tokens BIGINT NOT NULL,
  cost_micros BIGINT NOT NULL, estimated SMALLINT NOT NULL,
  occurred_at TEXT NOT NULL, day TEXT NOT NULL,
  PRIMARY KEY(account_id, event_key));
CREATE TABLE daily(
  account_id BIGINT NOT NULL, day TEXT NOT NULL, source TEXT NOT NULL, model TEXT NOT NULL,
  cost_micros BIGINT NOT NULL, input_tokens BIGINT NOT NULL, output_tokens BIGINT NOT NULL,
  cache_tokens BIGINT NOT NULL, events BIGINT NOT NULL,
  PRIMARY KEY(account_id, day, source, model));
CREATE TABLE account_totals(
  account_id BIGINT PRIMARY KEY,
  cost_micros BIGINT NOT NULL, input_tokens BIGINT NOT NULL, output_tokens BIGINT NOT NULL,
  cache_tokens BIGINT NOT NULL, events BIGINT NOT NULL);
CREATE TABLE sessions(
  account_id BIGINT NOT NULL, session_id TEXT NOT NULL, source TEXT NOT NULL,
  cost_micros BIGINT NOT NULL, events BIGINT NOT NULL, last_day TEXT NOT NULL,
  PRIMARY KEY(account_id, session_id, source));
)sql",
};
// A database at version n has had UPGRADES[0] to UPGRADES[n-1] applied and upgrade_schema runs the
// rest, so new entries go at the end.
constexpr int SCHEMA_VERSION = static_cast<int>(std::size(UPGRADES));
// Held while the schema is created or upgraded, so that servers starting
// together do it once.
constexpr const char* SCHEMA_LOCK = "SELECT pg_advisory_xact_lock(4811275410)";

// Builds a SET list that adds each incoming sum to the stored one. table must be a string literal,
// since it is pasted into the SQL text.
#define QM_SUMS(table) "cost_micros = " table ".cost_micros + excluded.cost_micros, " \
  "input_tokens = " table ".input_tokens + excluded.input_tokens, " \
  "output_tokens = " table ".output_tokens + excluded.output_tokens, " \
  "cache_tokens = " table ".cache_tokens + excluded.cache_tokens, " \
  "events = " table ".events + excluded.events"
#define QM_SUM_COLUMNS "cost_micros bigint, input_tokens bigint, output_tokens bigint, " \
  "cache_tokens bigint, events bigint"
// Rows::event reads columns 0 to 9 in this order, and WRITE_EVENTS inserts them in the same order
// after event_key.
#define QM_EVENT_COLUMNS "source, session_id, model, input_tokens, output_tokens, " \
  "cache_tokens, cost_micros, estimated, occurred_at, day"

// Locks the account's totals row (creating it when missing) until the
// transaction ends: see ingest().
const char* const LOCK_ACCOUNT =
    "INSERT INTO account_totals VALUES($1, 0, 0, 0, 0, 0) ON CONFLICT(account_id) "
    "DO UPDATE SET events = account_totals.events";
// All keys go in as one JSON array parameter, so the statement text is the same for any batch
// size.
const char* const FIND_EVENTS =
    "SELECT " QM_EVENT_COLUMNS ", event_key FROM events "
    "WHERE account_id = $1 AND event_key IN (SELECT json_array_elements_text($2::json))";
// The recordset columns follow the insert list one to one. One upsert may not touch the same row
// twice, so ingest() passes each key at most once.
const char* const WRITE_EVENTS =
    "INSERT INTO events(account_id, event_key, " QM_EVENT_COLUMNS ") "
    "SELECT $1, r.* FROM json_to_recordset($2::json) AS r(event_key text, source text, "
    "session_id text, model text, input_tokens bigint, output_tokens bigint, cache_tokens bigint, "
    "cost_micros bigint, estimated smallint, occurred_at text, day text) "
    "ON CONFLICT(account_id, event_key) DO UPDATE SET source = excluded.source, "
    "session_id = excluded.session_id, model = excluded.model, "
    "input_tokens = excluded.input_tokens, output_tokens = excluded.output_tokens, "
    "cache_tokens = excluded.cache_tokens, cost_micros = excluded.cost_micros, "
    "estimated = excluded.estimated, occurred_at = excluded.occurred_at, day = excluded.day";
// There is no insert column list, so r's columns must follow account_id in the table's own order:
// day, source, model, then the five sums. Stored sums grow by the incoming ones, which are the
// differences computed in ingest().
const char* const ADD_DAILY =
    "INSERT INTO daily SELECT $1, r.* FROM json_to_recordset($2::json) "
    "AS r(day text, source text, model text, " QM_SUM_COLUMNS ") "
    "ON CONFLICT(account_id, day, source, model) DO UPDATE SET " QM_SUMS("daily");
// This is an UPDATE only, so it relies on LOCK_ACCOUNT having created the row earlier in the same
// transaction.
const char* const ADD_TOTALS =
    "UPDATE account_totals SET cost_micros = cost_micros + $2, input_tokens = input_tokens + $3, "
    "output_tokens = output_tokens + $4, cache_tokens = cache_tokens + $5, "
    "events = events + $6 WHERE account_id = $1";
// last_day keeps the greater of the two texts, compared as text, while cost and event count are
// added.
const char* const ADD_SESSIONS =
    "INSERT INTO sessions SELECT $1, r.* FROM json_to_recordset($2::json) "
    "AS r(session_id text, source text, cost_micros bigint, events bigint, last_day text) "
    "ON CONFLICT(account_id, session_id, source) DO UPDATE SET "
    "cost_micros = sessions.cost_micros + excluded.cost_micros, "
    "events = sessions.events + excluded.events, "
    "last_day = greatest(sessions.last_day, excluded.last_day)";
// Pages by key. Each call continues after the last key of the previous page, so no key is returned
// twice.
const char* const EXPORT_EVENTS = "SELECT " QM_EVENT_COLUMNS ", event_key FROM events "
                                  "WHERE account_id = $1 AND event_key > $2 "
                                  "ORDER BY event_key LIMIT $3";
// Ends in a space so that a WHERE clause can follow. The column order is the one Rows::account
// reads.
#define QM_ACCOUNT_COLUMNS "SELECT id, name, time_zone, team_id, team_admin FROM accounts "
#undef QM_SUMS
#undef QM_SUM_COLUMNS
#undef QM_EVENT_COLUMNS

// Lets Result free its PGresult with PQclear when it leaves scope.
struct ResultFree {
  void operator()(PGresult* result) const { PQclear(result); }
};
using Result = std::unique_ptr<PGresult, ResultFree>;

struct ConnectionClose {
  void operator()(PGconn* connection) const { PQfinish(connection); }
};
using Connection = std::unique_ptr<PGconn, ConnectionClose>;

using Param = std::optional<std::string>;

// Rows of a result, read as text and converted.
class Rows {
 public:
  explicit Rows(Result result) : _result(std::move(result)) {}
  int size() const { return PQntuples(_result.get()); }
  bool is_null(int row, int column) const { return PQgetisnull(_result.get(), row, column); }
  // libpq returns an empty string for a NULL value, so a NULL column reads as empty text here.
  std::string text(int row, int column) const { return PQgetvalue(_result.get(), row, column); }
  std::optional<std::string> nullable_text(int row, int column) const {
    return is_null(row, column) ? std::nullopt : std::optional(text(row, column));
  }
  // from_chars leaves 0 when nothing parses, so a NULL (empty text) reads as 0. upgrade_schema
  // relies on this for an empty schema_version table.
  int64_t integer(int row, int column) const {
    const char* value = PQgetvalue(_result.get(), row, column);
    int64_t number = 0;
    std::from_chars(value, value + PQgetlength(_result.get(), row, column), number);
    return number;
  }
  // Reads five consecutive columns in the order cost, input, output, cache, events, the order
  // every sums query selects.
  SpendTotals totals(int row, int first_column) const {
    return {integer(row, first_column), integer(row, first_column + 1),
            integer(row, first_column + 2), integer(row, first_column + 3),
            integer(row, first_column + 4)};
  }
  // Expects the columns id, name, time_zone, team_id and team_admin. PostgreSQL sends a true
  // boolean as the text "t", and a NULL team_id becomes no team.
  Account account(int row) const {
    return {integer(row, 0), text(row, 1), text(row, 2),
            is_null(row, 3) ? std::nullopt : std::optional(integer(row, 3)),
            text(row, 4) == "t" ? TeamRole::admin : TeamRole::member};
  }
  // An event from the columns of FIND_EVENTS.
  DatedEvent event(int row) const {
    // Columns 0 to 9 follow QM_EVENT_COLUMNS and column 10 is event_key. Stored micros become
    // dollars: for example, 1500000 gives 1.5.
    UsageEvent event{text(row, 0), nullable_text(row, 1), nullable_text(row, 2),
                     integer(row, 3), integer(row, 4), integer(row, 5),
                     static_cast<double>(integer(row, 6)) / 1e6,
                     static_cast<int>(integer(row, 7)), text(row, 10), text(row, 8)};
    return {std::move(event), text(row, 9)};
  }

 private:
  Result _result;
};

// Runs one statement with text parameters; nullopt when it fails.
std::optional<Rows> run(PGconn* db, const char* sql, const std::vector<Param>& params = {}) {
  std::vector<const char*> values;
  // A missing parameter is sent as a null pointer, which libpq passes as SQL NULL. The pointers
  // stay valid because params outlives the call.
  for (const Param& param : params) values.push_back(param ? param->c_str() : nullptr);
  // Parameters and results all use text format: no types, lengths or formats are given, and the
  // result format is 0.
  Result result(PQexecParams(db, sql, static_cast<int>(values.size()), nullptr, values.data(),
                             nullptr, nullptr, 0));
  const ExecStatusType status = PQresultStatus(result.get());
  // A statement that returns rows and one that returns none both count as success. Any error,
  // including a broken connection, gives nullopt.
  if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) return std::nullopt;
  return Rows(std::move(result));
}

// Integers travel as decimal text, like every other parameter.
Param number(int64_t value) { return std::to_string(value); }

// The connections of one store: opened on demand, at most MAX_PG_CONNECTIONS.
class ConnectionPool {
 public:
  explicit ConnectionPool(std::string uri) : _uri(std::move(uri)) {}

  // A connection lent for one operation; returned to the pool when the
  // lease ends, unless it broke or was left inside a transaction.
  class Lease {
   public:
    Lease(ConnectionPool& pool, Connection connection)
        : _pool(pool), _connection(std::move(connection)) {}
    ~Lease() { _pool.give_back(std::move(_connection)); }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;

    PGconn* get() const { return _connection.get(); }
    explicit operator bool() const { return _connection != nullptr; }

   private:
    ConnectionPool& _pool;
    Connection _connection;
  };

  // Blocks until an idle connection exists or fewer than MAX_PG_CONNECTIONS are open. Idle
  // connections are reused last in, first out.
  Lease borrow() {
    std::unique_lock lock(_mutex);
    _free.wait(lock, [&] { return !_idle.empty() || _open < MAX_PG_CONNECTIONS; });
    if (!_idle.empty()) {
      Connection connection = std::move(_idle.back());
      _idle.pop_back();
      return Lease(*this, std::move(connection));
    }
    // The slot is counted before unlocking so that other threads see it as taken while this one
    // connects outside the lock.
    ++_open;
    lock.unlock();
    Connection connection(PQconnectdb(_uri.c_str()));
    // A failed connection becomes an empty lease, and its give_back then releases the reserved
    // slot.
    if (PQstatus(connection.get()) != CONNECTION_OK) connection.reset();
    return Lease(*this, std::move(connection));
  }

 private:
  // Runs from every Lease destructor, empty leases included. A connection that is not kept is
  // closed when the local unique_ptr drops it, and the open count falls by one.
  void give_back(Connection connection) {
    {
      std::lock_guard lock(_mutex);
      if (connection && PQstatus(connection.get()) == CONNECTION_OK &&
          PQtransactionStatus(connection.get()) == PQTRANS_IDLE) {
        _idle.push_back(std::move(connection));
      } else {
        --_open;
      }
    }
    // Notifying after the lock is released wakes one waiter in borrow, which then finds an idle
    // connection or a free slot.
    _free.notify_one();
  }

  std::string _uri;
  std::mutex _mutex;
  std::condition_variable _free;
  std::vector<Connection> _idle;
  size_t _open = 0;
};

// Runs `body` inside a transaction on `db`; commits when it returns a value,
// rolls back otherwise.
template <typename Body>
auto in_transaction(PGconn* db, Body body) -> decltype(body()) {
  // Every failure path returns an empty value of body's own return type, so body must return an
  // optional-like type.
  if (!run(db, "BEGIN")) return std::nullopt;
  auto outcome = body();
  // A failed COMMIT also ends in ROLLBACK and nullopt.
  if (outcome && run(db, "COMMIT")) return outcome;
  run(db, "ROLLBACK");
  return std::nullopt;
}

std::string json_param(const json& value) {
  // The texts come from checked UTF-8 input; replacing is only a safety net.
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// The field names match the recordset columns of WRITE_EVENTS. A missing session or model becomes
// JSON null and then SQL NULL.
json event_row(const DatedEvent& dated) {
  const UsageEvent& e = dated.event;
  return {{"event_key", e.event_key}, {"source", e.source},
          {"session_id", e.session_id ? json(*e.session_id) : json(nullptr)},
          {"model", e.model ? json(*e.model) : json(nullptr)},
          {"input_tokens", e.input_tokens}, {"output_tokens", e.output_tokens},
          {"cache_tokens", e.cache_tokens}, {"cost_micros", cost_micros(e.cost_usd)},
          {"estimated", e.estimated}, {"occurred_at", e.occurred_at}, {"day", dated.day}};
}

// The names match QM_SUM_COLUMNS, which ADD_DAILY reads by name.
json sums_row(const SpendTotals& s) {
  return {{"cost_micros", s.cost_micros}, {"input_tokens", s.input_tokens},
          {"output_tokens", s.output_tokens}, {"cache_tokens", s.cache_tokens},
          {"events", s.events}};
}

// Its only state is the pool, which gives each call its own connection.
class PostgresStore : public Store {
 public:
  explicit PostgresStore(std::string uri) : _pool(std::move(uri)) {}

  std::optional<Account> add_account(const NewAccount& account) override {
    const auto db = _pool.borrow();
    if (!db) return std::nullopt;
    // A duplicate name or key hash breaks a UNIQUE constraint, so run fails and nullopt comes
    // back. The role goes in as the boolean text "true" or "false".
    const auto rows = run(db.get(),
                          "INSERT INTO accounts(name, key_hash, time_zone, team_id, team_admin) "
                          "VALUES($1, $2, $3, $4, $5) RETURNING id, name, time_zone, team_id, team_admin",
                          {account.name, account.key_hash, account.time_zone,
                           account.team_id ? number(*account.team_id) : std::nullopt,
                           account.role == TeamRole::admin ? "true" : "false"});
    if (!rows || rows->size() != 1) return std::nullopt;
    return rows->account(0);
  }

  std::optional<Account> account_by_key_hash(std::string_view key_hash) override {
    return find_account(QM_ACCOUNT_COLUMNS "WHERE key_hash = $1", key_hash);
  }
  std::optional<Account> account_by_name(std::string_view name) override {
    return find_account(QM_ACCOUNT_COLUMNS "WHERE name = $1", name);
  }

  bool set_key_hash(int64_t account, const std::optional<std::string>& key_hash) override {
    const auto db = _pool.borrow();
    if (!db) return false;
    // RETURNING id makes an unknown account show up as zero rows, which gives false. A nullopt
    // key_hash stores NULL.
    const auto rows = run(db.get(), "UPDATE accounts SET key_hash = $2 WHERE id = $1 RETURNING id",
                          {number(account), key_hash});
    return rows && rows->size() == 1;
  }

  std::optional<std::vector<AccountRecord>> account_records() override {
    const auto db = _pool.borrow();
    if (!db) return std::nullopt;
    // The LEFT JOIN keeps accounts without a team. For those, column 6, the team name, is NULL and
    // becomes nullopt.
    const auto rows =
        run(db.get(),
            "SELECT a.id, a.name, a.time_zone, a.team_id, a.team_admin, a.key_hash, t.name "
            "FROM accounts a LEFT JOIN teams t ON t.id = a.team_id ORDER BY a.id");
    if (!rows) return std::nullopt;
    std::vector<AccountRecord> records;
    for (int i = 0; i < rows->size(); ++i) {
      records.push_back({rows->account(i), rows->nullable_text(i, 5), rows->nullable_text(i, 6)});
    }
    return records;
  }

  std::optional<Team> add_team(std::string_view name) override {
    return find_team("INSERT INTO teams(name) VALUES($1) RETURNING id, name", name);
  }
  std::optional<Team> team_by_name(std::string_view name) override {
    return find_team("SELECT id, name FROM teams WHERE name = $1", name);
  }

  std::optional<std::vector<Account>> team_members(int64_t team) override {
    const auto db = _pool.borrow();
    if (!db) return std::nullopt;
    // Members come back ordered by account name.
    const auto rows = run(db.get(), QM_ACCOUNT_COLUMNS "WHERE team_id = $1 ORDER BY name",
                          {number(team)});
    if (!rows) return std::nullopt;
    std::vector<Account> members;
    for (int i = 0; i < rows->size(); ++i) members.push_back(rows->account(i));
    return members;
  }

  // Several server processes may ingest for the same account at once. Every
  // ingest of an account ends by adding to the account's one totals row, so
  // two of them could never write in parallel anyway; taking that row's lock
  // first (an upsert, which locks the row until commit) makes the whole
  // ingest of one account a critical section across all processes: the
  // stored copies read next cannot change before the commit, so the choice
  // of what to write and the differences added to the aggregates are exact.
  // Ingests of different accounts touch disjoint rows and run in parallel.
  // One lock per transaction, always taken first, leaves no room for a
  // deadlock.
  std::optional<size_t> ingest(int64_t account, std::span<const DatedEvent> events) override {
    const auto db = _pool.borrow();
    if (!db) return std::nullopt;
    const Param id = number(account);
    return in_transaction(db.get(), [&]() -> std::optional<size_t> {
      // The no-op upsert creates a zero totals row when one is missing, so ADD_TOTALS later always
      // finds one. It also holds that row's lock until the commit.
      if (!run(db.get(), LOCK_ACCOUNT, {id})) return std::nullopt;
      auto current = stored_copies(db.get(), id, events);
      if (!current) return std::nullopt;
      AggregateChanges changes;
      std::map<std::string_view, const DatedEvent*> to_write;
      size_t stored = 0;
      for (const DatedEvent& dated : events) {
        const StoredCopy incoming = StoredCopy::of(dated);
        const auto found = current->find(dated.event.event_key);
        const auto before = found == current->end() ? std::nullopt : std::optional(found->second);
        // Events that take() declines are neither written nor counted.
        if (!changes.take(incoming, before)) continue;
        (*current)[dated.event.event_key] = incoming;
        // The map is keyed by event key, so a key repeated in the batch keeps only its last
        // accepted version. Its string_view keys point into events, which outlives the map.
        to_write[dated.event.event_key] = &dated;
        // Counts accepted events, not rows. If key A is accepted twice in one batch, this gives 2
        // while one row is written.
        ++stored;
      }
      // Any failure returns nullopt, so in_transaction rolls back the events and the aggregates
      // together.
      if (!write_events(db.get(), id, to_write) || !apply(db.get(), id, changes)) {
        return std::nullopt;
      }
      return stored;
    });
  }

  // With no totals row yet, read_sums returns a default SpendTotals.
  std::optional<SpendTotals> totals(int64_t account) override {
    return read_sums("SELECT cost_micros, input_tokens, output_tokens, cache_tokens, events "
                     "FROM account_totals WHERE account_id = $1",
                     {number(account)});
  }

  std::optional<SpendTotals> day_totals(int64_t account, std::string_view day) override {
    // The coalesces make a day without rows read as zeros in the single row that sum() always
    // returns.
    return read_sums(
        "SELECT coalesce(sum(cost_micros), 0), coalesce(sum(input_tokens), 0), "
        "coalesce(sum(output_tokens), 0), coalesce(sum(cache_tokens), 0), "
        "coalesce(sum(events), 0) FROM daily WHERE account_id = $1 AND day = $2",
        {number(account), std::string(day)});
  }

  std::optional<DailyReport> daily(int64_t account, std::string_view first_day,
                                   size_t max_sessions) override {
    const auto db = _pool.borrow();
    if (!db) return std::nullopt;
    const std::vector<Param> params = {number(account), std::string(first_day)};
    // All three queries run before any is checked, and one failure discards the whole report. The
    // filter events > 0 hides groups whose rows have fallen to zero events.
    const auto days = run(db.get(),
                          "SELECT day, source, sum(cost_micros), sum(input_tokens), "
                          "sum(output_tokens), sum(cache_tokens), sum(events) FROM daily "
                          "WHERE account_id = $1 AND day >= $2 AND events > 0 "
                          "GROUP BY day, source ORDER BY day, source",
                          params);
    // Models are ordered by summed cost, highest first, with ties broken by model name.
    const auto models = run(db.get(),
                            "SELECT model, sum(cost_micros), sum(input_tokens), "
                            "sum(output_tokens), sum(cache_tokens), sum(events) FROM daily "
                            "WHERE account_id = $1 AND day >= $2 AND events > 0 "
                            "GROUP BY model ORDER BY 2 DESC, model",
                            params);
    // Sessions are chosen by last_day, so a session that began before first_day but reached it is
    // listed with its whole cost.
    const auto sessions = run(db.get(),
                              "SELECT session_id, source, cost_micros, events, last_day "
                              "FROM sessions WHERE account_id = $1 AND last_day >= $2 "
                              "AND events > 0 ORDER BY cost_micros DESC, session_id LIMIT $3",
                              {params[0], params[1], number(static_cast<int64_t>(max_sessions))});
    if (!days || !models || !sessions) return std::nullopt;
    DailyReport report;
    for (int i = 0; i < days->size(); ++i) {
      report.days.push_back({days->text(i, 0), days->text(i, 1), days->totals(i, 2)});
    }
    for (int i = 0; i < models->size(); ++i) {
      report.models.push_back({models->text(i, 0), models->totals(i, 1)});
    }
    for (int i = 0; i < sessions->size(); ++i) {
      report.sessions.push_back({sessions->text(i, 0), sessions->text(i, 1),
                                 sessions->integer(i, 2), sessions->integer(i, 3),
                                 sessions->text(i, 4)});
    }
    return report;
  }

  bool export_events(int64_t account, size_t batch_size,
                     const std::function<bool(std::vector<DatedEvent>&&)>& take) override {
    // The connection is released before take() runs, so a slow consumer holds no pool connection.
    // Each page is a separate query outside any transaction.
    for (std::string after;;) {
      std::vector<DatedEvent> batch;
      {
        const auto db = _pool.borrow();
        if (!db) return false;
        const auto rows = run(db.get(), EXPORT_EVENTS,
                              {number(account), after, number(static_cast<int64_t>(batch_size))});
        if (!rows) return false;
        for (int i = 0; i < rows->size(); ++i) batch.push_back(rows->event(i));
      }
      // An empty page ends the export with true. A false from take stops it and returns false.
      if (batch.empty()) return true;
      after = batch.back().event.event_key;
      if (!take(std::move(batch))) return false;
    }
  }

 private:
  // Exactly one row is required. Zero rows and errors both give nullopt.
  std::optional<Account> find_account(const char* sql, std::string_view value) {
    const auto db = _pool.borrow();
    if (!db) return std::nullopt;
    const auto rows = run(db.get(), sql, {std::string(value)});
    if (!rows || rows->size() != 1) return std::nullopt;
    return rows->account(0);
  }

  std::optional<Team> find_team(const char* sql, std::string_view name) {
    const auto db = _pool.borrow();
    if (!db) return std::nullopt;
    const auto rows = run(db.get(), sql, {std::string(name)});
    if (!rows || rows->size() != 1) return std::nullopt;
    return Team{rows->integer(0, 0), rows->text(0, 1)};
  }

  std::optional<SpendTotals> read_sums(const char* sql, const std::vector<Param>& params) {
    const auto db = _pool.borrow();
    if (!db) return std::nullopt;
    const auto rows = run(db.get(), sql, params);
    if (!rows) return std::nullopt;
    // An empty result gives a default SpendTotals. Otherwise the five sums start at column 0.
    return rows->size() == 0 ? SpendTotals{} : rows->totals(0, 0);
  }

  // The stored copies of the events' keys, by key.
  static std::optional<std::map<std::string, StoredCopy, std::less<>>> stored_copies(
      PGconn* db, const Param& account, std::span<const DatedEvent> events) {
    // Only keys already stored come back, so keys that are new are absent from the returned map.
    json keys = json::array();
    for (const DatedEvent& dated : events) keys.push_back(dated.event.event_key);
    const auto rows = run(db, FIND_EVENTS, {account, json_param(keys)});
    if (!rows) return std::nullopt;
    std::map<std::string, StoredCopy, std::less<>> copies;
    for (int i = 0; i < rows->size(); ++i) {
      // Column 10 holds event_key, as in FIND_EVENTS.
      copies.emplace(rows->text(i, 10), StoredCopy::of(rows->event(i)));
    }
    return copies;
  }

  static bool write_events(PGconn* db, const Param& account,
                           const std::map<std::string_view, const DatedEvent*>& events) {
    // With nothing to write, the round trip is skipped.
    if (events.empty()) return true;
    json rows = json::array();
    for (const auto& [key, dated] : events) rows.push_back(event_row(*dated));
    return run(db, WRITE_EVENTS, {account, json_param(rows)}).has_value();
  }

  static bool apply(PGconn* db, const Param& account, const AggregateChanges& changes) {
    json daily = json::array();
    // Daily keys are (day, source, model) tuples, and the three parts become named fields beside
    // the sums.
    for (const auto& [key, sums] : changes.daily()) {
      json row = sums_row(sums);
      row["day"] = std::get<0>(key);
      row["source"] = std::get<1>(key);
      row["model"] = std::get<2>(key);
      daily.push_back(std::move(row));
    }
    json sessions = json::array();
    for (const auto& [key, change] : changes.sessions()) {
      sessions.push_back({{"session_id", key.first}, {"source", key.second},
                          {"cost_micros", change.sums.cost_micros},
                          {"events", change.sums.events}, {"last_day", change.last_day}});
    }
    const SpendTotals& t = changes.total();
    // Empty daily or session changes skip their statements. The totals update runs whenever the
    // earlier steps succeed, even with zero sums.
    return (daily.empty() || run(db, ADD_DAILY, {account, json_param(daily)})) &&
           (sessions.empty() || run(db, ADD_SESSIONS, {account, json_param(sessions)})) &&
           run(db, ADD_TOTALS, {account, number(t.cost_micros), number(t.input_tokens),
                                number(t.output_tokens), number(t.cache_tokens), number(t.events)});
  }

  ConnectionPool _pool;
};

#undef QM_ACCOUNT_COLUMNS

// Creates or upgrades the schema; the reason in `error` when it cannot.
bool upgrade_schema(PGconn* db, std::string& error) {
  // SCHEMA_LOCK is a transaction-level advisory lock released at COMMIT or ROLLBACK. A second
  // server therefore waits here and then reads the version the first one wrote.
  std::optional<bool> done = in_transaction(db, [&]() -> std::optional<bool> {
    // CREATE TABLE IF NOT EXISTS would otherwise print a notice on every start.
    if (!run(db, "SET LOCAL client_min_messages = warning") || !run(db, SCHEMA_LOCK) ||
        !run(db, "CREATE TABLE IF NOT EXISTS schema_version(version INTEGER NOT NULL)")) {
      return std::nullopt;
    }
    const auto rows = run(db, "SELECT max(version) FROM schema_version");
    if (!rows) return std::nullopt;
    // On a fresh database max() yields one NULL row, which reads as 0, so every upgrade runs. With
    // one entry, UPGRADES[0] runs and version 1 is stored.
    const int64_t current = rows->integer(0, 0);
    // A version above SCHEMA_VERSION means tables this code does not know, so startup is refused
    // rather than continuing.
    if (current > SCHEMA_VERSION) {
      error = "the database was written by a newer quellmark-server (schema version " +
              std::to_string(current) + ")";
      return std::nullopt;
    }
    for (int64_t step = current; step < SCHEMA_VERSION; ++step) {
      // Uses PQexec rather than run() because an upgrade holds several statements, and
      // PQexecParams accepts only one per call.
      if (PQresultStatus(Result(PQexec(db, UPGRADES[step])).get()) != PGRES_COMMAND_OK) {
        return std::nullopt;
      }
    }
    // An up-to-date database writes nothing.
    if (current == SCHEMA_VERSION) return true;
    // Deleting first keeps schema_version at a single row.
    if (!run(db, "DELETE FROM schema_version") ||
        !run(db, "INSERT INTO schema_version VALUES($1)", {number(SCHEMA_VERSION)})) {
      return std::nullopt;
    }
    return true;
  });
  // An empty error means a statement failed, so libpq's last message becomes the reason.
  if (!done && error.empty()) error = PQerrorMessage(db);
  return done.has_value();
}

}  // namespace

// Accepts either of the two URI prefixes libpq recognises.
bool is_postgres_uri(const std::string& text) {
  return text.starts_with("postgresql://") || text.starts_with("postgres://");
}

std::unique_ptr<Store> open_postgres_store(const std::string& uri, std::ostream& err) {
  if (!is_postgres_uri(uri)) {
    err << "The database must be a postgresql:// address\n";
    return nullptr;
  }
  // libpq's messages name the host and database, never the password.
  Connection db(PQconnectdb(uri.c_str()));
  if (PQstatus(db.get()) != CONNECTION_OK) {
    err << "Cannot connect to the PostgreSQL database: " << PQerrorMessage(db.get());
    return nullptr;
  }
  std::string error;
  // The schema is set up once on this first connection, which closes when the function returns.
  if (!upgrade_schema(db.get(), error)) {
    err << "Cannot set up the PostgreSQL database: " << error << "\n";
    return nullptr;
  }
  // The store's pool opens its own connections from the same URI on demand.
  return std::make_unique<PostgresStore>(uri);
}
