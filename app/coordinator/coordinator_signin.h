#pragma once
// Signing the owner in through the system browser: a one-shot loopback listener receives the
// coordinator's redirect with an authorization code, which is exchanged together with a PKCE
// verifier for a session. Sign-out ends the session at the coordinator and forgets it here.
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/platform/shell.h"
#include "common/clock.h"
#include "common/fd.h"
#include "common/result.h"
#include "common/seam.h"

namespace coordinator {

// ---- One sign-in attempt ---------------------------------------------------------------------

// The PKCE pair of one attempt: the verifier (two random UUIDs, base64url) and the base64url
// SHA-256 of its text. Both live only in memory, for the one attempt.
struct Pkce {
  std::string verifier;
  std::string challenge;
};
inline constexpr std::string_view kChallengeMethod = "S256";
Pkce new_pkce();

// The `state` of one attempt: 32 random bytes, base64url. The browser brings it back, so that a
// request from anything else that reaches the port first cannot end the sign-in.
std::string new_state();

// The coordinator's sign-in page for the provider ("google", "apple" or "email", any case, blanks
// around allowed) with the redirect, the challenge and the state as query pairs.
Result<std::string> login_url(const std::string& base, std::string_view provider, std::string_view redirect_uri,
                              std::string_view challenge, std::string_view state);

// The application's URL opener (the shell's): the browser shows the page. `failed` hears, from any
// thread, an opener that ended with an error after it had started.
using Opener = std::function<Status(std::string_view url, platform::shell::OpenerFailed failed)>;
Status open_browser(const Opener& opener, std::string_view url, platform::shell::OpenerFailed failed = {});

// What one request that reached the listener asks for.
struct CallbackRequest {
  std::string path;                  // the request target before "?"; empty without a target
  std::optional<std::string> code;   // the first "code=" value, percent-decoded
  std::optional<std::string> state;  // the first "state=" value, percent-decoded
};
// Reads the request line of the bytes received (up to the first line feed, or all of them).
CallbackRequest read_callback_request(std::string_view bytes);

inline constexpr std::chrono::milliseconds kCallbackPoll{150};
inline constexpr std::chrono::seconds kCallbackWait{300};
// The whole command: the browser's 300 s, then 30 s more for the code exchange and the proof of
// the session together.
inline constexpr std::chrono::seconds kSignInLimit = kCallbackWait + std::chrono::seconds(30);
// A connection must deliver its request line within this time, or is closed.
inline constexpr std::chrono::seconds kRequestReadLimit{5};
inline constexpr std::size_t kMaxRequestBytes = 8192;

// Ends a callback wait from another thread: the wait gives up at once with the first reason given.
class CallbackWait {
 public:
  void stop(std::string why);
  std::optional<std::string> reason() const;
  clocks::Waker& waker() { return waker_; }

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> reason_;
  clocks::Waker waker_;
};

// Why a waiting sign-in ended when the owner cancelled it or started another one.
inline constexpr std::string_view kSignInCancelled = "Sign-in was cancelled.";

// Waits on the bound listener, on the clock in force, for the browser's request to "/cb" carrying
// `state` (or no state at all), and answers it with a small page. Other requests get 400 and the
// wait goes on. Answers the authorization code; the listener is closed when it returns.
Result<std::string> capture_callback(fd::Owned listener, std::string_view state, CallbackWait* wait = nullptr);

// POST /auth/app/token: the code and the verifier for a session.
Result<std::string> exchange_app_code(const std::string& base, std::string_view code, std::string_view verifier,
                                      std::string_view redirect_uri);

// The whole attempt: listener, browser, callback and exchange. Answers the session. One attempt
// waits for the browser at a time: a later one ends the earlier one's wait (kSignInCancelled) and
// binds its own listener only once the earlier one is closed.
Result<std::string> sign_in(const std::string& base, std::string_view provider, const Opener& opener);

// Ends the wait of the attempt that waits for the browser, if any, with kSignInCancelled.
void cancel_waiting_sign_in();

// POST /auth/logout with the session. Its outcome is ignored: sign-out forgets the session anyway.
void logout(const std::string& base, const std::string& session);

}  // namespace coordinator

namespace coordinator_commands {

// What sign-in starts after it stored a session. The runtime-pack and Linux-image subsystems and
// the shell's task set install theirs at start-up; a sync that is not installed is not started.
using SyncTask = std::function<Result<std::string>(platform::shell::Shell& app)>;
struct SignInFollowUps {
  // Starts a named background task and returns at once. Without one, a thread of its own.
  std::function<void(std::string name, std::function<void()> body)> start_task;
  SyncTask sync_runtime_packs;
  SyncTask sync_linux_environment;
};
// Start-up: installs the follow-ups.
void set_sign_in_follow_ups(SignInFollowUps follow_ups);
class ScopedSignInFollowUps : seam::Scoped<SignInFollowUps> {
 public:
  explicit ScopedSignInFollowUps(SignInFollowUps follow_ups);
};

// Command coordinator_sign_in: signs in with the provider, proves and stores the session, shows
// the main window and starts the follow-ups, all within kSignInLimit. The command answers a fresh
// host status, which the caller builds.
Status coordinator_sign_in(platform::shell::Shell& app, const std::string& provider);
// Command google_sign_in: the same with "google".
Status google_sign_in(platform::shell::Shell& app);
// Command cancel_sign_in: the sign-in that waits for the browser ends with "Sign-in was
// cancelled." and closes its listener. Answers null, also when none waits.
Result<nlohmann::json> cancel_sign_in();
// Command sign_out: ends the session at the coordinator (outcome ignored) and forgets it here. The
// enrollment stays. Answers a fresh host status, built by the caller.
Status sign_out();

}  // namespace coordinator_commands
