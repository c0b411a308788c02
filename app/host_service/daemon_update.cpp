// The update of the host service from the release shipped in the application.
#include "app/host_service/daemon_update.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include "app/foundation/lock_order.h"
#include "app/host_service/daemon.h"
#include "app/host_service/daemon_install.h"
#include "app/host_service/daemon_internal.h"
#include "app/host_service/glassport.h"
#include "app/host_service/host_app_signal.h"
#include "app/host_service/runtime_manifest.h"
#include "common/clock.h"
#include "common/env.h"
#include "common/files.h"
#include "common/http.h"
#include "common/text.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Brings the installed host service to the revision shipped in the application, then waits until
// the service that answers reports this application's provenance. A run holds the
// daemon_update_sync lock throughout, delivers the helper executables and the runtime manifest
// first, and only then lets update_step compare revisions and install. The Outcome from
// update_step decides whether those two earlier results count at all. From that step on, failures
// pass through surface_daemon_update_failure, and the record it leaves is cleared only after the
// provenance check has passed.
threads::RankedMutex& daemon_update_sync() {
  // Allocated once and never deleted, so a thread still in an update while the process exits
  // cannot meet a destroyed mutex.
  static auto& lock = *new threads::RankedMutex(lock_order::kDaemonUpdate);
  return lock;
}

namespace {

// Used both when the service's answer carries no manifest and when the manifest it carries cannot
// be parsed.
constexpr std::string_view kNoProvenance = "host service is healthy but did not report current app provenance";

// What the update step found: a message, and whether the running service's provenance must be
// checked before the run counts as done.
struct Outcome {
  std::string message;
  bool verify = false;
};

// The revision stamped into a folder, trimmed; none when it cannot be read as text.
Result<std::string> read_revision(const fs::path& folder) {
  auto text = files::read_file(folder / ".bundle-revision", files::Links::Follow);
  if (!text) return fail(text.error());
  if (!text::is_utf8(*text)) return fail("stream did not contain valid UTF-8");
  // A file of nothing but whitespace succeeds here with an empty string. The callers decide what
  // that means: update_step refuses it for the shipped release and takes it as out of date for the
  // installed one.
  return std::string(text::trim(*text));
}

// The shipped revision a failure record names.
std::string failure_label() {
  const auto source = daemon_source_dir();
  if (!source) return "unknown";
  auto revision = read_revision(*source);
  return revision && !revision->empty() ? *revision : "unknown";
}

// The order of the names is the preference: daemon-current wins when both folders hold an
// interpreter. A folder without .venv/bin/python does not count as an installation, whatever else
// it contains.
std::optional<fs::path> installed_folder(const fs::path& data) {
  for (const char* name : {"daemon-current", "daemon"})
    if (files::regular_file(data / name / ".venv" / "bin" / "python")) return data / name;
  return std::nullopt;
}

// Every exit with verify false comes before the first write, so those cases leave the installation
// and the marker untouched. The two exits with verify true are the already current service and the
// one just installed.
Result<Outcome> update_step() {
  const auto home = env::home();
  if (!home) return fail("no $HOME");
  const fs::path data = env::data_dir_in(*home);
  const auto source = daemon_source_dir();
  if (!source) return Outcome{"no bundled daemon source", false};

  // A plist that is missing, unreadable or not UTF-8 leaves this text empty, and the ownership
  // check below then decides on the empty text.
  std::string plist_text;
  if (auto plist = daemon_launch_agent_path()) {
    auto text = files::read_file(*plist);
    if (text && text::is_utf8(*text)) plist_text = std::move(*text);
  }
  // A LaunchAgent a developer installed from a checkout is never replaced.
  if (!launchd_points_at_managed_daemon(plist_text, data)) return Outcome{"developer daemon left unchanged", false};
  const auto installed = installed_folder(data);
  if (!installed) return Outcome{"managed daemon not installed yet", false};

  auto shipped = read_revision(*source);
  if (!shipped) return fail(fmt::format("read bundled daemon revision: {}", shipped.error()));
  if (shipped->empty()) return fail("bundled daemon revision is empty");
  // An unreadable installed revision becomes the empty string. Since the shipped one was just
  // checked to be non-empty, the two cannot match and the install goes ahead.
  const std::string current = read_revision(*installed).value_or("");

  const fs::path pending = data / std::string(kPendingMarkerName);
  std::error_code ec;
  const bool is_pending = fs::exists(pending, ec);
  // Both conditions are needed. With "abc" installed and "abc" shipped, a leftover marker still
  // leads to a new install; without the marker the run goes straight to verification.
  if (current == *shipped && !is_pending) return Outcome{fmt::format("daemon already current ({})", *shipped), true};

  files::create_private_directories(data, ec);
  if (ec) return fail(fmt::format("mkdir {}: {}", data.string(), files::error_text(ec)));
  // The marker outlives a failed or interrupted install, so the next run installs again even when
  // the installed folder already carries the new revision.
  if (auto written = mark_daemon_update_pending(data, *shipped); !written)
    return fail(fmt::format("write daemon update marker: {}", written.error()));
  auto installed_now = install_daemon_release(*source, *shipped, true);
  if (!installed_now) return fail(installed_now.error());
  // Reached only after the install succeeded. A marker that stays behind would force another
  // install on the next run, so failing to remove it fails this one; a marker already gone sets no
  // error.
  fs::remove(pending, ec);
  if (ec) return fail(fmt::format("clear daemon update marker: {}", files::error_text(ec)));
  return Outcome{fmt::format("daemon updated to {}: {}", *shipped, *installed_now), true};
}

// The running service reports the expected provenance within kProvenanceAttempts attempts,
// kProvenancePause apart, and within kProvenanceWait in all.
Status verify_daemon_reports_host_runtime(const HostRuntimeManifest& expected) {
  // Caps the requests as well as the pauses: 40 pauses of 250 ms make 10 s, plus one probe limit.
  // Slow answers therefore use up the time of later attempts.
  const http::ScopedDeadline whole_check(kProvenanceWait);
  std::string last;
  for (int attempt = 0; attempt < kProvenanceAttempts && http::time_left() != std::chrono::milliseconds(0); ++attempt) {
    auto info = host_daemon::info(kReadinessProbeLimit);
    if (!info) {
      last = info.error();
    } else {
      // An answer that is not a JSON object yields end() too, so it takes the same path as an
      // object without the key.
      const auto member = info->is_object() ? info->find("runtime_manifest") : info->end();
      auto reported = member != info->end() ? HostRuntimeManifest::from_json(*member)
                                            : Result<HostRuntimeManifest>(fail(std::string(kNoProvenance)));
      if (!reported) {
        last = kNoProvenance;
      } else if (runtime_manifest_matches(expected, *reported)) {
        return {};
      } else {
        // A mismatch is not final: an earlier service may still be answering while the new one
        // starts. The text is kept and reported only if no later attempt matches.
        last = fmt::format("host service reports app {} ({}) while this app is {} ({})", reported->host_app_version,
                           reported->host_app_commit, expected.host_app_version, expected.host_app_commit);
      }
    }
    clocks::current().sleep_for(kProvenancePause);
  }
  return fail(last);
}

}  // namespace

