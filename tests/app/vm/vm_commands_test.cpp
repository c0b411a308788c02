// The VM list with the coordinator's view, the actions on one VM, and the Linux-host preflight.
#include <gtest/gtest.h>

#include "app/coordinator/coordinator_internal.h"
#include "app/foundation/host_config.h"
#include "app/vm/linux_host.h"
#include "tests/app/vm/vm_fixture.h"
#include "tests/fakes/coordinator.h"

namespace vm_test {
namespace {

using fakes::HostServiceReply;

// Keys in `extra` replace the defaults of the same name, so a test can turn the managed agent row
// into another kind.
json vm_row(const std::string& name, json extra = json::object()) {
  json row{{"name", name}, {"managed", true}, {"role", "agent"}};
  row.update(extra);
  return row;
}

std::string vms_body(const std::vector<json>& rows) { return json_text::to_compact(json{{"vms", rows}}); }

// Without an agent the key is left out altogether, not written as null.
json verdict(const std::string& vm, const std::string& word, std::optional<std::string> agent = std::nullopt) {
  json v{{"vm_name", vm}, {"verdict", word}};
  if (agent) v["agent_name"] = *agent;
  return v;
}

fakes::Reply json_reply(int status, const json& body) {
  return fakes::Reply{.status = status, .headers = {{"Content-Type", "application/json"}}, .body = body.dump()};
}

// The coordinator is the fake one; unscripted paths answer 404, so by default there is no roster
// and no host-agents report.
class VmCommandsTest : public VmTest {
 protected:
  // ASSERT macros cannot be used in a constructor, hence EXPECT. The enrolment points at the fake
  // coordinator, and the empty host record means that this Mac has no Agent of its own.
  VmCommandsTest() {
    EXPECT_TRUE(host_config::write_enrollment(coordinator.base_url(), kHostId, std::string(kHostId) + ".key"));
    host_record(200);
  }
  // vm_delete_local reads this record to learn the Mac's own Agent; a test passes
  // `host_native_agent` in it or makes the request fail.
  void host_record(int status, const json& record = json::object()) {
    coordinator.on("GET", std::string("/fleet/hosts/") + kHostId, json_reply(status, record));
  }
  void vms(const std::vector<json>& rows) { service.on("GET", "/vms", HostServiceReply::json(200, vms_body(rows))); }
  void roster(const std::vector<json>& agents) {
    coordinator.on("GET", "/me/agents", json_reply(200, json{{"agents", agents}}));
  }
  // The report for this host; each request moves the clock on by `takes` while it is answered.
  void report(const std::vector<json>& verdicts, std::chrono::seconds takes = std::chrono::seconds(0)) {
    const json body{{"host_id", kHostId}, {"vms", verdicts}, {"agents", json::array()}};
    // The body and the duration are copied into the handler, because it runs long after this call
    // has returned. The clock moves before the reply is made, so asking and receiving fall at
    // different times.
    coordinator.on("GET", report_path(), [this, body, takes](const fakes::RecordedRequest&) {
      clock.advance(takes);
      return json_reply(200, body);
    });
  }
  void report_fails() { coordinator.on("GET", report_path(), json_reply(503, json::object())); }
  static std::string report_path() { return std::string("/me/hosts/") + kHostId + "/agents"; }
  // Counts since the start of the test; the caching tests read a change in it as a new request.
  std::size_t report_fetches() const { return coordinator.requests("GET", report_path()).size(); }
  std::size_t roster_fetches() const { return coordinator.requests("GET", "/me/agents").size(); }

  // Declared before `using_coordinator`, which refers to it and must be gone before it is
  // destroyed.
  fakes::FakeCoordinator coordinator;
  fakes::UsingFakeCoordinator using_coordinator{coordinator};
};

TEST_F(VmCommandsTest, SignedOutTheListIsTheHostServicesWithTheGoldenVmAsTemplate) {
  // A report is ready on the coordinator, so the missing verdict below shows that it was not asked
  // for.
  report({verdict("agent-1", "leftover")});
  vms({vm_row("agent-1", {{"agent_name", "ada"}}), vm_row("quorl-golden")});
  auto listed = vm_commands::list_vms();
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].role, "agent");
  EXPECT_EQ((*listed)[0].verdict, std::nullopt);
  // The service's row says "agent"; the list corrects the role of the golden VM by its name.
  EXPECT_EQ((*listed)[1].role, "template");
  EXPECT_TRUE(coordinator.requests().empty());
  // Rows no merge touched are neither leftovers nor the owner's: false, never null.
  for (const auto& row : *listed) {
    const auto written = row.to_json();
    EXPECT_EQ(written["orphaned"], false) << row.name;
    EXPECT_EQ(written["assigned_to_you"], false) << row.name;
  }

