// The factory uninstall's shared pieces and its preview, against a fake coordinator, a fake host
// service, a fake /usr/bin/id and a temporary system root.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <map>

#include "app/coordinator/coordinator_host_agent.h"
#include "app/platform/fake/fake_managed_prefs.h"
#include "app/platform/fake/recording_shell.h"
#include "app/uninstall/factory_uninstall.h"
#include "app/uninstall/factory_uninstall_preview.h"
#include "common/files.h"
#include "common/http.h"
#include "tests/app/coordinator/coordinator_fixture.h"
#include "tests/app/uninstall/hosted_cell.h"
#include "tests/app/uninstall/uninstall_fixture.h"
#include "tests/support/fake_clock.h"
#include "tests/support/refused_settings.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using coordinator_test::CoordinatorTest;
using coordinator_test::kHostId;
using factory_uninstall::ReadinessInputs;
using factory_uninstall_test::UninstallHome;
using factory_uninstall_test::UninstallPreview;
using nlohmann::json;

// Compares the dumped text of the payload, not its fields one by one, so the key order (stage
// before detail), the absence of further keys and the unescaped ellipsis are all fixed. A key
// added to the event fails here even when both known values stay right.
TEST(UninstallProgress, GoesOutAsOneEventWithStageAndDetail) {
  platform::shell::RecordingShell app;
  factory_uninstall::emit(app, factory_uninstall::stage::kStoppingCompute,
                          "Stopping local training and private model inference\u2026");
  ASSERT_EQ(app.events().size(), 1u);
  EXPECT_EQ(app.events()[0].first, "factory-uninstall://progress");
  EXPECT_EQ(
      app.events()[0].second.dump(),
      "{\"stage\":\"stopping_compute\",\"detail\":\"Stopping local training and private model inference\u2026\"}");
}

// Most rows also set inputs that a later rule reads, so a row passes only when its own rule is
// tried before those. The first one is a company computer with a host key, yet the policy that
// forbids removal must speak first. Reordering the checks in readiness() shows up as a wrong
// detail, even where ready happens to stay the same.
TEST(UninstallReadiness, FirstMatchingRowDecides) {
  // Value-initialised inputs are the neutral Mac: removal allowed, nothing enrolled, nobody signed
  // in, no refusal. Each row below names just what differs from that, so a changed default in
  // ReadinessInputs can move the verdict of rows that do not mention the field.
  const ReadinessInputs base{};
  // Works on a copy of base, so what one row changes never reaches the next.
  const auto with = [&](auto change) {
    ReadinessInputs in = base;
    change(in);
    return in;
  };
  const struct {
    ReadinessInputs in;
    bool ready;
    std::string detail;
  } rows[] = {
      {with([](auto& in) {
         in.uninstall_allowed = false;
         in.company_computer = true;
         in.host_key_present = true;
       }),
       false, "Your company doesn't allow removing Vantor Host from this computer."},
      {with([](auto& in) {
         // Same company and host key as the row before, now with removal allowed. Unsaved Cell
         // data needs a signed-in account, and that is asked for before the company's approval
         // comes up.
         in.cell_data_needs_backup = true;
         in.company_computer = true;
         in.host_key_present = true;
       }),
       false, "Sign in first so Vantor can safely back up the workspace data kept on this Mac."},
      {with([](auto& in) {
         // Ready although nobody is signed in: on a company computer with its host key, the
         // Admin's approval takes the place of the sign-in that a personal enrolled Mac needs two
         // rows further down.
         in.company_computer = true;
         in.host_key_present = true;
         in.enrolled = true;
       }),
       true, "This is a company computer, so an Admin in your workspace approves removing Vantor Host first."},
      {with([](auto& in) {
         // Differs from the row before in the host key alone. Without it the Mac has no way to ask
         // the Admin, so ready turns from true to false.
         in.company_computer = true;
         in.enrolled = true;
       }),
       false, "This Mac's saved registration is incomplete, so it can't ask to be removed."},
      {with([](auto& in) { in.enrolled = true; }), false,
       "Sign in first so Vantor can save your Agents' memory and pause them."},
      {with([](auto& in) {
         // One flag more than the row before turns the verdict round. With a registration the
         // coordinator no longer accepts, signing in would not help to save or pause the Agents,
         // so the sign-in is not demanded.
         in.enrolled = true;
         in.registration_rejected = true;
       }),
       true,
       "Vantor no longer accepts this Mac's registration. It was removed from its account, or an administrator paused "
       "it."},
      {with([](auto& in) {
         // The counterpart of the second row: the Cell still needs its backup and the Mac is
         // enrolled, but being signed in meets both demands, so no earlier rule holds the removal.
         in.cell_data_needs_backup = true;
         in.signed_in = true;
         in.enrolled = true;
       }),
       true, "Ready to back up local Cell data, park agents, and remove all Host-managed components."},
      // A refused settings file: after the company's policy and the Cell's backup, before the rest.
      {with([](auto& in) {
         // Both rules match here, and the Cell's backup wins: the detail shows nothing of the
         // refusal text.
         in.settings_refusal = "the host settings file f is damaged: x. Repair.";
         in.cell_data_needs_backup = true;
       }),
       false, "Sign in first so Vantor can safely back up the workspace data kept on this Mac."},
      {with([](auto& in) {
         // On a company computer the refusal is shown as it stands and blocks. The next row has
         // the same refusal without the company: it is ready, and the refusal is followed by what
         // removal leaves behind.
         in.settings_refusal = "the host settings file f is damaged: x. Repair.";
         in.company_computer = true;
       }),
       false, "the host settings file f is damaged: x. Repair."},
      {with([](auto& in) { in.settings_refusal = "the host settings file f is damaged: x. Repair."; }), true,
       "the host settings file f is damaged: x. Repair. Uninstalling removes it with the rest, without pausing the "
       "Agents here first; Vantor keeps a registration it held until you remove this Mac in Vantor Console."},
  };
  // The rows carry no names, so the expected detail serves as the label of a failed ready check.
  for (const auto& row : rows) {
    const auto got = factory_uninstall::readiness(row.in);
    EXPECT_EQ(got.ready, row.ready) << row.detail;
    EXPECT_EQ(got.detail, row.detail);
  }
}

