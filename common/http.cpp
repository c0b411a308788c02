#include "common/http.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <list>
#include <memory>
#include <mutex>

#include "common/clock.h"

namespace http {
namespace {

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) continue;
    if (std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != 0) continue;
    return false;
  }
  return true;
}

// Visible ASCII, space, tab and bytes above 0x7F: anything else could split or end the header.
bool is_field_value(std::string_view s) {
  for (unsigned char c : s) {
    if (c == '\t' || (c >= 0x20 && c != 0x7F)) continue;
    return false;
  }
  return true;
}

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// Empty: the system store.
seam::Slot<std::filesystem::path>& trusted_ca() {
  // Never destroyed: a background thread may still be making a call while the process exits.
  static auto& slot = *new seam::Slot<std::filesystem::path>;
  return slot;
}

seam::Slot<std::chrono::milliseconds>& default_limit() {
  static auto& slot = *new seam::Slot<std::chrono::milliseconds>(std::chrono::seconds(30));
  return slot;
}

// The deadline of the operation this thread works for.
thread_local std::optional<Deadline> tl_deadline;

// How long curl itself lets a call under a deadline run past it: the deadline is watched on the
// clock in force, and curl's own timer only stands behind that watch.
constexpr std::chrono::milliseconds kDeadlineBackstop{1000};
// How often a transfer under a deadline looks at the clock.
constexpr std::chrono::milliseconds kDeadlinePoll{100};

std::string duration_text(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{} s", d.count() / 1000);
  return fmt::format("{} ms", d.count());
}

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The sockets of the connections one pool slot holds, each opened close-on-exec: a restart in
// place must not carry them.
struct Sockets {
  std::vector<curl_socket_t> open;
};

