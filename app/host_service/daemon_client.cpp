// The socket exchange with the host service and the presence tests around it.

#include <algorithm>
#include <functional>
#include <utility>

#include <fmt/format.h>

#include "app/host_service/daemon.h"
#include "app/host_service/daemon_install.h"
#include "common/clock.h"
#include "common/env.h"
#include "common/http.h"
#include "common/json.h"
#include "common/text.h"
#include "common/unix_socket.h"

namespace host_daemon {
namespace {

namespace fs = std::filesystem;

std::string not_reachable(std::string_view why) {
  return fmt::format("host daemon not reachable ({}) \u2014 is it running?", why);
}

bool has_space_or_control(std::string_view s) {
  // The bytes are read as unsigned: where char is signed, a UTF-8 byte such as 0xC3 would be
  // negative, pass the "<= 0x20" test and be refused as a control character.
  for (unsigned char c : s)
    if (c <= 0x20 || c == 0x7F) return true;
  return false;
}

std::string timed_out(std::chrono::milliseconds limit) {
  return fmt::format("host daemon did not answer within {} ms", limit.count());
}

// An unsigned 16-bit decimal number: an optional "+", then only digits.
std::uint16_t parse_status(std::string_view token) {
  if (!token.empty() && token.front() == '+') token.remove_prefix(1);
  if (token.empty()) return 0;
  unsigned long value = 0;
  for (char c : token) {
    if (c < '0' || c > '9') return 0;
    value = value * 10 + static_cast<unsigned long>(c - '0');
    // Testing after each digit keeps the value far from overflow however long the token is. "+200"
    // gives 200, while "70000", "2x" and "" give 0, which no caller takes for success.
    if (value > 65535) return 0;
  }
  return static_cast<std::uint16_t>(value);
}

}  // namespace

namespace {
// The limit exchange() falls back on when its caller passes none. ScopedDefaultTimeLimit replaces
// it for a scope.
seam::Slot<std::chrono::milliseconds> default_time_limit{kDefaultTimeLimit};
}  // namespace

ScopedDefaultTimeLimit::ScopedDefaultTimeLimit(std::chrono::milliseconds limit) : Scoped(default_time_limit, limit) {}

fs::path socket_path() { return env::data_dir() / "host_daemon.sock"; }

// Tells only that the path exists, not that anything listens there; reachable() asks the service
// itself. A lookup error counts as absent and does not throw.
bool socket_present() {
  std::error_code ec;
  return fs::exists(socket_path(), ec) && !ec;
}

// A launch agent plist is enough, so an installed service that is not running still counts.
bool service_installed() {
  if (socket_present()) return true;
  std::error_code ec;
  const auto plist = daemon_launch_agent_path();
  return plist && fs::exists(*plist, ec) && !ec;
}

bool is_path_name(std::string_view name) {
  if (name.empty() || name.size() > 128) return false;
  const auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); };
  if (!alnum(name.front())) return false;
  for (char c : name)
    if (!alnum(c) && c != '.' && c != '_' && c != '-') return false;
  return true;
}

Reply parse_reply(std::string_view raw) {
  // Converting before the split means the offsets below index the converted text, and that the
  // body handed to the JSON parsers is valid UTF-8.
  std::string text = text::utf8_lossy(raw);
  const auto separator = text.find("\r\n\r\n");
  // No blank line means no complete header. Status 0 fails every test for 200, and the whole text
  // is kept as the body.
  if (separator == std::string::npos) return Reply{0, std::move(text)};
  std::string_view head(text.data(), separator);
  std::string_view line = head.substr(0, head.find('\n'));
  // The "\r" remains only when more header lines follow, because a lone status line was already
  // cut before its "\r\n". For "HTTP/1.0 200 OK\r\nA: b\r\n\r\nhi" the status is 200 and the body
  // "hi".
  if (line.size() < head.size() && !line.empty() && line.back() == '\r') line.remove_suffix(1);
  const auto pieces = text::split_whitespace(line);
  Reply reply;
  reply.status = pieces.size() >= 2 ? parse_status(pieces[1]) : 0;
  reply.body = text.substr(separator + 4);
  return reply;
}

Result<Reply> request(std::string_view method, std::string_view path, std::optional<std::string_view> body,
                      std::optional<std::chrono::milliseconds> time_limit) {
  auto reply = exchange(method, path, body, time_limit);
  if (!reply) return fail(std::move(reply.error().message));
  return std::move(*reply);
}

// Failures carry a flag that is true only when time ran out; request() drops it and keeps the
// message.
std::expected<Reply, ExchangeFailure> exchange(std::string_view method, std::string_view path,
                                               std::optional<std::string_view> body,
                                               std::optional<std::chrono::milliseconds> time_limit) {
  auto limit = time_limit.value_or(default_time_limit.get());
  // The deadline of the command that asks ends the exchange too, whatever its own limit.
  const auto deadline = http::current_deadline();
  const auto left = http::time_left();
  // With a limit of 5000 ms and 1200 ms left, the exchange gets 1200 ms and a timeout is worded as
  // the command's deadline. A tie also goes to the deadline.
  bool deadline_first = left && *left <= limit;
  if (deadline_first) limit = std::max(*left, std::chrono::milliseconds(0));
  const auto fail = [](std::string message) { return std::unexpected(ExchangeFailure{std::move(message), false}); };
  const auto expired = [&] {
    return std::unexpected(ExchangeFailure{
        deadline_first ? "host daemon did not answer: " + http::timed_out(*deadline) : timed_out(limit), true});
  };
  // The path is put on the request line as it is: a space, CR or LF would end the line early and
  // let the rest reach the service as another target or header.
  if (method.empty() || has_space_or_control(method))
    return fail(fmt::format("invalid host-service request method {}", json_text::shown(method)));
  if (has_space_or_control(path))
    return fail(fmt::format("invalid host-service request path {}: it holds a space or control character",
                            json_text::shown(path)));

  const std::string_view content = body.value_or(std::string_view());
  std::string out = fmt::format(
      "{} {} HTTP/1.0\r\nHost: localhost\r\nContent-Type: application/json\r\nContent-Length: {}\r\n"
      "Connection: close\r\n\r\n",
      method, path, content.size());
  out.append(content);

  // Tested after the method and path, so a malformed request is reported as such even with no time
  // left, and before any connection is made.
  if (limit.count() <= 0) return expired();
  // The deadline is kept on the clock in force, which need not be the system's: the exchange ends
  // when that clock passes it.
  bool deadline_passed = false;
  std::function<bool()> past_deadline;
  // The assignment is intended: it records that the deadline ended the exchange, so that the
  // TimedOut case below can word it that way even when the call's own limit was the shorter one.
  if (deadline) past_deadline = [&] { return deadline_passed = clocks::current().steady_now() >= deadline->at; };
  auto raw =
      unix_socket::exchange(socket_path(), "host daemon socket", out, limit, http::kDefaultBodyLimit, past_deadline);
  if (!raw) {
    switch (raw.error().step) {
      case unix_socket::Step::TimedOut: deadline_first = deadline_first || deadline_passed; return expired();
      case unix_socket::Step::Connect: return fail(not_reachable(raw.error().message));
      default: return fail(std::move(raw.error().message));
    }
  }
  return parse_reply(*raw);
}

bool reachable(std::optional<std::chrono::milliseconds> time_limit) {
  auto reply = request("GET", "/healthz", std::nullopt, time_limit);
  return reply && reply->status == 200;
}

}  // namespace host_daemon
