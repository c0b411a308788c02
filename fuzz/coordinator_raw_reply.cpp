// Replies of the coordinator as whole bytes on the wire, status line and headers included: the
// first input byte picks the call, the rest is everything a local server sends back before it
// closes. Every text a call answers must be UTF-8, whatever the peer sent.
// Reader: app/coordinator/coordinator_client.cpp app/coordinator/coordinator_queries.cpp common/http.cpp
#include <string>

#include "fuzz/coordinator_calls.h"
#include "fuzz/support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::string& b = coordinator_fuzz::answer_with(std::string(fuzz_support::as_text(data + 1, size - 1)));
  coordinator_fuzz::call(data[0], b);
  return 0;
}
