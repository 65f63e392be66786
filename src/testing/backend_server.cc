/*
 * Runs a real HTTP server, or an HTTPS one with a self-signed certificate, on a loopback port for
 * tests, with one handler for GET and POST on every path. Each request is recorded and its reply
 * chosen in record_and_choose under the mutex, and then the handler waits in stall_if_asked. The
 * setters change the same mutex-guarded state, so they affect only requests recorded after them.
 * The constructor binds before it starts the listener thread and waits until that thread runs. The
 * destructor sets _stopping and wakes any stalled handler before it stops the server.
 */
#include "testing/backend_server.h"

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <strings.h>

#include <stdexcept>

namespace {

// Deleters for unique_ptr, so the key and certificate are freed on every exit, including the
// throws below.
struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertificateFree {
  void operator()(X509* certificate) const { X509_free(certificate); }
};

// A fresh P-256 key and a certificate for "127.0.0.1" signed by that key.
std::unique_ptr<httplib::Server> self_signed_server() {
  std::unique_ptr<EVP_PKEY, KeyFree> key(EVP_EC_gen("P-256"));
  std::unique_ptr<X509, CertificateFree> certificate(X509_new());
  if (!key || !certificate) throw std::runtime_error("cannot make a TLS key");
  X509* cert = certificate.get();
  // The value is zero-based, so 2 means an X.509 v3 certificate.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  // Valid from one hour before now until 24 hours after now.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
  X509_set_pubkey(cert, key.get());
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  // The issuer is the subject's own name, which makes the certificate self-signed.
  X509_set_issuer_name(cert, name);
  if (X509_sign(cert, key.get(), EVP_sha256()) == 0) {
    throw std::runtime_error("cannot sign the test certificate");
  }
  // The server takes its own references to both.
  return std::make_unique<httplib::SSLServer>(cert, key.get());
}

}  // namespace

// Lengths must match before strncasecmp runs over that length, so "content-type" matches
// "Content-Type" but "Content" does not; the first match in multimap order wins.
std::optional<std::string> BackendServer::Request::header(std::string_view name) const {
  for (const auto& [header_name, value] : headers) {
    if (header_name.size() == name.size() &&
        ::strncasecmp(header_name.data(), name.data(), name.size()) == 0) {
      return value;
    }
  }
  return std::nullopt;
}

BackendServer::BackendServer(Transport transport) {
  if (transport == Transport::https_self_signed) {
    _scheme = "https";
    _server = self_signed_server();
  } else {
    _scheme = "http";
    _server = std::make_unique<httplib::Server>();
  }
  if (!_server->is_valid()) throw std::runtime_error("test backend cannot start");

  // Recording happens before the stall, so a test sees the request in requests() while its answer
  // is still held back.
  const auto handle = [this](const httplib::Request& in, httplib::Response& out) {
    const Reply reply =
        record_and_choose({in.method, in.path, in.body, {in.headers.begin(), in.headers.end()}});
    stall_if_asked();
    out.status = reply.status;
    // Only redirect replies carry a location; every other reply passes "".
    if (!reply.location.empty()) out.set_header("Location", reply.location);
    // A 204 carries no body by definition.
    if (!reply.body.empty() && reply.status != 204) out.set_content(reply.body, "application/json");
  };
  // The ".*" pattern routes every path here, which is how unknown paths get their 404 from
  // record_and_choose.
  _server->Get(".*", handle);
  _server->Post(".*", handle);

  // A value of zero or less means no port could be bound.
  _port = _server->bind_to_any_port("127.0.0.1");
  if (_port <= 0) throw std::runtime_error("test backend cannot bind");
  _thread = std::thread([this] { _server->listen_after_bind(); });
  // stop() before the loop runs would be lost and leave the thread running.
  while (!_server->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// Stalled handlers must be woken before stop() and join(), or the join would wait out each stall.
BackendServer::~BackendServer() {
  {
    std::lock_guard lock(_mutex);
    _stopping = true;
  }
  _stopping_signal.notify_all();
  _server->stop();
  _thread.join();
}

std::string BackendServer::base_url() const {
  return _scheme + "://127.0.0.1:" + std::to_string(_port);
}

void BackendServer::set_ingest_status(int status) {
  std::lock_guard lock(_mutex);
  _ingest_status = status;
}

void BackendServer::set_ingest_status_of(size_t nth, int status) {
  std::lock_guard lock(_mutex);
  _ingest_status_of[nth] = status;
}

void BackendServer::set_totals_reply(int status, std::string body) {
  std::lock_guard lock(_mutex);
  _totals_status = status;
  _totals_body = std::move(body);
}

void BackendServer::set_stall(std::chrono::milliseconds delay) {
  std::lock_guard lock(_mutex);
  _stall = delay;
}

void BackendServer::redirect_to(std::string base) {
  std::lock_guard lock(_mutex);
  _redirect_base = std::move(base);
}

std::vector<BackendServer::Request> BackendServer::requests() const {
  std::lock_guard lock(_mutex);
  return _requests;
}

// Filters a copy taken under the lock, so the lock is not held while matching.
std::vector<BackendServer::Request> BackendServer::requests_to(std::string_view path) const {
  std::vector<Request> matching;
  for (Request& request : requests()) {
    if (request.path == path) matching.push_back(std::move(request));
  }
  return matching;
}

std::vector<nlohmann::ordered_json> BackendServer::ingested_events() const {
  std::vector<nlohmann::ordered_json> events;
  for (const Request& request : requests_to(INGEST_PATH)) {
    // Parsing with exceptions off yields a discarded value on bad JSON, and that value fails
    // is_object, so the body is skipped.
    const auto body = nlohmann::ordered_json::parse(request.body, nullptr, false);
    if (!body.is_object() || !body.contains("events") || !body["events"].is_array()) continue;
    for (const auto& event : body["events"]) events.push_back(event);
  }
  return events;
}

BackendServer::Reply BackendServer::record_and_choose(Request request) {
  std::lock_guard lock(_mutex);
  const std::string path = request.path;
  _requests.push_back(std::move(request));
  if (!_redirect_base.empty()) return {302, "", _redirect_base + path};
  if (path == INGEST_PATH) {
    // The pre-increment numbers ingests from 1. After set_ingest_status_of(2, 500), the first
    // ingest gets _ingest_status, the second gets 500 and the third gets _ingest_status again.
    const auto chosen = _ingest_status_of.find(++_ingest_count);
    const int status = chosen == _ingest_status_of.end() ? _ingest_status : chosen->second;
    return {status, R"({"ok": true})", ""};
  }
  if (path == TOTALS_PATH) return {_totals_status, _totals_body, ""};
  return {404, "", ""};
}

void BackendServer::stall_if_asked() {
  std::unique_lock lock(_mutex);
  // The wait ends when _stall elapses or _stopping turns true, whichever comes first; a zero
  // _stall returns at once.
  _stopping_signal.wait_for(lock, _stall, [this] { return _stopping; });
}
