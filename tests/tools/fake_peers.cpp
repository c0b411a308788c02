// vh-fake-peers: the fake coordinator and the fake host service of tests/fakes as one program, so
// that tests outside C++ (the browser tests) can start them and script them.
//
//   vh-fake-peers --home DIR
//
// The host service listens on DIR/.quorl/host_daemon.sock, the coordinator on an HTTPS port of
// 127.0.0.1. The first line of standard output is {"coordinator":URL,"ca":FILE}. Then every line
// of standard input is one JSON request, answered by one line:
//
//   {"coordinator":{"GET /path":REPLY,...}}   scripts routes ({"ok":true})
//   {"hostService":{"GET /path":REPLY,...}}   the same for the host service
//   {"requests":"coordinator"|"hostService"}  {"requests":[{"method","path","query","body"},...]}
//   {"installable":true}                      {"resources":DIR,"launchctl":FILE,"serviceProgram":FILE}
//
// REPLY is {"status":N,"json":VALUE} or {"status":N,"body":TEXT} (status 200 when absent), or a
// list of them answered in turn, the last one repeating. A route scripted again is replaced.
// The program ends when its standard input closes.
//
// "installable" plays a computer whose host service is not installed yet, for a walk through the
// back end's own installers: the host service stops listening (its socket goes), and the program
// writes what those installers need: the application's resources (DIR, with the host-service
// source and a Lume installer script that puts an approved stand-in Lume into ~/.local/bin), a
// stand-in uv at ~/.local/bin/uv and a stand-in launchctl (FILE). Started with these (vh-serve
// --resources DIR --tool launchctl=FILE, and VH_FAKE_HOST_DAEMON=serviceProgram in its
// environment), the back end's install has launchd start serviceProgram, and from that moment
// the host service listens again with every route scripted so far. Then, as the real service
// reads the enrollment from the host settings file, its GET /healthz says {"ok":true} and, once
// the file holds a host id, "auth_state":"enrolled".
#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/files.h"
#include "common/json.h"
#include "tests/fakes/coordinator.h"
#include "tests/fakes/host_lifecycle.h"
#include "tests/fakes/host_service.h"

namespace {

struct Scripted {
  int status = 200;
  std::string body;
  bool is_json = false;
};

Result<Scripted> read_reply(const nlohmann::json& reply) {
  if (!reply.is_object()) return fail("a reply is an object");
  Scripted out;
  if (const auto it = reply.find("status"); it != reply.end()) {
    if (!it->is_number_integer() || *it < 100 || *it > 599) return fail("status is an HTTP status");
    out.status = it->get<int>();
  }
  if (const auto it = reply.find("json"); it != reply.end()) {
    out.body = json_text::to_compact(*it);
    out.is_json = true;
  } else if (const auto body = reply.find("body"); body != reply.end()) {
    if (!body->is_string()) return fail("body is text");
    out.body = body->get<std::string>();
  }
  return out;
}

// "GET /path" into its method and path.
Result<std::pair<std::string, std::string>> read_route(const std::string& route) {
  const auto space = route.find(' ');
  if (space == std::string::npos || space == 0 || route.size() <= space + 1 || route[space + 1] != '/')
    return fail("a route is \"METHOD /path\": " + route);
  return std::pair{route.substr(0, space), route.substr(space + 1)};
}

Result<std::vector<Scripted>> read_replies(const nlohmann::json& value) {
  std::vector<Scripted> out;
  for (const auto& one : value.is_array() ? value : nlohmann::json::array({value})) {
    auto reply = read_reply(one);
    if (!reply) return fail(reply.error());
    out.push_back(std::move(*reply));
  }
  if (out.empty()) return fail("no reply");
  return out;
}

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The fake host service, which on an "installable" computer listens only once launchd has started
// it. Routes scripted while it does not listen wait for it.
class HostServicePeer {
 public:
  explicit HostServicePeer(fs::path home) : home_(std::move(home)) {
    std::lock_guard lock(mutex_);
    start_locked();
  }
  ~HostServicePeer() {
    stopping_ = true;
    if (watcher_.joinable()) watcher_.join();
    std::lock_guard lock(mutex_);
    if (service_) service_->stop();
  }

  void on(const std::string& method, const std::string& path, std::vector<fakes::HostServiceReply> replies) {
    std::lock_guard lock(mutex_);
    routes_[{method, path}] = replies;
    if (service_) service_->on_sequence(method, path, std::move(replies));
  }

  std::vector<fakes::HostServiceRequest> requests() const {
    std::lock_guard lock(mutex_);
    return service_ ? service_->requests() : std::vector<fakes::HostServiceRequest>{};
  }

  // Stops listening and writes what the back end's installers need (see the top of this file).
  Result<nlohmann::json> make_installable() {
    std::lock_guard lock(mutex_);
    if (launchd_) return fail("already installable");
    service_.reset();
    const fs::path system = home_ / "fake-system";
    const fs::path resources = system / "Resources";
    fakes::write_daemon_source(resources / "daemon-src");
    // The bundled Lume installer: puts a Lume of the approved version where the back end looks.
    fakes::write_executable(resources / "daemon-src" / "scripts" / "install-lume-macos.sh", R"(#!/bin/bash
set -e
mkdir -p "$HOME/.local/bin"
printf '#!/bin/sh\necho "lume v0.5.3"\n' > "$HOME/.local/bin/lume"
chmod 755 "$HOME/.local/bin/lume"
echo "Lume 0.5.3 installed"
)");
    uv_.emplace(home_ / ".local" / "bin" / "uv");
    launchd_.emplace(system / "launchd");
    const fs::path program = system / "host-service";
    marker_ = system / "host-service.started";
    fakes::write_executable(program,
                            "#!/bin/sh\n# The host service as launchd starts it: it says so, then stays up.\n: > '" +
                                marker_.string() + "'\nexec sleep 3600\n");
    watcher_ = std::thread([this] { watch(); });
    return nlohmann::json{{"resources", resources.string()},
                          {"launchctl", (system / "launchd" / "launchctl").string()},
                          {"serviceProgram", program.string()}};
  }

