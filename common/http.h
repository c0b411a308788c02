#pragma once
// The one HTTP(S) client of the program, a thin layer over libcurl. A connection that ends a call
// whole stays open for the next call to the same server with the same settings (the pollers call
// the coordinator every few seconds: one TLS handshake, not one per call); calls at the same time
// use connections of their own.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"
#include "common/seam.h"

namespace http {

// Header fields in the order they were sent or received; names compare without regard to case.
class Headers {
 public:
  Headers() = default;
  Headers(std::initializer_list<std::pair<std::string, std::string>> fields);

  void add(std::string name, std::string value);
  // The first field of that name.
  std::optional<std::string> get(std::string_view name) const;
  std::vector<std::string> get_all(std::string_view name) const;
  bool contains(std::string_view name) const { return get(name).has_value(); }
  const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

bool iequals(std::string_view a, std::string_view b);

// How much of a response body a call keeps in memory unless the caller raises it: far above any
// JSON document the peers send, far below what would hurt the machine.
inline constexpr std::size_t kDefaultBodyLimit = std::size_t{4} << 20;

// A 2xx status.
inline bool is_success(int status) { return status >= 200 && status <= 299; }

struct Response {
  int status = 0;
  Headers headers;   // of the final response (after redirects, when followed)
  std::string body;  // empty when the request streamed the body to `on_body`
};

// Judges a response once its status and headers are in, before any of its body: a writer learns
// of an error status even when no body ever follows. Answer false to stop the transfer; the call
// then fails with "stopped by the receiver".
using HeadCheck = std::function<bool(const Response& head)>;
// Receives the body piece by piece. `head` holds the status and headers of the response the piece
// belongs to, so a writer can refuse an error page before it touches its file. Answer false to stop
// the transfer; the call then fails with "stopped by the receiver".
using BodySink = std::function<bool(const Response& head, std::string_view piece)>;
// Fills `buffer` with up to `size` bytes of the request body and answers how many; 0 ends the body.
using BodySource = std::function<Result<std::size_t>(char* buffer, std::size_t size)>;

// The two ends of a connection as numeric addresses, once it stands and before a byte is sent.
struct Connection {
  std::string local_ip;
  int local_port = 0;
  std::string peer_ip;
  int peer_port = 0;
};
// Answers a failure to close the connection unused; the call then fails with that message.
using ConnectionCheck = std::function<Status(const Connection& connection)>;

// The limit of a call whose caller names none: 30 s.
std::chrono::milliseconds default_time_limit();

// One time by which a whole operation must be done, however many calls it makes: while a
// ScopedDeadline lives, every call made on its thread ends by then, on the clock in force, and a
// call begun after it fails at once.
struct Deadline {
  std::chrono::steady_clock::time_point at;
  std::chrono::milliseconds allowance{0};  // what the operation was given, for the message
};
// The deadline in force on this thread, if any.
std::optional<Deadline> current_deadline();
// Time left before the deadline in force (zero once it has passed); none without one.
std::optional<std::chrono::milliseconds> time_left();
// "timed out after {allowance}": how a call ended by the deadline fails.
std::string timed_out(const Deadline& deadline);

class ScopedDeadline {
 public:
  // The operation may take `allowance` from now; an earlier deadline already in force still holds.
  explicit ScopedDeadline(std::chrono::milliseconds allowance);
  // Takes over a deadline from the thread that hands this one part of its operation.
  explicit ScopedDeadline(std::optional<Deadline> deadline);
  ~ScopedDeadline();
  ScopedDeadline(const ScopedDeadline&) = delete;
  ScopedDeadline& operator=(const ScopedDeadline&) = delete;

