// Browser sign-in with PKCE, and sign-out.
#include "app/coordinator/coordinator_signin.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <memory>
#include <vector>

#include "app/coordinator/coordinator.h"
#include "app/coordinator/coordinator_internal.h"
#include "app/foundation/company_setup.h"
#include "common/build_constants.h"
#include "common/clock.h"
#include "common/crypto.h"
#include "common/files.h"
#include "common/http.h"
#include "common/json.h"
#include "common/text.h"
#include "common/thread.h"

namespace coordinator {
namespace {

std::string_view provider_path(std::string_view provider) {
  if (provider == "google") return "/auth/google/login";
  if (provider == "apple") return "/auth/apple/login";
  if (provider == "email") return "/auth/email";
  return {};
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "%XX" of either case becomes the byte; everything else ("+" and a lone "%" too) stays.
std::string percent_decode(std::string_view value) {
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '%' && i + 2 < value.size()) {
      const int high = hex_value(value[i + 1]), low = hex_value(value[i + 2]);
      if (high >= 0 && low >= 0) {
        out += static_cast<char>(high * 16 + low);
        i += 2;
        continue;
      }
    }
    out += value[i];
  }
  return text::utf8_lossy(out);
}

// The first piece of the query beginning with "{key}=", decoded.
std::optional<std::string> query_value(std::string_view query, std::string_view key) {
  while (true) {
    const auto amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    if (piece.size() > key.size() && piece.starts_with(key) && piece[key.size()] == '=') {
      return percent_decode(piece.substr(key.size() + 1));
    }
    if (amp == std::string_view::npos) return std::nullopt;
    query.remove_prefix(amp + 1);
  }
}

std::string callback_page(bool signed_in) {
  const std::string_view title = signed_in ? "You\u2019re signed in to Vantor Host" : "Sign-in didn\u2019t finish";
  const std::string_view body =
      signed_in ? "Vantor Host has your sign-in, so you can close this tab."
                : "Vantor Host didn\u2019t get a sign-in result. Close this tab and sign in again from Vantor Host.";
  const std::string page = fmt::format(
      "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>Vantor Host</title>"
      "<meta name=\"viewport\" content=\"width=device-width,initial-scale=1\"></head>"
      "<body style=\"font-family:-apple-system,system-ui,sans-serif;padding:3rem 1.5rem;text-align:center;"
      "color:#1d1d1f\"><h2>{}</h2><p>{}</p>"
      "<script>history.replaceState(null,\"\",\"/\");window.close();</script></body></html>",
      title, body);
  return fmt::format(
      "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nCache-Control: no-store\r\n"
      "Referrer-Policy: no-referrer\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
      page.size(), page);
}

constexpr std::string_view kRefusal =
    "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n";

// Connections waiting at once; more are closed as they come, so a flood cannot use up descriptors.
constexpr std::size_t kMaxOpenConnections = 32;

void set_blocking(int fd, bool blocking) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return;
  (void)::fcntl(fd, F_SETFL, blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK));
}

