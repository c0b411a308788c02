/*
 * Decides which home directory a factory uninstall may work on and builds the lists of paths to
 * remove; it deletes nothing itself. validated_home checks the account and its directory and
 * returns the path together with the user ID. The per-user list builders take a home path as given
 * and do not repeat those checks, so the validation has to come first. A separate list covers
 * system paths, depending on which networks are installed. Progress travels separately, as a JSON
 * event sent through the application shell.
 */
#include "app/uninstall/factory_uninstall.h"

#include <dirent.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <charconv>
#include <climits>
#include <cstdlib>

#include "app/foundation/uv_ownership.h"
#include "app/network/guest_network.h"
#include "app/network/private_network.h"
#include "app/platform/shell.h"
#include "common/env.h"
#include "common/files.h"
#include "common/json_fields.h"
#include "common/process.h"
#include "common/text.h"

namespace factory_uninstall {
namespace {

namespace fs = std::filesystem;

// The path's components the way the home check compares them: no empty or "." parts.
std::vector<std::string> components(const fs::path& path) {
  // The root stays as a part of its own and ".." is kept, so "/Users/ann/" and "/Users/./ann" both
  // become "/", "Users", "ann".
  std::vector<std::string> out;
  for (const auto& part : path) {
    const std::string text = part.string();
    if (text.empty() || text == ".") continue;
    out.push_back(text);
  }
  return out;
}

// Accepts one leading plus sign, which from_chars would refuse, and then requires digits to the
// very end. "+501" gives 501, while "501x", "-1" and 4294967296, one past the 32-bit range, give
// nothing.
std::optional<std::uint32_t> user_id(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

constexpr auto kProgressEventRecord =
    json_fields::record(json_fields::Field{"stage", &FactoryUninstallProgress::stage},
                        json_fields::Field{"detail", &FactoryUninstallProgress::detail});

}  // namespace

nlohmann::ordered_json FactoryUninstallProgress::to_json() const {
  return json_fields::write(*this, kProgressEventRecord);
}

void emit(platform::shell::Shell& app, std::string_view stage, std::string_view detail) {
  app.emit(kProgressEvent, FactoryUninstallProgress{std::string(stage), std::string(detail)}.to_json());
}

// Takes the user ID from the id tool and the path from HOME, then makes the two agree. The checks
// run from the text of the path to the directory itself and then to its resolved form, and the
// first one that fails ends the call with its message.
Result<ValidatedHome> validated_home() {
  auto id = process::run({"/usr/bin/id", "-u"});
  if (!id) return fail(fmt::format("read local user ID: {}", id.error()));
  if (!id->success()) return fail("Could not identify the signed-in macOS user");
  const auto uid = user_id(text::trim(text::utf8_lossy(id->out)));
  if (!uid) return fail("The local macOS user ID is invalid");
  // Accounts for people start above 500 on macOS, while root is 0 and service accounts sit below.
  if (*uid < 500) return fail("Factory uninstall refuses to run as root or a system account");
  const auto home_text = env::var("HOME");
  if (!home_text || !text::is_utf8(*home_text)) return fail("The macOS home directory is unavailable");
  const fs::path home(*home_text);
  const auto parts = components(home);
  // Allows exactly one name below the users folder: "/Users/ann" passes, "/Users" and
  // "/Users/ann/work" do not. The size test comes first so that back() and end() - 1 are valid,
  // and ".." is refused because "/Users/.." would otherwise fit the pattern.
  if (!home.is_absolute() || parts.size() < 2 || parts.back() == ".." ||
      std::vector(parts.begin(), parts.end() - 1) != components(env::system_path("/Users"))) {
    return fail("Factory uninstall requires a standard /Users macOS account");
  }
  struct stat info {};
  // lstat does not follow a link in the last component, so a home that is itself a symbolic link
  // fails the directory test below.
  if (::lstat(home.c_str(), &info) != 0) {
    return fail(fmt::format("inspect macOS home directory: {}", files::error_text(errno)));
  }
  if (!S_ISDIR(info.st_mode) || info.st_uid != *uid)
    return fail("The macOS home directory is not a safe owned directory");
  char resolved[PATH_MAX];
  if (::realpath(home.c_str(), resolved) == nullptr) {
    return fail(fmt::format("resolve macOS home directory: {}", files::error_text(errno)));
  }
  // Catches links in the earlier components, which lstat follows. Comparing parts instead of text
  // lets a trailing slash in HOME pass.
  if (components(resolved) != parts) return fail("Factory uninstall refuses to follow a redirected home directory");
  return ValidatedHome{home, static_cast<uid_t>(*uid)};
}

// Matches direct entries by name alone, whatever their type, in the order the directory yields
// them. A folder that cannot be opened adds nothing and is not reported as an error.
void append_owned_files(const fs::path& folder, std::initializer_list<std::string_view> prefixes,
                        std::vector<fs::path>& out) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == ".." || !text::is_utf8(name)) continue;
    for (const auto prefix : prefixes) {
      if (name.starts_with(prefix)) {
        out.push_back(folder / std::string(name));
        // One match is enough; without this a name fitting two prefixes would be listed twice.
        break;
      }
    }
  }
  ::closedir(dir);
}

