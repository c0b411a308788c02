/*
 * Writes and reads back the host's persisted files by version number, for tests that kill a writer
 * midway. A table row names a file, says how version N is written through the product's own code
 * and how N is recovered from the disk. The driver looks a row up by name and writes versions 1,
 * 2, 3 and on; after the kill the test reads the version back and writes the next one. Most
 * records carry N in several fields, so fields that disagree show a mix of two writes. An answer
 * of 0 stands for nothing written yet.
 */
#include "tests/kill/writers.h"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <fstream>
#include <initializer_list>
#include <optional>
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
using Version = Result<std::uint64_t>;

bool file_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

// Hands the file's text to `check`; a file that is not there yet is version 0.
template <class Check>
Version when_present(const fs::path& path, Check check) {
  // Only a missing file is version 0. An empty or half-written one goes on to `check`, which has
  // to refuse it, and one that cannot be read is a fault naming the path.
  if (!file_exists(path)) return 0;
  auto text = files::read_file(path);
  if (!text) return fail(path.string() + ": " + text.error());
  return check(*text);
}

// The same, for the files only their owner may read.
template <class Check>
Version when_private_present(const fs::path& path, Check check) {
  if (!file_exists(path)) return 0;
  auto text = voice_runtime::read_private(path);
  if (!text) return fail(path.string() + ": " + text.error());
  return check(*text);
}

// One field of a version: "{prefix}{N}".
struct Field {
  std::string_view prefix;
  std::string_view value;
};

// With prefix "v", "v12" gives 12, while "x12" is refused by the prefix test and a bare "v" by the
// exception std::stoull throws when it finds no digit. An empty prefix takes the value as the
// number itself, which the application folder's version file uses.
Version number_after(std::string_view prefix, std::string_view value) {
  if (!value.starts_with(prefix)) return fail(fmt::format("damaged field: {}", value));
  try {
    return std::stoull(std::string(value.substr(prefix.size())));
  } catch (...) {
    return fail(fmt::format("damaged field: {}", value));
  }
}

// The version every field names; a fault when one is damaged or they name different versions.
Version one_version(std::initializer_list<Field> fields) {
  // Holds the version of the fields read so far; the first field sets it. {"r", "r7"} with {"d",
  // "d7"} answers 7; with {"d", "d6"} the second field no longer matches and the fault names 7 and
  // 6.
  std::optional<std::uint64_t> seen;
  for (const auto& field : fields) {
    auto v = number_after(field.prefix, field.value);
    if (!v) return v;
    if (seen && *seen != *v) return fail(fmt::format("fields name versions {} and {}", *seen, *v));
    seen = *v;
  }
  return seen.value_or(0);
}

// The host id "host-N" of a settings or marker file, as N.
Version host_number(const nlohmann::json& obj, std::string_view key, std::string_view what) {
  // A missing key reads as empty text, which lacks the "host-" start and is refused as damage. For
  // "host-12" the five characters of the prefix are skipped and 12 is the answer.
  const auto id = obj.value(std::string(key), std::string());
  if (!id.starts_with("host-")) return fail(fmt::format("{} damaged: {}", what, obj.dump()));
  return std::stoull(id.substr(5));
}

// The settings, through the enrollment writer: three keys that must come from one write.
Status write_settings(std::uint64_t v) {
  // Version 3 puts a 3 into the address, the id host-3 and the key vhk1_key.3, so the reader can
  // work out from the id what the other two must be.
  return host_config::write_enrollment(fmt::format("https://c{}.example", v), fmt::format("host-{}", v),
                                       fmt::format("vhk1_key.{}", v));
}

Version read_settings() {
  if (!file_exists(host_config::config_path())) return 0;
  const auto obj = host_config::read_obj_at(host_config::config_path());
  auto v = host_number(obj, "host_id", "settings file");
  // The host id gives the number, and the other two values are rebuilt from it and compared whole.
  // The id host-12 beside a key ending in .11 is a mix, and so is one beside a key that lost its
  // last digit. A fault from `host_number` skips the comparison and is returned as it is.
  if (v && (obj.value("api_key", std::string()) != fmt::format("vhk1_key.{}", *v) ||
            obj.value("coordinator_url", std::string()) != fmt::format("https://c{}.example", *v)))
    return fail("settings file mixes versions: " + obj.dump());
  return v;
}

// A refused settings file is set aside as it was: version N of it is this file cut short.
std::string cut_short(std::uint64_t v) { return fmt::format(R"({{"host_id": "host-{}")", v); }

Version cut_short_version(const fs::path& path) {
  auto bytes = files::read_file(path);
  if (!bytes) return fail(path.string() + ": " + bytes.error());
  const std::string_view text = *bytes;
  constexpr std::string_view head = R"({"host_id": "host-)";
  // The text for version 12 ends right after the quote that closes host-12, with no brace behind
  // it, so a complete JSON object is refused here as much as a shorter piece.
  if (!text.starts_with(head) || !text.ends_with('"')) return fail(path.string() + " is no whole version: " + *bytes);
  const std::uint64_t v = std::stoull(std::string(text.substr(head.size())));
  // std::stoull stops at the closing quote and would overlook what follows the digits. Building
  // the text again from the number and comparing it whole lets nothing else through, not even a
  // leading zero.
  if (text != cut_short(v)) return fail(path.string() + " is no whole version: " + *bytes);
  return v;
}

