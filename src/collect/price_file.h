#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "collect/price_list.h"

// The user's price file, "<home>/.quellmark/prices.txt", in the format of
// the built-in table (price_list.h). Optional.
std::filesystem::path price_file_path(const std::filesystem::path& home);

// The prices in use: the built-in list with the rows of the user's price
// file added. A file that cannot be read or holds any invalid row is ignored
// as a whole, and problem() says so; a missing file is no problem.
class PriceFile {
 public:
  // Reads the file under `home` once.
  explicit PriceFile(const std::filesystem::path& home);

  // Reads the file again when its size or modification time changed, or it
  // appeared or vanished, since the last read.
  void refresh();

  const PriceList& prices() const { return _prices; }

  // "~/.quellmark/prices.txt ignored: " and why, or empty.
  const std::string& problem() const { return _problem; }

 private:
  struct Stamp {
    std::uintmax_t size;
    std::filesystem::file_time_type modified;
    bool operator==(const Stamp&) const = default;
  };

  std::optional<Stamp> stamp() const;
  void read();

  std::filesystem::path _file;
  std::optional<Stamp> _read_stamp;  // nothing: no file at the last read
  PriceList _prices;
  std::string _problem;
};
