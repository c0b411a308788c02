#pragma once
// A stand-in for the coordinator: an HTTPS server on 127.0.0.1 (ephemeral port) with a certificate
// from a test CA made at start, answering from a script per method and path and recording every
// request. It can also serve a byte body with Range support for download tests.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "common/build_constants.h"
#include "common/http.h"
#include "common/result.h"
#include "tests/support/temp_dir.h"

namespace fakes {

struct TestCertificates {
  std::filesystem::path ca_cert;      // PEM: the CA a client must trust
  std::filesystem::path server_cert;  // PEM: for "localhost" and 127.0.0.1, issued by the CA
  std::filesystem::path server_key;   // PEM
};

// Makes a fresh CA and a server certificate issued by it, as files in `folder` (which must exist).
Result<TestCertificates> make_test_certificates(const std::filesystem::path& folder);

struct RecordedRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::string path;    // without the query
  std::string query;   // without the "?"
  http::Headers headers;
  std::string body;  // de-chunked
  // The connection carried an earlier request: a handler may answer as a server whose kept
  // connections carry stray bytes does (the client cannot tell them from the answer).
  bool kept_connection = false;
};

struct Reply {
  int status = 200;
  http::Headers headers;  // a Content-Length given here replaces the computed one
  std::string body;
  std::chrono::milliseconds delay{0};    // wait this long (real time) before answering
  std::optional<std::size_t> cut_after;  // send only this many body bytes, then drop the connection
  bool drop = false;                     // drop the connection without answering
  // After what it sends (the head, and `cut_after` bytes of the body if given), keep the
  // connection open sending nothing for this long, then close it. Cut short when the client hangs
  // up (counted by stalls_ended_by_client) or the coordinator stops.
  std::chrono::milliseconds stall{0};
  // No Content-Length: the body ends where the connection closes, so the client learns no length.
  bool unsized = false;
  // The body is read from this file (from `file_offset`, `file_length` bytes) while it is sent,
  // in place of `body`: large downloads without holding them in memory.
  std::optional<std::filesystem::path> body_file;
  std::uint64_t file_offset = 0;
  std::uint64_t file_length = 0;
  // Sent exactly as given in place of status line, headers and body; then the connection closes.
  std::optional<std::string> raw;
  // The body goes out one byte at a time, this long (real time) before each byte.
  std::chrono::milliseconds trickle{0};
  // Written right after the whole answer on the same connection, which stays open: bytes no request
  // asked for, as a faulty server or proxy sends them (a second status line, a 401).
  std::string stray;
};

using Handler = std::function<Reply(const RecordedRequest&)>;

// The answer to a GET of `bytes` as a file server gives it, honouring "Range: bytes=…" (206 with
// Content-Range, or 416 beyond the end), on top of `base` (headers, a delay or a cut).
Reply range_reply(const RecordedRequest& request, std::string_view bytes, Reply base = {});

class FakeCoordinator {
 public:
  struct Options {
    bool tls = true;
    // Listen on this Unix socket (plain HTTP) instead of TCP.
    std::optional<std::filesystem::path> unix_socket;
    // A kept-alive connection that stays this long without a request is closed, after
    // `idle_farewell` is written on it (a server's "408 Request Timeout" at its keep-alive timeout).
    std::chrono::milliseconds idle_timeout{0};
    std::string idle_farewell;
  };

  FakeCoordinator();
  explicit FakeCoordinator(Options options);
  ~FakeCoordinator();
  FakeCoordinator(const FakeCoordinator&) = delete;
  FakeCoordinator& operator=(const FakeCoordinator&) = delete;

  // "https://127.0.0.1:{port}" ("http://localhost" on a Unix socket).
  std::string base_url() const;
  int port() const { return port_; }
  const TestCertificates& certificates() const { return certs_; }
  const std::filesystem::path& ca_file() const { return certs_.ca_cert; }