  service.on("GET", "/vms", HostServiceReply::json(503, "{}"));
  EXPECT_EQ(vm_commands::list_vms().error(), "daemon /vms returned 503");
  vms({});
  EXPECT_TRUE(vm_commands::list_vms()->empty());
}

// Each row after the first fails one condition: not managed, a template, owned by another host, or
// not yet seen. The first has no owner at all, which counts as this host's, just as naming this
// host does.
TEST_F(VmCommandsTest, ReportItemsAreThisHostsManagedAgentsSeenByTheList) {
  const vm_commands::Instant t{std::chrono::seconds(5)};
  std::vector<host_daemon::Vm> rows(5);
  rows[0].name = "mine";
  rows[1].name = "unmanaged";
  rows[1].managed = false;
  rows[2].name = "quorl-golden";
  rows[2].role = "template";
  rows[3].name = "elsewhere";
  rows[3].owner_host_id = "host_other";
  // Has no entry in `seen`, so no report could be judged old enough or new enough for it.
  rows[4].name = "unseen";
  const vm_commands::SeenMap seen = {{"mine", t}, {"unmanaged", t}, {"quorl-golden", t}, {"elsewhere", t}};
  EXPECT_EQ(vm_commands::vms_global_reports(rows, seen, kHostId), (std::vector<vm_commands::ReportItem>{{"mine", t}}));
  rows[0].owner_host_id = kHostId;
  EXPECT_EQ(vm_commands::vms_global_reports(rows, seen, kHostId).size(), 1u);
}

