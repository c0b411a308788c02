// Replies on the Customer Cell supervisor's control socket, as its client reads them, and the
// loopback replies its health probe reads from the Cell. The first byte picks (modulo 4): 0, the
// control socket serves the rest as fuzz_support::reply_from makes it (padded to the socket's
// reply limit when asked); 2, it serves a 200 whose status object is decoded member by member
// from the rest (fuzz_support::decoded_object); 1 and 3, the Cell's probe gets the rest.
// Reader: app/cell/cell_supervisor_client.cpp app/cell/cell_supervisor_run.cpp
// Reader: app/cell/cell_supervisor_socket.cpp
#include <sys/socket.h>

#include <cstdlib>

#include "app/cell/cell_supervisor_internal.h"
#include "common/fd.h"
#include "common/http.h"
#include "fuzz/support.h"

namespace {

using fuzz_support::Kind;

fd::Owned supervisor_listener() { return fuzz_support::unix_listener(*cell_supervisor::socket_path()); }

std::string decoded_status(std::string_view bytes) {
  return fuzz_support::decoded_object(bytes, {{"schema", Kind::Unsigned},
                                              {"supervisorRevision", Kind::Text},
                                              {"state", Kind::Text},
                                              {"cellId", Kind::Text},
                                              {"customerId", Kind::Signed},
                                              {"generation", Kind::Unsigned},
                                              {"runtimeRelease", Kind::Text},
                                              {"coordinatorRevision", Kind::Text},
                                              {"runtimePath", Kind::Text},
                                              {"childPid", Kind::Unsigned},
                                              {"ready", Kind::Flag},
                                              {"usingPreviousRuntime", Kind::Flag},
                                              {"consecutiveFailures", Kind::Unsigned},
                                              {"detail", Kind::Text},
                                              {"updatedAt", Kind::Unsigned}});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  fuzz_support::sandbox();
  // Both peers serve from detached threads for the whole run, so they are never destroyed.
  static auto& supervisor = *new fuzz_support::CannedPeer(supervisor_listener());
  static auto cell = [] {
    auto [listener, base] = fuzz_support::loopback_listener();
    const auto port = static_cast<std::uint16_t>(std::stoi(base.substr(base.rfind(':') + 1)));
    return std::pair{new fuzz_support::CannedPeer(std::move(listener)), port};
  }();
  const std::string_view rest = fuzz_support::as_text(data + 1, size - 1);
  if (data[0] % 2 == 0) {
    const std::string reply =
        data[0] % 4 == 0 ? fuzz_support::reply_from(rest, {.bytes = http::kDefaultBodyLimit, .whole_reply = true})
                         : fuzz_support::framed_reply(0, decoded_status(rest), {});
    supervisor.answer_with(reply);
    (void)cell_supervisor::ipc_request("POST", "/drain");
    (void)cell_supervisor::current_status();
  } else {
    const std::string reply = fuzz_support::reply_from(rest, {});
    cell.first->answer_with(reply);
    cell_supervisor::CellSupervisorConfig config;
    config.bindHost = "127.0.0.1";
    config.bindPort = cell.second;
    const bool ok = cell_supervisor::probe_path(config, "/readyz");
    // Only a whole HTTP/1.x status line with 200 passes.
    if (ok && !(reply.starts_with("HTTP/1.1 200") || reply.starts_with("HTTP/1.0 200"))) std::abort();
  }
  return 0;
}