// Most entries are fixed paths listed whether or not they exist, so whoever removes them has to
// expect missing ones.
std::vector<fs::path> removal_targets(const fs::path& home) {
  struct stat info {};
  const fs::path marker = env::data_dir_in(home) / std::string(kUvMarkerName);
  // The marker lies inside the data directory, which is the first target, so this has to be
  // settled before any removal begins. Without a regular file there, the uv paths stay off the
  // list.
  const bool host_installed_uv = ::stat(marker.c_str(), &info) == 0 && S_ISREG(info.st_mode);
  std::vector<fs::path> out{env::data_dir_in(home)};
  for (const char* relative :
       {".lume", ".config/lume", ".local/bin/lume", ".local/share/lume",
        "Library/LaunchAgents/ai.vantorhq.quorl-host-daemon.plist", "Library/LaunchAgents/ai.vantorhq.quorl-cell.plist",
        "Library/LaunchAgents/ai.vantorhq.host-agent.plist", "Library/LaunchAgents/com.trycua.lume_daemon.plist",
        "Library/Application Support/QuorlAgent", "Library/Application Support/com.trycua.lume",
        "Library/Caches/com.trycua.lume", "Library/HTTPStorages/com.trycua.lume",
        "Library/HTTPStorages/com.trycua.lume.binarycookies", "Library/Logs/Lume", "Library/Logs/QuorlAgent",
        "Library/Preferences/com.trycua.lume.plist", "Library/Saved Application State/com.trycua.lume.savedState",
        "Library/WebKit/com.trycua.lume"}) {
    out.push_back(home / relative);
  }
  // The dot at the end of each prefix selects variants such as "ai.vantorhq.host-agent.plist.bak";
  // the plain plist names are already in the fixed list.
  append_owned_files(home / "Library/LaunchAgents",
                     {"ai.vantorhq.quorl-host-daemon.plist.", "ai.vantorhq.quorl-cell.plist.",
                      "ai.vantorhq.host-agent.plist.", "com.trycua.lume_daemon.plist."},
                     out);
  append_owned_files(home / "Library/Logs", {"quorl-host-daemon.", "quorl-cell."}, out);
  if (host_installed_uv) {
    for (const char* relative : {".local/bin/uv", ".local/bin/uvx", ".local/share/uv", ".cache/uv"}) {
      out.push_back(home / relative);
    }
  }
  return out;
}

// Covers the application bundles under both the system and the per-user Applications folder, since
// either may hold a copy.
std::vector<fs::path> app_owned_targets_for(const fs::path& home) {
  return {home / "Library/Application Support/ai.vantorhq.quorlhost",
          home / "Library/Caches/ai.vantorhq.quorlhost",
          home / "Library/HTTPStorages/ai.vantorhq.quorlhost",
          home / "Library/HTTPStorages/ai.vantorhq.quorlhost.binarycookies",
          home / "Library/Preferences/ai.vantorhq.quorlhost.plist",
          home / "Library/Saved Application State/ai.vantorhq.quorlhost.savedState",
          home / "Library/WebKit/ai.vantorhq.quorlhost",
          env::system_path("/Applications/Vantor Host.app"),
          home / "Applications/Vantor Host.app",
          env::system_path("/Applications/quorl-host.app"),
          home / "Applications/quorl-host.app"};
}

// Guest network targets come first, followed by the private network ones. With neither installed
// the list is empty.
std::vector<std::string> system_removal_targets(bool private_network_installed, bool guest_network_installed) {
  std::vector<std::string> out;
  if (guest_network_installed) out = guest_network::removal_targets();
  if (private_network_installed) {
    for (auto& target : private_network::macos_wellmere_removal_targets()) out.push_back(std::move(target));
  }
  return out;
}

}  // namespace factory_uninstall