// Fixes the record's exact text: keys in declared order, and unknown values written as null
// instead of left out. Apart from the count, agents and targets set here, the text shows the
// defaults, among them supported and uninstallAllowed true and ready false, so a changed default
// fails here as well.
TEST(UninstallPreviewRecord, WritesEveryKeyInOrderWithNullForWhatIsUnknown) {
  factory_uninstall::FactoryUninstallPreview p;
  p.vm_count = 3;
  p.agents = {{.name = "Ada", .running = true}, {.name = std::nullopt, .running = false}};
  p.removal_targets = {"/Users/a/x"};
  EXPECT_EQ(json_text::to_compact(p.to_json()),
            R"({"supported":true,"ready":false,"confirmationPhrase":"uninstall vantor host","signedIn":false,)"
            R"("enrolled":false,"vmCount":3,"runningVmCount":0,"agents":[{"name":"Ada","running":true},)"
            R"({"name":null,"running":false}],"templateCount":0,"otherComputerCount":0,"memorySaved":false,)"
            R"("cellConfigured":false,"cellPhase":"","detail":"","removalTargets":["/Users/a/x"],)"
            R"("privateNetworkInstalled":false,"guestNetworkInstalled":false,"systemRemovalTargets":[],)"
            R"("registrationRejected":false,"unsavedComputerCount":0,"unsavedConfirmationRequired":false,)"
            R"("companyComputer":false,"uninstallAllowed":true,"uninstallRequest":null})");
  // The one optional at the top level of the record: null while unset, a plain string once set,
  // with no wrapping object.
  p.uninstall_request = "pending";
  EXPECT_EQ(p.to_json()["uninstallRequest"], "pending");
}

// The groups must not overlap or lose a VM: the seven VMs split into 2 templates, 2 other
// computers and 3 Agents.
TEST(UninstallInventory, SortsEveryVmIntoOneGroupWithRosterNames) {
  // The state defaults to "stopped", so tpl and a1 are the running ones. Since tpl is a template,
  // only a1 shows up as a running Agent.
  const auto vm = [](std::string name, std::string role, bool managed, std::optional<std::string> owner,
                     std::optional<std::string> agent, std::string state = "stopped") {
    host_daemon::Vm v;
    v.name = std::move(name);
    v.role = std::move(role);
    v.managed = managed;
    v.owner_host_id = std::move(owner);
    v.agent_name = std::move(agent);
    v.vm_state = std::move(state);
    return v;
  };
  const std::vector<host_daemon::Vm> vms = {
      vm("quorl-golden", "agent", true, std::nullopt, std::nullopt),  // the golden image, whatever its role
      vm("tpl", "template", true, std::nullopt, std::nullopt, "running"),
      vm("a1", "agent", true, std::nullopt, "Ada", "running"),            // ours: no owner
      vm("a2", "agent", true, std::string(kHostId), "bob"),               // ours: our host id
      vm("a3", "agent", true, std::string(kHostId), "Cy"),                // display name equals the name
      vm("other-host", "agent", true, std::string("host_other"), "Dee"),  // another host's
      vm("mine", "agent", false, std::nullopt, std::nullopt),             // not managed
  };
  // Each entry tries one rule of the name map. Keys are lower-cased (Bob becomes bob) and display
  // names trimmed. An entry is left out when its display name says no more than the name itself,
  // as " CY " does for cy once trimmed and compared without case, or when it is blank, as for dee.
  const coordinator::Roster roster = {
      {.name = "ada", .display_name = "  Ada Lovelace "},
      {.name = "Bob", .display_name = "Robert"},
      {.name = "cy", .display_name = " CY "},
      {.name = "dee", .display_name = "   "},
  };
  const auto names = factory_uninstall::roster_display_names(roster);
  EXPECT_EQ(names, (std::map<std::string, std::string>{{"ada", "Ada Lovelace"}, {"bob", "Robert"}}));
  // VM agent names are looked up without regard to case, so "Ada" finds the key ada. Cy has no
  // entry in the map, and a3 therefore gets no name at all: the VM's own agent_name is not used as
  // a substitute.
  const auto inventory = factory_uninstall::uninstall_inventory(vms, std::string(kHostId), names);
  EXPECT_EQ(inventory.template_count, 2u);
  EXPECT_EQ(inventory.other_computer_count, 2u);
  EXPECT_EQ(inventory.agents, (std::vector<factory_uninstall::UninstallAgent>{
                                  {"Ada Lovelace", true}, {"Robert", false}, {std::nullopt, false}}));
  // Without a host id, owned VMs belong to someone else.
  const auto unenrolled = factory_uninstall::uninstall_inventory(vms, std::nullopt, names);
  // Only a1, which has no owner, is still ours. a2 and a3 carry a host id that can no longer be
  // matched, so they join the two others: 2 + 2 = 4. The template count does not depend on the
  // host id.
  EXPECT_EQ(unenrolled.agents.size(), 1u);
  EXPECT_EQ(unenrolled.other_computer_count, 4u);
}