// Sends all of `bytes`; failures are ignored (the browser may have gone).
void send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Answers and closes a connection so that the answer arrives: the rest of a request that was not
// read would otherwise make the close a reset, which may discard the answer in the browser.
void answer_and_close(fd::Owned connection, std::string_view answer) {
  set_blocking(connection.get(), true);
  timeval limit{.tv_sec = 5, .tv_usec = 0};
  (void)::setsockopt(connection.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  send_all(connection.get(), answer);
  (void)::shutdown(connection.get(), SHUT_WR);
  set_blocking(connection.get(), false);
  char sink[4096];
  for (int i = 0; i < 16 && ::recv(connection.get(), sink, sizeof sink, 0) > 0; ++i) {
  }
}

struct Pending {
  fd::Owned connection;
  std::string bytes;
  std::chrono::steady_clock::time_point opened;
  bool ended = false;  // the peer finished sending, or reading failed
};

// Reads what the connection has for us now, up to the request limit.
void read_available(Pending& pending) {
  while (!pending.ended && pending.bytes.size() < kMaxRequestBytes) {
    char buffer[kMaxRequestBytes];
    const std::size_t room = kMaxRequestBytes - pending.bytes.size();
    const ssize_t n = ::recv(pending.connection.get(), buffer, room, 0);
    if (n > 0) {
      pending.bytes.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    pending.ended = true;  // end of stream; a read error counts as no more bytes
  }
}

bool request_line_complete(const Pending& pending) {
  return pending.ended || pending.bytes.size() >= kMaxRequestBytes || pending.bytes.find('\n') != std::string::npos;
}

// Answers a connection whose request line is complete. The code (or why there is none) when it is
// the browser's callback; nothing when it was refused and the wait goes on.
std::optional<Result<std::string>> answer_request(Pending& pending, std::string_view state) {
  if (pending.bytes.empty()) return std::nullopt;  // closed without a request
  const auto request = read_callback_request(pending.bytes);
  // A callback without `state` is still taken: the coordinator's sign-in need not echo the one we
  // sent. A code that someone else sends us is worthless all the same: its exchange needs our PKCE
  // verifier, which never leaves this process. A `state` that is there must be ours.
  if (request.path != "/cb" || (request.state && *request.state != state)) {
    answer_and_close(std::move(pending.connection), kRefusal);
    return std::nullopt;
  }
  answer_and_close(std::move(pending.connection), callback_page(request.code.has_value()));
  if (!request.code) return fail("no authorization result in the callback");
  return Result<std::string>(std::move(*request.code));
}

// The attempt that waits for the browser. Only one listener is open at a time: a later attempt
// ends the earlier wait and takes the place once that listener is closed.
struct Waiting {
  std::mutex mutex;
  std::condition_variable released;
  std::shared_ptr<CallbackWait> current;
};

Waiting& waiting() {
  static auto& state = *new Waiting();
  return state;
}

// Holds the place of the waiting attempt from before its listener is bound until it is closed.
class WaitingPlace {
 public:
  explicit WaitingPlace(std::shared_ptr<CallbackWait> wait) : wait_(std::move(wait)) {
    auto& state = waiting();
    std::unique_lock lock(state.mutex);
    while (state.current) {
      state.current->stop(std::string(kSignInCancelled));
      state.released.wait(lock);
    }
    state.current = wait_;
  }
  WaitingPlace(const WaitingPlace&) = delete;
  WaitingPlace& operator=(const WaitingPlace&) = delete;
  ~WaitingPlace() { release(); }

  // The listener is closed: the next attempt may bind its own.
  void release() {
    if (!wait_) return;
    auto& state = waiting();
    {
      std::lock_guard lock(state.mutex);
      if (state.current == wait_) state.current.reset();
    }
    state.released.notify_all();
    wait_.reset();
  }

 private:
  std::shared_ptr<CallbackWait> wait_;
};

}  // namespace

// ---- One sign-in attempt ---------------------------------------------------------------------

void CallbackWait::stop(std::string why) {
  {
    std::lock_guard lock(mutex_);
    if (reason_) return;
    reason_ = std::move(why);
  }
  waker_.wake();
}

std::optional<std::string> CallbackWait::reason() const {
  std::lock_guard lock(mutex_);
  return reason_;
}

void cancel_waiting_sign_in() {
  auto& state = waiting();
  std::lock_guard lock(state.mutex);
  if (state.current) state.current->stop(std::string(kSignInCancelled));
}

Pkce new_pkce() {
  const auto first = crypto::uuid_v4();
  const auto second = crypto::uuid_v4();
  std::string bytes(reinterpret_cast<const char*>(first.data()), first.size());
  bytes.append(reinterpret_cast<const char*>(second.data()), second.size());
  Pkce pkce;
  pkce.verifier = crypto::base64url(bytes);
  const auto digest = crypto::sha256(pkce.verifier);
  pkce.challenge = crypto::base64url({reinterpret_cast<const char*>(digest.data()), digest.size()});
  return pkce;
}

std::string new_state() { return crypto::base64url(crypto::random_bytes(32)); }

Result<std::string> login_url(const std::string& base, std::string_view provider, std::string_view redirect_uri,
                              std::string_view challenge, std::string_view state) {
  const std::string wanted = text::ascii_lower(text::trim(provider));
  const std::string_view path = provider_path(wanted);
  if (path.empty()) return fail("unsupported sign-in provider");
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), curl_url_cleanup);
  if (!url) return fail("bad coordinator url: out of memory");
  const std::string joined = base + std::string(path);
  if (const CURLUcode code = curl_url_set(url.get(), CURLUPART_URL, joined.c_str(), 0); code != CURLUE_OK) {
    return fail(fmt::format("bad coordinator url: {}", curl_url_strerror(code)));
  }
  char* text = nullptr;
  if (const CURLUcode code = curl_url_get(url.get(), CURLUPART_URL, &text, 0); code != CURLUE_OK) {
    return fail(fmt::format("bad coordinator url: {}", curl_url_strerror(code)));
  }
  std::string out(text);
  curl_free(text);
  // The pairs go before a fragment, after any query the address already has.
  std::string fragment;
  if (const auto hash = out.find('#'); hash != std::string::npos) {
    fragment = out.substr(hash);
    out.erase(hash);
  }
  char separator = out.find('?') == std::string::npos ? '?' : '&';
  for (auto [key, value] : {std::pair{"redirect", redirect_uri}, std::pair{"code_challenge", challenge},
                            std::pair{"code_challenge_method", kChallengeMethod}, std::pair{"state", state}}) {
    out += separator;
    out += fmt::format("{}={}", key, internal::form_encode(value));
    separator = '&';
  }
  out += fragment;
  return out;
}

