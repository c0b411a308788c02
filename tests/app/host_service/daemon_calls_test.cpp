/*
 * Runs the typed host_daemon calls against a fake service on the local socket and checks both
 * directions: the request that goes out and the value or error text that comes back. A table
 * drives most calls through one loop, where outcome() flattens results of different types into
 * text so that they compare alike. The remaining tests cover bodies that do not parse, a service
 * that is gone, names refused before anything is sent, and the two lookups that answer with an
 * empty optional instead of an error. A reply has to be registered on the fake before the call
 * that should receive it, and the fake's request count shows whether a call reached the wire at
 * all.
 */
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/host_service/daemon.h"
#include "tests/fakes/host_service.h"
#include "tests/support/temp_dir.h"

namespace {

using fakes::FakeHostService;
using fakes::HostServiceReply;
using nlohmann::json;

// The daemon socket lies under the home folder, so the temporary home keeps these calls away from
// a real service on the developer's machine.
class DaemonCallsTest : public test_support::TempHomeTest {};

// A call's outcome as one comparable text: "ok", "ok <compact JSON>" or "err <message>".
template <class T>
std::string outcome(const Result<T>& r) {
  // The error text goes in unchanged, so the table pins its exact wording, including any part of
  // the reply body it repeats.
  if (!r) return "err " + r.error();
  // The branches must be chosen at compile time: a Result<void> has no value to dereference, so
  // the later branches would not compile for it.
  if constexpr (std::is_void_v<T>) {
    return "ok";
  } else if constexpr (std::is_same_v<T, json> || std::is_same_v<T, nlohmann::ordered_json>) {
    // A json value dumps its keys sorted, while an ordered_json keeps them in the order received.
    // Expected texts for the latter therefore have to follow the order in the reply.
    return "ok " + r->dump();
  } else {
    json rows = json::array();
    // Parsing the dumped row back into a plain json sorts its keys, so the comparison does not
    // depend on the order in which to_json() writes them. The expected rows in the table take the
    // same route.
    for (const auto& vm : *r) rows.push_back(json::parse(vm.to_json().dump()));
    return "ok " + rows.dump();
  }
}

// One row of the table. The method and path serve twice: they select the reply on the fake, and
// they are what the recorded request must show.
struct CallCase {
  std::string name;
  // Held as a function because the request may go out only after the loop has registered this
  // row's reply.
  std::function<std::string()> call;
  std::string method, path;
  HostServiceReply reply;
  std::string sent_body;  // what the call must put after the head
  // Written in the form outcome() produces, with its "ok" or "err " prefix.
  std::string expected;
};

TEST_F(DaemonCallsTest, EachCallSendsItsRequestAndWordsItsOutcome) {
  using host_daemon::Vm;
  // The inner spaces around "busy" show that a refusal repeats the body text as received and does
  // not pick out or trim its fields.
  const std::string conflict = R"({"error":"conflict","detail":" busy "})";
  // Success means status 200 alone, so 204 and 201 are errors; the one exception is a 404 from
  // /platform, which reads as null. Error texts put a line break from the body on one line:
  // "oops\n" ends as "oops ". In the mixed /vms reply the row without a name and the row with a
  // null "managed" are dropped, the unknown "verdict" key is ignored, and "b" stays ahead of "a"
  // because rows are not sorted. Bodies are sent with sorted keys, so z and a go out as a, z.
  const std::vector<CallCase> cases = {
      {"unenroll ok", [] { return outcome(host_daemon::clear_enrollment()); }, "POST", "/unenrollment",
       HostServiceReply::json(200, "{}"), "", "ok"},
      {"unenroll 204 is no success", [] { return outcome(host_daemon::clear_enrollment()); }, "POST", "/unenrollment",
       HostServiceReply::json(204, ""), "", "err daemon unenrollment -> 204: "},
      {"unenroll refused", [] { return outcome(host_daemon::clear_enrollment()); }, "POST", "/unenrollment",
       HostServiceReply::json(409, conflict), "", "err daemon unenrollment -> 409: " + conflict},
      {"info", [] { return outcome(host_daemon::info()); }, "GET", "/info",
       HostServiceReply::json(200, R"({"runtime_manifest":{"schema":1}})"), "",
       R"(ok {"runtime_manifest":{"schema":1}})"},
      {"info failed", [] { return outcome(host_daemon::info()); }, "GET", "/info", HostServiceReply::json(500, "x"), "",
       "err daemon /info returned 500"},
      {"info status line unreadable", [] { return outcome(host_daemon::info()); }, "GET", "/info",
       HostServiceReply::raw_bytes("nonsense"), "", "err daemon /info returned 0"},
      {"vms keeps rows that read, in order", [] { return outcome(host_daemon::vms()); }, "GET", "/vms",
       HostServiceReply::json(200, R"({"vms":[{"name":"b"},{"vm_state":"running"},{"name":"c","managed":null},)"
                                   R"({"name":"a","managed":false,"role":"platform","verdict":"delete"}]})"),
       "",
       "ok " + json::array({json::parse(Vm{.name = "b"}.to_json().dump()),
                            json::parse(Vm{.name = "a", .managed = false, .role = "platform"}.to_json().dump())})
                   .dump()},
      {"vms not an array", [] { return outcome(host_daemon::vms()); }, "GET", "/vms",
       HostServiceReply::json(200, R"({"vms":3})"), "", "ok []"},
      {"vms missing", [] { return outcome(host_daemon::vms()); }, "GET", "/vms", HostServiceReply::json(200, "{}"), "",
       "ok []"},
      {"vms failed", [] { return outcome(host_daemon::vms()); }, "GET", "/vms", HostServiceReply::json(502, "{}"), "",
       "err daemon /vms returned 502"},
      {"adopt", [] { return outcome(host_daemon::adopt("agent-1.vm_2")); }, "POST", "/vms/agent-1.vm_2/adopt",
       HostServiceReply::json(200, ""), "", "ok"},
      {"adopt refused", [] { return outcome(host_daemon::adopt("vm1")); }, "POST", "/vms/vm1/adopt",
       HostServiceReply::json(404, "gone"), "", "err daemon adopt vm1 -> 404: gone"},
      {"rebind", [] { return outcome(host_daemon::rebind_vnc("vm1")); }, "POST", "/vms/vm1/rebind-vnc",
       HostServiceReply::json(200, "{}"), "", "ok"},
      {"rebind refused", [] { return outcome(host_daemon::rebind_vnc("vm1")); }, "POST", "/vms/vm1/rebind-vnc",
       HostServiceReply::json(500, "no"), "", "err daemon rebind-vnc vm1 -> 500: no"},
      {"golden", [] { return outcome(host_daemon::golden_status()); }, "GET", "/golden/status",
       HostServiceReply::json(200, R"({"phase":"idle"})"), "", R"(ok {"phase":"idle"})"},
      {"golden failed", [] { return outcome(host_daemon::golden_status()); }, "GET", "/golden/status",
       HostServiceReply::json(503, "down"), "", "err daemon /golden/status -> 503"},
      {"environments", [] { return outcome(host_daemon::environments()); }, "GET", "/environments",
       HostServiceReply::json(200, R"({"environments":[]})"), "", R"(ok {"environments":[]})"},
      // 201 is no success either, also for a call that expects a JSON value.
      {"environments created", [] { return outcome(host_daemon::environments()); }, "GET", "/environments",
       HostServiceReply::json(201, "{}"), "", "err daemon environments -> 201: {}"},
      {"environments failed", [] { return outcome(host_daemon::environments()); }, "GET", "/environments",
       HostServiceReply::json(500, "oops\n"), "", "err daemon environments -> 500: oops "},
      {"remove environment", [] { return outcome(host_daemon::remove_environment("env-1")); }, "POST",
       "/environments/env-1/remove", HostServiceReply::json(200, R"({"removed":true})"), "{}",
       R"(ok {"removed":true})"},
      {"remove environment refused", [] { return outcome(host_daemon::remove_environment("env-1")); }, "POST",
       "/environments/env-1/remove", HostServiceReply::json(409, conflict), "{}",
       "err daemon environment removal -> 409: " + conflict},
      {"register environment",
       [] { return outcome(host_daemon::register_environment("env-1", json{{"z", 1}, {"a", {true, nullptr}}})); },
       "POST", "/environments/env-1/register", HostServiceReply::json(200, "[]"), R"({"a":[true,null],"z":1})",
       "ok []"},
      {"register environment refused",
       [] { return outcome(host_daemon::register_environment("env-1", json::object())); }, "POST",
       "/environments/env-1/register", HostServiceReply::json(400, "bad"), "{}",
       "err daemon environment registration -> 400: bad"},
      {"permissions read", [] { return outcome(host_daemon::desktop_permissions(false)); }, "GET",
       "/desktop/permissions", HostServiceReply::json(200, R"({"screen":true})"), "", R"(ok {"screen":true})"},
      {"permissions request", [] { return outcome(host_daemon::desktop_permissions(true)); }, "POST",
       "/desktop/permissions/request", HostServiceReply::json(500, "e"), "",
       "err daemon /desktop/permissions/request -> 500: e"},
      {"narration", [] { return outcome(host_daemon::apprentice_narration("L1", "say", "h\u00e9llo \"x\"")); }, "POST",
       "/apprentice/narration", HostServiceReply::json(200, ""),
       R"({"action":"say","lesson":"L1","text":"h)"
       "\u00e9"
       R"(llo \"x\""})",
       "ok"},
      {"narration refused hides the body", [] { return outcome(host_daemon::apprentice_narration("L", "A", "T")); },
       "POST", "/apprentice/narration", HostServiceReply::json(409, R"({"error":"no_lesson"})"),
       R"({"action":"A","lesson":"L","text":"T"})", "err Narration consent or active lesson unavailable"},
      {"cell status", [] { return outcome(host_daemon::report_cell_status(json{{"state", "ready"}, {"at", 1}})); },
       "POST", "/cell/status", HostServiceReply::json(200, "{}"), R"({"at":1,"state":"ready"})", "ok"},
      {"cell status refused", [] { return outcome(host_daemon::report_cell_status(json{{"state", "active"}})); },
       "POST", "/cell/status", HostServiceReply::json(500, "x"), R"({"state":"active"})",
       "err daemon Cell status report -> 500: x"},
      {"platform object", [] { return outcome(host_daemon::host_platform_status()); }, "GET", "/platform",
       HostServiceReply::json(200, R"({"seats":2})"), "", R"(ok {"seats":2})"},
      {"platform absent", [] { return outcome(host_daemon::host_platform_status()); }, "GET", "/platform",
       HostServiceReply::json(404, "not json"), "", "ok null"},
      {"platform array", [] { return outcome(host_daemon::host_platform_status()); }, "GET", "/platform",
       HostServiceReply::json(200, "[1]"), "", "err daemon /platform returned something other than an object"},
      {"platform failed", [] { return outcome(host_daemon::host_platform_status()); }, "GET", "/platform",
       HostServiceReply::json(500, "{}"), "", "err daemon /platform -> 500"},
      {"apprentice run", [] { return outcome(host_daemon::apprentice_run_status()); }, "GET", "/apprentice/run",
       HostServiceReply::json(200, "\"idle\""), "", "ok \"idle\""},
      {"apprentice run unreadable", [] { return outcome(host_daemon::apprentice_run_status()); }, "GET",
       "/apprentice/run", HostServiceReply::json(200, "{"), "", "err Invalid procedure status"},
      {"apprentice run refused", [] { return outcome(host_daemon::apprentice_run_status()); }, "GET", "/apprentice/run",
       HostServiceReply::json(503, "{}"), "", "err Procedure controls unavailable"},
  };
  // One fake serves the whole table, so its recorded requests pile up from row to row.
  FakeHostService service;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Rows that share a method and path, such as the three for /unenrollment, rely on this
    // registration replacing the previous one.
    service.on(c.method, c.path, c.reply);
    // Taken per row because the count never starts again; only the difference belongs to this
    // call.
    const std::size_t before = service.request_count();
    EXPECT_EQ(c.call(), c.expected);
    // Exactly one more request means the call neither skipped the service nor tried twice. It must
    // stop the test on failure, since last_request() would otherwise be empty or still hold the
    // previous row's request.
    ASSERT_EQ(service.request_count(), before + 1);
    const auto sent = *service.last_request();
    EXPECT_EQ(sent.method, c.method);
    EXPECT_EQ(sent.path, c.path);
    EXPECT_EQ(sent.body, c.sent_body);
    // The size counts bytes, so the accented letter in the narration row adds two. The closing
    // line break matters: without it an expected length of 2 would also match a header announcing
    // 23.
    EXPECT_NE(sent.raw.find("Content-Length: " + std::to_string(c.sent_body.size()) + "\r\n"), std::string::npos);
  }
}

