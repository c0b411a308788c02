/*
 * Checks reading and saving the host controls, with and without a host service. A read asks the
 * service and falls back to the local settings file; a save goes either to that file or to the
 * service, depending on whether this computer is enrolled or a service is there. A save through
 * the service first reads its controls to learn which keys it knows, then posts the new controls
 * with the expected ones. Company limits and a running removal are checked before that, and
 * stop_learning is built from one read and one save.
 */
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/foundation/host_config.h"
#include "app/foundation/removal_flag.h"
#include "app/host_service/host_controls_commands.h"
#include "app/platform/fake/fake_managed_prefs.h"
#include "common/files.h"
#include "tests/fakes/host_service.h"
#include "tests/support/sized_record.h"
#include "tests/support/temp_dir.h"

namespace {

using fakes::FakeHostService;
using fakes::HostServiceReply;
using host_config::HostControls;
using nlohmann::json;
namespace cmd = host_controls_commands;
namespace prefs = platform::managed_prefs;

// ENOENT in the middle means that the socket file is absent.
const std::string kUnreachable = "host daemon not reachable (No such file or directory) \u2014 is it running?";

class HostControlsCommandsTest : public test_support::TempHomeTest {
 protected:
  HostControlsCommandsTest() : company_(std::make_shared<prefs::MemorySource>()), scoped_company_(company_) {}

  // The company caps this Mac at one Agent.
  void cap_slots_at_one() { company_->set("ai.vantor.host", "SlotCapacity", prefs::Value{prefs::Integer{1}}); }
  // A failed ASSERT inside a helper ends only the helper: the calling test would go on, already
  // marked as failed.
  static void enroll() { ASSERT_TRUE(host_config::write_obj(json{{"host_id", "host-1"}})); }

  // Declared before scoped_company_, which is initialised from it. The test keeps its own pointer
  // so that it can set preferences while the source is installed.
  std::shared_ptr<prefs::MemorySource> company_;
  prefs::ScopedSource scoped_company_;
};

// The controls as a host service would send them, with or without the apprentice and company keys.
std::string service_controls(bool with_apprentice, bool with_managed, std::uint8_t slots = 2) {
  // Starts from the complete default controls and removes keys, so a test can imitate a service
  // that does not know them. The default of 2 slots equals that of HostControls.
  HostControls c;
  c.slotCapacity = slots;
  json v = c.to_json();
  if (!with_apprentice)
    for (const char* k : {"apprenticeMode", "apprenticeUntil", "apprenticeGeneration", "apprenticePausedUntil",
                          "apprenticeExcludedApps", "apprenticeKeepThumbnails"})
      v.erase(k);
  if (!with_managed) v.erase("managed");
  return v.dump();
}

TEST_F(HostControlsCommandsTest, WithoutHostServiceTheApplicationOwnsTheControls) {
  EXPECT_EQ(cmd::host_controls(), host_config::controls());

  HostControls next = host_config::controls();
  next.slotCapacity = 1;
  // The expected value differs from what is stored, 0 against 2, and the save still succeeds.
  HostControls stale = next;
  stale.slotCapacity = 0;  // the local path does not compare the expected value
  auto saved = cmd::update_host_controls(next, stale);
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(saved->slotCapacity, 1);
  EXPECT_EQ(host_config::controls().slotCapacity, 1);
  EXPECT_EQ(cmd::host_controls()->slotCapacity, 1);
}

// Enrolment alone changes who owns the controls. Reading may still fall back to the local file,
// but a save must reach the service, and a failed one leaves the local value at 2.
TEST_F(HostControlsCommandsTest, EnrolledWithoutSocketReadsLocallyButCannotSave) {
  enroll();
  EXPECT_EQ(cmd::host_controls(), host_config::controls());
  HostControls next = host_config::controls();
  next.slotCapacity = 1;
  auto saved = cmd::update_host_controls(next, host_config::controls());
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), kUnreachable);
  EXPECT_EQ(host_config::controls().slotCapacity, 2);
}

TEST_F(HostControlsCommandsTest, ReadingFromTheHostService) {
  cap_slots_at_one();
  FakeHostService service;
  // Without its own company fields the preferences are laid over the service's controls.
  service.on("GET", "/controls", HostServiceReply::json(200, service_controls(true, false, 4)));
  // The service sends 4 slots and the company allows 1, so the overlay lowers the value to 1 and
  // marks the controls as managed.
  auto overlaid = *cmd::host_controls();
  EXPECT_TRUE(overlaid.managed);
  EXPECT_EQ(overlaid.slotCapacity, 1);
  // With a "managed" key the controls are taken as sent.
  service.on("GET", "/controls", HostServiceReply::json(200, service_controls(true, true, 4)));
  auto as_sent = *cmd::host_controls();
  // The company limit of 1 is still set here, but the service's own managed field, false in this
  // reply, wins and the 4 stays.
  EXPECT_FALSE(as_sent.managed);
  EXPECT_EQ(as_sent.slotCapacity, 4);

  // Every failure falls back to the local controls.
  for (const auto& reply :
       {HostServiceReply::json(500, service_controls(true, true, 4)), HostServiceReply::json(200, "not json"),
        HostServiceReply::json(200, R"({"slotCapacity":"x"})"), HostServiceReply::close_without_reply()}) {
    // The first reply has a readable body with 4 slots under status 500. The local controls do not
    // hold a 4, so using the body despite the status would show.
    service.on("GET", "/controls", reply);
    EXPECT_EQ(cmd::host_controls(), host_config::controls());
  }
}

