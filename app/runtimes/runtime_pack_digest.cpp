// SHA-256 of what the engine receives and of the files installers check.
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "app/runtimes/runtime_pack.h"
#include "common/fd.h"
#include "common/files.h"

namespace runtime_pack {

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  // A failed start drops the context, so a null ctx_ is the single mark of failure: update() then
  // does nothing and hex() returns an empty string.
  if (ctx_ && EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) != 1) ctx_.reset();
}

void Sha256::update(std::string_view data) {
  if (ctx_ && !data.empty()) EVP_DigestUpdate(ctx_.get(), data.data(), data.size());
}

std::string Sha256::hex() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  // A digest that could not be made matches no published one.
  if (!ctx_ || EVP_DigestFinal_ex(ctx_.get(), digest, &size) != 1) return {};
  // Finalizing ends the context's use. With it dropped, a later update() is ignored and a second
  // hex() returns an empty string.
  ctx_.reset();
  std::string out;
  out.reserve(size * 2);
  // Two digits per byte with the leading zero kept, so 0x0a becomes "0a" and the 32 bytes give 64
  // characters.
  for (unsigned int i = 0; i < size; ++i) out += fmt::format("{:02x}", digest[i]);
  return out;
}

Result<std::string> sha256_file(const std::filesystem::path& path) {
  fd::Owned file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) return fail(fmt::format("open {}: {}", path.string(), files::error_text(errno)));
  Sha256 digest;
  std::vector<char> buffer(1 << 20);
  for (;;) {
    const ssize_t n = ::read(file.get(), buffer.data(), buffer.size());
    if (n < 0) {
      // A signal came before any byte was read; the same read is simply made again.
      if (errno == EINTR) continue;
      return fail(fmt::format("read {}: {}", path.string(), files::error_text(errno)));
    }
    // Zero means end of file, so an empty file yields the digest of no bytes.
    if (n == 0) break;
    digest.update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
  }
  return digest.hex();
}

}  // namespace runtime_pack
