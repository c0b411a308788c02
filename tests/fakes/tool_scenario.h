#pragma once
// Fake outside programs for one test: each named tool becomes a copy of the scripted stand-in in
// the test's own folder, answering as the test sets it up, and the tool table points at them.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/tools.h"

namespace fakes {

// The committed fake program of that name (tests/fakes/bin).
std::filesystem::path fake_bin(std::string_view name);

class ToolScenario {
 public:
  explicit ToolScenario(const std::filesystem::path& folder);

  // The tool prints `out` (and `err` on standard error) and exits with `status`.
  void answer(std::string_view tool, std::string_view out, int status = 0, std::string_view err = {});
  // The tool logs its arguments, then runs them as a command (a privilege-raising stand-in).
  void pass_through(std::string_view tool);
  // The tool cannot be started (the table points at a path that does not exist).
  void missing(std::string_view tool);
  // The argument lists of every call so far, in order.
  std::vector<std::vector<std::string>> calls(std::string_view tool) const;
  const std::filesystem::path& bin() const { return bin_; }

 private:
  std::filesystem::path install(std::string_view tool);
  std::filesystem::path bin_;
  tools::ScopedFakeDir fake_dir_;
  std::vector<std::unique_ptr<tools::ScopedOverride>> overrides_;
};

// The calls a stand-in logged: arguments one per line (each may carry the prefix "arg:", which lets
// an empty argument show), an empty line after each call.
std::vector<std::vector<std::string>> read_calls(const std::filesystem::path& log);

}  // namespace fakes
