// PLACEHOLDER: replaced by the backend client.
#include "backend/backend.h"
std::string endpoint_url(std::string_view backend, std::string_view path) { return std::string(backend) + std::string(path); }
std::string upload_body(std::span<const UsageEvent>) { return {}; }
bool post_events(std::string_view, std::string_view, std::span<const UsageEvent>, size_t) { return false; }
std::optional<UsageTotals> fetch_totals(std::string_view, std::string_view) { return std::nullopt; }
double totals_cost(const UsageTotals&, std::string_view) { return 0; }
