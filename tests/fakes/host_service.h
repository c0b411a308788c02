#pragma once
// A stand-in for the host service: HTTP/1.0 on a Unix socket, one request per connection,
// answered from a script per method and path, with every request's raw bytes recorded.
//
//   fakes::FakeHostService service;                       // listens on ~/.quorl/host_daemon.sock of HOME
//   service.on("GET", "/vms", fakes::HostServiceReply::json(200, R"({"vms":[]})"));
//   ... code under test ...
//   EXPECT_EQ(service.last_request()->raw, "GET /vms HTTP/1.0\r\n...");
//
// An unscripted route is answered 404 {"error":"not_found"}. Each connection has a thread of its
// own, joined as new connections arrive once it has finished, so that a long soak holds only the
// threads of the connections still open. stop() (also run by the destructor) closes the listener
// and every open connection, joins every thread and removes the socket file.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace fakes {

struct HostServiceReply {
  enum class Kind {
    Normal,             // status line, Content-Type, Content-Length, blank line, body
    Raw,                // `raw` sent exactly as given
    CloseWithoutReply,  // the request is read, then the connection closed with nothing sent
    Hold,               // the request is read and never answered until the service stops
  };
  Kind kind = Kind::Normal;
  std::uint16_t status = 200;
  std::string body;
  std::string raw;
  std::chrono::milliseconds delay{0};  // before answering; cut short by stop()

  static HostServiceReply json(std::uint16_t status, std::string body);
  static HostServiceReply raw_bytes(std::string bytes);
  // A Transfer-Encoding: chunked reply carrying `chunks` in order.
  static HostServiceReply chunked(std::uint16_t status, const std::vector<std::string>& chunks);
  static HostServiceReply close_without_reply();
  static HostServiceReply hold();
  HostServiceReply after(std::chrono::milliseconds wait) &&;
};

struct HostServiceRequest {
  std::string raw;  // every byte the client sent
  std::string method;
  std::string path;
  std::string body;
};

class FakeHostService {
 public:
  // Listens on `socket_path`, by default the socket path under the current HOME
  // (~/.quorl/host_daemon.sock); its folder is created with mode 0700.
  explicit FakeHostService(std::optional<std::filesystem::path> socket_path = std::nullopt);
  ~FakeHostService();
  FakeHostService(const FakeHostService&) = delete;
  FakeHostService& operator=(const FakeHostService&) = delete;

  // Answers every later request for this method and path with `reply`.
  void on(const std::string& method, const std::string& path, HostServiceReply reply);
  // Answers later requests in turn; the last reply repeats.
  void on_sequence(const std::string& method, const std::string& path, std::vector<HostServiceReply> replies);
  // Asked first for every later request: a reply it gives wins over the script, so a service can
  // answer from state of its own (the settings file it reads, say). It runs on the connection's
  // thread, outside the service's lock.
  using Responder = std::function<std::optional<HostServiceReply>(const HostServiceRequest&)>;
  void respond_with(Responder responder);

  std::vector<HostServiceRequest> requests() const;
  std::optional<HostServiceRequest> last_request() const;
  std::size_t request_count() const;
  // Waits until at least `count` requests have been recorded (for code that calls from its own
  // threads); false when `limit` passed first.
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(30)) const;
  const std::filesystem::path& socket_path() const { return socket_path_; }

  void stop();

 private:
  void accept_loop();
  void serve(int fd);
  HostServiceReply reply_for(const HostServiceRequest& request);
  bool wait_stopping(std::optional<std::chrono::milliseconds> wait);  // true when stopping

  std::filesystem::path socket_path_;
  int listen_fd_ = -1;
  int wake_read_ = -1, wake_write_ = -1;
  std::thread acceptor_;
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  bool stopping_ = false;
  std::map<std::uint64_t, std::thread> connections_;  // by connection number
  std::vector<std::uint64_t> finished_;               // connections whose thread has ended
  std::uint64_t next_connection_ = 0;
  std::map<std::pair<std::string, std::string>, std::vector<HostServiceReply>> routes_;
  Responder responder_;
  std::vector<HostServiceRequest> requests_;
};

// A computer whose setup the launch check counts complete, in the folder `home`: a host id, the
// approved Lume, and `service` answering healthy with a VM ("agent-1"), the desktop permissions
// and an idle golden image.
void set_up_completely(const std::filesystem::path& home, FakeHostService& service);

}  // namespace fakes
