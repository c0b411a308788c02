#pragma once
// The supervisor side as the hosting tests script it: the Cell root under the test's HOME, a
// status to report, and the Cell secret records in memory.
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "app/cell/supervisor_port.h"
#include "common/crypto.h"

namespace cell_test {

class FakeSupervisor : public supervisor_port::Unavailable {
 public:
  std::optional<nlohmann::ordered_json> current_status() override {
    std::lock_guard lock(mutex);
    return status;
  }
  Result<supervisor_port::SupervisorSecrets> read_secrets(const std::string& cell_id) override {
    std::lock_guard lock(mutex);
    const auto it = secrets.find(cell_id);
    if (it == secrets.end()) return fail("Customer Cell identity is missing from local secure storage");
    return it->second;
  }
  Status save_bootstrap_secrets(const std::string& cell_id, const supervisor_port::SupervisorSecrets& s) override {
    std::lock_guard lock(mutex);
    secrets[cell_id] = s;
    return {};
  }
  Result<std::string> ensure_backup_root_key(const std::string& cell_id) override {
    std::lock_guard lock(mutex);
    const auto it = secrets.find(cell_id);
    if (it == secrets.end()) return fail("Customer Cell identity is missing from local secure storage");
    if (it->second.backupRootKey.empty()) it->second.backupRootKey = crypto::base64url(crypto::random_bytes(32));
    return it->second.backupRootKey;
  }

  Result<supervisor_port::LocalManagement> local_management() override {
    std::lock_guard lock(mutex);
    if (!management) return fail("inspect Customer Cell config: No such file or directory");
    return *management;
  }

  std::mutex mutex;
  std::optional<nlohmann::ordered_json> status;
  std::optional<supervisor_port::LocalManagement> management;
  std::map<std::string, supervisor_port::SupervisorSecrets> secrets;
};

}  // namespace cell_test