 private:
  std::optional<Deadline> previous_;
};

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;  // Range, Content-Type, Authorization, … as the caller needs them
  std::string body;
  // Streams the request body instead of `body`; with `body_size` unset it goes out chunked.
  BodySource body_source;
  std::optional<std::uint64_t> body_size;
  // Limit for the whole call, connection and body included; zero means none (only for transfers
  // that an idle limit bounds instead).
  std::chrono::milliseconds time_limit = default_time_limit();
  // Limit for making the connection (TLS handshake included); zero leaves libcurl's own.
  std::chrono::milliseconds connect_limit{0};
  // Longest time without a byte arriving, while waiting for the answer or for more of the body;
  // zero means none. Long downloads use it in place of a time limit.
  std::chrono::seconds idle_limit{0};
  // Speak HTTP over this Unix socket instead of TCP (the URL still gives host and path).
  std::optional<std::filesystem::path> unix_socket;
  BodySink on_body;
  // Largest body kept in `Response::body`; a longer one fails the call. Raise it only for a reply
  // known to be larger. A body streamed to `on_body` is the sink's to bound.
  std::size_t max_body = kDefaultBodyLimit;
  // Called for the final response only (not for 1xx answers, nor a redirect that is followed).
  HeadCheck on_head;
  // Asked about ten times a second while the call runs, also while no byte arrives: true stops
  // the transfer at once, and the call fails with "stopped by the receiver".
  std::function<bool()> cancelled;
  // Redirects carry the caller's headers to the new location, also on another host (only
  // Authorization stays behind): keep keys out of requests that follow them. A request made over
  // HTTPS is never followed to plain HTTP.
  bool follow_redirects = false;
  // Runs on every connection before the request goes out on it (no plain Unix sockets).
  ConnectionCheck before_send;
  // Statuses the caller acts on for good (taking a session for refused on a 401, say). An answer
  // that comes on a kept connection may have been written before the request arrived (RFC 9112
  // 6.3: extra data is never a response), so a GET or HEAD answered with one of these on a kept
  // connection is made again on a new connection, whose answer counts; that second call has the
  // whole time limit again, within the deadline in force. A 408 on a kept connection (a server
  // closing it as idle) is always asked again.
  std::vector<int> confirm_on_new_connection;
  // Goes out on a new connection from the start, so that any answer is its own: for the rare calls
  // whose every answer is acted on for good (a registration erased, a removal started).
  bool new_connection = false;
  // Ignore proxy settings (libcurl reads the proxy variables of the environment by itself). A
  // request over a Unix socket, to a loopback address or to a name the resolver keeps on this
  // machine ("localhost", "x.localhost", either with a final dot) never uses a proxy.
  bool no_proxy = false;
};

// Sends the request and waits for the whole response. Any status is a response; the error is a
// transport failure (name resolution, connection, TLS, time limit or deadline, a refused header, a
// stopped transfer, a body over `max_body`) as one line of text.
Result<Response> perform(const Request& request);

// A transport failure with what a caller may act on besides its text: a refused redirect from
// HTTPS to plain HTTP ends the same way on every attempt, so trying again cannot help.
struct CallFailure {
  enum class Kind { Transport, RedirectToPlainHttp };
  std::string message;
  Kind kind = Kind::Transport;
  // A status of `confirm_on_new_connection` that came on a kept connection when the call on a new
  // connection then failed: the caller may say it was seen, but must not act on it.
  std::optional<int> unconfirmed;
};
// `perform` with the kind of its failure.
std::expected<Response, CallFailure> call(const Request& request);

// Test seam: while alive, `default_time_limit` is `limit`, so that tests of stalled peers end fast.
class ScopedDefaultTimeLimit : seam::Scoped<std::chrono::milliseconds> {
 public:
  explicit ScopedDefaultTimeLimit(std::chrono::milliseconds limit);
};

// Test seam: while alive, TLS peers are verified against the certificates in `ca_file` instead of
// the system store.
class ScopedTrustedCa : seam::Scoped<std::filesystem::path> {
 public:
  explicit ScopedTrustedCa(std::filesystem::path ca_file);
};

}  // namespace http
