/*
 * Tests how Agent data from the coordinator is read, cached and laid over the local list of VMs.
 * Replies are parsed leniently into rosters, assignments and per-host reports, and
 * list_agents_for_labels keeps the last roster for a while, timed here by a fake clock. The parsed
 * values end in apply_agent_labels and apply_host_agents, which change Vm rows in place. The merge
 * tests need no server: they build a report and the time a row was first seen, then compare the
 * resulting row.
 */
#include "app/coordinator/coordinator_roster.h"

#include <gtest/gtest.h>

#include "tests/app/coordinator/coordinator_fixture.h"
#include "tests/support/fake_clock.h"

namespace {

using namespace coordinator_test;
using coordinator::AssignedPerson;
using coordinator::Everyone;
using coordinator::MyAgent;
using fakes::Reply;
using host_daemon::Vm;
using nlohmann::json;

// ---- Roster ------------------------------------------------------------------------------------

TEST(Roster, ReadsEveryElementWithWrongTypesAsAbsent) {
  // A malformed element keeps its place as a default MyAgent, even when it isn't an object, so
  // three elements in give three out. The display name keeps its spaces here; apply_agent_labels
  // is what trims it.
  const auto roster = coordinator::roster_from(json::parse(R"({"agents":[
      {"name":"ada","url":"https://a","display_name":"  Ada  ","version":"1.2","online":true},
      {"name":7,"url":null,"display_name":3,"version":false,"online":"yes"},
      "not an object"]})"));
  ASSERT_EQ(roster.size(), 3u);
  EXPECT_EQ(roster[0], (MyAgent{"ada", "https://a", "  Ada  ", "1.2", true}));
  EXPECT_EQ(roster[1], MyAgent{});
  EXPECT_EQ(roster[2], MyAgent{});
  for (const char* reply : {R"({})", R"({"agents":{}})", R"({"agents":"x"})", "[]", "null"}) {
    EXPECT_TRUE(coordinator::roster_from(json::parse(reply)).empty()) << reply;
  }
}

class RosterCalls : public CoordinatorTest {
 protected:
  // Sets what the next fetch would return. A roster already cached isn't touched, which is how the
  // tests tell a reused roster from a fresh one.
  void roster_is(const std::vector<std::string>& names) {
    json agents = json::array();
    for (const auto& name : names) agents.push_back({{"name", name}});
    fake.on("GET", "/me/agents", json_reply(200, json{{"agents", agents}}.dump()));
  }
  // The names of the roster answered, and whether the coordinator was asked.
  std::pair<std::vector<std::string>, bool> labels_for(const std::vector<std::string>& names,
                                                       const std::string& session = kSession) {
    // Counts the GETs before and after, since the returned names alone can't show whether the
    // roster was fetched or reused.
    const auto before = fake.requests("GET", "/me/agents").size();
    auto roster = coordinator::list_agents_for_labels(base(), session, names);
    EXPECT_TRUE(roster) << roster.error();
    std::vector<std::string> got;
    if (roster) {
      for (const auto& agent : *roster) got.push_back(agent.name);
    }
    return {got, fake.requests("GET", "/me/agents").size() > before};
  }

  // Must be declared before scoped_clock, which refers to it: members are destroyed in reverse
  // order, so the clock outlives its use.
  clocks::FakeClock clock;
  clocks::ScopedClock scoped_clock{clock};
};

TEST_F(RosterCalls, ListAgentsJudgesTheReply) {
  roster_is({"ada"});
  auto roster = coordinator::list_agents(base(), kSession);
  ASSERT_TRUE(roster) << roster.error();
  EXPECT_EQ(roster->size(), 1u);
  EXPECT_EQ(only_request().headers.get("Authorization"), std::string("Bearer ") + kSession);
  const struct {
    Reply reply;
    std::string error;
  } cases[] = {
      {json_reply(401, "{}"), "session expired \u2014 sign in again"},
      {json_reply(500, "{}"), "/me/agents returned 500 Internal Server Error"},
      {json_reply(200, "<html>"), "error decoding response body: "},
      {Reply{.drop = true}, "list agents: "},
  };
  for (const auto& c : cases) {
    fake.on("GET", "/me/agents", c.reply);
    auto failed = coordinator::list_agents(base(), kSession);
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().starts_with(c.error)) << failed.error();
  }
}

