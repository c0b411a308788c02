/*
 * Pairs each broken form of a settings file with the text its refusal must carry, and checks
 * messages against that text. The refusal and its matcher share one head and one repair sentence,
 * so the wording is kept in one place. The remaining helpers let a test describe what stood at a
 * path and find it again after it was set aside.
 */
#include "tests/support/refused_settings.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>

#include "tests/support/sized_record.h"
#include "tests/support/temp_dir.h"

namespace test_support {

namespace fs = std::filesystem;

std::vector<RefusedSettingsForm> refused_settings_forms(std::string_view members) {
  const std::string object = "{" + std::string(members) + "}";
  // The content is moved into the returned closure, so each form owns its bytes and can be made
  // long after this function has returned.
  const auto file = [](std::string content) {
    return [content = std::move(content)](const fs::path& settings) { write_text(settings, content); };
  };
  return {
      // A write that stopped before its closing brace.
      {"cut short", file(object.substr(0, object.size() - 1)), "is damaged: "},
      {"empty", file(""), "is damaged: "},
      {"not UTF-8", file("{" + std::string(members) + ",\"label\":\"\xFF\"}"),
       "is damaged: stream did not contain valid UTF-8"},
      {"a JSON array", file("[" + object + "]"), "is damaged: not a JSON object"},
      {"a folder",
       [](const fs::path& settings) {
         // The folder takes the very path of the settings file, and its one entry shows in
         // snapshot(), so a set-aside that lost the contents would be noticed.
         fs::create_directories(settings);
         write_text(settings / "inside.json", "{}");
       },
       std::string("cannot be read: ") + std::strerror(EISDIR)},
      {"over the cap", file(object_of_size(members, 4 * 1024 * 1024 + 1)),
       "cannot be read: too large: more than 4194304 bytes"},
  };
}

namespace {
constexpr std::string_view kRepair =
    ". Set up this Mac again or forget its registration to start afresh; the file is then kept aside for support.";
}  // namespace

std::string settings_fault(const fs::path& settings, std::string_view fault) {
  return "the host settings file " + settings.string() + " " + std::string(fault);
}

std::string settings_refusal(const fs::path& settings, std::string_view fault) {
  return settings_fault(settings, fault) + std::string(kRepair);
}

testing::AssertionResult is_settings_refusal(std::string_view message, const fs::path& settings,
                                             std::string_view fault) {
  const std::string head = settings_fault(settings, fault);
  // The trailing ": " selects the looser match: "is damaged: " needs at least one character of
  // parser text between head and repair, while "is damaged: not a JSON object" must match to the
  // last character.
  const bool parse_error = fault.ends_with(": ");
  const bool matches = parse_error ? message.size() > head.size() + kRepair.size() && message.starts_with(head) &&
                                         message.ends_with(kRepair)
                                   : message == head + std::string(kRepair);
  if (matches) return testing::AssertionSuccess();
  return testing::AssertionFailure() << "\"" << message << "\" is not the refusal \"" << head
                                     << (parse_error ? "…" : "") << kRepair << "\"";
}

std::string snapshot(const fs::path& path) {
  // The link itself is examined, so a dangling one is still shown with its target rather than as
  // "nothing".
  const auto status = fs::symlink_status(path);
  if (fs::is_symlink(status)) return "link to " + fs::read_symlink(path).string();
  if (fs::is_regular_file(status)) {
    // A sparse giant is told by its size and time: reading it would cost a gigabyte.
    const auto size = fs::file_size(path);
    if (size > 16 * 1024 * 1024) {
      return "file of " + std::to_string(size) + " bytes written at " +
             std::to_string(fs::last_write_time(path).time_since_epoch().count());
    }
    return "file " + read_text(path);
  }
  if (!fs::is_directory(status)) return "nothing";
  // Directory iteration has no fixed order; the map sorts by name, so equal folders give equal
  // text.
  std::map<std::string, std::string> entries;
  for (const auto& entry : fs::directory_iterator(path)) {
    entries[entry.path().filename().string()] = snapshot(entry.path());
  }
  std::string shown = "folder";
  for (const auto& [name, inside] : entries) shown += " [" + name + ": " + inside + "]";
  return shown;
}

std::vector<fs::path> set_aside_beside(const fs::path& settings) {
  std::vector<fs::path> found;
  // For "host.json" the prefix is "host.json.refused-", which the settings file's own name does
  // not start with, so it is left out.
  const std::string prefix = settings.filename().string() + ".refused-";
  std::error_code ec;
  // With the error code, a missing parent folder gives an empty result instead of an exception.
  for (const auto& entry : fs::directory_iterator(settings.parent_path(), ec)) {
    if (entry.path().filename().string().starts_with(prefix)) found.push_back(entry.path());
  }
  std::sort(found.begin(), found.end());
  return found;
}

}  // namespace test_support
