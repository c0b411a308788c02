#include "tests/kill/writers.h"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <fstream>
#include <vector>

#include "app/cell/cell_backup.h"
#include "app/cell/cell_runtime.h"
#include "app/cell/cell_setup_internal.h"
#include "app/cell/cell_supervisor_internal.h"
#include "app/coordinator/coordinator_enrollment.h"
#include "app/foundation/host_config.h"
#include "app/foundation/uv_ownership.h"
#include "app/host_service/daemon_install.h"
#include "app/host_service/daemon_update.h"
#include "app/host_service/runtime_manifest.h"
#include "app/runtimes/exo_runtime.h"
#include "app/runtimes/training_runtime.h"
#include "app/shell/update.h"
#include "app/signals/signals.h"
#include "app/signals/signals_internal.h"
#include "app/uninstall/factory_uninstall_cleanup.h"
#include "app/vm/lume_linux_image_internal.h"
#include "app/voice/voice_runtime.h"
#include "common/files.h"
#include "common/json.h"
#include "tests/fakes/tar_builder.h"
#include "tests/fakes/versioned_program.h"

namespace kill_test {
namespace {

namespace fs = std::filesystem;

bool file_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

// Settings file, through the enrollment writer: three keys that must come from one write.
Status write_settings(std::uint64_t v) {
  return host_config::write_enrollment(fmt::format("https://c{}.example", v), fmt::format("host-{}", v),
                                       fmt::format("vhk1_key.{}", v));
}

Result<std::uint64_t> read_settings() {
  if (!file_exists(host_config::config_path())) return 0;
  const auto obj = host_config::read_obj_at(host_config::config_path());
  const auto id = obj.value("host_id", std::string());
  if (!id.starts_with("host-")) return fail("settings file damaged: " + obj.dump());
  const std::uint64_t v = std::stoull(id.substr(5));
  if (obj.value("api_key", std::string()) != fmt::format("vhk1_key.{}", v) ||
      obj.value("coordinator_url", std::string()) != fmt::format("https://c{}.example", v))
    return fail("settings file mixes versions: " + obj.dump());
  return v;
}

// A refused settings file set aside: each version is a file cut short, put in place and then set
// aside. Every item set aside must hold one whole version, private; what the reader has checked
// goes, so that the folder stays small over the kills.
std::string cut_short(std::uint64_t v) { return fmt::format(R"({{"host_id": "host-{}")", v); }

Status write_set_aside(std::uint64_t v) {
  auto placed = files::write_atomic(host_config::config_path(), cut_short(v));
  if (!placed) return fail("place a damaged settings file: " + files::error_text(placed.error().error));
  // Each set-aside logs a line: thousands of them would bury the test's own output.
  const int saved_stderr = ::fcntl(2, F_DUPFD_CLOEXEC, 0);
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null >= 0) ::dup2(null, 2);
  auto aside = host_config::set_aside_refused_settings();
  if (saved_stderr >= 0) ::dup2(saved_stderr, 2);
  for (const int fd : {saved_stderr, null})
    if (fd >= 0) ::close(fd);
  if (!aside) return fail(aside.error());
  if (!*aside) return fail("the damaged settings file was not set aside");
  return {};
}

Result<std::uint64_t> read_set_aside() {
  const fs::path settings = host_config::config_path();
  std::uint64_t last = 0;
  const auto version_in = [](const fs::path& path) -> Result<std::uint64_t> {
    auto bytes = files::read_file(path);
    if (!bytes) return fail(path.string() + ": " + bytes.error());
    const std::string_view text = *bytes;
    constexpr std::string_view head = R"({"host_id": "host-)";
    if (!text.starts_with(head) || !text.ends_with('"')) return fail(path.string() + " is no whole version: " + *bytes);
    const std::uint64_t v = std::stoull(std::string(text.substr(head.size())));
    if (text != cut_short(v)) return fail(path.string() + " is no whole version: " + *bytes);
    return v;
  };
  if (file_exists(settings)) {
    auto v = version_in(settings);
    if (!v) return v;
    last = *v;
  }
  std::error_code ec;
  std::vector<fs::path> aside;
  for (const auto& entry : fs::directory_iterator(settings.parent_path(), ec)) {
    if (entry.path().filename().string().starts_with("host_daemon.json.refused-")) aside.push_back(entry.path());
  }
  for (const auto& path : aside) {
    auto v = version_in(path);
    if (!v) return v;
    if ((fs::status(path).permissions() & fs::perms::all) != (fs::perms::owner_read | fs::perms::owner_write)) {
      return fail(path.string() + " is not private");
    }
    last = std::max(last, *v);
    fs::remove(path, ec);
  }
  return last;
}

