/*
 * Turns a whitespace-separated price table into rows of a lower-cased model key, an optional first
 * day and prices per token, and answers which price applies to a model name on a day. PriceList
 * keeps one row per key and day, later rows replacing earlier ones; find picks the longest key
 * standing in the name between non-alphanumeric characters and gathers its rows and those of the
 * same key plus "-fast". ModelPrices sorts them by day and on() picks the one in force, which
 * usage_cost multiplies by token counts.
 */
#include "collect/price_list.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "collect/timestamp.h"

namespace {

// Dollars per million tokens; the columns are explained in price_list.h. A
// price change is a new line with the day it took effect.
constexpr std::string_view BUILT_IN_PRICES = R"(
# model            from        in     out    read   write  write_1h  fast  long_over  in     out    read   write  write_1h
# The Claude platform's price page and its dated history, checked December 2026.
fable-5-2          -           8      40     0.20   10     16        2
mythos-5-2         -           8      40     0.20   10     16        2
fable-5-1          -           10     50     0.25   12.50  20        1
mythos-5-1         -           10     50     0.25   12.50  20        1
fable-5            -           10     50     1.00   12.50  20        1
mythos-5           -           10     50     1.00   12.50  20        1
opus-5-5           -           4      20     0.20   5      8         2
opus-5             -           5      25     0.50   6.25   10        2
opus-4-8           -           5      25     0.50   6.25   10        2
opus-4-7           -           5      25     0.50   6.25   10        6
opus-4-6           -           5      25     0.50   6.25   10        6     200000     10     37.50  1.00   12.50  20
opus-4-6           2026-03-13  5      25     0.50   6.25   10        6
opus-4-5           -           5      25     0.50   6.25   10        1
sonnet-5-5         -           2      10     0.20   2.50   4         1
sonnet-5-5         2026-10-07  2      10     0.10   2.50   4         1
sonnet-5           -           2      10     0.20   2.50   4         1
sonnet-4-6         -           3      15     0.30   3.75   6         1     200000     6      22.50  0.60   7.50   12
sonnet-4-6         2026-03-13  3      15     0.30   3.75   6         1
sonnet-4-5         -           3      15     0.30   3.75   6         1     200000     6      22.50  0.60   7.50   12
sonnet-4           -           3      15     0.30   3.75   6         1     200000     6      22.50  0.60   7.50   12
haiku-5-5          -           0.10   0.50   0.01   0.125  0.20      1     100000     0.50   2.50   0.05   0.625  1.00
haiku-4-5          -           1      5      0.10   1.25   2         1
3-haiku            -           0.25   1.25   0.03   0.30   0.50      1
# Cursor's model page, mid 2026 (in / cache read / out; cache writes cost
# what input costs where the page names no price of their own).
composer-1         -           1.25   10     0.125  1.25   1.25      1
composer-2.5       -           0.50   2.50   0.20   0.50   0.50      1
composer-2.5-fast  -           3      15     0.50   3      3         1
auto               -           1.25   6      0.25   1.25   1.25      1
# OpenAI's API price list (in / cached in / out), as published in 2026; the
# same gpt-5 row serves Cursor, whose page lists the same rates. OpenAI
# charges no extra for cache writes.
gpt-5              -           1.25   10     0.125  1.25   1.25      1
gpt-5-codex        -           1.25   10     0.125  1.25   1.25      1
gpt-5.1-codex      -           1.25   10     0.125  1.25   1.25      1
gpt-5.1-codex-max  -           1.25   10     0.125  1.25   1.25      1
gpt-5.1-codex-mini -           0.25   2      0.025  0.25   0.25      1
gpt-5.2            -           1.75   14     0.175  1.75   1.75      1
gpt-5.2-codex      -           1.75   14     0.175  1.75   1.75      1
gpt-5.3-codex      -           1.75   14     0.175  1.75   1.75      1
o3                 -           2      8      0.50   2      2         1
o4-mini            -           1.10   4.40   0.275  1.10   1.10      1
codex-mini-latest  -           1.50   6      0.375  1.50   1.50      1
# OpenAI's GPT-5.4 model pages (2026; gpt-5.4-mini released 2026-03-17): over
# 272,000 input tokens, 2x input and 1.5x output.
gpt-5.4            -           2.50   15     0.25   2.50   2.50      1     272000     5      22.50  0.50   5      5
gpt-5.4-mini       -           0.75   4.50   0.075  0.75   0.75      1
gpt-5.5            -           5      30     0.50   5      5         1
# Google's Gemini API price list (in / cached in / out, prompts up to 200,000
# tokens; above that the long rates for the whole request), as published in 2026.
gemini-2.5-pro     -           1.25   10     0.125  1.25   1.25      1     200000     2.50   15     0.25   2.50   2.50
gemini-2.5-flash   -           0.30   2.50   0.03   0.30   0.30      1
gemini-3-pro-preview -         2      12     0.20   2      2         1     200000     4      18     0.40   4      4
gemini-3.1-pro-preview -       2      12     0.20   2      2         1     200000     4      18     0.40   4      4
gemini-3-flash-preview -       0.50   3      0.05   0.50   0.50      1
)";

