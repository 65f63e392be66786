/*
 * Writes and reads the totals file as a JSON object with three numeric keys, in the same app
 * directory the configuration uses. Saving builds an ordered document so the keys keep their
 * written order, then replaces the file through write_file_atomically at mode 0600.
 */
#include "config/saved_totals.h"

#include <sys/types.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "config/atomic_file.h"
#include "config/config.h"

namespace fs = std::filesystem;

namespace {
constexpr mode_t TOTALS_FILE_MODE = 0600;
}  // namespace

fs::path totals_path(const fs::path& home) { return app_dir(home) / "totals.json"; }

bool save_totals(const SavedTotals& totals, const fs::path& home) {
  const nlohmann::ordered_json document = {{"fetched_at", totals.fetched_at},
                                           {"today_usd", totals.today_usd},
                                           {"total_usd", totals.total_usd}};
  // make_app_dir short-circuits the write, so a directory that cannot be made means nothing is
  // written and false comes back.
  return make_app_dir(home) &&
         write_file_atomically(totals_path(home), document.dump() + "\n", TOTALS_FILE_MODE);
}

std::optional<SavedTotals> load_totals(const fs::path& home) {
  std::ifstream in(totals_path(home), std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  // The false argument makes parse return a discarded value instead of throwing, so broken text
  // fails is_object below and loads as nullopt.
  const nlohmann::json document = nlohmann::json::parse(text.str(), nullptr, false);
  const auto number = [&document](const char* key) -> std::optional<double> {
    if (!document.is_object()) return std::nullopt;
    const auto it = document.find(key);
    // A string or null under a key counts as missing, so all three keys must hold numbers.
    if (it == document.end() || !it->is_number()) return std::nullopt;
    return it->get<double>();
  };
  const auto fetched_at = number("fetched_at");
  const auto today = number("today_usd");
  const auto total = number("total_usd");
  if (!fetched_at || !today || !total) return std::nullopt;
  return SavedTotals{*fetched_at, *today, *total};
}
