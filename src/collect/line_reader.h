#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

// Reads files from a byte offset to their end, line by line, through one
// buffer that is reused from file to file, so memory follows the longest line
// and never the size of a file. A line ends at "\n", "\r\n" or a lone "\r".
class LineReader {
 public:
  // Readable bytes that follow every line handed out, so a parser that
  // reads a little past the end of its input (simdjson) can work in place.
  static constexpr size_t PADDING = 64;

  // How a line handed out ended.
  enum class LineEnd { line_break, end_of_file };

  // Called with each line, without its line break. For a last line that ends
  // at the end of the file without a line break, returning false leaves it
  // unread: the offset returned is then the offset of its first byte. The
  // result is ignored for every other line.
  using OnLine = std::function<bool(std::string_view line, LineEnd end)>;

  explicit LineReader(size_t chunk_bytes = 1 << 20);
  ~LineReader();
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // Reads `path` from byte `start` to its current end. Returns the offset
  // after the last line taken, or nullopt when the file cannot be opened, is
  // not a regular file (a directory or a FIFO, which is never waited on), or
  // a read fails (lines handed out before the failure stay handed out).
  // A "\r" as the file's last byte counts as a line break; should a "\n"
  // follow later, the next read from there sees an empty line first.
  std::optional<int64_t> read(const std::string& path, int64_t start, const OnLine& on_line);

 private:
  // Grows the buffer so at least one more byte fits after `filled`.
  void _grow(size_t filled);

  std::unique_ptr<char[]> _buffer;
  size_t _capacity = 0;  // usable bytes, PADDING not included
  size_t _chunk_bytes;
};