// Changes one thing at a time, first the answer of the id program and then the home folder, and
// checks that each departure gets its own message. The steps build on each other: the folder
// changes stay in place to the end of the test.
TEST_F(UninstallHome, AcceptsOnlyARealOwnedFolderDirectlyUnderUsers) {
  EXPECT_EQ(home_error(), "ok 501");
  EXPECT_EQ(factory_uninstall::validated_home()->home, user_home());
  // Output and exit status of the fake id program. 499 is a valid number below the range of
  // ordinary accounts, while 501 passes. 4294967296 is 2^32, one more than a 32-bit id can hold,
  // and must be refused, not wrapped round to 0. The exit status counts before the output: "501"
  // with status 1 is still a failure. 502 is a valid account id, so that refusal comes from the
  // folder's ownership.
  const struct {
    std::string out;
    int status;
    std::string error;
  } ids[] = {
      {"499\n", 0, "Factory uninstall refuses to run as root or a system account"},
      {"0", 0, "Factory uninstall refuses to run as root or a system account"},
      {"4294967296", 0, "The local macOS user ID is invalid"},
      {"++501", 0, "The local macOS user ID is invalid"},
      {"", 0, "The local macOS user ID is invalid"},
      {"501", 1, "Could not identify the signed-in macOS user"},
      {"502", 0, "The macOS home directory is not a safe owned directory"},
  };
  for (const auto& c : ids) {
    tools.answer("id", c.out, c.status);
    EXPECT_EQ(home_error(), c.error) << c.out;
  }
  // Puts the accepted id back, so that the failures below come from the home folder.
  tools.answer("id", "501");

  // Replaces the fixture's home and leaves the new one in force, so a later bare home_error() is
  // judged against the home set last.
  const auto home_at = [&](const std::optional<fs::path>& home) {
    scoped_home.reset();
    scoped_home.emplace(home);
    return home_error();
  };
  // A link to the real folder.
  fs::create_directory_symlink(user_home(), root() / "Users/link");
  // The path sits directly under Users and leads to the folder accepted above, but its last
  // component is a link. What it resolves to does not help.
  EXPECT_EQ(home_at(root() / "Users/link"), "The macOS home directory is not a safe owned directory");
  // Not directly under /Users.
  fs::create_directories(root() / "Volumes/ada");
  EXPECT_EQ(home_at(root() / "Volumes/ada"), "Factory uninstall requires a standard /Users macOS account");
  EXPECT_EQ(home_at(root() / "Users"), "Factory uninstall requires a standard /Users macOS account");
  // A relative path is refused with the same message, even though its parts read like a standard
  // account.
  EXPECT_EQ(home_at(fs::path("Users/ada")), "Factory uninstall requires a standard /Users macOS account");
  EXPECT_EQ(home_at(std::nullopt), "The macOS home directory is unavailable");
  // A folder that does not exist is reported as a failed inspection followed by the system's own
  // error text, so only the start is compared.
  EXPECT_TRUE(home_at(root() / "Users/nobody").starts_with("inspect macOS home directory: ")) << home_error();
  // Redirected: /Users itself leads elsewhere.
  fs::rename(root() / "Users", root() / "RealUsers");
  fs::create_directory_symlink(root() / "RealUsers", root() / "Users");
  EXPECT_EQ(home_at(root() / "Users/ada"), "Factory uninstall refuses to follow a redirected home directory");
  // No id program at all.
  tools.missing("id");
  // The home is still the redirected one from the step before, yet the error is about the user ID:
  // the id is read before the home's path is judged.
  EXPECT_TRUE(home_error().starts_with("read local user ID: ")) << home_error();
}

// Counts add up as 19 fixed targets, then the side files found on disk, then the uv files. The
// fixed ones are listed whether or not they exist, since this home holds just the files written
// here.
TEST_F(UninstallHome, RemovalTargetsFollowTheUvMarkerAndTheOwnedSideFiles) {
  const fs::path h = user_home();
  test_support::write_text(h / "Library/LaunchAgents/ai.vantorhq.quorl-cell.plist.bak", "x");
  // A near miss: a side file needs a dot after the full plist name, so "plist.bak" is taken and
  // "plistx" is not. In the Logs folder, other.log is likewise left alone because it does not
  // belong to the host.
  test_support::write_text(h / "Library/LaunchAgents/ai.vantorhq.quorl-cell.plistx", "x");
  test_support::write_text(h / "Library/Logs/quorl-host-daemon.err.log", "x");
  test_support::write_text(h / "Library/Logs/other.log", "x");
  auto targets = factory_uninstall::removal_targets(h);
  // 19 fixed targets plus the two matching side files. Index 18 is the last fixed one, and the
  // side files follow it, those in LaunchAgents before those in Logs.
  ASSERT_EQ(targets.size(), 21u);
  EXPECT_EQ(targets.front(), h / ".quorl");
  EXPECT_EQ(targets[18], h / "Library/WebKit/com.trycua.lume");
  EXPECT_EQ(targets[19], h / "Library/LaunchAgents/ai.vantorhq.quorl-cell.plist.bak");
  EXPECT_EQ(targets[20], h / "Library/Logs/quorl-host-daemon.err.log");
  // uv may have been installed by the user, so its four paths are listed only when this marker
  // says the host brought it. They come after everything else: 21 + 4 = 25.
  test_support::write_text(h / ".quorl/host-installed-uv", "vantor-host-owned-v1\n");
  targets = factory_uninstall::removal_targets(h);
  ASSERT_EQ(targets.size(), 25u);
  EXPECT_EQ(std::vector(targets.end() - 4, targets.end()),
            (std::vector<fs::path>{h / ".local/bin/uv", h / ".local/bin/uvx", h / ".local/share/uv", h / ".cache/uv"}));
  const auto own = factory_uninstall::app_owned_targets_for(h);
  // The application's own targets are a separate list, which removal_targets() does not include;
  // the preview shows both together. It covers the Applications folder of the system as well as
  // the one in the home.
  ASSERT_EQ(own.size(), 11u);
  EXPECT_EQ(own[7], root() / "Applications/Vantor Host.app");
  EXPECT_EQ(own[10], h / "Applications/quorl-host.app");
}

// The first flag stands for the private network and the second for the guest network. The guest
// network brings two paths and the private network the other five, seven together; with neither,
// the list is empty and nothing outside the home is named.
TEST_F(UninstallHome, SystemTargetsFollowWhatIsPresent) {
  EXPECT_TRUE(factory_uninstall::system_removal_targets(false, false).empty());
  const auto guest = factory_uninstall::system_removal_targets(false, true);
  EXPECT_EQ(guest,
            (std::vector<std::string>{(root() / "Library/LaunchDaemons/ai.vantorhq.guest-network.plist").string(),
                                      (root() / "Library/Application Support/Vantor/GuestNetwork").string()}));
  const auto both = factory_uninstall::system_removal_targets(true, true);
  ASSERT_EQ(both.size(), 7u);
  EXPECT_EQ(both.back(), (root() / "Library/Logs/Vantor/wellmered.log").string());
}

