/*
 * Holds the usage events that polls read but the backend has not yet accepted, mirrored to a JSON
 * file under the app directory. load fills _events and _index from that file, and place merges
 * each event by key. add merges new events and rewrites the file. send posts chunks in order,
 * saves the remaining tail as it goes, then moves the accepted prefix out and drops it. _stamp is
 * refreshed after every read or write, so reload_if_changed reloads only when someone else has
 * replaced the file.
 */
#include "sync/outbox.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <span>
#include <sstream>
#include <utility>

#include "backend/backend.h"
#include "config/config.h"

namespace {

// Owner read and write only; the atomic write below applies it to the outbox file.
constexpr mode_t OUTBOX_FILE_MODE = 0600;

// The measure place uses to pick between two copies of one key. For example, 10+1+0=11 loses to
// 10+50+0=60.
int64_t token_total(const UsageEvent& event) {
  return event.input_tokens + event.output_tokens + event.cache_tokens;
}

// A JSON null becomes an empty optional; any other non-string makes get throw, and event_from
// catches that.
std::optional<std::string> nullable_text(const nlohmann::json& value) {
  if (value.is_null()) return std::nullopt;
  return value.get<std::string>();
}

// An event as upload_body wrote it. The file is ours and replaced whole, so
// only a hand edit makes an element unreadable: that element is skipped.
std::optional<UsageEvent> event_from(const nlohmann::json& item) {
  // A missing member makes at throw, and a wrong type makes get throw; both are json exceptions
  // caught below.
  try {
    return UsageEvent{
        .source = item.at("source").get<std::string>(),
        .session_id = nullable_text(item.at("session_id")),
        .model = nullable_text(item.at("model")),
        .input_tokens = item.at("input_tokens").get<int64_t>(),
        .output_tokens = item.at("output_tokens").get<int64_t>(),
        .cache_tokens = item.at("cache_tokens").get<int64_t>(),
        .cost_usd = item.at("cost_usd").get<double>(),
        .estimated = item.at("estimated").get<int>(),
        .event_key = item.at("event_key").get<std::string>(),
        .occurred_at = item.at("occurred_at").get<std::string>(),
    };
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

}  // namespace

std::filesystem::path outbox_path(const std::filesystem::path& home) {
  return app_dir(home) / "outbox.json";
}

Outbox::Outbox(std::filesystem::path home) : _home(std::move(home)) { load(); }

void Outbox::reload_if_changed() {
  // _stamp is empty when the file was absent at the last look, so a file that has appeared since
  // also triggers a load.
  if (file_stamp(outbox_path(_home)) != _stamp) load();
}

void Outbox::load() {
  // Both containers are emptied first, so an absent or unparsable file leaves the outbox empty
  // rather than stale.
  _events.clear();
  _index.clear();
  _stamp = file_stamp(outbox_path(_home));
  std::ifstream in(outbox_path(_home), std::ios::binary);
  if (!in) return;
  std::stringstream text;
  text << in.rdbuf();
  // Without exceptions, bad JSON yields a discarded value that the shape check rejects, so a
  // broken file loads as nothing.
  const auto body = nlohmann::json::parse(text.str(), nullptr, /*allow_exceptions=*/false);
  if (!body.is_object() || !body.contains("events") || !body["events"].is_array()) return;
  for (const auto& item : body["events"]) {
    // Going through place merges duplicate keys inside the file the same way add does.
    if (std::optional<UsageEvent> event = event_from(item)) place(std::move(*event));
  }
}

void Outbox::place(UsageEvent event) {
  // try_emplace inserts key -> next position only for a new key; otherwise held points at the
  // existing entry. Equal totals keep the first copy, and a replacement keeps the old position.
  const auto [held, added] = _index.try_emplace(event.event_key, _events.size());
  if (added) {
    _events.push_back(std::move(event));
  } else if (token_total(event) > token_total(_events[held->second])) {
    _events[held->second] = std::move(event);
  }
}

bool Outbox::add(std::vector<UsageEvent> events) {
  if (events.empty()) return true;
  for (UsageEvent& event : events) place(std::move(event));
  // Rewrites everything from position 0; on failure the merged events stay in memory only.
  return save(0);
}

bool Outbox::save(size_t first) {
  const std::span<const UsageEvent> kept = std::span(_events).subspan(first);
  const std::filesystem::path path = outbox_path(_home);
  // An empty tail removes the file, which keeps the rule that an absent file means nothing waits.
  const bool saved =
      kept.empty()
          ? remove_file_durably(path)
          : make_app_dir(_home) && write_file_atomically(path, upload_body(kept), OUTBOX_FILE_MODE);
  // Restamped even after a failed write, so this program's own write never looks like another's
  // change.
  _stamp = file_stamp(path);
  return saved;
}

void Outbox::drop_front(size_t count) {
  if (count == 0) return;
  _events.erase(_events.begin(), _events.begin() + static_cast<std::ptrdiff_t>(count));
  _index.clear();
  // Erasing shifts every later position, so the key map is rebuilt from scratch.
  for (size_t at = 0; at < _events.size(); ++at) _index.emplace(_events[at].event_key, at);
  // Give back what a long offline spell took.
  if (_events.empty()) {
    // Fresh containers release the capacity that clear would keep.
    _events = {};
    _index = {};
  }
}

Outbox::Sent Outbox::send(std::string_view backend, std::string_view api_key,
                          ExchangeTimeouts timeouts) {
  // The span reads _events unchanged throughout the loop; nothing leaves until drop_front.
  const std::span<const UsageEvent> all(_events);
  size_t accepted = 0;
  size_t saved_from = 0;            // where the file's events begin
  size_t in_file = _events.size();  // how many it holds
  while (accepted < all.size()) {
    // If CHUNK_SIZE is 500, 1200 events go out as 500, 500 and 200.
    const auto chunk = all.subspan(accepted, std::min(CHUNK_SIZE, all.size() - accepted));
    if (!post_events(backend, api_key, chunk, CHUNK_SIZE, timeouts)) break;
    accepted += chunk.size();
    // Trace with 1200 events: after 500 accepted, 1000 < 1200, so no save. After 1000, 2000 >=
    // 1200, so the 200 left are saved and in_file becomes 200. After 1200, 400 >= 200, so the file
    // is removed.
    if (2 * (accepted - saved_from) >= in_file) {
      save(accepted);
      saved_from = accepted;
      in_file = all.size() - accepted;
    }
  }
  // Covers progress made after the last save when a chunk failed; when nothing was accepted, the
  // file is left as it is.
  if (saved_from != accepted) save(accepted);
  Sent sent{.all_accepted = accepted == all.size(),
            .accepted = {
                std::make_move_iterator(_events.begin()),
                std::make_move_iterator(_events.begin() + static_cast<std::ptrdiff_t>(accepted))}};
  drop_front(accepted);
  return sent;
}
