#pragma once
// SHA-256 and random bytes from OpenSSL's libcrypto, opened at the first use rather than when the
// helper starts (see shared_libraries.h): binding its symbols was a third of a plain helper's
// start-up, and a helper that is only asked for a ping never needs it.
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "helper/platform/shared_libraries.h"

// clang-format off
#define VH_LIBCRYPTO_FUNCTIONS(X) \
  X(EVP_sha256)                   \
  X(EVP_Digest)                   \
  X(EVP_MD_CTX_new)               \
  X(EVP_MD_CTX_free)              \
  X(EVP_DigestInit_ex)            \
  X(EVP_DigestUpdate)             \
  X(EVP_DigestFinal_ex)           \
  X(RAND_bytes)
// clang-format on

namespace helper::platform {

struct Libcrypto {
  VH_LIBCRYPTO_FUNCTIONS(VH_SHARED_FUNCTION)
};

// Opened at the first call and kept; null when libcrypto cannot be.
const Libcrypto* libcrypto();

using Sha256Digest = std::array<std::uint8_t, 32>;
// Nothing when libcrypto is missing or fails.
std::optional<Sha256Digest> sha256(std::string_view bytes);
// Of everything read from `fd` up to its end; nothing when libcrypto is missing or a read fails.
std::optional<Sha256Digest> sha256_fd(int fd);
// False when libcrypto is missing or has no randomness to give.
bool random_bytes(std::span<std::uint8_t> out);

}  // namespace helper::platform
