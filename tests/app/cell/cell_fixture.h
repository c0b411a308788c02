#pragma once
// What the supervisor's tests share: a valid configuration and secrets for a Cell under the test's
// HOME, written where the supervisor reads them.
#include <filesystem>
#include <string>

#include "app/cell/cell_supervisor_internal.h"
#include "app/platform/fake/fake_keychain.h"
#include "app/platform/keychain.h"
#include "common/crypto.h"
#include "tests/fakes/cell_runtimes.h"
#include "tests/support/skip.h"
#include "tests/support/temp_dir.h"

namespace cell_test {

inline const std::string kCellId = "cell_test-1";

inline cell_supervisor::CellSupervisorConfig valid_config(const std::filesystem::path& home,
                                                          std::uint16_t port = 18080) {
  cell_supervisor::CellSupervisorConfig c;
  c.schema = 1;
  c.cellId = kCellId;
  c.customerId = 42;
  c.generation = 3;
  c.runtimeRelease = std::string(fakes::kCellRelease);
  c.coordinatorRevision = std::string(fakes::kCellRevision);
  c.coordinatorSchemaVersion = std::string(fakes::kCellSchemaVersion);
  c.supervisorConfigDigest = "sha256:" + std::string(64, 'a');
  c.dataHome = home / ".quorl" / "cells" / "instances" / kCellId / "data";
  c.bindHost = "127.0.0.1";
  c.bindPort = port;
  c.publicUrl = "https://cell.example";
  c.globalUrl = "https://global.example";
  c.globalSigningKeysJson = R"({"k1":"key"})";
  c.acceptNewSessions = true;
  c.acceptAgentTunnels = true;
  c.migrationMode = "off";
  return c;
}

inline cell_supervisor::CellSupervisorSecrets valid_secrets() {
  cell_supervisor::CellSupervisorSecrets s;
  s.identityPrivateKey = "base64url:" + std::string(43, 'i');
  s.migrationPrivateKey = "base64url:" + std::string(43, 'm');
  s.federationPrivateKey = "base64url:" + std::string(43, 'f');
  s.dataHomeKey = "hex:" + std::string(64, 'd');
  s.coordinatorSecretsKey = std::string(64, 'c');
  s.managementToken = std::string(64, 't');
  return s;
}

// A temporary HOME and an in-memory keychain.
class CellTest : public test_support::TempHomeTest {
 protected:
  std::filesystem::path cells() const { return home() / ".quorl" / "cells"; }
  std::filesystem::path config_file() const { return cells() / "supervisor.json"; }
  // Writes supervisor.json (mode 0600) and the Cell's secrets.
  void install(const cell_supervisor::CellSupervisorConfig& config,
               const cell_supervisor::CellSupervisorSecrets& secrets = valid_secrets()) {
    ASSERT_TRUE(cell_supervisor::atomic_private_write(config_file(), *cell_supervisor::config_to_json(config)));
    ASSERT_TRUE(cell_supervisor::save_bootstrap_secrets(config.cellId, secrets));
  }
  std::optional<std::string> stored_secret(const std::string& cell_id = kCellId) {
    return keychain_.secret(platform::keychain::kService, "customer-cell:" + cell_id);
  }

  platform::keychain::InMemoryStore keychain_;
  platform::keychain::ScopedStore scoped_keychain_{keychain_};
};

// A Cell whose secrets live in the test session's real keyring, for tests of the built program:
// a Cell id of its own (one keyring serves the whole run) and the runtime "r1" linked as current.
class KeyringCellTest : public test_support::TempHomeTest {
 protected:
  void SetUp() override {
    VH_SKIP_UNLESS_PRIVATE_SESSION();
    config_ = valid_config(home(), fakes::free_loopback_port());
    config_.cellId = "cell_" + crypto::hex(crypto::random_bytes(6));
    config_.dataHome = cells() / "instances" / config_.cellId / "data";
    in_keyring_ = true;
    fakes::link_cell_runtime(cells(), "current", fakes::write_cell_runtime(cells(), "r1"));
  }
  void TearDown() override {
    if (in_keyring_) (void)cell_supervisor::forget_secret_value(config_.cellId);
  }
  std::filesystem::path cells() const { return home() / ".quorl" / "cells"; }
  std::filesystem::path config_file() const { return cells() / "supervisor.json"; }

  cell_supervisor::CellSupervisorConfig config_;

 private:
  bool in_keyring_ = false;
};

}  // namespace cell_test
