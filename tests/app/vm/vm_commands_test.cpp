// The VM list with the coordinator's view, the actions on one VM, and the Linux-host preflight.
#include <gtest/gtest.h>

#include "app/vm/linux_host.h"
#include "tests/app/vm/vm_fixture.h"
#include "tests/fakes/coordinator.h"

namespace vm_test {
namespace {

using fakes::HostServiceReply;
using vm_coordinator::HostAgents;
using vm_coordinator::HostVmVerdict;

json vm_row(const std::string& name, json extra = json::object()) {
  json row{{"name", name}, {"managed", true}, {"role", "agent"}};
  row.update(extra);
  return row;
}

std::string vms_body(const std::vector<json>& rows) { return json_text::to_compact(json{{"vms", rows}}); }

class VmCommandsTest : public VmTest {
 protected:
  VmCommandsTest() { host_record(200); }
  void host_record(int status) {
    coordinator.on("GET", std::string("/fleet/hosts/") + kHostId, fakes::Reply{.status = status, .body = "{}"});
  }
  void vms(const std::vector<json>& rows) { service.on("GET", "/vms", HostServiceReply::json(200, vms_body(rows))); }
  void report(const std::vector<HostVmVerdict>& verdicts) {
    coordinator_view.report = HostAgents{kHostId, verdicts, {}, json::array()};
  }
  fakes::FakeCoordinator coordinator;
  fakes::UsingFakeCoordinator using_coordinator{coordinator};
};

TEST_F(VmCommandsTest, SignedOutTheListIsTheHostServicesWithTheGoldenVmAsTemplate) {
  vms({vm_row("agent-1", {{"agent_name", "ada"}}), vm_row("quorl-golden")});
  auto listed = list_vms();
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].role, "agent");
  EXPECT_EQ((*listed)[1].role, "template");
  EXPECT_EQ(coordinator_view.label_lookups, 0);
  EXPECT_EQ(coordinator_view.report_fetches, 0);

  service.on("GET", "/vms", HostServiceReply::json(503, "{}"));
  EXPECT_EQ(list_vms().error(), "daemon /vms returned 503");
  vms({});
  EXPECT_TRUE(list_vms()->empty());
}

TEST_F(VmCommandsTest, ReportItemsAreThisHostsManagedAgentsSeenByTheList) {
  const vm_coordinator::Instant t{std::chrono::seconds(5)};
  std::vector<host_daemon::Vm> rows(5);
  rows[0].name = "mine";
  rows[1].name = "unmanaged";
  rows[1].managed = false;
  rows[2].name = "quorl-golden";
  rows[2].role = "template";
  rows[3].name = "elsewhere";
  rows[3].owner_host_id = "host_other";
  rows[4].name = "unseen";
  const vm_coordinator::SeenMap seen = {{"mine", t}, {"unmanaged", t}, {"quorl-golden", t}, {"elsewhere", t}};
  EXPECT_EQ(vm_commands::vms_global_reports(rows, seen, kHostId), (std::vector<vm_commands::ReportItem>{{"mine", t}}));
  rows[0].owner_host_id = kHostId;
  EXPECT_EQ(vm_commands::vms_global_reports(rows, seen, kHostId).size(), 1u);
}

TEST_F(VmCommandsTest, TheHostAgentsReportIsCachedAndRenewedForNewVms) {
  sign_in();
  coordinator_view.roster = vm_coordinator::Roster{{.name = "ada", .display_name = "Ada"}};
  report({{"agent-1", "leftover", "old"}});
  vms({vm_row("agent-1", {{"agent_name", "old"}})});

  auto first = list_vms();
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)[0].verdict, "leftover");
  EXPECT_EQ((*first)[0].orphaned, true);
  EXPECT_EQ(coordinator_view.report_fetches, 1);
  const auto first_seen = coordinator_view.applied_seen.back().at("agent-1");
  EXPECT_EQ(coordinator_view.applied_at.back(), clock.steady_now());

  clock.advance(std::chrono::seconds(20));
  ASSERT_TRUE(list_vms());
  EXPECT_EQ(coordinator_view.report_fetches, 1);  // younger than 30 s and covering every VM
  EXPECT_EQ(coordinator_view.applied_seen.back().at("agent-1"), first_seen);

  // A VM the report does not cover: the cached report only while younger than 5 s.
  clock.advance(std::chrono::seconds(11));
  vms({vm_row("agent-1", {{"agent_name", "old"}}), vm_row("agent-2", {{"agent_name", "ada"}})});
  auto renewed = list_vms();
  ASSERT_TRUE(renewed);
  EXPECT_EQ(coordinator_view.report_fetches, 2);
  EXPECT_EQ((*renewed)[1].agent_display_name, "Ada");
  const auto renewed_at = coordinator_view.applied_at.back();
  clock.advance(std::chrono::seconds(3));
  ASSERT_TRUE(list_vms());
  EXPECT_EQ(coordinator_view.report_fetches, 2);
  EXPECT_EQ(coordinator_view.applied_at.back(), renewed_at);
  clock.advance(std::chrono::seconds(3));
  ASSERT_TRUE(list_vms());
  EXPECT_EQ(coordinator_view.report_fetches, 3);

  // A failed fetch applies no report and keeps the old entry for later.
  coordinator_view.report = fail("coordinator down");
  clock.advance(std::chrono::seconds(6));
  auto without = list_vms();
  ASSERT_TRUE(without);
  EXPECT_EQ((*without)[0].verdict, std::nullopt);
  EXPECT_EQ(coordinator_view.report_fetches, 4);

  // A VM that disappears and comes back is first seen anew.
  vms({});
  ASSERT_TRUE(list_vms());
  clock.advance(std::chrono::seconds(1));
  vms({vm_row("agent-1")});
  report({{"agent-1", "placed", std::nullopt}});
  ASSERT_TRUE(list_vms());
  EXPECT_EQ(coordinator_view.applied_seen.back().at("agent-1"), clock.steady_now());
}

