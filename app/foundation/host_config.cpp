#include "app/foundation/host_config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <expected>
#include <string>
#include <system_error>
#include <vector>

#include "common/build_constants.h"
#include "common/clock.h"
#include "common/env.h"
#include "common/fd.h"
#include "common/files.h"
#include "common/json.h"
#include "common/text.h"

namespace host_config {
namespace {

std::string step_message(const files::WriteError& e) {
  const std::string cause = files::error_text(e.error);
  switch (e.step) {
    case files::Step::Mkdir: return fmt::format("mkdir ~/.quorl: {}", cause);
    case files::Step::Chmod: return fmt::format("chmod ~/.quorl: {}", cause);
    case files::Step::Stage: return fmt::format("stage host config: {}", cause);
    case files::Step::Write: return fmt::format("write host config: {}", cause);
    case files::Step::Sync: return fmt::format("sync host config: {}", cause);
    case files::Step::Close: return fmt::format("write host config: {}", cause);
    case files::Step::Commit: return fmt::format("commit host config: {}", cause);
  }
  return cause;
}

bool file_exists(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec) && !ec;
}

std::string_view strip_trailing_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

// The atomic write of `obj`, or with `commit` off every step of it but the rename.
Status write_or_stage(const std::filesystem::path& path, const Obj& obj, bool commit) {
  if (path.empty() || !path.has_relative_path()) return fail("host config has no parent directory");
  const std::string bytes = json_text::to_pretty(obj);
  auto lock = writer_lock();
  auto written = files::write_atomic(path, bytes, {.fallback_name = "host_config", .commit = commit});
  if (!written) return fail(step_message(written.error()));
  return {};
}

enum class ReadStep { read, parse };
struct Refusal {
  ReadStep step;
  std::string detail;
};

// The object in the file at `path`, {} when there is none; otherwise the step that refused it and why.
std::expected<Obj, Refusal> read_existing(const std::filesystem::path& path) {
  // No file, or no folder for one: nothing stored yet.
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR)) return Obj::object();
  auto bytes = files::read_file(path);
  if (!bytes) return std::unexpected(Refusal{ReadStep::read, std::move(bytes.error())});
  if (!text::is_utf8(*bytes)) return std::unexpected(Refusal{ReadStep::parse, "stream did not contain valid UTF-8"});
  auto parsed = json_text::parse(*bytes, {.refuse_duplicate_keys = false});
  if (!parsed) return std::unexpected(Refusal{ReadStep::parse, std::move(parsed.error())});
  if (!parsed->is_object()) return std::unexpected(Refusal{ReadStep::parse, "not a JSON object"});
  return std::move(*parsed);
}

// What is wrong with the file, naming it.
std::string refusal_fault(const std::filesystem::path& path, const Refusal& refusal) {
  return fmt::format("the host settings file {} {}: {}", path.string(),
                     refusal.step == ReadStep::read ? "cannot be read" : "is damaged", refusal.detail);
}

// The one wording of a refused settings file, for readers and writers alike: the fault, and the
// commands that set the file aside and start afresh.
std::string refusal_message(const std::filesystem::path& path, const Refusal& refusal) {
  return fmt::format(
      "{}. Set up this Mac again or forget its registration to start afresh; the file is then kept "
      "aside for support.",
      refusal_fault(path, refusal));
}

// "20250314T101500.123456Z": sorts by time, and tells apart two set-asides within a second.
std::string utc_stamp(std::chrono::system_clock::time_point at) {
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(at.time_since_epoch()).count();
  const std::time_t seconds = static_cast<std::time_t>(micros / 1'000'000);
  std::tm utc{};
  ::gmtime_r(&seconds, &utc);
  return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}.{:06}Z", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
                     utc.tm_hour, utc.tm_min, utc.tm_sec, micros % 1'000'000);
}

// The set-aside item may hold the host key: only its owner may read it. Links have no mode of
// their own; a file of another owner keeps its mode (the data folder is private anyway).
void make_private(int dir_fd, const std::string& name) {
  struct stat st {};
  if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
  if (S_ISREG(st.st_mode)) {
    (void)::fchmodat(dir_fd, name.c_str(), 0600, AT_SYMLINK_NOFOLLOW);
  } else if (S_ISDIR(st.st_mode)) {
    (void)::fchmodat(dir_fd, name.c_str(), 0700, AT_SYMLINK_NOFOLLOW);
  }
}

// ---- Set-aside items not yet shown ---------------------------------------------------------------

// A name the set-aside step gives: the settings file's name, ".refused-" and more, one segment.
bool set_aside_name(std::string_view name);

// The names the record holds, in order; none when it cannot be read.
std::vector<std::string> noted_names();

bool item_present(const std::filesystem::path& folder, const std::string& name) {
  struct stat st {};
  return ::lstat((folder / name).c_str(), &st) == 0;
}