Status open_browser(const Opener& opener, std::string_view url, platform::shell::OpenerFailed failed) {
  if (auto opened = opener(url, std::move(failed)); !opened)
    return fail(fmt::format("open browser: {}", opened.error()));
  return {};
}

CallbackRequest read_callback_request(std::string_view bytes) {
  const std::string text = text::utf8_lossy(bytes);
  std::string_view line(text);
  if (const auto end = line.find('\n'); end != std::string_view::npos) line = line.substr(0, end);
  if (line.ends_with('\r')) line.remove_suffix(1);
  CallbackRequest request;
  const auto words = text::split_whitespace(line);
  if (words.size() < 2) return request;
  const std::string_view target = words[1];
  const auto question = target.find('?');
  request.path = std::string(target.substr(0, question));
  if (question == std::string_view::npos) return request;
  const std::string_view query = target.substr(question + 1);
  request.code = query_value(query, "code");
  request.state = query_value(query, "state");
  return request;
}

Result<std::string> capture_callback(fd::Owned listener, std::string_view state, CallbackWait* wait) {
  auto& clock = clocks::current();
  set_blocking(listener.get(), false);
  const auto deadline = clock.steady_now() + kCallbackWait;
  std::vector<Pending> open;
  for (;;) {
    // Take every connection that is waiting. A browser sends its request line with the
    // connection, so one that has it is answered at once and never waits in the table.
    for (;;) {
      const int accepted = ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (accepted < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        // A connection that went away before it was taken is no reason to stop waiting.
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return fail(fmt::format("accept: {}", files::error_text(errno)));
      }
      Pending fresh{fd::Owned(accepted), {}, clock.steady_now()};
      read_available(fresh);
      if (request_line_complete(fresh)) {
        if (auto done = answer_request(fresh, state)) return std::move(*done);
        continue;
      }
      if (open.size() >= kMaxOpenConnections) {
        // Full: the oldest connection that has sent nothing makes room (the oldest of all when
        // each has sent a little), so that idle connections cannot keep the callback out.
        auto oldest = std::find_if(open.begin(), open.end(), [](const Pending& p) { return p.bytes.empty(); });
        open.erase(oldest == open.end() ? open.begin() : oldest);
      }
      open.push_back(std::move(fresh));
    }
    // Read every open connection; answer those whose request line is complete.
    const auto now = clock.steady_now();
    for (auto it = open.begin(); it != open.end();) {
      read_available(*it);
      if (!request_line_complete(*it)) {
        it = now - it->opened >= kRequestReadLimit ? open.erase(it) : std::next(it);
        continue;
      }
      if (auto done = answer_request(*it, state)) return std::move(*done);
      it = open.erase(it);
    }
    if (wait != nullptr)
      if (auto why = wait->reason()) return fail(std::move(*why));
    if (clock.steady_now() >= deadline) return fail("sign-in timed out (no callback within 5 min)");
    clock.sleep_for(kCallbackPoll, wait != nullptr ? &wait->waker() : nullptr);
  }
}

Result<std::string> exchange_app_code(const std::string& base, std::string_view code, std::string_view verifier,
                                      std::string_view redirect_uri) {
  const nlohmann::json body = {{"code", code},
                               {"code_verifier", verifier},
                               {"device_label", "Mac host"},
                               {"redirect_uri", redirect_uri},
                               {"surface", "host"}};
  auto reply = internal::judge(internal::send({.method = "POST", .url = base + "/auth/app/token", .json_body = body}),
                               {.transport = "exchange sign-in code", .returned = "sign-in code exchange"});
  if (!reply) return fail(std::move(reply.error()));
  auto session = json_text::string_member(*reply, "session");
  if (!session || !session->starts_with(build_constants::session_prefix())) {
    return fail("sign-in exchange returned no valid session");
  }
  return std::move(*session);
}