// Controls, through the validated controls writer: two limits that must come from one write.
Status write_controls(std::uint64_t v) {
  host_config::HostControls wanted = host_config::controls();
  wanted.trainingMemoryLimitBytes = v;
  wanted.trainingDiskLimitBytes = v;
  auto written = host_config::write_controls(wanted);
  if (!written) return fail(written.error());
  return {};
}

Result<std::uint64_t> read_controls() {
  if (!file_exists(host_config::config_path())) return 0;
  const auto obj = host_config::read_obj_at(host_config::config_path());
  if (obj.empty()) return fail("settings file damaged");
  const auto stored = host_config::controls_from(obj);
  if (stored.trainingMemoryLimitBytes != stored.trainingDiskLimitBytes)
    return fail(fmt::format("controls mix versions: {} and {}", stored.trainingMemoryLimitBytes,
                            stored.trainingDiskLimitBytes));
  return stored.trainingMemoryLimitBytes;
}

// Network deferral, through enrollment's writer: on even versions the host waits for the owner's
// approval, on odd ones the step completed; the deferral keys must come with their host id.
Status write_deferral(std::uint64_t v) {
  const std::string host_id = fmt::format("host-{}", v);
  if (v % 2 == 0) {
    auto deferred = coordinator_commands::defer_network_until_approved(host_id);
    if (!deferred) return fail(deferred.error());
    return {};
  }
  return host_config::set_network_enrollment(host_id, true);
}

Result<std::uint64_t> read_deferral() {
  const auto path = host_config::network_marker_path();
  if (!file_exists(path)) return 0;
  const auto obj = host_config::read_obj_at(path);
  const auto id = obj.value("network_enrollment_host_id", std::string());
  if (!id.starts_with("host-")) return fail("network marker damaged: " + obj.dump());
  const std::uint64_t v = std::stoull(id.substr(5));
  const bool deferred = v % 2 == 0;
  if (obj.value("network_enrollment_complete", true) == deferred ||
      obj.contains("network_enrollment_deferred") != deferred ||
      (deferred && obj.value("network_enrollment_deferred_state", std::string()) != "approval"))
    return fail("network marker mixes versions: " + obj.dump());
  return v;
}

// Network marker: the host id and the completion flag must come from one write.
Status write_marker(std::uint64_t v) {
  return host_config::set_network_enrollment(fmt::format("host-{}", v), v % 2 == 0);
}

Result<std::uint64_t> read_marker() {
  const auto path = host_config::network_marker_path();
  if (!file_exists(path)) return 0;
  const auto obj = host_config::read_obj_at(path);
  const auto id = obj.value("network_enrollment_host_id", std::string());
  if (!id.starts_with("host-")) return fail("network marker damaged: " + obj.dump());
  const std::uint64_t v = std::stoull(id.substr(5));
  if (obj.value("network_enrollment_complete", false) != (v % 2 == 0))
    return fail("network marker mixes versions: " + obj.dump());
  return v;
}

// A new enrollment: the settings, then the marker reset to the new host. A kill between the two
// leaves the marker naming the host before; the next start mends it, and from then on both files
// name the same host.
Status write_enrollment_pair(std::uint64_t v) {
  return host_config::store_new_enrollment(fmt::format("https://c{}.example", v), fmt::format("host-{}", v),
                                           fmt::format("vhk1_key.{}", v));
}

Result<std::uint64_t> read_enrollment_pair() {
  auto v = read_settings();
  if (!v || *v == 0) return v;
  if (auto mended = host_config::mend_network_marker(); !mended) return fail("marker not mended: " + mended.error());
  const auto marker = host_config::read_obj_at(host_config::network_marker_path());
  if (marker.value("network_enrollment_host_id", std::string()) != fmt::format("host-{}", *v) ||
      marker.value("network_enrollment_complete", true))
    return fail(fmt::format("the marker disagrees with the settings of host-{}: {}", *v, marker.dump()));
  return v;
}

// Signals spool: one signal reported once per version, so its group's count is the version.
std::filesystem::path spool_path() { return env::data_dir() / "host_app_signals.json"; }

Status write_spool(std::uint64_t) {
  signals::init(signals::Component::HostApp, "0.2.330");
  signals::report_detailed(signals::Component::HostApp, "host_app.ui.kill_test", signals::Severity::Info, std::nullopt,
                           {}, nlohmann::json::object());
  if (!signals::save_spool()) return fail("the spool was not saved");
  return {};
}

