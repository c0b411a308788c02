// The coordinator calls that steer a move or a recovery of the Customer Cell.
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>

#include "app/cell/cell_setup_internal.h"
#include "app/coordinator/coordinator.h"
#include "app/foundation/host_config.h"
#include "app/foundation/secrets.h"
#include "common/clock.h"
#include "common/files.h"
#include "common/http.h"
#include "common/json.h"
#include "common/text.h"

namespace cell_setup {
namespace {

using nlohmann::json;

// The last verified document, none when there is none yet.
Result<std::optional<cell_contract::CellDiscovery>> stored_discovery() {
  auto path = discovery_path();
  if (!path) return fail(path.error());
  struct stat st {};
  // lstat looks at the path itself, so a symbolic link is seen as a link and not as the file it
  // points to. Before the first discovery is stored there is no file, and the result is a success
  // holding none.
  if (::lstat(path->c_str(), &st) != 0) return std::optional<cell_contract::CellDiscovery>();
  // The mask 077 picks the permission bits of group and others: 0600 leaves 0 and passes, 0644
  // leaves 044 and is refused.
  if (S_ISLNK(st.st_mode) || !S_ISREG(st.st_mode) || (st.st_mode & 077) != 0)
    return fail("stored Customer Cell discovery is not a private regular file");
  auto text = files::read_file(*path);
  if (!text) return fail(fmt::format("read stored Customer Cell discovery: {}", text.error()));
  // Text that cannot be parsed is an error, not an empty result. Reporting none would make
  // discovery() verify the next document as if this host had no trusted keys yet.
  auto document = cell_contract::discovery_from_text(*text);
  if (!document) return fail(fmt::format("parse stored Customer Cell discovery: {}", document.error()));
  return std::optional<cell_contract::CellDiscovery>(std::move(*document));
}

Status store_discovery(const cell_contract::CellDiscovery& document) {
  auto path = discovery_path();
  if (!path) return fail(path.error());
  // The replacement is atomic, so a reader finds either the previous document or the new one, not
  // a half-written file. The file's mode matters too, since stored_discovery refuses one that
  // group or others can access.
  auto written = files::write_atomic(*path, json_text::to_pretty(cell_contract::to_json(document)) + "\n");
  if (!written) return fail(fmt::format("store Customer Cell discovery: {}", files::error_text(written.error().error)));
  return {};
}

}  // namespace

// Sleeps for the shorter of the wanted wait and the time left to the current request limit: a wait
// of 2 s with 500 ms left sleeps 500 ms. Without a limit the whole wait is used. Callers get no
// sign that the sleep was cut short, so their loops must check their own deadlines.
void pause(std::chrono::milliseconds wait) {
  clocks::current().sleep_for(std::min(wait, http::time_left().value_or(wait)));
}

Result<HostIdentity> local_host_identity() {
  // A settings file that is there but refused is reported, not taken for no registration.
  auto stored = host_config::read_host_id();
  if (!stored) return fail(std::move(stored.error()));
  auto& host_id = *stored;
  // A successful read with no id means the host was never registered, which the owner can mend, so
  // it gets its own message, apart from a failed read.
  if (!host_id) return fail("Enroll this Host before choosing it as your Customer Cell");
  auto host_key = host_config::current_host_key();
  if (!host_key) return fail("This Host is missing its machine credential");
  return HostIdentity{std::move(*host_id), std::move(*host_key)};
}

// The root comes from the current supervisor port, so the document follows whichever port is in
// place. Reading and storing both go through here and thus agree on the location.
Result<std::filesystem::path> discovery_path() {
  auto root = supervisor_port::current()->cell_root();
  if (!root) return fail(root.error());
  return *root / "cell-discovery.json";
}

// Fetches, parses, verifies against the stored document, then stores and returns. A document
// reaches the disk only after verification, because its keys decide what the next call accepts.
Result<cell_contract::CellDiscovery> discovery(const std::string& base, const std::string& token) {
  auto reply = coordinator::cell_discovery(base, token);
  if (!reply) return fail(std::move(reply.error().message));
  auto document = cell_contract::discovery_from_text(*reply);
  if (!document) return fail(fmt::format("parse Customer Cell discovery: {}", secrets::peer_error(document.error())));
  // Whoever answers could sign with a key of their own: only the keys of the last document this
  // host trusted may sign the next one.
  auto previous = stored_discovery();
  if (!previous) return fail(previous.error());
  auto verified = cell_contract::verify_discovery(std::move(*document), *previous, now());
  if (!verified) return fail(fmt::format("reject Customer Cell discovery: {}", verified.error().to_string()));
  // A failed store fails the whole call, so no caller goes on with keys that the next verification
  // would not know about.
  if (auto stored = store_discovery(*verified); !stored) return fail(stored.error());
  return std::move(*verified);
}

// Fails with the coordinator's refusal itself and not just a text, so the caller can test its
// code, for example with has_stale_incomplete_election. The election is parsed here but not
// checked against the state; that is validate_election's work.
std::expected<ElectionResponse, coordinator::CoordinatorRefusal> elect_after_runtime(
    const std::string& base, const std::string& token, const CellSetupState& state,
    const supervisor_port::SupervisorSecrets& secrets) {
  auto& clock = clocks::current();
  const auto deadline = clock.steady_now() + kElectionWindow;
  // Built once, so each retry sends the same keys and the same expected generation.
  const json body = election_request(state, secrets);
  for (;;) {
    auto reply = coordinator::elect_cell_host(base, token, body);
    if (reply) {
      auto election = election_from_text(*reply);
      // An unreadable reply ends the loop at once. No coordinator refusal lies behind it, so one
      // is made up with 0 and no value in the last member.
      if (!election)
        return std::unexpected(coordinator::CoordinatorRefusal{
            0, fmt::format("parse Customer Cell election: {}", secrets::peer_error(election.error())), std::nullopt});
      return std::move(*election);
    }
    // The deadline is tested after a refusal, so at least one request is made. If refusals came
    // back instantly, requests would go out at 0, 2, 4 and so on up to 120 s, 61 in all, and the
    // last refusal would be returned.
    if (!retryable_election(reply.error()) || clock.steady_now() >= deadline) return std::unexpected(reply.error());
    pause(std::chrono::seconds(2));
  }
}

// Success means only that the coordinator accepted the start; wait_for_state follows the transfer
// itself.
Status start_transfer(const std::string& base, const std::string& token, const std::string& migration_id) {
  auto reply = coordinator::start_cell_transfer(base, token, migration_id);
  if (!reply) return fail(std::move(reply.error().message));
  return {};
}

// Polls until the migration reports the wanted state. A request that fails or a reply that cannot
// be parsed ends the wait immediately, without another try.
Status wait_for_state(const std::string& base, const std::string& token, const std::string& migration_id,
                      std::string_view wanted) {
  auto& clock = clocks::current();
  const auto deadline = clock.steady_now() + kProgressWindow;
  for (;;) {
    auto reply = coordinator::cell_election_progress(base, token, migration_id);
    if (!reply) return fail(std::move(reply.error().message));
    auto progress = progress_from_text(*reply);
    if (!progress)
      return fail(fmt::format("parse Customer Cell migration progress: {}", secrets::peer_error(progress.error())));
    // Tested before the failure checks and the deadline, so a reply showing the wanted state
    // counts even if it arrives late.
    if (progress->migration_state == wanted) return {};
    if (progress->transfer && progress->transfer->state == "failed") {
      // The code may be absent or empty; either way a fixed code stands in, so the message does
      // not end after the colon.
      const auto& code = progress->transfer->error_code;
      return fail(fmt::format("Customer Cell transfer failed: {}",
                              code && !code->empty() ? *code : std::string("controller_action_failed")));
    }
    const auto& state = progress->migration_state;
    // The migration does not go on to the wanted state from these, so waiting out the rest of the
    // window would only delay the error. A caller that wanted one of them has already returned
    // above.
    if (state == "forward_rollback" || state == "abort_to_source" || state == "failed")
      return fail(fmt::format("Customer Cell migration stopped in {}", state));
    if (clock.steady_now() >= deadline)
      return fail(fmt::format("Customer Cell migration did not reach {} before the deadline", wanted));
    pause(std::chrono::seconds(1));
  }
}

// Makes a single advance and returns the progress it led to, without judging the state; repeating
// the call or stopping is up to the caller.
Result<ElectionProgress> advance(const std::string& base, const std::string& token, const std::string& migration_id,
                                 bool target_active) {
  auto reply = coordinator::advance_cell_election(base, token, migration_id, target_active);
  if (!reply) return fail(std::move(reply.error().message));
  auto progress = progress_from_text(*reply);
  if (!progress)
    return fail(fmt::format("parse Customer Cell migration advance: {}", secrets::peer_error(progress.error())));
  return progress;
}

// Authenticates with the host's id and key, where the calls above use a token. The migration id
// and generation tie the report to one election, and SetupFlow::prove_ready supplies the proof
// from the supervisor.
Status report_ready(const std::string& base, const std::string& host_id, const std::string& host_key,
                    const ElectionTarget& target, const nlohmann::ordered_json& proof) {
  auto reply = coordinator::report_cell_ready(base, host_id, host_key,
                                              {{"migration_id", target.migration_id},
                                               {"generation", target.generation},
                                               {"state", "ready"},
                                               {"health_code", "ok"},
                                               {"proof", proof}});
  if (!reply) return fail(std::move(reply.error().message));
  return {};
}

// Sent with the same host credentials and election binding as report_ready, but without a proof.
Status report_active(const std::string& base, const std::string& host_id, const std::string& host_key,
                     const ElectionTarget& target) {
  auto reply = coordinator::report_cell_active(base, host_id, host_key,
                                               {{"migration_id", target.migration_id},
                                                {"generation", target.generation},
                                                {"state", "active"},
                                                {"ready", false},
                                                {"health_code", "ok"}});
  if (!reply) return fail(std::move(reply.error().message));
  return {};
}

}  // namespace cell_setup
