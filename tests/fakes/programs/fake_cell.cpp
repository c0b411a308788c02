// A stand-in for the Customer Cell runtime's interpreter: tests place it as python/bin/python3 of
// their fixture runtimes. Each start records itself in $HOME/fake-cell:
//   starts             one line per start: its process id
//   start-<pid>.txt    "arg:<argument>" lines, a "cwd:<folder>" line, "env:<NAME=value>" lines in order
// and then answers GET /readyz and GET /healthz on COORDINATOR_HOST:COORDINATOR_PORT as its
// scenario says. The scenario is the first of $HOME/fake-cell/scenario.<n> (n: this start's
// number, from 1), scenario-<runtime folder name>, scenario; "key value" lines:
//   ready_after_ms N   /readyz answers 200 only after N ms (before: 503)
//   healthz_only 1     /readyz always answers 503, /healthz 200
//   busy_after_ready N /readyz answers 503 once it has answered 200 N times
//   silent 1           listens on nothing
//   silent_after_ms N  stops listening after N ms
//   exit_code N        exits with N (after exit_after_ms, default at once)
//   signal N           ends itself with signal N (after exit_after_ms)
//   reply 404|http2|split   every answer is "HTTP/1.1 404", "HTTP/2 200", or a 200 status line
//                           split over two writes
// It also answers the management endpoints, only with the token of CELL_MANAGEMENT_TOKEN
// (X-Cell-Management-Token for the proofs, "Bearer" Authorization for backups; else 401), and
// appends "<method> <path> <status>" to $HOME/fake-cell/management:
//   POST /v1/cell/management/host-ready-proof, host-drain-proof
//                           {"proof":"ready"|"drain","request":<the request body>}
//   POST /v1/cell/management/backups/export
//                           the bytes of $HOME/fake-cell/export-bytes (404 without the file);
//                           the request body goes to $HOME/fake-cell/export-request
//   POST /v1/cell/management/backups/restore
//                           writes $HOME/fake-cell/restore: the header lines, then
//                           "body-size:<n>" and "body-sha256:<hex>" (chunked bodies decoded)
// A request whose body is cut short (fewer bytes than its Content-Length, or a chunked body
// without its last chunk) is answered 400 and changes nothing. With the scenario line
//   stall_management 1     management requests are taken and never read further nor answered:
//                          their connections stay open, and "<method> <path> stalled" is logged
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <openssl/evp.h>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

