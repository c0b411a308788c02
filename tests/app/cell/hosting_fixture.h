/*
 * Builds the coordinator's JSON answers and a fixture that saves a session and an enrollment, then
 * registers the routes a move calls. The election routes keep state: shared counters advance the
 * progress and commit answers from one state to the next, and the host status route notes which
 * setup phase is stored when each report arrives. Scoped members put the fakes in place, each
 * declared after the object it refers to, so they are all active when the constructor body runs
 * and are undone before those objects go.
 */
#pragma once
// A temporary HOME with this Mac enrolled and signed in, the supervisor side scripted, and the
// fake coordinator answering a whole move: discovery signed at test time, an election bound to the
// discovered Cell, transfers, progress and the cut-over.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "app/cell/cell_setup_internal.h"
#include "app/coordinator/coordinator.h"
#include "app/foundation/host_config.h"
#include "app/platform/fake/fake_keychain.h"
#include "common/build_constants.h"
#include "common/json.h"
#include "tests/app/cell/cell_hosting_fixture.h"
#include "tests/app/cell/fake_supervisor.h"
#include "tests/fakes/coordinator.h"
#include "tests/support/fake_clock.h"
#include "tests/support/temp_dir.h"

namespace cell_test {

inline constexpr const char* kSession = "vses_cell-session";
// The cell-status route in on_election spells this id out, so the two have to change together.
inline constexpr const char* kHostId = "host_abc";
inline constexpr const char* kHostKey = "host_abc.secret";

inline fakes::Reply json_reply(int status, std::string body) {
  return fakes::Reply{.status = status, .headers = {{"Content-Type", "application/json"}}, .body = std::move(body)};
}

// An election answer bound to the sample Cell (generation 7, so 8 here) whose digest matches.
inline nlohmann::json election_json(const std::string& migration_id, const std::string& cell_id = "cell_alpha",
                                    std::uint16_t bind_port = 19466) {
  // Both the digest and the reply are made from this one object, which is what keeps them in
  // agreement.
  const nlohmann::json bootstrap = {{"schema", 1},
                                    {"cell_id", cell_id},
                                    {"customer_id", 42},
                                    {"generation", 8},
                                    {"runtime_release", cell_setup::kRuntimeRelease},
                                    {"coordinator_revision", cell_setup::kCoordinatorRevision},
                                    {"coordinator_schema_version", cell_setup::kCoordinatorSchemaVersion},
                                    {"bind_host", "127.0.0.1"},
                                    {"bind_port", bind_port},
                                    {"public_url", "https://cell.example/"},
                                    {"global_url", "https://global.example/"},
                                    {"relay_url", ""},
                                    {"relay_audience", ""},
                                    {"global_signing_keys", {{"g1", "key-one"}}},
                                    {"accept_new_sessions", false},
                                    {"accept_agent_tunnels", false},
                                    {"migration_mode", "target"}};
  // The digest is taken over the parsed form, so the sample must stay acceptable to
  // bootstrap_from_json. A test that edits the bootstrap in the returned answer without
  // recomputing this gets an election whose digest no longer matches.
  const auto digest = cell_setup::bootstrap_digest(cell_setup::bootstrap_from_json(bootstrap).value()).value();
  return {{"target",
           {{"migration_id", migration_id},
            {"cell_id", cell_id},
            {"generation", 8},
            {"runtime_release", cell_setup::kRuntimeRelease},
            {"coordinator_revision", cell_setup::kCoordinatorRevision},
            {"coordinator_schema_version", cell_setup::kCoordinatorSchemaVersion},
            {"supervisor_config_digest", digest}}},
          {"bootstrap", bootstrap},
          {"readiness_nonce", std::string(40, 'n')}};
}

// A return of the fixture's Cell to managed hosting as the coordinator describes it.
inline nlohmann::json managed_return(std::string_view state, nlohmann::json changes = nlohmann::json::object()) {
  // Source and target are the same Cell one generation apart, 8 and 9. The slash in the id has to
  // be percent-encoded wherever the id must stay one path segment.
  nlohmann::json m = {{"id", "ret/1"},
                      {"customer_id", 42},
                      {"source_cell_id", "cell_alpha"},
                      {"source_generation", 8},
                      {"target_cell_id", "cell_alpha"},
                      {"target_generation", 9},
                      {"target_profile", "managed"},
                      {"target_public_key_thumbprint", "sha256:managed"},
                      {"state", state}};
  // Replaces top-level keys and keeps the rest: changes of {"target_generation": 10} give 10 in
  // place of 9. A nested object would be replaced whole, not merged.
  m.update(changes);
  return m;
}

// The coordinator's answer about that return, with what it asks next.
inline fakes::Reply return_answer(std::string_view state, std::string_view next = "wait",
                                  nlohmann::json extra = nlohmann::json::object()) {
  // The extra keys are applied last, so they win over both entries here. A return with altered
  // fields is passed as a complete "migration" in extra, because managed_return gets no changes in
  // this call.
  nlohmann::json body = {{"migration", managed_return(state)}, {"next", next}};
  body.update(extra);
  return json_reply(200, body.dump());
}

// Doubled braces are fmt's escape for literal ones, so "drain" gives
// {"migration":{"state":"drain"}}. The state is inserted without JSON escaping and must be a plain
// word.
inline std::string progress(std::string_view state) {
  return fmt::format(R"({{"migration":{{"state":"{}"}}}})", state);
}

class HostingTest : public test_support::TempHomeTest {
 protected:
  // EXPECT is used because gtest's fatal assertions cannot compile in a constructor; a failed save
  // is reported and the setup goes on.
  HostingTest() {
    EXPECT_TRUE(coordinator::save_session(fake.base_url(), kSession));
    EXPECT_TRUE(host_config::write_enrollment(fake.base_url(), kHostId, kHostKey));
    fake.on("GET", "/v1/cells/discovery",
            json_reply(200, cell_contract::to_json(signed_document(sample_assignment(), signer)).dump()));
    // The answer is fixed to mig_1. A test that elects under another id has to replace this route
    // and call on_election for that id as well.
    fake.on("POST", "/me/cell-hosting/elections", json_reply(200, election_json("mig_1").dump()));
    on_election("mig_1");
  }