TEST_F(RosterCalls, TheCachedRosterIsReusedWithinItsWindows) {
  using std::chrono::seconds;
  // Age counts from the last successful fetch. A roster that has the names asked for serves below
  // 30 s, one that lacks a name for about 4 s. The trace: fetched at 0 s, reused at 10 s for ADA,
  // fetched at 10 s for bob, reused at 13 s for zed, fetched at 15 s, reused at 44 s (age 29),
  // fetched at 45 s (age 30).
  roster_is({"Ada"});
  EXPECT_EQ(labels_for({"ada"}), std::make_pair(std::vector<std::string>{"Ada"}, true));
  clock.advance(seconds(10));
  roster_is({"Ada", "bob"});
  EXPECT_EQ(labels_for({"ADA"}).second, false) << "a known name, in another case, within 30 s";
  EXPECT_EQ(labels_for({"ada", "bob"}), std::make_pair(std::vector<std::string>{"Ada", "bob"}, true))
      << "a name the roster lacks: only 4 s";
  clock.advance(seconds(3));
  roster_is({"Ada", "bob", "cyd"});
  EXPECT_EQ(labels_for({"ada", "zed"}).second, false) << "3 s after the fetch";
  clock.advance(seconds(2));
  EXPECT_EQ(labels_for({"ada", "zed"}).second, true) << "5 s after the fetch";
  clock.advance(seconds(29));
  EXPECT_EQ(labels_for({}).second, false) << "no names: 29 s";
  clock.advance(seconds(1));
  EXPECT_EQ(labels_for({}).second, true) << "no names: 30 s";
  // The clock stands still after the fetch at 45 s, so the session alone forces this one. It
  // displaces the roster of kSession, which is why the next line has to fetch again.
  EXPECT_EQ(labels_for({}, "vses_another-account").second, true) << "another session never reuses";
  EXPECT_EQ(labels_for({}, kSession).second, true) << "the cache holds the last session only";
}

TEST_F(RosterCalls, AFailedFetchKeepsTheCachedRoster) {
  roster_is({});
  EXPECT_EQ(labels_for({}).second, true);
  clock.advance(std::chrono::seconds(5));
  fake.on("GET", "/me/agents", json_reply(500, "{}"));
  EXPECT_FALSE(coordinator::list_agents_for_labels(base(), kSession, {"ada"}));
  roster_is({"ada"});
  // Now 20 s after the first fetch, so the empty roster is still within its 30 s. Had the failure
  // at 5 s dropped it, this call would fetch and return ada.
  clock.advance(std::chrono::seconds(15));
  EXPECT_EQ(labels_for({}), std::make_pair(std::vector<std::string>{}, false));
}

// ---- Assignment and labels ----------------------------------------------------------------------

