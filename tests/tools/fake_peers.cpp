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
//
// REPLY is {"status":N,"json":VALUE} or {"status":N,"body":TEXT} (status 200 when absent), or a
// list of them answered in turn, the last one repeating. A route scripted again is replaced.
// The program ends when its standard input closes.
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "tests/fakes/coordinator.h"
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

Status script(fakes::FakeCoordinator& coordinator, fakes::FakeHostService& service, const nlohmann::json& routes,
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
      service.on_sequence(method, path, std::move(list));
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
  fakes::FakeHostService service(home / ".quorl" / "host_daemon.sock");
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
    Status done;
    if (const auto routes = line->find("coordinator"); routes != line->end())
      done = script(coordinator, service, *routes, true);
    if (const auto routes = line->find("hostService"); done && routes != line->end())
      done = script(coordinator, service, *routes, false);
    answer(done ? nlohmann::json{{"ok", true}} : nlohmann::json{{"ok", false}, {"error", done.error()}});
  }
  service.stop();
  return 0;
}