struct Transfer {
  const Request* request = nullptr;
  Sockets* sockets = nullptr;  // of the pool slot the call took
  bool repeatable = false;     // a GET or HEAD whose request can go out again as it is
  Response response;
  std::size_t source_offset = 0;   // into request->body when not streaming
  std::string stop_reason;         // set when a callback ended the transfer
  bool out_of_memory = false;      // set when the response could not be kept
  bool head_judged = false;        // on_head has seen the current response
  bool opened_connection = false;  // a connection was made for the current request
  // Why the request goes out again, on a new connection: what came on the kept one answers no
  // request of ours, or may not.
  enum class Again {
    no,
    crossed,  // a 408: the server closed the connection as idle as the request went out
    confirm,  // a status the caller acts on for good: it may have been written before the request
    unasked,  // bytes were waiting on the connection, or the peer had closed it, as it was to be sent
  } again = Again::no;
  bool second = false;  // this is the request made again: never a third time
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// "HTTP/" version, one space, three digits, then the end or a space and the reason phrase. Anything
// else is no status line this client can trust.
std::optional<int> status_of(std::string_view line) {
  line = trim_ows(line);
  line.remove_prefix(5);  // "HTTP/"
  const auto space = line.find(' ');
  if (space == 0 || space == std::string_view::npos) return std::nullopt;
  for (char c : line.substr(0, space)) {
    if (!is_digit(c) && c != '.') return std::nullopt;
  }
  const std::string_view rest = line.substr(space + 1);
  if (rest.size() < 3 || (rest.size() > 3 && rest[3] != ' ')) return std::nullopt;
  if (rest[0] < '1' || !is_digit(rest[0]) || !is_digit(rest[1]) || !is_digit(rest[2])) return std::nullopt;
  return (rest[0] - '0') * 100 + (rest[1] - '0') * 10 + (rest[2] - '0');
}

constexpr std::string_view kStopped = "stopped by the receiver";
constexpr std::string_view kRedirectedToPlainHttp =
    "the server redirected to an unencrypted (http) address, which is refused";

// Whether libcurl will follow this response to another location rather than deliver it.
bool followed(const Request& request, const Response& response) {
  return request.follow_redirects && response.status >= 300 && response.status < 400 &&
         response.headers.contains("Location");
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    // A new response begins (after 100 Continue or a followed redirect): forget the previous one.
    t->response.headers = Headers();
    t->head_judged = false;
    const auto status = status_of(line);
    if (!status) {
      t->response.status = 0;
      t->stop_reason = "the response has an invalid status line";
      return 0;
    }
    t->response.status = *status;
    return n;
  }
  if (trim_ows(line).empty()) {  // the end of a header block
    const bool final_head = t->response.status >= 200 && !followed(*t->request, t->response);
    if (t->response.status >= 200 && !t->opened_connection && t->repeatable && !t->second) {
      // A 408 on a kept connection is the server closing it as idle, written before this request
      // arrived; a status the caller acts on for good must come on a connection of its own.
      const auto& confirm = t->request->confirm_on_new_connection;
      if (t->response.status == 408) {
        t->again = Transfer::Again::crossed;
        return 0;
      }
      if (final_head && std::find(confirm.begin(), confirm.end(), t->response.status) != confirm.end()) {
        t->again = Transfer::Again::confirm;
        return 0;
      }
    }
    // The next hop of a followed redirect judges its own connection.
    if (t->response.status >= 300 && !final_head) t->opened_connection = false;
    if (t->request->on_head && final_head && !t->head_judged) {
      t->head_judged = true;  // trailers end with a blank line too
      bool go_on = false;
      try {
        go_on = t->request->on_head(t->response);
      } catch (...) {
      }
      if (!go_on) {
        t->stop_reason = kStopped;
        return 0;
      }
    }
    return n;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return n;  // junk
  try {                                                         // no exception may cross curl's C frames
    t->response.headers.add(std::string(trim_ows(line.substr(0, colon))),
                            std::string(trim_ows(line.substr(colon + 1))));
  } catch (...) {
    t->out_of_memory = true;
    return 0;
  }
  return n;
}

std::size_t on_write(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  if (t->request->on_body) {
    bool go_on = false;
    try {
      go_on = t->request->on_body(t->response, std::string_view(data, n));
    } catch (...) {
      go_on = false;
    }
    if (!go_on) {
      t->stop_reason = kStopped;
      return 0;  // any count other than n makes curl end the transfer
    }
    return n;
  }
  if (n > t->request->max_body - std::min(t->request->max_body, t->response.body.size())) {
    t->stop_reason = fmt::format("the response body is larger than {} bytes", t->request->max_body);
    return 0;
  }
  try {
    t->response.body.append(data, n);
  } catch (...) {
    t->out_of_memory = true;
    return 0;
  }
  return n;
}

std::size_t on_read(char* buffer, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t room = size * count;
  if (t->request->body_source) {
    Result<std::size_t> got = fail("request body: reader failed");
    try {
      got = t->request->body_source(buffer, room);
    } catch (...) {
    }
    if (!got) {
      t->stop_reason = std::move(got.error());
      return CURL_READFUNC_ABORT;
    }
    return std::min(*got, room);
  }
  const std::string& body = t->request->body;
  const std::size_t n = std::min(room, body.size() - t->source_offset);
  std::memcpy(buffer, body.data() + t->source_offset, n);
  t->source_offset += n;
  return n;
}

curl_socket_t open_socket(void* user, curlsocktype, curl_sockaddr* address) {
  auto* t = static_cast<Transfer*>(user);
  const int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  if (fd < 0) return CURL_SOCKET_BAD;
  try {
    t->sockets->open.push_back(fd);
  } catch (...) {
    ::close(fd);
    return CURL_SOCKET_BAD;
  }
  t->opened_connection = true;
  return fd;
}

// Called for the connection's whole life with the slot it was opened for, also when a later call
// or the slot's end closes it.
int close_socket(void* user, curl_socket_t fd) {
  auto* sockets = static_cast<Sockets*>(user);
  std::erase(sockets->open, fd);
  return ::close(fd);
}

// Whether the kept connections may carry a request: nothing waiting on them and not closed by the
// peer. Bytes that arrive between two calls answer no request of ours: a server's "408" as it
// closes an idle connection, or a stray reply. Sent on, the request would be answered by them.
bool idle(const Sockets& sockets) {
  for (const curl_socket_t fd : sockets.open) {
    pollfd watched{fd, POLLIN | POLLRDHUP, 0};
    if (::poll(&watched, 1, 0) != 0) return false;  // waiting bytes, a hang-up, an error
  }
  return true;
}

// Called on every connection, made or kept, right before the request is written on it.
int on_connected(void* user, char* peer_ip, char* local_ip, int peer_port, int local_port) {
  auto* t = static_cast<Transfer*>(user);
  if (t->request->before_send) {
    Status allowed = fail("connection check failed");
    try {
      allowed = t->request->before_send(Connection{local_ip, local_port, peer_ip, peer_port});
    } catch (...) {
    }
    if (!allowed) {
      t->stop_reason = std::move(allowed.error());
      return CURL_PREREQFUNC_ABORT;
    }
  }
  // The last look before the request goes out: a server may write on a kept connection at any
  // moment, also after the slot was taken, and what it wrote would be read as this request's
  // answer. Nothing has been sent yet, so the request goes out on a new connection instead.
  if (!t->opened_connection && !t->second && !idle(*t->sockets)) {
    t->again = Transfer::Again::unasked;
    return CURL_PREREQFUNC_ABORT;
  }
  return CURL_PREREQFUNC_OK;
}

// A host name or address that stays on this machine, read as the resolver reads it: any case, a
// final dot or not, "localhost" and the names under it, 127.0.0.0/8, ::1 and 127.x mapped into IPv6.
bool is_loopback_host(std::string host) {
  for (auto& c : host) c = lower(c);
  if (host.ends_with('.')) host.pop_back();
  if (host == "localhost" || host.ends_with(".localhost")) return true;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    std::string inner = host.substr(1, host.size() - 2);
    if (const auto zone = inner.find('%'); zone != std::string::npos) inner.erase(zone);
    in6_addr v6{};
    if (::inet_pton(AF_INET6, inner.c_str(), &v6) != 1) return false;
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
  }
  in_addr v4{};
  return ::inet_pton(AF_INET, host.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127;
}

// A peer on this machine: a Unix socket or a loopback host.
bool is_local_peer(const Request& request) {
  if (request.unix_socket) return true;
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), curl_url_cleanup);
  if (!url || curl_url_set(url.get(), CURLUPART_URL, request.url.c_str(), 0) != CURLUE_OK) return false;
  char* raw_host = nullptr;
  if (curl_url_get(url.get(), CURLUPART_HOST, &raw_host, 0) != CURLUE_OK || raw_host == nullptr) return false;
  const std::string host(raw_host);
  curl_free(raw_host);
  return is_loopback_host(host);
}

