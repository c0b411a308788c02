// The strict JSON reader every file, reply and request goes through: whatever it accepts must
// print, copy and re-read to the same value, and hold no NUL (JSON has no place for one outside
// an escape); what it refuses it describes without repeating a number as read.
// Reader: common/json.cpp
#include <cstdlib>

#include "common/json.h"
#include "fuzz/support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = fuzz_support::as_text(data, size);
  const bool has_nul = text.find('\0') != std::string_view::npos;
  for (bool refuse_duplicates : {true, false}) {
    auto parsed = json_text::parse(text, {.refuse_duplicate_keys = refuse_duplicates});
    // A repeated key is named in its message; no other refusal repeats what was read.
    if (!parsed && !parsed.error().starts_with("duplicate field") &&
        parsed.error().find("parsing '") != std::string::npos)
      std::abort();
    if (!parsed) continue;
    if (has_nul) std::abort();
    const nlohmann::json copy = *parsed;
    const auto again = json_text::parse(json_text::to_compact(copy));
    if (!again || *again != *parsed) std::abort();  // what we print, we must read back unchanged
    (void)json_text::to_pretty(*parsed);
    (void)json_text::describe(*parsed);
    (void)json_text::member<std::string>(*parsed, "a");
    (void)json_text::member<std::uint64_t>(*parsed, "n");
  }
  if (auto ordered = json_text::parse_ordered(text)) {
    if (has_nul) std::abort();
    // Both readers keep the same members; only their order differs.
    auto sorted = json_text::parse(text);
    if (!sorted || nlohmann::json::parse(json_text::to_compact(*ordered)) != *sorted) std::abort();
  }
  return 0;
}