  // Scripts replace what was scripted before for the same method and path. Unscripted requests
  // get 404.
  void on(std::string method, std::string path, Reply reply);
  // Successive requests get the replies in turn; the last one repeats.
  void on(std::string method, std::string path, std::vector<Reply> replies);
  void on(std::string method, std::string path, Handler handler);
  // GET and HEAD of `path` serve `bytes`, honouring "Range: bytes=…" (206, or 416 beyond the end).
  // `base` adds headers, a delay or a cut to every answer.
  void serve_bytes(std::string path, std::string bytes, Reply base = {});
  // The same for a file, read from disk as it is sent.
  void serve_file(std::string path, std::filesystem::path file, Reply base = {});

  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requests(std::string_view method, std::string_view path) const;
  // Waits (real time, generous) until at least `count` requests were recorded.
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(30)) const;
  void clear_requests();
  std::size_t connections_accepted() const { return accepted_.load(); }
  // Threads kept for connections, served or not yet joined.
  std::size_t connection_threads() const;
  // Waits (real time, generous) until `count` stalls have ended, however they ended; then answers
  // how many of them the client ended by hanging up before the stall ran out.
  std::size_t stalls_ended_by_client(std::size_t count = 1,
                                     std::chrono::milliseconds limit = std::chrono::seconds(90)) const;
  // Waits (real time, generous) until `count` writes of unasked bytes (a reply's `stray`, or the
  // farewell of an idle connection) have reached the client's end of the connection, as they have
  // by the time of a caller's next call; false when they did not.
  bool wait_for_unasked_writes(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(30)) const;
  // Writes `bytes` now on a kept connection that waits for its next request, as a faulty server
  // or proxy does at any moment, and waits (real time, generous) until they reached the client's
  // end; false when no connection took them.
  bool write_unasked(std::string bytes, std::chrono::milliseconds limit = std::chrono::seconds(30));

 private:
  struct Connection;
  void accept_loop();
  void serve(int fd);
  Reply answer(const RecordedRequest& request);
  bool wait_or_stop(std::chrono::milliseconds delay);
  // True when the client hung up within `limit`.
  bool hung_up_within(int fd, std::chrono::milliseconds limit);
  // Waits for the next request on a kept connection, writing the unasked bytes asked for meanwhile
  // (write_unasked). False when the connection stayed without a request for the idle timeout.
  bool await_request(int fd, void* ssl, const std::function<bool(std::string_view)>& write);
  // Counts a write of unasked bytes once the client's end has taken them: on a loaded machine,
  // bytes written on the loopback may still be on their way for a moment.
  void count_unasked_write(int fd);

  Options options_;
  test_support::TempDir dir_;
  TestCertificates certs_;
  void* ssl_ctx_ = nullptr;  // SSL_CTX*
  int listen_fd_ = -1;
  int wake_pipe_[2] = {-1, -1};
  // Readable while write_unasked has bytes for a waiting connection.
  int unasked_pipe_[2] = {-1, -1};
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> accepted_{0};

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::map<std::pair<std::string, std::string>, Handler> routes_;
  std::vector<RecordedRequest> recorded_;
  std::size_t stalls_ended_ = 0;
  std::size_t stalls_ended_by_client_ = 0;
  std::size_t unasked_writes_ = 0;
  std::optional<std::string> unasked_pending_;
  std::vector<int> open_fds_;
  // One thread per connection while it is served; those that ended are joined as new connections
  // come, so that a long run keeps only the live ones.
  std::map<std::uint64_t, std::thread> workers_;
  std::vector<std::uint64_t> finished_;
  std::uint64_t next_worker_ = 0;
  std::thread acceptor_;
};

// Points the program at `coordinator` while alive: the coordinator base address and the CA that
// TLS peers are checked against.
class UsingFakeCoordinator {
 public:
  explicit UsingFakeCoordinator(const FakeCoordinator& coordinator)
      : trust_(coordinator.ca_file()), base_({.coordinator_base = coordinator.base_url()}) {}

 private:
  http::ScopedTrustedCa trust_;
  build_constants::Override base_;
};

}  // namespace fakes