 private:
  void start_locked() {
    service_.emplace(home_ / ".quorl" / "host_daemon.sock");
    for (const auto& [route, replies] : routes_) service_->on_sequence(route.first, route.second, replies);
    if (launchd_)
      service_->respond_with([settings = home_ / ".quorl" / "host_daemon.json"](const auto& request) {
        return health(request, settings);
      });
  }

  // Polls for launchd's start of the service (a fake's wait; nothing in the back end waits on it).
  void watch() {
    while (!stopping_) {
      if (fs::exists(marker_)) {
        std::lock_guard lock(mutex_);
        start_locked();
        return;
      }
      std::this_thread::sleep_for(20ms);
    }
  }

  // GET /healthz of a service that reads the host settings file, as the real one picks up an
  // enrollment.
  static std::optional<fakes::HostServiceReply> health(const fakes::HostServiceRequest& request,
                                                       const fs::path& settings) {
    if (request.method != "GET" || request.path != "/healthz") return std::nullopt;
    nlohmann::json health{{"ok", true}};
    if (auto text = files::read_file(settings)) {
      if (auto parsed = json_text::parse(*text); parsed && parsed->is_object()) {
        const auto host_id = json_text::string_member(*parsed, "host_id");
        if (host_id && !host_id->empty()) health["auth_state"] = "enrolled";
      }
    }
    return fakes::HostServiceReply::json(200, health.dump());
  }

  fs::path home_;
  mutable std::mutex mutex_;
  std::optional<fakes::FakeHostService> service_;
  std::map<std::pair<std::string, std::string>, std::vector<fakes::HostServiceReply>> routes_;
  std::optional<fakes::FakeUv> uv_;
  std::optional<fakes::FakeLaunchd> launchd_;
  fs::path marker_;
  std::atomic<bool> stopping_ = false;
  std::thread watcher_;
};

Status script(fakes::FakeCoordinator& coordinator, HostServicePeer& service, const nlohmann::json& routes,
              bool to_coordinator) {
  if (!routes.is_object()) return fail("routes are an object");
  for (const auto& [route, value] : routes.items()) {
    auto parsed = read_route(route);
    if (!parsed) return fail(parsed.error());
    auto replies = read_replies(value);
    if (!replies) return fail(replies.error());
    const auto& [method, path] = *parsed;
    if (to_coordinator) {
      std::vector<fakes::Reply> list;
      for (const auto& r : *replies) {
        fakes::Reply reply{.status = r.status, .body = r.body};
        if (r.is_json) reply.headers = {{"Content-Type", "application/json"}};
        list.push_back(std::move(reply));
      }
      coordinator.on(method, path, std::move(list));
    } else {
      std::vector<fakes::HostServiceReply> list;
      for (const auto& r : *replies)
        list.push_back(fakes::HostServiceReply::json(static_cast<std::uint16_t>(r.status), r.body));
      service.on(method, path, std::move(list));
    }
  }
  return {};
}

void answer(const nlohmann::json& line) { std::cout << json_text::to_compact(line) << std::endl; }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 || std::string(argv[1]) != "--home") {
    std::fprintf(stderr, "usage: vh-fake-peers --home DIR\n");
    return 2;
  }
  const std::filesystem::path home = argv[2];
  fakes::FakeCoordinator coordinator;
  HostServicePeer service(home);
  answer({{"coordinator", coordinator.base_url()}, {"ca", coordinator.ca_file().string()}});

  std::string text;
  while (std::getline(std::cin, text)) {
    auto line = json_text::parse(text);
    if (!line || !line->is_object()) {
      answer({{"ok", false}, {"error", line ? "a request is an object" : line.error()}});
      continue;
    }
    if (const auto which = line->find("requests"); which != line->end()) {
      auto list = nlohmann::json::array();
      if (*which == "coordinator") {
        for (const auto& r : coordinator.requests())
          list.push_back({{"method", r.method}, {"path", r.path}, {"query", r.query}, {"body", r.body}});
      } else {
        for (const auto& r : service.requests())
          list.push_back({{"method", r.method}, {"path", r.path}, {"query", ""}, {"body", r.body}});
      }
      answer({{"requests", list}});
      continue;
    }
    if (line->contains("installable")) {
      auto made = service.make_installable();
      answer(made ? *made : nlohmann::json{{"ok", false}, {"error", made.error()}});
      continue;
    }
    Status done;
    if (const auto routes = line->find("coordinator"); routes != line->end())
      done = script(coordinator, service, *routes, true);
    if (const auto routes = line->find("hostService"); done && routes != line->end())
      done = script(coordinator, service, *routes, false);
    answer(done ? nlohmann::json{{"ok", true}} : nlohmann::json{{"ok", false}, {"error", done.error()}});
  }
  return 0;
}