Result<std::uint64_t> read_spool() {
  if (!file_exists(spool_path())) return 0;
  auto text = files::read_file(spool_path());
  if (!text) return fail(text.error());
  auto doc = json_text::parse(*text);
  if (!doc || !doc->is_object() || !(*doc)["groups"].is_array() || (*doc)["groups"].size() != 1)
    return fail("spool damaged: " + *text);
  auto group = signals::signal_from_json((*doc)["groups"][0]);
  if (!group) return fail("spool group damaged: " + group.error());
  return group->count;
}

// A number that must appear the same in every field of one version: "{prefix}{N}".
Result<std::uint64_t> number_after(std::string_view prefix, const std::string& value) {
  if (!value.starts_with(prefix)) return fail(fmt::format("damaged field: {}", value));
  try {
    return std::stoull(value.substr(prefix.size()));
  } catch (...) {
    return fail(fmt::format("damaged field: {}", value));
  }
}

// Host runtime manifest: the version, the commit and a digest must come from one write.
std::filesystem::path manifest_path() { return env::data_dir() / std::string(kRuntimeManifestName); }

Status write_manifest(std::uint64_t v) {
  const HostRuntimeManifest m{1,
                              fmt::format("v{}", v),
                              fmt::format("c{}", v),
                              "d",
                              "",
                              {{"glassport-helper", fmt::format("h{}", v)}, {"relay-publisher", "00"}}};
  return refresh_host_runtime_manifest_at(manifest_path(), m);
}

Result<std::uint64_t> read_manifest() {
  if (!file_exists(manifest_path())) return 0;
  auto text = files::read_file(manifest_path());
  if (!text) return fail(text.error());
  auto m = HostRuntimeManifest::parse(*text);
  if (!m) return fail("manifest damaged: " + m.error());
  auto v = number_after("v", m->host_app_version);
  if (!v || number_after("c", m->host_app_commit) != v || number_after("h", m->sidecar_sha256["glassport-helper"]) != v)
    return fail("manifest mixes versions: " + *text);
  return v;
}

// Update-failure record: revision and detail must come from one write.
std::filesystem::path failure_path() { return env::data_dir() / std::string(kUpdateFailureName); }

Status write_failure(std::uint64_t v) {
  (void)surface_daemon_update_failure(fmt::format("r{}", v), fmt::format("d{}", v));
  if (!file_exists(failure_path())) return fail("the failure was not recorded");
  return {};
}

Result<std::uint64_t> read_failure() {
  if (!file_exists(failure_path())) return 0;
  auto text = files::read_file(failure_path());
  if (!text) return fail(text.error());
  auto record = DaemonUpdateFailure::parse(*text);
  if (!record) return fail("failure record damaged: " + record.error());
  auto v = number_after("r", record->revision);
  if (!v || number_after("d", record->detail) != v) return fail("failure record mixes versions: " + *text);
  return v;
}

// Pending marker of the update: the revision and its line feed, whole.
std::filesystem::path pending_path() { return env::data_dir() / std::string(kPendingMarkerName); }

Status write_pending(std::uint64_t v) {
  std::filesystem::create_directories(env::data_dir());
  return mark_daemon_update_pending(env::data_dir(), fmt::format("r{}", v));
}

Result<std::uint64_t> read_pending() {
  if (!file_exists(pending_path())) return 0;
  auto text = files::read_file(pending_path());
  if (!text || !text->ends_with("\n")) return fail("pending marker damaged");
  return number_after("r", text->substr(0, text->size() - 1));
}

// LaunchAgent plist: the interpreter and the release folder must come from one write.
std::filesystem::path agent_path() { return *env::home() / "Library/LaunchAgents" / std::string(kDaemonPlistName); }

Status write_agent(std::uint64_t v) {
  std::filesystem::create_directories(agent_path().parent_path());
  return write_launch_agent(
      agent_path(), render_daemon_plist("<plist><string>__PYTHON__</string><string>__REPO_ROOT__</string></plist>\n",
                                        fmt::format("/p{}", v), fmt::format("/r{}", v), "/h", std::nullopt));
}

Result<std::uint64_t> read_agent() {
  if (!file_exists(agent_path())) return 0;
  auto text = files::read_file(agent_path());
  if (!text) return fail(text.error());
  unsigned long long p = 0, r = 0;
  if (std::sscanf(text->c_str(), "<plist><string>/p%llu</string><string>/r%llu</string></plist>\n", &p, &r) != 2 ||
      p != r || !text->ends_with("</plist>\n"))
    return fail("plist damaged or mixed: " + *text);
  return p;
}

// The two files below are written once and then kept. Odd versions start afresh, even ones write
// again over the kept file: the file then stands for half of the loop, so kills land both while it
// is being made and while it is there, not only in the microseconds between a link and the next
// removal.
bool starts_afresh(std::uint64_t version) { return version % 2 == 1; }

