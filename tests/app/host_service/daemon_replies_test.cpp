/*
 * Feeds fixed status codes and bodies to the functions that turn host service replies into results
 * or error text, and compares the whole outcome as a string. Most tests are tables walked by one
 * loop, with the row's body traced so a failure names its case. The reply functions take status
 * and body directly, so a fake service is started in just one test, for the calls that fetch the
 * enrollment themselves. The two secrets tests first store a key and register a session token,
 * because withholding depends on both being known when the reply is read. The last tests cover how
 * Vm rows are read, written and filtered.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/foundation/host_config.h"
#include "app/foundation/host_controls.h"
#include "app/foundation/secrets.h"
#include "app/host_service/daemon.h"
#include "tests/fakes/host_service.h"
#include "tests/support/temp_dir.h"

namespace {

using host_daemon::ReplaceError;
using host_daemon::Vm;
using nlohmann::json;

TEST(DaemonReplies, PlatformReply) {
  struct Case {
    std::uint16_t status;
    std::string body, expected;  // "none", "obj <json>" or "err <message>"
  };
  // A 200 body that parses but is not an object is an error of its own, distinct from a parse
  // failure; the array row and the string row both expect it.
  const std::string not_object = "err daemon /platform returned something other than an object";
  const std::vector<Case> cases = {
      {200, R"({"seats":1})", R"(obj {"seats":1})"},
      {200, "[1,2]", not_object},
      {200, "\"text\"", not_object},
      {404, "", "none"},
      {404, "{not json", "none"},
      {500, "{}", "err daemon /platform -> 500"},
      {0, "", "err daemon /platform -> 0"},
  };
  // The reply has two layers: a failed result is an error, and a successful one may still hold no
  // value. A 404 gives that empty success without its body being parsed, which is why "{not json"
  // yields "none" and not an error. The outer layer has to be tested first, since the inner one
  // exists only on success.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = host_daemon::platform_reply(c.status, c.body);
    const std::string got = !r ? "err " + r.error() : !*r ? "none" : "obj " + (*r)->dump();
    EXPECT_EQ(got, c.expected);
  }
  // Malformed JSON under a 200 passes on the text of parse_body unchanged. Comparing with
  // parse_body itself keeps the parser's wording out of this test.
  auto unparsable = host_daemon::platform_reply(200, "{oops");
  ASSERT_FALSE(unparsable);
  EXPECT_EQ(unparsable.error(), host_daemon::parse_body("{oops").error());
}

// The service's detail is shown only when the status is 400, the error is "invalid_controls" and
// the detail is a string with something besides spaces. If one of these is missing, the message
// quotes the status and the raw body instead. A 404 has its own wording whatever the service says
// in it. The chosen detail is passed on untrimmed, so the first row keeps its outer spaces.
TEST(DaemonReplies, RefusedControlsMessage) {
  struct Case {
    std::uint16_t status;
    std::string body, expected;
  };
  const std::vector<Case> cases = {
      {400, R"({"error":"invalid_controls","detail":"  Slots must be 1 to 4. "})", "  Slots must be 1 to 4. "},
      {400, R"({"error":"invalid_controls","detail":"   "})",
       R"(daemon controls -> 400: {"error":"invalid_controls","detail":"   "})"},
      {400, R"({"error":"invalid_controls","detail":7})",
       R"(daemon controls -> 400: {"error":"invalid_controls","detail":7})"},
      {400, R"({"error":"stale","detail":"x"})", R"(daemon controls -> 400: {"error":"stale","detail":"x"})"},
      {409, R"({"error":"invalid_controls","detail":"x"})",
       R"(daemon controls -> 409: {"error":"invalid_controls","detail":"x"})"},
      {400, "not json", "daemon controls -> 400: not json"},
      {404, R"({"error":"not_found"})", "the Host service is still updating; try the change again in a moment"},
  };
  for (const auto& c : cases) EXPECT_EQ(host_daemon::refused_controls_message(c.status, c.body), c.expected) << c.body;
}

// A 200 counts as success even when its body cannot be read; the enrollment is then null. A 404
// means the service does not support the request if its body is empty, has no error or says
// "not_found", but with another error such as "gone" it is a refusal with a detail. On a 409,
// "already_enrolled" wins over the detail sent along with it.
TEST(DaemonReplies, EnrollmentAgainReply) {
  const std::string fallback = "Vantor Host couldn't send a new request. Try again in a moment.";
  struct Case {
    std::uint16_t status;
    std::string body, expected;
  };
  const std::string long_detail(400, 'd');
  // A detail shown from a refusal is trimmed, cut to 300 characters and cleaned of control
  // characters: CR and LF each become a space, while bell and escape become U+FFFD. So "now", CR,
  // LF, escape, "[2Jbye" ends up as "now", two spaces, U+FFFD, "[2Jbye". A blank or absent detail
  // gives the fallback sentence.
  const std::vector<Case> cases = {
      {200, R"({"state":"waiting_for_approval","requestId":"r1"})",
       R"(ok {"supported":true,"enrollment":{"state":"waiting_for_approval","detail":"","requestId":"r1","hostId":"","source":"","nextCheckAt":0}})"},
      {200, "not json", R"(ok {"supported":true,"enrollment":null})"},
      {404, R"({"error":"not_found"})", R"(ok {"supported":false,"enrollment":null})"},
      {404, "{}", R"(ok {"supported":false,"enrollment":null})"},
      {404, "", R"(ok {"supported":false,"enrollment":null})"},
      {404, R"({"error":"gone","detail":" Ask IT. "})", "err Ask IT."},
      {409, R"({"error":"already_enrolled","detail":"ignored"})",
       "err This computer already joined a workspace. Check again to see it."},
      {409, R"({"error":"other"})", "err " + fallback},
      {500, R"({"detail":"  \t "})", "err " + fallback},
      {500, R"({"detail":")" + long_detail + R"("})", "err " + std::string(300, 'd')},
      {500, R"({"detail":"Busy\u0007 now\r\n\u001b[2Jbye"})", "err Busy\uFFFD now  \uFFFD[2Jbye"},
      // Characters, not bytes: a 301-character detail of two-byte letters keeps 300 of them.
      {500,
       "{\"detail\":\"" +
           [] {
             // 301 letters take 602 bytes and the expected 300 take 600. A limit counted in bytes
             // would keep just 150 of them.
             std::string s;
             for (int i = 0; i < 301; ++i) s += "\u00e9";
             return s;
           }() +
           "\"}",
       "err " +
           [] {
             std::string s;
             for (int i = 0; i < 300; ++i) s += "\u00e9";
             return s;
           }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = host_daemon::enrollment_again_reply(c.status, c.body);
    // Dumping the whole result also pins the defaults: the first row sends just a state and a
    // requestId, and the other text members come back as "" and nextCheckAt as 0.
    EXPECT_EQ(r ? "ok " + r->to_json().dump() : "err " + r.error(), c.expected);
  }
}

class DaemonRepliesSecrets : public test_support::TempHomeTest {};

// A refusal of a new enrollment request that echoes the stored host key or a session, plainly or
// escaped, repeats neither.
TEST_F(DaemonRepliesSecrets, AnEnrollmentAgainRefusalRepeatsNoSecret) {
  // The key has to be stored before a reply is read, because the text is checked against it. The
  // part up to the dot may be shown; what follows the dot is withheld.
  ASSERT_TRUE(host_config::write_obj({{"api_key", "host_x.refusal-key"}}));
  // The token source stays registered as long as this object lives, so it is a named local that
  // lasts to the end of the test.
  const secrets::ScopedSessionTokens tokens([] { return std::vector<std::string>{"vses_abc"}; });
  const std::pair<std::string, std::string> cases[] = {
      {R"({"detail":"key host_x.refusal-key session vses_abc"})", "key host_x.[withheld] session [withheld]"},
      {R"({"detail":"key host_x\u002erefusal-key session \u0076ses_abc"})", "key host_x.[withheld] session [withheld]"},
      {R"({"error":"gone","detail":"key host_x\\u002erefusal-key session vses\u005fabc"})",
       "key host_x\\u002e[withheld] session [withheld]"},
  };
  for (const auto& [body, shown] : cases) {
    auto r = host_daemon::enrollment_again_reply(500, body);
    ASSERT_FALSE(r) << body;
    EXPECT_EQ(r.error(), shown) << body;
  }
}

// The company enrollment the host service reports reaches the Company Enrollment card as the
// service words its detail: the key's private part and the session are withheld from it, wherever
// the record comes from (its own read, a new request's answer, the host's controls).
TEST_F(DaemonRepliesSecrets, AnAcceptedEnrollmentRecordsDetailRepeatsNoSecret) {
  const std::string part = "Zr8Lq2Vx6Nc4Bm0Tk9Hw";
  ASSERT_TRUE(host_config::write_obj({{"api_key", "host_x." + part}}));
  const secrets::ScopedSessionTokens tokens([] { return std::vector<std::string>{"vses_abc"}; });
  // The detail holds the bare prefix, the complete key and a 16-character piece of the private
  // part that lacks two characters at either end. The bare prefix stays readable; the piece is
  // withheld although it is not the whole private part.
  const json record = {
      {"state", "waiting_for_approval"},
      {"detail", "Sent for host_x with key host_x." + part + " (" + part.substr(2, 16) + ") as vses_abc."}};
  const std::string shown = "Sent for host_x with key host_x.[withheld] ([withheld]) as [withheld].";

  fakes::FakeHostService service;
  service.on("GET", "/enrollment", fakes::HostServiceReply::json(200, record.dump()));
  const auto read = host_daemon::enrollment();
  ASSERT_TRUE(read);
  EXPECT_EQ(read->detail, shown);
  // This call wraps its answer in an optional inside the result, so both layers are checked before
  // the record is used.
  const auto decided = host_daemon::read_enrollment();
  ASSERT_TRUE(decided && *decided);
  EXPECT_EQ((*decided)->detail, shown);

  const auto again = host_daemon::enrollment_again_reply(200, record.dump());
  ASSERT_TRUE(again && again->enrollment);
  EXPECT_EQ(again->enrollment->detail, shown);

  // Default controls supply the other members, so the enrollment is the one thing this route adds
  // before from_json reads it.
  json controls = host_config::HostControls{}.to_json();
  controls["enrollment"] = record;
  const auto reported = host_config::HostControls::from_json(controls);
  ASSERT_TRUE(reported) << reported.error();
  ASSERT_TRUE(reported->enrollment);
  EXPECT_EQ(reported->enrollment->detail, shown);
}

// The status picks the kind first: 404 is Unavailable, and a 409 is Busy only with
// "environment_busy". The other refusals are Failed. Busy without a detail leaves the message
// empty, so a caller needs words of its own for it. Failed appends the detail after the status, or
// the raw body when the detail is empty or the body is not JSON.
TEST(DaemonReplies, ClassifyReplaceResponse) {
  struct Case {
    std::uint16_t status;
    std::string body;
    std::optional<ReplaceError::Kind> kind;  // none: success
    std::string message;
  };
  using K = ReplaceError::Kind;
  const std::vector<Case> cases = {
      {200, R"({"ok":true})", std::nullopt, R"({"ok":true})"},
      {404, "", K::Unavailable, "the Host service is still updating; Linux image refresh waits for it"},
      {409, R"({"error":"environment_busy"})", K::Busy, ""},
      {409, R"({"error":"environment_busy","detail":"VM is starting"})", K::Busy, "VM is starting"},
      {409, R"({"error":"other","detail":""})", K::Failed,
       R"(daemon environment replacement -> 409: {"error":"other","detail":""})"},
      {500, R"({"detail":"disk full"})", K::Failed, "daemon environment replacement -> 500: disk full"},
      {500, "plain text", K::Failed, "daemon environment replacement -> 500: plain text"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = host_daemon::classify_replace_response(c.status, c.body);
    if (!c.kind) {
      ASSERT_TRUE(r);
      EXPECT_EQ(r->dump(), c.message);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind, *c.kind);
      EXPECT_EQ(r.error().message, c.message);
    }
  }
  // A success status does not rescue an unreadable body: it is classed as Failed, not as
  // Unavailable or Busy.
  auto broken = host_daemon::classify_replace_response(200, "{");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind, K::Failed);
}

TEST(DaemonReplies, ControlsSavePayload) {
  host_config::HostControls next;
  next.slotCapacity = 3;
  next.managed = true;
  next.lockedKeys = {"slotCapacity"};
  next.apprenticeMode = "on";
  host_config::HostControls expected;
  // Sets a member of the expected side that must not be sent, so the check below has something to
  // catch in both objects.
  expected.uninstallAllowed = false;

  // These keys are left out of the new controls and the expected ones alike, whether or not the
  // apprentice settings are kept.
  const std::vector<std::string> always = {"managed",          "lockedKeys",       "dedicatedAgentComputer",
                                           "managedProblems",  "managedTurnedOff", "managedSlotCapacity",
                                           "uninstallAllowed", "enrollment"};
  for (bool keep : {false, true}) {
    SCOPED_TRACE(keep);
    auto text = host_daemon::controls_save_payload(next, expected, keep);
    ASSERT_TRUE(text) << text.error();
    const json payload = json::parse(*text);
    // The loop and the lookups below index this member on a const object, where a missing key is
    // undefined behaviour, so its absence has to stop the test here.
    ASSERT_TRUE(payload.contains("expectedControls"));
    for (const json* object : {&payload, &payload["expectedControls"]}) {
      for (const auto& key : always) EXPECT_FALSE(object->contains(key)) << key;
      // The flag covers keys by prefix, so it also catches apprentice settings this test does not
      // set. With keep on, the expected object must have one too, though nothing was assigned
      // there.
      bool has_apprentice = false;
      for (const auto& [key, value] : object->items()) has_apprentice |= key.starts_with("apprentice");
      EXPECT_EQ(has_apprentice, keep);
    }
    EXPECT_EQ(payload["slotCapacity"], 3);
    EXPECT_EQ(payload["expectedControls"]["slotCapacity"], 2);
    if (keep) {
      EXPECT_EQ(payload["apprenticeMode"], "on");
    }
    // Compact, keys in byte order (json::dump of a parsed object sorts them the same way).
    EXPECT_EQ(*text, payload.dump());
    EXPECT_EQ(text->find(' '), std::string::npos);
  }

  // The raw form: a stale expectedControls is replaced; a non-object new value is refused.
  auto replaced =
      host_daemon::controls_save_payload_json(json{{"expectedControls", 1}, {"b", 2}}, json::array(), false);
  ASSERT_TRUE(replaced);
  EXPECT_EQ(*replaced, R"({"b":2,"expectedControls":[]})");
  auto refused = host_daemon::controls_save_payload_json(json::array(), json::object(), false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "invalid controls");
}

// Unset optional members are written as null, not left out. The people map is an ordered_json, so
// "z" stays ahead of "a" where a plain json would sort them.
TEST(DaemonVm, WritesWhatThisSideWorksOutAfterTheServicesKeys) {
  Vm vm{.name = "vm1", .managed = false, .role = "agent"};
  vm.orphaned = true;
  vm.verdict = "delete";
  vm.assigned_to_you = false;
  vm.assigned_people = nlohmann::ordered_json::parse(R"({"z":1,"a":[]})");
  EXPECT_EQ(vm.to_json().dump(),
            R"({"name":"vm1","vm_state":null,"agent_name":null,"agent_display_name":null,"guest_profile":null,)"
            R"("vnc_url":null,"error":null,"activity":null,"managed":false,"owner_host_id":null,"role":"agent",)"
            R"("orphaned":true,"verdict":"delete","assigned_to_you":false,"assigned_people":{"z":1,"a":[]}})");
}

TEST(DaemonVm, ReadsRowsAsTheServiceSendsThem) {
  struct Case {
    std::string row;
    std::optional<std::string> written;  // none: the row does not read
  };
  // These four members are not read from the service: a row that sends a verdict and orphaned
  // still writes them as null.
  const std::string nulls_after_role =
      R"("orphaned":null,"verdict":null,"assigned_to_you":null,"assigned_people":null})";
  const std::string defaults =
      R"("vm_state":null,"agent_name":null,"agent_display_name":null,"guest_profile":null,"vnc_url":null,"error":null,"activity":null,"managed":true,"owner_host_id":null,"role":"agent",)" +
      nulls_after_role;
  // The name is required and must be a string. The other members may be absent, but null is
  // accepted only for the optional ones; managed and role fall back to true and "agent" when
  // missing and are refused when null. An array is read by position, with missing tail values
  // defaulted, so ["vm2","running"] works. The longest array row has 12 values for 11 members and
  // is refused.
  const std::vector<Case> cases = {
      {R"({"name":"vm1"})", R"({"name":"vm1",)" + defaults},
      {R"({"name":"vm1","vm_state":null,"unknown":[1],"verdict":"delete","orphaned":true})",
       R"({"name":"vm1",)" + defaults},
      {R"({"name":"vm1","vm_state":"running","agent_name":"ada","agent_display_name":"Ada","guest_profile":"linux",)"
       R"("vnc_url":"vnc://x","error":"e","activity":"busy","managed":false,"owner_host_id":"h1","role":"platform"})",
       R"({"name":"vm1","vm_state":"running","agent_name":"ada","agent_display_name":"Ada","guest_profile":"linux","vnc_url":"vnc://x","error":"e","activity":"busy","managed":false,"owner_host_id":"h1","role":"platform",)" +
           nulls_after_role},
      {R"(["vm2","running"])",
       R"({"name":"vm2","vm_state":"running","agent_name":null,"agent_display_name":null,"guest_profile":null,"vnc_url":null,"error":null,"activity":null,"managed":true,"owner_host_id":null,"role":"agent",)" +
           nulls_after_role},
      {R"({"vm_state":"running"})", std::nullopt},
      {R"({"name":7})", std::nullopt},
      {R"({"name":"a","managed":null})", std::nullopt},
      {R"({"name":"a","role":null})", std::nullopt},
      {R"({"name":"a","managed":"yes"})", std::nullopt},
      {R"({"name":"a","vm_state":1})", std::nullopt},
      {"[]", std::nullopt},
      {R"(["a",null,null,null,null,null,null,null,true,null,"agent","extra"])", std::nullopt},
      {"\"vm\"", std::nullopt},
      {"null", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.row);
    auto vm = Vm::from_json(json::parse(c.row));
    if (!c.written) {
      EXPECT_FALSE(vm);
      continue;
    }
    ASSERT_TRUE(vm) << vm.error();
    EXPECT_EQ(vm->to_json().dump(), *c.written);
  }
  EXPECT_EQ(Vm::from_json(json::object()).error(), "missing field `name`");
  EXPECT_EQ(Vm::from_json(json::array()).error(), "invalid length 0, expected struct Vm with 11 elements");

  // A row that does not read is skipped and does not fail the list. Of the four here, the null
  // name and the 7 drop out, and the others keep their order.
  const auto rows = host_daemon::vms_from_reply(json::parse(R"({"vms":[{"name":"a"},{"name":null},["b"],7]})"));
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].name, "a");
  EXPECT_EQ(rows[1].name, "b");
}

}  // namespace
