// Moving the Customer Cell from the managed service onto this Mac.
#include <fmt/format.h>

#include <chrono>

#include "app/cell/cell_setup_flow.h"
#include "app/cell/cell_setup_internal.h"
#include "app/coordinator/coordinator.h"
#include "app/runtimes/runtime_pack.h"
#include "common/clock.h"
#include "common/text.h"

namespace cell_setup {
namespace {

using supervisor_port::SupervisorSecrets;

// Takes a prepared record to the recovery hold: runtime, election, supervisor, two transfer
// passes, then the cutover. run() does not branch on the stored phase, so a resumed move goes
// through the same sequence again. A failed step ends the run, except for one stale election,
// which is cancelled and asked for anew.
struct Move : SetupFlow {
  // One election; the migration id is kept as soon as the answer reads, so that an election this
  // host then refuses (or fails to record) can still be cancelled by the next run.
  std::expected<ElectionResponse, coordinator::CoordinatorRefusal> elect(const SupervisorSecrets& secrets) {
    auto election = elect_after_runtime(base, token, state, secrets);
    if (!election) return election;
    state.migrationId = election->target.migration_id;
    // A failed save is a local error, put in the form of a refusal with 0 and an empty last member
    // so that run() has one error type to handle.
    if (auto saved = save(); !saved) return std::unexpected(coordinator::CoordinatorRefusal{0, saved.error(), {}});
    return election;
  }

  // Needs a stored migration id. The coordinator's side is undone first, then the local target,
  // then the record: if either of the first two fails, the id is still in the record and the next
  // run can repeat the cancellation.
  Status cancel_stale(supervisor_port::Supervisor& supervisor) {
    if (auto cancelled = cancel_election(base, token, *state.migrationId); !cancelled) return cancelled;
    const auto& source = state.sourceAssignment;
    // The target of a move is the source's next generation: with the source at 7, generation 8 is
    // reset.
    if (auto reset = supervisor.reset_cancelled_target(source.cell_id, source.generation + 1); !reset) return reset;
    state.migrationId.reset();
    state.readinessNonce.reset();
    state.supervisorConfigDigest.reset();
    return save();
  }

  // Restarts the supervisor once the migration has reached `wanted`, then asks for a new proof, so
  // that readiness is shown by the supervisor as it runs after the transfer. run() makes two
  // passes, the first up to base_import and the second up to parity_check.
  Status transfer_pass(supervisor_port::Supervisor& supervisor, const ElectionTarget& target, std::string_view wanted) {
    if (auto started = start_transfer(base, token, target.migration_id); !started) return started;
    if (auto reached = wait_for_state(base, token, target.migration_id, wanted); !reached) return reached;
    if (auto restarted = supervisor.restart_and_wait(); !restarted) return fail(restarted.error());
    return prove_ready(supervisor, target);
  }

