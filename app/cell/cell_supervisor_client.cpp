// The client of the supervisor's control socket: one request per connection, the status with a
// fallback to the status file, and the mode changes that wait for a fresh, ready Cell.
#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "app/cell/cell_supervisor_internal.h"
#include "common/clock.h"
#include "common/files.h"
#include "common/http.h"
#include "common/text.h"
#include "common/unix_socket.h"

namespace cell_supervisor {

using namespace std::chrono_literals;

namespace {
// Read anew for each request: kRequestLimit holds unless a ScopedIpcTimeLimit has put another
// value here.
seam::Slot<std::chrono::milliseconds> ipc_time_limit{kRequestLimit};
}  // namespace

ScopedIpcTimeLimit::ScopedIpcTimeLimit(std::chrono::milliseconds limit) : Scoped(ipc_time_limit, limit) {}

namespace {
constexpr auto kPoll = 250ms;
}  // namespace

// Looks before it checks the time, so `good` gets at least one chance when a status can be had,
// even with the deadline passed. The status may come from the file, so `good` has to turn down an
// old one itself.
std::optional<CellSupervisorStatus> await_status(const std::function<bool(const CellSupervisorStatus&)>& good) {
  auto& clock = clocks::current();
  const auto deadline = clock.steady_now() + kConvergence;
  while (true) {
    if (auto status = current_status(); status && good(*status)) return status;
    // A command's deadline in force ends the wait too.
    const auto left = http::time_left();
    if (clock.steady_now() >= deadline || left == 0ms) return std::nullopt;
    // Sleeps no longer than the command has left: 100 ms left means 100 ms, and without a deadline
    // in force it is the full 250 ms.
    clock.sleep_for(std::min<std::chrono::milliseconds>(kPoll, left.value_or(kPoll)));
  }
}

Result<CellSupervisorStatus> ipc_request(std::string_view method, std::string_view path) {
  auto socket = socket_path();
  if (!socket) return fail(socket.error());
  const std::string request =
      fmt::format("{} {} HTTP/1.0\r\nHost: localhost\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", method, path);
  auto raw = unix_socket::exchange(*socket, "Customer Cell supervisor socket", request, ipc_time_limit.get());
  if (!raw) {
    const auto& why = raw.error();
    // Each step returns its own message, so the code below runs only with a reply in hand.
    switch (why.step) {
      case unix_socket::Step::Refused:
      case unix_socket::Step::Connect:
        return fail(fmt::format("Customer Cell supervisor is not reachable: {}", why.message));
      case unix_socket::Step::Write:
        return fail(fmt::format("write Customer Cell supervisor request: {}", why.message));
      case unix_socket::Step::Read: return fail(fmt::format("read Customer Cell supervisor response: {}", why.message));
      case unix_socket::Step::TimedOut:
        return fail(fmt::format("read Customer Cell supervisor response: {}", std::strerror(ETIMEDOUT)));
    }
  }
  if (!text::is_utf8(*raw)) return fail("Customer Cell supervisor returned invalid UTF-8");
  const auto separator = raw->find("\r\n\r\n");
  if (separator == std::string::npos) return fail("Customer Cell supervisor returned an invalid response");
  const std::string_view head(raw->data(), separator);
  // Only the status line is searched, so a header cannot pass for success. The spaces make it the
  // whole code: "HTTP/1.0 200 OK" is accepted, a 204 is not.
  const std::string_view line = head.substr(0, head.find('\n'));
  if (line.find(" 200 ") == std::string_view::npos)
    return fail(fmt::format("Customer Cell supervisor rejected {} {}", method, path));
  // The 4 skips the blank line's "\r\n\r\n". The request asks for the connection to be closed, so
  // everything after it is taken as the body.
  auto status = status_from_json(std::string_view(*raw).substr(separator + 4));
  if (!status) return fail(fmt::format("parse Customer Cell supervisor status: {}", status.error()));
  return status;
}

// Asks the running supervisor first and reads the status file only when that request fails. The
// file may describe an earlier moment, which is why mode_and_wait compares updatedAt.
std::optional<CellSupervisorStatus> current_status() {
  if (auto live = ipc_request("GET", "/status")) return *live;
  auto path = status_path();
  if (!path) return std::nullopt;
  auto text = files::read_file(*path);
  if (!text) return std::nullopt;
  auto status = status_from_json(*text);
  if (!status) return std::nullopt;
  return *status;
}

Result<CellSupervisorStatus> mode_and_wait(std::string_view mode_path) {
  // 0 stands for a clock before 1970: then every status counts as fresh.
  const std::uint64_t t0 = now();
  // Only the success of the request counts; the status in its reply may still describe the Cell
  // before the change.
  if (auto posted = ipc_request("POST", mode_path); !posted) return fail(posted.error());
  // The time was taken before the request, so with t0 at 1000 a ready status from 999 is passed
  // over and one from 1000 is accepted.
  auto status = await_status([t0](const CellSupervisorStatus& s) { return s.ready && s.updatedAt >= t0; });
  if (!status) return fail("Customer Cell mode change did not converge");
  return *status;
}

Result<CellSupervisorStatus> drain_and_wait() { return mode_and_wait("/drain"); }
Result<CellSupervisorStatus> restart_and_wait() { return mode_and_wait("/restart"); }
Result<CellSupervisorStatus> activate_and_wait() { return mode_and_wait("/activate"); }
// Returns the reply to the request itself, without waiting for a ready Cell as restart_and_wait
// does.
Result<CellSupervisorStatus> restart() { return ipc_request("POST", "/restart"); }

}  // namespace cell_supervisor
