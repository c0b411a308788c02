// Names, paths and files of host-service releases: none of this talks to launchd or to the service.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "app/foundation/secrets.h"
#include "app/host_service/daemon_install.h"
#include "app/host_service/daemon_internal.h"
#include "app/host_service/glassport.h"
#include "app/platform/bundle.h"
#include "common/env.h"
#include "common/fd.h"
#include "common/files.h"
#include "common/text.h"

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kRevisionChars = 48;
constexpr std::size_t kDiagnosticChars = 1600;

// Its metadata can be read, links followed.
bool stat_ok(const fs::path& path) {
  // A link whose target is gone fails here and so counts as missing, as does a path this process
  // may not look up.
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

bool has_pyproject(const fs::path& folder) { return stat_ok(folder / "pyproject.toml"); }

std::string path_text(const fs::path& path) { return text::utf8_lossy(path.native()); }

// Replaces the first occurrence of `marker`; a missing marker is skipped silently.
void replace_first(std::string& text, std::string_view marker, std::string_view with) {
  const auto at = text.find(marker);
  if (at != std::string::npos) text.replace(at, marker.size(), with);
}

// The text names the path as it is, or XML-escaped as the rendered plist holds it.
bool names(std::string_view text, const fs::path& path) {
  // A plain substring search, so a name that is the beginning of a longer one matches too: a text
  // naming ".../abc-12" also names ".../abc-1". For pruning this errs towards keeping a folder.
  const std::string raw = path_text(path);
  return text.find(raw) != std::string_view::npos || text.find(text::xml_escape(raw)) != std::string_view::npos;
}

bool names(const std::optional<std::string>& text, const fs::path& path) {
  return text && names(std::string_view(*text), path);
}

// Reads errno, so it must be called straight after the failing system call, before anything else
// can overwrite the value.
std::error_code last_error() { return {errno, std::generic_category()}; }
std::error_code error_of(int errnum) { return {errnum, std::generic_category()}; }

}  // namespace

std::optional<fs::path> bundled_daemon_source_dir() {
  const auto resources = platform::bundle::resource_dir();
  if (!resources) return std::nullopt;
  auto source = *resources / "daemon-src";
  if (!has_pyproject(source)) return std::nullopt;
  return source;
}

std::optional<fs::path> daemon_source_dir() {
  if (auto bundled = bundled_daemon_source_dir()) return bundled;
#ifdef NDEBUG
  return std::nullopt;
#else
  const fs::path exe = platform::bundle::executable_path();
  if (exe.empty()) return std::nullopt;
  // The climb starts at the executable itself, so the folder beside it is tried on the second
  // round. The root is its own parent, which ends the loop after the root has been tried too; a
  // relative path ends it by becoming empty.
  for (fs::path at = exe;; at = at.parent_path()) {
    if (has_pyproject(at / "quorl-agent")) return at / "quorl-agent";
    if (at == at.parent_path() || at.empty()) return std::nullopt;
  }
#endif
}

std::string daemon_release_name(std::string_view revision, std::uint64_t unix_millis) {
  std::string kept;
  for (char c : revision) {
    // The limit counts kept characters, so dropped ones do not use it up. Revision "feat/x 1" at
    // 1700000000000 gives "featx1-1700000000000".
    if (kept.size() == kRevisionChars) break;
    const bool allowed =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
    // The bytes of a non-ASCII character lie outside these ranges, so such a character is dropped
    // whole.
    if (allowed) kept += c;
  }
  if (kept.empty()) kept = "unknown";
  return fmt::format("{}-{}", kept, unix_millis);
}

std::string render_daemon_plist(std::string_view template_text, const fs::path& interpreter, const fs::path& repo_root,
                                const fs::path& home, const std::optional<fs::path>& launcher) {
  std::string out(template_text);
  // Must run before the placeholders are filled: it finds its place by the interpreter's
  // placeholder and writes that placeholder back behind the launcher, for the replacement below to
  // fill. The launcher thus becomes the argument just before the interpreter.
  if (launcher) {
    replace_first(
        out, "<string>__PYTHON__</string>",
        fmt::format("<string>{}</string>\n    <string>__PYTHON__</string>", text::xml_escape(path_text(*launcher))));
    replace_first(out, "  <key>ProgramArguments</key>",
                  "  <key>AssociatedBundleIdentifiers</key>\n  <array>\n    <string>ai.vantorhq.quorlhost</string>\n"
                  "  </array>\n\n  <key>ProgramArguments</key>");
  }
  text::replace_all(out, "__PYTHON__", text::xml_escape(path_text(interpreter)));
  text::replace_all(out, "__REPO_ROOT__", text::xml_escape(path_text(repo_root)));
  text::replace_all(out, "__HOME__", text::xml_escape(path_text(home)));
  return out;
}

std::optional<fs::path> service_launcher_for(const std::optional<std::string>& previous_plist) {
  // Only a previous plist that lacks the launcher's name ends here; having no previous plist at
  // all goes on to the launcher, as a first installation does.
  if (previous_plist && previous_plist->find(glassport::kLauncher) == std::string::npos) return std::nullopt;
  return glassport::service_launcher();
}

