// vh-fake-host-daemon MODE: a host service as launchd would run it from a release, for the install
// tests. It listens on ~/.quorl/host_daemon.sock of its HOME until SIGTERM and reports the runtime
// manifest the application wrote, as the real service does. MODE:
//   ready          answers /healthz, /desktop/permissions and /info
//   old            answers /healthz but 404 for /desktop/permissions (a service too old for the app)
//   silent         accepts every connection and never answers
//   exit           fails at once with a line on standard error
//   stale          reports a manifest of another application version
//   no-provenance  reports no manifest
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

#include "common/env.h"
#include "common/files.h"
#include "common/json.h"
#include "tests/fakes/host_service.h"

namespace {

std::string info_body(const std::string& mode) {
  nlohmann::ordered_json info{{"version", "fake"}};
  if (mode == "no-provenance") return info.dump();
  auto text = files::read_file(env::data_dir() / "host-app-runtime-manifest.json");
  if (!text) return info.dump();
  auto manifest = json_text::parse(*text);
  if (!manifest) return info.dump();
  if (mode == "stale") (*manifest)["host_app_version"] = "0.0.1";
  info["runtime_manifest"] = *manifest;
  return info.dump();
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "ready";
  if (mode == "exit") {
    std::fprintf(stderr, "Traceback (most recent call last):\nRuntimeError: fake start failure\n");
    return 1;
  }
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);  // before the service's threads start, so they inherit it

  fakes::FakeHostService service;
  using Reply = fakes::HostServiceReply;
  if (mode == "silent") {
    for (const char* path : {"/healthz", "/desktop/permissions", "/info"}) service.on("GET", path, Reply::hold());
  } else {
    service.on("GET", "/healthz", Reply::json(200, R"({"ok":true,"auth_state":"enrolled"})"));
    if (mode != "old")
      service.on("GET", "/desktop/permissions",
                 Reply::json(200, R"({"available":true,"screen":true,"accessibility":true,"identity":"fake"})"));
  }
  std::fprintf(stderr, "fake host service (%s) listening\n", mode.c_str());
  std::fflush(stderr);

  // The manifest may be rewritten while the service runs; /info always shows the latest.
  std::string last;
  const timespec tick{0, 50'000'000};
  for (;;) {
    if (mode != "silent") {
      std::string body = info_body(mode);
      if (body != last) service.on("GET", "/info", Reply::json(200, body));
      last = std::move(body);
    }
    if (sigtimedwait(&stop, nullptr, &tick) > 0) break;
  }
  service.stop();
  return 0;
}
