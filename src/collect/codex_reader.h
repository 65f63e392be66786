#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "collect/staged_map.h"
#include "collect/usage_source.h"

class Clock;
class PriceList;

// Codex CLI's session files: "*.jsonl" at any depth below "sessions" in its
// folder, appended to as a session goes on. Each model request is one
// "token_count" event; its usage is priced from the OpenAI rows of the price
// list (the "gpt-5" row for a model the list does not know).
//
// A request is identified by its running total and its own usage together:
// the copies that repeated events, resumed sessions and forked sub-agents
// write of it share that pair, so it is counted once. Positions are byte
// offsets per file, with the model named last before the offset, kept under
// "codex_positions".
class CodexReader : public UsageSource {
 public:
  // Reads committed positions from `cfg`; `prices` and `clock` are borrowed
  // and must outlive the reader.
  CodexReader(const Config& cfg, std::filesystem::path codex_home, const PriceList& prices,
              const Clock& clock);

  std::vector<UsageEvent> read() override;
  void commit(Config& cfg) override;
  void discard_staged() override;

 private:
  struct Position {
    int64_t offset = 0;
    std::optional<std::string> model;  // of the latest turn context before the offset
  };

  std::filesystem::path _sessions;
  const PriceList& _prices;
  const Clock& _clock;
  StagedMap<Position> _positions;
};