// Table rates are per million tokens; stored rates are per token.
constexpr double PER_MILLION = 1e6;
// A row has 8 columns, or 14 when it adds a long-prompt threshold with its own rates.
constexpr size_t PLAIN_COLUMNS = 8;
constexpr size_t LONG_PROMPT_COLUMNS = 14;
// The day column's value for a row in force since always.
constexpr std::string_view SINCE_ALWAYS = "-";
constexpr std::string_view FAST_VARIANT = "-fast";

std::string lower_case(std::string_view text) {
  std::string lower(text);
  // Byte by byte; the cast to unsigned char keeps bytes above 127 from reaching tolower as
  // negative values.
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower;
}

bool is_alnum(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }

// Whether `key` occurs in `name` with no letter or digit right before or
// after it.
bool names_version(const std::string& name, std::string_view key) {
  // Every occurrence is tried, stepping one byte past the last, because an early one may be glued
  // to a letter or digit while a later one stands alone. Example: key "m-5" fails in "m-55" but
  // matches in "m-55-m-5". A dot is not alphanumeric, so "m-5" also matches "m-5.1"; find then
  // prefers a longer key such as "m-5.1".
  for (size_t at = name.find(key); at != std::string::npos; at = name.find(key, at + 1)) {
    const size_t end = at + key.size();
    if ((at == 0 || !is_alnum(name[at - 1])) && (end == name.size() || !is_alnum(name[end]))) {
      return true;
    }
  }
  return false;
}

// A whole column as a number, or nothing.
std::optional<double> number(std::string_view column) {
  double value = 0;
  // from_chars takes no leading '+' or spaces, and the end check rejects trailing text such as
  // "7x"; it does parse "inf" and "nan", which isfinite turns away.
  const auto [end, error] = std::from_chars(column.data(), column.data() + column.size(), value);
  if (error != std::errc() || end != column.data() + column.size() || !std::isfinite(value)) {
    return std::nullopt;
  }
  return value;
}

// A rate column, per million tokens, as dollars per token; nothing when it
// is not a number or negative.
std::optional<double> rate(std::string_view column) {
  const auto value = number(column);
  if (!value || *value < 0) return std::nullopt;
  // Example: 0.125 per million becomes 1.25e-7 per token.
  return *value / PER_MILLION;
}

// Four consecutive columns from `first`: input, output, cache read and cache write. The caller has
// already checked the column count; any one bad column gives nothing.
std::optional<ModelRates> rates(const std::vector<std::string_view>& columns, size_t first) {
  const auto in = rate(columns[first]);
  const auto out = rate(columns[first + 1]);
  const auto read = rate(columns[first + 2]);
  const auto write = rate(columns[first + 3]);
  if (!in || !out || !read || !write) return std::nullopt;
  return ModelRates{*in, *out, *read, *write};
}

std::vector<std::string_view> columns_of(std::string_view line) {
  // Everything from the first '#' is dropped, so whole-line and trailing comments vanish and a
  // line left blank gives no columns.
  line = line.substr(0, line.find('#'));
  std::vector<std::string_view> columns;
  // "\r" counts as space, so a text with "\r\n" line ends parses like one with "\n".
  constexpr std::string_view SPACE = " \t\r";
  for (size_t at = line.find_first_not_of(SPACE); at != std::string_view::npos;) {
    // find_first_of gives npos for the last column; min turns that into the line's end.
    const size_t end = std::min(line.find_first_of(SPACE, at), line.size());
    columns.push_back(line.substr(at, end - at));
    at = line.find_first_not_of(SPACE, end);
  }
  return columns;
}

