// Hex on its own: the helper, which opens libcrypto only at its first digest, prints hex without
// pulling the digest code (and so libcrypto) into its link.
#include "common/crypto.h"

namespace crypto {

std::string hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 0x0F];
  }
  return out;
}

}  // namespace crypto
