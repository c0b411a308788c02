#pragma once
// A JSON object of an exact size in bytes, for the readers that refuse a record over their cap: the
// object holds `members` (without braces, may be empty) and a padding member that brings it to `size`.
#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

namespace test_support {

inline std::string object_of_size(std::string_view members, std::size_t size) {
  std::string head = "{";
  head += members;
  head += members.empty() ? "\"pad\":\"" : ",\"pad\":\"";
  const std::string_view tail = "\"}";
  if (size < head.size() + tail.size()) throw std::invalid_argument("object_of_size: size below its members");
  return head + std::string(size - head.size() - tail.size(), 'x') + std::string(tail);
}

}  // namespace test_support