TEST(Assignment, ReadsPeopleOrEveryoneAndNothingElse) {
  using People = std::vector<AssignedPerson>;
  // Three results differ: a list, Everyone, and nullopt for a value that can't be read. An empty
  // array is a list of nobody, not nullopt. In the first case blank names, non-string names and
  // non-objects drop out, leaving Ada trimmed. The everyone key counts just as the boolean true.
  const struct {
    const char* value;
    std::optional<coordinator::AssignedPeople> people;
  } cases[] = {
      {R"([{"name":"  Ada "},{"name":""},{"name":"  "},7,{"name":3},{}])", People{{"Ada"}}},
      {"[]", People{}},
      {R"({"everyone":true})", Everyone{}},
      {R"({"everyone":false})", std::nullopt},
      {R"({"everyone":"true"})", std::nullopt},
      {R"("everyone")", std::nullopt},
      {"null", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(coordinator::assigned_people_from(json::parse(c.value)), c.people) << c.value;
  EXPECT_EQ(coordinator::to_json(Everyone{}).dump(), R"({"everyone":true})");
  EXPECT_EQ(coordinator::to_json(People{{"Ada"}, {"Bo"}}).dump(), R"([{"name":"Ada"},{"name":"Bo"}])");
}

Vm vm(std::string name, std::optional<std::string> agent = std::nullopt,
      std::optional<std::string> label = std::nullopt) {
  Vm row;
  row.name = std::move(name);
  row.agent_name = std::move(agent);
  row.agent_display_name = std::move(label);
  return row;
}

TEST(AgentLabels, ComeFromTheRosterByNameInAnyCase) {
  // Two entries differ only in case, and the later one wins, so cy gets "Second Cy". A blank
  // display name falls back to the Agent's name, as for bo. The last name needs case folding
  // beyond ASCII.
  const coordinator::Roster roster = {
      {.name = "ada", .display_name = "  Ada Lovelace "},
      {.name = "bo", .display_name = "   "},
      {.name = "Cy", .display_name = "First Cy"},
      {.name = "CY", .display_name = "Second Cy"},
      {.name = "\u00c9va"},
  };
  // Rows 4 and 5 start with a label to show that it is cleared when the Agent isn't in the roster
  // or the row has no Agent.
  std::vector<Vm> rows = {vm("1", "ADA"),
                          vm("2", "bo"),
                          vm("3", "cy"),
                          vm("4", "ghost", "old label"),
                          vm("5", std::nullopt, "old label"),
                          vm("6", "\u00e9VA")};
  coordinator_commands::apply_agent_labels(rows, roster);
  std::vector<std::optional<std::string>> labels;
  for (const auto& row : rows) labels.push_back(row.agent_display_name);
  EXPECT_EQ(labels, (std::vector<std::optional<std::string>>{"Ada Lovelace", "bo", "Second Cy", std::nullopt,
                                                             std::nullopt, "\u00c9va"}));
  rows = {vm("1", "ada", "kept?")};
  coordinator_commands::apply_agent_labels(rows, {});
  EXPECT_FALSE(rows[0].agent_display_name) << "an empty roster labels nothing";
}

// ---- Host agents report -------------------------------------------------------------------------

TEST(HostAgentsReport, MustNameThisHostAndSkipsWhatItCannotUse) {
  // Six VM entries yield three and three Agents yield two: entries with a blank or missing name,
  // or that aren't objects, are dropped. Strings are trimmed, but the verdict is matched with its
  // case, so " placed " is placed while "Placed" becomes unknown.
  const json reply = json::parse(R"({"host_id":"host_1","other_workspace_agents":2,
      "vms":[{"vm_name":" vm-a ","verdict":" placed ","agent_name":" ada "},
             {"vm_name":"vm-b","verdict":"Placed"},
             {"vm_name":"vm-c","verdict":"leftover","agent_name":""},
             {"vm_name":"  "},{"verdict":"placed"},5],
      "agents":[{"name":" ada ","display_name":" ","host_native":"true","assigned_to_you":true,
                 "assigned_people":{"everyone":true}},
                {"name":"bo","display_name":"Bo","host_native":true,"assigned_to_you":"yes",
                 "assigned_people":[{"name":" Cy "}]},
                {"display_name":"nameless"}]})");
  auto report = coordinator::parse_host_agents("host_1", reply);
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ(report->vms,
            (std::vector<coordinator::HostVmVerdict>{
                {"vm-a", "placed", "ada"}, {"vm-b", "unknown", std::nullopt}, {"vm-c", "leftover", std::nullopt}}));
  EXPECT_EQ(report->agents, (std::vector<coordinator::HostAgentHere>{
                                {"ada", std::nullopt, false, true, Everyone{}},
                                {"bo", "Bo", true, std::nullopt, std::vector<AssignedPerson>{{"Cy"}}},
                            }));
  EXPECT_EQ(report->other_workspace_agents, 2u);
  for (const char* count : {"-1", "2.5", "\"3\"", "null"}) {
    json odd = reply;
    odd["other_workspace_agents"] = json::parse(count);
    EXPECT_EQ(coordinator::parse_host_agents("host_1", odd)->other_workspace_agents, 0u) << count;
  }
  // The id must match exactly. Another case, a number, a missing id and a non-object reply give
  // the same error, so a report can't be merged into the rows of a different computer.
  for (const char* other : {R"({"host_id":"HOST_1"})", R"({"host_id":1})", "{}", "[]"}) {
    EXPECT_EQ(coordinator::parse_host_agents("host_1", json::parse(other)),
              fail("the Agents report is for a different computer"));
  }
}

class HostAgentsCall : public CoordinatorTest {};

TEST_F(HostAgentsCall, AsksForThisHostAndJudgesTheReply) {
  const std::string path = std::string("/me/hosts/") + kHostId + "/agents";
  fake.on("GET", path, json_reply(200, json{{"host_id", kHostId}, {"vms", json::array()}}.dump()));
  ASSERT_TRUE(coordinator::host_agents(base(), kSession, kHostId));
  const struct {
    Reply reply;
    std::string error;
  } cases[] = {
      {json_reply(401, "{}"), "session expired \u2014 sign in again"},
      {json_reply(404, "{}"), "/me/hosts/host_abc123/agents returned 404 Not Found"},
      {json_reply(200, R"({"host_id":"host_other"})"), "the Agents report is for a different computer"},
      {Reply{.drop = true}, "host agents: "},
  };
  for (const auto& c : cases) {
    fake.on("GET", path, c.reply);
    auto failed = coordinator::host_agents(base(), kSession, kHostId);
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().starts_with(c.error)) << failed.error();
  }
  fake.clear_requests();
  // The id goes into the request path, so one with slashes must fail before a request is sent.
  EXPECT_EQ(coordinator::host_agents(base(), kSession, "host_x/../../me"), fail("host agents: invalid host id"));
  EXPECT_TRUE(fake.requests().empty());
}

