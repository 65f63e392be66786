/*
 * Keeps the prices in use for one home directory: the built-in list, overlaid by the user's price
 * file only when every row in it parses, plus a message when the file was ignored. A stamp of size
 * and modification time, taken at each read, lets refresh skip rereading a file that has not
 * changed.
 */
#include "collect/price_file.h"

#include <fstream>
#include <sstream>
#include <system_error>

#include "config/config.h"

namespace fs = std::filesystem;

namespace {

// The path as shown in messages, fixed text whatever `home` is.
const char* const SHOWN_PATH = "~/.quellmark/prices.txt";

}  // namespace

fs::path price_file_path(const fs::path& home) { return app_dir(home) / "prices.txt"; }

std::optional<PriceFile::Stamp> PriceFile::stamp() const {
  std::error_code error;
  const auto size = fs::file_size(_file, error);
  // Either failure gives nullopt, so a missing file and one that cannot be measured, such as a
  // directory, stamp alike.
  if (error) return std::nullopt;
  const auto modified = fs::last_write_time(_file, error);
  if (error) return std::nullopt;
  return Stamp{size, modified};
}

PriceFile::PriceFile(const fs::path& home)
    : _file(price_file_path(home)), _prices(PriceList::built_in()) {
  read();
}

void PriceFile::refresh() {
  if (stamp() != _read_stamp) read();
}

void PriceFile::read() {
  // The stamp is taken before the contents, so a change landing during the read leaves a stamp
  // that differs at the next refresh.
  _read_stamp = stamp();
  // Each read starts over from the built-in list, so rows from an earlier state of the file do not
  // linger.
  _prices = PriceList::built_in();
  _problem.clear();
  std::error_code error;
  const fs::file_status status = fs::status(_file, error);
  if (status.type() == fs::file_type::not_found) return;

  std::ifstream in(_file, std::ios::binary);
  if (status.type() != fs::file_type::regular || !in) {
    _problem = std::string(SHOWN_PATH) + " ignored: it cannot be read";
    return;
  }
  std::stringstream text;
  text << in.rdbuf();  // an empty file leaves `text` failed, and empty: no rows
  std::string why;
  if (const std::optional<PriceList> user = PriceList::parse(text.str(), why)) {
    _prices.add(*user);
  } else {
    _problem = std::string(SHOWN_PATH) + " ignored: " + why;
  }
}
