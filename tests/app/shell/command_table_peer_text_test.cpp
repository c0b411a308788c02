// Every command that repeats the host service's words, against a host service that answers each
// request with a megabyte of garbage that echoes the stored host key and the sign-in session: each
// message keeps a short excerpt of it, with no control character and neither secret. The page's
// own arguments are cut the same way.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "app/coordinator/coordinator.h"
#include "app/foundation/host_config.h"
#include "app/foundation/secrets.h"
#include "app/platform/fake/fake_keychain.h"
#include "app/shell/fake/headless_shell.h"
#include "app/shell/tasks.h"
#include "common/build_constants.h"
#include "common/text.h"
#include "tests/fakes/coordinator.h"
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

// What the owner can read of a text: the characters that draw something, in either case.
std::string visible(std::string_view text) {
  static const std::vector<std::string> invisible = {"\u00AD", "\u061C", "\u200B", "\u200C", "\u200D", "\u200E",
                                                     "\u200F", "\u202A", "\u202B", "\u202C", "\u202D", "\u202E",
                                                     "\u2060", "\u2066", "\u2067", "\u2068", "\u2069", "\uFEFF"};
  std::string shown = text::ascii_lower(text);
  for (const auto& mark : invisible) text::replace_all(shown, mark, "");
  return shown;
}

// How many characters of a secret in a row no text may show.
constexpr std::size_t kShownRun = 16;

// The first run of kShownRun characters of `secret` that `text` shows, if any.
std::optional<std::string> shown_run(std::string_view text, std::string_view secret) {
  const std::string shown = visible(text), wanted = text::ascii_lower(secret);
  for (std::size_t at = 0; at + kShownRun <= wanted.size(); ++at) {
    const std::string run = wanted.substr(at, kShownRun);
    if (shown.find(run) != std::string::npos) return run;
  }
  return std::nullopt;
}

constexpr const char* kEchoHostId = "host_echo42";
constexpr const char* kEchoPart = "Pt7Hk2Sx9Qm4Lw8Zr3Vn";
constexpr const char* kEchoSession = "vses_Ab12Cd34Ef56Gh78Ij90Kl";

std::string upper(std::string text) {
  for (char& c : text) c = c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
  return text;
}
// `text` with `mark` put after its eighth character.
std::string marked(std::string text, std::string_view mark) { return text.insert(8, mark); }

// The ways a peer may echo the host key's private part or the session in a JSON string: under any
// prefix, with its separator written otherwise, in part, or with characters inside that draw
// nothing (raw, or as escapes the page decodes).
std::vector<std::pair<std::string, std::string>> echo_forms() {
  const std::string part = kEchoPart, key = std::string(kEchoHostId) + "." + part, session = kEchoSession;
  return {
      {"the key", key},
      {"the private part alone", part},
      {"another prefix", upper(key)},
      {"the session in capitals", upper(session)},
      {"%2E", std::string(kEchoHostId) + "%2E" + part},
      {"&#46;", std::string(kEchoHostId) + "&#46;" + part},
      {"&#x2e;", std::string(kEchoHostId) + "&#x2e;" + part},
      {"a fullwidth full stop", std::string(kEchoHostId) + "\uFF0E" + part},
      {"a left-to-right mark inside", marked(part, "\u200E")},
      {"an isolate inside", marked(session, "\u2066")},
      {"a zero-width space inside", marked(part, "\u200B")},
      {"a soft hyphen, a word joiner and a byte-order mark inside", marked(part, "\u00AD\u2060\uFEFF")},
      {"an escaped mark inside", marked(part, "\\u200e")},
      {"an escaped mark inside the session", marked(session, "\\u2067")},
      {"a run of 16", part.substr(2, 16)},
      {"a run of 16 of the session", session.substr(7, 16)},
  };
}

// A host service and a coordinator that echo the stored host key and the session, against the
// commands that repeat their words: no answer, no reading the page makes of it and no event shows
// 16 characters in a row of either, whatever form the echo takes.
class CommandEchoes : public test_support::TempHomeTest {
 protected:
  CommandEchoes() {
    coordinator::install_session_lookup();
    EXPECT_TRUE(coordinator::save_session(coordinator.base_url(), kEchoSession));
  }
  ~CommandEchoes() override {
    tasks::background().wait_idle();
    secrets::set_session_tokens({});
  }

  void store_settings(bool refused) {
    const json settings = {{"api_key", std::string(kEchoHostId) + "." + kEchoPart},
                           {"coordinator_url", coordinator.base_url()},
                           {"host_id", kEchoHostId}};
    const std::string bytes = settings.dump(2);
    // A write cut three bytes short: the file is refused, the key still in it.
    test_support::write_text(host_config::config_path(), refused ? bytes.substr(0, bytes.size() - 3) : bytes);
  }

  void expect_nothing_shown(const std::string& command, const json& args) {
    const auto events_before = shell.events().size();
    const auto answer = shell.call_and_wait(command, args);
    const std::string said = answer ? answer->dump() : answer.error();
    std::vector<std::string> readings = readings_of(said);
    if (answer) json_strings(said, readings);
    const auto events = shell.events();
    for (std::size_t i = events_before; i < events.size(); ++i) json_strings(events[i].second.dump(), readings);
    for (const auto& reading : readings) {
      for (const std::string secret : {kEchoPart, kEchoSession}) {
        const auto run = shown_run(reading, secret);
        EXPECT_FALSE(run) << command << " shows \"" << run.value_or("") << "\" in: " << said.substr(0, 400);
      }
    }
  }

