// Procedure learning: forwarders to the host service and local narration transcription.
#include "app/voice/apprentice.h"

#include <fmt/format.h>

#include "app/foundation/secrets.h"
#include "app/host_service/daemon.h"
#include "app/platform/shell.h"
#include "app/voice/voice_runtime.h"
#include "common/crypto.h"
#include "common/http.h"
#include "common/json.h"
#include "common/text.h"

namespace apprentice {
namespace {

using json = nlohmann::json;

// apprentice_transcribe repeats this text in its Content-Type header; the two must stay equal or
// the receiver can't split the body into parts.
constexpr std::string_view kBoundary = "vantor-apprentice-local-audio";

Result<host_daemon::Reply> exchange(std::string_view method, const std::string& path,
                                    std::optional<std::string_view> body = std::nullopt) {
  return host_daemon::request(method, path, body, kExchangeLimit);
}

// 200: the body as JSON, failing with the reader's own text; otherwise the path, status and body.
Result<json> json_or_status(const std::string& path, const host_daemon::Reply& reply) {
  if (reply.status != 200)
    return fail(fmt::format("daemon {} -> {}: {}", path, reply.status, secrets::peer_text(reply.body)));
  auto parsed = json_text::parse(reply.body, {.refuse_duplicate_keys = false});
  if (!parsed) return fail(parsed.error());
  return std::move(*parsed);
}

}  // namespace

// Accepts ASCII only: "lesson:7_a-b" passes, while "a/b" and the empty id fail. That keeps the id
// usable as one path segment in apprentice_discard_lesson.
bool valid_lesson_id(std::string_view id) {
  if (id.empty() || id.size() > 80) return false;
  for (char c : id) {
    // std::isalnum is undefined for negative values, hence the cast; bytes from 0x80 up are
    // refused before it, so the locale has no say in them.
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x80 || (!std::isalnum(u) && c != ':' && c != '_' && c != '-')) return false;
  }
  return true;
}

Status apprentice_narration(const std::string& lesson, const std::string& action) {
  const http::ScopedDeadline whole_command(kExchangeLimit);
  // The "transcript" action is refused here; apprentice_narration_clip sends that one to the host
  // service itself.
  if (action != "start" && action != "stop") return fail("Invalid narration action");
  return host_daemon::apprentice_narration(lesson, action, "", kExchangeLimit);
}

Result<json> apprentice_run_status() {
  const http::ScopedDeadline whole_command(kExchangeLimit);
  return host_daemon::apprentice_run_status(kExchangeLimit);
}

Result<json> apprentice_run_action(const std::string& run, const std::string& revision, const std::string& action) {
  const http::ScopedDeadline whole_command(kExchangeLimit);
  const json body = {{"action", action}, {"implementations_reviewed", true}, {"revision", revision}, {"run", run}};
  auto reply = exchange("POST", "/apprentice/run", json_text::to_compact(body));
  if (!reply) return fail(reply.error());
  // The status and body are not passed on: a 404 and a 500 read the same to the caller, unlike in
  // json_or_status.
  if (reply->status != 200) return fail("Procedure changed or consent expired");
  auto parsed = json_text::parse(reply->body, {.refuse_duplicate_keys = false});
  if (!parsed) return fail("Invalid procedure response");
  return std::move(*parsed);
}

Result<json> apprentice_lessons() {
  const http::ScopedDeadline whole_command(kExchangeLimit);
  auto reply = exchange("GET", "/apprentice/lessons");
  if (!reply) return fail(reply.error());
  // A 404 becomes a successful answer marked unsupported, so the caller sees no failure for it.
  if (reply->status == 404) return json{{"ok", false}, {"unsupported", true}};
  if (reply->status == 503) {
    // A 503 is likewise an answer. The default code stays when the body isn't JSON or has no error
    // string; {"error":"busy"} replaces it with busy.
    std::string code = "agent_not_connected";
    if (auto parsed = json_text::parse(reply->body, {.refuse_duplicate_keys = false}))
      if (auto error = json_text::string_member(*parsed, "error")) code = *error;
    return json{{"ok", false}, {"connected", false}, {"error", code}};
  }
  return json_or_status("/apprentice/lessons", *reply);
}

Result<json> apprentice_discard_lesson(const std::string& lesson_id) {
  const http::ScopedDeadline whole_command(kExchangeLimit);
  if (!valid_lesson_id(lesson_id)) return fail("lesson id must be 1 to 80 letters, digits, ':', '_' or '-'");
  const std::string path = fmt::format("/apprentice/lessons/{}/discard", lesson_id);
  auto reply = exchange("POST", path);
  if (!reply) return fail(reply.error());
  return json_or_status(path, *reply);
}

Result<json> apprentice_forget() {
  const http::ScopedDeadline whole_command(kExchangeLimit);
  auto reply = exchange("POST", "/apprentice/forget");
  if (!reply) return fail(reply.error());
  return json_or_status("/apprentice/forget", *reply);
}

std::string transcription_body(std::string_view model, std::string_view clip) {
  std::string body = fmt::format(
      "--{0}\r\nContent-Disposition: form-data; name=\"model\"\r\n\r\n{1}\r\n"
      "--{0}\r\nContent-Disposition: form-data; name=\"response_format\"\r\n\r\njson\r\n"
      "--{0}\r\nContent-Disposition: form-data; name=\"file\"; filename=\"lesson.wav\"\r\nContent-Type: "
      "audio/wav\r\n\r\n",
      kBoundary, model);
  // The clip goes in as raw bytes with its own length, so zero bytes inside the audio survive. The
  // line break after it belongs to the closing boundary, not to the audio.
  body.append(clip);
  body.append(fmt::format("\r\n--{}--\r\n", kBoundary));
  return body;
}