// ---- The merge ----------------------------------------------------------------------------------

Vm agent_vm(std::string name, std::optional<std::string> agent = std::nullopt) {
  Vm row = vm(std::move(name), std::move(agent));
  row.managed = true;
  row.role = "agent";
  return row;
}

class VmMerge : public ::testing::Test {
 protected:
  using Instant = coordinator_commands::Instant;
  VmMerge() {
    report.host_id = "host_1";
    report.agents = {{"ada", "Ada L.", true, true, Everyone{}},
                     {"bo", std::nullopt, false, std::nullopt, std::vector<AssignedPerson>{{"Cy"}}}};
  }
  // Runs one row against a report with one verdict and returns the row as changed. By default the
  // row was first seen a second before the report was fetched, so the report may speak for it.
  // Each call replaces report.vms but keeps report.agents.
  Vm merged(Vm row, coordinator::HostVmVerdict verdict, std::optional<coordinator::Roster> roster = std::nullopt,
            std::optional<Instant> seen = std::nullopt) {
    report.vms = {std::move(verdict)};
    std::vector<Vm> rows = {std::move(row)};
    std::map<std::string, Instant> first_seen = {{rows[0].name, seen.value_or(fetched - std::chrono::seconds(1))}};
    coordinator_commands::apply_host_agents(rows, report, fetched, first_seen, roster);
    return rows[0];
  }

  Instant fetched = Instant{} + std::chrono::hours(1);
  coordinator::HostAgents report;
};

TEST_F(VmMerge, APlacedVerdictBringsTheAgentsLabelAndAssignment) {
  // The row has no Agent, so the verdict's name is copied as written, ADA, while the lookup in the
  // report still finds ada.
  auto row = merged(vm("vm-a"), {"vm-a", "placed", "ADA"});
  EXPECT_EQ(row.verdict, "placed");
  EXPECT_EQ(row.agent_name, "ADA");
  EXPECT_EQ(row.agent_display_name, "Ada L.");
  EXPECT_EQ(row.assigned_to_you, true);
  EXPECT_EQ(row.assigned_people, (nlohmann::ordered_json{{"everyone", true}}));

  // Without a display name: the row's own label stays, else the Agent's name.
  row = merged(vm("vm-b", "Bo", "Bo's computer"), {"vm-b", "placed", "bo"});
  EXPECT_EQ(row.agent_display_name, "Bo's computer");
  EXPECT_FALSE(row.assigned_to_you);
  EXPECT_EQ(row.assigned_people, nlohmann::ordered_json::parse(R"([{"name":"Cy"}])"));
  row = merged(vm("vm-b", "bo"), {"vm-b", "placed", std::nullopt});
  EXPECT_EQ(row.agent_display_name, "bo");
  // An Agent the report does not list: only the verdict.
  row = merged(vm("vm-c"), {"vm-c", "placed", "zed"});
  EXPECT_EQ(row.agent_name, "zed");
  EXPECT_FALSE(row.agent_display_name);
}

