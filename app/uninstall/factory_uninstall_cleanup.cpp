/*
 * Builds the detached script that deletes the application after it quits, starts it, and reads
 * back its outcome. The launch checks where the application runs from, gathers the target lists,
 * fills the template, writes the script, status and log files into a new folder and hands the
 * script to nohup. From then on the status file is the channel back to the application. A separate
 * record, written before the host's data folder exists, names the shared home folders that were
 * absent then; the launch reads it to learn which of them the host may remove.
 */
#include "app/uninstall/factory_uninstall_cleanup.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <map>

#include "app/foundation/install_cleanup.h"
#include "app/platform/bundle.h"
#include "app/uninstall/factory_uninstall.h"
#include "common/build_constants.h"
#include "common/crypto.h"
#include "common/env.h"
#include "common/fd.h"
#include "common/files.h"
#include "common/process.h"
#include "common/text.h"
#include "common/tools.h"

namespace factory_uninstall {
namespace {

namespace fs = std::filesystem;

// The included text is spliced in as the initializer, so it has to be a string literal. Its
// placeholders are names between pairs of "@@", filled in by cleanup_script.
constexpr std::string_view kTemplate =
#include "app/uninstall/factory_uninstall_script.inc"
    ;

// Component by component, the way the bundle's place is compared.
bool same_path(const fs::path& a, const fs::path& b) {
  // This compares names alone: links and ".." are not resolved.
  return std::vector<fs::path>(a.begin(), a.end()) == std::vector<fs::path>(b.begin(), b.end());
}

// The application must run from one of its four places in an Applications folder, so that phase 2
// removes the copy that ran. A build outside any bundle skips the check.
Status check_bundle_place(const fs::path& home) {
  const fs::path executable = platform::bundle::executable_path();
  if (executable.empty()) return {};
  // Climbs from the executable towards the root, and the first folder with either bundle name
  // decides. From "/Applications/Vantor Host.app/Contents/MacOS/x" it takes three steps up to
  // reach the bundle and accepts it; the same bundle under "Downloads" is refused.
  for (fs::path at = executable; at.has_relative_path(); at = at.parent_path()) {
    const std::string name = at.filename().string();
    if (name != "Vantor Host.app" && name != "quorl-host.app") continue;
    for (const fs::path& allowed :
         {env::system_path("/Applications/Vantor Host.app"), home / "Applications/Vantor Host.app",
          env::system_path("/Applications/quorl-host.app"), home / "Applications/quorl-host.app"}) {
      if (same_path(at, allowed)) return {};
    }
    return fail("Move Vantor Host into Applications before running factory uninstall");
  }
  return {};
}

// Starts nohup with the script, the null device as input and the log as output, in a session of
// its own so that it outlives the application it removes; a thread reaps it.
Status start_script(const fs::path& script, int log_fd) {
  const std::string program = tools::resolve("/usr/bin/nohup");
  auto started =
      process::launch({program, script.string()},
                      {.env = env::child_environment(), .output = log_fd, .new_session = true, .reap = true});
  if (!started) return fail(fmt::format("launch detached cleanup helper: {}", started.error()));
  return {};
}

}  // namespace

std::string cleanup_script(const ScriptValues& v) {
  std::string labels;
  for (const char* label : {"ai.vantorhq.quorl-host-daemon", "ai.vantorhq.quorl-cell", "ai.vantorhq.host-agent",
                            "com.trycua.lume_daemon"}) {
    if (!labels.empty()) labels += ' ';
    labels += label;
  }
  // The "|| true" gives each reset a zero exit status even when it fails, so a refused privacy
  // reset does not count as a failed command.
  const std::string reset =
      v.reset_privacy_history
          ? fmt::format(
                "\n{0} reset ScreenCapture >/dev/null 2>&1 || true\n{0} reset Accessibility >/dev/null 2>&1 || true\n",
                tools::resolve(tools::kTccutil))
          : std::string();
  // Paths are shell-quoted because they are pasted into script text, where a space or quote in a
  // home folder's name would otherwise split or end a word. For "home_pattern" the order matters:
  // first the regular expression escapes, then the shell quoting around them. The transparent
  // comparator lets the string views cut from the template be looked up directly.
  const std::map<std::string, std::string, std::less<>> values{
      {"0", text::shell_quote(v.home.string())},
      {"1", std::to_string(v.uid)},
      {"2", std::to_string(v.parent_pid)},
      {"3", text::shell_quote(v.log_path.string())},
      {"4", text::shell_quote(v.status_path.string())},
      {"5", labels},
      {"6", target_list(v.phase_one_targets)},
      {"7", target_list(v.old_copies)},
      {"8", reset},
      {"9", target_list(v.app_owned_targets)},
      {"10", target_list(v.host_created_folders)},
      {"home_pattern", text::shell_quote(regex_escape(v.home.string()))},
      {"users", text::shell_quote(env::system_path("/Users").string())},
  };
  std::string out;
  // Copies the template in one pass, replacing placeholders as it goes. The search moves through
  // the template and not through the output, so a path that itself contains "@@" is inserted as it
  // is and never expanded. The template must close each marker it opens.
  for (std::size_t at = 0;;) {
    const auto open = kTemplate.find("@@", at);
    if (open == std::string_view::npos) {
      out += kTemplate.substr(at);
      break;
    }
    const auto close = kTemplate.find("@@", open + 2);
    out += kTemplate.substr(at, open - at);
    const std::string_view key = kTemplate.substr(open + 2, close - open - 2);
    if (const auto found = values.find(key); found != values.end()) {
      out += found->second;
    } else {
      // A tool: the name is its absolute path's last part.
      static const std::map<std::string_view, std::string_view> kTools{{"rm", "/bin/rm"},
                                                                       {"mv", "/bin/mv"},
                                                                       {"rmdir", "/bin/rmdir"},
                                                                       {"logger", "/usr/bin/logger"},
                                                                       {"getconf", "/usr/bin/getconf"},
                                                                       {"launchctl", tools::kLaunchctl},
                                                                       {"pkill", "/usr/bin/pkill"},
                                                                       {"sleep", "/bin/sleep"},
                                                                       {"security", "/usr/bin/security"},
                                                                       {"tccutil", tools::kTccutil},
                                                                       {"ps", tools::kPs},
                                                                       {"grep", "/usr/bin/grep"},
                                                                       {"defaults", "/usr/bin/defaults"}};
      // A name found in neither table makes at() throw, so a new tool in the template needs an
      // entry here.
      out += tools::resolve(kTools.at(key));
    }
    at = close + 2;
  }
  return out;
}

Result<CleanupFiles> launch_cleanup(const fs::path& home, uid_t uid, bool reset_privacy_history) {
  const pid_t parent = ::getpid();
  if (auto placed = check_bundle_place(home); !placed) return fail(placed.error());
  // The random part gives each launch its own folder, and the folder and its three files share the
  // stem, so they can be recognised as one set.
  const std::string stem = fmt::format("vantor-host-uninstall-{}-{}", uid, crypto::uuid_text(crypto::uuid_v4()));
  const fs::path folder = env::temporary_folder() / stem;
  CleanupFiles files{folder / (stem + ".zsh"), folder / (stem + ".log"), folder / (stem + ".status")};

  ScriptValues values{.home = home,
                      .uid = uid,
                      .parent_pid = parent,
                      .log_path = files.log,
                      .status_path = files.status,
                      .phase_one_targets = removal_targets(home),
                      .old_copies = {},
                      .app_owned_targets = app_owned_targets_for(home),
                      .host_created_folders = host_created_folders(home, uid),
                      .reset_privacy_history = reset_privacy_history};
  struct stat info {};
  // If the home folder can't be examined, the list of old copies stays empty and the cleanup goes
  // on without it. The search is given the owner of the home folder as found on disk.
  if (::stat(home.c_str(), &info) == 0) {
    values.old_copies = install_cleanup::legacy_host_backups(home, env::system_path("/Users/Shared"), info.st_uid,
                                                             /*include_trash=*/true);
  }
  // The text is complete before anything is created, so a failure while filling the template
  // leaves no folder behind.
  const std::string script = cleanup_script(values);

  // A new folder or none: one that is already there may be another user's.
  if (::mkdir(folder.c_str(), 0700) != 0)
    return fail(fmt::format("create detached cleanup helper: {}", files::errno_text()));
  {
    // The inner scope lets go of the script's handle before the script is started further down.
    auto out = files::create_exclusive(files.script, 0700);
    if (!out) return fail(fmt::format("create detached cleanup helper: {}", files::error_text(out.error())));
    if (const int err = files::write_all(out->get(), script); err != 0)
      return fail(fmt::format("write detached cleanup helper: {}", files::error_text(err)));
    if (::fsync(out->get()) != 0) return fail(fmt::format("sync detached cleanup helper: {}", files::errno_text()));
    // The umask can clear bits from a mode given at creation; setting the mode on the open file
    // makes it exactly 0700.
    if (::fchmod(out->get(), 0700) != 0)
      return fail(fmt::format("protect detached cleanup helper: {}", files::errno_text()));
  }
  // The status file starts empty, which read_cleanup_report gives back as kNone, so a watcher
  // keeps waiting until the script has written its outcome.
  if (auto status = files::create_exclusive(files.status); !status)
    return fail(fmt::format("create factory uninstall status: {}", files::error_text(status.error())));
  // The log stays open until the launch, because its descriptor becomes the script's output.
  auto log = files::create_exclusive(files.log);
  if (!log) return fail(fmt::format("create factory uninstall log: {}", files::error_text(log.error())));
  if (auto started = start_script(files.script, log->get()); !started) return fail(started.error());
  return files;
}

fs::path app_data_dir_in(const fs::path& home) {
  return home / "Library/Application Support" / std::string(build_constants::kBundleId);
}

// Puts a backslash before each character that has a meaning in an extended expression:
// "/Users/a.b" becomes "/Users/a\.b", so the dot no longer matches "axb". Other bytes, including
// those of UTF-8 letters, pass unchanged.
std::string regex_escape(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (std::string_view("\\.[](){}*+?^$|").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

std::string target_list(const std::vector<fs::path>& paths) {
  std::string out;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    // The continuation goes between entries and not after the last one, so the template decides
    // what follows the list.
    if (i > 0) out += " \\\n";
    out += "  " + text::shell_quote(paths[i].string());
  }
  return out;
}

CleanupReport read_cleanup_report(const fs::path& status_path) {
  auto bytes = files::read_file(status_path);
  // A file that is missing, unreadable or not UTF-8 counts as "no report yet" and not as a
  // failure, and so does text that matches neither form below. The caller can simply ask again.
  if (!bytes || !text::is_utf8(*bytes)) return {};
  std::string_view content = *bytes;
  while (content.ends_with('\n')) content.remove_suffix(1);
  if (content == "removed") return {CleanupReport::Kind::kRemoved, {}};
  constexpr std::string_view kFailed = "failed: ";
  // For example, "failed: disk full" followed by a line break gives kFailed with the reason "disk
  // full".
  if (content.starts_with(kFailed)) {
    return {CleanupReport::Kind::kFailed, text::truncate_chars(content.substr(kFailed.size()), 400)};
  }
  return {};
}

bool absent(const fs::path& path) {
  struct stat info {};
  // Other errors, such as a denied lookup, count as present. A folder that could not be checked is
  // therefore not recorded as absent, and removal will not take it for one the host created.
  return ::lstat(path.c_str(), &info) != 0 && errno == ENOENT;
}

Status record_home_folders_in(const fs::path& home, uid_t uid) {
  // Once the host's data folder exists the host may already have created shared folders, so it is
  // too late for a true record.
  if (!absent(env::data_dir_in(home))) return {};
  std::string record = std::string(kHomeFoldersHeader) + "\n";
  for (const auto name : kCandidateFolders) {
    // With ".config" present and ".cache" missing, the record lists ".cache" and leaves ".config"
    // out, which keeps the user's own folder off the removal list.
    if (absent(home / name)) record += std::string(name) + "\n";
  }
  const fs::path folder = app_data_dir_in(home);
  std::error_code ec;
  files::create_private_directories(folder, ec);
  if (ec) return fail(fmt::format("create app data folder: {}", files::error_text(ec)));
  struct stat info {};
  // The lookup does not follow a link, so a link in the folder's place fails the directory test
  // below, even if it leads to a real folder.
  if (::lstat(folder.c_str(), &info) != 0) return fail(files::errno_text());
  if (!S_ISDIR(info.st_mode) || info.st_uid != uid) return fail("the app data folder is not a safe owned folder");
  // Linked into place whole, so the record is absent or complete even when the writer dies
  // midway, and a record already there is kept.
  auto written = files::write_atomic(folder / std::string(kHomeFoldersRecordName), record,
                                     {.parent = files::AtomicOptions::Parent::MustExist, .replace = false});
  // An existing record counts as success, so the earliest one stands and a repeated call changes
  // nothing.
  if (written || written.error().error == std::errc::file_exists) return {};
  return fail(files::error_text(written.error().error));
}

void record_home_folders_before_host() {
  const auto home = env::home();
  if (!home) return;
  // These two lookups come before validated_home, which has to find out the user id, so a start-up
  // after the first one normally ends here or at the next line.
  if (!absent(env::data_dir_in(*home))) return;
  if (!absent(app_data_dir_in(*home) / std::string(kHomeFoldersRecordName))) return;
  const auto validated = validated_home();
  if (!validated) return;
  if (auto recorded = record_home_folders_in(validated->home, validated->uid); !recorded) {
    std::fprintf(stderr, "could not note the home folders present before Host: %s\n", recorded.error().c_str());
  }
}

std::vector<fs::path> host_created_folders(const fs::path& home, uid_t uid) {
  const fs::path record = app_data_dir_in(home) / std::string(kHomeFoldersRecordName);
  // Refuses a link in the last place of the path, and O_NONBLOCK keeps the open from hanging if a
  // named pipe sits there. The checks that follow use the open descriptor, so they describe the
  // same file that is then read.
  fd::Owned in(::open(record.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat info {};
  if (!in || ::fstat(in.get(), &info) != 0) return {};
  // Any permission for group or others rejects the record: mode 0600 passes, while 0644 leaves 044
  // under the mask and fails. The names in it lead to deletions, so only its owner may have had
  // access.
  if (!S_ISREG(info.st_mode) || info.st_uid != uid || (info.st_mode & 077) != 0) return {};
  std::string content;
  char buffer[4096];
  for (ssize_t got; (got = ::read(in.get(), buffer, sizeof buffer)) != 0;) {
    if (got < 0 && errno == EINTR) continue;
    // A read error discards what was read so far, so a partial list is not used.
    if (got < 0) return {};
    content.append(buffer, static_cast<std::size_t>(got));
  }
  if (!text::is_utf8(content)) return {};
  std::vector<std::string_view> lines;
  // Splits on line breaks. A final line without one is still taken, and a closing line break adds
  // no empty line.
  for (std::string_view rest = content; !rest.empty();) {
    const auto end = rest.find('\n');
    lines.push_back(rest.substr(0, end));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  if (lines.empty()) return {};
  std::string_view header = lines.front();
  // The header alone may end in a carriage return; a folder name that ends in one matches no
  // candidate below.
  if (header.ends_with('\r')) header.remove_suffix(1);
  if (header != kHomeFoldersHeader) return {};
  std::vector<fs::path> out;
  // Going through the fixed table and not through the record means that an unknown name is ignored
  // and a repeated one counts once, so the record cannot add a path of its own. It also keeps the
  // table's order, in which ".local/bin" and ".local/share" come before their parent ".local".
  for (const auto name : kCandidateFolders) {
    for (std::size_t i = 1; i < lines.size(); ++i) {
      if (lines[i] == name) {
        out.push_back(home / name);
        break;
      }
    }
  }
  return out;
}

}  // namespace factory_uninstall