TEST_F(UninstallPreview, AFreshMacIsReadyAndListsItsTargets) {
  const json p = shown();
  std::vector<std::string> keys;
  // Key order has to be read from the record's own ordered JSON. The plain json type that shown()
  // hands back sorts its keys by name, so it could not show a wrong order.
  const auto ordered = factory_uninstall::preview()->to_json();
  for (const auto& [key, value] : ordered.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"supported",
                                            "ready",
                                            "confirmationPhrase",
                                            "signedIn",
                                            "enrolled",
                                            "vmCount",
                                            "runningVmCount",
                                            "agents",
                                            "templateCount",
                                            "otherComputerCount",
                                            "memorySaved",
                                            "cellConfigured",
                                            "cellPhase",
                                            "detail",
                                            "removalTargets",
                                            "privateNetworkInstalled",
                                            "guestNetworkInstalled",
                                            "systemRemovalTargets",
                                            "registrationRejected",
                                            "unsavedComputerCount",
                                            "unsavedConfirmationRequired",
                                            "companyComputer",
                                            "uninstallAllowed",
                                            "uninstallRequest"}));
  // Ready without a sign-in: a Mac that is not enrolled has no Agents to save or pause, and no
  // Cell data waits for a backup.
  EXPECT_EQ(p["ready"], true);
  EXPECT_EQ(p["confirmationPhrase"], "uninstall vantor host");
  EXPECT_EQ(p["detail"], "Ready to back up local Cell data, park agents, and remove all Host-managed components.");
  EXPECT_EQ(p["memorySaved"], false);
  EXPECT_EQ(p["unsavedConfirmationRequired"], false);
  EXPECT_EQ(p["cellPhase"], "not_configured");
  EXPECT_EQ(p["uninstallRequest"], nullptr);
  // The home's fixed targets and the application's own ones, 30 in all. A fresh home has no side
  // files and no uv marker to add more.
  EXPECT_EQ(p["removalTargets"].size(), 19u + 11u);
  EXPECT_EQ(p["systemRemovalTargets"], json::array());
  // Leftover copies of the application are listed last.
  fs::create_directories(user_home() / "Applications/Vantor Host Backup.app");
  const json again = shown();
  EXPECT_GE(again["removalTargets"].size(), 19u + 11u);
}

// The same enrolled, signed-out Mac is previewed twice, with only the coordinator's answer to the
// host's own registration changed in between.
TEST_F(UninstallPreview, AnEnrolledSignedOutMacMustSignInUnlessItsRegistrationIsGone) {
  enroll();
  // The computer called tpl is not a template: its role decides, not its name. So a1, a2 and tpl
  // count as Agent computers and the unmanaged x as another one, which makes the 4 unsaved
  // computers below.
  list_vms(json::array(
      {vm("a1", "ada", "running"), vm("a2"), vm("tpl", std::nullopt), {{"name", "x"}, {"managed", false}}}));
  // A 403 is no proof that the registration is gone, so the Mac still counts as enrolled and the
  // sign-in is still required.
  fake.on("GET", std::string("/fleet/hosts/") + kHostId + "/livekit-desired", json_reply(403, R"({"detail":"no"})"));
  json p = shown();
  EXPECT_EQ(p["ready"], false);
  EXPECT_EQ(p["detail"], "Sign in first so Vantor can save your Agents' memory and pause them.");
  EXPECT_EQ(p["vmCount"], 4);
  EXPECT_EQ(p["runningVmCount"], 1);
  EXPECT_EQ(p["unsavedConfirmationRequired"], true);
  EXPECT_EQ(p["unsavedComputerCount"], 4) << "three Agent computers and one other, no template";
  EXPECT_EQ(p["memorySaved"], false);

  // A 401 for the host's own key means that the registration is no longer accepted. Removal
  // becomes possible without signing in, but memorySaved stays false: the Agents' memory is not
  // saved on this way.
  fake.on("GET", std::string("/fleet/hosts/") + kHostId + "/livekit-desired",
          json_reply(401, R"({"detail":"invalid or missing credentials"})"));
  p = shown();
  EXPECT_EQ(p["registrationRejected"], true);
  EXPECT_EQ(p["ready"], true);
  EXPECT_EQ(p["memorySaved"], false);
}

// A registration that cannot be read is reported, never shown as none: removal can neither pause
// the Agents nor take the registration out of the coordinator, so the computers here count as
// unsaved. The preview changes nothing. On a company computer, which cannot ask an Admin without its
// registration, removal waits for the repair.
TEST_F(UninstallPreview, ARefusedSettingsFileIsShownAndItsComputersCountAsUnsaved) {
  // The stored text holds a host id and a key, so each damaged form still contains traces of a
  // registration. The preview must neither use them nor report the Mac as never registered.
  const auto settings = host_config::config_path();
  const std::string stored = std::string(R"("api_key":"host_abc123.k","host_id":")") + kHostId + "\"";
  list_vms(json::array(
      {vm("a1", "ada", "running"), vm("a2"), vm("tpl", std::nullopt), {{"name", "x"}, {"managed", false}}}));
  // Runs each form signed out and then signed in, because an account does not help here: without a
  // readable host id there is nothing to pause or save through it. The verdict and the unsaved
  // count are the same in both passes.
  for (const bool signed_in : {false, true}) {
    if (signed_in) {
      sign_in();
      fake.on("GET", "/me", json_reply(200, "{}"));
    }
    for (const auto& form : test_support::refused_settings_forms(stored)) {
      SCOPED_TRACE(form.name + (signed_in ? ", signed in" : ", signed out"));
      // Clears whatever the form before left at this path, so that each form starts from nothing.
      fs::remove_all(settings);
      form.make(settings);
      // Taken after the damage and before the preview, to compare with the state afterwards.
      const std::string before = test_support::snapshot(settings);
      // Drops the requests of the earlier forms, so the count of zero below speaks for this form
      // alone.
      fake.clear_requests();
      const json p = shown();
      EXPECT_EQ(p["ready"], true);
      const std::string detail = p["detail"];
      // The detail is the refusal, which varies with the form, followed by this fixed ending.
      // Cutting the ending off leaves the refusal to be checked against the fault the form
      // introduced.
      const std::string after =
          " Uninstalling removes it with the rest, without pausing the Agents here first; Vantor keeps a "
          "registration it held until you remove this Mac in Vantor Console.";
      ASSERT_TRUE(detail.ends_with(after)) << detail;
      EXPECT_TRUE(
          test_support::is_settings_refusal(detail.substr(0, detail.size() - after.size()), settings, form.fault));
      EXPECT_EQ(p["signedIn"], signed_in);
      EXPECT_EQ(p["enrolled"], false);
      EXPECT_EQ(p["registrationRejected"], false);
      EXPECT_EQ(p["companyComputer"], false);
      EXPECT_EQ(p["memorySaved"], false);
      EXPECT_EQ(p["unsavedConfirmationRequired"], true);
      EXPECT_EQ(p["unsavedComputerCount"], 4) << "three Agent computers and one other";
      // The host id cannot be read from a refused file, so the coordinator is not asked about it,
      // even though the id can be seen in the damaged text.
      EXPECT_EQ(fake.requests("GET", std::string("/fleet/hosts/") + kHostId + "/livekit-desired").size(), 0u);
      EXPECT_EQ(test_support::snapshot(settings), before);
      // Besides leaving the file as it was, the preview must not put a set-aside copy next to it.
      // Looking at what removal would do is not a repair.
      EXPECT_EQ(test_support::set_aside_beside(settings), std::vector<fs::path>{});
    }
  }
  service->on("GET", "/enrollment",
              fakes::HostServiceReply::json(200, R"({"state":"approved","source":"mdm","workspace_name":"Acme"})"));
  // With an approved company enrollment the refusal stands alone in the detail, without the ending
  // about uninstalling anyway, because removal is held until the settings are repaired.
  for (const auto& form : test_support::refused_settings_forms(stored)) {
    SCOPED_TRACE(form.name + ", company");
    fs::remove_all(settings);
    form.make(settings);
    const json p = shown();
    EXPECT_EQ(p["ready"], false);
    EXPECT_EQ(p["companyComputer"], true);
    EXPECT_EQ(p["unsavedConfirmationRequired"], false);
    EXPECT_TRUE(test_support::is_settings_refusal(p["detail"].get<std::string>(), settings, form.fault));
  }
}