// Two age limits apply to one cached report. It serves for 30 s if it was asked for after all the
// VMs were first seen and names them; otherwise it serves for 5 s. The times in the comments are
// those of the fake clock.
TEST_F(VmCommandsTest, TheHostAgentsReportIsCachedAndRenewedForNewVms) {
  sign_in();
  roster({{{"name", "ada"}, {"display_name", "Ada"}}});
  // Each report request takes 1 s: its age counts from when it was asked for.
  report({verdict("agent-1", "leftover", "old"), verdict("agent-2", "placed", "ada")}, std::chrono::seconds(1));
  vms({vm_row("agent-1", {{"agent_name", "old"}})});

  auto first = vm_commands::list_vms();  // asked at 0 s
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ((*first)[0].verdict, "leftover");
  EXPECT_EQ((*first)[0].orphaned, true);
  EXPECT_EQ(report_fetches(), 1u);

  clock.advance(std::chrono::seconds(28));  // 29 s
  auto cached = vm_commands::list_vms();
  ASSERT_TRUE(cached);
  EXPECT_EQ((*cached)[0].verdict, "leftover");
  EXPECT_EQ(report_fetches(), 1u);         // younger than 30 s and covering every VM
  // Counted from its arrival at 1 s, the report would now be 29 s old and still good. The request
  // made here shows that its age runs from the moment of asking.
  clock.advance(std::chrono::seconds(1));  // 30 s
  ASSERT_TRUE(vm_commands::list_vms());
  EXPECT_EQ(report_fetches(), 2u);  // asked at 30 s

  // A VM first seen after the cached report was asked for: that report only while younger than
  // 5 s, and never applied to the new VM.
  clock.advance(std::chrono::seconds(1));  // 32 s
  vms({vm_row("agent-1", {{"agent_name", "old"}}), vm_row("agent-2", {{"agent_name", "ada"}})});
  auto newer = vm_commands::list_vms();
  ASSERT_TRUE(newer);
  EXPECT_EQ(report_fetches(), 2u);
  // The older report still speaks for the VM that it covers.
  EXPECT_EQ((*newer)[0].verdict, "leftover");
  EXPECT_EQ((*newer)[1].verdict, std::nullopt);
  // Display names come from the roster and not from the report, so the new VM has its name before
  // it has a verdict.
  EXPECT_EQ((*newer)[1].agent_display_name, "Ada");
  clock.advance(std::chrono::seconds(3));  // 35 s: the report is 5 s old
  auto renewed = vm_commands::list_vms();
  ASSERT_TRUE(renewed);
  EXPECT_EQ(report_fetches(), 3u);  // asked at 35 s
  EXPECT_EQ((*renewed)[1].verdict, "placed");
  // 46 − 35 is 11 s, past the short limit but within the long one, which applies again now that
  // both VMs are covered.
  clock.advance(std::chrono::seconds(10));  // 46 s: covering both VMs again
  ASSERT_TRUE(vm_commands::list_vms());
  EXPECT_EQ(report_fetches(), 3u);

  // A VM the report does not name: likewise only while younger than 5 s.
  vms({vm_row("agent-1", {{"agent_name", "old"}}), vm_row("agent-3")});
  // The report is 11 s old and does not name agent-3, so the short limit applies and has run out.
  ASSERT_TRUE(vm_commands::list_vms());
  EXPECT_EQ(report_fetches(), 4u);         // asked at 46 s
  clock.advance(std::chrono::seconds(3));  // 50 s
  ASSERT_TRUE(vm_commands::list_vms());
  EXPECT_EQ(report_fetches(), 4u);
  clock.advance(std::chrono::seconds(1));  // 51 s
  ASSERT_TRUE(vm_commands::list_vms());
  EXPECT_EQ(report_fetches(), 5u);  // asked at 51 s

  // A failed fetch applies no report and leaves the old entry in place.
  report_fails();
  clock.advance(std::chrono::seconds(6));  // 58 s
  // 58 − 51 is 7 s with agent-3 still unnamed, so a fetch is due, and this one fails. Falling back
  // on the old report would show a verdict that nobody has confirmed.
  auto without = vm_commands::list_vms();
  ASSERT_TRUE(without);
  EXPECT_EQ((*without)[0].verdict, std::nullopt);
  EXPECT_EQ(report_fetches(), 6u);
  report({verdict("agent-1", "leftover", "old")});
  vms({});
  ASSERT_TRUE(vm_commands::list_vms());
  EXPECT_EQ(report_fetches(), 6u);  // the report asked at 51 s still covers an empty list

  // A VM that disappears and comes back is first seen anew: a report asked for before its return
  // does not speak for it.
  clock.advance(std::chrono::seconds(30));  // 88 s
  ASSERT_TRUE(vm_commands::list_vms());
  // 88 − 51 is 37 s, past the long limit even for an empty list.
  EXPECT_EQ(report_fetches(), 7u);  // asked at 88 s
  clock.advance(std::chrono::seconds(1));
  vms({vm_row("agent-1", {{"agent_name", "old"}})});
  auto back = vm_commands::list_vms();
  ASSERT_TRUE(back);
  EXPECT_EQ(report_fetches(), 7u);
  // The cached report does name agent-1 and is 1 s old, but it was asked for at 88 s and the VM
  // came back at 89 s.
  EXPECT_EQ((*back)[0].verdict, std::nullopt);
  EXPECT_NE((*back)[0].orphaned, true);
}