std::map<std::string, std::string> read_scenario(const std::string& path) {
  std::map<std::string, std::string> scenario;
  std::ifstream in(path);
  std::string key, value;
  while (in >> key >> value) scenario[key] = value;
  return scenario;
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

long number(const std::map<std::string, std::string>& s, const char* key, long fallback) {
  const auto it = s.find(key);
  return it == s.end() ? fallback : std::strtol(it->second.c_str(), nullptr, 10);
}

void send_all(int fd, const std::string& bytes) {
  for (std::size_t sent = 0; sent < bytes.size();) {
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
}

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The value of header `name` (any case) in the head, or none.
std::optional<std::string> header(const std::string& head, const std::string& name) {
  const std::string wanted = "\r\n" + lower(name) + ":";
  const std::string folded = lower(head);
  const auto at = folded.find(wanted);
  if (at == std::string::npos) return std::nullopt;
  auto start = at + wanted.size();
  while (start < head.size() && head[start] == ' ') ++start;
  return head.substr(start, head.find("\r\n", start) - start);
}

// Reads more bytes into `buffer`; false at the end of the stream or after 5 s of silence.
bool read_more(int fd, std::string& buffer) {
  pollfd c{fd, POLLIN, 0};
  if (::poll(&c, 1, 5000) <= 0) return false;
  char chunk[65536];
  const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
  if (got <= 0) return false;
  buffer.append(chunk, static_cast<std::size_t>(got));
  return true;
}

// The request body after `head_end`, by Content-Length or chunked transfer coding; none when the
// stream ends before the whole body came (fewer bytes than announced, no last chunk, or a chunk
// size that is not hexadecimal), as a real server refuses a cut upload.
std::optional<std::string> read_body(int fd, std::string& request, std::size_t head_end) {
  const std::string head = request.substr(0, head_end);
  std::string rest = request.substr(head_end + 4);
  if (const auto length = header(head, "Content-Length")) {
    const auto wanted = std::strtoull(length->c_str(), nullptr, 10);
    while (rest.size() < wanted && read_more(fd, rest)) {
    }
    if (rest.size() < wanted) return std::nullopt;
    return rest.substr(0, wanted);
  }
  if (lower(header(head, "Transfer-Encoding").value_or("")) != "chunked") return std::string();
  std::string body;
  for (;;) {
    std::size_t line_end;
    while ((line_end = rest.find("\r\n")) == std::string::npos)
      if (!read_more(fd, rest)) return std::nullopt;
    const std::string size_text = rest.substr(0, std::min(line_end, rest.find(';')));
    if (size_text.empty() || size_text.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
      return std::nullopt;
    const auto size = std::strtoull(size_text.c_str(), nullptr, 16);
    if (size == 0) return body;
    while (rest.size() < line_end + 2 + size + 2)
      if (!read_more(fd, rest)) return std::nullopt;
    body.append(rest, line_end + 2, size);
    rest.erase(0, line_end + 2 + size + 2);
  }
}

std::string sha256_hex(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr);
  static const char* digits = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < size; ++i) {
    hex += digits[digest[i] >> 4];
    hex += digits[digest[i] & 15];
  }
  return hex;
}

std::string answer(int status, const std::string& reason, const std::string& body) {
  return "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

// Answers a management request; none when `request` is not one.
std::optional<std::string> management(const std::string& dir, int fd, std::string& request) {
  const auto head_end = request.find("\r\n\r\n");
  const auto line_end = request.find("\r\n");
  const std::string line = request.substr(0, line_end);
  const auto space = line.find(' ');
  const std::string method = line.substr(0, space);
  const std::string path = line.substr(space + 1, line.find(' ', space + 1) - space - 1);
  if (!path.starts_with("/v1/cell/management/")) return std::nullopt;
  const std::string head = request.substr(0, head_end);
  const auto whole = read_body(fd, request, head_end);
  const std::string body = whole.value_or("");
  const char* token = std::getenv("CELL_MANAGEMENT_TOKEN");
  const bool proof = path == "/v1/cell/management/host-ready-proof" || path == "/v1/cell/management/host-drain-proof";
  const bool authorised = token && *token &&
                          (proof ? header(head, "X-Cell-Management-Token") == std::string(token)
                                 : header(head, "Authorization") == "Bearer " + std::string(token));
  std::string reply;
  int status = 200;
  if (method != "POST") {
    status = 405;
    reply = answer(405, "Method Not Allowed", "{}");
  } else if (!whole) {
    status = 400;
    reply = answer(400, "Bad Request", "{}");
  } else if (!authorised) {
    status = 401;
    reply = answer(401, "Unauthorized", "{}");
  } else if (proof) {
    const std::string kind = path.ends_with("ready-proof") ? "ready" : "drain";
    reply = answer(200, "OK", "{\"proof\":\"" + kind + "\",\"request\":" + (body.empty() ? "null" : body) + "}");
  } else if (path == "/v1/cell/management/backups/export") {
    std::ofstream(dir + "/export-request") << body;
    std::ifstream in(dir + "/export-bytes", std::ios::binary);
    if (!in) {
      status = 404;
      reply = answer(404, "Not Found", "{}");
    } else {
      reply = answer(200, "OK", std::string(std::istreambuf_iterator<char>(in), {}));
    }
  } else if (path == "/v1/cell/management/backups/restore") {
    std::ofstream(dir + "/restore") << head.substr(line_end + 2) << "\nbody-size:" << body.size()
                                    << "\nbody-sha256:" << sha256_hex(body) << "\n";
    reply = answer(200, "OK", "{}");
  } else {
    status = 404;
    reply = answer(404, "Not Found", "{}");
  }
  std::ofstream(dir + "/management", std::ios::app) << method << " " << path << " " << status << "\n";
  return reply;
}

}  // namespace

int main(int argc, char** argv) {
  const char* home = std::getenv("HOME");
  if (!home) return 3;
  const std::string dir = std::string(home) + "/fake-cell";
  ::mkdir(dir.c_str(), 0700);
  const pid_t pid = ::getpid();
  {
    std::ostringstream record;
    for (int i = 0; i < argc; ++i) record << "arg:" << argv[i] << "\n";
    char cwd[4096] = "";
    if (::getcwd(cwd, sizeof cwd) == nullptr) cwd[0] = 0;
    record << "cwd:" << cwd << "\n";
    for (char** e = environ; *e; ++e) record << "env:" << *e << "\n";
    std::ofstream(dir + "/start-" + std::to_string(pid) + ".txt") << record.str();
  }
  const int log = ::open((dir + "/starts").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  const std::string line = std::to_string(pid) + "\n";
  (void)!::write(log, line.data(), line.size());
  ::close(log);
  int start_number = 0;
  {
    std::ifstream starts(dir + "/starts");
    std::string ignored;
    while (std::getline(starts, ignored)) ++start_number;
  }

  std::string runtime_name;
  {
    char cwd[4096] = "";
    if (::getcwd(cwd, sizeof cwd) != nullptr) {
      std::string path(cwd);
      path = path.substr(0, path.rfind('/'));  // <runtime>/app -> <runtime>
      runtime_name = path.substr(path.rfind('/') + 1);
    }
  }
  std::string scenario_path = dir + "/scenario." + std::to_string(start_number);
  if (!exists(scenario_path)) scenario_path = dir + "/scenario-" + runtime_name;
  if (!exists(scenario_path)) scenario_path = dir + "/scenario";
  const auto scenario = read_scenario(scenario_path);

  const auto started = Clock::now();
  const long exit_after = number(scenario, "exit_after_ms", 0);
  const long exit_code = number(scenario, "exit_code", -1);
  const long end_signal = number(scenario, "signal", 0);
  const auto end_now = [&] {
    if (end_signal > 0) {
      ::signal(static_cast<int>(end_signal), SIG_DFL);
      ::kill(::getpid(), static_cast<int>(end_signal));
    }
    if (exit_code >= 0) std::_Exit(static_cast<int>(exit_code));
  };
  if ((exit_code >= 0 || end_signal > 0) && exit_after == 0) end_now();

  const long ready_after = number(scenario, "ready_after_ms", 0);
  const bool healthz_only = number(scenario, "healthz_only", 0) != 0;
  const long busy_after_ready = number(scenario, "busy_after_ready", -1);
  long ready_answers = 0;
  const long silent_after = number(scenario, "silent_after_ms", -1);
  const std::string reply = scenario.count("reply") ? scenario.at("reply") : std::string();
  const bool stall_management = number(scenario, "stall_management", 0) != 0;
  std::vector<int> stalled;  // held open, never answered
  const auto elapsed_ms = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
  };

  int listener = -1;
  if (number(scenario, "silent", 0) == 0) {
    const char* host = std::getenv("COORDINATOR_HOST");
    const char* port = std::getenv("COORDINATOR_PORT");
    if (!host || !port) return 4;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(std::atoi(port)));
    ::inet_pton(AF_INET, host, &addr.sin_addr);
    listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int yes = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    // The previous Cell may still hold the port for a moment.
    while (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      if (elapsed_ms() > 5000) return 5;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::listen(listener, 16);
  }

  for (;;) {
    if ((exit_code >= 0 || end_signal > 0) && elapsed_ms() >= exit_after) end_now();
    if (listener >= 0 && silent_after >= 0 && elapsed_ms() >= silent_after) {
      ::close(listener);
      listener = -1;
    }
    if (listener < 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      continue;
    }
    pollfd p{listener, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    const int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) continue;
    std::string request;
    char buffer[1024];
    pollfd c{connection, POLLIN, 0};
    while (request.find("\r\n\r\n") == std::string::npos && ::poll(&c, 1, 1000) > 0) {
      const ssize_t got = ::recv(connection, buffer, sizeof buffer, 0);
      if (got <= 0) break;
      request.append(buffer, static_cast<std::size_t>(got));
    }
    if (const auto head_end = request.find("\r\n\r\n"); head_end != std::string::npos) {
      const auto request_line = request.substr(0, request.find("\r\n"));
      if (stall_management && request_line.find(" /v1/cell/management/") != std::string::npos) {
        std::ofstream(dir + "/management", std::ios::app)
            << request_line.substr(0, request_line.rfind(' ')) << " stalled\n";
        stalled.push_back(connection);
        continue;
      }
      if (auto managed = management(dir, connection, request)) {
        send_all(connection, *managed);
        ::close(connection);
        continue;
      }
    }
    const bool readyz = request.starts_with("GET /readyz ");
    const bool healthz = request.starts_with("GET /healthz ");
    const bool busy = healthz_only || (busy_after_ready >= 0 && ready_answers >= busy_after_ready);
    const bool ok = healthz || (readyz && !busy && elapsed_ms() >= ready_after);
    if (readyz && ok) ++ready_answers;
    const std::string tail = "\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
    if (reply == "404") {
      send_all(connection, "HTTP/1.1 404 Not Found" + tail);
    } else if (reply == "http2") {
      send_all(connection, "HTTP/2 200 OK" + tail);
    } else if (reply == "split" && ok) {
      send_all(connection, "HTTP/1.1");
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      send_all(connection, " 200 OK" + tail);
    } else {
      send_all(connection, (ok ? "HTTP/1.1 200 OK" : "HTTP/1.1 503 Service Unavailable") + tail);
    }
    ::close(connection);
  }
}
