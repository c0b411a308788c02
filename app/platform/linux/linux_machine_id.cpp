#include "app/platform/linux/linux_machine_id.h"

#include <array>
#include <cstdint>

#include <fmt/format.h>

#include "common/ascii.h"
#include "common/crypto.h"
#include "common/env.h"
#include "common/files.h"
#include "common/text.h"

namespace platform::machine_id {
namespace {

// This application's own 128-bit id: the key input that makes the derived identity ours alone.
constexpr std::array<std::uint8_t, 16> kApplicationId = {0xb6, 0x6b, 0x2e, 0x11, 0x85, 0x35, 0x43, 0x8c,
                                                         0x9f, 0x25, 0xc7, 0x15, 0x8a, 0x33, 0x73, 0x00};

}  // namespace

std::optional<std::string> uuid_from_machine_id(std::string_view file_text) {
  const std::string_view id = text::trim(file_text);
  if (id.size() != 32) return std::nullopt;
  std::array<std::uint8_t, 16> raw{};
  bool all_zero = true;
  for (std::size_t i = 0; i < 16; ++i) {
    const int hi = ascii::hex_value(id[2 * i]), lo = ascii::hex_value(id[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    raw[i] = static_cast<std::uint8_t>(hi * 16 + lo);
    all_zero = all_zero && raw[i] == 0;
  }
  if (all_zero) return std::nullopt;

  // HMAC-SHA256 keyed with the machine id over the application id, cut to 128 bits and marked
  // as a random (version 4) UUID: the way machine-id(5) asks applications to derive their own id.
  auto digest = crypto::hmac_sha256({reinterpret_cast<const char*>(raw.data()), raw.size()},
                                    {reinterpret_cast<const char*>(kApplicationId.data()), kApplicationId.size()});
  digest[6] = static_cast<std::uint8_t>((digest[6] & 0x0F) | 0x40);
  digest[8] = static_cast<std::uint8_t>((digest[8] & 0x3F) | 0x80);

  std::string out;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += fmt::format("{:02X}", digest[i]);
  }
  return out;
}

std::optional<std::string> platform_uuid() {
  auto content = files::read_file(env::system_path("/etc/machine-id"), files::Links::Follow);
  if (!content) return std::nullopt;
  return uuid_from_machine_id(*content);
}

}  // namespace platform::machine_id