// Whether the request goes out over HTTPS; its redirects may then only stay on HTTPS.
bool is_https(const Request& request) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), curl_url_cleanup);
  if (!url || curl_url_set(url.get(), CURLUPART_URL, request.url.c_str(), 0) != CURLUE_OK) return false;
  char* raw_scheme = nullptr;
  if (curl_url_get(url.get(), CURLUPART_SCHEME, &raw_scheme, 0) != CURLUE_OK || raw_scheme == nullptr) return false;
  const bool https = iequals(raw_scheme, "https");
  curl_free(raw_scheme);
  return https;
}

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

// Where a request's connections lead: the scheme, host and port of its address, or the Unix socket
// that carries it. Calls to one place in a row take the same kept connections.
std::string origin_of(const Request& request) {
  std::string origin = request.unix_socket ? "unix:" + request.unix_socket->string() + "|" : std::string();
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), curl_url_cleanup);
  if (!url || curl_url_set(url.get(), CURLUPART_URL, request.url.c_str(), 0) != CURLUE_OK) return origin;
  for (const auto part : {CURLUPART_SCHEME, CURLUPART_HOST, CURLUPART_PORT}) {
    char* text = nullptr;
    if (curl_url_get(url.get(), part, &text, CURLU_DEFAULT_PORT) == CURLUE_OK && text != nullptr) origin += text;
    curl_free(text);
    origin += '|';
  }
  return origin;
}

// Connections kept open between calls, so that calls to one server in a row share a connection and
// its TLS handshake. Each slot keeps the connections of one server in a connection cache of its own
// (a share handle): a call takes a slot for its own use alone and gives it back when done, so that
// no cache is ever used by two threads at once. libcurl reuses a kept connection only for a call to
// the same peer with the same TLS and proxy settings; every call sets its own limits and checks, and
// a transfer that ended early (a limit, a stop, a refused answer) closes its connection instead of
// keeping it. A slot whose connection has bytes waiting or was closed by the peer is dropped when
// taken, and looked at again right before a request is written on it (on_connected), so that a
// request never goes out on it.
struct Slot {
  std::string origin;
  CURLSH* share = nullptr;
  std::unique_ptr<Sockets> sockets = std::make_unique<Sockets>();
  Slot() = default;
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
  ~Slot() {
    // Closes its connections through close_socket, which still needs `sockets`.
    if (share != nullptr) curl_share_cleanup(share);
  }
};