// Runs `step` with standard error sent nowhere: the step logs a line each time, and thousands of
// them would bury the test's own output.
template <class Step>
auto quietly(Step step) {
  // The saved copy is closed on exec, so a program started by the step does not inherit it. The
  // redirection covers the whole process while the step runs, including what other threads write
  // to standard error.
  const int saved_stderr = ::fcntl(2, F_DUPFD_CLOEXEC, 0);
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null >= 0) ::dup2(null, 2);
  // The step has to return a value and must not throw, because standard error is put back only by
  // the lines that follow.
  auto result = step();
  if (saved_stderr >= 0) ::dup2(saved_stderr, 2);
  for (const int fd : {saved_stderr, null})
    if (fd >= 0) ::close(fd);
  return result;
}

// The files below are written once and then kept. Odd versions start afresh, even ones write again
// over the kept file: the file then stands for half of the loop, so kills land both while it is
// being made and while it is there, not only in the microseconds between a link and the next
// removal.
bool starts_afresh(std::uint64_t version) { return version % 2 == 1; }

// The paths are functions because the table is a compile-time constant, while the folders are
// known only at run time; the driver sets its home in main, before its first write.
std::filesystem::path spool_path() { return env::data_dir() / "host_app_signals.json"; }
std::filesystem::path manifest_path() { return env::data_dir() / std::string(kRuntimeManifestName); }
std::filesystem::path failure_path() { return env::data_dir() / std::string(kUpdateFailureName); }
std::filesystem::path pending_path() { return env::data_dir() / std::string(kPendingMarkerName); }
std::filesystem::path agent_path() { return *env::home() / "Library/LaunchAgents" / std::string(kDaemonPlistName); }
std::filesystem::path uv_marker_path() { return env::data_dir() / std::string(factory_uninstall::kUvMarkerName); }
std::filesystem::path home_folders_record_path() {
  return factory_uninstall::app_data_dir_in(*env::home()) / std::string(factory_uninstall::kHomeFoldersRecordName);
}
// The last part is the same name that the install record's package carries as template_name;
// change both together.
std::filesystem::path template_folder() { return *env::home() / ".lume" / "quorl-template-ubuntu-2604-arm64"; }
std::filesystem::path install_record_path() { return template_folder() / ".vantor-ubuntu-install.json"; }
std::filesystem::path public_key_path() { return env::data_dir() / "lume-linux" / "id_ed25519.pub"; }
std::filesystem::path exo_root() { return env::data_dir() / "llama/engines/exo"; }
std::filesystem::path exo_status_path() { return exo_root() / "runtime-status.json"; }
std::filesystem::path cell_runtime_root() { return *env::home() / ".quorl/cells"; }
std::filesystem::path cell_runtime_status_path() { return cell_runtime_root() / "runtime-status.json"; }
std::filesystem::path cell_config_path() { return *env::home() / ".quorl/cells/supervisor.json"; }
std::filesystem::path cell_status_path() { return *env::home() / ".quorl/cells/supervisor-status.json"; }
std::filesystem::path cell_agent_path() { return *cell_supervisor::service_definition_path(); }
std::filesystem::path setup_state_path() { return cell_setup::setup_path().value_or("setup.json"); }
std::filesystem::path backup_status_path() { return cell_backup::status_path().value_or("hosted-backup-status.json"); }

// Training status record, and the copy of an earlier release's record kept beside it.
std::filesystem::path training_root() { return env::data_dir() / "training"; }
std::filesystem::path training_status_path() { return training_root() / "runtime-status.json"; }
// Names the release both in the record written for the retained copy and in that copy's file name.
// Two different releases here would make the reader look for another file than the one written.
constexpr std::string_view kEarlierTraining = training_runtime::kRetainedReleases[1];
std::filesystem::path retained_status_path() {
  return training_root() / fmt::format("runtime-status-{}.json", kEarlierTraining);
}

// Spreads v over the archive, manifest and Python digests, the team and the detail, each under its
// own letter: version 4 writes a4, m4, p4, t4 and d4. The same helper serves the pinned release
// and the earlier one, as `release` says.
Status write_training(std::string_view release, std::uint64_t v) {
  const training_runtime::PackageManifest p{std::string(release),
                                            "t.tar.gz",
                                            fmt::format("a{}", v),
                                            fmt::format("m{}", v),
                                            "",
                                            v,
                                            fmt::format("p{}", v),
                                            "0.31.3",
                                            "0.7.3",
                                            "developer_id",
                                            fmt::format("t{}", v)};
  training_runtime::write_status(training_root(), "installed", &p, fmt::format("d{}", v));
  return {};
}

// Shared by the current record and the retained copy, which go through the same parser. It first
// has to accept the whole text; only then are the five fields compared.
Version training_version_in(const fs::path& path) {
  return when_present(path, [](const std::string& text) -> Version {
    auto s = training_runtime::parse_runtime_status(text);
    if (!s) return fail("training status damaged: " + s.error());
    auto v = one_version({{"d", s->detail},
                          {"a", s->archive_sha256},
                          {"m", s->manifest_sha256},
                          {"p", s->python_sha256},
                          {"t", s->team_id}});
    if (!v) return fail("training status mixes versions: " + text);
    return v;
  });
}

// The application's folder, swapped whole by an update.
std::filesystem::path app_folder() { return env::data_dir() / "app" / "vantor-host"; }