Status apprentice_narration_clip(const std::string& lesson, const std::string& wav_base64) {
  const http::ScopedDeadline whole_command(kClipLimit);
  // The first call sends an empty transcript under the same action, so a refusal ends the command
  // before the audio is transcribed. kClipLimit bounds both calls and the transcription between
  // them.
  if (auto opened = host_daemon::apprentice_narration(lesson, "transcript", "", kExchangeLimit); !opened) return opened;
  auto transcript = voice_runtime::apprentice_transcribe(wav_base64);
  if (!transcript) return fail(transcript.error());
  return host_daemon::apprentice_narration(lesson, "transcript", *transcript, kExchangeLimit);
}

Status apprentice_open_overlay(platform::shell::Shell& app) {
  app.open_window(platform::shell::kApprenticeWindow, platform::shell::kApprenticePage);
  return {};
}

}  // namespace apprentice

namespace voice_runtime {

// Installation record, configuration, service address, credential and clip are checked before a
// request is made. The text that comes back is cut to 2000 characters, not refused, when it is
// longer.
Result<std::string> apprentice_transcribe(const std::string& wav_base64) {
  using json = nlohmann::json;
  auto config = supervisor_port::current()->load_config();
  if (!config) return fail(config.error());
  auto record = read_installation();
  if (!record) return fail("Install local Voice before narrating a lesson");
  if (!record->enabled || !binding_matches(*record, *config))
    return fail("Local Voice is not enabled on this computer");
  auto owned = owned_config(*config);
  if (!owned) return fail(owned.error());
  if (!*owned) return fail("Local Voice configuration unavailable");
  // A failure and an absent configuration were ruled out above, so both layers can be unwrapped.
  // The reference points into owned, which has to stay alive as long as c is used.
  const json& c = **owned;
  const auto enabled = json_text::bool_member(c, "enabled");
  const auto asr = c.find("asr");
  const auto url = asr != c.end() ? json_text::string_member(*asr, "url") : std::nullopt;
  // The address must match to the character: "localhost" or a trailing slash is refused, and an
  // unset enabled counts as off. The request below takes its port from ports(), not from this
  // text.
  if (enabled != true || url != "http://127.0.0.1:8798")
    return fail("Narration requires this computer's local speech service");
  const auto credentials = c.find("credentials");
  const auto token =
      credentials != c.end() ? json_text::string_member(*credentials, "VANTOR_LOCAL_ASR_TOKEN") : std::nullopt;
  if (!token) return fail("Local speech credential unavailable");
  const std::string model = asr_model(c);
  // Base64 turns four characters into three bytes, so 800000 characters give at most 600000 bytes,
  // the limit checked after decoding. Testing the text first avoids decoding an oversized clip.
  if (wav_base64.size() > 800000) return fail("Narration clip too large");
  auto clip = crypto::base64_decode(wav_base64);
  if (!clip || clip->size() < 44 || clip->size() > 600000 || !clip->starts_with("RIFF"))
    return fail("Invalid narration audio");

  const std::uint16_t port = ports().asr;
  http::Request request;
  request.method = "POST";
  request.url = fmt::format("http://127.0.0.1:{}/v1/audio/transcriptions", port);
  request.headers.add("Authorization", "Bearer " + *token);
  request.headers.add("Content-Type", fmt::format("multipart/form-data; boundary={}", "vantor-apprentice-local-audio"));
  request.body = apprentice::transcription_body(model, *clip);
  request.time_limit = std::chrono::seconds(30);
  request.follow_redirects = false;
  request.no_proxy = true;
  // The audio goes only to a service of this user (see loopback_peer_is_ours).
  request.before_send = [port](const http::Connection& c) -> Status {
    // The service's port and this end's local port together pick out one connection, so the check
    // concerns the one about to carry the data.
    if (voice_runtime::loopback_peer_is_ours(port, static_cast<std::uint16_t>(c.local_port))) return {};
    return fail("refused by the sender");
  };
  std::string body;
  bool too_large = false;
  bool refused_status = false;
  request.on_body = [&](const http::Response& head, std::string_view piece) {
    if (head.status < 200 || head.status > 299) {
      refused_status = true;
      return false;
    }
    // Tested before appending, so body never grows past 64000 bytes: with 63000 held, a piece of
    // 1500 stops the transfer.
    if (body.size() + piece.size() > 64000) {
      too_large = true;
      return false;
    }
    body.append(piece);
    return true;
  };
  auto response = http::perform(request);
  // Size comes first, because a stopped transfer may also look like a failed one and would get the
  // general message. The status is tested again below, since a reply without a body may never
  // reach on_body.
  if (too_large) return fail("Transcript too large");
  if (refused_status || !response || response->status < 200 || response->status > 299)
    return fail("Local transcription failed");
  auto parsed = json_text::parse(body, {.refuse_duplicate_keys = false});
  if (!parsed || !text::is_utf8(body)) return fail("Invalid transcript");
  const auto text_member = json_text::string_member(*parsed, "text");
  if (!text_member) return fail("Invalid transcript");
  return text::truncate_chars(*text_member, 2000);
}

}  // namespace voice_runtime