class ConnectionPool {
 public:
  std::unique_ptr<Slot> take(const std::string& origin) {
    std::unique_ptr<Slot> kept;
    {
      std::lock_guard lock(mutex_);
      forget_if_forked();
      auto it = std::find_if(idle_.begin(), idle_.end(), [&](const auto& slot) { return slot->origin == origin; });
      if (it != idle_.end()) {
        kept = std::move(*it);
        idle_.erase(it);
      }
    }
    if (kept && idle(*kept->sockets)) return kept;
    kept.reset();
    auto slot = std::make_unique<Slot>();
    slot->origin = origin;
    slot->share = curl_share_init();
    if (slot->share == nullptr || curl_share_setopt(slot->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT) != CURLSHE_OK)
      return nullptr;
    curl_share_setopt(slot->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    return slot;
  }

  void give_back(std::unique_ptr<Slot> slot) {
    std::unique_ptr<Slot> dropped;
    {
      std::lock_guard lock(mutex_);
      forget_if_forked();
      idle_.push_front(std::move(slot));
      if (idle_.size() > kKept) {
        dropped = std::move(idle_.back());
        idle_.pop_back();
      }
    }
  }

 private:
  // How many slots (and so, mostly, servers) keep connections.
  static constexpr std::size_t kKept = 8;

  // A child made by fork() shares the parent's sockets: it must never write on them, nor close
  // their TLS sessions. It leaves them to the parent and makes connections of its own.
  void forget_if_forked() {
    if (owner_ == ::getpid()) return;
    for (auto& slot : idle_) (void)slot.release();
    idle_.clear();
    owner_ = ::getpid();
  }

  std::mutex mutex_;
  pid_t owner_ = ::getpid();
  std::list<std::unique_ptr<Slot>> idle_;  // the most recently used first
};

ConnectionPool& connection_pool() {
  // Never destroyed: a background thread may still be making a call while the process exits.
  static auto& pool = *new ConnectionPool;
  return pool;
}

// A slot of the pool, held for one call and given back when it ends.
class SlotLease {
 public:
  explicit SlotLease(const std::string& origin) : slot_(connection_pool().take(origin)) {}
  ~SlotLease() {
    if (slot_) connection_pool().give_back(std::move(slot_));
  }
  SlotLease(const SlotLease&) = delete;
  SlotLease& operator=(const SlotLease&) = delete;
  Slot* get() const { return slot_.get(); }

 private:
  std::unique_ptr<Slot> slot_;
};

struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};

// Runs the transfer as curl_easy_perform would, waking often enough to ask whether the caller
// has given up, also while nothing arrives.
CURLcode run(CURL* c, Transfer& transfer, const std::optional<Deadline>& deadline) {
  const auto& cancelled = transfer.request->cancelled;
  auto& clock = clocks::current();
  // A multi handle of the call's own: its wake-up sockets live only as long as the call. The kept
  // connections live in the slot's share handle.
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!multi) return CURLE_OUT_OF_MEMORY;
  // One kept connection a slot: libcurl sends a request again on another kept connection when its
  // own turns out closed, and with one there is at most one such repeat, on a new connection.
  curl_multi_setopt(multi.get(), CURLMOPT_MAXCONNECTS, 1L);
  if (curl_multi_add_handle(multi.get(), c) != CURLM_OK) return CURLE_OUT_OF_MEMORY;
  CURLcode result = CURLE_OK;
  for (;;) {
    int running = 0;
    if (curl_multi_perform(multi.get(), &running) != CURLM_OK) {
      result = CURLE_RECV_ERROR;
      break;
    }
    if (running == 0) {
      int left = 0;
      const CURLMsg* done = curl_multi_info_read(multi.get(), &left);
      result = done != nullptr && done->msg == CURLMSG_DONE ? done->data.result : CURLE_RECV_ERROR;
      break;
    }
    bool stop = false;
    try {
      stop = cancelled && cancelled();
    } catch (...) {
      stop = true;
    }
    if (stop) {
      transfer.stop_reason = kStopped;
      result = CURLE_ABORTED_BY_CALLBACK;
      break;
    }
    if (deadline && clock.steady_now() >= deadline->at) {
      transfer.stop_reason = timed_out(*deadline);
      result = CURLE_OPERATION_TIMEDOUT;
      break;
    }
    const int wait_ms = cancelled || deadline ? static_cast<int>(kDeadlinePoll.count()) : 1000;
    if (curl_multi_poll(multi.get(), nullptr, 0, wait_ms, nullptr) != CURLM_OK) {
      result = CURLE_RECV_ERROR;
      break;
    }
  }
  curl_multi_remove_handle(multi.get(), c);
  return result;
}
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

Headers::Headers(std::initializer_list<std::pair<std::string, std::string>> fields) : fields_(fields) {}