// The clock stands still throughout, so each new request is due to the changed session or host and
// not to age.
TEST_F(VmCommandsTest, AnotherSessionOrHostNeverUsesTheCachedReport) {
  sign_in();
  report({verdict("agent-1", "leftover")});
  vms({vm_row("agent-1")});
  ASSERT_TRUE(vm_commands::list_vms());
  ASSERT_TRUE(vm_commands::list_vms());
  EXPECT_EQ(report_fetches(), 1u);

  keychain.put(platform::keychain::kService, coordinator::session_account(coordinator::base()),
               json_text::to_compact(json{{"bearer_token", "vses_other"}}));
  // Makes the coordinator code take up the session just written; the header checked below shows
  // the new one in use.
  coordinator::reset_for_tests();
  ASSERT_TRUE(vm_commands::list_vms());
  EXPECT_EQ(report_fetches(), 2u);
  EXPECT_EQ(coordinator.requests("GET", report_path()).back().headers.get("Authorization"), "Bearer vses_other");
  ASSERT_TRUE(vm_commands::list_vms());
  EXPECT_EQ(report_fetches(), 2u);

  const std::string other_path = "/me/hosts/host_vmtest2/agents";
  coordinator.on("GET", other_path,
                 json_reply(200, json{{"host_id", "host_vmtest2"}, {"vms", {verdict("agent-1", "placed")}}}));
  ASSERT_TRUE(host_config::write_enrollment(coordinator.base_url(), "host_vmtest2", "host_vmtest2.key"));
  auto moved = vm_commands::list_vms();
  ASSERT_TRUE(moved);
  // The new host's own report is fetched at once, and its verdict replaces the one cached for the
  // former host.
  EXPECT_EQ(coordinator.requests("GET", other_path).size(), 1u);
  EXPECT_EQ((*moved)[0].verdict, "placed");
}

// The roster is matched without regard to case, ADA to ada, and the display name is trimmed. The
// report's address contains the host id, so without one there is nothing to ask.
TEST_F(VmCommandsTest, WithoutAHostIdTheListKeepsItsLabelsOnly) {
  sign_in();
  roster({{{"name", "ada"}, {"display_name", " Ada "}}});
  report({verdict("agent-1", "leftover", "ada")});
  ASSERT_TRUE(host_config::clear_enrollment());
  vms({vm_row("agent-1", {{"agent_name", "ADA"}})});
  auto listed = vm_commands::list_vms();
  ASSERT_TRUE(listed);
  EXPECT_EQ((*listed)[0].agent_display_name, "Ada");
  EXPECT_EQ((*listed)[0].verdict, std::nullopt);
  // No report means no claim either way: the flag is false, not left open.
  EXPECT_EQ((*listed)[0].orphaned, false);
  EXPECT_EQ((*listed)[0].assigned_to_you, false);
  EXPECT_EQ(report_fetches(), 0u);
}

TEST_F(VmCommandsTest, WithoutARosterALeftoverIsStillAnOrphan) {
  sign_in();
  // A roster that failed is not an empty one: the labels stay as the service gave them, and the
  // report's verdict decides alone.
  coordinator.on("GET", "/me/agents", json_reply(500, json::object()));
  report({verdict("agent-1", "leftover", "old")});
  vms({vm_row("agent-1", {{"agent_name", "old"}, {"agent_display_name", "Old label"}})});
  auto listed = vm_commands::list_vms();
  ASSERT_TRUE(listed);
  EXPECT_EQ((*listed)[0].orphaned, true);
  EXPECT_EQ((*listed)[0].agent_display_name, "Old label");  // no roster: labels untouched

  roster({{{"name", "OLD"}}});
  // Long enough for the cached report to expire. The new one still says leftover, but a roster
  // that names the Agent, in whatever case, outweighs it.
  clock.advance(std::chrono::seconds(30));
  listed = vm_commands::list_vms();
  ASSERT_TRUE(listed);
  EXPECT_EQ((*listed)[0].orphaned, false);  // its Agent is still on the roster
}

