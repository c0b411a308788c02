/*
 * Replaces the supervisor port with a scripted object: steps pass through one recorder that logs
 * the step's name and returns an error when one is stored under exactly that name. A successful
 * install stores the config, the status and the management record together, and the later reads
 * return them, so those reads come back empty or fail until an install has run or the test has
 * filled the fields. One mutex guards this shared state; the recorder takes and releases it before
 * a step applies its own effects. The derived class spends a wait bound on the current clock
 * before it hands on to the same behaviour.
 */
#pragma once
// The supervisor side as the hosting tests script it: the Cell root under the test's HOME, a
// status to report, and the Cell secret records in memory.
#include <fmt/format.h>

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/cell/cell_supervisor.h"
#include "app/cell/supervisor_port.h"
#include "common/clock.h"
#include "common/crypto.h"
#include "common/env.h"

namespace cell_test {

class FakeSupervisor : public supervisor_port::Supervisor {
 public:
  Result<std::filesystem::path> cell_root() override {
    auto cells = env::cells_dir();
    if (!cells) return fail("no $HOME for Customer Cell");
    return std::move(*cells);
  }
  // Returns a copy, empty until an install or the test sets it. Reads like this one are neither
  // logged nor looked up in failures.
  std::optional<cell_supervisor::CellSupervisorStatus> current_status() override {
    std::lock_guard lock(mutex);
    return status;
  }
  // Fails only by the absence of a record, since failures is not consulted here. The result is a
  // copy, so a backup key created later does not appear in it.
  Result<supervisor_port::SupervisorSecrets> read_secrets(const std::string& cell_id) override {
    std::lock_guard lock(mutex);
    const auto it = secrets.find(cell_id);
    if (it == secrets.end()) return fail("Customer Cell identity is missing from local secure storage");
    return it->second;
  }
  // Replaces the whole record: saving one whose backupRootKey is empty drops a key made earlier,
  // and the next ensure_backup_root_key makes a different one.
  Status save_bootstrap_secrets(const std::string& cell_id, const supervisor_port::SupervisorSecrets& s) override {
    std::lock_guard lock(mutex);
    secrets[cell_id] = s;
    return {};
  }
  Result<std::string> ensure_backup_root_key(const std::string& cell_id) override {
    std::lock_guard lock(mutex);
    const auto it = secrets.find(cell_id);
    if (it == secrets.end()) return fail("Customer Cell identity is missing from local secure storage");
    // The key is made once and stored, so repeated calls return the same text. The lock covers
    // both the test and the write, which keeps two threads from each making a key.
    if (it->second.backupRootKey.empty()) it->second.backupRootKey = crypto::base64url(crypto::random_bytes(32));
    return it->second.backupRootKey;
  }

  Result<supervisor_port::LocalManagement> local_management() override {
    std::lock_guard lock(mutex);
    if (!management) return fail("inspect Customer Cell config: No such file or directory");
    return *management;
  }

  // Both arguments are ignored and just the bare name is logged, so a failure scripted for it
  // applies whatever Cell is meant.
  Status sync_runtime(const std::string&, const std::string&) override { return step("sync_runtime"); }
  Result<nlohmann::ordered_json> install_supervised(const supervisor_port::SupervisorConfig& config,
                                                    const supervisor_port::SupervisorSecrets&) override {
    // step locks the same non-recursive mutex, so it has to return before the lock below is taken.
    // A scripted failure leaves the earlier config, status and management record unchanged.
    if (auto s = step("install_supervised"); !s) return fail(s.error());
    std::lock_guard lock(mutex);
    installed = config;
    status = cell_supervisor::CellSupervisorStatus{.cellId = config.cellId,
                                                   .generation = config.generation,
                                                   .runtimeRelease = config.runtimeRelease,
                                                   .coordinatorRevision = config.coordinatorRevision,
                                                   .ready = true};
    // A nonzero management_port wins over the configured one: with 0 and a bindPort of 19466 the
    // record says 19466, with 51000 it says 51000. The stored config keeps its own port either
    // way.
    management = supervisor_port::LocalManagement{.cell_id = config.cellId,
                                                  .bind_host = config.bindHost,
                                                  .management_token = "management-token",
                                                  .generation = config.generation,
                                                  .bind_port = management_port ? management_port : config.bindPort};
    return cell_supervisor::status_to_json(*status);
  }
  Result<nlohmann::ordered_json> ready_proof(const std::string& migration_id, const std::string& nonce) override {
    if (auto s = step("ready_proof"); !s) return fail(s.error());
    return nlohmann::ordered_json{{"migration_id", migration_id}, {"nonce", nonce}};
  }
  // The arguments are part of the logged name. For cell_alpha at generation 9 the entry, and the
  // key a scripted failure needs, is "reset_cancelled_target cell_alpha 9".
  Status reset_cancelled_target(const std::string& cell_id, std::uint64_t generation) override {
    return step(fmt::format("reset_cancelled_target {} {}", cell_id, generation));
  }
  // Success is an empty object, and the stored status is not touched.
  Result<nlohmann::ordered_json> restart_and_wait() override {
    if (auto s = step("restart_and_wait"); !s) return fail(s.error());
    return nlohmann::ordered_json::object();
  }
  Result<nlohmann::ordered_json> activate_and_wait() override {
    if (auto s = step("activate_and_wait"); !s) return fail(s.error());
    return nlohmann::ordered_json::object();
  }
  Status restart() override { return step("restart"); }

