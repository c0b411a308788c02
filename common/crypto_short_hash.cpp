// SipHash on its own: the JSON reader's index uses it, and the helper, which reads JSON but checks
// no signatures, should not load OpenSSL for it.
#include <sodium.h>

#include <cstring>

#include "common/crypto.h"

namespace crypto {

std::uint64_t short_hash(std::string_view bytes, const ShortHashKey& key) {
  static_assert(crypto_shorthash_KEYBYTES == 16 && crypto_shorthash_BYTES == 8);
  unsigned char out[crypto_shorthash_BYTES];
  crypto_shorthash(out, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), key.data());
  std::uint64_t value = 0;
  std::memcpy(&value, out, sizeof value);
  return value;
}

}  // namespace crypto
