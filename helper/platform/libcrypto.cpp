/*
 * Hashes and draws random bytes through a table of libcrypto functions bound at the first call.
 * Each operation fetches that table first and reports failure when it is null, so callers need no
 * set-up call. A failed opening is remembered and not tried again.
 */
#include "helper/platform/libcrypto.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <memory>
#include <vector>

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

// Reads from the descriptor's current offset, not from the start of the file, and leaves it open
// at the end.
std::optional<Sha256Digest> sha256_fd(int fd) {
  const Libcrypto* crypto = libcrypto();
  if (!crypto) return std::nullopt;
  // The deleter is the bound function pointer, so the context is freed on every return below.
  std::unique_ptr<EVP_MD_CTX, decltype(crypto->EVP_MD_CTX_free)> ctx(crypto->EVP_MD_CTX_new(), crypto->EVP_MD_CTX_free);
  if (!ctx || crypto->EVP_DigestInit_ex(ctx.get(), crypto->EVP_sha256(), nullptr) != 1) return std::nullopt;
  std::vector<char> buffer(1 << 16);
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n == 0) break;
    if (n < 0) {
      // A signal interrupted the read before any data came, so nothing is lost by reading again.
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (crypto->EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<std::size_t>(n)) != 1) return std::nullopt;
  }
  Sha256Digest digest{};
  unsigned size = 0;
  if (crypto->EVP_DigestFinal_ex(ctx.get(), digest.data(), &size) != 1 || size != digest.size()) return std::nullopt;
  return digest;
}

bool random_bytes(std::span<std::uint8_t> out) {
  const Libcrypto* crypto = libcrypto();
  // RAND_bytes takes its length as an int, so a larger span is refused before the cast could
  // change its size.
  return crypto && out.size() <= INT_MAX && crypto->RAND_bytes(out.data(), static_cast<int>(out.size())) == 1;
}

}  // namespace helper::platform