void Headers::add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }

std::optional<std::string> Headers::get(std::string_view name) const {
  for (const auto& [n, v] : fields_) {
    if (iequals(n, name)) return v;
  }
  return std::nullopt;
}

std::vector<std::string> Headers::get_all(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [n, v] : fields_) {
    if (iequals(n, name)) out.push_back(v);
  }
  return out;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

Result<Response> perform(const Request& request) {
  auto answer = call(request);
  if (!answer) return fail(std::move(answer.error().message));
  return std::move(*answer);
}

std::expected<Response, CallFailure> call(const Request& request) {
  std::optional<int> unconfirmed;  // a status to confirm that came on a kept connection
  const auto fail = [&unconfirmed](std::string message, CallFailure::Kind kind = CallFailure::Kind::Transport) {
    return std::unexpected(CallFailure{std::move(message), kind, unconfirmed});
  };
  const std::optional<Deadline> deadline = tl_deadline;
  const auto left = time_left();
  if (left && left->count() <= 0) return fail(timed_out(*deadline));
  if (!is_token(request.method)) return fail("invalid request method");
  for (const auto& [name, value] : request.headers.fields()) {
    if (!is_token(name)) return fail("invalid header name");
    // The value is left out of the message: it may be a key or a token.
    if (!is_field_value(value)) return fail(fmt::format("invalid value for header {}", name));
  }
  global_init();
  // Made before the handle, so given back after the handle has let go of the slot's share.
  const SlotLease slot(origin_of(request));
  if (slot.get() == nullptr) return fail("could not start an HTTP client");
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return fail("could not start an HTTP client");
  CURL* c = easy.get();

  Transfer transfer;
  transfer.request = &request;
  transfer.sockets = slot.get()->sockets.get();
  transfer.repeatable = (request.method == "GET" || request.method == "HEAD") && !request.body_source;
  char error_buffer[CURL_ERROR_SIZE] = {};

  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(c, CURLOPT_SHARE, slot.get()->share);
  curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, open_socket);
  curl_easy_setopt(c, CURLOPT_OPENSOCKETDATA, &transfer);
  curl_easy_setopt(c, CURLOPT_CLOSESOCKETFUNCTION, close_socket);
  curl_easy_setopt(c, CURLOPT_CLOSESOCKETDATA, transfer.sockets);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);  // threads: no SIGALRM for name-resolution time limits
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // A request sent over HTTPS (with its keys, or for a document that must not be altered on the
  // way) never goes on in the clear.
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, is_https(request) ? "https" : "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_write);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);  // a proxy's answer is no response
  // A proxy named in the environment must never see what goes to this machine's own services
  // (their tokens and keys travel in those requests).
  if (request.no_proxy || is_local_peer(request)) curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  // The call's own limit, within what is left of the deadline (whose own watch ends the call; curl's
  // timer only stands behind it).
  const auto limit_now = [&request] {
    std::chrono::milliseconds total = request.time_limit;
    const auto remaining = time_left();
    if (remaining && (total.count() == 0 || *remaining + kDeadlineBackstop < total))
      total = *remaining + kDeadlineBackstop;
    return total;
  };
  if (const auto total = limit_now(); total.count() > 0)
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(total.count()));
  if (request.connect_limit.count() > 0) {
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_limit.count()));
  }
  if (request.idle_limit.count() > 0) {
    // Less than one byte per second over the whole span is a stall.
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(request.idle_limit.count()));
  }
  const std::string ca_file = trusted_ca().get().string();
  if (!ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, ca_file.c_str());
  std::string socket_path;
  if (request.unix_socket) {
    socket_path = request.unix_socket->string();
    curl_easy_setopt(c, CURLOPT_UNIX_SOCKET_PATH, socket_path.c_str());
  }

  const bool has_body = request.body_source || !request.body.empty() || request.method == "POST" ||
                        request.method == "PUT" || request.method == "PATCH";
  if (request.method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (has_body) {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_READFUNCTION, on_read);
    curl_easy_setopt(c, CURLOPT_READDATA, &transfer);
    curl_off_t size = -1;  // unknown: chunked
    if (!request.body_source) {
      size = static_cast<curl_off_t>(request.body.size());
    } else if (request.body_size) {
      size = static_cast<curl_off_t>(*request.body_size);
    }
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, size);
    if (request.method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  } else if (request.method == "GET") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  // libcurl sends a request again, unasked, when a kept connection turns out closed before any
  // answer, though the server may have acted on the first: only GET and HEAD, which change
  // nothing, ride a kept connection.
  if (request.method != "GET" && request.method != "HEAD") curl_easy_setopt(c, CURLOPT_FRESH_CONNECT, 1L);
  if (request.new_connection) curl_easy_setopt(c, CURLOPT_FRESH_CONNECT, 1L);

  curl_slist* raw_list = nullptr;
  auto append = [&](const std::string& line) {
    if (curl_slist* next = curl_slist_append(raw_list, line.c_str())) raw_list = next;
  };
  for (const auto& [name, value] : request.headers.fields()) {
    // "Name;" is curl's way of sending a header with an empty value.
    append(value.empty() ? name + ";" : name + ": " + value);
  }
  // No 100-continue round trip, and no form content type the caller did not ask for.
  if (!request.headers.contains("Expect")) append("Expect:");
  if (has_body && !request.headers.contains("Content-Type")) append("Content-Type:");
  std::unique_ptr<curl_slist, ListDeleter> header_list(raw_list);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, header_list.get());
  curl_easy_setopt(c, CURLOPT_PREREQFUNCTION, on_connected);
  curl_easy_setopt(c, CURLOPT_PREREQDATA, &transfer);

  CURLcode code = run(c, transfer, deadline);
  if (transfer.again != Transfer::Again::no) {
    if (transfer.again == Transfer::Again::confirm) unconfirmed = transfer.response.status;
    // Once, on a new connection, with the call's whole limit again (within the deadline): never
    // only what the first ask left, or a slow but honest server could never confirm.
    transfer =
        Transfer{.request = &request, .sockets = transfer.sockets, .repeatable = transfer.repeatable, .second = true};
    error_buffer[0] = '\0';
    curl_easy_setopt(c, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(limit_now().count()));
    code = run(c, transfer, deadline);
  }
  if (code != CURLE_OK) {
    if (transfer.out_of_memory) return fail("out of memory reading the response");
    if (!transfer.stop_reason.empty()) return fail(transfer.stop_reason);
    // libcurl keeps one header line within a fixed size and says "Out of memory" when a peer
    // sends a longer one.
    // The first URL's scheme is always allowed: only a redirect can name one that is not, and an
    // HTTPS request follows nothing but HTTPS.
    if (code == CURLE_UNSUPPORTED_PROTOCOL && request.follow_redirects && is_https(request))
      return fail(std::string(kRedirectedToPlainHttp), CallFailure::Kind::RedirectToPlainHttp);
    if (code == CURLE_OUT_OF_MEMORY && error_buffer[0] == '\0')
      return fail(fmt::format("the response has a header line longer than {} bytes", CURL_MAX_HTTP_HEADER));
    if (error_buffer[0] != '\0') return fail(error_buffer);
    return fail(curl_easy_strerror(code));
  }
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  transfer.response.status = static_cast<int>(status);
  return std::move(transfer.response);
}