std::expected<std::vector<fs::path>, std::error_code> prune_daemon_releases(
    const fs::path& releases, const fs::path& kept, const std::optional<fs::path>& active,
    const std::optional<std::string>& reference_a, const std::optional<std::string>& reference_b,
    std::chrono::system_clock::time_point cutoff) {
  std::vector<fs::path> removed;
  // The releases folder itself is opened without following a link: a link there is not ours to walk.
  fd::Owned dir(::open(releases.c_str(), files::kDirFlags));
  // A releases folder that is missing, or is not a real folder, means there is nothing to prune:
  // an empty success, not an error.
  if (!dir) {
    if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) return removed;
    return std::unexpected(last_error());
  }
  // The names are collected in full before the first removal, so deleting folders cannot disturb
  // the listing.
  const auto listing = files::list_names(dir.get());
  if (listing.open_error != 0) return std::unexpected(error_of(listing.open_error));
  if (listing.read_error != 0) return std::unexpected(error_of(listing.read_error));

  // Both sides are compared in whole seconds. A cutoff at 1000.9 s becomes 1000, so a folder
  // modified at 1000.2 s is kept: rounding can spare a folder slightly older than the cutoff.
  const auto cutoff_s = std::chrono::duration_cast<std::chrono::seconds>(cutoff.time_since_epoch()).count();
  for (const auto& name : listing.names) {
    const fs::path entry = releases / name;
    // Only real folders count; a link is never a release, whatever it points at.
    fd::Owned folder(::openat(dir.get(), name.c_str(), files::kDirFlags));
    // ENOENT covers an entry that disappeared between the listing and this call; plain files and
    // links are passed over the same way.
    if (!folder) {
      if (errno == ENOTDIR || errno == ELOOP || errno == ENOENT) continue;
      return std::unexpected(last_error());
    }
    // Paths are compared as written, without resolving links, so `kept` and `active` must be
    // spelled as `releases` followed by the folder's name.
    if (entry == kept || (active && entry == *active)) continue;
    struct stat marker {};
    // The marker is looked up through the open folder, and its mere presence counts, even as a
    // link. It protects a release that is still being built.
    if (::fstatat(folder.get(), std::string(kInstallMarker).c_str(), &marker, AT_SYMLINK_NOFOLLOW) == 0) continue;
    struct stat st {};
    if (::fstat(folder.get(), &st) == 0 && st.st_mtim.tv_sec >= cutoff_s) continue;
    if (names(reference_a, entry) || names(reference_b, entry)) continue;
    // The folder's own descriptor is closed first; the removal then goes by name through the
    // descriptor of the releases folder. The first failure ends the whole run, so later entries
    // stay untouched.
    folder.reset();
    if (const int err = files::remove_at(dir.get(), name); err != 0) return std::unexpected(error_of(err));
    removed.push_back(entry);
  }
  return removed;
}

std::expected<void, std::error_code> update_daemon_current(const fs::path& data_dir, const fs::path& target) {
  // The process id keeps two processes from sharing a staging link: process 4242 uses
  // ".daemon-current-4242".
  const fs::path staging = data_dir / fmt::format(".daemon-current-{}", ::getpid());
  if (auto replaced = files::replace_symlink(data_dir / "daemon-current", target, staging); !replaced)
    return std::unexpected(error_of(replaced.error().error));
  return {};
}

Status write_launch_agent(const fs::path& plist, std::string_view text) {
  // With these options the plist gets mode 0600 and its folder must already exist; nothing here
  // creates it.
  if (auto written = files::write_atomic(plist, text, daemon_internal::plain_unique()); !written)
    return fail(files::error_text(written.error().error));
  return {};
}

fs::path launchd_error_log_path(const fs::path& home) {
  return home / "Library" / "Logs" / "quorl-host-daemon.launchd.error.log";
}

Result<fs::path> daemon_launch_agent_path() {
  const auto home = env::home();
  if (!home) return fail("no $HOME");
  return *home / "Library" / "LaunchAgents" / std::string(kDaemonPlistName);
}

std::string daemon_startup_diagnostics(const fs::path& home) {
  const fs::path log = launchd_error_log_path(home);
  // A log, not a record: the service may have written much to it.
  auto content = files::read_file(log, files::Links::Refuse, files::kAnySize);
  // A log that is missing, unreadable, a link or not valid UTF-8 just leaves the diagnostics out,
  // since they only add to another failure's message.
  if (!content || !text::is_utf8(*content)) return {};
  // Cut first and trimmed second, so the text shown can be shorter than the limit and its first
  // line may begin in the middle. `trimmed` is a view into `tail`, which must outlive the loop
  // below.
  const std::string tail = text::last_chars(*content, kDiagnosticChars);
  const std::string_view trimmed = text::trim(tail);
  if (trimmed.empty()) return {};
  // The service's own words, and it reads the host key: a line that quotes the key must not reach
  // the owner's message. Line by line, so that the log keeps its lines.
  std::string shown;
  for (const std::string_view line : text::lines(trimmed)) {
    if (!shown.empty()) shown += '\n';
    shown += secrets::peer_error(line);
  }
  return fmt::format("startup log {}:\n{}", path_text(log), shown);
}

bool launchd_points_at_managed_daemon(std::string_view plist_text, const fs::path& data_dir) {
  return names(plist_text, data_dir / "daemon") || names(plist_text, data_dir / "daemon-releases");
}

// The order of the candidates is the order of preference, the user's own copy first. Only
// existence is tested, not whether the file can be run.
std::optional<fs::path> uv_path() {
  const auto home = env::home();
  const fs::path candidates[] = {
      home ? *home / ".local" / "bin" / "uv" : env::system_path("/.local/bin/uv"),
      env::system_path("/opt/homebrew/bin/uv"),
      env::system_path("/usr/local/bin/uv"),
  };
  for (const auto& candidate : candidates)
    if (stat_ok(candidate)) return candidate;
  return std::nullopt;
}
