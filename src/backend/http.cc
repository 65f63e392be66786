/*
 * Runs one HTTP exchange per call with libcurl. http_post_json and http_get each give exchange a
 * lambda that sets their own options. exchange checks the key, builds the header list, applies the
 * shared options, performs the transfer and reads the status. The handle and header list sit in
 * unique_ptrs with libcurl deleters, so every early return frees them. Body bytes pass through
 * write_body into a BodySink that either drains them or collects them up to a limit.
 */
#include "backend/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>

namespace {

struct EasyCleanup {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct ListCleanup {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Easy = std::unique_ptr<CURL, EasyCleanup>;
using HeaderList = std::unique_ptr<curl_slist, ListCleanup>;

// Where an answer's body goes: nowhere, or into `body` up to `limit` bytes.
struct BodySink {
  std::string* body = nullptr;
  size_t limit = 0;
};

// libcurl's write callback: a chunk is size*count bytes, and returning that count tells libcurl
// the whole chunk was taken.
size_t write_body(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  const size_t bytes = size * count;
  // With no string, as for a POST, bytes are reported as taken but dropped, so the transfer still
  // completes.
  if (sink->body == nullptr) return bytes;
  // Returning less than was given makes libcurl fail the transfer.
  if (sink->body->size() + bytes > sink->limit) return 0;
  sink->body->append(data, bytes);
  return bytes;
}

bool global_init() {
  // A function-local static is initialised once, even across threads. A failed init is remembered,
  // so every later exchange also returns nullopt.
  static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return initialised;
}

// On null, curl_slist_append has left the old list untouched and `list` still owns it, so nothing
// leaks.
bool append_header(HeaderList& list, const std::string& line) {
  curl_slist* grown = curl_slist_append(list.get(), line.c_str());
  if (grown == nullptr) return false;
  (void)list.release();  // `grown` now owns the old nodes as well
  list.reset(grown);
  return true;
}

// The options every exchange shares; false when libcurl refuses one.
bool set_common_options(CURL* handle, const std::string& url, ExchangeTimeouts timeouts,
                        const curl_slist* headers, BodySink& sink) {
  // The && chain stops at the first refused option. The low-speed pair aborts a transfer that
  // stays under 1 byte per second for data_wait_seconds.
  return curl_easy_setopt(handle, CURLOPT_URL, url.c_str()) == CURLE_OK &&
         curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK &&
         curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK &&
         // The environment's proxy settings would route the key elsewhere.
         curl_easy_setopt(handle, CURLOPT_PROXY, "") == CURLE_OK &&
         curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
         curl_easy_setopt(handle, CURLOPT_FRESH_CONNECT, 1L) == CURLE_OK &&
         curl_easy_setopt(handle, CURLOPT_FORBID_REUSE, 1L) == CURLE_OK &&
         curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT, timeouts.connect_seconds) == CURLE_OK &&
         curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, 1L) == CURLE_OK &&
         curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, timeouts.data_wait_seconds) == CURLE_OK &&
         curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers) == CURLE_OK &&
         curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, write_body) == CURLE_OK &&
         curl_easy_setopt(handle, CURLOPT_WRITEDATA, &sink) == CURLE_OK;
}

// Runs one exchange; `extra_options` sets what differs between methods.
template <class ExtraOptions>
std::optional<HttpReply> exchange(const std::string& url, std::string_view api_key,
                                  std::initializer_list<const char*> extra_headers,
                                  ExchangeTimeouts timeouts, BodySink sink,
                                  ExtraOptions extra_options) {
  // The key is checked before any handle exists, so a key with a control character sends nothing.
  if (!api_key_fits_header(api_key) || !global_init()) return std::nullopt;
  Easy handle(curl_easy_init());
  if (!handle) return std::nullopt;

  HeaderList headers;
  if (!append_header(headers, "Authorization: Bearer " + std::string(api_key))) {
    return std::nullopt;
  }
  for (const char* line : extra_headers) {
    if (!append_header(headers, line)) return std::nullopt;
  }
  // WRITEDATA points at this function's own copy of `sink`, which lives until the function
  // returns.
  if (!set_common_options(handle.get(), url, timeouts, headers.get(), sink) ||
      !extra_options(handle.get())) {
    return std::nullopt;
  }
  if (curl_easy_perform(handle.get()) != CURLE_OK) return std::nullopt;

  HttpReply reply;
  // Any HTTP status, 404 or 500 included, gives a reply. Only transport or libcurl failures give
  // nullopt.
  if (curl_easy_getinfo(handle.get(), CURLINFO_RESPONSE_CODE, &reply.status) != CURLE_OK) {
    return std::nullopt;
  }
  // For a GET, sink.body points at http_get's local string, which is still alive here.
  if (sink.body != nullptr) reply.body = std::move(*sink.body);
  return reply;
}

}  // namespace

// Bytes 0x80 and above pass, since they are compared as unsigned char.
bool api_key_fits_header(std::string_view api_key) {
  return std::none_of(api_key.begin(), api_key.end(),
                      [](unsigned char c) { return c < 0x20 || c == 0x7f; });
}

std::optional<HttpReply> http_post_json(const std::string& url, std::string_view api_key,
                                        std::string_view json, ExchangeTimeouts timeouts) {
  // An empty "Expect:" stops libcurl from waiting a second for a
  // "100 Continue" before sending a large body.
  return exchange(url, api_key, {"Content-Type: application/json", "Expect:"}, timeouts, BodySink{},
                  [json](CURL* handle) {
                    // With the size given, libcurl sends exactly json.size() bytes and needs no
                    // terminating NUL. The caller's data must outlive the call.
                    return curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE,
                                            static_cast<curl_off_t>(json.size())) == CURLE_OK &&
                           curl_easy_setopt(handle, CURLOPT_POSTFIELDS, json.data()) == CURLE_OK;
                  });
}

std::optional<HttpReply> http_get(const std::string& url, std::string_view api_key,
                                  ExchangeTimeouts timeouts, size_t max_body) {
  // Collected here through the sink, then moved into the reply.
  std::string body;
  return exchange(url, api_key, {}, timeouts, BodySink{&body, max_body}, [](CURL* handle) {
    return curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L) == CURLE_OK;
  });
}
