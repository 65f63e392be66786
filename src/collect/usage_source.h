#pragma once

#include <vector>

#include "collect/usage_event.h"
#include "config/config.h"

// One local source of usage, kept by the Collector: it finds its files,
// reads what is new since its position, and stages the position reached;
// commit() makes the staged position the committed one. Only one thread
// calls it, one poll at a time.
class UsageSource {
 public:
  virtual ~UsageSource() = default;

  // The usage that is new since the staged position, else the committed
  // one; stages the position reached. What cannot be read is skipped and
  // tried again at the next poll.
  virtual std::vector<UsageEvent> read() = 0;

  // Makes the staged position the committed one and writes it into `cfg`
  // under the source's own keys.
  virtual void commit(Config& cfg) = 0;

  // Forgets the staged position: the next read starts from the committed one.
  virtual void discard_staged() = 0;
};