// The uv ownership marker: it must appear whole or not at all.
std::filesystem::path uv_marker_path() { return env::data_dir() / std::string(factory_uninstall::kUvMarkerName); }

Status write_uv_marker(std::uint64_t version) {
  if (starts_afresh(version)) std::filesystem::remove(uv_marker_path());
  return factory_uninstall::record_host_uv_ownership();
}

Result<std::uint64_t> read_uv_marker() {
  if (!file_exists(uv_marker_path())) return 0;
  auto text = files::read_file(uv_marker_path());
  if (!text || *text != factory_uninstall::kUvMarkerContent) return fail("uv ownership marker damaged");
  return 1;
}

// The record of the home folders absent before the host: written once, whole or not at all.
std::filesystem::path home_folders_record_path() {
  return factory_uninstall::app_data_dir_in(*env::home()) / std::string(factory_uninstall::kHomeFoldersRecordName);
}

Status write_home_folders_record(std::uint64_t version) {
  if (starts_afresh(version)) std::filesystem::remove(home_folders_record_path());
  return factory_uninstall::record_home_folders_in(*env::home(), ::geteuid());
}

Result<std::uint64_t> read_home_folders_record() {
  if (!file_exists(home_folders_record_path())) return 0;
  auto text = files::read_file(home_folders_record_path());
  if (!text || !text->starts_with(std::string(factory_uninstall::kHomeFoldersHeader) + "\n") || !text->ends_with("\n"))
    return fail("home-folders record damaged");
  return 1;
}

// Install record of the Linux template: the release and the sequence must come from one write.
std::filesystem::path template_folder() { return *env::home() / ".lume" / "quorl-template-ubuntu-2604-arm64"; }
std::filesystem::path install_record_path() { return template_folder() / ".vantor-ubuntu-install.json"; }

Status write_install_record(std::uint64_t v) {
  const auto folder = template_folder();
  if (!file_exists(folder / "nvram.bin")) {
    std::filesystem::create_directories(folder);
    for (const char* name : {"disk.img", "nvram.bin"})
      if (auto made = files::write_atomic(folder / name, name, files::AtomicOptions::plain()); !made)
        return fail("could not prepare the template folder");
    if (auto made = files::write_atomic(folder / "config.json", R"({"os":"linux"})", files::AtomicOptions::plain());
        !made)
      return fail("could not prepare the template folder");
  }
  const nlohmann::json package = {{"guest_profile", "ubuntu-26.04-arm64"},
                                  {"template_name", "quorl-template-ubuntu-2604-arm64"},
                                  {"release", fmt::format("r{}", v)},
                                  {"archive_bytes", v},
                                  {"archive_sha256", std::string(64, 'a')}};
  return lume_linux_image::write_install_record(folder, {1, package, v % 2 == 0, v});
}

Result<std::uint64_t> read_install_record() {
  if (!file_exists(install_record_path())) return 0;
  auto record = lume_linux_image::read_install_record(template_folder());
  if (!record || !*record) return fail("install record damaged: " + (record ? std::string("gone") : record.error()));
  auto v = number_after("r", (*record)->package.value("release", ""));
  if (!v || (*record)->sequence != *v || (*record)->initialized != (*v % 2 == 0))
    return fail("install record mixes versions");
  return v;
}

// Public key of the Linux template's SSH identity: the whole derived line of one version.
std::filesystem::path public_key_path() { return env::data_dir() / "lume-linux" / "id_ed25519.pub"; }

Status write_public_key(std::uint64_t v) {
  std::filesystem::create_directories(public_key_path().parent_path());
  return lume_linux_image::write_public_key(
      public_key_path().parent_path(), fmt::format("ssh-ed25519 AAAAC3NzaC1lZDI1NTE5{} vantor-host-linux-{}\n", v, v));
}

Result<std::uint64_t> read_public_key() {
  if (!file_exists(public_key_path())) return 0;
  auto text = files::read_file(public_key_path());
  unsigned long long a = 0, b = 0;
  if (!text || std::sscanf(text->c_str(), "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5%llu vantor-host-linux-%llu", &a, &b) != 2 ||
      a != b || !text->ends_with("\n"))
    return fail("public key damaged or mixed");
  return a;
}