Status mark_daemon_update_pending(const fs::path& data_dir, std::string_view revision) {
  if (auto written = files::write_atomic(data_dir / std::string(kPendingMarkerName), fmt::format("{}\n", revision),
                                         daemon_internal::plain_unique());
      !written)
    return fail(files::error_text(written.error().error));
  return {};
}

Result<std::string> sync_bundled_daemon_update() {
  // Held until the function returns, so a retry that arrives during another run waits, then
  // compares revisions against what that run left behind.
  std::lock_guard lock(daemon_update_sync());
  auto plist = daemon_launch_agent_path();
  if (!plist) return fail(plist.error());
  struct stat st {};
  if (::stat(plist->c_str(), &st) != 0) return std::string("host service not installed yet; nothing to update");
  // Read once before any work, so each failure recorded in this run names the same revision.
  const std::string label = failure_label();

  // Holds the delivery result until update_step has spoken. A worker that could not run and a
  // delivery that failed both end up as an error here, so the check below needs only one test.
  Result<std::string> delivered = fail(std::string());
  if (auto worker = glassport::sync_on_worker())
    delivered = std::move(*worker);
  else
    delivered = fail(fmt::format("host sidecar delivery task failed: {}", worker.error()));
  auto manifest = sync_current_host_runtime_manifest();

  auto outcome = update_step();
  if (!outcome) return fail(surface_daemon_update_failure(label, outcome.error()));
  // Ends the run for a developer's service or one not installed; a failed delivery or manifest is
  // then not reported, and an earlier failure record stays.
  if (!outcome->verify) return outcome->message;
  // Checked after the update step, so a failed delivery does not keep the service from being
  // updated, yet the run still counts as failed.
  if (!delivered) {
    host_app_signal("host_app.sidecar.sync_failed");
    return fail(
        surface_daemon_update_failure(label, fmt::format("host sidecar delivery failed: {}", delivered.error())));
  }
  if (!manifest) {
    host_app_signal("host_app.runtime_manifest.invalid");
    return fail(surface_daemon_update_failure(label, manifest.error()));
  }
  // Success without a manifest leaves nothing to compare with, so the run ends without the
  // provenance check and without clearing an earlier record.
  if (!*manifest) return outcome->message;
  if (auto verified = verify_daemon_reports_host_runtime(**manifest); !verified)
    return fail(
        surface_daemon_update_failure(label, fmt::format("Host provenance did not converge: {}", verified.error())));
  auto record = daemon_update_failure_path();
  if (!record) return fail(record.error());
  if (auto cleared = clear_daemon_update_failure_at(*record); !cleared)
    return fail(surface_daemon_update_failure(
        label, fmt::format("host service updated, but its previous failure marker could not be cleared: {}",
                           cleared.error())));
  return outcome->message;
}

namespace daemon_update {

Result<std::string> setup_retry_daemon_update() { return sync_bundled_daemon_update(); }

}  // namespace daemon_update