// Stores `names`, or removes the record when none is left. Called with the writer lock held.
Status write_noted(const std::vector<std::string>& names) {
  const auto path = set_aside_record_path();
  if (names.empty()) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
      return fail(fmt::format("remove {}: {}", path.string(), files::errno_text()));
    return {};
  }
  auto written =
      files::write_atomic(path, json_text::to_pretty(Obj{{"unshown", names}}), {.fallback_name = "settings_set_aside"});
  if (!written) return fail(fmt::format("write {}: {}", path.string(), files::error_text(written.error().error)));
  return {};
}

// The record with `name` added at the end (or left out), and the names of items no longer there
// dropped. Called with the writer lock held.
Status note_set_aside(const std::filesystem::path& folder, const std::string& name, bool shown) {
  const auto before = noted_names();
  std::vector<std::string> after;
  for (const auto& noted : before) {
    if (noted != name && item_present(folder, noted)) after.push_back(noted);
  }
  if (!shown) after.push_back(name);
  if (after == before) return {};
  return write_noted(after);
}

}  // namespace

std::filesystem::path config_path() { return env::data_dir() / "host_daemon.json"; }

Obj read_obj_at(const std::filesystem::path& path) {
  auto bytes = files::read_file(path);
  if (!bytes || !text::is_utf8(*bytes)) return Obj::object();
  // Other writers (the host service, a person) may repeat a key; the last one wins, as it does
  // for the host service.
  auto parsed = json_text::parse(*bytes, {.refuse_duplicate_keys = false});
  if (!parsed || !parsed->is_object()) return Obj::object();
  return std::move(*parsed);
}

Result<Obj> read_obj_for_update(const std::filesystem::path& path) {
  auto read = read_existing(path);
  if (read) return std::move(*read);
  return fail(refusal_message(path, read.error()));
}

Result<Obj> read_settings() {
  const auto path = config_path();
  auto read = read_existing(path);
  if (read) return std::move(*read);
  return fail(refusal_message(path, read.error()));
}