// A coordinator that fails with a 500 says nothing about the session, so the Mac still counts as
// signed in and the roster is still asked for names. Only a 401 to /me means that the session
// itself was refused.
TEST_F(UninstallPreview, ACoordinatorThatCannotBeReachedKeepsTheSession) {
  enroll();
  sign_in();
  fake.on("GET", "/me", json_reply(500, "{}"));
  list_vms(json::array({vm("a1", "ada")}));
  fake.on("GET", "/me/agents", json_reply(200, R"({"agents":[{"name":"ada","display_name":"Ada L."}]})"));
  fake.on("GET", std::string("/fleet/hosts/") + kHostId, json_reply(200, "{}"));
  json p = shown();
  EXPECT_EQ(p["signedIn"], true);
  EXPECT_EQ(p["ready"], true);
  EXPECT_EQ(p["agents"], json::parse(R"([{"name":"Ada L.","running":false}])"));
  EXPECT_EQ(p["memorySaved"], true);
  // A refused session is dropped.
  fake.on("GET", "/me", json_reply(401, "{}"));
  p = shown();
  EXPECT_EQ(p["signedIn"], false);
  // Signed out, the roster can no longer be read, so the same VM loses its display name and is
  // listed with null instead of "ada".
  EXPECT_EQ(p["agents"], json::parse(R"([{"name":null,"running":false}])"));
}

// The VM has no agent name, so no roster entry could match it and the request would only cost time
// out of the preview's deadline.
TEST_F(UninstallPreview, TheRosterIsAskedOnlyForNamedAgents) {
  sign_in();
  fake.on("GET", "/me", json_reply(200, "{}"));
  list_vms(json::array({vm("a1")}));
  shown();
  EXPECT_TRUE(fake.requests("GET", "/me/agents").empty());
}

TEST_F(UninstallPreview, TheCellAndTheCompanyDecide) {
  // The Cell's phase decides, not the mere presence of a Cell: of these phases only recovery_hold
  // holds the removal. In the last row there is no setup file, and its "x" merely labels a
  // failure.
  const struct {
    bool configured;
    std::string phase;
    bool ready;
  } phases[] = {
      {true, "managed", true}, {true, "not_configured", true}, {true, "recovery_hold", false}, {false, "x", true}};
  const factory_uninstall_test::HostedCell cell(fake);
  const fs::path state = cell_setup::setup_path().value();
  for (const auto& c : phases) {
    if (c.configured)
      factory_uninstall_test::HostedCell::host_in(c.phase);
    else
      fs::remove(state);
    EXPECT_EQ(shown()["ready"], c.ready) << c.phase;
  }
  factory_uninstall_test::HostedCell::host_in("managed");
  // A setup file that the group can read is not trusted for its phase. The whole preview then
  // fails with an error, unlike the refused host settings above, which still give a preview.
  fs::permissions(state, fs::perms::group_read, fs::perm_options::add);
  EXPECT_EQ(factory_uninstall::factory_uninstall_preview().error(),
            "Customer Cell setup state is not a private regular file");
  // Takes the readable file away, since it would make the previews below fail too.
  fs::remove(state);
  // The coordinator's "person" outweighs the host service's approved company enrollment.
  enroll();
  sign_in();
  fake.on("GET", "/me", json_reply(200, "{}"));
  service->on("GET", "/enrollment",
              fakes::HostServiceReply::json(200, R"({"state":"approved","source":"mdm","workspace_name":"Acme"})"));
  fake.on("GET", "/me/hosts",
          json_reply(200, json{{"hosts", {{{"host_id", kHostId}, {"ownership", "person"}}}}}.dump()));
  EXPECT_EQ(shown()["companyComputer"], false);
  // The same host without an ownership. The account now leaves the question open, so the host
  // service's approved enrollment decides, and the answer turns from personal to company.
  fake.on("GET", "/me/hosts", json_reply(200, json{{"hosts", {{{"host_id", kHostId}}}}}.dump()));
  fake.on("GET", std::string("/fleet/hosts/") + kHostId + "/uninstall-request",
          json_reply(200, R"({"state":"pending"})"));
  const json company = shown();
  EXPECT_EQ(company["companyComputer"], true);
  EXPECT_EQ(company["memorySaved"], true);
  EXPECT_EQ(company["uninstallRequest"], "pending");
  EXPECT_EQ(company["detail"],
            "This is a company computer, so an Admin in your workspace approves removing Vantor Host first.");
  // A company policy that forbids removal.
  prefs->set("ai.vantor.host", "AllowUninstall", {false});
  EXPECT_EQ(shown()["detail"], "Your company doesn't allow removing Vantor Host from this computer.");
}