// Voice installation record and voice service configuration: each field of a version together.
supervisor_port::SupervisorConfig voice_cell(std::uint64_t generation = 1) {
  return {.cellId = "cell_kill",
          .customerId = 7,
          .generation = generation,
          .dataHome = env::data_dir() / "cells/instances/cell_kill/data"};
}
voice_runtime::Installation voice_record(std::uint64_t v) {
  return {.owner = std::string(voice_runtime::kOwner),
          .cell_id = "cell_kill",
          .customer_id = 7,
          .generation = 1,
          .runtime = std::string(64, 'a'),
          .release = fmt::format("r{}", v),
          .enabled = true,
          .update_automatically = v % 2 == 0,
          .revision = fmt::format("v{}", v)};
}
std::filesystem::path voice_record_path() { return env::data_dir() / "cells/voice/installation.json"; }
std::filesystem::path voice_config_path() { return voice_runtime::config_path(voice_cell()); }
std::filesystem::path voice_status_path() { return voice_runtime::status_path(voice_cell()); }

Status write_voice_record(std::uint64_t v) { return voice_runtime::save_installation(voice_record(v)); }

Result<std::uint64_t> read_voice_record() {
  if (!file_exists(voice_record_path())) return 0;
  auto text = voice_runtime::read_private(voice_record_path());
  if (!text) return fail(text.error());
  auto r = voice_runtime::parse_installation(*text);
  if (!r) return fail("voice record damaged: " + r.error());
  auto v = number_after("r", r->release);
  if (!v || number_after("v", r->revision) != v || r->update_automatically != (*v % 2 == 0))
    return fail("voice record mixes versions: " + *text);
  return v;
}

Status write_voice_config(std::uint64_t v) { return voice_runtime::write_configuration(voice_cell(), voice_record(v)); }

Result<std::uint64_t> read_voice_config() {
  if (!file_exists(voice_config_path())) return 0;
  auto owned = voice_runtime::owned_config(voice_cell());
  if (!owned || !*owned) return fail("voice configuration damaged: " + (owned ? std::string("absent") : owned.error()));
  const auto& c = **owned;
  auto release = json_text::string_member(c, "release");
  auto revision = json_text::string_member(c, "runtime_revision");
  if (!release || !revision) return fail("voice configuration lost its version: " + c.dump());
  auto v = number_after("r", *release);
  if (!v || number_after("v", *revision) != v || !c.contains("credentials"))
    return fail("voice configuration mixes versions: " + c.dump());
  return v;
}

Status write_voice_status(std::uint64_t v) {
  voice_runtime::status_write(voice_cell(), fmt::format("v{}", v), "downloading", v);
  return {};
}

Result<std::uint64_t> read_voice_status() {
  if (!file_exists(voice_status_path())) return 0;
  auto text = voice_runtime::read_private(voice_status_path());
  if (!text) return fail(text.error());
  auto c = json_text::parse(*text);
  if (!c || !c->is_object()) return fail("voice status damaged: " + *text);
  auto revision = json_text::string_member(*c, "runtime_revision");
  if (!revision) return fail("voice status lost its version: " + *text);
  auto v = number_after("v", *revision);
  if (!v || !(*c)["download_percent"].is_number_unsigned() || (*c)["download_percent"].get<std::uint64_t>() != *v)
    return fail("voice status mixes versions: " + *text);
  return v;
}

// Exo status record: the package's digests, team and the detail must come from one write.
std::filesystem::path exo_root() { return env::data_dir() / "llama/engines/exo"; }
std::filesystem::path exo_status_path() { return exo_root() / "runtime-status.json"; }

Status write_exo_status(std::uint64_t v) {
  const exo_runtime::PackageManifest p{std::string(exo_runtime::kPinnedRelease),
                                       "exo.tar.gz",
                                       fmt::format("a{}", v),
                                       fmt::format("r{}", v),
                                       "developer_id",
                                       fmt::format("t{}", v)};
  exo_runtime::write_status(exo_root(), "error", &p, fmt::format("d{}", v));
  return {};
}

Result<std::uint64_t> read_exo_status() {
  if (!file_exists(exo_status_path())) return 0;
  auto text = files::read_file(exo_status_path());
  if (!text) return fail(text.error());
  auto s = exo_runtime::parse_runtime_status(*text);
  if (!s) return fail("exo status damaged: " + s.error());
  auto v = number_after("d", s->detail);
  if (!v || number_after("a", s->archive_sha256) != v || number_after("r", s->runtime_sha256) != v ||
      number_after("t", s->team_id) != v)
    return fail("exo status mixes versions: " + *text);
  return v;
}

// The Cell runtime's status record: the package's digests, team and the detail come from one write.
std::filesystem::path cell_runtime_root() { return *env::home() / ".quorl/cells"; }
std::filesystem::path cell_runtime_status_path() { return cell_runtime_root() / "runtime-status.json"; }