// The row of `columns`, or nothing with `problem` set.
std::optional<PriceRow> row_of(const std::vector<std::string_view>& columns, std::string& problem) {
  // Checked first, so the indexes below, up to 7 or 13, stay inside the columns.
  if (columns.size() != PLAIN_COLUMNS && columns.size() != LONG_PROMPT_COLUMNS) {
    problem = "expected 8 or 14 columns, found " + std::to_string(columns.size());
    return std::nullopt;
  }
  PriceRow row{lower_case(columns[0]), std::nullopt, {}};
  // A key made only of punctuation is refused.
  if (std::none_of(row.key.begin(), row.key.end(), is_alnum)) {
    problem = "the model column names no model: " + row.key;
    return std::nullopt;
  }
  if (columns[1] != SINCE_ALWAYS) {
    row.from = utc_day(columns[1]);
    // Besides utc_day accepting it, the day must be exactly 10 characters, the length of
    // YYYY-MM-DD.
    if (!row.from || columns[1].size() != 10) {
      problem = "not a day (YYYY-MM-DD or -): " + std::string(columns[1]);
      return std::nullopt;
    }
  }
  const auto plain = rates(columns, 2);
  const auto write_1h = rate(columns[6]);
  const auto fast = number(columns[7]);
  if (!plain || !write_1h) {
    problem = "a rate is missing or negative";
    return std::nullopt;
  }
  // 1 leaves fast usage at the plain rates; anything lower or not a number is refused.
  if (!fast || *fast < 1) {
    problem = "the fast multiplier must be a number of at least 1";
    return std::nullopt;
  }
  // A long-prompt threshold of 0 means none, since usage_cost switches rates only above 0.
  // Eight-column rows end here.
  row.price = {*plain, *write_1h, *fast, 0, {}, 0};
  if (columns.size() == PLAIN_COLUMNS) return row;

  const auto over = number(columns[8]);
  const auto long_rates = rates(columns, 9);
  const auto long_write_1h = rate(columns[13]);
  // long_over is checked before the long rates, so a row wrong in both reports the threshold. It
  // must be a whole number of at least 1, such as 200000; 200000.5 or 0 is refused.
  if (!over || *over < 1 || *over != std::floor(*over)) {
    problem = "long_over must be a whole number of tokens";
    return std::nullopt;
  }
  if (!long_rates || !long_write_1h) {
    problem = "a rate is missing or negative";
    return std::nullopt;
  }
  row.price.long_prompt_over = static_cast<long long>(*over);
  row.price.long_rates = *long_rates;
  row.price.long_cache_write_1h = *long_write_1h;
  return row;
}

// Two rows compete for one place when key and day both match; two nullopt days count as equal.
bool same_key_and_day(const PriceRow& a, const PriceRow& b) {
  return a.key == b.key && a.from == b.from;
}

std::vector<PriceRow> rows_with_key(const std::vector<PriceRow>& rows, std::string_view key) {
  std::vector<PriceRow> found;
  std::copy_if(rows.begin(), rows.end(), std::back_inserter(found),
               [&](const PriceRow& row) { return row.key == key; });
  return found;
}

// One undated row with an empty key, fast multiplier 1 and no long-prompt threshold, and no fast
// rows. Example: input at 3 per million gives one-hour writes at 6 per million.
ModelPrices family_prices(const ModelRates& rates) {
  // The families price one-hour cache writes at twice the input rate.
  return ModelPrices({{"", std::nullopt, {rates, 2 * rates.in, 1, 0, {}, 0}}}, {});
}

}  // namespace

ModelPrices::ModelPrices(std::vector<PriceRow> rows, std::vector<PriceRow> fast_rows)
    : _rows(std::move(rows)), _fast_rows(std::move(fast_rows)) {
  // nullopt orders before every day: the undated row comes first.
  const auto by_day = [](const PriceRow& a, const PriceRow& b) { return a.from < b.from; };
  // Rows gathered by find come from a PriceList, whose put keeps one row per key and day, so the
  // unstable sort meets no tie among them.
  std::sort(_rows.begin(), _rows.end(), by_day);
  std::sort(_fast_rows.begin(), _fast_rows.end(), by_day);
}

// Needs at least one row in the chosen list. No day means now: the last, latest row. Otherwise
// rows are walked in day order until one starts after the day, and the one before it applies.
// Example: an undated row and a row from day D give the undated row before D and the D row from D
// on. A day before every dated row, with no undated row, still gets the first row.
const VersionPrice& ModelPrices::on(std::optional<std::chrono::sys_days> day, bool fast) const {
  const std::vector<PriceRow>& rows = fast && has_fast_variant() ? _fast_rows : _rows;
  if (!day) return rows.back().price;
  const PriceRow* in_force = &rows.front();
  for (const PriceRow& row : rows) {
    if (row.from && *row.from > *day) break;
    in_force = &row;
  }
  return in_force->price;
}

const PriceList& PriceList::built_in() {
  // Parsed once, on first use; C++ runs this initialisation once even when several threads arrive
  // together.
  static const PriceList list = [] {
    std::string problem;
    std::optional<PriceList> parsed = parse(BUILT_IN_PRICES, problem);
    // The table is part of the program; its tests keep it valid.
    if (!parsed) std::abort();
    return std::move(*parsed);
  }();
  return list;
}