TEST_F(UninstallPreview, AHostServiceThatNeverAnswersCountsAsEmpty) {
  // Shortens the wait for each held answer, so that the test does not sit through the full limits.
  factory_uninstall::ScopedHostServiceLimit limit(std::chrono::milliseconds(200));
  for (const char* path : {"/vms", "/enrollment", "/controls"})
    service->on("GET", path, fakes::HostServiceReply::hold());
  const json p = shown();
  EXPECT_EQ(p["vmCount"], 0);
  EXPECT_EQ(p["companyComputer"], false) << "not enrolled: nobody to ask";
  // Silence about the controls is not read as a ban: removal counts as forbidden only when a
  // policy says so.
  EXPECT_EQ(p["uninstallAllowed"], true);
}

// Whether an Admin must approve rests on the computer's ownership: an answer neither the coordinator
// nor the host service gave is never taken for a personal computer. The preview still shows what
// removal would do, holds it (not ready), and names the way on that works in that state: signing in
// when signed out (the account tells for any computer, the host service only for a company one),
// starting the host service when it does not answer, and, when it answered without saying (it
// already runs, so a start changes nothing), a fresh start of it.
TEST_F(UninstallPreview, OwnershipThatCannotBeReadHoldsTheRemovalAndNamesTheWayOn) {
  factory_uninstall::ScopedHostServiceLimit limit(std::chrono::milliseconds(200));
  fake.on("GET", std::string("/fleet/hosts/") + kHostId + "/livekit-desired", json_reply(403, "{}"));
  const auto approved = fakes::HostServiceReply::json(200, R"({"state":"approved","source":"mdm"})");
  // With no ownership given, the key is left out altogether. The host is then known to the
  // account, but whose computer it is stays open.
  const auto listed = [](std::optional<std::string> ownership) {
    json host = {{"host_id", kHostId}};
    if (ownership) host["ownership"] = *ownership;
    return json_reply(200, json{{"hosts", {host}}}.dump());
  };
  // Common start of the four messages for an unknown ownership. The loop uses it again afterwards,
  // to tell that the question has been settled.
  const std::string cannot_tell =
      "Vantor can't tell whether this Mac belongs to a company, which decides who approves removing it";
  const std::string sign_in_first =
      cannot_tell +
      ". Sign in, then try again. On a company computer, starting or reinstalling the Host "
      "background service works too: it knows your company's enrollment.";
  const std::string sign_in_as_answered =
      cannot_tell + ": the Host background service answered without saying. Sign in, then try again.";
  const std::string service_only = cannot_tell +
                                   ": your account doesn't say, and the Host background service isn't answering. "
                                   "Start or reinstall the Host background service, then try again.";
  const std::string fresh_start = cannot_tell +
                                  ": your account doesn't say, and the Host background service answered without "
                                  "saying. Try again in a moment, or restart this Mac so that the Host background "
                                  "service starts afresh.";
  // A new service takes the place of the old one, with none of its earlier answers. It lists its
  // one VM whatever the enrollment answer is, so a failing or held enrollment does not hide what
  // removal would do.
  const auto start_service = [&](fakes::HostServiceReply enrollment) {
    service.emplace();
    service->on("GET", "/enrollment", std::move(enrollment));
    service->on("GET", "/vms", fakes::HostServiceReply::json(200, json{{"vms", {vm("a1", "ada")}}}.dump()));
  };
  // The way each sentence names, taken: signing in to an account that says this is a personal
  // computer; a host service that starts and answers for a company computer; the same service
  // started afresh, now keeping no company enrollment.
  enum class Way { none, sign_in, start_service, fresh_start };
  const struct {
    const char* what;
    bool signed_in;
    fakes::Reply hosts;
    // The host service's answer to GET /enrollment; none: not running.
    std::optional<fakes::HostServiceReply> enrollment;
    // Whether it is a company computer; none: unknown, and the preview names the way on.
    std::optional<bool> company;
    std::string detail;  // for an unknown ownership
    Way way = Way::none;
  } cases[] = {
      {"signed out, the host service holds its answer",
       false,
       listed({}),
       fakes::HostServiceReply::hold(),
       {},
       sign_in_first,
       Way::sign_in},
      {"signed out, the host service is not running", false, listed({}), {}, {}, sign_in_first, Way::sign_in},
      {"signed out, a company computer's host service is not running",
       false,
       listed({}),
       {},
       {},
       sign_in_first,
       Way::start_service},
      {"signed out, the host service answers no record",
       false,
       listed({}),
       fakes::HostServiceReply::json(200, R"({"state":"enrolled?"})"),
       {},
       sign_in_as_answered,
       Way::sign_in},
      {"signed out, the host service fails",
       false,
       listed({}),
       fakes::HostServiceReply::json(500, "{}"),
       {},
       sign_in_as_answered,
       Way::sign_in},
      {"the host list fails, and the host service too",
       true,
       json_reply(500, "{}"),
       fakes::HostServiceReply::json(500, "{}"),
       {},
       fresh_start,
       Way::fresh_start},
      {"the host list names no ownership, the host service answers no record",
       true,
       listed({}),
       fakes::HostServiceReply::json(200, R"({"state":7})"),
       {},
       fresh_start,
       Way::fresh_start},
      {"the host list names no ownership, the host service is not running",
       true,
       listed({}),
       {},
       {},
       service_only,
       Way::start_service},
      {"the host list names no ownership, the host service holds",
       true,
       listed({}),
       fakes::HostServiceReply::hold(),
       {},
       service_only,
       Way::start_service},
      // Answers, either way.
      {"signed out, the host service keeps no company enrollment", false, listed({}),
       fakes::HostServiceReply::json(404, R"({"error":"not_found"})"), false, ""},
      {"signed out, not enrolled with a company", false, listed({}),
       fakes::HostServiceReply::json(200, R"({"state":"not_enrolled"})"), false, ""},
      {"signed out, approved", false, listed({}), approved, true, ""},
      {"the host list fails, the host service answers", true, json_reply(500, "{}"), approved, true, ""},
      {"the host list decides, the host service not running", true, listed("person"), {}, false, ""},
  };
  // Every case previews once for the verdict. If the ownership is unknown, it then takes the way
  // that the message names and previews again, to prove that the advice works in just that state.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Starts each case from an empty data folder, so that no session or registration carries over
    // from the case before.
    fs::remove_all(data_dir());
    enroll();
    sign_in();
    service.reset();
    if (c.enrollment) start_service(*c.enrollment);
    // The sign-in above is done in every case; it is this answer that makes a case signed in (200)
    // or signed out (401).
    fake.on("GET", "/me", c.signed_in ? json_reply(200, "{}") : json_reply(401, "{}"));
    fake.on("GET", "/me/hosts", c.hosts);
    fake.on("GET", std::string("/fleet/hosts/") + kHostId + "/uninstall-request",
            json_reply(200, R"({"state":"none"})"));
    const auto p = factory_uninstall::factory_uninstall_preview();
    ASSERT_TRUE(p) << p.error();
    EXPECT_EQ((*p)["signedIn"], c.signed_in);
    // An unknown ownership is shown as false, the same as a personal computer. What keeps it from
    // passing for one is the pair checked below: not ready, and a detail that says the answer is
    // missing.
    EXPECT_EQ((*p)["companyComputer"], c.company.value_or(false));
    if (c.company) continue;
    EXPECT_EQ((*p)["ready"], false);
    EXPECT_EQ((*p)["detail"], c.detail);
    EXPECT_EQ((*p)["uninstallRequest"], nullptr) << "only a company computer asks";
    if (c.enrollment) {
      EXPECT_EQ((*p)["vmCount"], 1) << "what removal would do is still shown";
    }
    switch (c.way) {
      case Way::none: break;
      case Way::sign_in:
        // The account now accepts the session and says "person", which settles the question even
        // where the host service stays silent.
        fake.on("GET", "/me", json_reply(200, "{}"));
        fake.on("GET", "/me/hosts", listed("person"));
        break;
      case Way::start_service: start_service(approved); break;
      case Way::fresh_start: start_service(fakes::HostServiceReply::json(404, R"({"error":"not_found"})")); break;
    }
    const auto after = factory_uninstall::factory_uninstall_preview();
    ASSERT_TRUE(after) << after.error();
    // Only the common start is ruled out. What the second preview says instead depends on the way
    // taken.
    EXPECT_FALSE((*after)["detail"].get<std::string>().starts_with(cannot_tell)) << (*after)["detail"];
    // Starting the service brings an approved company enrollment. The other two ways end with a
    // personal computer: the account says so, or the service keeps no enrollment.
    EXPECT_EQ((*after)["companyComputer"], c.way == Way::start_service);
  }

  // A refused settings file has no host id for the account to look up: only forgetting the old
  // registration, or a host service that answers, tells.
  service.reset();
  const auto settings = host_config::config_path();
  fs::remove(settings);
  // Cut off in the middle of the object, so the file is damaged and holds no usable host id.
  test_support::write_text(settings, "{\"host_id\":");
  fake.on("GET", "/me", json_reply(200, "{}"));
  const auto refused = factory_uninstall::factory_uninstall_preview();
  ASSERT_TRUE(refused) << refused.error();
  EXPECT_EQ((*refused)["ready"], false);
  const std::string detail = (*refused)["detail"];
  EXPECT_TRUE(detail.starts_with("the host settings file " + settings.string() + " is damaged")) << detail;
  // The refusal opens the detail and the way on closes it. Signing in is not offered, although the
  // session is accepted: without a host id the account has nothing to look up.
  EXPECT_TRUE(
      detail.ends_with(" With the Host background service not answering either, Vantor can't tell whether "
                       "this Mac belongs to a company, which decides who approves removing it. Forget the old "
                       "registration, or start or reinstall the Host background service, then try again."))
      << detail;
  // A host service that answered without saying already runs: a fresh start of it is named, not a start.
  start_service(fakes::HostServiceReply::json(500, "{}"));
  const auto unsaid = factory_uninstall::factory_uninstall_preview();
  ASSERT_TRUE(unsaid) << unsaid.error();
  EXPECT_EQ((*unsaid)["ready"], false);
  EXPECT_TRUE((*unsaid)["detail"].get<std::string>().ends_with(
      " The Host background service answered without saying either, so Vantor can't tell whether this Mac belongs "
      "to a company, which decides who approves removing it. Forget the old registration, or restart this Mac so "
      "that the Host background service starts afresh, then try again."))
      << (*unsaid)["detail"];
  start_service(fakes::HostServiceReply::json(404, R"({"error":"not_found"})"));
  const auto restarted = factory_uninstall::factory_uninstall_preview();
  ASSERT_TRUE(restarted) << restarted.error();
  // A 404 is a real answer, no company enrollment, so the advice to try again has to go. The
  // refusal itself remains, since the file is still damaged.
  EXPECT_FALSE((*restarted)["detail"].get<std::string>().ends_with("then try again.")) << (*restarted)["detail"];
  // Stops the service once more, so that the last step rests on forgetting the registration alone.
  // Without a registration there is nobody to ask, and a silent service no longer holds the
  // removal.
  service.reset();
  ASSERT_TRUE(coordinator_commands::forget_enrollment());
  const auto forgotten = factory_uninstall::factory_uninstall_preview();
  ASSERT_TRUE(forgotten) << forgotten.error();
  EXPECT_EQ((*forgotten)["ready"], true) << "forgetting the old registration was the way on";
}