Status write_cell_runtime_status(std::uint64_t v) {
  cell_runtime::PackageManifest p;
  p.archive_sha256 = fmt::format("a{}", v);
  p.manifest_sha256 = fmt::format("m{}", v);
  p.python_sha256 = fmt::format("p{}", v);
  p.team_id = fmt::format("t{}", v);
  cell_runtime::write_status(cell_runtime_root(), "installed", &p, fmt::format("d{}", v));
  return {};
}

Result<std::uint64_t> read_cell_runtime_status() {
  if (!file_exists(cell_runtime_status_path())) return 0;
  auto text = files::read_file(cell_runtime_status_path());
  if (!text) return fail(text.error());
  auto s = cell_runtime::status_from_json(*text);
  if (!s) return fail("Cell runtime status damaged: " + s.error());
  auto v = number_after("d", s->detail);
  if (!v || number_after("a", s->archive_sha256) != v || number_after("m", s->manifest_sha256) != v ||
      number_after("p", s->python_sha256) != v || number_after("t", s->team_id) != v)
    return fail("Cell runtime status mixes versions: " + *text);
  return v;
}

// Training status record, and the copy of an earlier release's record kept beside it.
std::filesystem::path training_root() { return env::data_dir() / "training"; }
std::filesystem::path training_status_path() { return training_root() / "runtime-status.json"; }
constexpr std::string_view kEarlierTraining = training_runtime::kRetainedReleases[1];
std::filesystem::path retained_status_path() {
  return training_root() / fmt::format("runtime-status-{}.json", kEarlierTraining);
}

training_runtime::PackageManifest training_package(std::string release, std::uint64_t v) {
  return {std::move(release), "t.tar.gz", fmt::format("a{}", v), fmt::format("m{}", v), "", v, fmt::format("p{}", v),
          "0.31.3",           "0.7.3",    "developer_id",        fmt::format("t{}", v)};
}

Result<std::uint64_t> training_version_in(const std::filesystem::path& path) {
  if (!file_exists(path)) return 0;
  auto text = files::read_file(path);
  if (!text) return fail(text.error());
  auto s = training_runtime::parse_runtime_status(*text);
  if (!s) return fail("training status damaged: " + s.error());
  auto v = number_after("d", s->detail);
  if (!v || number_after("a", s->archive_sha256) != v || number_after("m", s->manifest_sha256) != v ||
      number_after("p", s->python_sha256) != v || number_after("t", s->team_id) != v)
    return fail("training status mixes versions: " + *text);
  return v;
}

Status write_training_status(std::uint64_t v) {
  const auto p = training_package(std::string(training_runtime::kPinnedRelease), v);
  training_runtime::write_status(training_root(), "installed", &p, fmt::format("d{}", v));
  return {};
}

Result<std::uint64_t> read_training_status() { return training_version_in(training_status_path()); }

Status write_retained_status(std::uint64_t v) {
  const auto p = training_package(std::string(kEarlierTraining), v);
  training_runtime::write_status(training_root(), "installed", &p, fmt::format("d{}", v));
  return training_runtime::preserve_previous_status(training_root());
}

Result<std::uint64_t> read_retained_status() { return training_version_in(retained_status_path()); }

// The application's folder, swapped whole by an update: its executable and its resource must come
// from one archive, and nothing else may be in it.
std::filesystem::path app_folder() { return env::data_dir() / "app" / "vantor-host"; }

// Version v of the program, a release newer than the running one.
std::string app_program(std::uint64_t v) {
  return fakes::versioned_program(fmt::format("1.0.{}", v), fmt::format("program {}", v));
}

Status write_app_folder(std::uint64_t v) {
  const auto folder = app_folder();
  if (!file_exists(folder)) {
    // The first version, made before the driver says it is ready: no kill comes this early.
    std::filesystem::create_directories(folder / "resources");
    std::ofstream(folder / "quorl-host-app") << app_program(0);
    std::ofstream(folder / "resources" / "version") << "0";
  }
  const auto archive = env::data_dir() / fmt::format("app-{}.tar.gz", ::getpid());
  fakes::TarBuilder()
      .file("quorl-host-app", app_program(v), 0755)
      .dir("resources")
      .file("resources/version", std::to_string(v))
      .write(archive);
  return update::install_archive(archive, folder, "quorl-host-app", fmt::format("1.0.{}", v));
}

Result<std::uint64_t> read_app_folder() {
  const auto folder = app_folder();
  if (!file_exists(folder)) return 0;
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  if (names != std::vector<std::string>{"quorl-host-app", "resources"})
    return fail(fmt::format("application folder holds {}", fmt::join(names, ", ")));
  auto program = files::read_file(folder / "quorl-host-app");
  auto version = files::read_file(folder / "resources" / "version");
  if (!program || !version) return fail("application folder lacks a file");
  auto v = number_after("", *version);
  if (!v || *program != app_program(*v))
    return fail(fmt::format("application folder mixes versions: its program is not version {}", *version));
  return v;
}