// Version v of the program, a release newer than the running one.
std::string app_program(std::uint64_t v) {
  // Version 5 is program 1.0.5 with the text "program 5". The reader calls this again with the
  // number it found and compares the result with the installed program byte by byte.
  return fakes::versioned_program(fmt::format("1.0.{}", v), fmt::format("program {}", v));
}

// The voice service of one Cell, and version v of its installation record.
supervisor_port::SupervisorConfig voice_cell() {
  // The identity stays fixed while versions change, so each write lands on the same configuration
  // and status files. `voice_record` repeats the cell id, customer and generation; change them
  // together.
  return {.cellId = "cell_kill",
          .customerId = 7,
          .generation = 1,
          .dataHome = env::data_dir() / "cells/instances/cell_kill/data"};
}
// The release and the revision carry the number, and update_automatically carries whether it is
// even: version 4 gives r4, v4 and true, version 5 gives r5, v5 and false.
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

// One row per persisted file: where it lives, how version N is written through the product's own
// writer, and how a reader tells one whole version from a mix or a damaged file.
constexpr std::array kWriters = {
    // Three keys that must come from one write.
    Writer{"settings", &host_config::config_path, &write_settings, &read_settings},
    // Two limits that must come from one write, through the validated controls writer.
    Writer{"controls", &host_config::config_path,
           [](std::uint64_t v) -> Status {
             // Starts from the controls now in force, so the write changes the two limits and
             // hands the others back as they were.
             host_config::HostControls wanted = host_config::controls();
             wanted.trainingMemoryLimitBytes = v;
             wanted.trainingDiskLimitBytes = v;
             auto written = host_config::write_controls(wanted);
             if (!written) return fail(written.error());
             return {};
           },
           []() -> Version {
             if (!file_exists(host_config::config_path())) return 0;
             const auto obj = host_config::read_obj_at(host_config::config_path());
             // The file is there, so an object without keys cannot be a version; without this test
             // the two limits would be taken from an empty object and might agree with each other.
             if (obj.empty()) return fail("settings file damaged");
             const auto stored = host_config::controls_from(obj);
             if (stored.trainingMemoryLimitBytes != stored.trainingDiskLimitBytes)
               return fail(fmt::format("controls mix versions: {} and {}", stored.trainingMemoryLimitBytes,
                                       stored.trainingDiskLimitBytes));
             return stored.trainingMemoryLimitBytes;
           }},
    // A damaged settings file put in place and then set aside. Every item set aside must hold one
    // whole version, private, and be named as not yet shown whenever the writer ended; what the
    // reader has checked is shown and goes, so the folder stays small.
    Writer{"settings_set_aside", &host_config::config_path,
           [](std::uint64_t v) -> Status {
             // Each call makes its own damaged file first, so there is something to set aside. A
             // kill can land after this step and before the next, which is why the reader accepts
             // the damaged text in the settings file too.
             auto placed = files::write_atomic(host_config::config_path(), cut_short(v));
             if (!placed) return fail("place a damaged settings file: " + files::error_text(placed.error().error));
             auto aside = quietly([] { return host_config::set_aside_refused_settings(); });
             if (!aside) return fail(aside.error());
             if (!*aside) return fail("the damaged settings file was not set aside");
             return {};
           },
           []() -> Version {
             const fs::path settings = host_config::config_path();
             std::uint64_t last = 0;
             if (file_exists(settings)) {
               auto v = cut_short_version(settings);
               if (!v) return v;
               last = *v;
             }
             std::error_code ec;
             // The paths are collected before the first is checked, since the loop below removes
             // files, and a directory changed during its own walk may or may not show the change.
             std::vector<fs::path> aside;
             for (const auto& entry : fs::directory_iterator(settings.parent_path(), ec))
               if (entry.path().filename().string().starts_with("host_daemon.json.refused-"))
                 aside.push_back(entry.path());
             // Read once, before the loop reports the first item as shown, so that each path is
             // looked up in the list as the killed writer left it.
             const auto unshown = host_config::unshown_set_asides();
             for (const auto& path : aside) {
               auto v = cut_short_version(path);
               if (!v) return v;
               // Only the nine read, write and execute bits are compared, and they must be exactly
               // 0600: 0640 fails, and so does 0400.
               if ((fs::status(path).permissions() & fs::perms::all) !=
                   (fs::perms::owner_read | fs::perms::owner_write))
                 return fail(path.string() + " is not private");
               if (std::find(unshown.begin(), unshown.end(), path) == unshown.end())
                 return fail(path.string() + " is set aside and named nowhere");
               // Keeps the highest version, because the folder can hold several set-aside files
               // and a directory walk gives them in no particular order.
               last = std::max(last, *v);
               if (auto shown = host_config::set_aside_shown(path.string()); !shown) return fail(shown.error());
               fs::remove(path, ec);
             }
             return last;
           }},
    // The host id and the completion flag must come from one write.
    Writer{"network_marker", &host_config::network_marker_path,
           [](std::uint64_t v) { return host_config::set_network_enrollment(fmt::format("host-{}", v), v % 2 == 0); },
           []() -> Version {
             if (!file_exists(host_config::network_marker_path())) return 0;
             const auto obj = host_config::read_obj_at(host_config::network_marker_path());
             auto v = host_number(obj, "network_enrollment_host_id", "network marker");
             // The flag must say whether the number is even: host-6 needs true and host-7 false. A
             // missing flag counts as false, so it is a fault for host-6.
             if (v && obj.value("network_enrollment_complete", false) != (*v % 2 == 0))
               return fail("network marker mixes versions: " + obj.dump());
             return v;
           }},
    // Through enrollment's writer: on even versions the host waits for the owner's approval, on odd
    // ones the step completed; the deferral keys must come with their host id.
    Writer{"network_deferral", &host_config::network_marker_path,
           [](std::uint64_t v) -> Status {
             // The two cases alternate, so successive writes turn a deferred marker into a
             // completed one or the reverse, and a kill can catch the deferral keys being added as
             // well as being removed.
             const std::string host_id = fmt::format("host-{}", v);
             if (v % 2 == 0) {
               auto deferred = coordinator_commands::defer_network_until_approved(host_id);
               if (!deferred) return fail(deferred.error());
               return {};
             }
             return host_config::set_network_enrollment(host_id, true);
           },
           []() -> Version {
             if (!file_exists(host_config::network_marker_path())) return 0;
             const auto obj = host_config::read_obj_at(host_config::network_marker_path());
             auto v = host_number(obj, "network_enrollment_host_id", "network marker");
             if (!v) return v;
             const bool deferred = *v % 2 == 0;
             // For host-8 the completion flag must be false, the deferral key present and its
             // state "approval"; for host-9 the flag is true and a deferral key left over from
             // host-8 is a fault. The default of true makes a missing flag a fault for host-8.
             if (obj.value("network_enrollment_complete", true) == deferred ||
                 obj.contains("network_enrollment_deferred") != deferred ||
                 (deferred && obj.value("network_enrollment_deferred_state", std::string()) != "approval"))
               return fail("network marker mixes versions: " + obj.dump());
             return v;
           }},
    // The settings, then the marker reset to the new host. A kill between the two leaves the marker
    // naming the host before; the next start mends it, and from then on both name the same host.
    Writer{"new_enrollment", &host_config::config_path,
           [](std::uint64_t v) {
             return host_config::store_new_enrollment(fmt::format("https://c{}.example", v), fmt::format("host-{}", v),
                                                      fmt::format("vhk1_key.{}", v));
           },
           []() -> Version {
             auto v = read_settings();
             // Without settings there is no host to mend the marker to, so version 0 goes back
             // before the marker is touched.
             if (!v || *v == 0) return v;
             if (auto mended = host_config::mend_network_marker(); !mended)
               return fail("marker not mended: " + mended.error());
             const auto marker = host_config::read_obj_at(host_config::network_marker_path());
             // The settings decide: after the mending the marker must name their host, with the
             // step not completed. The default of true makes a marker without the flag a fault.
             if (marker.value("network_enrollment_host_id", std::string()) != fmt::format("host-{}", *v) ||
                 marker.value("network_enrollment_complete", true))
               return fail(fmt::format("the marker disagrees with the settings of host-{}: {}", *v, marker.dump()));
             return v;
           }},
    // One signal reported once per version, so its group's count is the version.
    Writer{"signals_spool", &spool_path,
           [](std::uint64_t) -> Status {
             signals::init(signals::Component::HostApp, "0.2.330");
             signals::report_detailed(signals::Component::HostApp, "host_app.ui.kill_test", signals::Severity::Info,
                                      std::nullopt, {}, nlohmann::json::object());
             // The number passed in is not used: each call reports the same signal once more, and
             // the reader takes the count stored for it. A spool that was not saved ends the
             // writer with a fault.
             if (!signals::save_spool()) return fail("the spool was not saved");
             return {};
           },
           []() {
             return when_present(spool_path(), [](const std::string& text) -> Version {
               auto doc = json_text::parse(text);
               // The object test comes first because looking up a key in a list or a number
               // throws. A missing "groups" then turns up as null and fails the array test. More
               // than one group is damage, since the writer reports a single kind of signal.
               if (!doc || !doc->is_object() || !(*doc)["groups"].is_array() || (*doc)["groups"].size() != 1)
                 return fail("spool damaged: " + text);
               auto group = signals::signal_from_json((*doc)["groups"][0]);
               if (!group) return fail("spool group damaged: " + group.error());
               return group->count;
             });
           }},
    // The version, the commit and a digest must come from one write.
    Writer{"runtime_manifest", &manifest_path,
           [](std::uint64_t v) {
             const HostRuntimeManifest m{1,
                                         fmt::format("v{}", v),
                                         fmt::format("c{}", v),
                                         "d",
                                         "",
                                         {{"glassport-helper", fmt::format("h{}", v)}, {"relay-publisher", "00"}}};
             return refresh_host_runtime_manifest_at(manifest_path(), m);
           },
           []() {
             return when_present(manifest_path(), [](const std::string& text) -> Version {
               auto m = HostRuntimeManifest::parse(text);
               if (!m) return fail("manifest damaged: " + m.error());
               // Version 4 wrote v4, c4 and the helper's digest h4. A manifest with v4, c4 and h3
               // can still parse well but is a mix, and the fault then shows the whole text.
               auto v = one_version({{"v", m->host_app_version},
                                     {"c", m->host_app_commit},
                                     {"h", m->sidecar_sha256["glassport-helper"]}});
               if (!v) return fail("manifest mixes versions: " + text);
               return v;
             });
           }},
    // Revision and detail must come from one write.
    Writer{"update_failure_record", &failure_path,
           [](std::uint64_t v) -> Status {
             (void)surface_daemon_update_failure(fmt::format("r{}", v), fmt::format("d{}", v));
             if (!file_exists(failure_path())) return fail("the failure was not recorded");
             return {};
           },
           []() {
             return when_present(failure_path(), [](const std::string& text) -> Version {
               auto record = DaemonUpdateFailure::parse(text);
               if (!record) return fail("failure record damaged: " + record.error());
               auto v = one_version({{"r", record->revision}, {"d", record->detail}});
               if (!v) return fail("failure record mixes versions: " + text);
               return v;
             });
           }},
    // The revision and its line feed, whole.
    Writer{"update_pending_marker", &pending_path,
           [](std::uint64_t v) {
             // The marker goes straight into the data folder, which may not be there on the first
             // write; on later calls this does nothing.
             std::filesystem::create_directories(env::data_dir());
             return mark_daemon_update_pending(env::data_dir(), fmt::format("r{}", v));
           },
           []() {
             return when_present(pending_path(), [](const std::string& text) -> Version {
               // The line feed is the last byte of the marker. Without this test "r12" cut to "r1"
               // would pass as version 1, because it still has the prefix and a number.
               if (!text.ends_with("\n")) return fail("pending marker damaged");
               return number_after("r", std::string_view(text).substr(0, text.size() - 1));
             });
           }},
    // The interpreter and the release folder must come from one write.
    Writer{"launch_agent", &agent_path,
           [](std::uint64_t v) {
             std::filesystem::create_directories(agent_path().parent_path());
             return write_launch_agent(
                 agent_path(),
                 render_daemon_plist("<plist><string>__PYTHON__</string><string>__REPO_ROOT__</string></plist>\n",
                                     fmt::format("/p{}", v), fmt::format("/r{}", v), "/h", std::nullopt));
           },
           []() {
             return when_present(agent_path(), [](const std::string& text) -> Version {
               // The count from sscanf only tells that both numbers were read, not that the text
               // behind the second one was there, so the ending is tested apart. /p5 with /r5 is
               // version 5, and /p5 with /r4 is a mix.
               unsigned long long p = 0, r = 0;
               if (std::sscanf(text.c_str(), "<plist><string>/p%llu</string><string>/r%llu</string></plist>\n", &p,
                               &r) != 2 ||
                   p != r || !text.ends_with("</plist>\n"))
                 return fail("plist damaged or mixed: " + text);
               return p;
             });
           }},
    // Written once and kept: it must appear whole or not at all.
    Writer{"uv_ownership_marker", &uv_marker_path,
           [](std::uint64_t v) {
             if (starts_afresh(v)) std::filesystem::remove(uv_marker_path());
             return factory_uninstall::record_host_uv_ownership();
           },
           []() {
             return when_present(uv_marker_path(), [](const std::string& text) -> Version {
               if (text != factory_uninstall::kUvMarkerContent) return fail("uv ownership marker damaged");
               // The content carries no number, so 1 only means present and whole. After it the
               // test writes version 2, which is even and goes over the kept file; after an answer
               // of 0 it writes version 1, which starts afresh.
               return 1;
             });
           }},
    // The home folders absent before the host: written once and kept, whole or not at all.
    Writer{"home_folders_record", &home_folders_record_path,
           [](std::uint64_t v) {
             if (starts_afresh(v)) std::filesystem::remove(home_folders_record_path());
             return factory_uninstall::record_home_folders_in(*env::home(), ::geteuid());
           },
           []() {
             return when_present(home_folders_record_path(), [](const std::string& text) -> Version {
               // What stands between the header and the end depends on the home, so only the first
               // line and the closing line feed are checked; a text cut inside a line lacks the
               // latter.
               if (!text.starts_with(std::string(factory_uninstall::kHomeFoldersHeader) + "\n") ||
                   !text.ends_with("\n"))
                 return fail("home-folders record damaged");
               return 1;
             });
           }},
    // The Linux template's install record: the release and the sequence must come from one write.
    Writer{"linux_install_record", &install_record_path,
           [](std::uint64_t v) -> Status {
             const auto folder = template_folder();
             // The template's own files are made once; later calls find nvram.bin and go straight
             // to the record. The disk image and nvram.bin hold just their own names.
             if (!file_exists(folder / "nvram.bin")) {
               std::filesystem::create_directories(folder);
               for (const char* name : {"disk.img", "nvram.bin"})
                 if (auto made = files::write_atomic(folder / name, name, files::AtomicOptions::plain()); !made)
                   return fail("could not prepare the template folder");
               if (auto made =
                       files::write_atomic(folder / "config.json", R"({"os":"linux"})", files::AtomicOptions::plain());
                   !made)
                 return fail("could not prepare the template folder");
             }
             const nlohmann::json package = {{"guest_profile", "ubuntu-26.04-arm64"},
                                             {"template_name", "quorl-template-ubuntu-2604-arm64"},
                                             {"release", fmt::format("r{}", v)},
                                             {"archive_bytes", v},
                                             {"archive_sha256", std::string(64, 'a')}};
             // After the fixed 1 and the package come the initialized flag and the sequence:
             // version 4 stores r4, true and 4, version 5 stores r5, false and 5.
             return lume_linux_image::write_install_record(folder, {1, package, v % 2 == 0, v});
           },
           []() -> Version {
             if (!file_exists(install_record_path())) return 0;
             auto record = lume_linux_image::read_install_record(template_folder());
             if (!record || !*record)
               return fail("install record damaged: " + (record ? std::string("gone") : record.error()));
             auto v = number_after("r", (*record)->package.value("release", ""));
             // The order matters: the later tests use *v, which exists only when the release could
             // be read.
             if (!v || (*record)->sequence != *v || (*record)->initialized != (*v % 2 == 0))
               return fail("install record mixes versions");
             return v;
           }},
    // The Linux template's SSH public key: the whole derived line of one version.
    Writer{"linux_public_key", &public_key_path,
           [](std::uint64_t v) {
             // The number stands twice in the line, at the end of the key text and at the end of
             // the comment, so a line joined from two versions disagrees with itself.
             std::filesystem::create_directories(public_key_path().parent_path());
             return lume_linux_image::write_public_key(
                 public_key_path().parent_path(),
                 fmt::format("ssh-ed25519 AAAAC3NzaC1lZDI1NTE5{} vantor-host-linux-{}\n", v, v));
           },
           []() {
             return when_present(public_key_path(), [](const std::string& text) -> Version {
               unsigned long long a = 0, b = 0;
               // The fixed key text ends in a 5 that belongs to the pattern: for version 12 the
               // line reads NTE512, the pattern takes NTE5 and the number read is 12. The closing
               // line feed is tested apart, as the count of 2 does not cover it.
               if (std::sscanf(text.c_str(), "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5%llu vantor-host-linux-%llu", &a, &b) !=
                       2 ||
                   a != b || !text.ends_with("\n"))
                 return fail("public key damaged or mixed");
               return a;
             });
           }},
    // The package's digests, team and the detail must come from one write.
    Writer{"exo_status_record", &exo_status_path,
           [](std::uint64_t v) -> Status {
             const exo_runtime::PackageManifest p{std::string(exo_runtime::kPinnedRelease),
                                                  "exo.tar.gz",
                                                  fmt::format("a{}", v),
                                                  fmt::format("r{}", v),
                                                  "developer_id",
                                                  fmt::format("t{}", v)};
             // No result is taken from this call, so a write that did not land shows only when the
             // file is read.
             exo_runtime::write_status(exo_root(), "error", &p, fmt::format("d{}", v));
             return {};
           },
           []() {
             return when_present(exo_status_path(), [](const std::string& text) -> Version {
               auto s = exo_runtime::parse_runtime_status(text);
               if (!s) return fail("exo status damaged: " + s.error());
               auto v = one_version(
                   {{"d", s->detail}, {"a", s->archive_sha256}, {"r", s->runtime_sha256}, {"t", s->team_id}});
               if (!v) return fail("exo status mixes versions: " + text);
               return v;
             });
           }},
    // The package's digests, team and the detail must come from one write.
    Writer{"training_status_record", &training_status_path,
           [](std::uint64_t v) { return write_training(training_runtime::kPinnedRelease, v); },
           []() { return training_version_in(training_status_path()); }},
    // An earlier release's record, kept beside the current one by copying it.
    Writer{"retained_training_status", &retained_status_path,
           [](std::uint64_t v) -> Status {
             (void)write_training(kEarlierTraining, v);
             // Copies the record that the line above just wrote for the earlier release. In the
             // other order the copy would be taken from the record of the call before, one version
             // behind.
             return training_runtime::preserve_previous_status(training_root());
           },
           []() { return training_version_in(retained_status_path()); }},
    // Swapped whole by an update: its executable and its resource must come from one archive, and
    // nothing else may be in it.
    Writer{"application_folder", &app_folder,
           [](std::uint64_t v) {
             const auto folder = app_folder();
             // The first call lays down version 0 by hand and then, in the same call, installs its
             // own version over it.
             if (!file_exists(folder)) {
               // The first version, made before the driver says it is ready: no kill comes this early.
               std::filesystem::create_directories(folder / "resources");
               std::ofstream(folder / "quorl-host-app") << app_program(0);
               std::ofstream(folder / "resources" / "version") << "0";
             }
             // The process id keeps the driver's archive apart from the test's own. The archive
             // lies outside the folder whose temporary files the test counts, which is the one
             // around the application folder.
             const auto archive = env::data_dir() / fmt::format("app-{}.tar.gz", ::getpid());
             fakes::TarBuilder()
                 .file("quorl-host-app", app_program(v), 0755)
                 .dir("resources")
                 .file("resources/version", std::to_string(v))
                 .write(archive);
             // The release named here is the one `app_program` is given for the program, 1.0.7 for
             // version 7; the two have to be changed together.
             return update::install_archive(archive, folder, "quorl-host-app", fmt::format("1.0.{}", v));
           },
           []() -> Version {
             const auto folder = app_folder();
             if (!file_exists(folder)) return 0;
             std::vector<std::string> names;
             for (const auto& entry : std::filesystem::directory_iterator(folder))
               names.push_back(entry.path().filename());
             // Directory order is not fixed, so the names are sorted before the exact comparison.
             // That comparison finds a missing entry as well as an extra one, such as a staging
             // folder left inside.
             std::sort(names.begin(), names.end());
             if (names != std::vector<std::string>{"quorl-host-app", "resources"})
               return fail(fmt::format("application folder holds {}", fmt::join(names, ", ")));
             auto program = files::read_file(folder / "quorl-host-app");
             auto version = files::read_file(folder / "resources" / "version");
             if (!program || !version) return fail("application folder lacks a file");
             auto v = number_after("", *version);
             // The whole program is compared with one built again for the number in
             // resources/version. Version 7 beside the program of 6 is a mix, and a cut-short
             // program differs too.
             if (!v || *program != app_program(*v))
               return fail(fmt::format("application folder mixes versions: its program is not version {}", *version));
             return v;
           }},
    // The Cell supervisor's configuration, through its private writer: generation and customer
    // must come from one write, and the record must still pass the supervisor's reader.
    Writer{"cell_supervisor_config", &cell_config_path,
           [](std::uint64_t v) -> Status {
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
             // Even versions write "source" with both accept flags off, odd ones "off" with both
             // on, so successive records differ in more than numbers and the flags follow the
             // mode.
             c.migrationMode = v % 2 == 0 ? "source" : "off";
             c.acceptNewSessions = c.acceptAgentTunnels = c.migrationMode == "off";
             // The text is built in full before the file is touched, so a configuration that
             // cannot be turned into JSON leaves the last file as it was.
             auto text = cell_supervisor::config_to_json(c);
             if (!text) return fail(text.error());
             return cell_supervisor::atomic_private_write(cell_config_path(), *text);
           },
           []() -> Version {
             if (!file_exists(cell_config_path())) return 0;
             auto config = cell_supervisor::read_config(cell_config_path());
             if (!config) return fail(config.error());
             if (static_cast<std::uint64_t>(config->customerId) != config->generation)
               return fail(
                   fmt::format("configuration mixes versions {} and {}", config->customerId, config->generation));
             return config->generation;
           }},
    // The supervisor's status: updatedAt and consecutiveFailures come from one write.
    Writer{"cell_supervisor_status", &cell_status_path,
           [](std::uint64_t v) -> Status {
             cell_supervisor::CellSupervisorStatus s;
             s.state = "ready";
             s.updatedAt = v;
             // Narrowed to 32 bits; the reader narrows updatedAt in the same way before it
             // compares, so the two would still agree for numbers beyond that range.
             s.consecutiveFailures = static_cast<std::uint32_t>(v);
             cell_supervisor::write_status(s);
             return {};
           },
           []() {
             return when_present(cell_status_path(), [](const std::string& text) -> Version {
               auto status = cell_supervisor::status_from_json(text);
               if (!status) return fail(status.error() + ": " + text);
               if (status->consecutiveFailures != static_cast<std::uint32_t>(status->updatedAt))
                 return fail("status file mixes versions: " + text);
               return status->updatedAt;
             });
           }},
    // The supervisor's LaunchAgent definition, through the fixed-mode writer.
    Writer{"cell_launch_agent", &cell_agent_path,
           [](std::uint64_t v) {
             return cell_supervisor::atomic_mode_write(
                 cell_agent_path(),
                 cell_supervisor::service_definition(fmt::format("/p{}", v), fmt::format("/c{}", v), "/h"));
           },
           []() {
             return when_present(cell_agent_path(), [](const std::string& text) -> Version {
               // Finds the two paths by the letters the writer gave them, wherever they stand in
               // the definition. The end of the text is tested as well, since a text cut after
               // both paths would still hold two matching numbers.
               const auto p = text.find("<string>/p"), c = text.find("<string>/c");
               if (p == std::string::npos || c == std::string::npos || !text.ends_with("</dict></plist>\n"))
                 return fail("definition damaged: " + text);
               // Ten characters are skipped: eight for the opening string tag and two for "/p" or
               // "/c". For version 7 std::stoull then starts at the 7 and stops at the closing
               // tag.
               const auto v = std::stoull(text.substr(p + 10)), w = std::stoull(text.substr(c + 10));
               if (v != w) return fail("definition mixes versions: " + text);
               return v;
             });
           }},
    // The Cell runtime's status record: the package's digests, team and the detail come from one
    // write.
    Writer{"cell_runtime_status", &cell_runtime_status_path,
           [](std::uint64_t v) -> Status {
             // Only the fields that carry the version are set; the rest of the manifest keeps its
             // defaults.
             cell_runtime::PackageManifest p;
             p.archive_sha256 = fmt::format("a{}", v);
             p.manifest_sha256 = fmt::format("m{}", v);
             p.python_sha256 = fmt::format("p{}", v);
             p.team_id = fmt::format("t{}", v);
             cell_runtime::write_status(cell_runtime_root(), "installed", &p, fmt::format("d{}", v));
             return {};
           },
           []() {
             return when_present(cell_runtime_status_path(), [](const std::string& text) -> Version {
               auto s = cell_runtime::status_from_json(text);
               if (!s) return fail("Cell runtime status damaged: " + s.error());
               auto v = one_version({{"d", s->detail},
                                     {"a", s->archive_sha256},
                                     {"m", s->manifest_sha256},
                                     {"p", s->python_sha256},
                                     {"t", s->team_id}});
               if (!v) return fail("Cell runtime status mixes versions: " + text);
               return v;
             });
           }},
    // The Cell setup state: the phase and the migration id name the version in updatedAt.
    Writer{"cell_setup_state", &setup_state_path,
           [](std::uint64_t v) {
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
           },
           []() -> Version {
             // The loader finds the file itself and has three answers: a fault, no state yet,
             // which is version 0, or a state to check. So no separate test for the file is
             // needed.
             auto loaded = cell_setup::load_state();
             if (!loaded) return fail(loaded.error());
             if (!*loaded) return 0;
             const auto& s = **loaded;
             const std::uint64_t v = s.updatedAt;
             // updatedAt gives the number, and the phase, the migration id and the assignment's
             // generation must match it: 5 needs p5, m5 and 5.
             if (s.phase != fmt::format("p{}", v) || s.migrationId != fmt::format("m{}", v) ||
                 s.sourceAssignment.generation != v)
               return fail(fmt::format("setup state mixes versions: {}", cell_setup::to_json(s).dump()));
             return v;
           }},
    // Hosted backup status: the id, size and time of one backup name the same version.
    Writer{"hosted_backup_status", &backup_status_path,
           [](std::uint64_t v) {
             return cell_backup::save_status({.configured = true,
                                              .state = "verified",
                                              .backupId = fmt::format("bk_{}", v),
                                              .sizeBytes = v,
                                              .ciphertextDigest = "sha256:" + std::string(64, '0'),
                                              .verifiedAt = v});
           },
           []() {
             return when_present(backup_status_path(), [](const std::string& text) -> Version {
               auto status = cell_backup::status_from_text(text);
               if (!status) return fail("backup status damaged: " + status.error());
               // A status without a size is taken as version 0 and then has to pass the next test,
               // where the id would need to be bk_0. For version 5 the size 5, the id bk_5 and the
               // time 5 belong together.
               const std::uint64_t v = status->sizeBytes.value_or(0);
               if (status->backupId != fmt::format("bk_{}", v) || status->verifiedAt != v)
                 return fail("backup status mixes versions: " + text);
               return v;
             });
           }},
    // Voice installation record: each field of a version together.
    Writer{"voice_installation_record", &voice_record_path,
           [](std::uint64_t v) { return voice_runtime::save_installation(voice_record(v)); },
           []() {
             return when_private_present(voice_record_path(), [](const std::string& text) -> Version {
               auto r = voice_runtime::parse_installation(text);
               if (!r) return fail("voice record damaged: " + r.error());
               auto v = one_version({{"r", r->release}, {"v", r->revision}});
               // `one_version` covers the release and the revision; the flag adds the even-or-odd
               // test, so r4 and v4 with false is a mix. *v is read only once the first part has
               // shown it exists.
               if (!v || r->update_automatically != (*v % 2 == 0)) return fail("voice record mixes versions: " + text);
               return v;
             });
           }},
    // Voice service configuration: the release, the revision and the credentials together.
    Writer{"voice_configuration", &voice_config_path,
           [](std::uint64_t v) { return voice_runtime::write_configuration(voice_cell(), voice_record(v)); },
           []() -> Version {
             if (!file_exists(voice_config_path())) return 0;
             auto owned = voice_runtime::owned_config(voice_cell());
             // Two answers are damage: a reader that refuses the file, and one that finds no
             // configuration of this cell although the file was there just before.
             if (!owned || !*owned)
               return fail("voice configuration damaged: " + (owned ? std::string("absent") : owned.error()));
             const auto& c = **owned;
             auto release = json_text::string_member(c, "release");
             auto revision = json_text::string_member(c, "runtime_revision");
             if (!release || !revision) return fail("voice configuration lost its version: " + c.dump());
             auto v = one_version({{"r", *release}, {"v", *revision}});
             if (!v || !c.contains("credentials")) return fail("voice configuration mixes versions: " + c.dump());
             return v;
           }},
    // Voice status: the revision and the download percentage together.
    Writer{"voice_status", &voice_status_path,
           [](std::uint64_t v) -> Status {
             // The percentage serves as a second carrier of the number and is not held to 100; the
             // reader expects version 250 to come back as 250.
             voice_runtime::status_write(voice_cell(), fmt::format("v{}", v), "downloading", v);
             return {};
           },
           []() {
             return when_private_present(voice_status_path(), [](const std::string& text) -> Version {
               auto c = json_text::parse(text);
               if (!c || !c->is_object()) return fail("voice status damaged: " + text);
               auto revision = json_text::string_member(*c, "runtime_revision");
               if (!revision) return fail("voice status lost its version: " + text);
               auto v = number_after("v", *revision);
               // The type is tested before the value is taken, because asking for a number from
               // text or null throws. A missing percentage turns up as null and is refused here.
               if (!v || !(*c)["download_percent"].is_number_unsigned() ||
                   (*c)["download_percent"].get<std::uint64_t>() != *v)
                 return fail("voice status mixes versions: " + text);
               return v;
             });
           }},
};

}  // namespace

// Compares the name exactly and answers null when no row has it; the driver then prints the name
// and exits with 64. The pointer leads into the constant table, so it stays valid and is not to be
// freed.
const Writer* find_writer(std::string_view name) {
  for (const auto& w : kWriters)
    if (w.name == name) return &w;
  return nullptr;
}

// A view of the constant table in the order of its rows, valid for the whole run; the test
// instantiates one case per row.
std::span<const Writer> all_writers() { return kWriters; }

}  // namespace kill_test
