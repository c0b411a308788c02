// The desktop side of the supervisor's life: install with rollback, refresh to this build,
// readiness proof, management access, purge of a drained source and reset of a cancelled target.
#include "app/cell/cell_supervisor_lifecycle.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <mutex>

#include <fmt/format.h>

#include "app/cell/cell_management.h"
#include "app/cell/cell_runtime.h"
#include "app/cell/cell_supervisor_internal.h"
#include "app/coordinator/coordinator.h"
#include "app/foundation/lock_order.h"
#include "common/clock.h"
#include "common/files.h"
#include "common/json.h"

namespace cell_supervisor {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr auto kStopPause = 50ms;
// Dividing two durations gives a plain count, rounded down: a wait of 5 s would give 100 checks.
// Changing the pause keeps the total wait about the same.
constexpr auto kStopChecks = kStopWait / kStopPause;

// A file that cannot be read gives nullopt, and restore_optional_file answers nullopt by removing
// the path.
std::optional<std::string> read_optional(const fs::path& path) {
  auto bytes = files::read_file(path);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

// Asks launchd until the service is gone; false when it still runs after the last check.
bool wait_until_stopped() {
  // The check comes before the pause, so a service already gone costs no wait. The check after the
  // loop covers the last pause.
  for (int i = 0; i < kStopChecks; ++i) {
    if (!supervisor_service_running()) return true;
    clocks::current().sleep_for(kStopPause);
  }
  return !supervisor_service_running();
}

// Removal code treats ENOENT as done, so an interrupted purge or reset can be run again over what
// is left.
bool missing(int err) { return err == ENOENT; }

// Returns 0 or the errno of unlink, taken at once before another call can change it. A link is
// removed itself, not its target.
int remove_file(const fs::path& path) { return ::unlink(path.c_str()) == 0 ? 0 : errno; }

// One signed statement from the local Cell's management API, kept in its member order: `what` names
// it in every failure.
Result<nlohmann::ordered_json> request_proof(const CellSupervisorConfig& config, const std::string& token,
                                             std::string_view path, std::string_view what, const nlohmann::json& body) {
  // The management token travels in a header and stays out of the body and the error messages
  // built here.
  http::Request request;
  request.method = "POST";
  request.headers.add("X-Cell-Management-Token", token);
  request.headers.add("Content-Type", "application/json");
  request.body = json_text::to_compact(body);
  auto response = cell_management::send(config.bindHost, config.bindPort, path, request);
  if (!response) return fail(fmt::format("request Customer Cell {}: {}", what, response.error()));
  // Anything outside 200 to 299 is a failure, so a redirect such as 302 is not taken for a proof.
  if (response->status < 200 || response->status > 299)
    return fail(fmt::format("Customer Cell {} returned {}", what, coordinator::status_text(response->status)));
  auto document = json_text::parse_ordered(response->body);
  if (!document) return fail(fmt::format("parse Customer Cell {}: {}", what, document.error()));
  return document;
}

// A status file that is already absent counts as dropped, which is the normal case on a first
// install.
Status drop_status() {
  auto path = status_path();
  if (!path) return fail(path.error());
  if (const int err = remove_file(*path); err != 0 && !missing(err))
    return fail(fmt::format("remove stale Customer Cell supervisor status: {}", files::error_text(err)));
  return {};
}

// Does the forward steps of an install. Apart from the secret after a failed configuration write,
// it undoes nothing: install_supervised holds the earlier state and rolls back. `started` must be
// taken before this call, as it separates new statuses from old.
Result<CellSupervisorStatus> stage_and_start(const CellSupervisorConfig& config, const CellSupervisorSecrets& secrets,
                                             std::uint64_t started) {
  if (auto valid = validate_config(config); !valid) return fail(valid.error());
  if (auto valid = validate_secrets(secrets); !valid) return fail(valid.error());
  auto root = cell_root();
  if (!root) return fail(root.error());
  if (auto made = ensure_private_directory(*root); !made) return fail(made.error());
  if (auto made = ensure_private_directory(config.dataHome); !made) return fail(made.error());
  auto path = config_path();
  if (!path) return fail(path.error());
  auto previous_secret = load_secret_value(config.cellId);
  if (!previous_secret) return fail(previous_secret.error());
  // Both texts are made before either is saved, so a serialization failure leaves the stored
  // secret and configuration untouched.
  auto config_text = config_to_json(config);
  if (!config_text) return fail(fmt::format("serialize Customer Cell configuration: {}", config_text.error()));
  auto secrets_text = secrets_to_json(secrets);
  if (!secrets_text) return fail(fmt::format("serialize Customer Cell secrets: {}", secrets_text.error()));
  // The secret goes in before the configuration, so the new file does not name a Cell whose secret
  // is not yet stored.
  if (auto saved = save_secret_value(config.cellId, *secrets_text); !saved) return fail(saved.error());
  if (auto written = atomic_private_write(*path, *config_text); !written) {
    restore_secret(config.cellId, *previous_secret);
    return fail(written.error());
  }
  // The supervisor running now leaves its last status in the file, and with the same Cell,
  // generation and release, written in the second this install began, that status would pass for
  // the new supervisor's. Stopped first and with that status gone, every status read below is the
  // new supervisor's.
  (void)stop_supervisor_service();
  if (auto dropped = drop_status(); !dropped) return fail(dropped.error());
  if (auto started_service = install_supervisor_service(*path); !started_service) return fail(started_service.error());
  // Three conditions must hold together: ready, written no earlier than `started`, and matching
  // this configuration. A supervisor that starts but never turns ready therefore ends in the
  // failure below once the wait runs out.
  auto status = await_status(
      [&](const CellSupervisorStatus& s) { return s.ready && s.updatedAt >= started && status_matches(s, config); });
  if (!status) return fail("Customer Cell supervisor did not converge before the health deadline");
  return *status;
}

// Drained means that the configuration names this Cell, refuses new sessions and agent tunnels,
// and is in "source" mode. It reads the saved configuration, not the live status.
Status drained(std::string_view cell_id) {
  auto c = load_config();
  if (!c) return fail(c.error());
  if (c->cellId != cell_id || c->acceptNewSessions || c->acceptAgentTunnels || c->migrationMode != "source")
    return fail("Customer Cell must be drained before local data removal");
  return {};
}

}  // namespace

// Compares identity, not health: generation 4 against 5 fails even with the same release.
// Readiness, age and the supervisor's own revision are left to the callers, which need different
// mixes of them.
bool status_matches(const CellSupervisorStatus& s, const CellSupervisorConfig& c) {
  return s.cellId == c.cellId && s.generation == c.generation && s.runtimeRelease == c.runtimeRelease &&
         s.coordinatorRevision == c.coordinatorRevision;
}

// Best effort, for use while another error is already being returned: write and removal failures
// are dropped. `private_file` picks the writer that also sets the parent folder to 0700.
void restore_optional_file(const fs::path& path, const std::optional<std::string>& previous, bool private_file) {
  if (previous) {
    if (private_file)
      (void)atomic_private_write(path, *previous);
    else
      (void)atomic_mode_write(path, *previous);
  } else {
    (void)remove_file(path);
  }
}

// Works as a transaction over three stores: the configuration file, the service definition and the
// secret. It records all three, tries the install, and on failure puts them back.
Result<CellSupervisorStatus> install_supervised(const CellSupervisorConfig& config,
                                                const CellSupervisorSecrets& secrets) {
  // Checked here as well as in stage_and_start, because a failure there leads to the rollback,
  // which stops the service. Bad input must return before that and leave a running Cell alone.
  if (auto valid = validate_config(config); !valid) return fail(valid.error());
  if (auto valid = validate_secrets(secrets); !valid) return fail(valid.error());
  auto path = config_path();
  if (!path) return fail(path.error());
  auto definition = service_definition_path();
  if (!definition) return fail(definition.error());
  const auto previous_config = read_optional(*path);
  const auto previous_definition = read_optional(*definition);
  auto previous_secret = load_secret_value(config.cellId);
  if (!previous_secret) return fail(previous_secret.error());
  // Taken before anything changes, so a status from the new supervisor cannot be older than this.
  const std::uint64_t started = now();

  auto outcome = stage_and_start(config, secrets, started);
  if (outcome) return outcome;
  (void)stop_supervisor_service();
  // Files go back after the stop, so the failed supervisor is not running on them. The old service
  // is started last, once its configuration, secret and definition are all in place, and just when
  // there was one.
  restore_optional_file(*path, previous_config, true);
  restore_secret(config.cellId, *previous_secret);
  restore_optional_file(*definition, previous_definition, false);
  if (previous_definition) (void)start_existing_supervisor_service(*definition);
  // The caller gets the install's own error; trouble during the rollback is not reported.
  return outcome;
}

// Yields an empty optional when no Cell is configured, a status when the supervisor is or becomes
// current, and an error otherwise.
Result<std::optional<CellSupervisorStatus>> refresh_if_outdated() {
  static threads::RankedMutex refresh_lock(lock_order::kCellSupervisorRefresh);
  // Held through the whole wait. A second caller blocks, then normally finds the status already
  // current and returns without another reinstall.
  std::lock_guard hold(refresh_lock);
  auto path = config_path();
  if (!path) return fail(path.error());
  std::error_code ec;
  if (!fs::is_regular_file(*path, ec)) return std::optional<CellSupervisorStatus>();
  auto config = read_config(*path);
  if (!config) return fail(config.error());
  // When the running supervisor is this build and serves this configuration, it is left alone.
  // Readiness is not asked here, so the status returned may still be unready.
  if (auto status = current_status();
      status && status->supervisorRevision == kSupervisorRevision && status_matches(*status, *config))
    return std::optional(*status);

  const std::uint64_t t0 = now();  // 0: the clock reads before 1970, every status counts as fresh
  if (auto installed = install_supervisor_service(*path); !installed) return fail(installed.error());
  // With t0 = 1000 a status stamped 999 is stale and 1000 is accepted. The old supervisor could
  // also have written at 1000, so the revision is compared as well.
  auto status = await_status([&](const CellSupervisorStatus& s) {
    return s.ready && (t0 == 0 || s.updatedAt >= t0) && s.supervisorRevision == kSupervisorRevision &&
           status_matches(s, *config);
  });
  if (!status) return fail("Customer Cell supervisor update did not converge before the health deadline");
  return std::optional(*status);
}

// Combines the saved configuration with the stored secret and does not contact the supervisor, so
// success says nothing about whether the Cell is running.
Result<CellLocalManagement> local_management() {
  auto config = load_config();
  if (!config) return fail(config.error());
  auto secrets = read_secrets(config->cellId);
  if (!secrets) return fail(secrets.error());
  return CellLocalManagement{config->cellId, config->bindHost, secrets->managementToken, config->generation,
                             config->bindPort};
}

Result<nlohmann::ordered_json> ready_proof(const std::string& migration_id, const std::string& readiness_nonce) {
  auto config = load_config();
  if (!config) return fail(config.error());
  auto secrets = read_secrets(config->cellId);
  if (!secrets) return fail(secrets.error());
  const auto status = current_status();
  if (!status) return fail("Customer Cell supervisor status is unavailable");
  // Ready alone is not enough: the status might describe an earlier generation or release than the
  // one now configured, and the proof would then be about the wrong runtime.
  if (!status->ready || !status_matches(*status, *config))
    return fail("Customer Cell has not converged on its elected runtime");

  return request_proof(*config, secrets->managementToken, "/v1/cell/management/host-ready-proof", "readiness proof",
                       {{"migration_id", migration_id}, {"readiness_nonce", readiness_nonce}});
}

Result<nlohmann::ordered_json> drain_proof(const std::string& migration_id, std::uint64_t target_generation,
                                           const std::string& target_public_key_thumbprint) {
  auto config = load_config();
  if (!config) return fail(config.error());
  auto secrets = read_secrets(config->cellId);
  if (!secrets) return fail(secrets.error());
  const auto status = current_status();
  if (!status) return fail("Customer Cell supervisor status is unavailable");
  // The target must be the very next generation: a source at 4 accepts 5 and refuses 4 or 6. Both
  // accept flags must already be off, so no proof is requested while the source still takes new
  // work.
  if (!status->ready || config->acceptNewSessions || config->acceptAgentTunnels || config->migrationMode != "source" ||
      target_generation != config->generation + 1)
    return fail("Customer Cell source has not converged on its drain fence");

  return request_proof(*config, secrets->managementToken, "/v1/cell/management/host-drain-proof", "drain proof",
                       {{"migration_id", migration_id},
                        {"target_generation", target_generation},
                        {"target_public_key_thumbprint", target_public_key_thumbprint}});
}

// The order is check, stop, then delete, with the secret last. Missing items are accepted
// throughout, so a purge that failed midway can be repeated.
Status purge_drained_source(std::string_view cell_id) {
  if (!detail::valid_cell_id(cell_id)) return fail("Customer Cell identifier is invalid");
  auto root = cell_root();
  auto config = config_path();
  auto status = status_path();
  auto socket = socket_path();
  if (!root || !config || !status || !socket) return fail(root ? config.error() : root.error());
  struct stat st {};
  // A configuration that exists must show a drained Cell. When it is absent the purge goes on,
  // since an earlier run may have removed it and then failed on a later step.
  if (::lstat(config->c_str(), &st) == 0) {
    if (auto checked = drained(cell_id); !checked) return checked;
  }
  (void)stop_supervisor_service();
  // A supervisor that still runs would keep writing into what is being removed.
  if (!wait_until_stopped()) return fail("Customer Cell supervisor did not stop before local data removal");
  // The definition goes before the data, so launchd has nothing left from which to start the
  // service again at the next login.
  auto definition = service_definition_path();
  if (!definition) return fail(definition.error());
  if (const int err = remove_file(*definition); err != 0 && !missing(err))
    return fail(fmt::format("remove Customer Cell service: {}", files::error_text(err)));
  for (const char* folder : {"instances", "runtimes", "backups"}) {
    const fs::path path = *root / folder;
    // Links inside are removed as links; their targets stay.
    if (const int err = files::remove_tree(path); err != 0 && !missing(err))
      return fail(fmt::format("remove Customer Cell {}: {}", path.string(), files::error_text(err)));
  }
  // The configuration is removed after the folders. If a folder cannot be removed, it is still
  // there for the next run's drained check.
  for (const fs::path& path :
       {*config, *status, *socket, *root / cell_runtime::kManifestFile, *root / runtime_install::kStatusFile}) {
    if (const int err = remove_file(path); err != 0 && !missing(err))
      return fail(fmt::format("remove Customer Cell {}: {}", path.string(), files::error_text(err)));
  }
  // Uses the id passed in, because the configuration that held it is gone by now.
  if (auto forgotten = forget_secret_value(cell_id); !forgotten)
    return fail(fmt::format("remove Customer Cell identity: {}", forgotten.error()));
  return {};
}

Status reset_cancelled_target(std::string_view cell_id, std::uint64_t generation) {
  // validate_config refuses generation 0, so no readable configuration could match it.
  if (!detail::valid_cell_id(cell_id) || generation == 0)
    return fail("Customer Cell cancelled-target identity is invalid");
  auto path = config_path();
  if (!path) return fail(path.error());
  struct stat st {};
  // Nothing configured, nothing to reset: the move goes on after cancelling the stale election.
  if (::lstat(path->c_str(), &st) != 0 && errno == ENOENT) return {};
  auto config = read_config(*path);
  if (!config) return fail(config.error());
  // All five facts must hold: this Cell, this generation, both accept flags off, and "target"
  // mode. A Cell that has moved to a later generation or begun to accept work is left untouched.
  if (config->cellId != cell_id || config->generation != generation || config->acceptNewSessions ||
      config->acceptAgentTunnels || config->migrationMode != "target")
    return fail("refusing to reset a Customer Cell that is not the cancelled dark target");
  (void)stop_supervisor_service();
  if (!wait_until_stopped()) return fail("Customer Cell supervisor did not stop before target reset");

  auto root = cell_root();
  if (!root) return fail(root.error());
  // Narrower than the purge: just this Cell's folder under instances is deleted. Runtimes, backups
  // and the stored secret stay.
  const fs::path instances = *root / "instances";
  const fs::path target = instances / std::string(cell_id);
  // lstat exposes a link at either level, and anything but a real folder is refused, so the
  // deletion is not led outside the root. A missing instances folder passes here and shows up as
  // ENOENT in the next check.
  if (::lstat(instances.c_str(), &st) == 0 && !S_ISDIR(st.st_mode))
    return fail("refusing unsafe cancelled Customer Cell target path");
  if (::lstat(target.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) return fail("refusing unsafe cancelled Customer Cell target path");
    if (const int err = files::remove_tree(target); err != 0 && !missing(err))
      return fail(fmt::format("remove cancelled Customer Cell target: {}", files::error_text(err)));
  } else if (errno != ENOENT) {
    return fail(fmt::format("inspect cancelled Customer Cell target: {}", files::error_text(errno)));
  }

  auto definition = service_definition_path();
  if (!definition) return fail(definition.error());
  auto status = status_path();
  auto socket = socket_path();
  if (!status || !socket) return fail(status ? socket.error() : status.error());
  // Reached after the data folder is gone. The definition comes before the configuration, so if it
  // cannot be removed, the configuration remains and a repeated call passes the same checks and
  // tries again.
  for (const fs::path& item : {*definition, *path, *status, *socket}) {
    if (const int err = remove_file(item); err != 0 && !missing(err))
      return fail(fmt::format("remove cancelled Customer Cell target {}: {}", item.string(), files::error_text(err)));
  }
  return {};
}

}  // namespace cell_supervisor