// Deletion goes ahead when all the checks agree: a session, an enrolment, the VM in the list, a
// leftover verdict, an Agent missing from the roster, and a host record that does not name that
// Agent as the Mac's own. The steps break one condition at a time, and doubt counts as a refusal.
TEST_F(VmCommandsTest, DeleteOnlyWhatTheCoordinatorConfirmsIsALeftover) {
  const std::string refused =
      "Vantor couldn\u2019t confirm that this computer\u2019s Agent was deleted, so the computer was kept.";
  EXPECT_EQ(vm_commands::vm_delete_local("agent-1").error(), "Sign in to remove leftover computers.");
  sign_in();
  ASSERT_TRUE(host_config::clear_enrollment());
  EXPECT_EQ(vm_commands::vm_delete_local("agent-1").error(), "this computer is not enrolled");
  ASSERT_TRUE(host_config::write_enrollment(coordinator.base_url(), kHostId, std::string(kHostId) + ".key"));
  vms({vm_row("agent-1", {{"agent_name", "old"}}), vm_row("quorl-golden", {{"agent_name", "old"}})});
  EXPECT_EQ(vm_commands::vm_delete_local("agent-9").error(), "agent-9 is no longer on this computer.");
  EXPECT_EQ(vm_commands::vm_delete_local("agent-1").error(), refused);  // no report

  report({verdict("agent-1", "placed", "old")});
  EXPECT_EQ(vm_commands::vm_delete_local("agent-1").error(), refused);  // not orphaned
  report({verdict("agent-1", "leftover", "old"), verdict("quorl-golden", "leftover", "old")});
  // The golden VM is kept even when the report calls it a leftover.
  EXPECT_EQ(vm_commands::vm_delete_local("quorl-golden").error(), refused);
  roster({{{"name", "Old"}}});
  EXPECT_EQ(vm_commands::vm_delete_local("agent-1").error(), refused);  // its Agent is still on the roster
  // An empty roster is an answer; the default 404 would be the lack of one.
  roster({});

  host_record(200, {{"host_native_agent", "OLD"}});
  EXPECT_EQ(vm_commands::vm_delete_local("agent-1").error(), refused);  // the Mac's own Agent
  // The row names no Agent here, so the name has to come from the report. It matches after
  // trimming and without regard to case.
  host_record(200, {{"host_native_agent", " Native "}});
  vms({vm_row("agent-1")});
  report({verdict("agent-1", "leftover", "native")});
  EXPECT_EQ(vm_commands::vm_delete_local("agent-1").error(), refused);  // the report names the native Agent

  // Without the host record, the Mac's own Agent cannot be ruled out.
  host_record(404);
  report({verdict("agent-1", "leftover", "old")});
  EXPECT_EQ(vm_commands::vm_delete_local("agent-1").error(), refused);  // host record gone
  // None of the refusals so far may have sent anything but reads to the host service.
  for (const auto& r : service.requests()) EXPECT_NE(r.method, "POST");

  // The report and the roster are asked anew, whatever the list has cached.
  host_record(200);
  report({verdict("agent-1", "placed", "old")});
  roster({{{"name", "old"}}});
  vms({vm_row("agent-1", {{"agent_name", "old"}})});
  // Fills the cache with a verdict that forbids deletion, so the success below can come only from
  // fresh answers.
  ASSERT_TRUE(vm_commands::list_vms());
  report({verdict("agent-1", "leftover", "old")});
  roster({});
  service.on("POST", "/vms/agent-1/delete", HostServiceReply::json(200, ""));
  const auto reports = report_fetches();
  const auto rosters = roster_fetches();
  ASSERT_TRUE(vm_commands::vm_delete_local("agent-1"));
  EXPECT_EQ(report_fetches(), reports + 1);
  EXPECT_EQ(roster_fetches(), rosters + 1);
  // The first 30 characters run exactly to the protocol name, which fixes method and path with
  // nothing in between.
  EXPECT_EQ(service.last_request()->raw.substr(0, 30), "POST /vms/agent-1/delete HTTP/");
  EXPECT_EQ(service.last_request()->body, "");
  // A refusal by the service is passed on with its status and its text.
  service.on("POST", "/vms/agent-1/delete", HostServiceReply::json(409, "still running"));
  EXPECT_EQ(vm_commands::vm_delete_local("agent-1").error(), "daemon delete agent-1 -> 409: still running");
}

// The name becomes part of a request path, so it is checked before anything is sent. Refused are
// slashes, spaces, question marks, a leading dot, an empty name and one of 129 characters.
TEST_F(VmCommandsTest, HostileNamesNeverReachARequestPath) {
  sign_in();
  // Even a report that confirms the odd name as a leftover must not help it through.
  report({verdict("../x", "leftover")});
  for (const std::string& name :
       std::vector<std::string>{"../x", "a b", "x/../../healthz", "", ".hidden", std::string(129, 'a'), "x?y"}) {
    EXPECT_TRUE(vm_commands::vm_delete_local(name).error().starts_with("invalid VM name ")) << name;
    EXPECT_TRUE(vm_commands::vm_adopt(name).error().starts_with("invalid VM name ")) << name;
  }
  EXPECT_EQ(service.request_count(), 0u);
  EXPECT_TRUE(coordinator.requests().empty());
}

