#include "fuzz/support.h"

#include <stdlib.h>

#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>

#include "common/env.h"

namespace fuzz_support {
namespace {

struct Sandbox {
  std::filesystem::path folder;
  std::unique_ptr<env::ScopedHome> home;
  std::unique_ptr<env::ScopedSystemRoot> root;

  Sandbox() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vh-fuzz-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    folder = pattern;
    std::filesystem::create_directories(folder / "home");
    std::filesystem::create_directories(folder / "root");
    home = std::make_unique<env::ScopedHome>(folder / "home");
    root = std::make_unique<env::ScopedSystemRoot>(folder / "root");
  }
  ~Sandbox() {
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
  }
};

Sandbox& the_sandbox() {
  static Sandbox s;
  return s;
}

}  // namespace

const std::filesystem::path& sandbox() { return the_sandbox().folder; }
std::filesystem::path home() { return sandbox() / "home"; }
std::filesystem::path root() { return sandbox() / "root"; }

void put_file(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace fuzz_support
