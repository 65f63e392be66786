/*
 * Creates a uniquely named directory under the system temp path and writes or appends files inside
 * it. On destruction it restores directory permissions and deletes the tree. read_file returns a
 * whole file as a string.
 */
#include "testing/temp_dir.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace fs = std::filesystem;

TempDir::TempDir() {
  std::string pattern = (fs::temp_directory_path() / "quellmark-test-XXXXXX").string();
  // mkdtemp replaces the XXXXXX in place, which is why it writes into pattern's own buffer.
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  _path = pattern;
}

TempDir::~TempDir() {
  // Every call here uses an error_code overload, so a failure during cleanup never throws from the
  // destructor.
  std::error_code ignored;
  // Tests make directories read-only to provoke failures; undo that first.
  for (auto it = fs::recursive_directory_iterator(_path, ignored);
       it != fs::recursive_directory_iterator(); it.increment(ignored)) {
    // Symlinked directories are skipped, so permissions outside the tree are left unchanged.
    if (it->is_directory(ignored) && !it->is_symlink(ignored)) {
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
    }
  }
  fs::remove_all(_path, ignored);
}

fs::path TempDir::write(const fs::path& relative, std::string_view content) const {
  const fs::path file = _path / relative;
  fs::create_directories(file.parent_path());
  // The stream is a temporary, so it is closed at the end of this statement, before the path is
  // returned.
  std::ofstream(file, std::ios::binary | std::ios::trunc) << content;
  return file;
}

void TempDir::append(const fs::path& relative, std::string_view content) const {
  // Unlike write, this creates no directories; append mode creates the file when it is absent.
  std::ofstream(_path / relative, std::ios::binary | std::ios::app) << content;
}

std::string read_file(const fs::path& file) {
  // A file that cannot be opened yields an empty string.
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}