// Two kinds of failure that the calls hand on without adding their own prefix: a 200 whose body is
// not JSON, and an exchange that never took place.
TEST_F(DaemonCallsTest, UnparsableSuccessGivesTheReadersTextAndFailedExchangesPassThrough) {
  {
    // The inner block ends this fake's life before the last checks, which need its socket file to
    // be gone.
    FakeHostService service;
    service.on("GET", "/vms", HostServiceReply::json(200, "<html>"));
    // The body starts with a complete object, yet the text after it makes the whole reply
    // unreadable.
    service.on("GET", "/info", HostServiceReply::json(200, "{} trailing"));
    auto vms = host_daemon::vms();
    ASSERT_FALSE(vms);
    EXPECT_EQ(vms.error().find("daemon"), std::string::npos) << vms.error();
    // Comparing with parse_body() itself avoids writing the JSON library's message into the test,
    // where a change of its wording would break it.
    EXPECT_EQ(vms.error(), host_daemon::parse_body("<html>").error());
    auto info = host_daemon::info();
    ASSERT_FALSE(info);
    EXPECT_EQ(info.error(), host_daemon::parse_body("{} trailing").error());
  }
  // With the service gone every call answers the client's own message.
  const std::string unreachable = "host daemon not reachable (No such file or directory) \u2014 is it running?";
  // The four calls differ in kind: a JSON value, no value, a call with a body, and the platform
  // status, whose null stands for a 404 and must not hide a missing service.
  EXPECT_EQ(outcome(host_daemon::info()), "err " + unreachable);
  EXPECT_EQ(outcome(host_daemon::clear_enrollment()), "err " + unreachable);
  EXPECT_EQ(outcome(host_daemon::apprentice_narration("a", "b", "c")), "err " + unreachable);
  EXPECT_EQ(outcome(host_daemon::host_platform_status()), "err " + unreachable);
}