std::optional<PriceList> PriceList::parse(std::string_view text, std::string& problem) {
  PriceList list;
  // `number` counts every line, blank and comment ones too, so a message names the line as it
  // stands in the text. remove_prefix takes the "\n" with the line, or just the rest when the last
  // line has none.
  for (int number = 1; !text.empty(); ++number) {
    const size_t end = std::min(text.find('\n'), text.size());
    const std::vector<std::string_view> columns = columns_of(text.substr(0, end));
    text.remove_prefix(std::min(end + 1, text.size()));
    if (columns.empty()) continue;
    std::optional<PriceRow> row = row_of(columns, problem);
    // One bad row fails the whole text: the rows parsed so far go with the partial list.
    if (!row) {
      problem = "line " + std::to_string(number) + ": " + problem;
      return std::nullopt;
    }
    // A later row with the same key and day replaces an earlier one in the same text.
    list.put(std::move(*row));
  }
  return list;
}

// A user row replaces only the row with the same key and day; a user row with a new day joins that
// key's history instead.
void PriceList::add(const PriceList& other) {
  for (const PriceRow& row : other._rows) put(row);
}

// A replaced row keeps its place in table order; a new one goes last.
void PriceList::put(PriceRow row) {
  const auto same = std::find_if(_rows.begin(), _rows.end(),
                                 [&](const PriceRow& own) { return same_key_and_day(own, row); });
  if (same != _rows.end()) {
    *same = std::move(row);
  } else {
    _rows.push_back(std::move(row));
  }
}

std::optional<ModelPrices> PriceList::find(std::string_view model) const {
  std::string name = lower_case(model);
  // Cursor calls its automatic model choice "default" in some versions.
  if (name == "default") name = "auto";
  // The longest matching key wins, so "m-5.1" beats "m-5" in "m-5.1-x"; among equal lengths the
  // first in table order stays, since only a strictly longer key replaces it.
  const PriceRow* best = nullptr;
  for (const PriceRow& row : _rows) {
    if ((!best || row.key.size() > best->key.size()) && names_version(name, row.key)) best = &row;
  }
  if (!best) return std::nullopt;
  // Fast rows are those whose key is the winner plus "-fast". Example: for "m-2" with keys "m-2"
  // and "m-2-fast" listed, the second's rows are the fast ones; for a name containing "m-2-fast",
  // that longer key wins and its rows become the plain ones.
  return ModelPrices(rows_with_key(_rows, best->key),
                     rows_with_key(_rows, best->key + std::string(FAST_VARIANT)));
}

ModelPrices PriceList::prices_for(std::string_view model) const {
  if (std::optional<ModelPrices> listed = find(model)) return std::move(*listed);
  const std::string name = lower_case(model);
  // Names the list lacks fall back to PRICING, matched as a plain substring in its order with no
  // boundary check, then to DEFAULT_PRICE.
  for (const auto& [family, rates] : PRICING) {
    if (name.find(family) != std::string::npos) return family_prices(rates);
  }
  return family_prices(DEFAULT_PRICE);
}

double usage_cost(const ModelPrices& prices, std::optional<std::chrono::sys_days> day,
                  const TokenUsage& usage) {
  const VersionPrice& card = prices.on(day, usage.fast);
  // The prompt size counts input, cache reads and every cache write. Example: threshold 200000,
  // input 150000 and cache reads 60000 make 210000, so the long rates price the whole request,
  // output included.
  const int64_t prompt = usage.input + usage.cache_read + usage.cache_write;
  const bool long_prompt = card.long_prompt_over > 0 && prompt > card.long_prompt_over;
  ModelRates rates = long_prompt ? card.long_rates : card.rates;
  double write_1h = long_prompt ? card.long_cache_write_1h : card.cache_write_1h;
  // A fast variant with a row of its own is priced as that row stands.
  if (usage.fast && !prices.has_fast_variant()) {
    // Otherwise every rate, the one-hour write included, is scaled by the row's multiplier; at 6,
    // input at 5 per million costs 30.
    const double m = card.fast_multiplier;
    rates = {rates.in * m, rates.out * m, rates.cache_read * m, rates.cache_write * m};
    write_1h *= m;
  }
  double cost = static_cast<double>(usage.input) * rates.in +
                static_cast<double>(usage.output) * rates.out;
  // With the split known, the first part is priced at rates.cache_write and the second at
  // write_1h; without it all of cache_write takes rates.cache_write.
  if (usage.cache_write_5m_1h) {
    cost += static_cast<double>(usage.cache_write_5m_1h->first) * rates.cache_write;
    cost += static_cast<double>(usage.cache_write_5m_1h->second) * write_1h;
  } else {
    cost += static_cast<double>(usage.cache_write) * rates.cache_write;
  }
  // Example at 5 per million in and 25 out: 1000 input and 200 output tokens cost 0.005 + 0.005 =
  // 0.01 dollars, before the cache terms.
  return cost + static_cast<double>(usage.cache_read) * rates.cache_read;
}
