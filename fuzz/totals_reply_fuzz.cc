// The body of the backend's totals reply, read as the status item reads it.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "backend/backend.h"
#include "sync/quel_app.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto totals = parse_totals_reply(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!totals) return 0;
  if (!totals->is_object()) std::abort();
  for (const char* section : {"today", "totals"}) {
    if (money(totals_cost(*totals, section)).empty()) std::abort();
  }
  return 0;
}