  platform::keychain::InMemoryStore memory;
  platform::keychain::ScopedStore keychain{memory};
  fakes::FakeCoordinator coordinator;
  fakes::UsingFakeCoordinator using_fake{coordinator};
  build_constants::Override key_prefix{{.host_key_prefix = build_constants::host_id_prefix()}};
  shell::fake::HeadlessShell shell;
};

TEST_F(CommandEchoes, AHostServiceRefusalShowsNoRunOfASecretWithTheSettingsValidOrRefused) {
  fakes::FakeHostService service;
  for (const bool refused : {false, true}) {
    store_settings(refused);
    for (const auto& [form, echo] : echo_forms()) {
      SCOPED_TRACE(form + (refused ? ", settings refused" : ""));
      const std::string body = R"({"error":"invalid_controls","detail":"echo )" + echo + R"( end"})";
      service.respond_with([&](const fakes::HostServiceRequest& request) -> std::optional<fakes::HostServiceReply> {
        return fakes::HostServiceReply::json(request.path == "/controls" ? 400 : 500, body);
      });
      for (const auto& row : repeating_rows()) expect_nothing_shown(row.command, row.args);
    }
  }
}

// Every path the coordinator commands below may ask.
const char* const kCoordinatorPaths[] = {"/me",
                                         "/me/hosts",
                                         "/me/cell-hosting/eligibility",
                                         "/me/hosts/host_echo42/sharing",
                                         "/fleet/hosts/host_echo42",
                                         "/me/private-network",
                                         "/fleet/agent-physical",
                                         "/fleet/hosts/host_echo42/livekit-desired",
                                         "/me/agents",
                                         "/me/hosts/host_echo42/agents",
                                         "/me/cell-backups",
                                         "/auth/providers",
                                         "/v1/cells/discovery"};

// A coordinator that refuses with the echo as its detail, or answers success with a reply that
// cannot be read: the echo as the whole reply, as a key given twice, and in members of the wrong
// type, which the readers' own words quote.
TEST_F(CommandEchoes, ACoordinatorRefusalOrUnreadableReplyShowsNoRunOfASecret) {
  fakes::FakeHostService service;
  service.respond_with([](const fakes::HostServiceRequest&) -> std::optional<fakes::HostServiceReply> {
    return fakes::HostServiceReply::json(500, R"({"detail":"down"})");
  });
  store_settings(false);
  const std::pair<const char*, json> rows[] = {
      {"set_host_sharing", {{"scope", "me"}}},     {"ensure_host_agent", json::object()},
      {"park_host_agent", json::object()},         {"host_agent_physical", {{"name", "agent-1"}}},
      {"cell_backup_list_hosted", json::object()}, {"host_status", json::object()},
      {"host_auth_state", json::object()},         {"private_network_state", json::object()},
  };
  for (const auto& [form, echo] : echo_forms()) {
    const std::string quoted = "\"" + echo + "\"";
    const std::pair<int, std::string> replies[] = {
        {500, R"({"detail":"echo )" + echo + R"( end"})"},
        {200, quoted},
        {200, "{" + quoted + ":1," + quoted + ":2}"},
        {200, R"({"hosts":)" + quoted + R"(,"can_elect":)" + quoted + R"(,"reason":"r","active_on_this_host":false,)" +
                  R"("election_on_this_host":false,"state":)" + quoted + R"(,"agent":)" + quoted + R"(,"backups":[)" +
                  quoted + R"(],"google":)" + quoted + "}"},
    };
    for (const auto& [status, body] : replies) {
      SCOPED_TRACE(form + ": " + std::to_string(status) + " " + body);
      for (const char* path : kCoordinatorPaths) {
        for (const char* method : {"GET", "POST", "PUT"}) {
          coordinator.on(
              method, path,
              fakes::Reply{.status = status, .headers = {{"Content-Type", "application/json"}}, .body = body});
        }
      }
      for (const auto& [command, args] : rows) expect_nothing_shown(command, args);
    }
  }
}

// The update manifest and the runtime-pack catalog come from the coordinator, and a document that
// cannot be read is named with the words of it that the reader quotes: with the settings valid or
// refused, none shows a run of either secret, in the answer or in the runtime packs' events.
TEST_F(CommandEchoes, AnUnreadableUpdateManifestOrRuntimePackCatalogShowsNoRunOfASecret) {
  const std::string cell_catalog = "/app-updates/quorl-host-runtime-cell/manifest";
  for (const bool refused : {false, true}) {
    store_settings(refused);
    for (const auto& [form, echo] : echo_forms()) {
      const std::string quoted = "\"" + echo + "\"";
      const std::pair<const char*, std::string> documents[] = {
          {"the whole document", quoted},
          {"the version", R"({"version":)" + quoted + R"(,"platforms":{}})"},
          {"a member of the wrong type",
           R"({"version":"99.0.0","sequence":)" + quoted + R"(,"platforms":)" + quoted + "}"},
          {"a platform's name", R"({"version":"99.0.0","platforms":{)" + quoted + ":7}}"},
      };
      for (const auto& [what, body] : documents) {
        SCOPED_TRACE(form + ", " + what + (refused ? ", settings refused" : ""));
        const fakes::Reply reply{.status = 200, .headers = {{"Content-Type", "application/json"}}, .body = body};
        coordinator.on("GET", "/app-updates/quorl-host/manifest", reply);
        coordinator.on("GET", cell_catalog, reply);
        expect_nothing_shown("check_for_update", json::object());
        expect_nothing_shown("install_cell_runtime_pack", json::object());
      }
    }
  }
  EXPECT_FALSE(coordinator.requests("GET", cell_catalog).empty());
}

}  // namespace
