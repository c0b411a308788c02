#pragma once
// Steps of the JSON reader that only tests call.
#include <cstdint>
#include <string_view>

namespace json_text::internal {

// The hash that places an object's keys in the ordered reader's index, under this process's own
// key drawn at random once.
std::uint64_t key_hash(std::string_view text);
// The same under a key of the caller's.
std::uint64_t key_hash(std::string_view text, std::uint64_t k0, std::uint64_t k1);

}  // namespace json_text::internal