std::chrono::milliseconds default_time_limit() { return default_limit().get(); }

std::optional<Deadline> current_deadline() { return tl_deadline; }

std::optional<std::chrono::milliseconds> time_left() {
  if (!tl_deadline) return std::nullopt;
  const auto now = clocks::current().steady_now();
  if (now >= tl_deadline->at) return std::chrono::milliseconds(0);
  // Rounded up, so that a little time left never reads as none.
  return std::chrono::ceil<std::chrono::milliseconds>(tl_deadline->at - now);
}

std::string timed_out(const Deadline& deadline) { return "timed out after " + duration_text(deadline.allowance); }

ScopedDeadline::ScopedDeadline(std::chrono::milliseconds allowance) : previous_(tl_deadline) {
  const Deadline mine{clocks::current().steady_now() + allowance, allowance};
  if (!tl_deadline || mine.at < tl_deadline->at) tl_deadline = mine;
}

ScopedDeadline::ScopedDeadline(std::optional<Deadline> deadline) : previous_(tl_deadline) {
  if (deadline && (!tl_deadline || deadline->at < tl_deadline->at)) tl_deadline = deadline;
}

ScopedDeadline::~ScopedDeadline() { tl_deadline = previous_; }

ScopedDefaultTimeLimit::ScopedDefaultTimeLimit(std::chrono::milliseconds limit) : Scoped(default_limit(), limit) {}

ScopedTrustedCa::ScopedTrustedCa(std::filesystem::path ca_file) : Scoped(trusted_ca(), std::move(ca_file)) {}

}  // namespace http
