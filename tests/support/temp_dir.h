#pragma once
// Each test works in its own temporary folder; HOME and the system roots point into it.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/env.h"

namespace test_support {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A fixture that gives the test a temporary HOME ("<tmp>/home") and a temporary system root
// ("<tmp>/root"), both created.
class TempHomeTest : public ::testing::Test {
 protected:
  TempHomeTest();
  const std::filesystem::path& home() const { return home_; }
  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path data_dir() const { return home_ / ".quorl"; }

 private:
  TempDir dir_;
  std::filesystem::path home_, root_;
  env::ScopedHome scoped_home_;
  env::ScopedSystemRoot scoped_root_;
};

std::string read_text(const std::filesystem::path& path);
void write_text(const std::filesystem::path& path, std::string_view text);  // creates parents
// Octal permission bits of a file or folder (e.g. 0600).
unsigned mode_of(const std::filesystem::path& path);
// Whether anything is at the path, a dangling symbolic link included.
bool present(const std::filesystem::path& path);

}  // namespace test_support
