#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "collect/staged_map.h"
#include "collect/usage_source.h"

class Clock;
class PriceList;

// Gemini CLI's chats: "*.json" and "*.jsonl" files at any depth below a
// "chats" folder of a project in "~/.gemini/tmp". A ".json" chat is one
// document rewritten in place; a ".jsonl" chat is a header line, a line per
// message and "$set" lines that replace header fields or the whole message
// list. Sub-agents keep chats of their own in a folder below "chats".
//
// Each reply of the model ("type": "gemini" with "tokens") is one request,
// identified by its message id across every file: the same chat can be kept
// under a hash-named and a readable project folder, and a message is written
// again when its tool calls finish. A byte position means nothing in a
// rewritten file, so a file whose size or modification time changed is read
// whole, and a message is sent when its id is new or its token total grew.
// Positions: "gemini_files" (path -> [size, modified ns]) and
// "gemini_sent" (message id -> token total sent).
class GeminiReader : public UsageSource {
 public:
  // Reads committed positions from `cfg`; `prices` and `clock` are borrowed
  // and must outlive the reader.
  GeminiReader(const Config& cfg, const std::filesystem::path& home, const PriceList& prices,
               const Clock& clock);

  std::vector<UsageEvent> read() override;
  void commit(Config& cfg) override;
  void discard_staged() override;

  // What tells that a chat file changed.
  struct Stamp {
    int64_t size = 0;
    int64_t modified_ns = 0;
    bool operator==(const Stamp&) const = default;
  };

 private:
  std::vector<std::string> chat_files() const;

  std::filesystem::path _projects;
  const PriceList& _prices;
  const Clock& _clock;
  StagedMap<Stamp> _files;    // the stamp of each chat file when it was read
  StagedMap<int64_t> _sent;   // message id -> token total sent
};