Result<std::string> sign_in(const std::string& base, std::string_view provider, const Opener& opener) {
  auto wait = std::make_shared<CallbackWait>();
  WaitingPlace place(wait);
  fd::Owned listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (!listener || ::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener.get(), 128) != 0) {
    return fail(fmt::format("bind loopback: {}", files::error_text(errno)));
  }
  socklen_t length = sizeof address;
  if (::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return fail(files::error_text(errno));
  }
  const std::string redirect = fmt::format("http://127.0.0.1:{}/cb", ntohs(address.sin_port));
  const Pkce pkce = new_pkce();
  const std::string state = new_state();
  auto url = login_url(base, provider, redirect, pkce.challenge, state);
  if (!url) return fail(std::move(url.error()));
  // An opener that starts and then fails (no browser on this desktop) ends the wait: nobody will
  // come back to the listener.
  const auto opener_failed = [wait](std::string error) { wait->stop(fmt::format("open browser: {}", error)); };
  if (auto opened = open_browser(opener, *url, opener_failed); !opened) return fail(std::move(opened.error()));
  Result<std::string> code = fail("");
  try {
    code = capture_callback(std::move(listener), state, wait.get());
  } catch (const std::exception& e) {
    return fail(fmt::format("sign-in task: {}", e.what()));
  }
  place.release();
  if (!code) return fail(std::move(code.error()));
  return exchange_app_code(base, *code, pkce.verifier, redirect);
}

void logout(const std::string& base, const std::string& session) {
  (void)internal::send({.method = "POST", .url = base + "/auth/logout", .bearer = session, .empty_body = true});
}

}  // namespace coordinator

// ---- Commands ------------------------------------------------------------------------------------

namespace coordinator_commands {
namespace {

seam::Slot<SignInFollowUps>& follow_ups_slot() {
  static auto& slot = *new seam::Slot<SignInFollowUps>();
  return slot;
}

void start_sync(const SignInFollowUps& follow_ups, const SyncTask& sync, platform::shell::Shell& app, std::string name,
                std::string_view failure) {
  if (!sync) return;
  auto body = [sync, &app, failure = std::string(failure)] {
    if (auto done = sync(app); !done) std::fprintf(stderr, "%s: %s\n", failure.c_str(), done.error().c_str());
  };
  if (follow_ups.start_task) {
    follow_ups.start_task(std::move(name), std::move(body));
  } else {
    threads::spawn(std::move(name), std::move(body)).detach();
  }
}

}  // namespace

void set_sign_in_follow_ups(SignInFollowUps follow_ups) { follow_ups_slot().exchange(std::move(follow_ups)); }

SignInFollowUps sign_in_follow_ups() { return follow_ups_slot().get(); }

ScopedSignInFollowUps::ScopedSignInFollowUps(SignInFollowUps follow_ups)
    : Scoped(follow_ups_slot(), std::move(follow_ups)) {}

Status coordinator_sign_in(platform::shell::Shell& app, const std::string& provider) {
  const http::ScopedDeadline whole_sign_in(coordinator::kSignInLimit);
  const std::string base = coordinator::base();
  auto session =
      coordinator::sign_in(base, provider, [&app](std::string_view url, platform::shell::OpenerFailed failed) {
        return app.open_url_watched(url, std::move(failed));
      });
  if (!session) return fail(std::move(session.error()));
  // Nothing is stored before the coordinator has accepted the session once.
  if (auto me = coordinator::me(base, *session); !me) return fail(std::move(me.error()));
  if (auto saved = coordinator::save_session(base, *session); !saved) return fail(std::move(saved.error()));
  app.show_window(platform::shell::kMainWindow);
  company_setup::record_personal_sign_in();
  const auto follow_ups = sign_in_follow_ups();
  start_sync(follow_ups, follow_ups.sync_runtime_packs, app, "runtime-pack-sync",
             "runtime-pack sync after sign-in failed");
  start_sync(follow_ups, follow_ups.sync_linux_environment, app, "linux-image-sync",
             "Linux image sync after sign-in failed");
  return {};
}

Status google_sign_in(platform::shell::Shell& app) { return coordinator_sign_in(app, "google"); }

Result<nlohmann::json> cancel_sign_in() {
  coordinator::cancel_waiting_sign_in();
  return nlohmann::json(nullptr);
}

Status sign_out() {
  const http::ScopedDeadline whole_command(coordinator::kCommandLimit);
  const std::string base = coordinator::base();
  if (const auto session = coordinator::load_session(base)) coordinator::logout(base, *session);
  return coordinator::clear_session(base);
}

}  // namespace coordinator_commands