TEST_F(VmCommandsTest, WithoutAHostIdTheListKeepsItsLabelsOnly) {
  sign_in();
  coordinator_view.roster = vm_coordinator::Roster{{.name = "ada", .display_name = "Ada"}};
  coordinator_view.host_id = fail("this computer is not enrolled");
  vms({vm_row("agent-1", {{"agent_name", "ada"}})});
  auto listed = list_vms();
  ASSERT_TRUE(listed);
  EXPECT_EQ((*listed)[0].agent_display_name, "Ada");
  EXPECT_EQ(coordinator_view.report_fetches, 0);
}

TEST_F(VmCommandsTest, DeleteOnlyWhatTheCoordinatorConfirmsIsALeftover) {
  const std::string refused =
      "Vantor couldn\u2019t confirm that this computer\u2019s Agent was deleted, so the computer was kept.";
  EXPECT_EQ(vm_delete_local("agent-1").error(), "Sign in to remove leftover computers.");
  sign_in();
  vms({vm_row("agent-1", {{"agent_name", "old"}}), vm_row("quorl-golden", {{"agent_name", "old"}})});
  EXPECT_EQ(vm_delete_local("agent-9").error(), "agent-9 is no longer on this computer.");
  EXPECT_EQ(vm_delete_local("agent-1").error(), refused);  // no report

  report({{"agent-1", "placed", "old"}});
  EXPECT_EQ(vm_delete_local("agent-1").error(), refused);  // not orphaned
  report({{"agent-1", "leftover", "old"}, {"quorl-golden", "leftover", "old"}});
  EXPECT_EQ(vm_delete_local("quorl-golden").error(), refused);

  coordinator_view.native_agent = "OLD";
  EXPECT_EQ(vm_delete_local("agent-1").error(), refused);  // the Mac's own Agent
  coordinator_view.native_agent = "Native";
  vms({vm_row("agent-1")});
  report({{"agent-1", "leftover", "native"}});
  EXPECT_EQ(vm_delete_local("agent-1").error(), refused);  // the report names the native Agent

  host_record(404);
  report({{"agent-1", "leftover", "old"}});
  EXPECT_EQ(vm_delete_local("agent-1").error(), refused);  // host record gone
  for (const auto& r : service.requests()) EXPECT_NE(r.method, "POST");

  host_record(200);
  service.on("POST", "/vms/agent-1/delete", HostServiceReply::json(200, ""));
  const int fetches = coordinator_view.report_fetches;
  ASSERT_TRUE(vm_delete_local("agent-1"));
  EXPECT_EQ(coordinator_view.report_fetches, fetches + 1);  // never from the cache
  EXPECT_EQ(service.last_request()->raw.substr(0, 30), "POST /vms/agent-1/delete HTTP/");
  EXPECT_EQ(service.last_request()->body, "");
  service.on("POST", "/vms/agent-1/delete", HostServiceReply::json(409, "still running"));
  EXPECT_EQ(vm_delete_local("agent-1").error(), "daemon delete agent-1 -> 409: still running");
}

