// What the Customer Cell supervisor reads from files, the keychain and its control socket: the
// first byte picks the reader, the rest is the input. Each record that reads back must survive
// its writer's round trip.
// Reader: app/cell/cell_supervisor_config.cpp app/cell/cell_supervisor_secrets.cpp
//         app/cell/cell_supervisor_socket.cpp app/cell/cell_supervisor_run.cpp
#include <cstdlib>

#include "app/cell/cell_supervisor_internal.h"
#include "common/json.h"
#include "fuzz/support.h"

namespace {

void config_text(std::string_view text) {
  auto config = cell_supervisor::config_from_json(text);
  if (!config) return;
  (void)cell_supervisor::validate_config(*config);
  auto written = cell_supervisor::config_to_json(*config);
  if (!written) return;  // a data folder that is not UTF-8 cannot be written
  auto again = cell_supervisor::config_from_json(*written);
  if (!again || *again != *config) std::abort();
}

void config_file(std::string_view text) {
  const auto path = cell_supervisor::config_path().value();
  fuzz_support::put_file(path, text);
  std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  if (auto config = cell_supervisor::read_config(path); config && !cell_supervisor::validate_config(*config))
    std::abort();
}

void secrets_text(std::string_view text) {
  auto secrets = cell_supervisor::secrets_from_json(text);
  if (!secrets) return;
  auto again = cell_supervisor::secrets_from_json(*cell_supervisor::secrets_to_json(*secrets));
  if (!again || *again != *secrets) std::abort();
}

void status_text(std::string_view text) {
  auto status = cell_supervisor::status_from_json(text);
  if (!status) return;
  auto again = cell_supervisor::status_from_json(json_text::to_pretty(cell_supervisor::status_to_json(*status)) + "\n");
  if (!again || *again != *status) std::abort();
  // A reply built from it is one the client reads back the same.
  const auto reply = cell_supervisor::detail::render_response(200, *status);
  if (cell_supervisor::status_from_json(reply.substr(reply.find("\r\n\r\n") + 4)) != status) std::abort();
}

void request_text(std::string_view text) {
  auto route = cell_supervisor::detail::parse_request(text);
  if (route && (route->method.empty() || route->path.empty())) std::abort();
}

void runtime_manifest(std::string_view text) {
  const auto cells = fuzz_support::home() / ".quorl" / "cells";
  fuzz_support::put_file(cells / "runtimes" / "r1" / "vantor-cell-runtime.json", text);
  std::error_code ec;
  if (!std::filesystem::is_symlink(cells / "runtimes" / "current", ec))
    std::filesystem::create_directory_symlink("r1", cells / "runtimes" / "current", ec);
  cell_supervisor::CellSupervisorConfig config;
  config.runtimeRelease = "cell-2026-09-21.2";
  config.coordinatorRevision = "6d338bffa40fede699407f63fdde140c264bafab";
  config.coordinatorSchemaVersion = "2026-07-22.2";
  (void)cell_supervisor::resolve_runtime(config, cell_supervisor::RuntimeChoice::Current);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  fuzz_support::sandbox();
  const auto text = fuzz_support::as_text(data + 1, size - 1);
  switch (data[0] % 6) {
    case 0: config_text(text); break;
    case 1: config_file(text); break;
    case 2: secrets_text(text); break;
    case 3: status_text(text); break;
    case 4: request_text(text); break;
    default: runtime_manifest(text); break;
  }
  return 0;
}
