#pragma once
// The forms in which the host settings file is there but refused, for the tests of the commands that
// must report it, and of those that set it aside and start afresh.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace test_support {

struct RefusedSettingsForm {
  std::string name;
  // Puts the form in the settings file's place (its folder is created); it holds `members` where
  // it can.
  std::function<void(const std::filesystem::path& settings)> make;
  // What the refusal says of the file after its path ("is damaged: not a JSON object"); for a parse
  // error only its start ("is damaged: "), since the parser words the rest.
  std::string fault;
};

// Cut short before its closing brace, empty, not UTF-8, a JSON array, a folder, and one byte over
// the readers' cap; each but the folder holds the JSON object members `members` (no braces).
std::vector<RefusedSettingsForm> refused_settings_forms(std::string_view members);

// The refusal of the settings file at `settings`, as every reader and writer words it.
std::string settings_refusal(const std::filesystem::path& settings, std::string_view fault);
// Whether `message` is that refusal; for a fault that is only the start of a parse error, with any
// text of the parser's after it.
testing::AssertionResult is_settings_refusal(std::string_view message, const std::filesystem::path& settings,
                                             std::string_view fault);
// What the refusal says of the file before the repair: the log line of a set-aside begins with it.
std::string settings_fault(const std::filesystem::path& settings, std::string_view fault);

// What is at `path`, to compare with what was set aside: a file's bytes (over 16 MiB its size and
// time), a folder's entries and their bytes, or a link's target; never followed.
std::string snapshot(const std::filesystem::path& path);

// Everything set aside beside the settings file at `settings`, in name order.
std::vector<std::filesystem::path> set_aside_beside(const std::filesystem::path& settings);

}  // namespace test_support