TEST_F(VmCommandsTest, HostileNamesNeverReachARequestPath) {
  sign_in();
  report({{"../x", "leftover", std::nullopt}});
  for (const std::string& name :
       std::vector<std::string>{"../x", "a b", "x/../../healthz", "", ".hidden", std::string(129, 'a'), "x?y"}) {
    EXPECT_TRUE(vm_delete_local(name).error().starts_with("invalid VM name ")) << name;
    EXPECT_TRUE(vm_adopt(name).error().starts_with("invalid VM name ")) << name;
  }
  EXPECT_EQ(service.request_count(), 0u);
  EXPECT_EQ(coordinator_view.report_fetches, 0);
}

TEST_F(VmCommandsTest, AdoptAndRebindForwardTheHostServicesAnswer) {
  service.on("POST", "/vms/agent-1/adopt", HostServiceReply::json(200, ""));
  EXPECT_TRUE(vm_adopt("agent-1"));
  service.on("POST", "/vms/agent-1/rebind-vnc", HostServiceReply::json(500, "no screen"));
  EXPECT_EQ(vm_rebind_vnc("agent-1").error(), "daemon rebind-vnc agent-1 -> 500: no screen");
}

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
    const auto result = vm_open_viewer("agent-1");
    EXPECT_EQ(result.has_value(), c.opened) << c.url;
    EXPECT_EQ(opened().size(), before + (c.opened ? 1 : 0)) << c.url;
    if (!c.opened) {
      EXPECT_EQ(result.error(), "The VM screen address is not a VNC address, so it was not opened.");
      EXPECT_EQ(result.error().find(c.url), std::string::npos);
    }
  }
}

TEST_F(VmCommandsTest, TheGoldenVmsScreenIsRestartedAndWaitedFor) {
  std::vector<HostServiceReply> replies(10, HostServiceReply::json(200, vms_body({vm_row("quorl-golden")})));
  replies.push_back(HostServiceReply::json(200, vms_body({vm_row("quorl-golden", {{"vnc_url", "vnc://10.0.0.3"}})})));
  service.on_sequence("GET", "/vms", replies);
  service.on("GET", "/golden/status",
             HostServiceReply::json(200, R"({"phase":"guided_setup","golden_name":"quorl-golden"})"));
  service.on("POST", "/vms/quorl-golden/rebind-vnc", HostServiceReply::json(200, ""));
  ASSERT_TRUE(vm_open_viewer("quorl-golden"));
  EXPECT_EQ(opened(), std::vector<std::string>{"vnc://10.0.0.3"});
  EXPECT_EQ(clock.sleeps(), std::vector<std::chrono::nanoseconds>(10, std::chrono::milliseconds(250)));

  service.on("GET", "/vms", HostServiceReply::json(200, vms_body({vm_row("quorl-golden")})));
  EXPECT_EQ(vm_open_viewer("quorl-golden").error(),
            "The VM restarted, but its screen did not become available. Try Open VM screen again.");
  EXPECT_EQ(clock.sleeps().size(), 70u);

  const std::string not_yet = "No VM screen is available yet. Wait for the VM to finish booting, then try again.";
  service.on("GET", "/golden/status", HostServiceReply::json(200, R"({"phase":"building","golden_name":"quorl-golden"})"));
  EXPECT_EQ(vm_open_viewer("quorl-golden").error(), not_yet);
  service.on("GET", "/golden/status", HostServiceReply::json(200, R"({"phase":"awaiting_tcc","golden_name":"other"})"));
  EXPECT_EQ(vm_open_viewer("quorl-golden").error(), not_yet);
  service.on("GET", "/golden/status", HostServiceReply::json(200, R"({"phase":"awaiting_tcc"})"));
  EXPECT_EQ(vm_open_viewer("quorl-golden").error(), not_yet);
  service.on("GET", "/golden/status", HostServiceReply::json(500, ""));
  EXPECT_EQ(vm_open_viewer("quorl-golden").error(), "daemon /golden/status -> 500");
}

TEST(LinuxHostPreflight, AlwaysUnsupportedWithOneBlocker) {
  EXPECT_EQ(json_text::to_compact(linux_host_preflight().to_ordered_json()),
            R"({"supported":false,"platform":"macos","arch":"aarch64","profile":"personal","checks":[],)"
            R"("blockers":["Linux Host preflight requires Linux"],"warnings":[]})");
  EXPECT_EQ(linux_host::preflight("dedicated").profile, "dedicated");
  EXPECT_EQ(linux_host::preflight("Dedicated").profile, "personal");
  EXPECT_EQ(json_text::to_compact(linux_host::DesktopSessionRegistration{"x11", ":0", "/x", 1280, 800}.to_ordered_json()),
            R"({"sessionType":"x11","display":":0","xauthority":"/x","width":1280,"height":800})");
}

}  // namespace
}  // namespace vm_test
