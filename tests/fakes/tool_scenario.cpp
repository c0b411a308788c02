/*
 * Scripts fake programs through files that sit beside them in fake-bin. Each tool is a copy of one
 * executable under the tool's name, and answer() or pass_through() writes the companion files,
 * such as tool.out or tool.exec, that set its behaviour. calls() reads the tool.args log back from
 * the same folder.
 */
#include "tests/fakes/tool_scenario.h"

#include <fstream>
#include <memory>
#include <sstream>

#include "tests/support/temp_dir.h"

namespace fakes {
namespace fs = std::filesystem;

fs::path fake_bin(std::string_view name) { return fs::path(VH_FAKE_BIN_DIR) / std::string(name); }

namespace {
fs::path make_bin(const fs::path& folder) {
  fs::create_directories(folder / "fake-bin");
  return folder / "fake-bin";
}
}  // namespace

// bin_ is declared before fake_dir_, so the folder exists by the time fake_dir_ receives its path.
ToolScenario::ToolScenario(const fs::path& folder) : bin_(make_bin(folder)), fake_dir_(bin_) {}

fs::path ToolScenario::install(std::string_view tool) {
  const fs::path target = bin_ / std::string(tool);
  if (!fs::exists(target)) {
    fs::copy_file(fake_bin("scripted-tool"), target);
    fs::permissions(target, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  }
  // Clears the earlier script, so a new answer never mixes with an old one; the .args log is kept,
  // and calls() still includes earlier calls.
  for (const char* ext : {".out", ".err", ".status", ".exec"}) fs::remove(bin_ / (std::string(tool) + ext));
  return target;
}

void ToolScenario::answer(std::string_view tool, std::string_view out, int status, std::string_view err) {
  install(tool);
  test_support::write_text(bin_ / (std::string(tool) + ".out"), out);
  if (!err.empty()) test_support::write_text(bin_ / (std::string(tool) + ".err"), err);
  if (status != 0) test_support::write_text(bin_ / (std::string(tool) + ".status"), std::to_string(status));
}

void ToolScenario::pass_through(std::string_view tool) {
  install(tool);
  test_support::write_text(bin_ / (std::string(tool) + ".exec"), "");
}

void ToolScenario::missing(std::string_view tool) {
  // The override lives until the scenario is destroyed; a later answer() for the tool does not
  // remove it.
  overrides_.push_back(std::make_unique<tools::ScopedOverride>(std::string(tool), bin_ / "no-such-program"));
}

std::vector<std::vector<std::string>> ToolScenario::calls(std::string_view tool) const {
  return read_calls(bin_ / (std::string(tool) + ".args"));
}

std::vector<std::vector<std::string>> read_calls(const std::filesystem::path& log) {
  std::vector<std::vector<std::string>> result;
  std::ifstream in(log);
  std::vector<std::string> current;
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) {
      // Only an empty line completes a call: "arg:-n", "arg:", "" gives one call {"-n", ""}, while
      // trailing lines without that end mark are dropped.
      result.push_back(std::move(current));
      current.clear();
    } else {
      current.push_back(line.starts_with("arg:") ? line.substr(4) : line);
    }
  }
  return result;
}

}  // namespace fakes