Result<std::optional<std::filesystem::path>> set_aside_refused_settings() {
  // No writer of ours replaces the file between the look and the move.
  auto lock = writer_lock();
  const auto path = config_path();
  auto read = read_existing(path);
  if (read) return std::nullopt;
  const std::string fault = refusal_fault(path, read.error());
  const auto folder = path.parent_path();
  // The data folder itself is taken only as a real folder, never through a link.
  const fd::Owned dir(::open(folder.empty() ? "." : folder.c_str(), files::kDirFlags));
  if (!dir) return fail(fmt::format("{}; setting it aside failed: {}", fault, files::errno_text()));
  const std::string name = path.filename().string();
  const std::string stamp = utc_stamp(clocks::current().now());
  for (unsigned taken = 0;; ++taken) {
    const std::string aside =
        taken == 0 ? fmt::format("{}.refused-{}", name, stamp) : fmt::format("{}.refused-{}-{}", name, stamp, taken);
    struct stat st {};
    if (::fstatat(dir.get(), aside.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) continue;  // taken: the next
    // Noted before the move: a program that ends right after it (a quit, a crash) still has the
    // item named in the next answer. Without the note the move still goes on: its own answer names it.
    const auto noted = note_set_aside(folder, aside, false);
    if (!noted) std::fprintf(stderr, "%s; not noted: %s\n", fault.c_str(), noted.error().c_str());
    // Neither name is followed when it is a link, and a name already there is never replaced.
    if (::renameat2(dir.get(), name.c_str(), dir.get(), aside.c_str(), RENAME_NOREPLACE) == 0) {
      make_private(dir.get(), aside);
      auto to = folder / aside;
      std::fprintf(stderr, "%s; set aside unchanged as %s\n", fault.c_str(), to.c_str());
      return to;
    }
    const int error = errno;
    if (noted) (void)note_set_aside(folder, aside, true);
    if (error == ENOENT) return std::nullopt;  // gone meanwhile: nothing left to set aside
    if (error != EEXIST) {
      return fail(fmt::format("{}; setting it aside failed: {}", fault, files::error_text(error)));
    }
  }
}

std::filesystem::path set_aside_record_path() { return env::data_dir() / "settings_set_aside.json"; }

namespace {

bool set_aside_name(std::string_view name) {
  const std::string prefix = config_path().filename().string() + ".refused-";
  return name.size() > prefix.size() && name.starts_with(prefix) && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

std::vector<std::string> noted_names() {
  auto bytes = files::read_file(set_aside_record_path());
  if (!bytes || !text::is_utf8(*bytes)) return {};
  auto parsed = json_text::parse(*bytes, {.refuse_duplicate_keys = false});
  if (!parsed || !parsed->is_object()) return {};
  const auto list = parsed->find("unshown");
  if (list == parsed->end() || !list->is_array()) return {};
  std::vector<std::string> names;
  for (const auto& entry : *list) {
    // Only the names this step gives, each once: the record names items beside the settings file.
    if (!entry.is_string() || !set_aside_name(entry.get_ref<const std::string&>())) continue;
    if (std::find(names.begin(), names.end(), entry.get<std::string>()) == names.end())
      names.push_back(entry.get<std::string>());
  }
  return names;
}

}  // namespace

std::vector<std::filesystem::path> unshown_set_asides() {
  const auto folder = config_path().parent_path();
  std::vector<std::filesystem::path> unshown;
  for (const auto& name : noted_names()) {
    if (item_present(folder, name)) unshown.push_back(folder / name);
  }
  return unshown;
}

Status set_aside_shown(const std::string& path) {
  auto lock = writer_lock();
  const auto folder = config_path().parent_path();
  for (const auto& name : noted_names()) {
    if ((folder / name).string() == path) return note_set_aside(folder, name, true);
  }
  return {};
}

std::string set_aside_note(const std::filesystem::path& to) {
  return fmt::format("the refused host settings file was kept aside unchanged as {}", to.string());
}

Status write_json_atomic(const std::filesystem::path& path, const Obj& obj) { return write_or_stage(path, obj, true); }

Status write_obj(const Obj& obj) { return write_json_atomic(config_path(), obj); }

std::unique_lock<std::recursive_mutex> writer_lock() {
  static std::recursive_mutex mutex;
  return std::unique_lock(mutex);
}

namespace {
std::optional<std::string> host_id_in(const Obj& obj) {
  const auto it = obj.find("host_id");
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  auto id = it->get<std::string>();
  if (id.empty()) return std::nullopt;
  return id;
}
}  // namespace

std::optional<std::string> current_host_id() { return host_id_in(read_obj_at(config_path())); }

Result<std::optional<std::string>> read_host_id() {
  auto settings = read_settings();
  if (!settings) return fail(std::move(settings.error()));
  return host_id_in(*settings);
}

namespace {
std::optional<std::string> host_key_in(const Obj& obj) {
  const auto it = obj.find("api_key");
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  const auto& key = it->get_ref<const std::string&>();
  const std::string prefix = build_constants::host_key_prefix();
  if (key.size() < 5 || key.compare(0, 5, prefix, 0, 5) != 0 || prefix.size() < 5) return std::nullopt;
  if (key.find('.') == std::string::npos) return std::nullopt;
  return key;
}
}  // namespace

std::optional<std::string> current_host_key() { return host_key_in(read_obj_at(config_path())); }

Result<std::optional<std::string>> read_host_key() {
  auto settings = read_settings();
  if (!settings) return fail(std::move(settings.error()));
  return host_key_in(*settings);
}

std::string host_profile() { return "personal"; }

Status write_enrollment(const std::string& coordinator_url, const std::string& host_id, const std::string& host_key) {
  auto lock = writer_lock();
  auto read = read_obj_for_update(config_path());
  if (!read) return fail(read.error());
  auto obj = std::move(*read);
  obj["coordinator_url"] = coordinator_url;
  obj["host_id"] = host_id;
  obj["api_key"] = host_key;
  if (!obj.contains("vm_backend")) obj["vm_backend"] = "lume";
  if (!obj.contains("host_profile")) obj["host_profile"] = "personal";
  return write_obj(obj);
}

Status check_settings_update() {
  auto lock = writer_lock();
  auto read = read_obj_for_update(config_path());
  if (!read) return fail(read.error());
  return write_or_stage(config_path(), *read, false);
}

Status store_new_enrollment(const std::string& coordinator_url, const std::string& host_id,
                            const std::string& host_key) {
  auto lock = writer_lock();
  if (auto written = write_enrollment(coordinator_url, host_id, host_key); !written) return written;
  return set_network_enrollment(host_id, false);
}

Status clear_enrollment() {
  auto lock = writer_lock();
  const auto path = config_path();
  if (!file_exists(path)) return {};
  auto obj = read_obj_for_update(path);
  if (!obj) return fail(obj.error());
  (*obj)["host_id"] = "";
  (*obj)["api_key"] = "";
  return write_obj(*obj);
}

Result<bool> migrate_coordinator_url(const std::string& old_base, const std::string& new_base) {
  auto lock = writer_lock();
  const auto path = config_path();
  if (!file_exists(path)) return false;
  auto read = read_obj_for_update(path);
  if (!read) return std::unexpected(read.error());
  auto obj = std::move(*read);
  const auto it = obj.find("coordinator_url");
  if (it == obj.end() || !it->is_string()) return false;
  const auto stored = strip_trailing_slashes(text::trim(it->get_ref<const std::string&>()));
  if (stored != strip_trailing_slashes(old_base)) return false;
  obj["coordinator_url"] = new_base;
  if (auto written = write_obj(obj); !written) return std::unexpected(written.error());
  return true;
}

}  // namespace host_config

bool host_state_exists() {
  const auto data = env::home_data_dir();
  std::error_code ec;
  return data && std::filesystem::exists(*data, ec) && !ec;
}
