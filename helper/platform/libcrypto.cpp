#include "helper/platform/libcrypto.h"

#include <climits>

namespace helper::platform {

const Libcrypto* libcrypto() {
  static const Libcrypto* const opened =
      SharedLibraries::open_table<Libcrypto>({"libcrypto.so." OPENSSL_MSTR(OPENSSL_SHLIB_VERSION)},
                                             [](const SharedLibraries& libraries, Libcrypto& table) {
                                               return true VH_LIBCRYPTO_FUNCTIONS(VH_BIND_SHARED_FUNCTION);
                                             })
          .release();  // threads may still use it at exit
  return opened;
}

std::optional<Sha256Digest> sha256(std::string_view bytes) {
  const Libcrypto* crypto = libcrypto();
  if (!crypto) return std::nullopt;
  Sha256Digest digest{};
  unsigned size = 0;
  if (crypto->EVP_Digest(bytes.data(), bytes.size(), digest.data(), &size, crypto->EVP_sha256(), nullptr) != 1 ||
      size != digest.size()) {
    return std::nullopt;
  }
  return digest;
}

bool random_bytes(std::span<std::uint8_t> out) {
  const Libcrypto* crypto = libcrypto();
  return crypto && out.size() <= INT_MAX && crypto->RAND_bytes(out.data(), static_cast<int>(out.size())) == 1;
}

}  // namespace helper::platform