// The preview's one deadline is the sum of its reads' limits: at their longest waits it hears every
// peer, and a coordinator that never answers holds it for that deadline and no longer.
TEST_F(UninstallPreview, AnswersWithinItsDeadlineHearingEveryPeerAtItsLongestWaits) {
  using std::chrono::milliseconds;
  // Each peer answers this much before its limit runs out: late enough to use up nearly all of it,
  // early enough for the answer to count.
  static constexpr milliseconds kJustUnder{100};
  // Time moves only when the test advances it, so minutes of waiting pass at once. The clock is
  // declared before the handlers that hold a reference to it.
  clocks::FakeClock clock{false, std::chrono::system_clock::now()};
  clocks::ScopedClock scoped_clock{clock};
  enroll();
  sign_in();
  const auto after = [&](milliseconds limit, fakes::Reply reply) {
    return [&clock, limit, reply](const fakes::RecordedRequest&) {
      // Moving the clock before the reply is returned lets the time pass while the preview is
      // still waiting for this request. With a limit of 5 seconds, for example, the reply would
      // arrive after 4.9.
      clock.advance(limit - kJustUnder);
      return reply;
    };
  };
  const milliseconds account = coordinator::kCommandLimit;
  fake.on("GET", "/me", after(account, json_reply(200, "{}")));
  fake.on("GET", "/me/agents",
          after(factory_uninstall::kCoordinatorReadLimit,
                json_reply(200, R"({"agents":[{"name":"ada","display_name":"Ada L."}]})")));
  // The host list gives no ownership, so the host service's enrollment decides.
  fake.on("GET", "/me/hosts", after(account, json_reply(200, json{{"hosts", {{{"host_id", kHostId}}}}}.dump())));
  fake.on("GET", std::string("/fleet/hosts/") + kHostId + "/uninstall-request",
          after(coordinator::kUninstallRequestLimit, json_reply(200, R"({"state":"pending"})")));
  // The Cell's supervisor holds the status through its start gate.
  const factory_uninstall_test::HostedCell cell(fake);
  factory_uninstall_test::HostedCell::host_in("managed");
  // The supervisor's status call uses up its time in the same way, so the Cell's share of the
  // deadline is counted too.
  cell.supervisor->on_status = [&clock] { clock.advance(factory_uninstall::kCellStatusLimit - kJustUnder); };
  const std::map<std::string, std::string> service_replies = {
      {"/vms", json{{"vms", {vm("a1", "ada")}}}.dump()},
      {"/controls", host_config::HostControls{}.to_json().dump()},
      {"/enrollment", R"({"state":"approved","source":"mdm","workspace_name":"Acme"})"}};
  // Each of the three paths has a prepared body, and at() throws for any other, so a read added to
  // the preview needs a reply here and its own share of the deadline.
  service->respond_with([&](const fakes::HostServiceRequest& request) -> std::optional<fakes::HostServiceReply> {
    clock.advance(factory_uninstall::kHostServiceReadLimit - kJustUnder);
    return fakes::HostServiceReply::json(200, service_replies.at(request.path));
  });

  const auto started = clock.steady_now();
  const json p = shown();
  // Measured on the fake clock, so this is the sum of the waits above and not the time the test
  // takes. A new read, or a longer limit without a matching kPreviewLimit, would break it or cost
  // the last read its answer.
  EXPECT_LE(clock.steady_now() - started, factory_uninstall::kPreviewLimit);
  EXPECT_EQ(p["agents"], json::parse(R"([{"name":"Ada L.","running":false}])"));
  EXPECT_EQ(p["companyComputer"], true);
  EXPECT_EQ(p["uninstallRequest"], "pending") << "the last read, at the end of the deadline";
  // One request for each of the three paths. A repeated read would use its limit twice.
  EXPECT_EQ(service->request_count(), 3u);

  // A coordinator that takes the first request and never answers, calls that would otherwise
  // wait ten minutes: the deadline alone ends the preview. Whether this computer belongs to a
  // company is then unread, and the verdict says so rather than show it as personal.
  cell.supervisor->on_status = nullptr;
  // Raises the limit of a single call far above the preview's own, so that no call's timeout can
  // end the wait in place of the deadline.
  const http::ScopedDefaultTimeLimit calls_alone{std::chrono::minutes(10)};
  fake.on("GET", "/me", fakes::Reply{.delay = std::chrono::hours(1)});
  // Runs on another thread because the preview blocks until the clock moves, and this thread is
  // the one that moves it.
  auto answer = std::async(std::launch::async, [] { return factory_uninstall::factory_uninstall_preview(); });
  ASSERT_TRUE(fake.wait_for_requests(fake.requests().size() + 1));
  // One second short of the deadline the preview must still be waiting. The 200 milliseconds are
  // real time, given to a preview that would wrongly finish early.
  clock.advance(factory_uninstall::kPreviewLimit - std::chrono::seconds(1));
  EXPECT_EQ(answer.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  // This last second brings the clock exactly to the deadline. The 60 real seconds below only
  // bound the wait for the thread to finish.
  clock.advance(std::chrono::seconds(1));
  ASSERT_EQ(answer.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  const auto held = answer.get();
  // Running out of time still gives a preview, not an error: what was not heard is treated as
  // unknown, and removal is held.
  ASSERT_TRUE(held) << held.error();
  EXPECT_EQ((*held)["ready"], false);
  EXPECT_TRUE(
      (*held)["detail"].get<std::string>().starts_with("Vantor can't tell whether this Mac belongs to a "
                                                       "company"))
      << (*held)["detail"];
}

// One file or folder of a network is enough to count it as installed, and then its full set of
// paths is listed, present or not. The guest network's plist gives 2 paths, and the Vantor log
// folder adds the private network's 5.
TEST_F(UninstallPreview, SystemPathsFollowWhatIsInstalled) {
  test_support::write_text(root() / "Library/LaunchDaemons/ai.vantorhq.guest-network.plist", "x");
  json p = shown();
  EXPECT_EQ(p["guestNetworkInstalled"], true);
  EXPECT_EQ(p["privateNetworkInstalled"], false);
  EXPECT_EQ(p["systemRemovalTargets"].size(), 2u);
  fs::create_directories(root() / "Library/Logs/Vantor");
  p = shown();
  EXPECT_EQ(p["privateNetworkInstalled"], true);
  EXPECT_EQ(p["systemRemovalTargets"].size(), 7u);
}

}  // namespace