// A settings file that is there but refused is reported wherever the local controls are read: alone,
// as the fallback of a host service that fails, and by stop_learning. A file at the cap still reads.
TEST_F(HostControlsCommandsTest, RefusedSettingsFileIsReportedNotShownAsDefaults) {
  const std::string path = host_config::config_path().string();
  const struct {
    const char* name;
    std::string text;
    // Only the beginning of the message. For text that is not JSON, the parser's own wording
    // follows and is not compared.
    std::string error;
  } refused[] = {
      {"one byte over the cap", test_support::object_of_size(R"("slot_capacity":1)", files::kRecordLimit + 1),
       "the host settings file " + path + " cannot be read: too large: more than 4194304 bytes"},
      {"not JSON", "{\"slot_capacity\":", "the host settings file " + path + " is damaged: "},
      {"not an object", "[1]", "the host settings file " + path + " is damaged: not a JSON object"},
  };
  FakeHostService service;
  // The service always fails in this test, so its reads end at the local file.
  service.on("GET", "/controls", HostServiceReply::json(500, "{}"));
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    test_support::write_text(host_config::config_path(), c.text);
    // Both reads are made before the loop body runs, so each sees the file just written.
    for (const auto& read : {cmd::host_controls(), cmd::host_controls_within(std::nullopt)}) {
      ASSERT_FALSE(read);
      EXPECT_TRUE(read.error().starts_with(c.error)) << read.error();
    }
    // stop_learning starts from a read, so a refused file ends it with the same message. Going on
    // from defaults would save values the user never chose.
    auto stop = cmd::stop_learning();
    ASSERT_FALSE(stop);
    EXPECT_TRUE(stop.error().starts_with(c.error)) << stop.error();
  }

  test_support::write_text(host_config::config_path(),
                           test_support::object_of_size(R"("slot_capacity":1)", files::kRecordLimit));
  auto at_cap = cmd::host_controls();
  ASSERT_TRUE(at_cap) << at_cap.error();
  // 1 differs from the default of 2, so this shows that the file of exactly 4194304 bytes was
  // really read.
  EXPECT_EQ(at_cap->slotCapacity, 1);
  // No file at all is still the defaults.
  std::filesystem::remove(host_config::config_path());
  EXPECT_EQ(cmd::host_controls(), host_config::controls());
}

