#pragma once
// One request and its whole reply over a local Unix stream socket: connect, write everything,
// read until the peer closes. The clients of local services (the host service, the Customer Cell
// supervisor) build their own request text and reply rules on it.
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/http.h"

namespace unix_socket {

enum class Step { Refused, Connect, Write, Read, TimedOut };

struct Failure {
  Step step;
  // Refused: the whole refusal, naming the socket with the caller's label. TimedOut: empty.
  // Otherwise the system's error text.
  std::string message;
};

// Why the socket at `path` must not be trusted: a symbolic link, a socket of another user, or a
// folder that another user owns or may write to could be a stand-in that collects our requests.
// `label` names the socket in the message ("host daemon socket"). Nothing when it is missing.
std::optional<std::string> refusal(const std::filesystem::path& path, std::string_view label);

// Refuses an untrusted socket (see `refusal`), connects, writes `request` in full and reads until
// the end of the stream. Without a time limit the call waits as long as the peer does; with one,
// the connection is closed at its expiry and the call fails with TimedOut. A reply longer than
// `max_reply` bytes fails the call as a Read failure, and so does a reply whose head announces a
// Content-Length that the stream ends short of (the message names the short read). `expired`, when
// given, is asked about ten times a second while the call waits on the peer: true ends the call as
// TimedOut (a deadline kept on another clock than the system's).
std::expected<std::string, Failure> exchange(const std::filesystem::path& path, std::string_view label,
                                             std::string_view request,
                                             std::optional<std::chrono::milliseconds> time_limit = std::nullopt,
                                             std::size_t max_reply = http::kDefaultBodyLimit,
                                             const std::function<bool()>& expired = {});

}  // namespace unix_socket
