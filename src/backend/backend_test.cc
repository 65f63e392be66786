/*
 * Tests the backend client against a local BackendServer. They cover upload chunking and order,
 * the exact body and headers, and address joining. They cover failures: statuses other than 200,
 * redirects, refused connections, stalls, self-signed certificates and keys with control
 * characters. They also cover which totals replies count and how cost fields are read. Each case
 * builds a fresh server, so its list of recorded requests starts empty.
 */
#include "backend/backend.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "testing/backend_server.h"

namespace {

using namespace std::chrono_literals;

// A key of plain printable characters, which fits a header.
constexpr std::string_view KEY = "qm_live_0123456789abcdef";
constexpr std::string_view INGEST = BackendServer::INGEST_PATH;
constexpr std::string_view TOTALS = BackendServer::TOTALS_PATH;
// Short enough that a stall test finishes in about a second.
constexpr ExchangeTimeouts QUICK{.connect_seconds = 1, .data_wait_seconds = 1};

// The events differ only in event_key ("key-0", "key-1", …), so delivery order can be checked by
// key.
UsageEvent event_numbered(size_t n) {
  UsageEvent event;
  event.source = "claude_code";
  event.session_id = "session";
  event.model = "claude-sonnet-4";
  event.input_tokens = 10;
  event.output_tokens = 20;
  event.cost_usd = 0.00033;
  event.event_key = "key-" + std::to_string(n);
  event.occurred_at = "2026-12-15T10:00:00Z";
  return event;
}

std::vector<UsageEvent> events_numbered(size_t count) {
  std::vector<UsageEvent> events;
  for (size_t n = 0; n < count; ++n) events.push_back(event_numbered(n));
  return events;
}

// The number of events in each ingest request `server` received, in order.
std::vector<size_t> chunk_sizes(const BackendServer& server) {
  // Parses each recorded ingest body and counts its events, in the order the requests arrived.
  std::vector<size_t> sizes;
  for (const auto& request : server.requests_to(INGEST)) {
    sizes.push_back(nlohmann::json::parse(request.body).at("events").size());
  }
  return sizes;
}

TEST(Upload, EventsGoInOrderedChunksOfAtMostTheLimit) {
  struct Case {
    size_t events;
    size_t chunk;
    std::vector<size_t> expected_chunks;
  };
  // Covers the edges of the 500 limit and a small chunk: 5 events by 2 give 2, 2 and 1.
  static const Case cases[] = {
      {1, CHUNK_SIZE, {1}},
      {500, CHUNK_SIZE, {500}},
      {501, CHUNK_SIZE, {500, 1}},
      {1000, CHUNK_SIZE, {500, 500}},
      {1001, CHUNK_SIZE, {500, 500, 1}},
      {5, 2, {2, 2, 1}},
  };
  for (const Case& c : cases) {
    BackendServer server;
    const std::vector<UsageEvent> events = events_numbered(c.events);
    EXPECT_TRUE(post_events(server.base_url(), KEY, events, c.chunk)) << c.events;
    EXPECT_EQ(chunk_sizes(server), c.expected_chunks) << c.events << " by " << c.chunk;

    // Each request on a connection of its own.
    std::set<std::string> client_ports;
    // The count of distinct client ports equals the chunk count only if every request opened a new
    // connection.
    for (const auto& request : server.requests()) {
      client_ports.insert(request.header("REMOTE_PORT").value_or(""));
    }
    EXPECT_EQ(client_ports.size(), c.expected_chunks.size()) << c.events << " by " << c.chunk;

    const auto received = server.ingested_events();
    ASSERT_EQ(received.size(), c.events) << c.events;
    // Matching keys by position shows that order holds across chunk borders.
    for (size_t n = 0; n < c.events; ++n) {
      EXPECT_EQ(received[n]["event_key"], events[n].event_key) << c.events << " at " << n;
    }
  }
}

// An empty list succeeds and sends no request at all.
TEST(Upload, EmptyListSucceedsWithoutARequest) {
  BackendServer server;
  EXPECT_TRUE(post_events(server.base_url(), KEY, {}));
  EXPECT_TRUE(server.requests().empty());
}

TEST(Upload, OnlyStatus200CountsAsAccepted) {
  // Other 2xx statuses and redirects fail too. Exactly one request each shows that there is no
  // retry.
  static const int failing[] = {201, 202, 204, 301, 302, 400, 401, 404, 500, 503};
  for (int status : failing) {
    BackendServer server;
    server.set_ingest_status(status);
    EXPECT_FALSE(post_events(server.base_url(), KEY, events_numbered(1))) << status;
    EXPECT_EQ(server.requests_to(INGEST).size(), 1u) << status;
  }
}

TEST(Upload, FailingChunkStopsTheUploadAndLaterChunksAreNotSent) {
  BackendServer server;
  // Request 2 answers 500. With 1500 events in three chunks, only two requests are made.
  server.set_ingest_status_of(2, 500);
  EXPECT_FALSE(post_events(server.base_url(), KEY, events_numbered(1500)));
  // The first chunk stays delivered; the third never leaves.
  EXPECT_EQ(chunk_sizes(server), (std::vector<size_t>{500, 500}));
  // The first chunk's events stay stored despite the later failure.
  EXPECT_EQ(server.ingested_events().front()["event_key"], "key-0");
}

TEST(Upload, RequestCarriesExactlyTheKeyAndJsonHeaders) {
  BackendServer server;
  // Over a megabyte in one request, where libcurl would by default ask for
  // "100 Continue" first.
  const std::vector<UsageEvent> events = events_numbered(5000);
  // The chunk is the whole list, so all 5000 events go in a single request.
  ASSERT_TRUE(post_events(server.base_url(), KEY, events, events.size()));
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  const BackendServer::Request& request = requests[0];
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.path, INGEST);
  EXPECT_EQ(request.header("Authorization"), "Bearer " + std::string(KEY));
  EXPECT_EQ(request.header("Content-Type"), "application/json");
  // A 100-continue handshake would hold every upload for a second.
  EXPECT_EQ(request.header("Expect"), std::nullopt);
  // The body on the wire is exactly what upload_body writes.
  EXPECT_EQ(request.body, upload_body(events));
}