// The Customer Cell supervisor's configuration, through its private writer: generation and
// customer must come from one write, and the record must still pass the supervisor's reader.
std::filesystem::path cell_config_path() { return *env::home() / ".quorl/cells/supervisor.json"; }

Status write_cell_config(std::uint64_t v) {
  cell_supervisor::CellSupervisorConfig c;
  c.cellId = "cell_kill";
  c.customerId = static_cast<std::int64_t>(v);
  c.generation = v;
  c.runtimeRelease = "cell-2026-09-21.2";
  c.coordinatorRevision = std::string(40, 'a');
  c.coordinatorSchemaVersion = "2026-07-22.2";
  c.supervisorConfigDigest = "sha256:" + std::string(64, 'b');
  c.dataHome = *env::home() / ".quorl/cells/instances/cell_kill/data";
  c.bindHost = "127.0.0.1";
  c.bindPort = 18080;
  c.publicUrl = "https://cell.example";
  c.globalUrl = "https://global.example";
  c.globalSigningKeysJson = R"({"k":"v"})";
  c.migrationMode = v % 2 == 0 ? "source" : "off";
  c.acceptNewSessions = c.acceptAgentTunnels = c.migrationMode == "off";
  auto text = cell_supervisor::config_to_json(c);
  if (!text) return fail(text.error());
  return cell_supervisor::atomic_private_write(cell_config_path(), *text);
}

Result<std::uint64_t> read_cell_config() {
  if (!file_exists(cell_config_path())) return 0;
  auto config = cell_supervisor::read_config(cell_config_path());
  if (!config) return fail(config.error());
  if (static_cast<std::uint64_t>(config->customerId) != config->generation)
    return fail(fmt::format("configuration mixes versions {} and {}", config->customerId, config->generation));
  return config->generation;
}

// The supervisor's status file: updatedAt and consecutiveFailures come from one write.
std::filesystem::path cell_status_path() { return *env::home() / ".quorl/cells/supervisor-status.json"; }

Status write_cell_status(std::uint64_t v) {
  cell_supervisor::CellSupervisorStatus s;
  s.state = "ready";
  s.updatedAt = v;
  s.consecutiveFailures = static_cast<std::uint32_t>(v);
  cell_supervisor::write_status(s);
  return {};
}

Result<std::uint64_t> read_cell_status() {
  if (!file_exists(cell_status_path())) return 0;
  auto text = files::read_file(cell_status_path());
  if (!text) return fail(text.error());
  auto status = cell_supervisor::status_from_json(*text);
  if (!status) return fail(status.error() + ": " + *text);
  if (status->consecutiveFailures != static_cast<std::uint32_t>(status->updatedAt))
    return fail("status file mixes versions: " + *text);
  return status->updatedAt;
}

// The supervisor's LaunchAgent definition, through the fixed-mode writer.
std::filesystem::path cell_agent_path() { return *cell_supervisor::service_definition_path(); }

Status write_cell_agent(std::uint64_t v) {
  return cell_supervisor::atomic_mode_write(
      cell_agent_path(), cell_supervisor::service_definition(fmt::format("/p{}", v), fmt::format("/c{}", v), "/h"));
}

Result<std::uint64_t> read_cell_agent() {
  if (!file_exists(cell_agent_path())) return 0;
  auto text = files::read_file(cell_agent_path());
  if (!text) return fail(text.error());
  const auto p = text->find("<string>/p"), c = text->find("<string>/c");
  if (p == std::string::npos || c == std::string::npos || !text->ends_with("</dict></plist>\n"))
    return fail("definition damaged: " + *text);
  const auto v = std::stoull(text->substr(p + 10)), w = std::stoull(text->substr(c + 10));
  if (v != w) return fail("definition mixes versions: " + *text);
  return v;
}

// Customer Cell setup state: the phase and the migration id name the version in updatedAt.
std::filesystem::path setup_state_path() { return cell_setup::setup_path().value_or("setup.json"); }

Status write_setup_state(std::uint64_t v) {
  cell_setup::CellSetupState s;
  s.phase = fmt::format("p{}", v);
  s.hostId = "host_kill";
  s.sourceAssignment.type = "cell_assignment";
  s.sourceAssignment.schema_version = 1;
  s.sourceAssignment.cell_id = "cell_kill";
  s.sourceAssignment.generation = v;
  s.sourceAssignment.routes = {{cell_contract::RouteKind::direct, "https://cell.example/", 1}};
  s.cellPublicKey = std::string(43, 'A');
  s.migrationPublicKey = std::string(43, 'B');
  s.migrationId = fmt::format("m{}", v);
  s.updatedAt = v;
  return cell_setup::save_state(s);
}

