#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// Limits on each network operation of one exchange, in whole seconds: the
// connection (TCP and TLS handshake), and every wait for data while sending
// or receiving (a stretch of `data_wait_seconds` with no byte moved fails;
// libcurl averages the rate over a few seconds, so a wait right after a burst
// of data may last up to about five seconds longer). Neither bounds the
// exchange as a whole.
struct ExchangeTimeouts {
  long connect_seconds;
  long data_wait_seconds;
};

// The status of an answer and, when it was asked for, its body.
struct HttpReply {
  long status = 0;
  std::string body;
};

// True when `api_key` can go into a header line: no control character
// (below 0x20, or 0x7f), so it cannot end the line or add a header.
bool api_key_fits_header(std::string_view api_key);

// One exchange over a connection of its own, closed before returning. Only
// http and https are spoken; https verifies the server's certificate against
// the platform's store; redirects are answered, never followed; proxies from
// the environment are not used. The key travels as "Authorization: Bearer
// <key>" and only to `url`.
//
// POSTs `json` with "Content-Type: application/json". The answer's body is
// drained and dropped. nullopt when the exchange failed (including a key that
// does not fit a header, in which case nothing is sent).
std::optional<HttpReply> http_post_json(const std::string& url, std::string_view api_key,
                                        std::string_view json, ExchangeTimeouts timeouts);

// GETs `url` and returns the status and the whole body. nullopt when the
// exchange failed, when the body exceeds `max_body` bytes, or when the key
// does not fit a header (nothing is sent then).
std::optional<HttpReply> http_get(const std::string& url, std::string_view api_key,
                                  ExchangeTimeouts timeouts, size_t max_body);
