/*
 * Serves scripted HTTP replies on a Unix socket and records what clients send. One thread accepts
 * connections and starts a thread for each, which reads a request, records it, picks a reply
 * through reply_for and closes the connection. mutex_ guards the script, the responder, the
 * records, the connection table and the stop flag, while cv_ announces both new requests and the
 * stop. A byte left in the wake pipe ends every poll, so stop() is not held up by an idle client.
 * Script a route before the client asks for it.
 */
#include "tests/fakes/host_service.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <fmt/format.h>

#include "common/env.h"
#include "tests/support/temp_dir.h"

namespace fakes {
namespace {

// Changes ASCII letters only, so the result does not depend on the locale.
std::string lower(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// Content-Length of a request head, 0 when absent or unreadable.
std::size_t content_length(const std::string& head) {
  // The search begins at the first line break, which skips the request line. The caller cuts the
  // head off before the blank line, so the last header has no line break after it and runs to the
  // end of the string.
  std::size_t pos = 0;
  while ((pos = head.find("\r\n", pos)) != std::string::npos) {
    pos += 2;
    const auto end = head.find("\r\n", pos);
    const std::string line = head.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    const auto colon = line.find(':');
    if (colon != std::string::npos && lower(line.substr(0, colon)) == "content-length") {
      try {
        // stoull skips the space after the colon, so " 12" gives 12. It throws on text that is no
        // number or is too large, which ends as 0.
        return static_cast<std::size_t>(std::stoull(line.substr(colon + 1)));
      } catch (...) {
        return 0;
      }
    }
  }
  return 0;
}

// Loops because send may take only part of the data. MSG_NOSIGNAL turns a write to a client that
// has gone into an error, where SIGPIPE would end the test process; on an error the rest is
// dropped.
void send_all(int fd, const std::string& data) {
  for (std::size_t sent = 0; sent < data.size();) {
    const ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
}

}  // namespace

HostServiceReply HostServiceReply::json(std::uint16_t status, std::string body) {
  HostServiceReply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

HostServiceReply HostServiceReply::raw_bytes(std::string bytes) {
  HostServiceReply r;
  r.kind = Kind::Raw;
  r.raw = std::move(bytes);
  return r;
}

// Builds the whole reply as raw bytes, since the normal path writes a Content-Length. Sizes are
// hexadecimal: a chunk of 26 bytes starts with "1a". An empty chunk would look like the terminator
// and end the body early.
HostServiceReply HostServiceReply::chunked(std::uint16_t status, const std::vector<std::string>& chunks) {
  std::string out =
      fmt::format("HTTP/1.1 {} OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n", status);
  for (const auto& chunk : chunks) out += fmt::format("{:x}\r\n{}\r\n", chunk.size(), chunk);
  out += "0\r\n\r\n";
  return raw_bytes(std::move(out));
}

HostServiceReply HostServiceReply::close_without_reply() {
  HostServiceReply r;
  r.kind = Kind::CloseWithoutReply;
  return r;
}

HostServiceReply HostServiceReply::hold() {
  HostServiceReply r;
  r.kind = Kind::Hold;
  return r;
}

// Callable only on an rvalue, so it chains onto a fresh reply, as in json(200, body).after(wait).
HostServiceReply HostServiceReply::after(std::chrono::milliseconds wait) && {
  delay = wait;
  return std::move(*this);
}

FakeHostService::FakeHostService(std::optional<std::filesystem::path> socket_path)
    : socket_path_(socket_path ? *socket_path : env::data_dir() / "host_daemon.sock") {
  std::filesystem::create_directories(socket_path_.parent_path());
  ::chmod(socket_path_.parent_path().c_str(), 0700);
  // bind fails when the path already exists, even if it is only a socket file left by an earlier
  // run.
  std::filesystem::remove(socket_path_);

  int pipe_fds[2];
  // Close-on-exec keeps the descriptors out of programs that the test process starts.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  wake_read_ = pipe_fds[0];
  wake_write_ = pipe_fds[1];

  listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string native = socket_path_.string();
  // The size must stay below that of sun_path so that a zero byte from the initialised struct ends
  // the path.
  if (listen_fd_ < 0 || native.size() >= sizeof addr.sun_path) throw std::runtime_error("fake socket path too long");
  std::memcpy(addr.sun_path, native.data(), native.size());
  // The socket is listening before the constructor returns, so a client can connect at once
  // without waiting for the accept thread.
  if (::bind(listen_fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 128) != 0)
    throw std::runtime_error(std::string("fake host service: ") + std::strerror(errno));
  // Started last, when everything accept_loop uses has been set up.
  acceptor_ = std::thread([this] { accept_loop(); });
}

FakeHostService::~FakeHostService() { stop(); }

// Sets the flag, wakes all waiters, joins all threads and only then closes the descriptors they
// poll. The order matters: a descriptor closed earlier could be reused while a thread still polls
// it.
void FakeHostService::stop() {
  {
    std::lock_guard lock(mutex_);
    // A repeated call returns at once, so the destructor may follow an explicit stop().
    if (stopping_) return;
    stopping_ = true;
  }
  cv_.notify_all();
  (void)!::write(wake_write_, "x", 1);  // never read: every poll on wake_read_ sees it from now on
  // Once the accept thread is gone, nothing adds to connections_ and the swap below catches every
  // remaining thread.
  if (acceptor_.joinable()) acceptor_.join();
  std::map<std::uint64_t, std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    threads.swap(connections_);
    finished_.clear();
  }
  // Joined without the lock, because each connection thread takes mutex_ to record its end;
  // holding it here would deadlock.
  for (auto& [number, thread] : threads) thread.join();
  ::close(listen_fd_);
  ::close(wake_read_);
  ::close(wake_write_);
  std::error_code ec;
  std::filesystem::remove(socket_path_, ec);
}

void FakeHostService::on(const std::string& method, const std::string& path, HostServiceReply reply) {
  on_sequence(method, path, {std::move(reply)});
}

// Replaces the route's whole script, including replies not yet used. An empty list makes the route
// answer 404.
void FakeHostService::on_sequence(const std::string& method, const std::string& path,
                                  std::vector<HostServiceReply> replies) {
  std::lock_guard lock(mutex_);
  routes_[{method, path}] = std::move(replies);
}

std::vector<HostServiceRequest> FakeHostService::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::optional<HostServiceRequest> FakeHostService::last_request() const {
  std::lock_guard lock(mutex_);
  if (requests_.empty()) return std::nullopt;
  return requests_.back();
}

std::size_t FakeHostService::request_count() const {
  std::lock_guard lock(mutex_);
  return requests_.size();
}

// Requests recorded before the call count too. A request is recorded before it is answered, so
// true does not mean that its reply has been sent.
bool FakeHostService::wait_for_requests(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, limit, [&] { return requests_.size() >= count; });
}

void FakeHostService::respond_with(Responder responder) {
  std::lock_guard lock(mutex_);
  responder_ = std::move(responder);
}

HostServiceReply FakeHostService::reply_for(const HostServiceRequest& request) {
  // The responder is copied under the lock and called outside it, so it may itself call methods
  // such as requests(). It can therefore run on several connection threads at once.
  Responder responder;
  {
    std::lock_guard lock(mutex_);
    responder = responder_;
  }
  // A responder that returns nullopt hands the request on to the script.
  if (responder)
    if (auto reply = responder(request)) return std::move(*reply);
  std::lock_guard lock(mutex_);
  auto it = routes_.find({request.method, request.path});
  if (it == routes_.end() || it->second.empty()) return HostServiceReply::json(404, R"({"error":"not_found"})");
  HostServiceReply reply = it->second.front();
  // Drops a used reply only while another follows: a script of A, B answers A, B, B and so on.
  if (it->second.size() > 1) it->second.erase(it->second.begin());
  return reply;
}

// With a limit, returns false when it passes without a stop; without one, returns only once
// stopping.
bool FakeHostService::wait_stopping(std::optional<std::chrono::milliseconds> wait) {
  std::unique_lock lock(mutex_);
  if (wait) return cv_.wait_for(lock, *wait, [&] { return stopping_; });
  cv_.wait(lock, [&] { return stopping_; });
  return true;
}

void FakeHostService::accept_loop() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_read_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    if (fds[0].revents == 0) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::vector<std::thread> ended;
    {
      std::lock_guard lock(mutex_);
      // The stop may have come after the poll above, so the flag is checked again under the lock
      // before a thread is started.
      if (stopping_) {
        ::close(fd);
        return;
      }
      // Threads that have finished leave the table here and are joined below, after the lock is
      // released.
      for (const auto number : finished_) {
        if (auto node = connections_.extract(number)) ended.push_back(std::move(node.mapped()));
      }
      finished_.clear();
      // A running number serves as key because the system may reuse a descriptor while the thread
      // of its earlier connection still waits to be joined.
      const std::uint64_t number = next_connection_++;
      // Its end is recorded under the lock, which this thread holds until it is in the table.
      connections_.emplace(number, std::thread([this, fd, number] {
                             serve(fd);
                             std::lock_guard done(mutex_);
                             finished_.push_back(number);
                           }));
    }
    for (auto& thread : ended) thread.join();
  }
}

