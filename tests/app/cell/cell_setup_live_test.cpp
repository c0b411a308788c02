// The hosting flows end to end against the real supervisor: the Cell runtime comes from a signed
// pack, the fake launchctl starts the built program as the supervisor, and it runs the fake Cell,
// whose management endpoints answer only the token the flows gave it. One Cell is moved here,
// backed up, recovered from that backup and handed back to the managed service. The program keeps the Cell's secrets in
// the system's store, so this runs in the test session with its keyring.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <iterator>

#include "app/cell/cell_backup.h"
#include "app/cell/cell_runtime.h"
#include "app/cell/cell_supervisor_internal.h"
#include "app/cell/cell_supervisor_lifecycle.h"
#include "app/platform/bundle.h"
#include "common/crypto.h"
#include "common/files.h"
#include "tests/app/cell/cell_runtime_fixture.h"
#include "tests/app/cell/hosting_fixture.h"
#include "tests/app/runtimes/pack_fixture.h"
#include "tests/fakes/cell_runtimes.h"
#include "tests/fakes/host_lifecycle.h"
#include "tests/fakes/pack_signer.h"
#include "tests/support/skip.h"

namespace {

namespace fs = std::filesystem;
using namespace cell_test;
using nlohmann::json;

class HostingThroughTheSupervisor : public test_support::TempHomeTest {
 protected:
  void SetUp() override {
    VH_SKIP_UNLESS_PRIVATE_SESSION();
    ASSERT_TRUE(coordinator::save_session(fake.base_url(), kSession));
    ASSERT_TRUE(host_config::write_enrollment(fake.base_url(), kHostId, kHostKey));
    publish_runtime();
    auto assignment = sample_assignment();
    assignment.cell_id = cell_id;
    assignment.issued_at = now_seconds() - 10;
    assignment.expires_at = now_seconds() + 3600;
    fake.on("GET", "/v1/cells/discovery",
            json_reply(200, cell_contract::to_json(signed_document(assignment, signer)).dump()));
    fake.on("POST", "/fleet/hosts/host_abc/cell-status", json_reply(204, ""));
    launchd.emplace(home() / "launchd");
  }
  void TearDown() override {
    if (launchd) (void)cell_supervisor::stop_supervisor_service();
    (void)cell_supervisor::forget_secret_value(cell_id);
  }

  static std::uint64_t now_seconds() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  }

  // The pinned Cell runtime as a signed pack whose interpreter is the fake Cell.
  void publish_runtime() {
    cell_runtime_test::Runtime runtime;
    std::ifstream cell(VH_FAKE_CELL_BIN, std::ios::binary);
    runtime.files["python/bin/python3.12"] = std::string(std::istreambuf_iterator<char>(cell), {});
    runtime.files["python/bin/python3"] = "#!/bin/sh\nexec \"$(dirname \"$0\")/python3.12\" \"$@\"\n";
    const std::string archive = runtime.archive();
    nlohmann::json package = runtime.package();
    package["archive_sha256"] = runtimes_test::sha256_of(archive);
    package["archive_bytes"] = archive.size();
    const std::string package_id(cell_runtime::kPackageId), release(cell_runtime::kRelease);
    const nlohmann::json entry = {
        {"signature", pack_signer.sign(archive, "release " + release)},
        {"url", fake.base_url() + runtimes_test::download_path(package_id) + "?edition=signed"},
        {"archive_sha256", package["archive_sha256"]},
        {"archive_bytes", archive.size()},
        {"package", package}};
    fake.on(
        "GET", runtimes_test::manifest_path(package_id),
        fakes::Reply{
            .body = json{{"version", release}, {"sequence", 1}, {"platforms", {{"darwin-aarch64", entry}}}}.dump()});
    fake.serve_bytes(runtimes_test::download_path(package_id), archive);
  }

