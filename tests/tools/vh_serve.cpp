// vh-serve: the real back end for one browser page. The router with the headless shell, as
// vh-invoke runs it, kept running behind a local HTTP server that serves the embedded interface
// (with its policy) and a WebSocket over which the page's bridge calls commands and receives the
// back end's events. Test infrastructure for the end-to-end browser tests.
//
//   vh-serve [--port N] [--session TOKEN] [--resources DIR] [--home DIR] [--coordinator URL --ca FILE]
//            [--tool NAME=PATH]...
//
// It listens on 127.0.0.1 only (port N, or one the system picks) and prints its address
// ("http://127.0.0.1:PORT/") as the first line of standard output; each window the back end opens
// later adds a line {"window":LABEL,"page":PAGE}. It ends when its standard
// input closes, or with the status the back end asks for when it quits. Only a page of its own
// origin may open the WebSocket, so other local pages cannot drive the back end. The newest
// WebSocket is the page: opening another closes the one before.
//
// Over the WebSocket the page sends {"id":N,"message":M}, where M is a message of the shell's
// own channel ({"kind":"invoke","command":…,"args":…} or {"kind":"appVersion"}), and gets
// {"id":N,"reply":{"ok":true,"value":…}} or {"id":N,"reply":{"ok":false,"error":"…"}}. Events
// arrive as {"event":NAME,"payload":…}.
//
// The keychain is an in-memory one: a test never reaches the user's own. --session stores a
// signed-in session for the coordinator in it before the page comes. --resources names the folder
// of data the application ships (a test's host-service source, say).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "app/coordinator/coordinator.h"
#include "app/platform/bundle.h"
#include "app/shell/assets.h"
#include "app/shell/bridge.h"
#include "app/shell/cell_wiring.h"
#include "app/shell/entry.h"
#include "app/shell/fake/headless_shell.h"
#include "app/shell/router.h"
#include "common/build_constants.h"
#include "common/fd.h"
#include "common/json.h"
#include "common/thread.h"
#include "tests/tools/tool_options.h"
#include "tests/tools/websocket.h"

