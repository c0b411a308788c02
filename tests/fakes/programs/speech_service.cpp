// A stand-in for the voice runtime's speech services, placed as a runtime's python/bin/python3.
// It reads the voice configuration named by VANTOR_VOICE_CONFIG_PATH and serves the recognition
// endpoints (/v1/models, /v1/audio/transcriptions) and the speech endpoint (/health) with the
// configuration's tokens. It follows "speech-scenario.json" beside itself:
//   asr_port, speech_port  where to listen
//   mode        "ready" (default), "late" (ready after late_ms), "never" (503), "exit" (ends at
//               once), "ignore_term" (SIGTERM ignored), "unauthorized" (401 to everything),
//               "bad_transcript" (a transcription that is not JSON), "float_rate" (24000.0)
//   transcript  the text a transcription answers
//   log         a file that gets one line per request ("METHOD PATH TOKEN BODYBYTES"); the last
//               transcription body is kept in "<log>.body"
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

// main fills scenario and config before listen_on starts any thread; the serving threads then read
// them without a lock. log_mutex guards only the log files.
json scenario;
json config;
std::mutex log_mutex;
// Taken while the program loads, so late_ms counts from the start of the process and not from the
// first request.
std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();

// A value of another type counts as missing: a number under `key` gives the fallback too.
std::string str(const json& v, const char* key, std::string fallback = "") {
  return v.is_object() && v.contains(key) && v[key].is_string() ? v[key].get<std::string>() : fallback;
}

// Without a log path nothing is recorded. One lock covers both files, because each connection has
// its own thread.
void log_request(const std::string& line, const std::string* body) {
  const std::string path = str(scenario, "log");
  if (path.empty()) return;
  std::lock_guard lock(log_mutex);
  std::ofstream(path, std::ios::app) << line << "\n";
  if (body) std::ofstream(path + ".body", std::ios::binary | std::ios::trunc) << *body;
}

void reply(int fd, int status, const std::string& body) {
  const std::string text = "HTTP/1.1 " + std::to_string(status) +
                           " X\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                           "\r\nConnection: close\r\n\r\n" + body;
  (void)!::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
}

// Owns `fd` and closes it. The request is read whole and logged before the token, the readiness
// and the path are checked, in that order, so refused requests show up in the log as well.
void serve(int fd, bool asr) {
  std::string in;
  char buf[65536];
  std::size_t head_end = std::string::npos;
  std::size_t want = 0;
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    in.append(buf, static_cast<std::size_t>(n));
    if (head_end == std::string::npos) {
      head_end = in.find("\r\n\r\n");
      if (head_end == std::string::npos) continue;
      const auto cl = in.find("Content-Length: ");
      // 16 is the length of "Content-Length: ". The bound on cl keeps the same words inside a body
      // from counting; without the header, want stays 0.
      if (cl != std::string::npos && cl < head_end) want = std::stoul(in.substr(cl + 16));
    }
    // The 4 is the blank line after the head: with head_end 120 and want 50, reading stops at 174
    // bytes.
    if (in.size() >= head_end + 4 + want) break;
  }
  if (head_end == std::string::npos) return (void)::close(fd);
  const std::string head = in.substr(0, head_end);
  const std::string body = in.substr(head_end + 4);
  const std::string method = head.substr(0, head.find(' '));
  const auto path_start = head.find(' ') + 1;
  const std::string path = head.substr(path_start, head.find(' ', path_start) - path_start);
  // In the log "-" means no bearer header and "(empty)" a header with nothing after it. When the
  // header is the last one, find gives npos and substr simply runs to the end of the head.
  std::string token = "-";
  if (const auto at = head.find("Authorization: Bearer "); at != std::string::npos)
    token = head.substr(at + 22, head.find("\r\n", at) - at - 22);
  const bool transcription = path == "/v1/audio/transcriptions";
  log_request(method + " " + path + " " + (token.empty() ? "(empty)" : token) + " " + std::to_string(body.size()),
              transcription ? &body : nullptr);

  const std::string mode = str(scenario, "mode", "ready");
  // The two branches make a temporary copy, which this reference keeps alive until serve returns.
  const json& credentials = config.contains("credentials") ? config["credentials"] : json::object();
  // The odd fallback makes a configuration without the token refuse requests with no token or an
  // empty one.
  const std::string expected =
      str(credentials, asr ? "VANTOR_LOCAL_ASR_TOKEN" : "VANTOR_LOCAL_SPEECH_TOKEN", "\x01never");
  // Checked before readiness, so a wrong token gets 401 even while the service would answer 503.
  if (mode == "unauthorized" || token != expected)
    return reply(fd, 401, R"({"error":"unauthorized"})"), (void)::close(fd);
  // In "late" mode with late_ms 1000, a request after 400 ms gets 503 and one after 1000 ms is
  // served.
  const bool ready =
      mode != "never" && (mode != "late" || std::chrono::steady_clock::now() - started >=
                                                std::chrono::milliseconds(scenario.value("late_ms", 1000)));
  if (!ready) return reply(fd, 503, R"({"ready":false})"), (void)::close(fd);
  if (asr && path == "/v1/models") {
    const std::string model = str(config.value("asr", json::object()), "model", "customer-asr");
    reply(fd, 200, json{{"data", json::array({{{"id", model}}})}}.dump());
  } else if (asr && transcription) {
    if (mode == "bad_transcript")
      reply(fd, 200, "not json");
    else
      reply(fd, 200, json{{"text", str(scenario, "transcript", "hello")}}.dump());
  } else if (!asr && path == "/health") {
    reply(fd, 200,
          mode == "float_rate" ? R"({"ready":true,"sample_rate":24000.0})" : R"({"ready":true,"sample_rate":24000})");
  } else {
    reply(fd, 404, "{}");
  }
  ::close(fd);
}

