#include "common/tools.h"

#include <map>
#include <mutex>
#include <utility>

namespace tools {
namespace {

struct Table {
  std::mutex mutex;
  std::filesystem::path fake_dir;
  std::map<std::string, std::filesystem::path, std::less<>> overrides;
};

Table& table() {
  static Table t;
  return t;
}

std::string_view base_name(std::string_view program) {
  const auto slash = program.rfind('/');
  return slash == std::string_view::npos ? program : program.substr(slash + 1);
}

}  // namespace

std::string resolve(std::string_view program) {
  const auto name = base_name(program);
  std::lock_guard lock(table().mutex);
  if (auto it = table().overrides.find(name); it != table().overrides.end()) return it->second.string();
  if (!table().fake_dir.empty() && !name.empty()) {
    auto candidate = table().fake_dir / std::string(name);
    std::error_code ec;
    if (std::filesystem::is_regular_file(candidate, ec)) return candidate.string();
  }
  return std::string(program);
}

ScopedFakeDir::ScopedFakeDir(std::filesystem::path dir) {
  std::lock_guard lock(table().mutex);
  previous_ = std::exchange(table().fake_dir, std::move(dir));
}
ScopedFakeDir::~ScopedFakeDir() {
  std::lock_guard lock(table().mutex);
  table().fake_dir = previous_;
}

ScopedOverride::ScopedOverride(std::string name, std::filesystem::path replacement) : name_(std::move(name)) {
  std::lock_guard lock(table().mutex);
  table().overrides[name_] = std::move(replacement);
}
ScopedOverride::~ScopedOverride() {
  std::lock_guard lock(table().mutex);
  table().overrides.erase(name_);
}

}  // namespace tools
