/*
 * Checks LineReader on small files: every line-end form and start offset under three buffer sizes,
 * a refused last line taken by a later read, a trailing "\r" whose "\n" arrives later, a line far
 * longer than the buffer, and failure for paths that are not regular files. read_lines collects
 * what one read hands out, together with the offset it returns.
 */
#include "collect/line_reader.h"

#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// What one read gave: the lines in order, and the returned offset, or nullopt when the read
// failed.
struct Lines {
  std::vector<std::string> taken;
  std::optional<int64_t> reached;
};

// Reads `path` from `start`; a last line without a line break is taken when
// `take_unfinished` says so.
Lines read_lines(LineReader& reader, const std::string& path, int64_t start,
                 bool take_unfinished = true) {
  Lines lines;
  lines.reached = reader.read(path, start, [&](std::string_view line, LineReader::LineEnd end) {
    // Refusing matters only for an end_of_file line; the reader ignores the result for lines ended
    // by a break, so returning false there would not hold them back.
    if (end == LineReader::LineEnd::end_of_file && !take_unfinished) return false;
    lines.taken.emplace_back(line);
    return true;
  });
  return lines;
}

TEST(LineReader, LineEndsAndOffsetsAreExact) {
  struct Case {
    const char* content;
    int64_t start;
    std::vector<std::string> lines;
    int64_t reached;
  };
  // The fourth case shows every form: "a" ends at "\r", the second "\r" alone ends an empty line,
  // "b" ends at "\n", the next "\n" ends another empty line, and "c" ends at "\r\n", reaching 9,
  // the file's size. A start equal to the size gives no lines and returns the start.
  static const Case CASES[] = {
      {"a\nbb\n", 0, {"a", "bb"}, 5},
      {"a\r\nbb\r\n", 0, {"a", "bb"}, 7},
      {"a\rbb\r", 0, {"a", "bb"}, 5},
      {"a\r\rb\n\nc\r\n", 0, {"a", "", "b", "", "c"}, 9},
      {"a\nbb", 0, {"a", "bb"}, 4},
      {"a\nbb\r\ncc\n", 2, {"bb", "cc"}, 9},
      {"a\nbb\r\ncc\n", 9, {}, 9},
      {"", 0, {}, 0},
  };
  const TempDir dir;
  // A one-byte buffer splits every "\r\n"; a large one holds the whole file.
  for (const size_t chunk : {size_t{1}, size_t{3}, size_t{1} << 20}) {
    // One reader serves every case, so each read also runs on a buffer kept from the files before
    // it.
    LineReader reader(chunk);
    for (const Case& c : CASES) {
      const std::string path = dir.write("log.jsonl", c.content).string();
      const Lines lines = read_lines(reader, path, c.start);
      EXPECT_EQ(lines.taken, c.lines) << c.content << " chunk " << chunk;
      EXPECT_EQ(lines.reached, c.reached) << c.content << " chunk " << chunk;
    }
  }
}

TEST(LineReader, RefusedLastLineIsLeftAtItsStart) {
  const TempDir dir;
  // 13 bytes: "thr" has no line break, so refusing it leaves the offset at its first byte, 10.
  // After "ee\r\n" is appended, reading from 10 yields "three" and reaches 10 + 7 = 17.
  const std::string path = dir.write("log.jsonl", "one\r\ntwo\r\nthr").string();
  LineReader reader(4);
  const Lines first = read_lines(reader, path, 0, false);
  EXPECT_EQ(first.taken, (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(first.reached, 10);

  dir.append("log.jsonl", "ee\r\n");
  const Lines second = read_lines(reader, path, *first.reached, false);
  EXPECT_EQ(second.taken, std::vector<std::string>{"three"});
  EXPECT_EQ(second.reached, 17);
}

TEST(LineReader, CarriageReturnAtEndThenLineFeedGivesAnEmptyLine) {
  const TempDir dir;
  const std::string path = dir.write("log.jsonl", "a\r").string();
  LineReader reader;
  const Lines first = read_lines(reader, path, 0);
  EXPECT_EQ(first.taken, std::vector<std::string>{"a"});
  // With nothing after it, the final "\r" counts as a line break, so the offset passes it: 2.
  EXPECT_EQ(first.reached, 2);

  dir.append("log.jsonl", "\nb\n");
  const Lines second = read_lines(reader, path, *first.reached);
  // Reading from 2, the appended "\n" ends an empty line at once, then "b" ends at the last "\n",
  // reaching 5.
  EXPECT_EQ(second.taken, (std::vector<std::string>{"", "b"}));
  EXPECT_EQ(second.reached, 5);
}

TEST(LineReader, LineLongerThanTheBufferComesWhole) {
  const TempDir dir;
  // 100,000 bytes against a 1024-byte start: the buffer doubles until the whole line fits, and the
  // line still comes as one view.
  const std::string long_line(100'000, 'x');
  const std::string path = dir.write("log.jsonl", "s\n" + long_line + "\nt\n").string();
  LineReader reader(1024);
  const Lines lines = read_lines(reader, path, 0);
  EXPECT_EQ(lines.taken, (std::vector<std::string>{"s", long_line, "t"}));
  // 2 for "s\n", the line and its "\n", then 2 for "t\n": the line's size plus 5.
  EXPECT_EQ(lines.reached, static_cast<int64_t>(long_line.size()) + 5);
}

// A log may be replaced by anything between its listing and its reading.
TEST(LineReader, WhatIsNotARegularFileIsAFailureAtOnce) {
  const TempDir dir;
  const std::string fifo = (dir.path() / "fifo.jsonl").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_directory(dir.path() / "dir.jsonl");
  // A fresh reader for each name. The missing name fails at open; the FIFO and the directory fail
  // at open or at the regular-file check, without waiting for a writer.
  for (const char* name : {"gone.jsonl", "fifo.jsonl", "dir.jsonl"}) {
    LineReader reader;
    EXPECT_EQ(read_lines(reader, (dir.path() / name).string(), 0).reached, std::nullopt) << name;
  }
}

}  // namespace