  // Transfer, progress and cut-over of one election, answered at once: the first progress read
  // finds the base import, the next ones parity; the managed source drains, then the generation
  // commits and holds.
  void on_election(const std::string& id) {
    const std::string path = "/me/cell-hosting/elections/" + id;
    fake.on("POST", path + "/transfer", json_reply(202, "{}"));
    fake.on("GET", path, [this](const fakes::RecordedRequest&) {
      return json_reply(200, progress(reads++ == 0 ? "base_import" : "parity_check"));
    });
    fake.on("POST", path + "/advance", [this](const fakes::RecordedRequest& r) {
      if (json::parse(r.body)["target_active"] == false) return json_reply(200, progress("drain"));
      return json_reply(200, progress(commits++ == 0 ? "reconnect" : "recovery_hold"));
    });
  }

  // What the Cell's readiness proofs said, as they reached the coordinator.
  std::vector<json> ready_proofs() const {
    std::vector<json> proofs;
    for (const auto& r : fake.requests("POST", "/fleet/hosts/host_abc/cell-status"))
      if (auto body = json::parse(r.body, nullptr, false); body.contains("proof")) proofs.push_back(body["proof"]);
    return proofs;
  }
  std::string cell_file(const char* name) const { return files::read_file(home() / "fake-cell" / name).value_or(""); }
  std::string last_cell_variable(std::string_view name) const {
    const auto starts = fakes::cell_starts(home());
    if (starts.empty()) return "no Cell started";
    for (const auto& line : starts.back().env)
      if (line.starts_with(std::string(name) + "=")) return line.substr(name.size() + 1);
    return "unset";
  }

  const std::string cell_id = "cell_" + crypto::hex(crypto::random_bytes(6));  // one keyring serves the whole run
  const std::uint16_t port = fakes::free_loopback_port();
  fakes::FakeCoordinator fake;
  fakes::UsingFakeCoordinator using_fake{fake};
  fakes::PackSigner pack_signer;
  fakes::UsingPackKey using_pack_key{pack_signer};
  build_constants::Override key_prefix{{.host_key_prefix = build_constants::host_id_prefix()}};
  fakes::Ed25519Signer signer;
  fakes::ToolScenario tools{home() / "tools"};
  platform::bundle::ScopedLayout layout{{.executable = VH_APP_BIN}};
  std::optional<fakes::FakeLaunchd> launchd;
  std::atomic<int> reads{0}, commits{0};
};