TEST_F(VmCommandsTest, AdoptAndRebindForwardTheHostServicesAnswer) {
  // An empty body with status 200 is a success; no JSON is expected back.
  service.on("POST", "/vms/agent-1/adopt", HostServiceReply::json(200, ""));
  EXPECT_TRUE(vm_commands::vm_adopt("agent-1"));
  service.on("POST", "/vms/agent-1/rebind-vnc", HostServiceReply::json(500, "no screen"));
  EXPECT_EQ(vm_commands::vm_rebind_vnc("agent-1").error(), "daemon rebind-vnc agent-1 -> 500: no screen");
}

// The address is handed to the system to open, so its scheme must be exactly vnc, in any case. A
// longer scheme that merely ends in vnc, or the bare word without a colon, is refused.
TEST_F(VmCommandsTest, OnlyAVncScreenAddressIsOpened) {
  const struct {
    const char* url;
    bool opened;
  } cases[] = {{"vnc://127.0.0.1:5901", true},
               {"VNC://:secret@10.0.0.2", true},
               {"https://example.com/phish", false},
               {"file:///etc/passwd", false},
               {"vnc", false},
               {"x-vnc://host", false}};
  for (const auto& c : cases) {
    vms({vm_row("agent-1", {{"vnc_url", c.url}})});
    const auto before = opened().size();
    const auto result = vm_commands::vm_open_viewer("agent-1");
    EXPECT_EQ(result.has_value(), c.opened) << c.url;
    EXPECT_EQ(opened().size(), before + (c.opened ? 1 : 0)) << c.url;
    if (!c.opened) {
      EXPECT_EQ(result.error(), "The VM screen address is not a VNC address, so it was not opened.");
      // The message leaves the address out, because such an address can carry a password, as the
      // second row does.
      EXPECT_EQ(result.error().find(c.url), std::string::npos);
    }
  }
}

TEST_F(VmCommandsTest, TheGoldenVmsScreenIsRestartedAndWaitedFor) {
  // The first reply answers the look before the restart and the next nine answer looks after it.
  // The eleventh brings the address, so ten pauses are expected.
  std::vector<HostServiceReply> replies(10, HostServiceReply::json(200, vms_body({vm_row("quorl-golden")})));
  replies.push_back(HostServiceReply::json(200, vms_body({vm_row("quorl-golden", {{"vnc_url", "vnc://10.0.0.3"}})})));
  service.on_sequence("GET", "/vms", replies);
  service.on("GET", "/golden/status",
             HostServiceReply::json(200, R"({"phase":"guided_setup","golden_name":"quorl-golden"})"));
  service.on("POST", "/vms/quorl-golden/rebind-vnc", HostServiceReply::json(200, ""));
  ASSERT_TRUE(vm_commands::vm_open_viewer("quorl-golden"));
  EXPECT_EQ(opened(), std::vector<std::string>{"vnc://10.0.0.3"});
  EXPECT_EQ(clock.sleeps(), std::vector<std::chrono::nanoseconds>(10, std::chrono::milliseconds(250)));

  service.on("GET", "/vms", HostServiceReply::json(200, vms_body({vm_row("quorl-golden")})));
  EXPECT_EQ(vm_commands::vm_open_viewer("quorl-golden").error(),
            "The VM restarted, but its screen did not become available. Try Open VM screen again.");
  // 60 pauses more than the 10 above: the command gives up after 60 × 250 ms, which is 15 s.
  EXPECT_EQ(clock.sleeps().size(), 70u);

  const std::string not_yet = "No VM screen is available yet. Wait for the VM to finish booting, then try again.";
  service.on("GET", "/golden/status",
             HostServiceReply::json(200, R"({"phase":"building","golden_name":"quorl-golden"})"));
  // The sequence stops at the first message here: in this phase the screen server is not
  // restarted.
  EXPECT_EQ(vm_commands::vm_open_viewer("quorl-golden").error(), not_yet);
  // A golden status that names another VM, or none, does not allow the restart either.
  service.on("GET", "/golden/status", HostServiceReply::json(200, R"({"phase":"awaiting_tcc","golden_name":"other"})"));
  EXPECT_EQ(vm_commands::vm_open_viewer("quorl-golden").error(), not_yet);
  service.on("GET", "/golden/status", HostServiceReply::json(200, R"({"phase":"awaiting_tcc"})"));
  EXPECT_EQ(vm_commands::vm_open_viewer("quorl-golden").error(), not_yet);
  // An unreadable status is reported as such and not turned into "not yet".
  service.on("GET", "/golden/status", HostServiceReply::json(500, ""));
  EXPECT_EQ(vm_commands::vm_open_viewer("quorl-golden").error(), "daemon /golden/status -> 500");
}

