// The host service's GET /activity body: the strict reader behind the tray and command
// host_activity_status, and the round trip of what it accepts.
// Reader: app/shell/activity.cpp
#include <cstdlib>

#include "app/shell/activity.h"
#include "common/text.h"
#include "fuzz/support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto body = fuzz_support::as_text(data, size);
  auto status = activity::parse(body);
  if (!status) {
    if (status.error() != "Invalid activity" && status.error() != "Unsupported activity status") std::abort();
    return 0;
  }
  if (status->version != 1) std::abort();
  auto again = activity::parse(status->to_json().dump());
  if (!again || *again != *status) std::abort();
  // The tooltip is clean text of at most 120 characters, whatever the labels held.
  const auto frame = activity::frame(*status, false, false);
  if (!text::is_utf8(frame.tooltip) || text::char_count(frame.tooltip) > 120) std::abort();
  for (unsigned char c : frame.tooltip)
    if (c < 0x20 || c == 0x7F) std::abort();
  return 0;
}
