// Every command that repeats the host service's words, against a host service that answers each
// request with a megabyte of garbage that echoes the stored host key and the sign-in session: each
// message keeps a short excerpt of it, with no control character and neither secret. The page's
// own arguments are cut the same way.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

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

struct RepeatingRow {
  const char* command;
  json args;
};

// The commands whose failures repeat the host service's words.
std::vector<RepeatingRow> repeating_rows() {
  const json controls = host_config::HostControls{}.to_json();
  return {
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
      {"host_agent_status", json::object()},
      {"prepare_host_agent", json::object()},
      {"company_enrollment_again", json::object()},
  };
}

// Every string a JSON text holds, and the strings within those that are JSON texts themselves.
void json_strings(std::string_view text, std::vector<std::string>& out) {
  const auto parsed = json::parse(text, nullptr, false);
  if (parsed.is_discarded()) return;
  std::vector<const json*> values{&parsed};
  while (!values.empty()) {
    const json* value = values.back();
    values.pop_back();
    if (value->is_string()) {
      const std::string inner = value->get<std::string>();
      out.push_back(inner);
      json_strings(inner, out);
    }
    if (value->is_structured())
      for (const auto& item : *value) values.push_back(&item);
    if (value->is_object())
      for (const auto& [key, item] : value->items()) out.push_back(key);
  }
}

// What the owner may read of a message: the message itself, and as the page's toast reads a
// host-service refusal ("daemon … -> NNN: " and a body), every string of that body as JSON.
std::vector<std::string> readings_of(const std::string& message) {
  std::vector<std::string> readings{message};
  json_strings(message, readings);
  const auto daemon = message.find("daemon ");
  const auto arrow = message.find(" -> ", daemon == std::string::npos ? 0 : daemon);
  if (daemon != std::string::npos && arrow != std::string::npos && arrow + 7 <= message.size()) {
    std::string_view body = std::string_view(message).substr(arrow + 7);
    if (body.starts_with(':')) body.remove_prefix(1);
    while (body.starts_with(' ')) body.remove_prefix(1);
    json_strings(body, readings);
  }
  return readings;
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
  // A "/" in it, which JSON text may write as "\/".
  const std::string host_key = "host_peer123.peer-text/host-key-secret";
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
  for (const auto& row : repeating_rows()) expect_clean_failure(row.command, row.args);
}

// A JSON text with every character escaped as "\uXXXX" (upper-case digits).
std::string all_escaped(std::string_view text) {
  std::string out;
  for (const unsigned char c : text) out += fmt::format("\\u{:04X}", c);
  return out;
}

// A host service that echoes both secrets however JSON lets it write them: plain, one character
// escaped, every character escaped, "/" as "\/", inside a JSON text that is itself a string, and
// as the `error` beside an empty `detail`. No message and no reading the page makes of it holds
// either secret.
TEST_F(CommandPeerText, EscapedEchoesReachNoMessageNorThePagesReadingOfIt) {
  const std::string key = host_key, session = kPeerSession;
  const auto one_escaped = [](std::string secret) {
    const auto dot = secret.find_first_of("._");
    return secret.replace(dot, 1, fmt::format("\\u{:04x}", secret[dot]));
  };
  const auto slash_escaped = [](std::string secret) {
    for (auto at = secret.find('/'); at != std::string::npos; at = secret.find('/', at + 2)) secret.insert(at, "\\");
    return secret;
  };
  const std::string bodies[] = {
      json{{"detail", "key " + key + " session " + session}}.dump(),
      R"({"detail":"key )" + one_escaped(key) + " session " + one_escaped(session) + R"("})",
      R"({"detail":"key )" + all_escaped(key) + R"(","error":")" + all_escaped(session) + R"("})",
      R"({"detail":")" + slash_escaped(key) + R"("})",
      json{{"detail", R"({"detail":"key )" + one_escaped(key) + R"("})"}}.dump(),
      R"({"detail":"","error":"session \u0076)" + session.substr(1) + " " + slash_escaped(key) + R"("})",
  };
  for (const auto& body : bodies) {
    SCOPED_TRACE(body);
    fakes::FakeHostService service;
    service.respond_with([&](const fakes::HostServiceRequest& request) -> std::optional<fakes::HostServiceReply> {
      if (request.method == "POST" && request.path == "/controls") {
        auto refusal = json::parse(body);
        refusal["error"] = "invalid_controls";
        if (refusal["detail"] == "") refusal["detail"] = body;
        return fakes::HostServiceReply::json(400, refusal.dump());
      }
      return fakes::HostServiceReply::json(500, body);
    });
    for (const auto& row : repeating_rows()) {
      SCOPED_TRACE(row.command);
      const auto answer = shell.call_and_wait(row.command, row.args);
      ASSERT_FALSE(answer) << answer->dump();
      for (const auto& reading : readings_of(answer.error())) {
        EXPECT_EQ(reading.find(key), std::string::npos) << answer.error();
        EXPECT_EQ(reading.find(session), std::string::npos) << answer.error();
      }
    }
  }
}

TEST_F(CommandPeerText, APagesLongArgumentIsCutInTheRefusal) {
  const std::string huge = "\x1B" + std::string(10'000'000, 'z');
  expect_clean_failure("set_host_sharing", {{"scope", huge}});
  expect_clean_failure("open_privacy_settings", {{"pane", huge}});
}

}  // namespace
