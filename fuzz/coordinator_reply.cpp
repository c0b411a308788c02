// Replies of the coordinator, as HTTP bodies from a local server: the first input byte picks the
// call, the second the status, the rest is the body. Every text a call answers goes to the
// interface as JSON, so it must be valid UTF-8. coordinator_raw_reply fuzzes the whole reply.
#include <string>

#include "app/coordinator/coordinator_internal.h"
#include "common/json.h"
#include "fuzz/coordinator_calls.h"
#include "fuzz/support.h"

namespace {

using coordinator_fuzz::check;

constexpr int kStatuses[] = {200, 201, 202, 400, 401, 402, 403, 404, 409, 422, 500, 502, 503};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const int status = kStatuses[data[1] % std::size(kStatuses)];
  const std::string body(fuzz_support::as_text(data + 2, size - 2));
  const std::string& b = coordinator_fuzz::answer_with(fuzz_support::http_reply(status, body));

  // Readers of a body that callers fetch themselves, on the same bytes.
  (void)coordinator::classify_host_key_probe(status, body);
  check(coordinator::classify_uninstall_reply(status, body));
  fuzz_support::require_utf8(
      coordinator::CoordinatorRefusal::from_response(http::Response{.status = status, .body = body}, "fuzz").message);
  check(coordinator::auth_providers_from(body));
  if (auto parsed = coordinator::decode_body(body)) {
    (void)json_text::to_compact(coordinator::to_json(coordinator::workspace_private_network_from(200, *parsed)));
    if (auto message = coordinator::refusal_message(*parsed)) fuzz_support::require_utf8(*message);
  }
  coordinator_fuzz::call(data[0], b);
  return 0;
}