Result<std::uint64_t> read_setup_state() {
  auto loaded = cell_setup::load_state();
  if (!loaded) return fail(loaded.error());
  if (!*loaded) return 0;
  const auto& s = **loaded;
  const std::uint64_t v = s.updatedAt;
  if (s.phase != fmt::format("p{}", v) || s.migrationId != fmt::format("m{}", v) || s.sourceAssignment.generation != v)
    return fail(fmt::format("setup state mixes versions: {}", cell_setup::to_json(s).dump()));
  return v;
}

// Hosted backup status: the id, size and time of one backup name the same version.
std::filesystem::path backup_status_path() { return cell_backup::status_path().value_or("hosted-backup-status.json"); }

Status write_backup_status(std::uint64_t v) {
  return cell_backup::save_status({.configured = true,
                                   .state = "verified",
                                   .backupId = fmt::format("bk_{}", v),
                                   .sizeBytes = v,
                                   .ciphertextDigest = "sha256:" + std::string(64, '0'),
                                   .verifiedAt = v});
}

Result<std::uint64_t> read_backup_status() {
  const auto path = backup_status_path();
  if (!file_exists(path)) return 0;
  auto text = files::read_file(path);
  if (!text) return fail(text.error());
  auto status = cell_backup::status_from_text(*text);
  if (!status) return fail("backup status damaged: " + status.error());
  const std::uint64_t v = status->sizeBytes.value_or(0);
  if (status->backupId != fmt::format("bk_{}", v) || status->verifiedAt != v)
    return fail("backup status mixes versions: " + *text);
  return v;
}

constexpr std::array kWriters = {
    Writer{"settings", &host_config::config_path, &write_settings, &read_settings},
    Writer{"controls", &host_config::config_path, &write_controls, &read_controls},
    Writer{"settings_set_aside", &host_config::config_path, &write_set_aside, &read_set_aside},
    Writer{"network_marker", &host_config::network_marker_path, &write_marker, &read_marker},
    Writer{"network_deferral", &host_config::network_marker_path, &write_deferral, &read_deferral},
    Writer{"new_enrollment", &host_config::config_path, &write_enrollment_pair, &read_enrollment_pair},
    Writer{"signals_spool", &spool_path, &write_spool, &read_spool},
    Writer{"runtime_manifest", &manifest_path, &write_manifest, &read_manifest},
    Writer{"update_failure_record", &failure_path, &write_failure, &read_failure},
    Writer{"update_pending_marker", &pending_path, &write_pending, &read_pending},
    Writer{"launch_agent", &agent_path, &write_agent, &read_agent},
    Writer{"uv_ownership_marker", &uv_marker_path, &write_uv_marker, &read_uv_marker},
    Writer{"home_folders_record", &home_folders_record_path, &write_home_folders_record, &read_home_folders_record},
    Writer{"linux_install_record", &install_record_path, &write_install_record, &read_install_record},
    Writer{"linux_public_key", &public_key_path, &write_public_key, &read_public_key},
    Writer{"exo_status_record", &exo_status_path, &write_exo_status, &read_exo_status},
    Writer{"training_status_record", &training_status_path, &write_training_status, &read_training_status},
    Writer{"retained_training_status", &retained_status_path, &write_retained_status, &read_retained_status},
    Writer{"application_folder", &app_folder, &write_app_folder, &read_app_folder},
    Writer{"cell_supervisor_config", &cell_config_path, &write_cell_config, &read_cell_config},
    Writer{"cell_supervisor_status", &cell_status_path, &write_cell_status, &read_cell_status},
    Writer{"cell_launch_agent", &cell_agent_path, &write_cell_agent, &read_cell_agent},
    Writer{"cell_runtime_status", &cell_runtime_status_path, &write_cell_runtime_status, &read_cell_runtime_status},
    Writer{"cell_setup_state", &setup_state_path, &write_setup_state, &read_setup_state},
    Writer{"hosted_backup_status", &backup_status_path, &write_backup_status, &read_backup_status},
    Writer{"voice_installation_record", &voice_record_path, &write_voice_record, &read_voice_record},
    Writer{"voice_configuration", &voice_config_path, &write_voice_config, &read_voice_config},
    Writer{"voice_status", &voice_status_path, &write_voice_status, &read_voice_status},
};

}  // namespace

const Writer* find_writer(std::string_view name) {
  for (const auto& w : kWriters)
    if (w.name == name) return &w;
  return nullptr;
}

std::span<const Writer> all_writers() { return kWriters; }

}  // namespace kill_test
