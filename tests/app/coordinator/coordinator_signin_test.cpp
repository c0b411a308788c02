/*
 * Runs browser sign-in against a fake coordinator, from its small helpers up to the whole command.
 * The helper tests check the PKCE pair, the page address and the parsing of a request line. The
 * callback tests talk to a real loopback listener whose wait runs on another thread or on a fake
 * clock. The flow tests let a thread play the browser: it reads redirect and state out of the
 * address the recording shell was given, calls back on that port, and the command then exchanges
 * the code, checks the session and stores it. A page must therefore have been opened before its
 * port is known. The last tests cover sign-out and what it leaves behind.
 */
#include "app/coordinator/coordinator_signin.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "app/coordinator/coordinator.h"
#include "app/foundation/company_setup.h"
#include "app/platform/fake/recording_shell.h"
#include "app/platform/url_opener.h"
#include "common/crypto.h"
#include "common/tools.h"
#include "tests/app/coordinator/coordinator_fixture.h"
#include "tests/app/coordinator/signin_support.h"
#include "tests/support/fake_clock.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace coordinator_test;
using namespace signin_test;
using fakes::Reply;
using nlohmann::json;

// Both titles hold the typographic apostrophe U+2019, so a page written with a plain one would not
// match.
constexpr std::string_view kSignedInTitle = "You\u2019re signed in to Vantor Host";
constexpr std::string_view kNotFinishedTitle = "Sign-in didn\u2019t finish";