TEST(Upload, BodyIsSingleLineAsciiWithTheTenMembersInOrder) {
  UsageEvent claude;
  claude.source = "claude_code";
  claude.session_id = "s\xc3\xa9-\xf0\x9f\x98\x80";  // é and an emoji beyond U+FFFF
  claude.model = std::nullopt;
  claude.input_tokens = 1200;
  claude.output_tokens = 300;
  claude.cache_tokens = 4096;
  claude.cost_usd = 1.5e-05;
  claude.estimated = 0;
  // The quotes inside the key must come out escaped.
  claude.event_key = "req_\"1\"";
  claude.occurred_at = "2026-12-15T10:00:00Z";
  UsageEvent cursor;
  cursor.source = "cursor";
  cursor.session_id = std::nullopt;
  cursor.model = "cursor";
  cursor.input_tokens = 25;
  cursor.output_tokens = 0;
  cursor.cache_tokens = 0;
  // A whole-number cost is written with ".0", not as "12".
  cursor.cost_usd = 12.0;
  cursor.estimated = 1;
  cursor.event_key = "bubble:c1:b2";
  // occurred_at is written as a string whatever it holds.
  cursor.occurred_at = "1765792800000";
  const std::vector<UsageEvent> events{claude, cursor};

  const std::string expected =
      R"({"events": [{"source": "claude_code", "session_id": "s\u00e9-\ud83d\ude00", )"
      R"("model": null, "input_tokens": 1200, "output_tokens": 300, "cache_tokens": 4096, )"
      R"("cost_usd": 1.5e-05, "estimated": 0, "event_key": "req_\"1\"", )"
      R"("occurred_at": "2026-12-15T10:00:00Z"}, )"
      R"({"source": "cursor", "session_id": null, "model": "cursor", "input_tokens": 25, )"
      R"("output_tokens": 0, "cache_tokens": 0, "cost_usd": 12.0, "estimated": 1, )"
      R"("event_key": "bubble:c1:b2", "occurred_at": "1765792800000"}]})";
  EXPECT_EQ(upload_body(events), expected);

  BackendServer server;
  ASSERT_TRUE(post_events(server.base_url(), KEY, events));
  ASSERT_EQ(server.requests_to(INGEST).size(), 1u);
  EXPECT_EQ(server.requests_to(INGEST)[0].body, expected);
}