TEST_F(HostControlsCommandsTest, SavingThroughTheHostService) {
  FakeHostService service;
  // The expected controls are the defaults with 2 slots and the new ones ask for 3, so the two can
  // be told apart in the posted body.
  HostControls expected;
  HostControls next = expected;
  next.slotCapacity = 3;
  next.apprenticeMode = "on";
  next.apprenticeUntil = 1'900'000'000;

  struct Case {
    std::string name;
    HostServiceReply get_reply, post_reply;
    bool apprentice_sent;
    std::string result;  // "ok" or the message
  };
  HostControls stored = next;
  stored.slotCapacity = 3;
  const std::string stored_body = stored.to_json().dump();
  const std::string blank = R"({"error":"invalid_controls","detail":"  "})";
  // The reply to the read decides whether the apprentice keys are sent. A 503 counts as not
  // knowing them even though its body contains them. On a refusal, a detail with text is returned
  // as it is, spaces included; a blank one or a body that is not JSON gives the status code and
  // the whole body.
  const std::vector<Case> cases = {
      {"apprentice kept", HostServiceReply::json(200, service_controls(true, true)),
       HostServiceReply::json(200, stored_body), true, "ok"},
      {"service without apprentice settings", HostServiceReply::json(200, service_controls(false, true)),
       HostServiceReply::json(200, stored_body), false, "ok"},
      {"unreadable read means no apprentice keys", HostServiceReply::json(503, service_controls(true, true)),
       HostServiceReply::json(200, stored_body), false, "ok"},
      {"refused with detail", HostServiceReply::json(200, service_controls(true, true)),
       HostServiceReply::json(400, R"({"error":"invalid_controls","detail":" Changed elsewhere. "})"), true,
       " Changed elsewhere. "},
      {"refused with blank detail", HostServiceReply::json(200, service_controls(true, true)),
       HostServiceReply::json(400, blank), true, "daemon controls -> 400: " + blank},
      {"conflict", HostServiceReply::json(200, service_controls(true, true)), HostServiceReply::json(409, "stale"),
       true, "daemon controls -> 409: stale"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service.on("GET", "/controls", c.get_reply);
    service.on("POST", "/controls", c.post_reply);
    auto saved = cmd::update_host_controls(next, expected);
    // One comparison covers both outcomes: a success becomes "ok", a failure its message.
    EXPECT_EQ(saved ? "ok" : saved.error(), c.result);
    if (saved) {
      EXPECT_EQ(*saved, stored);
    }
    // The save reads before it posts, so the last request is the POST. It is sent in every row,
    // even after a failed read.
    const auto post = service.last_request();
    ASSERT_TRUE(post);
    ASSERT_EQ(post->method, "POST");
    const json body = json::parse(post->body);
    EXPECT_EQ(body["slotCapacity"], 3);
    // The expected controls travel with the new ones, which lets the service notice that its own
    // have changed in the meantime.
    EXPECT_EQ(body["expectedControls"]["slotCapacity"], 2);
    EXPECT_EQ(body.contains("apprenticeMode"), c.apprentice_sent);
    // The same keys are left out on both sides, so a service without apprentice settings does not
    // receive them inside the expected controls either.
    EXPECT_EQ(body["expectedControls"].contains("apprenticeMode"), c.apprentice_sent);
    // The controls are saved without the company's marking, whatever the read returned.
    EXPECT_FALSE(body.contains("managed"));
  }
  // Nothing was written locally on any of these paths.
  EXPECT_FALSE(std::filesystem::exists(host_config::config_path()));

  // Accepted, but the answer does not read as controls: the reader's text.
  service.on("POST", "/controls", HostServiceReply::json(200, R"({"slotCapacity":"three"})"));
  auto unreadable = cmd::update_host_controls(next, expected);
  ASSERT_FALSE(unreadable);
  // Compared with the reader's own error for the same text, so nothing may be added in front of
  // it.
  EXPECT_EQ(unreadable.error(), HostControls::from_json_text(R"({"slotCapacity":"three"})").error());
}

TEST_F(HostControlsCommandsTest, CompanyCheckAndRemovalComeFirst) {
  cap_slots_at_one();
  FakeHostService service;
  service.on("GET", "/controls", HostServiceReply::json(200, service_controls(true, true, 1)));
  HostControls current = *cmd::host_controls();
  HostControls next = current;
  // One more than the company allows. The limit comes from the preferences set above, and the
  // refusal names it.
  next.slotCapacity = 2;
  auto refused = cmd::update_host_controls(next, current);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Your company allows at most 1 Agent on this computer.");

  factory_uninstall::set_uninstalling(true);
  const std::size_t before = service.request_count();
  // Saving the unchanged controls stays within the company limit, so only the removal can refuse
  // this call.
  auto removing = cmd::update_host_controls(current, current);
  ASSERT_FALSE(removing);
  EXPECT_EQ(removing.error(), "Vantor Host is being removed from this Mac.");
  // The refusal comes before the save's own read, so the service hears nothing at all.
  EXPECT_EQ(service.request_count(), before);
  // stop_learning still reads the controls first, then refuses.
  auto stop = cmd::stop_learning();
  ASSERT_FALSE(stop);
  EXPECT_EQ(stop.error(), "Vantor Host is being removed from this Mac.");
  // The single request is the read made by stop_learning; the save it then tries is refused before
  // sending anything.
  ASSERT_EQ(service.request_count(), before + 1);
  EXPECT_EQ(service.last_request()->method, "GET");
}

TEST_F(HostControlsCommandsTest, StopLearningSavesApprenticeOff) {
  FakeHostService service;
  // Every field that stopping should clear has a value other than its cleared one, and the
  // generation is set to 5 to show that it is kept.
  HostControls learning;
  learning.apprenticeMode = "on";
  learning.apprenticeUntil = 1'900'000'000;
  learning.apprenticePausedUntil = 1'899'000'000;
  learning.apprenticeGeneration = 5;
  service.on("GET", "/controls", HostServiceReply::json(200, learning.to_json().dump()));
  service.on("POST", "/controls", HostServiceReply::json(200, HostControls().to_json().dump()));
  auto stopped = cmd::stop_learning();
  ASSERT_TRUE(stopped) << stopped.error();
  // The caller gets JSON null, not the saved controls.
  EXPECT_TRUE(stopped->is_null());
  const json body = json::parse(service.last_request()->body);
  EXPECT_EQ(body["apprenticeMode"], "off");
  EXPECT_EQ(body["apprenticeUntil"], 0);
  EXPECT_EQ(body["apprenticePausedUntil"], 0);
  // Stopping clears the mode and both times but leaves the generation at the 5 that was read.
  EXPECT_EQ(body["apprenticeGeneration"], 5);
  // The expected side holds the controls as read, before the change, so the service can compare
  // them with its own.
  EXPECT_EQ(body["expectedControls"]["apprenticeMode"], "on");

  // Already off: a save is still sent.
  service.on("GET", "/controls", HostServiceReply::json(200, HostControls().to_json().dump()));
  const std::size_t before = service.request_count();
  ASSERT_TRUE(cmd::stop_learning());
  EXPECT_EQ(service.request_count(), before + 3);  // host_controls read, save's own read, save
  // An unchanged value is no reason to skip the save, so the last request is again the POST.
  EXPECT_EQ(service.last_request()->method, "POST");
}

}  // namespace