// A bound loopback listener and its port, as sign-in makes one.
std::pair<fd::Owned, int> listener() {
  fd::Owned socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // The port stays zero from the value-initialisation, so the kernel picks a free one and tests
  // running side by side do not collide.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  EXPECT_EQ(::bind(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // Once this returns, clients can connect and wait in the backlog, even before capture_callback
  // has accepted anything.
  EXPECT_EQ(::listen(socket.get(), 128), 0);
  // Overwrites the address with the one really bound. The port comes back in network byte order,
  // hence the ntohs below.
  EXPECT_EQ(::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
  return {std::move(socket), ntohs(address.sin_port)};
}

// capture_callback on its own thread, waiting for the state "S".
struct Capture {
  // The socket already listens before the thread starts, so a test may connect as soon as the
  // constructor returns.
  Capture() {
    auto [socket, p] = listener();
    port = p;
    // The lambda is mutable because it moves the socket out of its own capture. A future from
    // std::async blocks in its destructor until the task ends, so each test has to bring the wait
    // to an end or sit through its time limit.
    result = std::async(std::launch::async,
                        [s = std::move(socket)]() mutable { return coordinator::capture_callback(std::move(s), "S"); });
  }
  int port = 0;
  std::future<Result<std::string>> result;
};

// ---- The pieces ---------------------------------------------------------------------------

TEST(SignInPieces, PkcePairAndStateAreFreshBase64UrlValues) {
  const auto pkce = coordinator::new_pkce();
  // 43 characters is what 32 bytes take in unpadded base64url: 256 bits at 6 bits a character is
  // 42.67, rounded up.
  EXPECT_EQ(pkce.verifier.size(), 43u);
  // The challenge is the hash of the verifier's text as it is sent, not of the bytes that text
  // encodes.
  const auto digest = crypto::sha256(pkce.verifier);
  EXPECT_EQ(pkce.challenge, crypto::base64url({reinterpret_cast<const char*>(digest.data()), digest.size()}));
  EXPECT_NE(coordinator::new_pkce().verifier, pkce.verifier);
  const std::string state = coordinator::new_state();
  EXPECT_EQ(state.size(), 43u);
  // With no "+", "/" or "=" in it, the state can stand in a query without escaping.
  EXPECT_EQ(state.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  EXPECT_NE(coordinator::new_state(), state);
}

TEST(SignInPieces, LoginUrlMapsTheProviderAndAppendsFourPairs) {
  const std::string redirect = "http://127.0.0.1:4321/cb";
  // The provider is trimmed and lowercased before it is looked up. The "+" in the state must
  // become %2B, because a bare plus in a query is decoded as a space.
  auto url = coordinator::login_url("https://coord.test", " Google ", redirect, "chal-lenge_", "st+ate");
  ASSERT_TRUE(url) << url.error();
  EXPECT_EQ(*url,
            "https://coord.test/auth/google/login?redirect=http%3A%2F%2F127.0.0.1%3A4321%2Fcb&code_challenge=chal-"
            "lenge_&code_challenge_method=S256&state=st%2Bate");
  EXPECT_TRUE(coordinator::login_url("https://coord.test", "APPLE", redirect, "c", "s")
                  ->starts_with("https://coord.test/auth/apple/login?"));
  // Email has a path of its own, without the /login ending the other two providers have.
  EXPECT_TRUE(coordinator::login_url("https://coord.test", "email", redirect, "c", "s")
                  ->starts_with("https://coord.test/auth/email?"));
  EXPECT_EQ(coordinator::login_url("https://coord.test", "github", redirect, "c", "s").error(),
            "unsupported sign-in provider");
  // The provider is a valid one here, so the error can only come from the address. Just the prefix
  // is compared, which leaves the wording of the reason free.
  EXPECT_TRUE(
      coordinator::login_url("not a url", "google", redirect, "c", "s").error().starts_with("bad coordinator url: "));
}

TEST(SignInPieces, TheRequestLineGivesPathCodeAndState) {
  // Only the first line counts, the first of two equal keys wins, and "codes" is not taken for
  // "code". Broken escapes stay as they are: in %zz%4%41 the first two are kept and %41 becomes A.
  // The bytes e2 82 ac decode to the euro sign, while the lone ff is not UTF-8 and turns into
  // U+FFFD.
  const struct {
    std::string bytes;
    std::string path;
    // Absent and empty differ: "state=" gives an empty string, no state pair at all gives nullopt.
    std::optional<std::string> code, state;
  } cases[] = {
      {"GET /cb?state=x&code=a%2Fb+c HTTP/1.1\r\n", "/cb", "a/b+c", "x"},
      {"GET /cb?code=first&code=second HTTP/1.1\r\n", "/cb", "first", std::nullopt},
      {"GET /cb?code= HTTP/1.1\r\n", "/cb", "", std::nullopt},
      {"GET /cb?code=%zz%4%41%e2%82%ac%ff HTTP/1.1\r\n", "/cb", "%zz%4A\u20ac\ufffd", std::nullopt},
      {"GET /cb?error=access_denied HTTP/1.1\r\n", "/cb", std::nullopt, std::nullopt},
      {"GET /other?code=x\nGET /cb?code=y", "/other", "x", std::nullopt},
      {"GET /cb HTTP/1.1\r\n", "/cb", std::nullopt, std::nullopt},
      {"GET\r\n", "", std::nullopt, std::nullopt},
      {"", "", std::nullopt, std::nullopt},
      {"POST /cb?codes=1&state=&code=z", "/cb", "z", ""},
  };
  for (const auto& c : cases) {
    const auto request = coordinator::read_callback_request(c.bytes);
    EXPECT_EQ(request.path, c.path) << c.bytes;
    EXPECT_EQ(request.code, c.code) << c.bytes;
    EXPECT_EQ(request.state, c.state) << c.bytes;
  }
}

// ---- The callback over a real socket ------------------------------------------------------------

TEST(SignInCallback, TheBrowsersRequestIsAnsweredAndGivesTheCode) {
  // A request for /cb without a code also ends the wait, with an error, and is still answered with
  // 200. Only the title of the page tells the two outcomes apart.
  const struct {
    std::string target;
    Result<std::string> code;
  } cases[] = {
      {"/cb?state=S&code=a%2Fb+c", "a/b+c"},
      {"/cb?code=no-state-echoed", "no-state-echoed"},
      {"/cb?state=S&code=", ""},
      {"/cb?state=S&code=first&code=second", "first"},
      {"/cb?state=S&error=access_denied", fail("no authorization result in the callback")},
      {"/cb", fail("no authorization result in the callback")},
  };
  for (const auto& c : cases) {
    // A fresh listener for each case, since an accepted callback ends the wait and closes the
    // socket.
    Capture capture;
    // Returns only when the listener closes the connection or stays quiet for the 20 second
    // receive limit, so the answer is complete when it is examined.
    const std::string answer = round_trip(capture.port, get(c.target));
    EXPECT_EQ(capture.result.get(), c.code) << c.target;
    EXPECT_TRUE(
        answer.starts_with("HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nCache-Control: "
                           "no-store\r\nReferrer-Policy: no-referrer\r\nContent-Length: "))
        << answer;
    // Skips the four bytes of the blank line that ends the headers.
    const auto body = answer.substr(answer.find("\r\n\r\n") + 4);
    // The length has to count bytes, not characters: the apostrophe in the title alone takes three
    // bytes in UTF-8.
    EXPECT_NE(answer.find("Content-Length: " + std::to_string(body.size()) + "\r\n"), std::string::npos);
    // c.code is tested for success, not for text, so the case with an empty code still expects the
    // signed-in title.
    EXPECT_NE(body.find(std::string("<h2>") + std::string(c.code ? kSignedInTitle : kNotFinishedTitle) + "</h2>"),
              std::string::npos)
        << body;
    EXPECT_NE(body.find("<title>Vantor Host</title>"), std::string::npos);
    // The page replaces its own address first, which takes the code and state out of the address
    // bar and the history entry, and then tries to close the window.
    EXPECT_NE(body.find("history.replaceState(null,\"\",\"/\");window.close()"), std::string::npos);
  }
}

TEST(SignInCallback, OtherRequestsAreRefusedAndTheWaitGoesOn) {
  const struct {
    const char* what;
    // Runs before the proper callback. The last case drops its connection at the end of the
    // statement, so the listener sees a client that leaves without a word.
    std::function<void(int port)> first;
  } cases[] = {
      {"another path",
       [](int port) { EXPECT_TRUE(round_trip(port, get("/other?state=S&code=x")).starts_with("HTTP/1.1 400 ")); }},
      {"a wrong state",
       [](int port) { EXPECT_TRUE(round_trip(port, get("/cb?state=T&code=x")).starts_with("HTTP/1.1 400 ")); }},
      {"no request target",
       [](int port) { EXPECT_TRUE(round_trip(port, "HELLO\r\n\r\n").starts_with("HTTP/1.1 400 ")); }},
      {"a connection closed at once", [](int port) { (void)connect_to(port); }},
  };
  for (const auto& c : cases) {
    Capture capture;
    c.first(capture.port);
    // This second request proves that the listener survived the first one. Had the wait ended
    // early, the connection would fail and the answer would be empty.
    EXPECT_TRUE(round_trip(capture.port, get("/cb?state=S&code=right")).starts_with("HTTP/1.1 200 OK")) << c.what;
    EXPECT_EQ(capture.result.get(), "right") << c.what;
  }
}

TEST(SignInCallback, ASilentConnectionDoesNotDelayTheCallback) {
  Capture capture;
  // Held in a variable so that it stays open; a temporary would close at once and test something
  // else.
  const auto silent = connect_to(capture.port);
  std::this_thread::sleep_for(std::chrono::milliseconds(400));  // taken and being waited on
  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(round_trip(capture.port, get("/cb?state=S&code=right")).starts_with("HTTP/1.1 200 OK"));
  EXPECT_EQ(capture.result.get(), "right");
  // The bound covers the round trip and the end of the wait together. A listener that served one
  // connection at a time would first sit out the silent one.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(4))
      << "served before the silent one expired";
  // The silent connection was closed with the listener.
  EXPECT_EQ(read_all(silent), "");
}

// Idle connections fill the table and more keep coming; the browser's callback still gets through.
TEST(SignInCallback, AFullTableOfIdleConnectionsDoesNotKeepTheCallbackOut) {
  Capture capture;
  std::vector<fd::Owned> idle;
  // Each connection is kept in the vector, because dropping it would free its place in the table
  // again.
  for (int i = 0; i < 40; ++i) idle.push_back(connect_to(capture.port));
  const std::string answer = round_trip(capture.port, get("/cb?state=S&code=right"));
  // Closing the idle connections makes room for the late request. If the first callback was
  // refused, that request ends the wait with "late", and the checks below fail instead of hanging
  // in get().
  idle.clear();
  (void)round_trip(capture.port, get("/cb?state=S&code=late"));  // ends a wait that refused the first
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK")) << answer;
  EXPECT_EQ(capture.result.get(), "right");
}

TEST(SignInCallback, ARequestLineInTwoPiecesIsJoined) {
  Capture capture;
  const auto socket = connect_to(capture.port);
  send_text(socket, "GET /cb?state=S&co");
  // The pause gives the listener time to read the first piece by itself. Sent back to back, both
  // pieces could arrive in one read and nothing would need joining.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  send_text(socket, "de=two HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_TRUE(read_all(socket).starts_with("HTTP/1.1 200 OK"));
  EXPECT_EQ(capture.result.get(), "two");
}

TEST(SignInCallback, OnlyTheFirst8192BytesAreRead) {
  Capture capture;
  // The state comes before the padding and the code after it. With 9000 bytes between them the
  // code lies past the limit, so the request matches by path and state but carries no code.
  const std::string answer = round_trip(capture.port, get("/cb?state=S&pad=" + std::string(9000, 'a') + "&code=late"));
  EXPECT_EQ(capture.result.get(), fail("no authorization result in the callback"));
  // Part of the request lies beyond the limit when the page is sent. Closing a socket with unread
  // input can reset the connection and lose the answer, so the page has to get through in spite of
  // that.
  EXPECT_NE(answer.find(std::string(kNotFinishedTitle)), std::string::npos) << "the page still arrives";
}

TEST(SignInCallback, GivesUpAfterFiveMinutesOnTheClockAndClosesWhatIsOpen) {
  clocks::FakeClock clock;
  // Declared after the clock, so it is undone before the clock it refers to is destroyed.
  clocks::ScopedClock scoped(clock);
  auto [socket, port] = listener();
  const auto silent = connect_to(port);
  const auto start = clock.steady_now();
  // Called directly on the test's thread: the five minutes pass on the fake clock, so no second
  // thread is needed.
  EXPECT_EQ(coordinator::capture_callback(std::move(socket), "S"),
            fail("sign-in timed out (no callback within 5 min)"));
  const auto waited = clock.steady_now() - start;
  EXPECT_GE(waited, std::chrono::seconds(300));
  // At 150 ms a sleep, 2000 sleeps make exactly 300 seconds. The bound leaves room for one more,
  // 300.15 seconds, but not for two.
  EXPECT_LT(waited, std::chrono::milliseconds(300'200));
  for (const auto& sleep : clock.sleeps()) EXPECT_EQ(sleep, std::chrono::milliseconds(150));
  // Nothing was written to the silent connection, not even a refusal.
  EXPECT_EQ(read_all(silent), "");
}

// ---- Exchange -----------------------------------------------------------------------------------

class SignInExchange : public CoordinatorTest {};

TEST_F(SignInExchange, SendsTheSortedBodyAndKeepsOnlyASessionOfTheRightForm) {
  fake.on("POST", "/auth/app/token", json_reply(200, R"({"session":"vses_abc","user":{}})"));
  auto session = coordinator::exchange_app_code(base(), "the-code", "the-verifier", "http://127.0.0.1:9/cb");
  ASSERT_TRUE(session) << session.error();
  EXPECT_EQ(*session, "vses_abc");
  // Taken now, while the exchange above is the only request made.
  const auto request = only_request();
  // Compared as text, so the alphabetical order of the keys is part of what is checked, not only
  // their values.
  EXPECT_EQ(
      request.body,
      R"({"code":"the-code","code_verifier":"the-verifier","device_label":"Mac host","redirect_uri":"http://127.0.0.1:9/cb","surface":"host"})");
  // There is no session yet at this point; the code and its verifier are all the proof the request
  // carries.
  EXPECT_FALSE(request.headers.contains("Authorization"));
  EXPECT_EQ(request.headers.get("Content-Type"), "application/json");

  // The session must be a string that starts with "vses_", and the bare prefix is enough. For an
  // error status the message gives the status line alone, without the detail from the body.
  const struct {
    Reply reply;
    Result<std::string> session;
  } cases[] = {
      {json_reply(200, R"({"session":"vses_"})"), "vses_"},
      {json_reply(200, R"({"session":"other_abc"})"), fail("sign-in exchange returned no valid session")},
      {json_reply(200, R"({"session":7})"), fail("sign-in exchange returned no valid session")},
      {json_reply(200, R"({})"), fail("sign-in exchange returned no valid session")},
      {json_reply(400, R"({"detail":"bad code"})"), fail("sign-in code exchange returned 400 Bad Request")},
      {json_reply(401, R"({})"), fail("sign-in code exchange returned 401 Unauthorized")},
  };
  for (const auto& c : cases) {
    fake.on("POST", "/auth/app/token", c.reply);
    EXPECT_EQ(coordinator::exchange_app_code(base(), "c", "v", "r"), c.session) << c.reply.body;
  }
  // A 200 whose body is not JSON is reported as a decoding error, apart from JSON that merely
  // lacks a valid session.
  fake.on("POST", "/auth/app/token", json_reply(200, "not json"));
  EXPECT_TRUE(
      coordinator::exchange_app_code(base(), "c", "v", "r").error().starts_with("error decoding response body: "));
  EXPECT_TRUE(coordinator::exchange_app_code("https://127.0.0.1:1", "c", "v", "r")
                  .error()
                  .starts_with("exchange sign-in code: "));
}

// ---- The command flow ---------------------------------------------------------------------------

class SignInFlow : public CoordinatorTest {
 protected:
  // Answers for a sign-in that succeeds. A test that needs another outcome sets the same route
  // again, and the later reply is the one used.
  SignInFlow() {
    fake.on("POST", "/auth/app/token", json_reply(200, R"({"session":"vses_new-session"})"));
    fake.on("GET", "/me", json_reply(200, R"({"email":"ada@example.com"})"));
  }

  // Runs the sign-in while a browser answers the page the shell was asked to open.
  Status sign_in_with_browser(const std::string& provider = "google") {
    // Waits for this sign-in's own page: an earlier one's listener is gone.
    const auto earlier = shell.opened_urls().size();
    // A separate thread is needed because coordinator_sign_in does not return until the callback
    // has arrived. The number of earlier pages is taken before the thread starts, so the new page
    // cannot be counted among them.
    std::thread browser([this, earlier] {
      // Polls for at most 2000 times 5 ms, about ten seconds. If no page is opened the thread
      // gives up, so the join below cannot hang.
      for (int i = 0; i < 2000 && shell.opened_urls().size() == earlier; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      if (shell.opened_urls().size() == earlier) return;
      const std::string url = shell.opened_urls().back();
      const auto redirect = query_value(url, "redirect");
      const auto state = query_value(url, "state");
      // Written on the browser thread and read by the tests only after the join, which is why it
      // needs no lock.
      opened = url;
      const int port = redirect_port(*redirect);
      EXPECT_TRUE(round_trip(port, get("/cb?code=auth-code&state=" + *state)).starts_with("HTTP/1.1 200 OK"));
    });
    auto signed_in = coordinator_commands::coordinator_sign_in(shell, provider);
    browser.join();
    return signed_in;
  }

  // Reads the raw keychain entry, so a test can check the stored form as well as what load_session
  // makes of it.
  std::optional<std::string> stored() { return memory.secret(kc::kService, coordinator::session_account(base())); }

  platform::shell::RecordingShell shell;
  std::string opened;
  std::vector<std::string> started;
  // Replaces the work that follows a sign-in. Declared last, so it is destroyed before the shell
  // and the list its callbacks use.
  coordinator_commands::ScopedSignInFollowUps follow_ups{{
      .start_task =
          [this](std::string name, std::function<void()> body) {
            // The body runs right here on the caller's thread, so the list is complete when the
            // command returns.
            started.push_back(name);
            body();
          },
      .sync_runtime_packs = [this](platform::shell::Shell& app) -> Result<std::string> {
        // The follow-up has to get the very shell the command was called with.
        EXPECT_EQ(&app, &shell);
        return std::string("packs ok");
      },
      .sync_linux_environment = [](platform::shell::Shell&) -> Result<std::string> { return fail("no image"); },
  }};
};

TEST_F(SignInFlow, EndToEndStoresTheProvenSessionShowsTheWindowAndStartsTheSyncs) {
  // The Linux sync of the fixture fails with "no image", and the sign-in succeeds all the same: a
  // follow-up's error does not reach the caller.
  ASSERT_TRUE(sign_in_with_browser(" Google "));
  EXPECT_TRUE(opened.starts_with(base() + "/auth/google/login?redirect=http%3A%2F%2F127.0.0.1%3A")) << opened;
  EXPECT_EQ(query_value(opened, "code_challenge_method"), "S256");

  // The exchange proves the verifier behind the challenge the page was opened with.
  const auto exchanged = fake.requests("POST", "/auth/app/token");
  // An assertion rather than an expectation, because the next line indexes the list.
  ASSERT_EQ(exchanged.size(), 1u);
  const auto body = json::parse(exchanged[0].body);
  EXPECT_EQ(body["code"], "auth-code");
  // The exchange repeats the redirect address exactly as the page got it, port included.
  EXPECT_EQ(body["redirect_uri"], *query_value(opened, "redirect"));
  const auto digest = crypto::sha256(body["code_verifier"].get<std::string>());
  EXPECT_EQ(query_value(opened, "code_challenge"),
            crypto::base64url({reinterpret_cast<const char*>(digest.data()), digest.size()}));

  // The new session is tried on /me as a bearer token.
  EXPECT_EQ(fake.requests("GET", "/me").at(0).headers.get("Authorization"), "Bearer vses_new-session");
  // The entry is a JSON object. With nothing stored, "{}" makes this a failed comparison instead
  // of a parse error.
  EXPECT_EQ(json::parse(stored().value_or("{}")).value("bearer_token", ""), "vses_new-session");
  EXPECT_EQ(coordinator::load_session(base()), "vses_new-session");
  EXPECT_EQ(shell.windows().at("main").shown, 1);
  EXPECT_TRUE(std::filesystem::exists(*company_setup::support_dir() / "personal-sign-in"));
  EXPECT_EQ(started, (std::vector<std::string>{"runtime-pack-sync", "linux-image-sync"}));
}

TEST_F(SignInFlow, NothingIsStoredUntilTheCoordinatorAcceptsTheSession) {
  // An earlier session is in place, so the test also shows that a failed attempt does not
  // overwrite or delete it.
  sign_in("vses_earlier");
  const struct {
    std::string what;
    Reply token, me;
    std::string error;
  } cases[] = {
      {"me refuses", json_reply(200, R"({"session":"vses_new"})"), json_reply(401, "{}"),
       "session not accepted by the coordinator"},
      {"me fails", json_reply(200, R"({"session":"vses_new"})"), json_reply(500, "{}"),
       "/me returned 500 Internal Server Error"},
      {"exchange refused", json_reply(400, "{}"), json_reply(200, "{}"),
       "sign-in code exchange returned 400 Bad Request"},
  };
  // Each pass opens a page of its own, and the helper waits for the count of pages to grow. In the
  // last case the exchange already fails, so the reply set for /me plays no part.
  for (const auto& c : cases) {
    fake.on("POST", "/auth/app/token", c.token);
    fake.on("GET", "/me", c.me);
    auto signed_in = sign_in_with_browser();
    ASSERT_FALSE(signed_in) << c.what;
    EXPECT_EQ(signed_in.error(), c.error);
    EXPECT_EQ(coordinator::load_session(base()), "vses_earlier") << c.what;
  }
  // Checked after all the attempts: none of them showed the window or started a sync.
  EXPECT_EQ(shell.windows().at("main").shown, 0);
  EXPECT_TRUE(started.empty());
}

TEST_F(SignInFlow, AStoreThatFailsFailsTheSignIn) {
  // The coordinator accepts everything here; only the write to the keychain fails. The command
  // must report that and not show the window for a session it could not keep.
  memory.set_failures({.set = "locked"});
  auto signed_in = sign_in_with_browser();
  ASSERT_FALSE(signed_in);
  EXPECT_EQ(signed_in.error(), "keychain save: locked");
  EXPECT_EQ(shell.windows().at("main").shown, 0);
}

TEST_F(SignInFlow, AFailingOpenerEndsItBeforeAnyWait) {
  platform::shell::RecordingShell no_browser({.opener_error = "Failed to open URL: No such file or directory"});
  // No browser thread runs here, so a command that went on to wait would hold the test until the
  // time limit.
  EXPECT_EQ(coordinator_commands::coordinator_sign_in(no_browser, "google"),
            fail("open browser: Failed to open URL: No such file or directory"));
  // The opener would fail here too, but the provider's error comes back: the provider is checked
  // before anything is opened.
  EXPECT_EQ(coordinator_commands::coordinator_sign_in(no_browser, "github"), fail("unsupported sign-in provider"));
  EXPECT_TRUE(fake.requests().empty());
}

// A shell whose opener is the real one (the tool table's xdg-open), watched as the application's.
class OpeningShell : public platform::shell::RecordingShell {
 public:
  Status open_url_watched(std::string_view url, platform::shell::OpenerFailed failed) override {
    // Recorded first, so that port_of_opened can find the address even when the real opener fails
    // right after.
    if (auto recorded = open_url(url); !recorded) return recorded;
    return platform::url_opener::open(url, std::move(failed));
  }
};

// Whether anything still listens on the loopback port.
bool listening(int port) { return connect_to(port).valid(); }

// The loopback port of the page the shell opened as its `index`th.
int port_of_opened(const platform::shell::RecordingShell& shell, std::size_t index) {
  // Waits up to 4000 times 5 ms, about 20 seconds, and gives 0 if the page never comes.
  for (int i = 0; i < 4000 && shell.opened_urls().size() <= index; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  if (shell.opened_urls().size() <= index) return 0;
  return redirect_port(*query_value(shell.opened_urls()[index], "redirect"));
}

TEST_F(SignInFlow, CancelEndsTheWaitingSignInAndClosesItsListener) {
  // Nothing waits: nothing happens, and the answer is null all the same.
  EXPECT_EQ(coordinator_commands::cancel_sign_in(), json(nullptr));

  auto waiting =
      std::async(std::launch::async, [this] { return coordinator_commands::coordinator_sign_in(shell, "google"); });
  // Once the page has been opened its listener exists, so from here on the cancel meets a sign-in
  // that is really waiting.
  const int port = port_of_opened(shell, 0);
  ASSERT_NE(port, 0);
  ASSERT_TRUE(listening(port));
  EXPECT_EQ(coordinator_commands::cancel_sign_in(), json(nullptr));
  EXPECT_EQ(waiting.get(), fail("Sign-in was cancelled."));
  // Probed after get(), when the command has returned. Before that the listener might still be
  // closing.
  EXPECT_FALSE(listening(port));
  EXPECT_TRUE(fake.requests().empty());
  EXPECT_EQ(shell.windows().at("main").shown, 0);

  // The next attempt starts afresh and signs in.
  ASSERT_TRUE(sign_in_with_browser());
  EXPECT_EQ(coordinator::load_session(base()), "vses_new-session");
}

TEST_F(SignInFlow, ASecondSignInReplacesTheWaitingOneAndOnlyOneListens) {
  auto first =
      std::async(std::launch::async, [this] { return coordinator_commands::coordinator_sign_in(shell, "apple"); });
  // Waiting for the first page fixes the order: without it the second attempt could start first
  // and become the one replaced.
  const int first_port = port_of_opened(shell, 0);
  ASSERT_NE(first_port, 0);
  // The second opens its page only once the first listener is closed.
  bool first_closed_when_second_opened = false;
  std::thread browser([&] {
    const int second_port = port_of_opened(shell, 1);
    if (second_port == 0) return;
    // Probed before the second callback is answered, so it shows the state at the moment the
    // second page opened. The flag is read only after the join.
    first_closed_when_second_opened = !listening(first_port);
    const auto state = query_value(shell.opened_urls()[1], "state");
    EXPECT_TRUE(round_trip(second_port, get("/cb?code=auth-code&state=" + *state)).starts_with("HTTP/1.1 200 OK"));
  });
  const auto second = coordinator_commands::coordinator_sign_in(shell, "google");
  browser.join();
  EXPECT_TRUE(second) << second.error();
  EXPECT_EQ(first.get(), fail("Sign-in was cancelled."));
  EXPECT_TRUE(first_closed_when_second_opened);
  // One exchange in total: the replaced attempt never got as far as sending a code.
  EXPECT_EQ(fake.requests("POST", "/auth/app/token").size(), 1u);
  EXPECT_EQ(coordinator::load_session(base()), "vses_new-session");
}

TEST_F(SignInFlow, AnOpenerThatStartsAndFailsEndsTheWaitWithItsError) {
  // xdg-open on a desktop without a browser: it starts, says why and exits with an error.
  test_support::TempDir dir;
  const auto opener = dir.path() / "xdg-open";
  // The script prints its argument, the full sign-in address, on stderr and exits with 3. The
  // expected error has 'the address' in that place, so the state and redirect do not end up in the
  // message.
  test_support::write_text(opener, "#!/bin/sh\necho \"xdg-open: no method available for opening '$1'\" >&2\nexit 3\n");
  // A newly written file is not executable, and the opener could not be started without this.
  std::filesystem::permissions(opener, std::filesystem::perms::owner_all);
  tools::ScopedOverride fake_opener("xdg-open", opener);

  OpeningShell no_browser;
  auto signed_in =
      std::async(std::launch::async, [&] { return coordinator_commands::coordinator_sign_in(no_browser, "google"); });
  // The recorded address outlives the attempt, so the port is found even if the opener has already
  // failed.
  const int port = port_of_opened(no_browser, 0);
  EXPECT_EQ(signed_in.get(),
            fail("open browser: Failed to open URL: xdg-open: no method available for opening 'the address'"));
  EXPECT_FALSE(listening(port));
  EXPECT_TRUE(fake.requests().empty());
}

// ---- Sign-out -----------------------------------------------------------------------------------

class SignOut : public CoordinatorTest {};

TEST_F(SignOut, EndsTheSessionAtTheCoordinatorThenForgetsItWhateverTheAnswer) {
  // Success, a refusal and a dropped connection: the local session has to go in all three.
  for (const Reply& answer : {json_reply(200, "{}"), json_reply(401, "{}"), Reply{.drop = true}}) {
    // Signs in again on each pass, since the pass before removed the session.
    sign_in();
    // Leaves the logout as the only request that only_request can find.
    fake.clear_requests();
    fake.on("POST", "/auth/logout", answer);
    ASSERT_TRUE(coordinator_commands::sign_out()) << answer.status;
    const auto request = only_request();
    EXPECT_EQ(request.path, "/auth/logout");
    EXPECT_EQ(request.headers.get("Authorization"), std::string("Bearer ") + kSession);
    EXPECT_EQ(request.body, "");
    EXPECT_FALSE(coordinator::load_session(base()));
    EXPECT_EQ(memory.item_count(), 0u);
  }
  // Nothing stored: nothing is sent, and it still succeeds.
  fake.clear_requests();
  ASSERT_TRUE(coordinator_commands::sign_out());
  EXPECT_TRUE(fake.requests().empty());
  // The enrollment stays.
  enroll();
  sign_in();
  ASSERT_TRUE(coordinator_commands::sign_out());
  // Signing out removes the session but not the host's enrollment, so the host id is still there.
  EXPECT_EQ(host_config::current_host_id(), kHostId);
}

TEST_F(SignOut, AKeychainThatCannotForgetKeepsTheSession) {
  sign_in();
  memory.set_failures({.remove = "locked"});
  EXPECT_EQ(coordinator_commands::sign_out(), fail("keychain forget: locked"));
  // The failed removal is reported, and the session can still be loaded.
  EXPECT_EQ(coordinator::load_session(base()), kSession);
}

}  // namespace