TEST(Backend, TrailingSlashesOfTheBaseDoNotChangeTheAddresses) {
  // Any number of trailing slashes gives the same address and the same request paths.
  static const char* const suffixes[] = {"", "/", "//", "/////"};
  for (const char* suffix : suffixes) {
    BackendServer server;
    const std::string base = server.base_url() + suffix;
    EXPECT_EQ(endpoint_url(base, "/dashboard.php"), server.base_url() + "/dashboard.php") << suffix;
    EXPECT_TRUE(post_events(base, KEY, events_numbered(1))) << suffix;
    EXPECT_TRUE(fetch_totals(base, KEY).has_value()) << suffix;
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u) << suffix;
    EXPECT_EQ(requests[0].path, INGEST) << suffix;
    EXPECT_EQ(requests[1].path, TOTALS) << suffix;
  }
}

// Both calls fail. The server records two requests and the target none, so the redirect is not
// followed and the key stays with the first server.
TEST(Backend, RedirectIsAFailureAndItsTargetNeverSeesTheKey) {
  BackendServer target;
  BackendServer server;
  server.redirect_to(target.base_url());
  EXPECT_FALSE(post_events(server.base_url(), KEY, events_numbered(1)));
  EXPECT_EQ(fetch_totals(server.base_url(), KEY), std::nullopt);
  EXPECT_EQ(server.requests().size(), 2u);
  EXPECT_TRUE(target.requests().empty());
}

// Sets an environment variable for the life of the object.
class ScopedEnv {
 public:
  // The value is overwritten; the destructor unsets the variable instead of restoring any earlier
  // value.
  ScopedEnv(const char* name, const std::string& value) : _name(name) {
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() { ::unsetenv(_name); }
  // Copying is deleted so unsetenv runs once.
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* _name;
};

// Proxy variables in two spellings point at another server, yet both requests go straight to the
// backend.
TEST(Backend, ProxyNamedByTheEnvironmentNeverSeesTheKey) {
  BackendServer proxy;
  BackendServer server;
  const ScopedEnv http_proxy("http_proxy", proxy.base_url());
  const ScopedEnv all_proxy("ALL_PROXY", proxy.base_url());
  EXPECT_TRUE(post_events(server.base_url(), KEY, events_numbered(1)));
  EXPECT_TRUE(fetch_totals(server.base_url(), KEY).has_value());
  EXPECT_EQ(server.requests().size(), 2u);
  EXPECT_TRUE(proxy.requests().empty());
}

TEST(Backend, RefusedConnectionIsAFailure) {
  std::string closed_base;
  {
    // The server is destroyed at the end of this scope, so its address refuses connections; the
    // QUICK time-outs bound each attempt.
    BackendServer gone;
    closed_base = gone.base_url();
  }
  EXPECT_FALSE(post_events(closed_base, KEY, events_numbered(1), CHUNK_SIZE, QUICK));
  EXPECT_EQ(fetch_totals(closed_base, KEY, QUICK), std::nullopt);
}

// The server records both requests but answers too late, so both calls fail on the data time-out.
TEST(Backend, ServerThatStallsPastTheTimeOutIsAFailure) {
  BackendServer server;
  // Long enough that only the time-out can end the wait; the server's
  // destruction cuts its own wait short.
  server.set_stall(10s);
  EXPECT_FALSE(post_events(server.base_url(), KEY, events_numbered(1), CHUNK_SIZE, QUICK));
  EXPECT_EQ(fetch_totals(server.base_url(), KEY, QUICK), std::nullopt);
  EXPECT_EQ(server.requests().size(), 2u);
}

// No request is recorded, so the refusal happens during the TLS handshake, before any header
// carries the key.
TEST(Backend, SelfSignedCertificateIsRefusedBeforeTheKeyIsSent) {
  BackendServer server(BackendServer::Transport::https_self_signed);
  EXPECT_FALSE(post_events(server.base_url(), KEY, events_numbered(1)));
  EXPECT_EQ(fetch_totals(server.base_url(), KEY), std::nullopt);
  EXPECT_TRUE(server.requests().empty());

  // The server itself works: a client that skips verification gets through.
  httplib::SSLClient lenient("127.0.0.1", server.port());
  lenient.enable_server_certificate_verification(false);
  const auto reply = lenient.Get(std::string(TOTALS));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST(Backend, KeyWithAControlCharacterSendsNothing) {
  // The keys hold newline, CRLF, tab, NUL, 0x1f and 0x7f. The length given for the NUL case keeps
  // the NUL and the text after it.
  static const std::string_view keys[] = {
      "qm_key\nX-Evil: 1", "qm_key\r\n", "qm\tkey", std::string_view("qm\0key", 6), "qm\x1f",
      "qm\x7fkey"};
  for (std::string_view key : keys) {
    BackendServer server;
    EXPECT_FALSE(api_key_fits_header(key)) << key;
    EXPECT_FALSE(post_events(server.base_url(), key, events_numbered(1))) << key;
    EXPECT_EQ(fetch_totals(server.base_url(), key), std::nullopt) << key;
    EXPECT_TRUE(server.requests().empty()) << key;
  }
  // Spaces and a tilde are printable, so such a key fits.
  EXPECT_TRUE(api_key_fits_header("qm_live_ key-with space and ~"));
}

// The totals request is a GET with the bearer key and an empty body.
TEST(Totals, RequestIsAGetWithTheKeyOnly) {
  BackendServer server;
  ASSERT_TRUE(fetch_totals(server.base_url(), KEY));
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].path, TOTALS);
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer " + std::string(KEY));
  EXPECT_TRUE(requests[0].body.empty());
}

