/*
 * Maps a program to the path to execute, with replacements chosen by base name. Each scoped type
 * copies the set in force, changes one part of the copy and passes it to its base, so an inner
 * scope keeps what an outer one replaced.
 */
#include "common/tools.h"

#include <utility>

namespace tools {
namespace {

seam::Slot<Replacements>& replacements() {
  static auto& slot = *new seam::Slot<Replacements>;
  return slot;
}

// "/bin/ps" and "ps" both give "ps"; a path ending in a slash gives an empty name.
std::string_view base_name(std::string_view program) {
  const auto slash = program.rfind('/');
  return slash == std::string_view::npos ? program : program.substr(slash + 1);
}

Replacements with_fake_dir(std::filesystem::path dir) {
  auto r = replacements().get();
  r.fake_dir = std::move(dir);
  return r;
}

Replacements with_override(std::string name, std::filesystem::path replacement) {
  auto r = replacements().get();
  r.by_name.insert_or_assign(std::move(name), std::move(replacement));
  return r;
}

}  // namespace

std::string resolve(std::string_view program) {
  const auto name = base_name(program);
  const auto in_force = replacements().get();
  // A single replacement wins over the folder, and its path is not checked for existence.
  if (auto it = in_force.by_name.find(name); it != in_force.by_name.end()) return it->second.string();
  if (!in_force.fake_dir.empty() && !name.empty()) {
    auto candidate = in_force.fake_dir / std::string(name);
    std::error_code ec;
    if (std::filesystem::is_regular_file(candidate, ec)) return candidate.string();
  }
  return std::string(program);
}

ScopedFakeDir::ScopedFakeDir(std::filesystem::path dir) : Scoped(replacements(), with_fake_dir(std::move(dir))) {}

ScopedOverride::ScopedOverride(std::string name, std::filesystem::path replacement)
    : Scoped(replacements(), with_override(std::move(name), std::move(replacement))) {}

}  // namespace tools
