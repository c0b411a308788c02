/*
 * Answers questions about the environment from two layers: a map of overrides held in one slot
 * and, for a name the map lacks, the process's own variables. The home and data folders are built
 * on that lookup, so an overridden HOME moves them all, while system paths have a root slot of
 * their own. What a child receives is merged from the same two layers, with PATH filtered on the
 * way. The scoped types at the end fill the slots; only the PATH cleanup writes to the process
 * environment itself.
 */
#include "common/env.h"

#include <algorithm>
#include <cstdlib>

#include "common/text.h"

extern char** environ;

namespace env {
namespace {

seam::Slot<Overrides>& overrides() {
  // Never destroyed: threads may read the environment while the process exits.
  static auto& slot = *new seam::Slot<Overrides>;
  return slot;
}

// Empty: the real root.
seam::Slot<std::filesystem::path>& system_root() {
  static auto& slot = *new seam::Slot<std::filesystem::path>;
  return slot;
}

// Takes the map by value and hands back a changed copy, so an override set inside another keeps
// the outer one's other variables and replaces only its own name.
Overrides with(Overrides current, std::string name, std::optional<std::string> value) {
  current.insert_or_assign(std::move(name), std::move(value));
  return current;
}

}  // namespace

std::optional<std::string> var(std::string_view name) {
  const auto in_force = overrides().get();
  // An override holding nullopt is returned as it is: the variable then reads as unset even when
  // the process has it.
  if (const auto it = in_force.find(name); it != in_force.end()) return it->second;
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::optional<std::filesystem::path> home() {
  auto value = var("HOME");
  // A relative HOME would name paths that mean something else from another working folder (the
  // services and links built from it would dangle): it counts as none.
  if (!value || value->empty() || value->front() != '/' || !text::is_utf8(*value)) return std::nullopt;
  return std::filesystem::path(*value);
}

std::filesystem::path data_dir_in(const std::filesystem::path& home) { return home / ".quorl"; }

std::filesystem::path data_dir() { return data_dir_in(home().value_or(std::filesystem::path())); }

std::optional<std::filesystem::path> home_data_dir() {
  auto h = home();
  if (!h) return std::nullopt;
  return data_dir_in(*h);
}

std::optional<std::filesystem::path> cells_dir() {
  auto data = home_data_dir();
  if (!data) return std::nullopt;
  return *data / "cells";
}

std::filesystem::path system_path(std::string_view absolute) {
  const auto root = system_root().get();
  if (root.empty()) return std::filesystem::path(absolute);
  // relative_path drops the leading "/", since joining an absolute path would discard the root:
  // "/etc/x" under "/t" gives "/t/etc/x".
  return root / std::filesystem::path(absolute).relative_path();
}

std::filesystem::path temporary_folder() {
  if (auto dir = var("TMPDIR"); dir && !dir->empty() && dir->front() == '/') return *dir;
  return "/tmp";
}

std::optional<std::string> absolute_search_path(std::string_view path) {
  std::string kept;
  for (std::size_t start = 0; start <= path.size();) {
    // The last entry has no colon after it, so the end is held to the text's size; start then
    // passes the size and ends the loop. "/a::b:/c" gives "/a:/c".
    const auto end = std::min(path.find(':', start), path.size());
    const auto folder = path.substr(start, end - start);
    start = end + 1;
    if (!folder.starts_with('/')) continue;
    if (!kept.empty()) kept += ':';
    kept += folder;
  }
  if (kept.empty()) return std::nullopt;
  return kept;
}

void clean_process_search_path() {
  const char* path = std::getenv("PATH");
  const auto absolute = absolute_search_path(path != nullptr ? path : "");
  const std::string kept = absolute ? *absolute : std::string(kDefaultSearchPath);
  if (path == nullptr || kept != path) ::setenv("PATH", kept.c_str(), 1);
}

std::vector<std::string> child_environment() {
  const auto in_force = overrides().get();
  std::vector<std::string> entries;
  const auto add = [&](std::string_view name, std::string_view value) {
    if (name != "PATH") {
      entries.push_back(std::string(name) + "=" + std::string(value));
    } else if (auto absolute = absolute_search_path(value)) {
      entries.push_back("PATH=" + *absolute);
    }
  };
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const auto eq = entry.find('=');
    // Overridden names are left out here and added below, so none appears twice and one overridden
    // as unset doesn't appear.
    if (eq == std::string_view::npos || in_force.contains(entry.substr(0, eq))) continue;
    add(entry.substr(0, eq), entry.substr(eq + 1));
  }
  for (const auto& [name, value] : in_force)
    if (value) add(name, *value);
  return entries;
}

ScopedVar::ScopedVar(std::string name, std::optional<std::string> value)
    : Scoped(overrides(), with(overrides().get(), std::move(name), std::move(value))) {}

ScopedHome::ScopedHome(const std::optional<std::filesystem::path>& home)
    : ScopedVar("HOME", home ? std::optional(home->string()) : std::nullopt) {}

ScopedSystemRoot::ScopedSystemRoot(std::filesystem::path root) : Scoped(system_root(), std::move(root)) {}

}  // namespace env