TEST(Totals, OnlyA2xxUtf8JsonObjectIsTotals) {
  struct Case {
    int status;
    std::string body;
    bool is_totals;
  };
  // The "ok" member is never checked. Invalid UTF-8, non-objects, truncated JSON, a body of over 2
  // MiB against the 1 MiB limit, 204, 404 and 500 all give nullopt.
  static const Case cases[] = {
      {200, std::string(BackendServer::DEFAULT_TOTALS), true},
      {201, R"({"ok": true})", true},
      {200, R"({"ok": false, "today": {"cost_usd": 3}})", true},  // the caller judges "ok"
      {200, R"({"today": {"cost_usd": 3}})", true},
      {200, "{\"ok\": true, \"note\": \"caf\xc3\xa9\"}", true},
      {200, "{\"ok\": true, \"note\": \"caf\xe9\"}", false},  // Latin-1, not UTF-8
      {200, "\xff\xfe{}", false},
      {200, "<html>busy</html>", false},
      {200, R"({"ok": true)", false},
      {200, "", false},
      {200, R"([{"ok": true}])", false},
      {200, "42", false},
      {200, R"({"ok": true, "padding": ")" + std::string(2 << 20, 'x') + R"("})", false},
      {200, "null", false},
      {204, "", false},
      {404, R"({"ok": true})", false},
      {500, R"({"ok": true})", false},
  };
  for (const Case& c : cases) {
    BackendServer server;
    server.set_totals_reply(c.status, c.body);
    const std::optional<UsageTotals> totals = fetch_totals(server.base_url(), KEY);
    ASSERT_EQ(totals.has_value(), c.is_totals) << c.status << " " << c.body.substr(0, 80);
    if (totals) {
      // An accepted reply equals the parsed body, with nothing added or removed.
      EXPECT_EQ(*totals, nlohmann::json::parse(c.body)) << c.body;
    }
  }
}

TEST(Totals, CostIsANumberOrANumericStringElseZero) {
  struct Case {
    const char* totals;
    double today;
  };
  // Numbers and plain decimal strings count, and every other shape gives 0. A cost found only
  // under "totals" gives 0 when "today" is asked for.
  static const Case cases[] = {
      {R"({"today": {"cost_usd": 1.5}})", 1.5},
      {R"({"today": {"cost_usd": 7}})", 7.0},
      {R"({"today": {"cost_usd": "12.50"}})", 12.5},
      {R"({"today": {"cost_usd": "3"}})", 3.0},
      {R"({"today": {"cost_usd": "12,50"}})", 0.0},
      {R"({"today": {"cost_usd": "12.50 USD"}})", 0.0},
      {R"({"today": {"cost_usd": ""}})", 0.0},
      {R"({"today": {"cost_usd": "nan"}})", 0.0},
      {R"({"today": {"cost_usd": null}})", 0.0},
      {R"({"today": {"cost_usd": true}})", 0.0},
      {R"({"today": {"cost_usd": [1]}})", 0.0},
      {R"({"today": {}})", 0.0},
      {R"({"today": [{"cost_usd": 1}]})", 0.0},
      {R"({"today": "1.5"})", 0.0},
      {R"({"totals": {"cost_usd": 9}})", 0.0},
      {R"([{"today": {"cost_usd": 1}}])", 0.0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(totals_cost(nlohmann::json::parse(c.totals), "today"), c.today) << c.totals;
  }
}

}  // namespace