TEST_F(VmMerge, TheReportSpeaksOnlyForRowsItMayKnow) {
  // Whole rows are compared, so not even the verdict may be set when the report is ignored. VM
  // names must match in case, unlike Agent names. A row first seen after the request may be newer
  // than what the report knows.
  const Vm untouched = vm("vm-a", "ada", "label");
  const struct {
    const char* what;
    Vm row;
    coordinator::HostVmVerdict verdict;
    std::optional<Instant> seen;
  } cases[] = {
      {"another VM name", untouched, {"VM-A", "placed", "ada"}, std::nullopt},
      {"first seen after the request", untouched, {"vm-a", "placed", "ada"}, fetched + std::chrono::seconds(1)},
      {"another Agent", untouched, {"vm-a", "placed", "adam"}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(merged(c.row, c.verdict, std::nullopt, c.seen), untouched) << c.what;
  EXPECT_EQ(merged(untouched, {"vm-a", "placed", "ADA"}).verdict, "placed") << "the same Agent in another case";

  std::vector<Vm> rows = {vm("vm-a")};
  report.vms = {{"vm-a", "placed", "ada"}};
  coordinator_commands::apply_host_agents(rows, report, fetched, {}, std::nullopt);
  EXPECT_EQ(rows[0], vm("vm-a")) << "not in first_seen";
  auto orphan_candidate = agent_vm("vm-a", "ada");
  orphan_candidate.orphaned = true;
  rows = {orphan_candidate};
  report.vms.clear();
  // Instant{} is an hour before fetched, so the time check isn't what prevents a change here; the
  // lack of a verdict is. The report still lists its Agents.
  coordinator_commands::apply_host_agents(rows, report, fetched, {{"vm-a", Instant{}}}, std::nullopt);
  EXPECT_EQ(rows[0], orphan_candidate) << "an empty report changes nothing";
}

TEST_F(VmMerge, OnlyALeftoverManagedAgentVmWhoseAgentLeftTheRosterIsAnOrphan) {
  // An orphan needs the leftover verdict and an Agent absent from the roster, compared without
  // case, so ADA keeps ada. The Agent comes from the row or, when the row has none, from the
  // verdict. A missing roster and an empty one both leave the Agent unfound, so those rows become
  // orphans.
  const coordinator::Roster roster = {{.name = "ADA"}};
  EXPECT_EQ(merged(agent_vm("vm-a", "ada"), {"vm-a", "leftover", std::nullopt}, roster).orphaned, false);
  EXPECT_EQ(merged(agent_vm("vm-a"), {"vm-a", "leftover", "ada"}, roster).orphaned, false);
  EXPECT_EQ(merged(agent_vm("vm-a", "gone"), {"vm-a", "leftover", std::nullopt}, roster).orphaned, true);
  EXPECT_EQ(merged(agent_vm("vm-a", "ada"), {"vm-a", "leftover", std::nullopt}, std::nullopt).orphaned, true);
  EXPECT_EQ(merged(agent_vm("vm-a", "ada"), {"vm-a", "leftover", std::nullopt}, coordinator::Roster{}).orphaned, true);
  EXPECT_EQ(merged(agent_vm("vm-a", "gone"), {"vm-a", "elsewhere", std::nullopt}, roster).orphaned, false);

  // Each of these rows breaks one condition and keeps the others: a host-native guest profile, not
  // managed, or a role other than agent.
  auto native = agent_vm("vm-a", "gone");
  native.guest_profile = "host-native";
  auto unmanaged = agent_vm("vm-a", "gone");
  unmanaged.managed = false;
  auto golden = agent_vm("vm-a", "gone");
  golden.role = "golden";
  for (const auto& row : {native, unmanaged, golden}) {
    EXPECT_FALSE(merged(row, {"vm-a", "leftover", std::nullopt}, roster).orphaned);
  }
}

}  // namespace
