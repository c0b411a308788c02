// Replies of the coordinator as whole bytes on the wire: the first input byte picks the call, the
// rest is what a local server sends back before it closes. Rest starting with "HTTP/" is sent as
// it is, status line and headers included; any other rest is a status, framing and padding byte
// and a body that the target frames itself (see fuzz_support::reply_from), so that mutations of
// the body reach the readers behind libcurl and a small input reaches the body limit. Every text a
// call answers must be UTF-8, whatever the peer sent.
// Reader: app/coordinator/coordinator_client.cpp app/coordinator/coordinator_queries.cpp common/http.cpp
// Reader: app/coordinator/coordinator_removal.cpp
#include <string>

#include "common/http.h"
#include "fuzz/coordinator_calls.h"
#include "fuzz/support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::string reply =
      fuzz_support::reply_from(fuzz_support::as_text(data + 1, size - 1), {.bytes = http::kDefaultBodyLimit});
  const std::string& b = coordinator_fuzz::answer_with(reply);
  coordinator_fuzz::call(data[0], b);
  return 0;
}
