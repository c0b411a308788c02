#pragma once
// What the coordinator client's files share: one way to send a request and to judge the common
// reply classes, and the encodings of values placed in a URL.
#include <nlohmann/json.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "common/http.h"
#include "common/result.h"

namespace coordinator::internal {

struct Call {
  std::string method = "GET";
  std::string url;
  // Sent as "Authorization: Bearer {}".
  std::optional<std::string_view> bearer;
  http::Headers headers;
  // Written compact with sorted keys, as "Content-Type: application/json".
  std::optional<nlohmann::json> json_body;
  std::chrono::milliseconds time_limit{0};  // zero: http::default_time_limit()
};

Result<http::Response> send(const Call& call);

bool is_success(int status);
// Nothing but white space: what a 204, or a 200 without content, carries.
bool is_empty_body(std::string_view body);

// How a typed call words its failures.
struct Texts {
  std::string_view transport;                 // "{transport}: {error}"
  std::optional<std::string_view> on_401;     // the fixed text of a 401, when the call has one
  std::optional<std::string_view> on_404;     // likewise for 404
  std::string returned;                       // "{returned} returned {status_text}"
  bool empty_is_null = false;                 // an empty 2xx answers null instead of failing
};
// The 2xx body as text, or the call's failure text.
Result<std::string> judge_body(const Result<http::Response>& reply, const Texts& texts);
// The 2xx body as JSON (null for an empty one when the texts say so), or the call's failure text.
Result<nlohmann::json> judge(const Result<http::Response>& reply, const Texts& texts);

// "{base}/{first}/{host_id}{rest}" for a host id of the coordinator's form; another id fails with
// "{what}: invalid host id" before anything is sent.
Result<std::string> host_url(const std::string& base, std::string_view first, std::string_view host_id,
                             std::string_view rest, std::string_view what);

// Form encoding of a query value: letters, digits and "*-._" stay, a space becomes "+", every other
// byte is %XX.
std::string form_encode(std::string_view value);
// One path segment: letters, digits, "-", "_" and "~" stay, every other byte is %XX (also ".", so
// that "." and ".." cannot climb).
std::string path_segment(std::string_view value);
// `url` (which must parse as a URL, else the parser's text) followed by "?{key}={form_encode(value)}".
Result<std::string> with_query(const std::string& url, std::string_view key, std::string_view value);

// Full Unicode lower-casing (language-neutral).
std::string lowercase(std::string_view text);

}  // namespace coordinator::internal
