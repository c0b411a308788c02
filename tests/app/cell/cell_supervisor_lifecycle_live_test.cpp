// The install, refresh and readiness proof against the real thing: the fake launchctl starts the
// built program as the supervisor, which runs the fake Cell. The program keeps the Cell's secrets
// in the system's store, so this runs in the test session with its keyring.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include "app/cell/cell_supervisor_lifecycle.h"
#include "app/cell/supervisor_port.h"
#include "app/platform/bundle.h"
#include "common/crypto.h"
#include "common/files.h"
#include "common/json.h"
#include "tests/app/cell/cell_fixture.h"
#include "tests/fakes/host_lifecycle.h"
#include "tests/support/wait.h"

namespace {

namespace fs = std::filesystem;

class LiveLifecycle : public cell_test::KeyringCellTest {
 protected:
  void SetUp() override {
    cell_test::KeyringCellTest::SetUp();
    if (!IsSkipped()) launchd_.emplace(home() / "launchd");
  }
  void TearDown() override {
    if (launchd_) (void)cell_supervisor::stop_supervisor_service();
    cell_test::KeyringCellTest::TearDown();
  }

  std::optional<fakes::FakeLaunchd> launchd_;
  platform::bundle::ScopedLayout layout_{{.executable = VH_APP_BIN}};
};

TEST_F(LiveLifecycle, InstallConvergesAndTheRefreshFindsItCurrent) {
  auto installed = cell_supervisor::install_supervised(config_, cell_test::valid_secrets());
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_TRUE(installed->ready);
  EXPECT_EQ(installed->supervisorRevision, "2fa97f1");
  ASSERT_TRUE(launchd_->running("ai.vantorhq.quorl-cell"));

  const auto bootstraps = launchd_->verbs().size();
  auto refreshed = cell_supervisor::refresh_if_outdated();
  ASSERT_TRUE(refreshed && *refreshed) << (refreshed ? "none" : refreshed.error());
  EXPECT_EQ(launchd_->verbs().size(), bootstraps) << "a current supervisor is left alone";

  // The Cell listens as this user, so the request reaches it with the token the Cell was given.
  const auto proof = cell_supervisor::ready_proof("mig", "nonce");
  ASSERT_TRUE(proof) << proof.error();
  EXPECT_EQ(proof->dump(), R"({"proof":"ready","request":{"migration_id":"mig","readiness_nonce":"nonce"}})");
}

// A drained source served by the real supervisor: its drain proof, and a backup export and a
// streamed restore through the hosting port, each with the token the Cell was started with.
TEST_F(LiveLifecycle, TheRunningCellsManagementEndpoints) {
  config_.acceptNewSessions = false;
  config_.acceptAgentTunnels = false;
  config_.migrationMode = "source";
  auto installed = cell_supervisor::install_supervised(config_, cell_test::valid_secrets());
  ASSERT_TRUE(installed) << installed.error();

  const auto proof = cell_supervisor::drain_proof("mig", config_.generation + 1, "thumb");
  ASSERT_TRUE(proof) << proof.error();
  EXPECT_EQ((*proof)["proof"], "drain");
  EXPECT_EQ((*proof)["request"]["target_generation"], config_.generation + 1);

  supervisor_port::Live live;
  const std::string origin = fmt::format("http://{}:{}", config_.bindHost, config_.bindPort);
  const std::string exported(100000, 'x');
  std::filesystem::create_directories(home() / "fake-cell");
  std::ofstream(home() / "fake-cell" / "export-bytes", std::ios::binary) << exported;
  http::Request request;
  request.method = "POST";
  request.url = origin + "/v1/cell/management/backups/export";
  request.headers.add("Authorization", "Bearer " + cell_test::valid_secrets().managementToken);
  request.body = R"({"backup_key":"k"})";
  auto reply = live.management_send(request);
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, exported);

  // A streamed body of unknown length goes out chunked; the Cell sees every byte.
  std::string restored(300000, 'r');
  restored[1234] = 'q';
  std::size_t offset = 0;
  http::Request restore;
  restore.method = "POST";
  restore.url = origin + "/v1/cell/management/backups/restore";
  restore.headers.add("Authorization", "Bearer " + cell_test::valid_secrets().managementToken);
  restore.headers.add("X-Vantor-Recovery-Key", "recovery-key");
  restore.body_source = [&](char* buffer, std::size_t size) -> Result<std::size_t> {
    const std::size_t n = std::min(size, restored.size() - offset);
    std::memcpy(buffer, restored.data() + offset, n);
    offset += n;
    return n;
  };
  reply = live.management_send(restore);
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->status, 200);
  const auto record = files::read_file(home() / "fake-cell" / "restore");
  ASSERT_TRUE(record);
  EXPECT_NE(record->find("X-Vantor-Recovery-Key: recovery-key"), std::string::npos) << *record;
  EXPECT_NE(record->find("body-size:300000\n"), std::string::npos) << *record;
  EXPECT_NE(record->find("body-sha256:" + crypto::sha256_hex(restored)), std::string::npos) << *record;

  // A restore whose source fails half-way is cut off: the call fails and the Cell, which never
  // saw the last chunk, takes nothing.
  std::filesystem::remove(home() / "fake-cell" / "restore");
  offset = 0;
  restore.body_source = [&](char* buffer, std::size_t size) -> Result<std::size_t> {
    if (offset >= restored.size() / 2) return fail("backup download broke off");
    const std::size_t n = std::min(size, restored.size() / 2 - offset);
    std::memcpy(buffer, restored.data() + offset, n);
    offset += n;
    return n;
  };
  EXPECT_FALSE(live.management_send(restore));
  const auto log = home() / "fake-cell" / "management";
  EXPECT_TRUE(test_support::wait_until([&] {
    const auto text = files::read_file(log);
    return text && text->find("POST /v1/cell/management/backups/restore 400\n") != std::string::npos;
  })) << files::read_file(log).value_or("no management log");
  EXPECT_FALSE(std::filesystem::exists(home() / "fake-cell" / "restore"));

  // The wrong token is turned away by the Cell itself.
  request.headers = {};
  request.headers.add("Authorization", "Bearer wrong");
  reply = live.management_send(request);
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->status, 401);
}

}  // namespace
