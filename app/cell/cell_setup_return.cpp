// Handing the Customer Cell back to the managed service, and removing the drained local copy.
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "app/cell/cell_setup_internal.h"
#include "app/coordinator/coordinator.h"
#include "app/foundation/secrets.h"
#include "common/clock.h"
#include "common/files.h"
#include "common/http.h"
#include "common/json.h"
#include "common/json_fields.h"
#include "common/text.h"

namespace cell_setup {
namespace {

using json_fields::Absent;
using json_fields::Field;
using json_fields::Form;
using json_fields::Nested;

// In the order the coordinator's records were always read: the first fault in it is the one named.
constexpr auto kMigration = json_fields::record<ManagedReturnMigration>(
    "ManagedReturnMigration", Form::object, Field{"id", &ManagedReturnMigration::id},
    Field{"source_cell_id", &ManagedReturnMigration::source_cell_id},
    Field{"target_cell_id", &ManagedReturnMigration::target_cell_id},
    Field{"target_profile", &ManagedReturnMigration::target_profile}, Field{"state", &ManagedReturnMigration::state},
    Field{"source_generation", &ManagedReturnMigration::source_generation},
    Field{"target_generation", &ManagedReturnMigration::target_generation},
    Field{"customer_id", &ManagedReturnMigration::customer_id},
    Field{"target_public_key_thumbprint", &ManagedReturnMigration::target_public_key_thumbprint, Absent::kept});

// The coordinator's format names a nested record's missing member by its bare key.
constexpr auto kResponse = json_fields::record<ManagedReturnResponse>(
    "ManagedReturnResponse", Form::object,
    Field{"migration", &ManagedReturnResponse::migration, Absent::refused, Nested::own_words},
    Field{"next", &ManagedReturnResponse::next},
    Field{"retry_after_seconds", &ManagedReturnResponse::retry_after_seconds, Absent::kept});

// The answer to the prepare call, read the same way every time.
Result<ManagedReturnResponse> judged(const coordinator::CellReply& reply, std::string_view parse) {
  // Two kinds of failure stay apart: a call that failed passes its own message on, while a reply
  // that came but did not parse gets `parse` in front, so the text tells which step broke.
  if (!reply) return fail(reply.error().message);
  auto answer = managed_return_from_text(*reply);
  if (!answer) return fail(fmt::format("{}: {}", parse, secrets::peer_error(answer.error())));
  return answer;
}

// The return moves a Cell onto itself, one generation up: both ids must equal the configured
// cellId, and with the configuration at generation 7 the record must say source 7 and target 8.
// The UINT64_MAX test stands before the addition because the largest value plus one wraps to 0,
// which a target of 0 would then match.
bool bound_to(const ManagedReturnMigration& m, const supervisor_port::SupervisorConfig& config) {
  return m.source_cell_id == config.cellId && m.target_cell_id == config.cellId &&
         m.source_generation == config.generation && m.source_generation != UINT64_MAX &&
         m.target_generation == m.source_generation + 1 && m.target_profile == "managed" &&
         m.customer_id == config.customerId;
}

// Either state ends the loop in `follow`. A recovery hold is enough there because
// purge_managed_source asks for the completion itself later, and accepts only "complete".
bool finished(const ManagedReturnResponse& answer) {
  return answer.migration.state == "complete" || answer.migration.state == "recovery_hold";
}

// Drives the migration by repeated advance calls, each answer replacing the one before, which is
// why `answer` is taken by value. A failed step ends it at once without a retry; return_to_managed
// then stores the message in the setup state.
Status follow(const std::string& base, const std::string& token, ManagedReturnResponse answer,
              supervisor_port::Supervisor& supervisor) {
  auto& clock = clocks::current();
  // Counted on the steady clock, so that setting the wall clock neither shortens nor stretches the
  // window.
  const auto deadline = clock.steady_now() + kReturnWindow;
  for (;;) {
    if (finished(answer)) return {};
    // `m` refers into `answer`: after the assignments below it shows the new record, so a value
    // needed from the old one has to be copied first.
    const auto& m = answer.migration;
    if (answer.next == "drain_source_locally") {
      // The proof is asked for only once the drain has succeeded. It is made for this migration,
      // its target generation and the target's key, so all three come from the current answer.
      if (auto drained = supervisor.drain_and_wait(); !drained) return fail(drained.error());
      // A record without a thumbprint still parses, so its absence has to be caught here, before
      // the optional is dereferenced.
      if (!m.target_public_key_thumbprint) return fail("Managed Customer Cell target has no bound identity");
      auto proof = supervisor.drain_proof(m.id, m.target_generation, *m.target_public_key_thumbprint);
      if (!proof) return fail(proof.error());
      auto next = advance_managed_return(base, token, m.id, {{"source_drain_proof", *proof}});
      if (!next) return fail(next.error());
      answer = std::move(*next);
      // A coordinator that asks for a drain again and again must not hold the setup lock for
      // ever: the deadline counts after every advance.
      if (!finished(answer) && clock.steady_now() >= deadline)
        return fail("Managed Customer Cell return did not converge in time");
      // Goes round without the pause below; retry_after_seconds counts only for steps that leave
      // the waiting to the coordinator.
      continue;
    }
    // Every `next` other than the drain request comes here. The empty object carries nothing from
    // this side and just asks for progress.
    auto next = advance_managed_return(base, token, m.id, nlohmann::ordered_json::object());
    if (!next) return fail(next.error());
    answer = std::move(*next);
    if (clock.steady_now() >= deadline) return fail("Managed Customer Cell return did not converge in time");
    // An answer of 0 waits one second, so the loop cannot spin, and a huge one is cut to
    // kReturnLongestPause. The clamp works on the unsigned value before it becomes a duration, so
    // the conversion cannot overflow.
    pause(std::chrono::seconds(
        std::clamp<std::uint64_t>(answer.retry_after_seconds, 1, std::uint64_t(kReturnLongestPause.count()))));
  }
}

}  // namespace

// The pointer is never read; its type alone selects the table for a ManagedReturnMigration.
static constexpr const auto& json_table(const ManagedReturnMigration*) { return kMigration; }

Result<ManagedReturnResponse> managed_return_from_text(std::string_view text) {
  return json_fields::parse(text, kResponse);
}

nlohmann::ordered_json to_json(const ManagedReturnResponse& answer) { return json_fields::write(answer, kResponse); }

Result<ManagedReturnResponse> prepare_managed_return(const std::string& base, const std::string& token) {
  return judged(coordinator::prepare_managed_return(base, token), "parse managed Customer Cell return");
}

// The body decides what the call does: `follow` sends an empty object or the source_drain_proof,
// purge_managed_source sends complete_recovery_hold.
Result<ManagedReturnResponse> advance_managed_return(const std::string& base, const std::string& token,
                                                     const std::string& migration_id,
                                                     const nlohmann::ordered_json& body) {
  // The drain proof goes out as the local Cell wrote it, members in its order.
  return judged(coordinator::advance_managed_return(base, token, migration_id, body),
                "parse managed Customer Cell progress");
}

// Sign-in, local state and configuration are checked before the coordinator is asked for a
// migration. The new phase and the migration id are saved before `follow` starts, so a run that is
// cut short leaves both on disk. Success ends in "managed_recovery_hold", with the local copy left
// for purge_managed_source to remove.
Result<CellHostingStatus> return_to_managed() {
  std::lock_guard lock(setup_lock());
  // Every wait and request of the return ends by one deadline, from its start.
  const http::ScopedDeadline whole_command(kReturnLimit);
  auto login = coordinator::signed_in("Sign in before moving your Customer Cell to Vantor");
  if (!login) return fail(std::move(login.error()));
  const auto& [base, token] = *login;
  auto supervisor = supervisor_port::current();
  if (auto refreshed = supervisor->refresh_if_outdated(); !refreshed) return fail(refreshed.error());
  auto loaded = load_state();
  if (!loaded) return fail(loaded.error());
  // Two layers: the Result fails when the state cannot be read, the optional inside is empty when
  // there is none.
  if (!*loaded) return fail("This Host is not hosting a Customer Cell");
  CellSetupState state = std::move(**loaded);
  auto config = supervisor->load_config();
  if (!config) return fail(config.error());
  auto prepared = prepare_managed_return(base, token);
  if (!prepared) return fail(prepared.error());
  // Checked before anything is saved or drained: a record for another Cell, customer or generation
  // must not stop the one running here.
  if (!bound_to(prepared->migration, *config)) return fail("Managed Customer Cell return is bound to another Cell");
  state.phase = "moving_to_managed";
  state.migrationId = prepared->migration.id;
  state.error.reset();
  state.updatedAt = now();
  if (auto saved = save_state(state); !saved) return fail(saved.error());
  if (auto followed = follow(base, token, std::move(*prepared), *supervisor); !followed) {
    // The phase stays "moving_to_managed" and the message becomes the `detail` of the hosting
    // status. The result of this save is dropped so that the caller sees why the return failed.
    state.error = followed.error();
    state.updatedAt = now();
    (void)save_state(state);
    return fail(followed.error());
  }
  state.phase = "managed_recovery_hold";
  state.error.reset();
  state.updatedAt = now();
  if (auto saved = save_state(state); !saved) return fail(saved.error());
  return hosting_status(state);
}

// The local copy goes first, then the coordinator is told, and only then is the phase saved as
// "managed". A failure before that save leaves the stored phase at "managed_recovery_hold", so a
// later call passes the phase check again.
Result<CellHostingStatus> purge_managed_source() {
  std::lock_guard lock(setup_lock());
  // The local removal's bounded wait and the call after it: one deadline, from the start.
  const http::ScopedDeadline whole_command(kPurgeLimit);
  auto login = coordinator::signed_in("Sign in before removing the local Cell copy");
  if (!login) return fail(std::move(login.error()));
  const auto& [base, token] = *login;
  auto loaded = load_state();
  if (!loaded) return fail(loaded.error());
  if (!*loaded) return fail("This Host has no Customer Cell recovery copy");
  CellSetupState state = std::move(**loaded);
  if (state.phase != "managed_recovery_hold") return fail("The local Customer Cell is not in managed recovery hold");
  if (!state.migrationId) return fail("Managed Customer Cell migration is missing");
  if (auto purged = supervisor_port::current()->purge_drained_source(state.sourceAssignment.cell_id); !purged)
    return fail(purged.error());
  auto answer = advance_managed_return(base, token, *state.migrationId, {{"complete_recovery_hold", true}});
  if (!answer) return fail(answer.error());
  // Stricter than `finished`: an answer still in recovery_hold is a failure here, and the stored
  // phase stays as it was.
  if (answer->migration.state != "complete") return fail("Managed Customer Cell recovery hold did not complete");
  state.phase = "managed";
  state.error.reset();
  state.updatedAt = now();
  if (auto saved = save_state(state); !saved) return fail(saved.error());
  // Local hosting has ended, and with it the pin on the coordinator's signer: a later move must
  // accept whatever signer the coordinator has by then.
  if (auto path = discovery_path(); !path) {
    return fail(path.error());
  } else if (::unlink(path->c_str()) != 0 && errno != ENOENT) {
    // A file that is already gone counts as removed; ENOENT does not lead here.
    return fail(fmt::format("remove stored Customer Cell discovery: {}", files::error_text(errno)));
  }
  return hosting_status(state);
}

}  // namespace cell_setup