// Binds on the caller's thread, so the port already takes connections when this returns; a port
// that cannot be had ends the process with 3. The accept thread and those it starts are detached
// and live as long as the process.
void listen_on(std::uint16_t port, bool asr) {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  const int one = 1;
  ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(port);
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(s, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || ::listen(s, 16) != 0) std::exit(3);
  std::thread([s, asr] {
    for (;;) {
      const int fd = ::accept(s, nullptr, nullptr);
      if (fd < 0) continue;
      std::thread(serve, fd, asr).detach();
    }
  }).detach();
}

}  // namespace

int main() {
  // The link is resolved to the real program file, so the scenario is looked for beside that file,
  // even when it was started through a symlink.
  const fs::path here = fs::read_symlink("/proc/self/exe").parent_path();
  std::ifstream(here / "speech-scenario.json") >> scenario;
  const char* config_path = std::getenv("VANTOR_VOICE_CONFIG_PATH");
  if (!config_path) return 2;
  std::ifstream(config_path) >> config;
  const std::string mode = str(scenario, "mode", "ready");
  {
    // Logged before the mode is acted on, so an "exit" start leaves its line too. An unset
    // variable shows as NAME= with nothing after it.
    std::string env_line;
    for (const char* name : {"PATH", "VANTOR_VOICE_RUNTIME_ROOT", "VANTOR_VOICE_CELL_URL", "VANTOR_VOICE_PARENT_PID"})
      env_line += std::string(name) + "=" + (std::getenv(name) ? std::getenv(name) : "") + " ";
    log_request("START " + env_line, nullptr);
  }
  if (mode == "exit") return 1;
  // Set before the ports open: a client that can connect meets a process that already ignores
  // SIGTERM.
  if (mode == "ignore_term") ::signal(SIGTERM, SIG_IGN);
  listen_on(static_cast<std::uint16_t>(scenario.value("asr_port", 8798)), true);
  listen_on(static_cast<std::uint16_t>(scenario.value("speech_port", 8790)), false);
  // main must not return, since that would end the detached threads; the loop covers pause coming
  // back after a handled signal.
  for (;;) ::pause();
}