// Names become one segment of the request path, so the calls check them first and send nothing
// when they do not fit.
TEST_F(DaemonCallsTest, RefusesNamesThatWouldLeaveTheirPathSegment) {
  FakeHostService service;
  // Besides separators, these cover a leading dot, control characters, escapes, non-ASCII letters
  // and length: 129 characters is one over the limit, and 120,000 tests the size of the message.
  const std::vector<std::string> bad = {"",
                                        "a b",
                                        "../x",
                                        "a/b",
                                        "..",
                                        ".",
                                        ".hidden",
                                        "vm\r\nX: y",
                                        "vm?x=1",
                                        "vm#frag",
                                        "vm%2F",
                                        "v\u00e9",
                                        std::string(129, 'a'),
                                        std::string(120'000, 'n')};
  for (const auto& name : bad) {
    // Shortened so that a failure does not print the 120,000-character name.
    SCOPED_TRACE(name.substr(0, 200));
    for (const auto& r : {host_daemon::adopt(name), host_daemon::rebind_vnc(name)}) {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().starts_with("invalid VM name ")) << r.error();
      // The longest name would push the message far past 500 characters if it were quoted whole.
      EXPECT_LT(r.error().size(), 500u) << "the name is repeated only in part";
    }
    auto removed = host_daemon::remove_environment(name);
    ASSERT_FALSE(removed);
    EXPECT_TRUE(removed.error().starts_with("invalid environment id ")) << removed.error();
    // The body is a valid empty object, which leaves the name as the reason for the refusal.
    EXPECT_FALSE(host_daemon::register_environment(name, json::object()));
  }
  // The service was up all along, so a count of zero shows that the names were refused before a
  // request was sent.
  EXPECT_EQ(service.request_count(), 0u);
  // The longest accepted name; with the refused 129 above it fixes the limit from both sides.
  EXPECT_TRUE(host_daemon::is_path_name(std::string(128, 'a')));
  EXPECT_TRUE(host_daemon::is_path_name("quorl-golden"));
}

// Both lookups return an optional, so a missing service, a bad status and an unusable body look
// the same to the caller: no value.
TEST_F(DaemonCallsTest, AuthStateAndEnrollmentNeverFail) {
  EXPECT_EQ(host_daemon::auth_state(), std::nullopt);
  EXPECT_EQ(host_daemon::enrollment(), std::nullopt);  // no socket file: no connection tried

  // Created only now, because the two checks above need a home without a socket.
  FakeHostService service;
  struct Case {
    HostServiceReply reply;
    std::optional<std::string> expected;
  };
  // A value comes back only from a 200 whose body is an object with a string under "auth_state".
  // The string itself is not judged or trimmed: " ok " keeps its spaces. The last row has a usable
  // body, so its status alone makes it empty.
  const std::vector<Case> auth = {
      {HostServiceReply::json(200, R"({"auth_state":"revoked"})"), "revoked"},
      {HostServiceReply::json(200, R"({"auth_state":" ok "})"), " ok "},
      {HostServiceReply::json(200, R"({"auth_state":3})"), std::nullopt},
      {HostServiceReply::json(200, R"({"auth_state":null})"), std::nullopt},
      {HostServiceReply::json(200, R"(["auth_state"])"), std::nullopt},
      {HostServiceReply::json(200, "not json"), std::nullopt},
      {HostServiceReply::json(500, R"({"auth_state":"revoked"})"), std::nullopt},
  };
  for (const auto& c : auth) {
    service.on("GET", "/healthz", c.reply);
    EXPECT_EQ(host_daemon::auth_state(), c.expected) << c.reply.body;
  }

  service.on("GET", "/enrollment", HostServiceReply::json(200, R"({"state":"approved","hostId":"h1"})"));
  auto record = host_daemon::enrollment();
  // Must stop the test when empty, as the next lines dereference the record.
  ASSERT_TRUE(record);
  EXPECT_EQ(record->state, "approved");
  EXPECT_EQ(record->hostId, "h1");
  // Unlike the auth state, the enrollment state must be one the reader knows; an unknown word
  // yields no record.
  service.on("GET", "/enrollment", HostServiceReply::json(200, R"({"state":"bogus"})"));
  EXPECT_EQ(host_daemon::enrollment(), std::nullopt);
  // The state is valid here, so the 503 is what discards it.
  service.on("GET", "/enrollment", HostServiceReply::json(503, R"({"state":"approved"})"));
  EXPECT_EQ(host_daemon::enrollment(), std::nullopt);
  // Seven auth rows and three enrollment calls make 10. The two calls before the fake existed are
  // not counted, and the total shows that the empty answers came from replies and not from
  // requests that were never sent.
  EXPECT_EQ(service.request_count(), auth.size() + 3);
}

}  // namespace