  // The test's Cell is a local fake server of this user: plain HTTP, as the real one.
  Result<http::Response> management_send(const http::Request& request) override {
    // A scripted failure ends the call before anything is sent. Otherwise a real request goes out
    // with no lock held, so a server handler can still use this object meanwhile.
    if (auto s = step("management_send"); !s) return fail(s.error());
    return http::perform(request);
  }

  Status refresh_if_outdated() override { return step("refresh_if_outdated"); }
  Result<supervisor_port::SupervisorConfig> load_config() override {
    std::lock_guard lock(mutex);
    if (!installed) return fail("inspect Customer Cell config: No such file or directory");
    return *installed;
  }
  Result<nlohmann::ordered_json> drain_and_wait() override {
    if (auto s = step("drain_and_wait"); !s) return fail(s.error());
    return nlohmann::ordered_json::object();
  }
  Result<nlohmann::ordered_json> drain_proof(const std::string& migration_id, std::uint64_t target_generation,
                                             const std::string& thumbprint) override {
    if (auto s = step("drain_proof"); !s) return fail(s.error());
    // ordered_json keeps insertion order, so z_signed stays first although it would sort last.
    // Code that moved the proof through a key-sorting json type would change its text.
    return nlohmann::ordered_json{{"z_signed", "by-cell"},
                                  {"migration_id", migration_id},
                                  {"target_generation", target_generation},
                                  {"thumbprint", thumbprint}};
  }
  Status purge_drained_source(const std::string& cell_id) override { return step("purge_drained_source " + cell_id); }

  // Records the call; fails it when a failure was scripted for its name.
  Status step(const std::string& name) {
    std::lock_guard lock(mutex);
    // The name is logged before the lookup, so failed calls appear in calls too. A scripted
    // failure stays in the map and repeats until the test removes it.
    calls.push_back(name);
    if (const auto it = failures.find(name); it != failures.end()) return fail(it->second);
    return {};
  }
  // Hands out a copy, so a test can walk the list while other threads add to it.
  std::vector<std::string> calls_made() {
    std::lock_guard lock(mutex);
    return calls;
  }

  // Not recursive: a caller of step or of the methods above must not already hold it.
  std::mutex mutex;
  std::vector<std::string> calls;
  // Keyed by the exact string given to step, with the error text as the value.
  std::map<std::string, std::string> failures;
  std::optional<supervisor_port::SupervisorConfig> installed;
  std::uint16_t management_port = 0;  // where the test's Cell listens, in place of the configured port
  std::optional<cell_supervisor::CellSupervisorStatus> status;
  std::optional<supervisor_port::LocalManagement> management;
  std::map<std::string, supervisor_port::SupervisorSecrets> secrets;
};

// Takes the whole bound of each wait it makes: every convergence, and the wait for the stopped
// service before a removal.
class SlowSupervisor : public FakeSupervisor {
 public:
  // The sleep comes before the base call, so the time has passed by the time the step is logged or
  // its scripted failure returned. The qualified call is needed: an unqualified one would dispatch
  // back to this override and never end.
  Result<nlohmann::ordered_json> install_supervised(const supervisor_port::SupervisorConfig& config,
                                                    const supervisor_port::SupervisorSecrets& secrets) override {
    clocks::current().sleep_for(cell_supervisor::kConvergence);
    return FakeSupervisor::install_supervised(config, secrets);
  }
  Result<nlohmann::ordered_json> restart_and_wait() override {
    clocks::current().sleep_for(cell_supervisor::kConvergence);
    return FakeSupervisor::restart_and_wait();
  }
  Result<nlohmann::ordered_json> activate_and_wait() override {
    clocks::current().sleep_for(cell_supervisor::kConvergence);
    return FakeSupervisor::activate_and_wait();
  }
  Status refresh_if_outdated() override {
    clocks::current().sleep_for(cell_supervisor::kConvergence);
    return FakeSupervisor::refresh_if_outdated();
  }
  Result<nlohmann::ordered_json> drain_and_wait() override {
    clocks::current().sleep_for(cell_supervisor::kConvergence);
    return FakeSupervisor::drain_and_wait();
  }
  Status purge_drained_source(const std::string& cell_id) override {
    // The one override that uses the stop bound. Steps not overridden here, such as sync_runtime
    // and restart, take no time on the clock.
    clocks::current().sleep_for(cell_supervisor::kStopWait);
    return FakeSupervisor::purge_drained_source(cell_id);
  }
};

}  // namespace cell_test
