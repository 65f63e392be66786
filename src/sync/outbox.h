#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "backend/http.h"
#include "collect/usage_event.h"
#include "config/atomic_file.h"

// When the outbox holds this many events, polls stop reading the logs until
// the backend has taken some: the usage waits where it is, on disk, and the
// read positions stay. About 100 uploads, some 15 MB of file.
inline constexpr size_t MAX_OUTBOX_EVENTS = 50'000;

// "<home>/.quellmark/outbox.json".
std::filesystem::path outbox_path(const std::filesystem::path& home);

// The usage that polls read but the backend has not accepted yet, so that a
// failed upload is sent again without reading the logs again, also after a
// restart. The file has the form of an upload body ({"events": [...]}), is
// replaced in one step like the configuration (mode 0600), and is absent when
// nothing waits. Events keep the order in which they were read; the same key
// read again replaces the copy held only when its token total is larger, as
// the backend itself does. One thread uses it, under the data directory's
// lock.
class Outbox {
 public:
  // Loads the file, skipping what it cannot read.
  explicit Outbox(std::filesystem::path home);

  // Loads the file again when another program has replaced it since this one
  // last read or wrote it.
  void reload_if_changed();

  // Adds `events` and writes the file. True when the file now holds them (or
  // there was nothing to add); false when the write failed, in which case they
  // are held in memory only.
  bool add(std::vector<UsageEvent> events);

  // Whether it holds MAX_OUTBOX_EVENTS or more.
  bool full() const { return _events.size() >= MAX_OUTBOX_EVENTS; }
  const std::vector<UsageEvent>& events() const { return _events; }

  struct Sent {
    bool all_accepted = false;         // true also when nothing waited
    std::vector<UsageEvent> accepted;  // in the order sent
  };
  // Uploads what it holds, in chunks of CHUNK_SIZE and in order, until a
  // chunk fails. Accepted chunks leave it; the file is rewritten whenever the
  // accepted part reaches half of what the file holds, and at the end, so a
  // long upload cut short resends at most that half (which the backend
  // takes as the same usage) and clearing writes about twice the file's size
  // at most.
  Sent send(std::string_view backend, std::string_view api_key, ExchangeTimeouts timeouts);

 private:
  void load();
  void place(UsageEvent event);
  bool save(size_t first);
  void drop_front(size_t count);

  std::filesystem::path _home;
  std::vector<UsageEvent> _events;
  std::unordered_map<std::string, size_t> _index;  // event_key -> place in _events
  std::optional<FileStamp> _stamp;                 // of the file as last read or written
};
