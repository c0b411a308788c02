#pragma once
// The few cryptographic primitives the program needs beside TLS: random bytes from the system's
// generator, SHA-256 and HMAC-SHA256, BLAKE2b-512, SipHash, base64, version-4 UUIDs, Ed25519 and
// X25519. All on OpenSSL but BLAKE2b, which comes from libsodium (it picks the machine's vector
// instructions at run time, and it is the slowest step of checking a download as it arrives), and
// SipHash, written out here.
#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

struct evp_md_ctx_st;

namespace crypto {

using Sha256 = std::array<std::uint8_t, 32>;
using Uuid = std::array<std::uint8_t, 16>;

// `count` bytes from the system's cryptographic generator. A generator that cannot deliver ends
// the process: nothing that needs these bytes may go on with guessable ones.
std::string random_bytes(std::size_t count);

Sha256 sha256(std::string_view bytes);
// HMAC-SHA256 (RFC 2104) of `message` under `key`.
Sha256 hmac_sha256(std::string_view key, std::string_view message);
// BLAKE2b with a 64-byte digest (RFC 7693), fed piece by piece.
class Blake2b512 {
 public:
  using Digest = std::array<std::uint8_t, 64>;
  Blake2b512();
  void update(std::string_view data);
  // The digest of everything fed so far; the hasher is spent afterwards.
  Digest finish();

 private:
  // libsodium's state, kept opaque so that its header stays in crypto.cpp.
  alignas(64) unsigned char state_[384];
};

// SipHash-2-4 (libsodium's short hash, computed in crypto_short_hash.cpp) of `bytes` under a 16-byte key: for tables
// whose keys come from outside, so that which keys collide depends on a key the sender does not know.
using ShortHashKey = std::array<std::uint8_t, 16>;
std::uint64_t short_hash(std::string_view bytes, const ShortHashKey& key);

// Lower-case hexadecimal digits, two per byte.
std::string hex(std::string_view bytes);
std::string sha256_hex(std::string_view bytes);

// Standard base64 (RFC 4648 alphabet, "=" padding).
std::string base64(std::string_view bytes);
// Strict standard base64: "=" padding, length a multiple of four, no white space (the caller's to
// trim). Fails with "invalid base64: …".
Result<std::string> base64_decode(std::string_view text);

// The URL-safe alphabet ("-" and "_"), without "=" padding.
std::string base64url(std::string_view bytes);
// The bytes of unpadded URL-safe base64; none for any other character (padding included), a
// length no encoding has, or spare bits that are not zero.
std::optional<std::string> base64url_decode(std::string_view text);

// Ed25519 (RFC 8032). The public key of a 32-byte secret key (seed); none for another length.
std::optional<std::string> ed25519_public_key(std::string_view secret);
// True when the 32 bytes decode to a point of the curve: OpenSSL takes any 32 bytes as a key and
// only fails at verification, which would hide a broken key behind a failed signature.
bool ed25519_valid_public_key(std::string_view key);
// One-shot verification of a 64-byte signature over `message` with a 32-byte public key.
bool ed25519_verify(std::string_view key, std::string_view signature, std::string_view message);

// X25519 (RFC 7748): the public value of a 32-byte secret; none for another length.
std::optional<std::string> x25519_public_key(std::string_view secret);

// A fresh random UUID (version 4, variant 1) and its 16 bytes in order.
Uuid uuid_v4();
// "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx" in lower case.
std::string uuid_text(const Uuid& uuid);

// SHA-256 fed piece by piece, for what is too large to hold or arrives in parts.
class Sha256Stream {
 public:
  Sha256Stream();
  void update(std::string_view data);
  // The digest of everything fed so far; the stream is spent afterwards.
  Sha256 finish();
  std::string finish_hex();

 private:
  struct Free {
    void operator()(evp_md_ctx_st* ctx) const;
  };
  std::unique_ptr<evp_md_ctx_st, Free> ctx_;
};

// The SHA-256 of what remains to be read from `fd`, read in 1 MiB blocks; the error is the read's
// errno.
std::expected<Sha256, int> sha256_fd(int fd);
// The lower-case hex SHA-256 of a file; fails with "open {path}: {error}" or "read {path}: {error}".
Result<std::string> sha256_file_hex(const std::filesystem::path& path);

}  // namespace crypto
