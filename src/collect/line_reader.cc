#include "collect/line_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

namespace {

// The position of a line-end byte is remembered until the scan passes it:
// searching afresh from every line start would make a buffer of many lines
// ended by the other byte quadratic.
constexpr size_t STALE = std::numeric_limits<size_t>::max();

size_t find_byte(const char* buffer, size_t& cached, char byte, size_t from, size_t filled) {
  if (cached == STALE || cached < from) {
    const void* hit = std::memchr(buffer + from, byte, filled - from);
    cached = hit ? static_cast<size_t>(static_cast<const char*>(hit) - buffer) : filled;
  }
  return cached;
}

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : _fd(fd) {}
  ~FileDescriptor() {
    if (_fd >= 0) ::close(_fd);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return _fd; }

 private:
  int _fd;
};

}  // namespace

LineReader::LineReader(size_t chunk_bytes) : _chunk_bytes(std::max<size_t>(chunk_bytes, 1)) {}

LineReader::~LineReader() = default;

void LineReader::_grow(size_t filled) {
  const size_t capacity = std::max(_capacity * 2, _chunk_bytes);
  auto bigger = std::make_unique_for_overwrite<char[]>(capacity + PADDING);
  if (filled > 0) std::memcpy(bigger.get(), _buffer.get(), filled);
  _buffer = std::move(bigger);
  _capacity = capacity;
}

std::optional<int64_t> LineReader::read(const std::string& path, int64_t start,
                                        const OnLine& on_line) {
  // Without O_NONBLOCK, opening a FIFO that took a log's place since it was
  // listed would wait for a writer; only a regular file is read.
  const FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  struct stat info {};
  if (file.get() < 0 || ::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  if (!_buffer) _grow(0);

  int64_t base = start;  // file offset of the buffer's first byte
  size_t begin = 0;      // first byte of the line not yet handed out
  size_t filled = 0;
  size_t next_lf = STALE;
  size_t next_cr = STALE;
  bool at_end = false;
  for (;;) {
    for (;;) {
      char* buffer = _buffer.get();
      const size_t end = std::min(find_byte(buffer, next_lf, '\n', begin, filled),
                                  find_byte(buffer, next_cr, '\r', begin, filled));
      if (end == filled) break;
      size_t line_break = 1;
      if (buffer[end] == '\r') {
        // A "\r" as the last byte held may be the first half of "\r\n".
        if (end + 1 == filled && !at_end) break;
        if (end + 1 < filled && buffer[end + 1] == '\n') line_break = 2;
      }
      on_line({buffer + begin, end - begin}, LineEnd::line_break);
      begin = end + line_break;
    }
    if (at_end) {
      if (begin < filled) {
        _buffer[filled] = '\n';  // what follows the last line is a line break, not stale bytes
        if (on_line({_buffer.get() + begin, filled - begin}, LineEnd::end_of_file)) begin = filled;
      }
      return base + static_cast<int64_t>(begin);
    }

    if (begin > 0) {
      std::memmove(_buffer.get(), _buffer.get() + begin, filled - begin);
      base += static_cast<int64_t>(begin);
      filled -= begin;
      begin = 0;
    }
    if (filled == _capacity) _grow(filled);
    const ssize_t got = ::pread(file.get(), _buffer.get() + filled, _capacity - filled,
                                base + static_cast<int64_t>(filled));
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    at_end = got == 0;
    filled += static_cast<size_t>(got);
    next_lf = next_cr = STALE;
  }
}