void FakeHostService::serve(int fd) {
  // Read the head, then exactly Content-Length bytes of body; the client never half-closes.
  std::string raw;
  std::size_t head_end = std::string::npos;
  bool complete = false;
  while (!complete) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake_read_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents != 0) break;
    char buffer[8192];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    raw.append(buffer, static_cast<std::size_t>(n));
    // Searches everything received so far, so a blank line split between two reads is still found.
    if (head_end == std::string::npos) head_end = raw.find("\r\n\r\n");
    // With the head ending at 40 and a Content-Length of 12, the request is complete at 40 + 4 +
    // 12 = 56 bytes.
    if (head_end != std::string::npos) complete = raw.size() >= head_end + 4 + content_length(raw.substr(0, head_end));
  }
  // A client that leaves early, or a stop in mid-request, leaves no record and gets no reply.
  if (!complete) {
    ::close(fd);
    return;
  }
  HostServiceRequest request;
  request.raw = raw;
  const std::string line = raw.substr(0, raw.find("\r\n"));
  const auto sp1 = line.find(' ');
  // For "GET /vms HTTP/1.0" the spaces are at 3 and 8, so the path is the 4 characters from 4. A
  // line without a space becomes the method, and the path stays empty.
  const auto sp2 = line.find(' ', sp1 == std::string::npos ? line.size() : sp1 + 1);
  request.method = line.substr(0, sp1);
  if (sp1 != std::string::npos)
    request.path = line.substr(sp1 + 1, sp2 == std::string::npos ? std::string::npos : sp2 - sp1 - 1);
  request.body = raw.substr(head_end + 4);
  {
    // Recorded before the reply is chosen and sent, so a client that has its answer can rely on
    // the request being in the list.
    std::lock_guard lock(mutex_);
    requests_.push_back(request);
  }
  cv_.notify_all();
  const HostServiceReply reply = reply_for(request);
  // A stop during the delay closes the connection without a reply.
  if (reply.delay.count() > 0 && wait_stopping(reply.delay)) {
    ::close(fd);
    return;
  }
  switch (reply.kind) {
    case HostServiceReply::Kind::Normal:
      send_all(fd, fmt::format("HTTP/1.0 {} {}\r\nContent-Type: application/json\r\nContent-Length: {}\r\n\r\n",
                               reply.status, reply.status == 200 ? "OK" : "Status", reply.body.size()) +
                       reply.body);
      break;
    case HostServiceReply::Kind::Raw: send_all(fd, reply.raw); break;
    case HostServiceReply::Kind::CloseWithoutReply: break;
    // Keeps the connection open until stop() wakes this thread.
    case HostServiceReply::Kind::Hold: wait_stopping(std::nullopt); break;
  }
  ::close(fd);
}

// Each route is set with on(), so a test can call on() afterwards for a single route and spoil
// just that condition.
void set_up_completely(const std::filesystem::path& home, FakeHostService& service) {
  test_support::write_text(home / ".quorl" / "host_daemon.json", R"({"host_id":"host_abc"})");
  const auto lume = home / ".local" / "bin" / "lume";
  test_support::write_text(lume, "#!/bin/sh\necho 'lume v0.5.3'\n");
  // The owner's execute bit lets the script be run as a program.
  std::filesystem::permissions(lume, std::filesystem::perms::owner_all);
  service.on("GET", "/healthz", HostServiceReply::json(200, R"({"ok":true})"));
  service.on("GET", "/golden/status", HostServiceReply::json(200, R"({"phase":"idle"})"));
  service.on("GET", "/desktop/permissions",
             HostServiceReply::json(200, R"({"helper_present":true,"screen":true,"accessibility":true})"));
  service.on("GET", "/vms", HostServiceReply::json(200, R"({"vms":[{"name":"agent-1"}]})"));
}

}  // namespace fakes
