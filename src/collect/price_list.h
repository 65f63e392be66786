#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "collect/pricing.h"

// Rates of one model version, in dollars per token.
struct VersionPrice {
  ModelRates rates;        // cache_write is the 5-minute cache write
  double cache_write_1h;   // one-hour cache write
  double fast_multiplier;  // applied to every rate for "fast" responses; 1 when none
  // Above `long_prompt_over` prompt tokens (input + cache read + cache
  // writes) every token of the response is priced at the long rates;
  // 0 when the version has no such rule.
  long long long_prompt_over;
  ModelRates long_rates;
  double long_cache_write_1h;

  bool operator==(const VersionPrice&) const = default;
};

// One row of a price list: a model's prices from a day on.
struct PriceRow {
  std::string key;  // lower case; matched inside the lower-cased model name
  std::optional<std::chrono::sys_days> from;  // nothing: since always
  VersionPrice price;
};

// The prices of one model over time.
class ModelPrices {
 public:
  // `rows` of one key, in any order; `fast_rows` are those of the model's
  // fast variant (its key followed by "-fast"), if the list has any.
  ModelPrices(std::vector<PriceRow> rows, std::vector<PriceRow> fast_rows);

  // The row in force on `day`: the latest one dated on or before it, the
  // earliest before the first date, the latest when the day is unknown.
  // `fast` asks for the fast variant's row where there is one.
  const VersionPrice& on(std::optional<std::chrono::sys_days> day, bool fast = false) const;

  // Whether fast responses have a row of their own, priced as it stands.
  bool has_fast_variant() const { return !_fast_rows.empty(); }

 private:
  std::vector<PriceRow> _rows;  // oldest first, the undated one before all
  std::vector<PriceRow> _fast_rows;
};

// A price list: built-in rows, to which a user's price file adds rows and
// replaces rows of the same key and day.
//
// The text format, shared by the built-in table and the price file: one row
// per line, columns separated by spaces or tabs, "#" starts a comment.
//   model  from  in  out  cache_read  cache_write  cache_write_1h  fast
//          [long_over  in  out  cache_read  cache_write  cache_write_1h]
// `model` is the key looked for in model names; `from` the first UTC day
// "YYYY-MM-DD" of the row, or "-" for since always; rates in dollars per
// million tokens, never negative; `fast` the multiplier of every rate for
// fast responses, at least 1; the optional six columns give the long-prompt
// rule: above `long_over` prompt tokens, all of a response's tokens cost the
// long rates.
class PriceList {
 public:
  // The list this program was built with.
  static const PriceList& built_in();

  // The rows of `text`, or nothing with `problem` set to "line N: why" when
  // any line is not a valid row: a list is taken whole or not at all.
  static std::optional<PriceList> parse(std::string_view text, std::string& problem);

  // Adds the rows of `other`, each replacing a row of the same key and day.
  void add(const PriceList& other);

  // The prices of the longest key that occurs in the lower-cased `model`
  // between characters that are not letters or digits ("opus-5" in
  // "claude-opus-5-2026", not in "opus-55"); "default" is priced as "auto".
  // Nothing when no key occurs.
  std::optional<ModelPrices> find(std::string_view model) const;

  // find(model), else the first family of PRICING named in it, else
  // DEFAULT_PRICE (also for an empty or missing name).
  ModelPrices prices_for(std::string_view model) const;

  const std::vector<PriceRow>& rows() const { return _rows; }

 private:
  // Adds `row`, or puts it in place of the row of the same key and day.
  void put(PriceRow row);

  std::vector<PriceRow> _rows;
};

// The cost of `usage` with `prices` on `day` (see ModelPrices::on), before
// rounding: long-prompt and fast rules of the row applied, one-hour cache
// writes priced at the one-hour rate.
double usage_cost(const ModelPrices& prices, std::optional<std::chrono::sys_days> day,
                  const TokenUsage& usage);
