#include "app/cell/supervisor_port.h"

#include "common/env.h"

namespace supervisor_port {
namespace {

constexpr const char* kUnavailable = "Customer Cell supervisor is not available";

seam::Slot<std::shared_ptr<Supervisor>>& slot() {
  static seam::Slot<std::shared_ptr<Supervisor>> s(std::make_shared<Unavailable>());
  return s;
}

}  // namespace

Result<std::filesystem::path> Unavailable::cell_root() {
  // An empty HOME counts as set here: the root is then the relative ".quorl/cells".
  const auto home = env::var("HOME");
  if (!home) return fail("no $HOME for Customer Cell");
  return std::filesystem::path(*home) / ".quorl" / "cells";
}

Result<SupervisorSecrets> Unavailable::read_secrets(const std::string&) { return fail(kUnavailable); }
Status Unavailable::save_bootstrap_secrets(const std::string&, const SupervisorSecrets&) { return fail(kUnavailable); }
Result<std::string> Unavailable::ensure_backup_root_key(const std::string&) { return fail(kUnavailable); }
Result<LocalManagement> Unavailable::local_management() { return fail(kUnavailable); }
Status Unavailable::sync_runtime(const std::string&, const std::string&) { return fail(kUnavailable); }
Result<nlohmann::ordered_json> Unavailable::install_supervised(const SupervisorConfig&, const SupervisorSecrets&) {
  return fail(kUnavailable);
}
Result<nlohmann::ordered_json> Unavailable::ready_proof(const std::string&, const std::string&) { return fail(kUnavailable); }
Status Unavailable::reset_cancelled_target(const std::string&, std::uint64_t) { return fail(kUnavailable); }
Result<nlohmann::ordered_json> Unavailable::restart_and_wait() { return fail(kUnavailable); }
Result<nlohmann::ordered_json> Unavailable::activate_and_wait() { return fail(kUnavailable); }
Result<http::Response> Unavailable::management_send(const http::Request&) { return fail(kUnavailable); }
Status Unavailable::refresh_if_outdated() { return {}; }  // no supervisor to refresh
Result<SupervisorConfig> Unavailable::load_config() { return fail(kUnavailable); }
Result<nlohmann::ordered_json> Unavailable::drain_and_wait() { return fail(kUnavailable); }
Result<nlohmann::ordered_json> Unavailable::drain_proof(const std::string&, std::uint64_t, const std::string&) {
  return fail(kUnavailable);
}
Status Unavailable::purge_drained_source(const std::string&) { return fail(kUnavailable); }

std::shared_ptr<Supervisor> current() { return slot().get(); }

std::shared_ptr<Supervisor> install(std::shared_ptr<Supervisor> supervisor) { return slot().exchange(std::move(supervisor)); }

Scoped::Scoped(std::shared_ptr<Supervisor> supervisor) : seam::Scoped<std::shared_ptr<Supervisor>>(slot(), std::move(supervisor)) {}

}  // namespace supervisor_port