namespace {

// Large enough for a recorded narration clip in base64.
constexpr std::size_t kMaxMessage = 64 * 1024 * 1024;

int usage(const std::string& why) {
  std::fprintf(stderr,
               "vh-serve: %s\nusage: vh-serve [--port N] [--session TOKEN] [--resources DIR] [--home DIR] "
               "[--coordinator URL --ca FILE] [--tool NAME=PATH]...\n",
               why.c_str());
  return 2;
}

std::string json_dump(const nlohmann::ordered_json& value) {
  // Text that is not UTF-8 is replaced, not thrown on: everything must reach the page.
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// What other threads hand to the server loop: replies to a connection, events for the page, and
// the back end's wish to quit. Each post wakes the loop.
class Outbox {
 public:
  Outbox() { fd::make_pipe(wake_read_, wake_write_, O_CLOEXEC | O_NONBLOCK); }
  int wake_fd() const { return wake_read_.get(); }

  // `connection` 0 means the page, whichever it is when the loop sends it.
  void post(std::uint64_t connection, std::string text) {
    {
      std::lock_guard lock(mutex_);
      messages_.emplace_back(connection, std::move(text));
    }
    wake();
  }
  void quit(int code) {
    {
      std::lock_guard lock(mutex_);
      if (!exit_code_) exit_code_ = code;
    }
    wake();
  }
  void wake() {
    const char byte = 1;
    [[maybe_unused]] const auto written = ::write(wake_write_.get(), &byte, 1);
  }

  std::deque<std::pair<std::uint64_t, std::string>> take(std::optional<int>& exit_code) {
    char sink[256];
    while (::read(wake_read_.get(), sink, sizeof sink) > 0) {
    }
    std::lock_guard lock(mutex_);
    exit_code = exit_code_;
    return std::exchange(messages_, {});
  }

 private:
  fd::Owned wake_read_, wake_write_;
  std::mutex mutex_;
  std::deque<std::pair<std::uint64_t, std::string>> messages_;
  std::optional<int> exit_code_;
};

// The headless shell whose events go to the page and whose main-thread work the loop runs.
class ServeShell final : public shell::fake::HeadlessShell {
 public:
  explicit ServeShell(Outbox& outbox) : HeadlessShell(Options{.real_opener = true}), outbox_(outbox) {}

  void run_on_main(std::function<void()> work) override {
    HeadlessShell::run_on_main(std::move(work));
    outbox_.wake();
  }
  void emit(std::string_view event, const nlohmann::ordered_json& payload) override {
    HeadlessShell::emit(event, payload);
    nlohmann::ordered_json message;
    message["event"] = std::string(event);
    message["payload"] = payload;
    outbox_.post(0, json_dump(message));
  }
  void exit(int code) override {
    HeadlessShell::exit(code);
    outbox_.quit(code);
  }
  // A window the back end opens has no screen here: the test that drives the page is told.
  void open_window(std::string_view label, std::string_view page) override {
    HeadlessShell::open_window(label, page);
    nlohmann::ordered_json line;
    line["window"] = std::string(label);
    line["page"] = std::string(page);
    std::printf("%s\n", json_dump(line).c_str());
    std::fflush(stdout);
  }

 private:
  Outbox& outbox_;
};

struct Connection {
  enum class State { Http, Page, Closing };
  fd::Owned socket;
  State state = State::Http;
  std::string in, out;
  websocket::Reader reader{kMaxMessage};
};

class Server {
 public:
  Server(fd::Owned listener, int port, ServeShell& app, Outbox& outbox)
      : listener_(std::move(listener)), port_(port), app_(app), outbox_(outbox) {}

  // Serves until standard input closes or the back end quits; the status to exit with.
  int run() {
    for (;;) {
      std::vector<pollfd> fds{{STDIN_FILENO, POLLIN, 0}, {listener_.get(), POLLIN, 0}, {outbox_.wake_fd(), POLLIN, 0}};
      std::vector<std::uint64_t> ids;
      for (const auto& [id, c] : connections_) {
        fds.push_back({c.socket.get(), static_cast<short>(POLLIN | (c.out.empty() ? 0 : POLLOUT)), 0});
        ids.push_back(id);
      }
      if (::poll(fds.data(), fds.size(), -1) < 0) {
        if (errno == EINTR) continue;
        return 1;
      }
      if (fds[0].revents != 0) {
        char sink[256];
        const auto got = ::read(STDIN_FILENO, sink, sizeof sink);
        if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN)) return 0;
      }
      if (fds[1].revents & POLLIN) accept_one();
      std::optional<int> exit_code;
      for (auto& [to, text] : outbox_.take(exit_code)) deliver(to, text);
      app_.run_pending();
      for (std::size_t i = 0; i < ids.size(); ++i) {
        const auto it = connections_.find(ids[i]);
        if (it == connections_.end()) continue;
        if (fds[3 + i].revents & (POLLIN | POLLHUP | POLLERR)) receive(it->first, it->second);
      }
      flush_all();
      if (exit_code) return *exit_code;
    }
  }

