/*
 * Gives a test a fresh folder that is removed with its contents, and a fixture that points HOME
 * and the system root into it, with small helpers to write and inspect files.
 */
#include "tests/support/temp_dir.h"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace test_support {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "vh-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  // Links in the temporary path are resolved, so that path() compares equal to paths that were
  // themselves resolved.
  path_ = std::filesystem::canonical(pattern);
}

TempDir::~TempDir() {
  std::error_code ec;
  // Tests may leave read-only folders behind; make them writable so they can be removed.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // Done before the iterator moves on, because the next increment is what opens the folder.
    // Links are passed over, since chmod would change their target.
    if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0700);
  }
  std::filesystem::remove_all(path_, ec);
}

// Each comma expression creates the folder before its path goes to the override. dir_ is declared
// first, so it is removed only after both overrides have ended.
TempHomeTest::TempHomeTest()
    : home_(dir_.path() / "home"),
      root_(dir_.path() / "root"),
      scoped_home_((std::filesystem::create_directories(dir_.path() / "home"), dir_.path() / "home")),
      scoped_root_((std::filesystem::create_directories(dir_.path() / "root"), dir_.path() / "root")) {}

std::string read_text(const std::filesystem::path& path) {
  // A file that cannot be opened reads as an empty string.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_text(const std::filesystem::path& path, std::string_view text) {
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

unsigned mode_of(const std::filesystem::path& path) {
  struct stat st {};
  // A failed stat gives 0; a link gives its target's mode.
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

bool present(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace test_support