// One deadline holds the whole command, from its start: it leaves the 60 looks their time when the
// restart takes as long as the service may take for it, and ends the looks the moment it passes.
TEST_F(VmCommandsTest, OpeningTheScreenAnswersByItsOneDeadline) {
  const std::string never = "The VM restarted, but its screen did not become available. Try Open VM screen again.";
  const struct {
    std::chrono::seconds reads;    // each of the two reads before the restart
    std::chrono::seconds restart;  // the restart of the screen server
    // For the second row, 80 s of the 90 are gone after the restart; the 10 s left hold 40 pauses
    // of 250 ms.
    std::size_t looks;
    std::string answer;
  } cases[] = {
      {std::chrono::seconds(5), std::chrono::duration_cast<std::chrono::seconds>(host_daemon::kWorkTimeLimit), 60,
       never},
      // 80 s gone: the 40th pause ends at the deadline, and the read after it says so.
      {std::chrono::seconds(0), std::chrono::seconds(80), 40, "host daemon did not answer: timed out after 90 s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.restart.count());
    std::size_t vms_reads = 0;
    service.respond_with([&](const fakes::HostServiceRequest& request) -> std::optional<HostServiceReply> {
      if (request.path == "/vms") {
        // Only the first read of the list is slow; the looks after the restart take no time of
        // their own, so the pauses alone use up what is left.
        if (vms_reads++ == 0) clock.advance(c.reads);
        return HostServiceReply::json(200, vms_body({vm_row("quorl-golden")}));
      }
      if (request.path == "/golden/status") {
        clock.advance(c.reads);
        return HostServiceReply::json(200, R"({"phase":"guided_setup","golden_name":"quorl-golden"})");
      }
      // The one request that remains is the restart of the screen server.
      clock.advance(c.restart);
      return HostServiceReply::json(200, "");
    });
    // The clock keeps its list of pauses from case to case, so the count is taken as a difference.
    const auto sleeps_before = clock.sleeps().size();
    const auto started = clock.steady_now();
    const auto opened_screen = vm_commands::vm_open_viewer("quorl-golden");
    ASSERT_FALSE(opened_screen);
    EXPECT_EQ(opened_screen.error(), c.answer);
    EXPECT_EQ(clock.sleeps().size() - sleeps_before, c.looks);
    // Holds for both rows: neither slow reads nor a slow restart may extend the command beyond its
    // limit.
    EXPECT_LE(clock.steady_now() - started, vm_commands::kOpenViewerLimit);
  }
}

// On a Mac the preflight runs no checks and returns its one blocker as data and not as an error.
// The text comparison also fixes the order of the keys.
TEST(LinuxHostPreflight, AlwaysUnsupportedWithOneBlocker) {
  EXPECT_EQ(
      json_text::to_compact(linux_host::linux_host_preflight().to_ordered_json()),
      R"({"supported":false,"platform":"macos","arch":"aarch64","profile":"personal","checks":[],)"
      R"("blockers":[{"id":"platform","ok":false,"required":true,"detail":"Linux Host preflight requires Linux"}],)"
      R"("warnings":[]})");
  EXPECT_EQ(linux_host::preflight("dedicated").profile, "dedicated");
  // The profile is matched exactly, case included; anything that does not match, as here, falls
  // back to "personal".
  EXPECT_EQ(linux_host::preflight("Dedicated").profile, "personal");
  EXPECT_EQ(
      json_text::to_compact(linux_host::DesktopSessionRegistration{"x11", ":0", "/x", 1280, 800}.to_ordered_json()),
      R"({"sessionType":"x11","display":":0","xauthority":"/x","width":1280,"height":800})");
}

}  // namespace
}  // namespace vm_test
