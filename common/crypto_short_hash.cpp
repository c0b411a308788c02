// SipHash-2-4 on its own: the JSON reader's index uses it, and the helper, which reads JSON but
// checks no signatures, should load neither OpenSSL nor libsodium for it (loading a library
// costs more than the helper's whole answer to its first request). The same function as
// libsodium's crypto_shorthash, byte for byte.
#include <bit>
#include <cstring>

#include "common/crypto.h"

namespace crypto {
namespace {

std::uint64_t little_endian(const unsigned char* p) {
  std::uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = value << 8 | p[i];
  return value;
}

struct SipState {
  std::uint64_t v0, v1, v2, v3;

  void round() {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }
  void absorb(std::uint64_t m) {
    v3 ^= m;
    round();
    round();
    v0 ^= m;
  }
};

}  // namespace

std::uint64_t short_hash(std::string_view bytes, const ShortHashKey& key) {
  const std::uint64_t k0 = little_endian(key.data()), k1 = little_endian(key.data() + 8);
  SipState s{k0 ^ 0x736f6d6570736575ull, k1 ^ 0x646f72616e646f6dull, k0 ^ 0x6c7967656e657261ull,
             k1 ^ 0x7465646279746573ull};
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t whole = bytes.size() & ~std::size_t{7};
  for (std::size_t i = 0; i < whole; i += 8) s.absorb(little_endian(p + i));
  // The last 0 to 7 bytes, with the length's low byte on top.
  unsigned char last[8] = {};
  if (bytes.size() > whole) std::memcpy(last, p + whole, bytes.size() - whole);
  last[7] = static_cast<unsigned char>(bytes.size());
  s.absorb(little_endian(last));
  s.v2 ^= 0xff;
  for (int i = 0; i < 4; ++i) s.round();
  // libsodium writes the result as 8 little-endian bytes, which the callers read back the same way.
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

}  // namespace crypto
