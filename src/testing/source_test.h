#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "collect/price_list.h"
#include "collect/usage_event.h"
#include "config/config.h"
#include "testing/fakes.h"
#include "testing/temp_dir.h"

// A fixture for a UsageSource reader built from (configuration, folder,
// prices, clock): the folder is a temporary one, and the reader is built
// on first use, so a test can restart it from what was committed.
template <typename Reader>
class SourceTest : public ::testing::Test {
 protected:
  std::vector<UsageEvent> read() { return reader().read(); }

  Reader& reader() {
    if (!_reader) _reader = std::make_unique<Reader>(cfg, home.path(), prices, clock);
    return *_reader;
  }

  // Commits, and starts a new run from the configuration.
  void commit_and_restart() {
    reader().commit(cfg);
    _reader.reset();
  }

  TempDir home;
  FakeClock clock;
  Config cfg = Config::object();
  const PriceList& prices = PriceList::built_in();

 private:
  std::unique_ptr<Reader> _reader;
};

// Input, output and cache tokens of `events`, summed.
inline int64_t token_total(const std::vector<UsageEvent>& events) {
  int64_t total = 0;
  for (const UsageEvent& e : events) total += e.input_tokens + e.output_tokens + e.cache_tokens;
  return total;
}