TEST_F(HostingThroughTheSupervisor, MoveBackupRecoveryAndReturn) {
  tools.answer("codesign", "", 0, cell_runtime_test::signed_by(build_constants::team_id()));

  // Moved here: the supervisor runs the Cell, whose own proof of readiness reaches the coordinator.
  fake.on("POST", "/me/cell-hosting/elections", json_reply(200, election_json("mig_1", cell_id, port).dump()));
  on_election("mig_1");
  auto moved = cell_setup::start();
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_EQ((*moved)["phase"], "recovery_hold");
  ASSERT_TRUE(launchd->running("ai.vantorhq.quorl-cell"));
  const auto proofs = ready_proofs();
  ASSERT_FALSE(proofs.empty());
  EXPECT_EQ(
      proofs.front(),
      (json{{"proof", "ready"}, {"request", {{"migration_id", "mig_1"}, {"readiness_nonce", std::string(40, 'n')}}}}));
  EXPECT_EQ(last_cell_variable("CELL_ID"), cell_id);
  EXPECT_EQ(last_cell_variable("CELL_MIGRATION_MODE"), "off");

  // Backed up: the Cell exports with the backup root key from the keyring; the bytes are uploaded.
  const std::string backup_id = "cellbackup_" + std::string(32, 'x');
  const std::string ciphertext = runtimes_test::bytes_of(200'000, 7);
  test_support::write_text(home() / "fake-cell" / "export-bytes", ciphertext);
  fake.on("POST", "/me/cell-backups",
          json_reply(201, json{{"backupId", backup_id}, {"uploadUrl", fake.base_url() + "/upload/bk"}}.dump()));
  fake.on("PUT", "/upload/bk", fakes::Reply{.status = 200});
  fake.on("POST", "/me/cell-backups/" + backup_id + "/complete", json_reply(200, "{}"));
  auto backup = cell_backup::create_hosted();
  ASSERT_TRUE(backup) << backup.error();
  EXPECT_EQ(backup->ciphertextDigest, "sha256:" + crypto::sha256_hex(ciphertext));
  ASSERT_EQ(fake.requests("PUT", "/upload/bk").size(), 1u);
  EXPECT_EQ(fake.requests("PUT", "/upload/bk")[0].body, ciphertext);
  const auto secrets = cell_supervisor::read_secrets(cell_id);
  ASSERT_TRUE(secrets) << secrets.error();
  EXPECT_EQ(cell_file("export-request"), json({{"backup_key", secrets->backupRootKey}}).dump());

  // Recovered from that backup with its recovery code. The recovery's election names the Cell and
  // generation that run already, so the supervisor installed for it must be told from the one it
  // replaces: the Cell proved ready is the new one, and the download streams into its restore.
  const auto code = cell_backup::recovery_code();
  ASSERT_TRUE(code) << code.error();
  fake.serve_bytes("/download/bk", ciphertext);
  auto recovery = election_json("mig_2", cell_id, port);
  recovery["downloadUrl"] = fake.base_url() + "/download/bk";
  fake.on("POST", "/me/cell-hosting/recoveries", json_reply(200, recovery.dump()));
  fake.on(
      "POST", "/me/cell-hosting/recoveries/mig_2/advance",
      std::vector<fakes::Reply>{json_reply(200, progress("reconnect")), json_reply(200, progress("recovery_hold"))});
  auto recovered = cell_backup::recover_hosted(backup_id, *code);
  ASSERT_TRUE(recovered) << recovered.error();
  EXPECT_EQ((*recovered)["phase"], "recovery_hold");
  EXPECT_EQ((*recovered)["migrationId"], "mig_2");
  const json recovery_proof = {{"proof", "ready"},
                               {"request", {{"migration_id", "mig_2"}, {"readiness_nonce", std::string(40, 'n')}}}};
  const auto all_proofs = ready_proofs();
  EXPECT_EQ(std::count(all_proofs.begin(), all_proofs.end(), recovery_proof), 2) << "before and after the restore";
  const std::string restore = cell_file("restore");
  EXPECT_NE(restore.find("X-Vantor-Recovery-Key: " + secrets->backupRootKey), std::string::npos) << restore;
  EXPECT_NE(restore.find("body-sha256:" + crypto::sha256_hex(ciphertext) + "\n"), std::string::npos) << restore;
  EXPECT_EQ(last_cell_variable("CELL_MIGRATION_MODE"), "off");

  // Handed back: the supervisor drains the Cell, and the Cell's own drain proof goes to the
  // coordinator.
  const json bound = {{"source_cell_id", cell_id}, {"target_cell_id", cell_id}};
  const auto answer = [&](std::string_view state, std::string_view next) {
    return json_reply(200, json{{"migration", managed_return(state, bound)}, {"next", next}}.dump());
  };
  fake.on("POST", "/me/cell-hosting/managed", answer("prepared", "wait"));
  fake.on("POST", "/me/cell-hosting/managed/ret%2F1/advance",
          std::vector<fakes::Reply>{answer("draining", "drain_source_locally"), answer("recovery_hold", "wait")});
  auto returned = cell_setup::return_to_managed();
  ASSERT_TRUE(returned) << returned.error();
  EXPECT_EQ(returned->phase, "managed_recovery_hold");
  const auto advances = fake.requests("POST", "/me/cell-hosting/managed/ret%2F1/advance");
  ASSERT_EQ(advances.size(), 2u);
  const auto drain = json::parse(advances[1].body)["source_drain_proof"];
  EXPECT_EQ(drain["proof"], "drain");
  EXPECT_EQ(drain["request"]["target_generation"], 9);
  const auto config = cell_supervisor::read_config(home() / ".quorl" / "cells" / "supervisor.json");
  ASSERT_TRUE(config) << config.error();
  EXPECT_EQ(config->migrationMode, "source");
  // Every management call of the flows carried the token the Cell was started with.
  EXPECT_EQ(cell_file("management").find(" 401\n"), std::string::npos) << cell_file("management");
}

}  // namespace
