// Every command that repeats the host service's words, against a host service that answers each
// request with a megabyte of garbage that echoes the stored host key and the sign-in session: each
// message keeps a short excerpt of it, with no control character and neither secret. The page's
// own arguments are cut the same way.
#include <gtest/gtest.h>

#include <string>

#include "app/coordinator/coordinator.h"
#include "app/foundation/company_setup.h"
#include "app/foundation/host_config.h"
#include "app/foundation/secrets.h"
#include "app/platform/fake/fake_keychain.h"
#include "app/shell/fake/headless_shell.h"
#include "app/shell/tasks.h"
#include "common/build_constants.h"
#include "common/text.h"
#include "tests/fakes/host_service.h"
#include "tests/support/temp_dir.h"

namespace {

using nlohmann::json;

constexpr const char* kPeerSession = "vses_peer-text-session-token";
constexpr const char* kPeerHostId = "host_peer123";

// The words of a message that came from outside: at most this many characters in all.
constexpr std::size_t kPeerMessageChars = 500;

bool has_control_character(std::string_view message) {
  for (std::size_t at = 0; at < message.size();) {
    const auto decoded = text::decode_at(message, at);
    if (!decoded) return true;
    const char32_t c = decoded->code_point;
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
    at += decoded->length;
  }
  return false;
}

class CommandPeerText : public test_support::TempHomeTest {
 protected:
  CommandPeerText() {
    coordinator::install_session_lookup();
    EXPECT_TRUE(coordinator::save_session(coordinator::base(), kPeerSession));
    EXPECT_TRUE(host_config::write_enrollment(coordinator::base(), kPeerHostId, host_key));
  }
  ~CommandPeerText() override {
    tasks::background().wait_idle();
    secrets::set_session_tokens({});
    company_setup::set_session_lookup({});
  }

  // The answer must be a failure whose message is short, clean and free of either secret.
  void expect_clean_failure(const std::string& command, const json& args) {
    SCOPED_TRACE(command);
    const auto answer = shell.call_and_wait(command, args);
    ASSERT_FALSE(answer) << answer->dump();
    const std::string& message = answer.error();
    EXPECT_LE(text::char_count(message), kPeerMessageChars) << message.substr(0, 300);
    EXPECT_FALSE(has_control_character(message)) << message.substr(0, 300);
    EXPECT_EQ(message.find(host_key), std::string::npos) << message.substr(0, 300);
    EXPECT_EQ(message.find(kPeerSession), std::string::npos) << message.substr(0, 300);
  }

  platform::keychain::InMemoryStore memory;
  platform::keychain::ScopedStore keychain{memory};
  build_constants::Override key_prefix{{.host_key_prefix = build_constants::host_id_prefix()}};
  const std::string host_key = "host_peer123.peer-text-host-key-secret";
  shell::fake::HeadlessShell shell;
};

TEST_F(CommandPeerText, AHostServiceAnsweringAMegabyteOfGarbageReachesNoMessageWhole) {
  fakes::FakeHostService service;
  // Both secrets early, where an excerpt would show them; control bytes and invalid UTF-8 about.
  std::string garbage = "\x1B[2J\x07 key " + host_key + "\r\n";
  garbage += '\0';
  garbage += "session " + std::string(kPeerSession) + " \xFF\xC2\x85";
  garbage.append(1'000'000, '\x01');
  const std::string as_detail =
      json{{"error", "invalid_controls"}, {"detail", text::utf8_lossy(garbage.substr(0, 200)) + "x"}}.dump();
  service.respond_with([&](const fakes::HostServiceRequest& request) -> std::optional<fakes::HostServiceReply> {
    // The controls' save refusal quotes a detail of its own.
    if (request.method == "POST" && request.path == "/controls") return fakes::HostServiceReply::json(400, as_detail);
    return fakes::HostServiceReply::json(500, garbage);
  });
  const json controls = host_config::HostControls{}.to_json();
  const struct {
    const char* command;
    json args;
  } rows[] = {
      {"update_host_controls", {{"controls", controls}, {"expectedControls", controls}}},
      {"stop_learning", json::object()},
      {"vm_adopt", {{"name", "vm-1"}}},
      {"vm_rebind_vnc", {{"name", "vm-1"}}},
      {"vm_delete_local", {{"name", "vm-1"}}},
      {"apprentice_run_action", {{"run", "r1"}, {"revision", "1"}, {"action", "stop"}}},
      {"apprentice_lessons", json::object()},
      {"apprentice_discard_lesson", {{"lessonId", "l1"}}},
      {"apprentice_forget", json::object()},
      {"setup_golden_permissions", json::object()},
      {"setup_golden_open_permission", {{"pane", "screen"}}},
      {"setup_golden_finalize", json::object()},
      {"setup_golden_requalify", json::object()},
      {"setup_golden_reset", json::object()},
      {"setup_environments", json::object()},
      {"remove_guest_environment", {{"guestProfile", "other-guest"}}},
      {"setup_migrate_daemon", json::object()},
      {"glassport_request_watch_permission", json::object()},
      {"glassport_request_all_permissions", json::object()},
      {"glassport_request_input_permission", json::object()},
      {"glassport_request_permission", json::object()},
      {"glassport_status", json::object()},
  };
  for (const auto& row : rows) expect_clean_failure(row.command, row.args);
}

TEST_F(CommandPeerText, APagesLongArgumentIsCutInTheRefusal) {
  const std::string huge = "\x1B" + std::string(10'000'000, 'z');
  expect_clean_failure("set_host_sharing", {{"scope", huge}});
  expect_clean_failure("open_privacy_settings", {{"pane", huge}});
}

}  // namespace