  Status run() {
    auto supervisor = supervisor_port::current();
    const auto& cell_id = state.sourceAssignment.cell_id;
    auto secrets = supervisor->read_secrets(cell_id);
    if (!secrets) return fail(secrets.error());
    if (auto s = phase("installing_runtime", true); !s) return s;
    // The download's waits draw from the move's budget; its moving bytes do not.
    if (auto installed = supervisor->sync_runtime(base, token); !installed) return installed;
    // Every later wait and request does, and ends when the budget runs out.
    const runtime_pack::BudgetedWait counted;
    if (auto s = phase("runtime_installed"); !s) return s;

    auto election = elect(*secrets);
    // There is one second try. Without a stored migration id the cancellation has nothing to name,
    // so the refusal stands.
    if (!election && has_stale_incomplete_election(election.error()) && state.migrationId) {
      if (auto cancelled = cancel_stale(*supervisor); !cancelled) return cancelled;
      election = elect(*secrets);
    }
    if (!election) return fail(std::move(election.error().message));
    // Checked before the nonce and digest enter the record and before a config is made from the
    // answer. elect() has already kept the migration id, so a rejected election can still be
    // cancelled later.
    if (auto valid = validate_election(state, *election); !valid) return valid;
    const ElectionTarget& target = election->target;
    state.migrationId = target.migration_id;
    state.readinessNonce = election->readiness_nonce;
    state.supervisorConfigDigest = target.supervisor_config_digest;
    if (auto s = phase("elected", true); !s) return s;

    auto config = supervisor_config(*election);
    if (!config) return fail(config.error());
    if (auto installed = supervisor->install_supervised(*config, *secrets); !installed) return fail(installed.error());
    if (auto s = phase("supervisor_ready"); !s) return s;

    if (auto ready = prove_ready(*supervisor, target); !ready) return ready;
    if (auto s = phase("base_transfer"); !s) return s;
    if (auto pass = transfer_pass(*supervisor, target, "base_import"); !pass) return pass;
    if (auto s = phase("catching_up"); !s) return s;
    if (auto pass = transfer_pass(*supervisor, target, "parity_check"); !pass) return pass;
    if (auto s = phase("cutting_over"); !s) return s;

    auto& clock = clocks::current();
    // Counted from the end of the second transfer pass, on the steady clock, so a change of the
    // wall time does not shift it.
    const auto deadline = clock.steady_now() + kCutoverWindow;
    for (;;) {
      auto progress = advance(base, token, target.migration_id, false);
      if (!progress) return fail(progress.error());
      if (progress->migration_state == "drain") break;
      // Tested after the answer has been looked at: the source gets at least one request, and a
      // drain reported past the deadline still counts.
      if (clock.steady_now() >= deadline) return fail("managed source did not drain before the cutover deadline");
      pause(std::chrono::seconds(1));
    }
    // The target is activated after the loop has seen "drain", and the activation is reported
    // before the coordinator is asked to advance with target_active set.
    if (auto active = supervisor->activate_and_wait(); !active) return fail(active.error());
    if (auto reported = report_active(base, host.host_id, host.host_key, target); !reported) return reported;
    auto committed = advance(base, token, target.migration_id, true);
    if (!committed) return fail(committed.error());
    if (committed->migration_state != "reconnect") return fail("Customer Cell generation did not commit");
    // The same call again takes the migration one state further: the first answer must be
    // "reconnect" and the second "recovery_hold".
    auto held = advance(base, token, target.migration_id, true);
    if (!held) return fail(held.error());
    if (held->migration_state != "recovery_hold") return fail("Customer Cell did not enter its recovery hold");
    return phase("recovery_hold", true);
  }
};

// A new record for the Cell the coordinator names, with a new local identity whose secrets are
// stored before the record is.
Result<CellSetupState> prepare(const std::string& base, const std::string& token, const HostIdentity& host) {
  // Discovery comes first because the Cell id it returns is the name the secrets are stored under.
  auto found = discovery(base, token);
  if (!found) return fail(found.error());
  auto identity = generate_local_identity_with_backup(std::nullopt);
  if (!identity) return fail(identity.error());
  const auto& assignment = found->assignment;
  // run() reads the secrets by the record's Cell id, so a record saved without them would stop
  // there on every retry. If the save below fails instead, the next start() can prepare again with
  // another identity.
  if (auto stored = supervisor_port::current()->save_bootstrap_secrets(assignment.cell_id, identity->secrets); !stored)
    return fail(stored.error());
  CellSetupState state{.schema = 1,
                       .phase = "prepared",
                       .hostId = host.host_id,
                       .sourceAssignment = assignment,
                       .cellPublicKey = identity->cell_public_key,
                       .migrationPublicKey = identity->migration_public_key,
                       .updatedAt = now()};
  if (auto saved = save_state(state); !saved) return fail(saved.error());
  return state;
}

}  // namespace

Status cancel_election(const std::string& base, const std::string& token, const std::string& migration_id) {
  auto reply = coordinator::cancel_cell_election(base, token, migration_id);
  if (!reply) return fail(std::move(reply.error().message));
  return {};
}

Result<nlohmann::ordered_json> start() {
  std::lock_guard lock(setup_lock());
  // One budget for the whole move, from its start.
  const runtime_pack::ScopedWaitBudget budget(kStartLimit);
  auto login = coordinator::signed_in("Sign in before choosing this Host as your Customer Cell");
  if (!login) return fail(std::move(login.error()));
  // Both names refer into `login`, which therefore has to outlive the move.
  const auto& [base, token] = *login;
  auto host = local_host_identity();
  if (!host) return fail(host.error());
  auto loaded = load_state();
  if (!loaded) return fail(loaded.error());
  CellSetupState state;
  // Tested before the phase, so a record of another enrollment is refused even when it says
  // "managed".
  if (*loaded && (*loaded)->hostId != host->host_id)
    return fail("Customer Cell setup belongs to another Host enrollment");
  if (!*loaded || (*loaded)->phase == "managed") {
    // The lambda's scope ends the counting before run() begins, since the runtime download there
    // must stay outside it.
    auto prepared = [&] {
      const runtime_pack::BudgetedWait counted;
      return prepare(base, token, *host);
    }();
    if (!prepared) return fail(prepared.error());
    state = std::move(*prepared);
  } else {
    // An unfinished move goes on with the Cell identity already in its record; a new one would not
    // match the stored secrets.
    state = std::move(**loaded);
  }
  Move move{{base, token, *host, state}};
  if (auto moved = move.run(); !moved) {
    // The message is kept in the record as well as returned. A failure to save it is ignored, so
    // that the caller gets the move's own error.
    state.error = moved.error();
    (void)move.save();
    return fail(moved.error());
  }
  auto status = current_status();
  if (!status) return fail(status.error());
  return to_json(*status);
}

}  // namespace cell_setup