 private:
  void accept_one() {
    fd::Owned socket(::accept4(listener_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (!socket) return;
    connections_.emplace(next_id_++, Connection{.socket = std::move(socket)});
  }

  void deliver(std::uint64_t to, const std::string& text) {
    if (to == 0) to = page_;
    const auto it = connections_.find(to);
    if (it == connections_.end() || it->second.state != Connection::State::Page) return;  // the page went away
    it->second.out += websocket::frame(websocket::Opcode::Text, text);
  }

  void receive(std::uint64_t id, Connection& c) {
    char buffer[64 * 1024];
    for (;;) {
      const auto got = ::recv(c.socket.get(), buffer, sizeof buffer, 0);
      if (got > 0) {
        if (c.state == Connection::State::Page) {
          c.reader.append(std::string_view(buffer, static_cast<std::size_t>(got)));
        } else if (c.state == Connection::State::Http) {
          c.in.append(buffer, static_cast<std::size_t>(got));
        }
        continue;
      }
      if (got < 0 && errno == EINTR) continue;
      if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      drop(id);  // closed by the peer, or failed
      return;
    }
    if (c.state == Connection::State::Http) read_request(id, c);
    if (c.state == Connection::State::Page) read_frames(id, c);
  }

  void respond_http(Connection& c, int status, std::string_view reason, std::string_view type, std::string_view body,
                    const std::optional<std::string>& policy = std::nullopt) {
    c.out += fmt::format("HTTP/1.1 {} {}\r\nContent-Type: {}\r\nContent-Length: {}\r\nCache-Control: no-store\r\n",
                         status, reason, type, body.size());
    if (policy) c.out += fmt::format("Content-Security-Policy: {}\r\n", *policy);
    c.out += "Connection: close\r\n\r\n";
    c.out.append(body);
    c.state = Connection::State::Closing;
  }

  // Our own authority, by either name of the loopback address.
  bool own_host(const std::string& host) const {
    return host == fmt::format("127.0.0.1:{}", port_) || host == fmt::format("localhost:{}", port_);
  }

  void read_request(std::uint64_t id, Connection& c) {
    const auto read = websocket::read_head(c.in);
    using Kind = websocket::HeadRead::Kind;
    if (read.kind == Kind::NeedMore) return;
    if (read.kind == Kind::Bad) return respond_http(c, 400, "Bad Request", "text/plain", read.why);
    const auto& head = read.head;
    const auto header = [&](const std::string& name) {
      const auto it = head.headers.find(name);
      return it == head.headers.end() ? std::string() : it->second;
    };
    // A page of another origin, or a name that resolves here by rebinding, gets nothing.
    if (!own_host(header("host"))) return respond_http(c, 403, "Forbidden", "text/plain", "foreign host");
    if (head.method != "GET") return respond_http(c, 405, "Method Not Allowed", "text/plain", "GET only");

    if (!websocket::has_token(header("upgrade"), "websocket")) {
      auto served = assets::serve(head.target);
      if (!served) return respond_http(c, 404, "Not Found", "text/plain", served.error());
      return respond_http(c, 200, "OK", served->content_type, served->bytes, served->policy);
    }
    const std::string origin = header("origin");
    if (origin != fmt::format("http://127.0.0.1:{}", port_) && origin != fmt::format("http://localhost:{}", port_))
      return respond_http(c, 403, "Forbidden", "text/plain", "foreign origin");
    if (!websocket::has_token(header("connection"), "upgrade") || header("sec-websocket-version") != "13" ||
        header("sec-websocket-key").empty())
      return respond_http(c, 400, "Bad Request", "text/plain", "not a WebSocket handshake");

    c.out += fmt::format(
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: "
        "{}\r\n\r\n",
        websocket::accept_key(header("sec-websocket-key")));
    c.state = Connection::State::Page;
    c.reader.append(std::string_view(c.in).substr(head.size));
    c.in.clear();
    if (const auto old = connections_.find(page_); old != connections_.end() && old->first != id) {
      old->second.out += websocket::close_frame(websocket::kGoingAway);
      old->second.state = Connection::State::Closing;
    }
    page_ = id;
  }

  void read_frames(std::uint64_t id, Connection& c) {
    for (;;) {
      auto event = c.reader.next();
      using Kind = websocket::Event::Kind;
      switch (event.kind) {
        case Kind::None:
        case Kind::Pong:
          if (event.kind == Kind::None) return;
          continue;
        case Kind::Ping: c.out += websocket::frame(websocket::Opcode::Pong, event.data); continue;
        case Kind::Text: handle_message(id, event.data); continue;
        case Kind::Close:
        case Kind::Fail:
          c.out += websocket::close_frame(event.code);
          c.state = Connection::State::Closing;
          return;
      }
    }
  }

  void handle_message(std::uint64_t connection, const std::string& text) {
    auto parsed = json_text::parse(text);
    const nlohmann::json* id = nullptr;
    const nlohmann::json* inner = nullptr;
    if (parsed && parsed->is_object()) {
      if (auto it = parsed->find("id"); it != parsed->end() && it->is_number_unsigned()) id = &*it;
      if (auto it = parsed->find("message"); it != parsed->end()) inner = &*it;
    }
    // Without an id there is nobody to answer.
    if (id == nullptr) return;
    const std::uint64_t call = id->get<std::uint64_t>();
    auto respond = [this, connection, call](const router::Answer& answer) {
      outbox_.post(connection, fmt::format(R"({{"id":{},"reply":{}}})", call, bridge::reply(answer)));
    };
    if (inner == nullptr) return respond(fail("message without a message"));
    auto message = bridge::parse_message(inner->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    if (!message) return respond(fail(message.error()));
    if (auto* invoke = std::get_if<bridge::Invoke>(&*message)) {
      router::invoke(app_, router::Call{std::move(invoke->command), std::move(invoke->args),
                                        std::string(platform::shell::kMainWindow),
                                        platform::shell::page_url(platform::shell::kMainPage), respond});
      return;
    }
    if (std::holds_alternative<bridge::AppVersion>(*message))
      return respond(nlohmann::ordered_json(build_constants::version()));
    // The page's own script answers its dialogs.
    respond(fail("message dialogs are answered in the page"));
  }

  void flush_all() {
    std::vector<std::uint64_t> done;
    for (auto& [id, c] : connections_) {
      while (!c.out.empty()) {
        const auto sent = ::send(c.socket.get(), c.out.data(), c.out.size(), MSG_NOSIGNAL);
        if (sent > 0) {
          c.out.erase(0, static_cast<std::size_t>(sent));
          continue;
        }
        if (sent < 0 && errno == EINTR) continue;
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        c.out.clear();
        c.state = Connection::State::Closing;
        break;
      }
      if (c.out.empty() && c.state == Connection::State::Closing) done.push_back(id);
    }
    for (const auto id : done) drop(id);
  }

  void drop(std::uint64_t id) {
    connections_.erase(id);
    if (page_ == id) page_ = 0;
  }

  fd::Owned listener_;
  int port_;
  ServeShell& app_;
  Outbox& outbox_;
  std::map<std::uint64_t, Connection> connections_;
  std::uint64_t next_id_ = 1;
  std::uint64_t page_ = 0;
};

Result<std::pair<fd::Owned, int>> listen_on_loopback(int port) {
  fd::Owned socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!socket) return fail(fmt::format("socket: {}", std::strerror(errno)));
  const int on = 1;
  ::setsockopt(socket.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  socklen_t length = sizeof address;
  if (::bind(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(socket.get(), 64) != 0 ||
      ::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
    return fail(fmt::format("listen on 127.0.0.1:{}: {}", port, std::strerror(errno)));
  return std::pair{std::move(socket), static_cast<int>(ntohs(address.sin_port))};
}

}  // namespace

int main(int argc, char** argv) {
  threads::ensure_alt_stack();
  cell_wiring::install();
  auto options = tool_options::parse(argc, argv, {"--port", "--session", "--resources"});
  if (!options) return usage(options.error());
  if (!options->positional.empty()) return usage("unexpected argument " + options->positional.front());
  int port = 0;
  if (const auto it = options->extra.find("--port"); it != options->extra.end()) {
    char* end = nullptr;
    const long value = std::strtol(it->second.c_str(), &end, 10);
    if (it->second.empty() || *end != '\0' || value < 0 || value > 65535) return usage("--port wants 0 to 65535");
    port = static_cast<int>(value);
  }

  tool_options::Scopes scopes(*options);
  std::optional<platform::bundle::ScopedLayout> layout;
  if (const auto it = options->extra.find("--resources"); it != options->extra.end())
    layout.emplace(platform::bundle::Layout{.executable = platform::bundle::system_executable_path(),
                                            .resources = std::filesystem::path(it->second)});
  if (auto saved = tool_options::use_memory_keychain(*options); !saved) return usage("--session: " + saved.error());

  auto listening = listen_on_loopback(port);
  if (!listening) {
    std::fprintf(stderr, "vh-serve: %s\n", listening.error().c_str());
    return 1;
  }
  Outbox outbox;
  ServeShell app(outbox);
  quorl_host_lib::install_services(app);
  Server server(std::move(listening->first), listening->second, app, outbox);
  std::printf("http://127.0.0.1:%d/\n", listening->second);
  std::fflush(stdout);
  const int status = server.run();
  std::fflush(nullptr);
  // Seams, the shell and the back end's threads stay in place to the end: nothing is torn down
  // under a thread.
  std::_Exit(status);
}
