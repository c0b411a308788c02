#pragma once
// The few cryptographic primitives the program needs beside TLS: random bytes from the system's
// generator, SHA-256, base64url and version-4 UUIDs. All on OpenSSL.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace crypto {

using Sha256 = std::array<std::uint8_t, 32>;
using Uuid = std::array<std::uint8_t, 16>;

// `count` bytes from the system's cryptographic generator. A generator that cannot deliver ends
// the process: nothing that needs these bytes may go on with guessable ones.
std::string random_bytes(std::size_t count);

Sha256 sha256(std::string_view bytes);
// 64 lower-case hexadecimal digits.
std::string hex(std::string_view bytes);
std::string sha256_hex(std::string_view bytes);

// The URL-safe alphabet ("-" and "_"), without "=" padding.
std::string base64url(std::string_view bytes);

// A fresh random UUID (version 4, variant 1) and its 16 bytes in order.
Uuid uuid_v4();
// "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx" in lower case.
std::string uuid_text(const Uuid& uuid);

}  // namespace crypto