  // The transfer, progress and advance paths of one election.
  void on_election(const std::string& id) {
    const std::string path = "/me/cell-hosting/elections/" + id;
    fake.on("POST", path + "/transfer", json_reply(202, "{}"));
    // The counter belongs to the fixture, not to the id: after the first read under one election,
    // a second election starts at parity_check.
    fake.on("GET", path, [this](const fakes::RecordedRequest&) {
      // The first pass waits for the base import, the second for parity.
      return json_reply(200, progress(reads++ == 0 ? "base_import" : "parity_check"));
    });
    fake.on("POST", path + "/advance", [this](const fakes::RecordedRequest& r) {
      // Only an explicit false means drain, and it leaves the commit count alone. A body without
      // the key reads as null, which is not equal to false, and counts as a commit: the first
      // answers reconnect, later ones recovery_hold.
      if (nlohmann::json::parse(r.body)["target_active"] == false) return json_reply(200, progress("drain"));
      return json_reply(200, progress(commits++ == 0 ? "reconnect" : "recovery_hold"));
    });
    fake.on("POST", "/fleet/hosts/host_abc/cell-status", [this](const fakes::RecordedRequest&) {
      std::lock_guard lock(seen_mutex);
      // Read while the report is being answered, so the list shows the order in which phases were
      // stored at each report.
      seen_phases.push_back(stored_phase());
      return json_reply(204, "");
    });
  }

  // The phase as the status command shows it.
  static std::string stored_phase() {
    // A failed read becomes text, so it shows up in a comparison of phases.
    auto status = cell_setup::current_status();
    return status ? status->phase : "error: " + status.error();
  }
  // An unreadable state and an absent one both come back empty; stored_phase tells them apart.
  std::optional<cell_setup::CellSetupState> stored() { return cell_setup::load_state().value_or(std::nullopt); }

  platform::keychain::InMemoryStore memory;
  platform::keychain::ScopedStore keychain{memory};
  fakes::FakeCoordinator fake;
  fakes::UsingFakeCoordinator using_fake{fake};
  // Makes the host key prefix equal to the host id prefix, in line with kHostKey, which begins
  // with the id.
  build_constants::Override key_prefix{{.host_key_prefix = build_constants::host_id_prefix()}};
  clocks::FakeClock clock;
  clocks::ScopedClock scoped_clock{clock};
  // Shared with the scope below, so the test keeps a handle to script failures and read the calls.
  std::shared_ptr<FakeSupervisor> supervisor = std::make_shared<FakeSupervisor>();
  supervisor_port::Scoped scoped{supervisor};
  // The constructor signs the discovery document with this.
  fakes::Ed25519Signer signer;
  std::atomic<int> reads{0}, commits{0};
  // Guards seen_phases, which the coordinator's handler appends to; hold it when reading while
  // reports may still arrive.
  std::mutex seen_mutex;
  std::vector<std::string> seen_phases;
};

}  // namespace cell_test
