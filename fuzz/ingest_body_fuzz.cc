// The server's ingest body. A body it accepts, written again by the app's
// writer, is accepted again with the same events.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "backend/backend.h"
#include "server/ingest_body.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const IngestBody read = parse_ingest_body(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!read.error.empty()) {
    if (!read.events.empty()) std::abort();  // a refused body stores nothing
    return 0;
  }
  const IngestBody again = parse_ingest_body(upload_body(read.events));
  if (!again.error.empty() || again.events != read.events) std::abort();
  return 0;
}
